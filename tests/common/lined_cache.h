/* Layer 3c of the cache fixtures (see cache_fixtures.h): the engine cache
 * with its per-line metadata as an attach of a new device leaves it:
 * collision table and hash chains empty, cache-line locks, user partitions
 * with empty LRU lists and every line in the free partition. The engine
 * cache gives it cores, pumped queues and a cache volume (which holds no
 * metadata: nothing here writes it). Made by hand until attach exists. */
#ifndef LINED_CACHE_H
#define LINED_CACHE_H

#include <gtest/gtest.h>

#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_concurrency.h"
#include "engine_cache.h"
#include "metadata/metadata.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_user_part.h"
#include "zuq_lru.h"

namespace test
{

struct lined_cache_options {
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	/* Cache lines wanted; the layout fits the device to them. */
	uint32_t lines = 1024;
	int cores = 2;
	int io_queues = 1;
	/* RAM containers, whose flush marks show in the request; volatile
	 * metadata marks nothing. */
	bool volatile_metadata = false;
	bool cleaner_disabled = false;
	/* Every line in the free partition, as populate leaves it. */
	bool fill_free = true;
	/* The cache volume holds the metadata and the lines' data, for tests
	 * that read and write them; else it holds nothing. */
	bool device_data = false;
	uint64_t core_size = 16ull << 20;
	/* The policy in force while the cleaner is enabled. */
	zuq_cleaning_t cleaning_policy = zuq_cleaning_alru;
};

/* The device size the layout is given. The fixed part of non-volatile
 * metadata takes 8960 pages; each line needs its data and a little
 * metadata. */
inline uint64_t lined_layout_size(const lined_cache_options &o)
{
	uint64_t fixed = o.volatile_metadata ? 0 : 8960ull * 4096;
	uint64_t size = fixed + (uint64_t(o.lines) + 64) * (o.line_size + 64) + (4ull << 20);

	/* Whole pages: a disk is made of sectors. */
	return (size + 4095) & ~4095ull;
}

inline engine_cache_options lined_engine_options(const lined_cache_options &o)
{
	engine_cache_options e;

	e.line_size = o.line_size;
	e.metadata_frozen = false;
	e.cores = o.cores;
	e.core_size = o.core_size;
	e.io_queues = o.io_queues;
	e.device = true;
	e.device_size = o.device_data ? lined_layout_size(o) : 1 << 20;
	e.volatile_metadata = o.volatile_metadata;
	return e;
}

class lined_cache : public engine_cache
{
      public:
	explicit lined_cache(const lined_cache_options &o = {})
	    : engine_cache(lined_engine_options(o)), aopts(o)
	{
		EXPECT_EQ(zuq_metadata_init_variable_size(cache, lined_layout_size(o), o.line_size,
		                                          o.cleaner_disabled),
		          0);
		lines = cache->device->collision_table_entries;
		EXPECT_GE(lines, o.lines);
		EXPECT_EQ(zuq_concurrency_init(cache), 0);
		zuq_metadata_init_hash_table(cache);
		zuq_metadata_init_collision(cache);

		zuq_user_part_init(cache);
		for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
			zuq_lru_init(cache, &cache->user_parts[i].part);
		zuq_lru_init(cache, &cache->free);

		/* The hooks of the line state changes reach the policy in force,
		 * which an attach starts over the fresh metadata. */
		__set_cleaning_policy(cache,
		                      o.cleaner_disabled ? zuq_cleaning_nop : o.cleaning_policy);
		for (int p = 0; p < zuq_cleaning_max; p++)
			zuq_cleaning_setup(cache, (zuq_cleaning_t)p);
		EXPECT_EQ(zuq_cleaning_initialize(cache, cache->cleaner.policy, 1), 0);

		if (o.fill_free) {
			for (zuq_cache_line_t line = 0; line < lines; line++) {
				zuq_metadata_set_partition_id(cache, line, PARTITION_FREELIST);
				zuq_lru_add_free(cache, line);
			}
			env_atomic_set(&cache->free.runtime->curr_size, (int)lines);
		}
	}

	~lined_cache()
	{
		zuq_cleaning_deinitialize(cache);
		zuq_concurrency_deinit(cache);
		zuq_metadata_deinit_variable_size(cache);
	}

	/* Takes a free line into partition part_id and maps (core_id,
	 * core_line) to it, as space management and mapping leave it: at the
	 * head of the partition's clean list, chained, its cleaning record
	 * reset, no sector valid. */
	zuq_cache_line_t map_line(zuq_core_id_t core_id, uint64_t core_line, zuq_part_id_t part_id)
	{
		struct zuq_lru_list *list;

		do
			list = zuq_lru_get_list(&cache->free, next_free++ % ZUQ_NUM_LRU_LISTS,
			                        true);
		while (!list->num_nodes);
		zuq_cache_line_t line = list->tail;

		zuq_lru_repart(cache, line, &cache->free, part(part_id));
		zuq_metadata_add_to_collision(cache, core_id, core_line,
		                              zuq_metadata_hash_func(cache, core_line, core_id),
		                              line);
		zuq_cleaning_init_cache_block(cache, line);
		return line;
	}

	/* A one-line request of core core_id over sectors [lo, hi] of the line
	 * that holds core_line, its entry a hit on line. */
	struct zuq_request *line_request(zuq_core_id_t core_id, uint64_t core_line,
	                                 zuq_cache_line_t line, uint8_t lo, uint8_t hi, int rw)
	{
		struct zuq_request *req = zuq_req_new(queue(), &cache->core[core_id],
		                                      core_line * aopts.line_size + lo * 512u,
		                                      (hi - lo + 1) * 512u, rw);

		EXPECT_NE(req, nullptr);
		req->part_id = zuq_metadata_get_partition_id(cache, line);
		req->map[0].core_id = core_id;
		req->map[0].core_line = core_line;
		req->map[0].hash = zuq_metadata_hash_func(cache, core_line, core_id);
		req->map[0].coll_idx = line;
		req->map[0].status = LOOKUP_HIT;
		return req;
	}

	/* Sectors [lo, hi] of a mapped line made valid, and dirty, through the
	 * line state changes, as a write leaves them. */
	void write_line(zuq_core_id_t core_id, uint64_t core_line, zuq_cache_line_t line,
	                uint8_t lo, uint8_t hi, bool dirty)
	{
		struct zuq_request *req = line_request(core_id, core_line, line, lo, hi, ZUQ_WRITE);

		zuq_set_valid_map_info(req);
		if (dirty)
			zuq_set_dirty_map_info(req);
		zuq_req_put(req);
	}

	struct zuq_part *part(zuq_part_id_t id) const
	{
		return id == PARTITION_FREELIST ? &cache->free : &cache->user_parts[id].part;
	}

	struct zuq_core_meta_runtime &runtime(int core_idx = 0) const
	{
		return *core(core_idx)->runtime_meta;
	}

	lined_cache_options aopts;
	zuq_cache_line_t lines = 0;

      private:
	uint32_t next_free = 0;
};

} // namespace test

#endif /* LINED_CACHE_H */
