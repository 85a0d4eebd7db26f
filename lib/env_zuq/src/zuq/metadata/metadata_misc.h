/* The per-line records of the policies, and taking a line out of its
 * hash chain. */
#ifndef ZUQ_METADATA_MISC_H
#define ZUQ_METADATA_MISC_H

#include "zuq/zuq_types.h"

struct zuq_lru_meta;
union cleaning_policy_meta;

/* Bytes of a line's cleaning-policy record (the cleaning segment). */
#define ZUQ_CLEANING_POLICY_META_SIZE 12

/* Pointers into memory, valid while the metadata is attached. */
struct zuq_lru_meta *zuq_metadata_get_lru(zuq_cache_t cache, zuq_cache_line_t line);

/* Fatal while the cleaner is disabled (the segment has no records). */
union cleaning_policy_meta *zuq_metadata_get_cleaning_policy(zuq_cache_t cache,
                                                             zuq_cache_line_t line);

/* Unlinks line from its hash chain. */
void zuq_metadata_remove_cache_line(zuq_cache_t cache, zuq_cache_line_t line);

#endif /* ZUQ_METADATA_MISC_H */
