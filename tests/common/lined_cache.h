/* Layer 3c of the cache fixtures (see cache_fixtures.h): the engine cache
 * with its per-line metadata as an attach of a new device leaves it:
 * collision table and hash chains empty, cache-line locks, user partitions
 * with empty LRU lists and every line in the free partition. The engine
 * cache gives it cores, pumped queues and a cache volume (which holds no
 * metadata: nothing here writes it). Made by hand until attach exists. */
#ifndef LINED_CACHE_H
#define LINED_CACHE_H

#include <gtest/gtest.h>

#include "concurrency/zuq_concurrency.h"
#include "engine_cache.h"
#include "metadata/metadata.h"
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
};

inline engine_cache_options lined_engine_options(const lined_cache_options &o)
{
	engine_cache_options e;

	e.line_size = o.line_size;
	e.metadata_frozen = false;
	e.cores = o.cores;
	e.io_queues = o.io_queues;
	e.device = true;
	/* No metadata I/O reaches it. */
	e.device_size = 1 << 20;
	e.volatile_metadata = o.volatile_metadata;
	return e;
}

class lined_cache : public engine_cache
{
      public:
	explicit lined_cache(const lined_cache_options &o = {})
	    : engine_cache(lined_engine_options(o)), aopts(o)
	{
		/* The fixed part of non-volatile metadata takes 8960 pages of the
		 * device; each line needs its data and a little metadata. */
		uint64_t fixed = o.volatile_metadata ? 0 : 8960ull * 4096;
		uint64_t size =
		        fixed + (uint64_t(o.lines) + 64) * (o.line_size + 64) + (4ull << 20);

		EXPECT_EQ(zuq_metadata_init_variable_size(cache, size, o.line_size,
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
		zuq_concurrency_deinit(cache);
		zuq_metadata_deinit_variable_size(cache);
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
};

} // namespace test

#endif /* LINED_CACHE_H */
