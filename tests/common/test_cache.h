/* A cache object made the least way the engine allows: zero-allocated and
 * initialised as cache start does, with volatile fixed-size metadata, no
 * device and no partitions; and torn down as a stop does. Cores are
 * slots marked added, with their names and counters set by the test. */
#ifndef TEST_CACHE_H
#define TEST_CACHE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "metadata/metadata.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_common.h"
#include "test_host.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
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
		cache = static_cast<zuq_cache_t>(env_vzalloc(sizeof(*cache)));
		if (!cache) {
			ADD_FAILURE() << "no memory for the cache";
			return;
		}
		EXPECT_EQ(env_mutex_init(&cache->flush_mutex), 0);
		EXPECT_GT(zuq_refcnt_inc(&cache->refcnt.cache), 0);
		env_atomic_set(&cache->last_access_ms,
		               (int)env_ticks_to_msecs(env_get_tick_count()));
		env_bit_set(zuq_cache_state_initializing, &cache->cache_state);
		cache->owner = ctx;
		zuq_ctx_get(ctx);

		cache->metadata.is_volatile = true;
		EXPECT_EQ(zuq_metadata_init(cache, line_size), 0);
		EXPECT_EQ(zuq_cache_set_name(cache, name, ZUQ_CACHE_NAME_SIZE), 0);
		cache->conf_meta->metadata_version = METADATA_VERSION;
		__set_cleaning_policy(cache, zuq_cleaning_alru);
		cache->free.id = PARTITION_FREELIST;
		EXPECT_EQ(zuq_cache_io_queues_init(cache), 0);
		EXPECT_EQ(zuq_mngt_cache_lock_init(cache), 0);

		/* A core slot finds its cache through its backing volume. */
		for (auto &core : cache->core)
			core.volume.cache = cache;

		env_rmutex_lock(&ctx->lock);
		list_add_tail(&cache->list, &ctx->caches);
		env_rmutex_unlock(&ctx->lock);
	}

	~test_cache() { stop(); }
	test_cache(const test_cache &) = delete;
	test_cache &operator=(const test_cache &) = delete;

	/* As when an attach completes: running, metadata open to requests. */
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

	/* Freezes the cache's counter, fails waiting lock requests, unlists
	 * the cache and drops the start reference, as a stop does. */
	void stop()
	{
		if (stopped || !cache)
			return;
		stopped = true;
		zuq_ctx_t ctx = cache->owner;

		env_bit_set(zuq_cache_state_stopping, &cache->cache_state);
		env_bit_clear(zuq_cache_state_running, &cache->cache_state);
		zuq_refcnt_freeze(&cache->refcnt.cache);
		zuq_mngt_cache_lock_deinit(cache);
		env_rmutex_lock(&ctx->lock);
		list_del(&cache->list);
		env_rmutex_unlock(&ctx->lock);
		env_mutex_destroy(&cache->flush_mutex);
		zuq_mngt_cache_put(cache);
	}

	zuq_cache_t cache = nullptr;
	bool stopped = false;
};

} // namespace test

#endif /* TEST_CACHE_H */
