/* A running cache with an attached device as lookup, mapping and eviction
 * see it: per-line metadata laid out for an exact number of cache lines,
 * every line in the free partition, the cache-line lock, partitions and the
 * "always" promotion policy; requests built on its queues the way host I/O
 * builds them. Nothing is written to the cache device unless it is given a
 * disk for data. */
#ifndef ENGINE_MAP_CACHE_H
#define ENGINE_MAP_CACHE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "engine_cache.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "mngt/zuq_mngt_io_class.h"
#include "promotion/promotion.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_user_part.h"
#include "zuq_lru.h"

namespace test
{

struct map_cache_options {
	uint32_t lines = 256;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	int io_queues = 1;
	int cores = 2;
	/* A RAM disk as large as the layout, for tests that move data through
	 * the cache device; else a small one that only the metadata names. */
	bool data_disk = false;
	/* kick_sync runs the queue at once. */
	bool run_sync = false;
};

class map_cache
{
      public:
	explicit map_cache(const map_cache_options &o = {}) : opts(o), ec(engine_options(o))
	{
		cache = ec.cache;
		cache->conf_meta->cleaning_policy_type = zuq_cleaning_nop;
		cache->cleaner.policy = zuq_cleaning_nop;
		attach();
		cache->user_parts[PARTITION_DEFAULT].config->flags.valid = 0;
		zuq_user_part_init(cache);
		EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, PARTITION_DEFAULT, "unclassified",
		                                          0, 100, ZUQ_IO_CLASS_PRIO_LOWEST, true),
		          0);
	}

	~map_cache()
	{
		if (cache->promotion_policy)
			zuq_promotion_deinit(cache->promotion_policy);
		cache->promotion_policy = nullptr;
		zuq_concurrency_deinit(cache);
		zuq_metadata_deinit_variable_size(cache);
	}

	map_cache(const map_cache &) = delete;
	map_cache &operator=(const map_cache &) = delete;

	/* A user partition; the list is sorted again. */
	void add_part(zuq_part_id_t id, uint32_t min_pct, uint32_t max_pct, int16_t prio)
	{
		ASSERT_EQ(zuq_mngt_add_partition_to_cache(cache, id, "class", min_pct, max_pct,
		                                          prio < 0 ? 0 : (uint8_t)prio, true),
		          0);
		/* The add takes an unsigned priority; pinned is set here. */
		cache->user_parts[id].config->priority = prio;
		zuq_user_part_sort(cache);
	}

	/* A request on queue q for [addr, addr + bytes) of core c, with the
	 * engine's resume callback and the test's step and completion. */
	struct zuq_request *new_req(uint64_t addr, uint32_t bytes, int rw, zuq_part_id_t part = 0,
	                            int c = 0, int q = 0)
	{
		struct zuq_request *req = zuq_req_new(ec.queue(q), ec.core(c), addr, bytes, rw);

		EXPECT_NE(req, nullptr);
		EXPECT_NE(req->map, nullptr);
		req->part_id = part;
		req->engine_cbs = &callbacks;
		return req;
	}

	zuq_core_id_t core_id(int c = 0) const { return zuq_core_get_id(ec.core(c)); }

	uint32_t line_bytes() const { return (uint32_t)opts.line_size; }

	/* Puts cache line `line` (taken from the free partition) in partition
	 * part holding core line core_line of core c, with sectors
	 * [valid_lo, valid_hi] valid and [dirty_lo, dirty_hi] dirty (dirty_lo
	 * above dirty_hi: none), as a write through the engine leaves it. */
	void place(zuq_cache_line_t line, uint64_t core_line, zuq_part_id_t part = 0,
	           uint8_t valid_lo = 0, int valid_hi = -1, uint8_t dirty_lo = 1, int dirty_hi = 0,
	           int c = 0)
	{
		const uint8_t end = (uint8_t)zuq_line_end_sector(cache);
		struct zuq_request *req =
		        new_req(core_line * line_bytes(), line_bytes(), ZUQ_WRITE, part, c);

		ASSERT_EQ(zuq_metadata_get_partition_id(cache, line), PARTITION_FREELIST);
		zuq_req_hash(req);
		zuq_lru_repart(cache, line, &cache->free, &cache->user_parts[part].part);
		zuq_metadata_add_to_collision(cache, core_id(c), core_line, req->map[0].hash, line);
		req->map[0].coll_idx = line;
		req->map[0].status = LOOKUP_HIT;
		set_cache_line_valid(cache, valid_lo, valid_hi < 0 ? end : (uint8_t)valid_hi, req,
		                     0);
		if (dirty_lo <= dirty_hi)
			set_cache_line_dirty(cache, dirty_lo, (uint8_t)dirty_hi, req, 0);
		zuq_req_put(req);
	}

	/* What lookup, mapping and eviction may change, line by line and in
	 * the counters. LRU order inside a list is left out: a line given back
	 * goes to the head of its free list. */
	struct snapshot {
		struct line_state {
			zuq_core_id_t core_id;
			uint64_t core_line;
			zuq_part_id_t part;
			bool valid_any, dirty_any, used;
			bool operator==(const line_state &) const = default;
		};
		std::vector<line_state> lines;
		std::vector<zuq_cache_line_t> hash;
		std::vector<int> part_size;
		std::vector<int> core_counters;
		bool operator==(const snapshot &) const = default;
	};

	snapshot take_snapshot()
	{
		snapshot s;
		const uint32_t n = zuq_metadata_collision_table_entries(cache);

		for (zuq_cache_line_t l = 0; l < n; l++) {
			snapshot::line_state st{};
			zuq_metadata_get_core_info(cache, l, &st.core_id, &st.core_line);
			if (st.core_id == ZUQ_CORE_MAX)
				st.core_line = 0;
			st.part = zuq_metadata_get_partition_id(cache, l);
			st.valid_any = metadata_test_valid_any(cache, l);
			st.dirty_any = metadata_test_dirty(cache, l);
			st.used = zuq_cache_line_is_used(zuq_cache_line_concurrency(cache), l);
			s.lines.push_back(st);
		}
		for (uint32_t b = 0; b < cache->device->hash_table_entries; b++)
			s.hash.push_back(zuq_metadata_get_hash(cache, b));
		for (int p = 0; p < ZUQ_USER_IO_CLASS_MAX; p++)
			s.part_size.push_back(zuq_part_get_occupancy(&cache->user_parts[p].part));
		s.part_size.push_back((int)zuq_lru_num_free(cache));
		for (int c = 0; c < opts.cores; c++) {
			struct zuq_core_meta_runtime *rt = ec.core(c)->runtime_meta;
			s.core_counters.push_back(env_atomic_read(&rt->cached_clines));
			s.core_counters.push_back(env_atomic_read(&rt->dirty_clines));
			for (int p = 0; p < ZUQ_USER_IO_CLASS_MAX; p++) {
				s.core_counters.push_back(
				        env_atomic_read(&rt->part_counters[p].cached_clines));
				s.core_counters.push_back(
				        env_atomic_read(&rt->part_counters[p].dirty_clines));
			}
		}
		return s;
	}

	/* Whether every bucket can be taken for writing: no request left one
	 * held. */
	bool buckets_free()
	{
		for (uint32_t b = 0; b < cache->device->hash_table_entries; b++) {
			if (!zuq_hb_cline_naked_trylock_wr(&cache->metadata.lock, 0, b))
				return false;
			zuq_hb_cline_naked_unlock_wr(&cache->metadata.lock, 0, b);
		}
		return true;
	}

	map_cache_options opts;
	std::shared_ptr<cache_bdev::ram_disk> disk;
	engine_cache ec;
	zuq_cache_t cache;
	struct zuq_engine_callbacks callbacks = {zuq_engine_on_resume};

      private:
	static engine_cache_options engine_options(const map_cache_options &o)
	{
		engine_cache_options e;
		e.line_size = o.line_size;
		e.metadata_frozen = false;
		e.io_queues = o.io_queues;
		e.cores = o.cores;
		e.core_size = 64ull << 20;
		e.run_sync = o.run_sync;
		return e;
	}

	/* Lays the metadata out for device_size bytes; the lines it gives. */
	uint32_t layout(uint64_t device_size)
	{
		EXPECT_EQ(
		        zuq_metadata_init_variable_size(cache, device_size, opts.line_size, false),
		        0);
		return cache->device->collision_table_entries;
	}

	void attach()
	{
		cache_bdev::ram_options ro;
		uint64_t size;
		uint32_t got;

		/* The per-line segments come in steps of 32 pages: the second
		 * try lands on the exact count. */
		size = (40ull << 20) + (uint64_t)opts.lines * opts.line_size;
		ro.size = opts.data_disk ? size + (64ull << 10) : 1 << 20;
		disk = std::make_shared<cache_bdev::ram_disk>(ro);
		uuid = std::make_unique<str_uuid>("cache_dev");
		cache->device =
		        static_cast<zuq_cache_device *>(env_vzalloc(sizeof(zuq_cache_device)));
		ASSERT_EQ(zuq_volume_init(&cache->device->volume,
		                          zuq_ctx_get_volume_type_internal(
		                                  ec.ctx, cache_bdev::ram_volume_type_id),
		                          &uuid->uuid, true),
		          0);
		ASSERT_EQ(zuq_volume_open(&cache->device->volume, disk.get()), 0);
		cache->device->volume.cache = cache;

		got = layout(size);
		zuq_metadata_deinit_variable_size(cache);
		size += ((int64_t)opts.lines - (int64_t)got) * (int64_t)opts.line_size;
		got = layout(size);
		ASSERT_EQ(got, opts.lines);
		cache->device->metadata_offset =
		        (uint64_t)_zuq_metadata_ctrl(cache)->count_pages * 4096;

		zuq_metadata_init_hash_table(cache);
		zuq_metadata_init_collision(cache);
		ASSERT_EQ(zuq_concurrency_init(cache), 0);

		for (int p = 0; p < ZUQ_USER_IO_CLASS_MAX; p++)
			zuq_lru_init(cache, &cache->user_parts[p].part);
		zuq_lru_init(cache, &cache->free);
		populate();
		ASSERT_EQ(zuq_lru_num_free(cache), opts.lines);
		ASSERT_EQ(zuq_promotion_init(cache, zuq_promotion_always), 0);
	}

	void populate()
	{
		struct result {
			int calls = 0;
			int error = 0;
		} r;
		zuq_lru_populate(
		        cache,
		        [](void *priv, int error) {
			        auto *res = static_cast<result *>(priv);
			        res->calls++;
			        res->error = error;
		        },
		        &r);
		ec.pump_all();
		ASSERT_EQ(r.calls, 1);
		ASSERT_EQ(r.error, 0);
	}

	std::unique_ptr<str_uuid> uuid;
};

} // namespace test

#endif /* ENGINE_MAP_CACHE_H */
