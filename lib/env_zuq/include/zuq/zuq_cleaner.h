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

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CLEANER_H */
