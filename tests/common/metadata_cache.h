/* Layer 2 of the cache fixtures (see cache_fixtures.h): a cache object as
 * cache start makes it, with its fixed-size metadata (in memory only unless
 * asked otherwise), no device and no partitions, listed in its context and
 * stopped as a stop stops it. Cores are made by marking slots added and
 * setting their names, as a load of the stored configuration leaves them. */
#ifndef TEST_METADATA_CACHE_H
#define TEST_METADATA_CACHE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache_fixture.h"
#include "test_host.h"

namespace test
{

class metadata_cache
{
      public:
	explicit metadata_cache(zuq_ctx_t ctx, const char *name = "cache1",
	                        zuq_cache_line_size_t line_size = zuq_cache_line_size_4,
	                        bool is_volatile = true)
	{
		start_result = cache_fixture_start(ctx, name, line_size, &cache, is_volatile);
		EXPECT_EQ(start_result, 0);
	}

	~metadata_cache() { stop(); }
	metadata_cache(const metadata_cache &) = delete;
	metadata_cache &operator=(const metadata_cache &) = delete;

	/* As when an attach completes. */
	void set_running()
	{
		env_bit_clear(zuq_cache_state_initializing, &cache->cache_state);
		env_bit_set(zuq_cache_state_running, &cache->cache_state);
	}

	void set_state(zuq_cache_state state, bool on)
	{
		if (on)
			env_bit_set(state, &cache->cache_state);
		else
			env_bit_clear(state, &cache->cache_state);
	}

	/* An added core of the stored configuration. */
	zuq_core_t add_core(zuq_core_id_t id, const std::string &name, bool opened = true)
	{
		zuq_core_t core = &cache->core[id];

		memset(core->conf_meta->name, 0, sizeof(core->conf_meta->name));
		memcpy(core->conf_meta->name, name.data(),
		       std::min(name.size(), sizeof(core->conf_meta->name)));
		core->conf_meta->valid = 1;
		env_bit_set(id, cache->conf_meta->valid_core_bitmap);
		cache->conf_meta->core_count++;
		core->added = 1;
		core->opened = opened;
		return core;
	}

	void stop()
	{
		if (stopped || !cache)
			return;
		stopped = true;
		cache_fixture_stop(cache);
	}

	zuq_cache_t cache = nullptr;
	int start_result = 0;
	bool stopped = false;
};

} // namespace test

#endif /* TEST_METADATA_CACHE_H */
