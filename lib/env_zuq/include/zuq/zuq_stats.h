/* Statistics as reported to the host. */
#ifndef ZUQ_STATS_H
#define ZUQ_STATS_H

#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A count and its share of some whole, in hundredths of a percent. */
struct zuq_stat {
	uint64_t value;
	uint64_t fraction;
};

/* Sets every request, block and error counter of the core to 0; its line
 * counts are left alone. A NULL core is a fatal error. */
void zuq_core_stats_initialize(zuq_core_t core);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_STATS_H */
