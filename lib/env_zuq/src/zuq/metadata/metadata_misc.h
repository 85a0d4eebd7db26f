/* The per-line records of the policies, and taking lines out of the
 * mapping. */
#ifndef ZUQ_METADATA_MISC_H
#define ZUQ_METADATA_MISC_H

#include "zuq/zuq_types.h"

struct zuq_lru_meta;
union cleaning_policy_meta;

/* Pointers into memory, valid while the metadata is attached. */
struct zuq_lru_meta *zuq_metadata_get_lru(zuq_cache_t cache, zuq_cache_line_t line);

/* Fatal while the cleaner is disabled (the segment has no records). */
union cleaning_policy_meta *zuq_metadata_get_cleaning_policy(zuq_cache_t cache,
                                                             zuq_cache_line_t line);

/* Unlinks line from its hash chain. */
void zuq_metadata_remove_cache_line(zuq_cache_t cache, zuq_cache_line_t line);

/* Invalidates every sector of line and clears its dirty bits. */
void zuq_metadata_sparse_cache_line(zuq_cache_t cache, zuq_cache_line_t line);

/* Sparses every unused line of the core within [start_byte, end_byte]; 0, or
 * -ZUQ_ERR_AGAIN when a line in use was skipped. */
int zuq_metadata_sparse_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                              uint64_t end_byte);

#endif /* ZUQ_METADATA_MISC_H */
