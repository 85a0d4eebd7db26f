/* TEMPORARY, never committed. */
#include "mngt/_pending.h"
#include "zuq_cache_priv.h"
// Lifts the freeze __init_partitions put on each user partition's cleaning counter.
void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache)
{
	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		zuq_refcnt_unfreeze(&cache->user_parts[i].cleaning.counter);
}
