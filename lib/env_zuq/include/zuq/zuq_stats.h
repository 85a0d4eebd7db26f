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

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_STATS_H */
