/* Partitions and their LRU lists. */
#include "zuq_lru.h"

#include "zuq_cache_priv.h"

uint32_t zuq_lru_num_free(zuq_cache_t cache)
{
	return static_cast<uint32_t>(env_atomic_read(&cache->free.runtime->curr_size));
}
