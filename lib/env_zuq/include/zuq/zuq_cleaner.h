/* The cleaner of a cache, driven by the host: the engine asks the host's
 * cleaner operations to kick it, the host runs it, and every run ends with
 * the interval after which the engine wants the next. */
#ifndef ZUQ_CLEANER_H
#define ZUQ_CLEANER_H

#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* interval: milliseconds until the next run; all ones: no further run. */
typedef void (*zuq_cleaner_end_t)(zuq_cleaner_t cleaner, uint32_t interval);

/* One cleaning run of the cleaner's cache, its I/O issued on queue; it ends
 * in the completion set with zuq_cleaner_set_cmpl (possibly before this
 * returns, else on an I/O completion thread). A run refused because the
 * cache is not running, is in standby or its management lock is held asks
 * for the next run after 1000 ms. */
void zuq_cleaner_run(zuq_cleaner_t cleaner, zuq_queue_t queue);

/* Set before the first run. */
void zuq_cleaner_set_cmpl(zuq_cleaner_t cleaner, zuq_cleaner_end_t fn);

void zuq_cleaner_set_priv(zuq_cleaner_t cleaner, void *priv);
void *zuq_cleaner_get_priv(zuq_cleaner_t cleaner);

zuq_cache_t zuq_cleaner_get_cache(zuq_cleaner_t cleaner);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CLEANER_H */
