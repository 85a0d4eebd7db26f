/* Range checks of the policies' parameters. */
#ifndef CLEANING_PRIV_H
#define CLEANING_PRIV_H

#include "zuq/zuq_types.h"

void cleaning_policy_param_error(zuq_cache_t cache, const char *param_name, uint32_t min,
                                 uint32_t max);

static inline bool _zuq_cleaning_param_in_range(uint32_t val, uint32_t min, uint32_t max)
{
	return val >= min && val <= max;
}

/* Makes the calling operation return -ZUQ_ERR_INVAL when value is out of
 * [min, max]. */
#define ZUQ_CLEANING_CHECK_PARAM(cache, val, min, max, name)                                       \
	do {                                                                                       \
		if (!_zuq_cleaning_param_in_range(val, min, max)) {                                \
			cleaning_policy_param_error(cache, name, min, max);                        \
			return -ZUQ_ERR_INVAL;                                                     \
		}                                                                                  \
	} while (0)

#endif /* CLEANING_PRIV_H */
