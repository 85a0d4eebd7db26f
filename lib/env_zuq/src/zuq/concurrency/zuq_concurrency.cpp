#include "concurrency/zuq_concurrency.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "zuq_cache_priv.h"

int zuq_concurrency_init(zuq_cache_t cache)
{
	int result = zuq_cache_line_concurrency_init(&cache->device->concurrency.cache_line,
	                                             cache->device->collision_table_entries, cache);

	if (result)
		zuq_concurrency_deinit(cache);
	return result;
}

void zuq_concurrency_deinit(zuq_cache_t cache)
{
	zuq_cache_line_concurrency_deinit(&cache->device->concurrency.cache_line);
}
