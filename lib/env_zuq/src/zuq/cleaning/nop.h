/* The policy that cleans nothing. */
#ifndef NOP_H
#define NOP_H

#include "zuq/zuq_cleaner.h"
#include "zuq/zuq_types.h"

void cleaning_nop_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl);

#endif /* NOP_H */
