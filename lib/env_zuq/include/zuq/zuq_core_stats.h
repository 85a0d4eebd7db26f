/* The live statistics counters of a core. */
#ifndef ZUQ_CORE_STATS_H
#define ZUQ_CORE_STATS_H

#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets every request, block and error counter of the core to 0; its line
 * counts are left alone. A NULL core is a fatal error. */
void zuq_core_stats_initialize(zuq_core_t core);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CORE_STATS_H */
