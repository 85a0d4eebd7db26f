/* Whether per-line metadata loaded after a clean stop is whole: checksums
 * only prove that the bytes were written together. */
#ifndef ZUQ_METADATA_CHECK_H
#define ZUQ_METADATA_CHECK_H

#include "metadata/metadata_common.h"
#include "zuq/zuq_types.h"

/* Every mapping, hash chain, partition and LRU list against each other and
 * against the cores of the configuration; 0, or -ZUQ_ERR_INVAL after a
 * message naming the first fault found. Nothing is changed. The work is
 * shared out over the cache's I/O queues; cmpl is called once, on one of
 * them or on the caller's. */
void zuq_metadata_check_loaded(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);

/* No core line on two lines of one hash chain (the chains of a rebuild are
 * made from an unchecked collision segment); 0, -ZUQ_ERR_INVAL after a
 * message, or -ZUQ_ERR_NO_MEM. Shared out and completed as above. */
void zuq_metadata_check_chains_unique(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);

/* Every line that one hash chain maps to a core line another line of it
 * maps too is handed to drop(), which unmaps it; how many were. Run alone,
 * on the chains of a rebuild. */
uint32_t zuq_metadata_drop_copies(zuq_cache_t cache,
                                  void (*drop)(zuq_cache_t cache, zuq_cache_line_t line,
                                               void *priv),
                                  void *priv);

#endif /* ZUQ_METADATA_CHECK_H */
