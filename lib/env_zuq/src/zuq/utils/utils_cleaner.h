/* The cleaner engine: writes a set of dirty cache lines back to their cores
 * and makes them clean, in batches of internal requests, with one completion
 * for the whole set. Also the gate of LRU-triggered cleaning: the cleaning
 * counters of the user partitions. */
#ifndef UTILS_CLEANER_H
#define UTILS_CLEANER_H

#include "zuq/zuq_types.h"
#include "zuq_env.h"

/* The cleaning counters of the listed user partitions: frozen, no new
 * LRU-triggered cleaning run starts. */
void zuq_cleaner_refcnt_freeze(zuq_cache_t cache);

void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache);

#endif /* UTILS_CLEANER_H */
