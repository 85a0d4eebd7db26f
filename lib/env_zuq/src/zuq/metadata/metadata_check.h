/* Whether per-line metadata loaded after a clean stop is whole: checksums
 * only prove that the bytes were written together. */
#ifndef ZUQ_METADATA_CHECK_H
#define ZUQ_METADATA_CHECK_H

#include "zuq/zuq_types.h"

/* Every mapping, hash chain, partition and LRU list against each other and
 * against the cores of the configuration; 0, or -ZUQ_ERR_INVAL after a
 * message naming the first fault found. Nothing is changed. */
int zuq_metadata_check_loaded(zuq_cache_t cache);

/* No core line on two lines of one hash chain (the chains of a rebuild are
 * made from an unchecked collision segment); 0, -ZUQ_ERR_INVAL after a
 * message, or -ZUQ_ERR_NO_MEM. */
int zuq_metadata_check_chains_unique(zuq_cache_t cache);

#endif /* ZUQ_METADATA_CHECK_H */
