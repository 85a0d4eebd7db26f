/* The start and stop of layer 2 of the cache fixtures (see
 * cache_fixtures.h): a cache object made the least way the engine allows,
 * zero-allocated and initialised as cache start does, with fixed-size
 * metadata, no device and no partitions; and torn down as a stop does. Free
 * of gtest, so that benchmarks use it too. */
#ifndef CACHE_FIXTURE_H
#define CACHE_FIXTURE_H

#include "metadata/metadata.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_common.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace test
{

/* 0 and *out, or the first failing step's result (nothing left behind). */
inline int cache_fixture_start(zuq_ctx_t ctx, const char *name, zuq_cache_line_size_t line_size,
                               zuq_cache_t *out, bool is_volatile = true)
{
	zuq_cache_t cache = static_cast<zuq_cache_t>(env_vzalloc(sizeof(*cache)));
	int result;

	if (!cache)
		return -ZUQ_ERR_NO_MEM;
	if (zuq_cache_io_queues_init(cache)) {
		env_vfree(cache);
		return -ZUQ_ERR_NO_MEM;
	}
	cache->metadata.is_volatile = is_volatile;
	result = zuq_metadata_init(cache, line_size);
	if (result) {
		env_rmutex_destroy(&cache->io_queues_lock);
		env_vfree(cache);
		return result;
	}
	result = zuq_mngt_cache_lock_init(cache);
	if (result) {
		zuq_metadata_deinit(cache);
		env_rmutex_destroy(&cache->io_queues_lock);
		env_vfree(cache);
		return result;
	}

	zuq_refcnt_inc(&cache->refcnt.cache);
	env_atomic_set(&cache->last_access_ms, (int)env_ticks_to_msecs(env_get_tick_count()));
	env_bit_set(zuq_cache_state_initializing, &cache->cache_state);
	cache->owner = ctx;
	zuq_ctx_get(ctx);
	zuq_cache_set_name(cache, name, ZUQ_CACHE_NAME_SIZE);
	cache->conf_meta->metadata_version = METADATA_VERSION;
	__set_cleaning_policy(cache, zuq_cleaning_alru);
	cache->free.id = PARTITION_FREELIST;

	/* A core slot finds its cache through its backing volume. */
	for (auto &core : cache->core)
		core.volume.cache = cache;

	env_rmutex_lock(&ctx->lock);
	list_add_tail(&cache->list, &ctx->caches);
	env_rmutex_unlock(&ctx->lock);

	*out = cache;
	return 0;
}

/* Freezes the cache's counter, fails waiting lock requests, unlists the
 * cache and drops the start reference, as a stop does. */
inline void cache_fixture_stop(zuq_cache_t cache)
{
	zuq_ctx_t ctx = cache->owner;

	env_bit_set(zuq_cache_state_stopping, &cache->cache_state);
	env_bit_clear(zuq_cache_state_running, &cache->cache_state);
	zuq_refcnt_freeze(&cache->refcnt.cache);
	zuq_mngt_cache_lock_deinit(cache);
	env_rmutex_lock(&ctx->lock);
	list_del(&cache->list);
	env_rmutex_unlock(&ctx->lock);
	zuq_mngt_cache_put(cache);
}

} // namespace test

#endif /* CACHE_FIXTURE_H */
