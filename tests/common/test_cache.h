/* The cache fixture for tests, with cores made by marking slots added and
 * setting their names and counters. */
#ifndef TEST_CACHE_H
#define TEST_CACHE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache_fixture.h"
#include "test_host.h"
#include "zuq_request.h"

namespace test
{

/* A host context with the engine's request pool. */
class engine_ctx : public host_ctx
{
      public:
	engine_ctx()
	{
		/* Context creation makes the pool once it knows the unit. */
		if (ctx && !ctx->resources.req) {
			EXPECT_EQ(zuq_req_allocator_init(ctx), 0);
			own_pool = true;
		}
	}
	~engine_ctx()
	{
		if (own_pool)
			zuq_req_allocator_deinit(ctx);
	}

	bool own_pool = false;
};

class test_cache
{
      public:
	explicit test_cache(zuq_ctx_t ctx, const char *name = "cache1",
	                    zuq_cache_line_size_t line_size = zuq_cache_line_size_4)
	{
		EXPECT_EQ(cache_fixture_start(ctx, name, line_size, &cache), 0);
	}

	~test_cache() { stop(); }
	test_cache(const test_cache &) = delete;
	test_cache &operator=(const test_cache &) = delete;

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
	bool stopped = false;
};

} // namespace test

#endif /* TEST_CACHE_H */
