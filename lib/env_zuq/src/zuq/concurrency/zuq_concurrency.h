/* The concurrency objects a cache needs while a cache device is attached. */
#ifndef ZUQ_CONCURRENCY_H
#define ZUQ_CONCURRENCY_H

#include "zuq/zuq_types.h"

/* Creates the cache-line lock, one entry per cache line; on failure nothing
 * is left behind and the error is returned. With uncleared its per-line
 * memory is set up later, in parts: zuq_concurrency_init_part for every
 * part below ZUQ_CONCURRENCY_PARTS, from any threads, then
 * zuq_concurrency_init_end, before any use. */
int zuq_concurrency_init(zuq_cache_t cache, bool uncleared = false);

#define ZUQ_CONCURRENCY_PARTS 64

/* Nothing when there is no lock, or it was made whole. */
void zuq_concurrency_init_part(zuq_cache_t cache, unsigned part);

/* 0, or an error when a part failed (deinit is still owed). */
int zuq_concurrency_init_end(zuq_cache_t cache);

/* Nothing when there is no lock. */
void zuq_concurrency_deinit(zuq_cache_t cache);

#endif /* ZUQ_CONCURRENCY_H */
