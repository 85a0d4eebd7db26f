/* The concurrency objects a cache needs while a cache device is attached. */
#ifndef ZUQ_CONCURRENCY_H
#define ZUQ_CONCURRENCY_H

#include "zuq/zuq_types.h"

/* Creates the cache-line lock, one entry per cache line; on failure nothing
 * is left behind and the error is returned. */
int zuq_concurrency_init(zuq_cache_t cache);

/* Nothing when there is no lock. */
void zuq_concurrency_deinit(zuq_cache_t cache);

#endif /* ZUQ_CONCURRENCY_H */
