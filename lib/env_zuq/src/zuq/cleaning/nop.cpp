/* The policy that cleans nothing: the host is told to stop running it. */
#include "cleaning/nop.h"

#include "cleaning/cleaning.h"
#include "zuq_cache_priv.h"

void cleaning_nop_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl)
{
	cmpl(&cache->cleaner, ZUQ_CLEANER_DISABLE);
}
