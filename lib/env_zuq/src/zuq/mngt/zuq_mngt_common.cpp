#include "mngt/zuq_mngt_common.h"

#include "metadata/metadata.h"
#include "utils/utils_async_lock.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

void _zuq_mngt_cache_lock_complete(zuq_async_lock_waiter_t waiter, int error)
{
	auto *context =
	        (struct zuq_mngt_cache_lock_context *)zuq_async_lock_waiter_get_priv(waiter);
	zuq_cache_t cache = context->cache;

	if (error) {
		/* Torn down while waiting: the lock must not be touched. */
		zuq_mngt_cache_put(cache);
		context->cmpl(cache, context->priv, error);
		return;
	}

	if (env_bit_test(zuq_cache_state_stopping, &cache->cache_state)) {
		/* The cache is going: undo the grant. */
		context->unlock_fn(zuq_async_lock_waiter_get_lock(waiter));
		zuq_mngt_cache_put(cache);
		context->cmpl(cache, context->priv, -ZUQ_ERR_CACHE_NOT_EXIST);
		return;
	}

	context->cmpl(cache, context->priv, 0);
}

void _zuq_mngt_cache_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv,
                          zuq_lock_fn_t lock_fn, zuq_unlock_fn_t unlock_fn)
{
	struct zuq_mngt_cache_lock_context *context;
	zuq_async_lock_waiter_t waiter;

	if (zuq_mngt_cache_get(cache)) {
		cmpl(cache, priv, -ZUQ_ERR_CACHE_NOT_EXIST);
		return;
	}

	waiter = zuq_async_lock_new_waiter(&cache->lock, _zuq_mngt_cache_lock_complete);
	if (!waiter) {
		zuq_mngt_cache_put(cache);
		cmpl(cache, priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_mngt_cache_lock_context *)zuq_async_lock_waiter_get_priv(waiter);
	context->cache = cache;
	context->unlock_fn = unlock_fn;
	context->cmpl = cmpl;
	context->priv = priv;

	lock_fn(waiter);
}

int _zuq_mngt_cache_trylock(zuq_cache_t cache, zuq_trylock_fn_t trylock_fn,
                            zuq_unlock_fn_t unlock_fn)
{
	int result;

	if (zuq_mngt_cache_get(cache))
		return -ZUQ_ERR_CACHE_NOT_EXIST;

	result = trylock_fn(&cache->lock);
	if (result) {
		zuq_mngt_cache_put(cache);
		return result;
	}

	if (env_bit_test(zuq_cache_state_stopping, &cache->cache_state)) {
		unlock_fn(&cache->lock);
		zuq_mngt_cache_put(cache);
		return -ZUQ_ERR_CACHE_NOT_EXIST;
	}

	return 0;
}

void _zuq_mngt_cache_unlock(zuq_cache_t cache, zuq_unlock_fn_t unlock_fn)
{
	unlock_fn(&cache->lock);
	zuq_mngt_cache_put(cache);
}

} // namespace

int zuq_mngt_cache_get(zuq_cache_t cache)
{
	return _zuq_mngt_cache_try_get(cache) ? 0 : -ZUQ_ERR_CACHE_NOT_AVAIL;
}

bool _zuq_mngt_cache_try_get(zuq_cache_t cache)
{
	int ret = zuq_refcnt_try_inc(&cache->refcnt.cache);

	/* Overtaken by a stop's freeze: the undo may be the cache's last
	 * put, which must free it like any other. */
	if (ret < 0)
		zuq_mngt_cache_put(cache);

	return ret > 0;
}

void zuq_mngt_cache_put(zuq_cache_t cache)
{
	zuq_ctx_t ctx;

	ENV_BUG_ON(!cache);

	if (zuq_refcnt_dec(&cache->refcnt.cache))
		return;

	ctx = cache->owner;
	/* A start that failed early leaves no metadata to release. */
	if (cache->metadata.priv)
		zuq_metadata_deinit(cache);
	zuq_async_lock_deinit(&cache->lock);
	env_rmutex_destroy(&cache->io_queues_lock);
	env_vfree(cache);
	zuq_ctx_put(ctx);
}

void zuq_mngt_cache_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv)
{
	ENV_BUG_ON(!cache);
	_zuq_mngt_cache_lock(cache, cmpl, priv, zuq_async_lock, zuq_async_unlock);
}

void zuq_mngt_cache_read_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv)
{
	ENV_BUG_ON(!cache);
	_zuq_mngt_cache_lock(cache, cmpl, priv, zuq_async_read_lock, zuq_async_read_unlock);
}

int zuq_mngt_cache_trylock(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return _zuq_mngt_cache_trylock(cache, zuq_async_trylock, zuq_async_unlock);
}

int zuq_mngt_cache_read_trylock(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return _zuq_mngt_cache_trylock(cache, zuq_async_read_trylock, zuq_async_read_unlock);
}

void zuq_mngt_cache_unlock(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	_zuq_mngt_cache_unlock(cache, zuq_async_unlock);
}

void zuq_mngt_cache_read_unlock(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	_zuq_mngt_cache_unlock(cache, zuq_async_read_unlock);
}

bool zuq_mngt_cache_is_locked(zuq_cache_t cache)
{
	return zuq_async_is_locked(&cache->lock);
}

int zuq_mngt_cache_lock_init(zuq_cache_t cache)
{
	return zuq_async_lock_init(&cache->lock, sizeof(struct zuq_mngt_cache_lock_context));
}

void zuq_mngt_cache_lock_deinit(zuq_cache_t cache)
{
	/* The lock itself lives until the last put: the hold around the stop
	 * is still released through it, and a request that took its
	 * reference just before the freeze still queues on it, to be refused
	 * by the stopping bit. */
	zuq_async_lock_fail_waiters(&cache->lock);
}

void __set_cleaning_policy(zuq_cache_t cache, zuq_cleaning_t policy)
{
	cache->conf_meta->cleaning_policy_type = policy;
	cache->cleaner.policy = policy;
}
