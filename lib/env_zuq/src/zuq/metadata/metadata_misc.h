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

/* Drops everything the line holds, without marking metadata for a write: a
 * dirty line is first counted clean (core and partition counters, dirty
 * time, LRU list, cleaning policy), then every sector is invalidated, which
 * gives the line back to the free partition unless someone waits for it.
 * Takes the line's collision page; the caller owns the line. */
void zuq_metadata_sparse_cache_line(zuq_cache_t cache, zuq_cache_line_t line);

/* Sparses every line of the core (ZUQ_CORE_ID_INVALID: of any core) within
 * the byte range, both ends included, under exclusive metadata access held
 * by the caller. Lines in use are left as they are: 0, or -ZUQ_ERR_AGAIN
 * when some were. */
int zuq_metadata_sparse_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                              uint64_t end_byte);

#endif /* ZUQ_METADATA_MISC_H */
