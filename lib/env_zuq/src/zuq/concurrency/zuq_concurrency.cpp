/*
 * Creates, sets up in parts and destroys the cache-line lock of the attached device, whose pointer
 * in the device is the shared state the calls test.
 */
#include "concurrency/zuq_concurrency.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "zuq_cache_priv.h"

// Part numbers are passed to the lock unchanged, so both sides must divide the work alike.
static_assert(ZUQ_CONCURRENCY_PARTS == ZUQ_ALOCK_PARTS);

int zuq_concurrency_init(zuq_cache_t cache, bool uncleared)
{
	int result = zuq_cache_line_concurrency_init(&cache->device->concurrency.cache_line,
	                                             cache->device->collision_table_entries, cache,
	                                             uncleared);

	if (result)
		zuq_concurrency_deinit(cache);
	return result;
}

void zuq_concurrency_init_part(zuq_cache_t cache, unsigned part)
{
	struct zuq_alock *alock = cache->device->concurrency.cache_line;

	// A lock made whole is left alone.
	if (alock && zuq_alock_is_uncleared(alock))
		zuq_alock_init_part(alock, part);
}

int zuq_concurrency_init_end(zuq_cache_t cache)
{
	struct zuq_alock *alock = cache->device->concurrency.cache_line;

	return alock ? zuq_alock_init_end(alock) : 0;
}

void zuq_concurrency_deinit(zuq_cache_t cache)
{
	zuq_cache_line_concurrency_deinit(&cache->device->concurrency.cache_line);
}
