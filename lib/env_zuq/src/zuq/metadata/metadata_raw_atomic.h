/* The atomic container: the RAM container, except that a request never
 * writes collision pages; the sectors it invalidated are discarded (or
 * zeroed) on the cache device instead. */
#ifndef METADATA_RAW_ATOMIC_H
#define METADATA_RAW_ATOMIC_H

#include "metadata/metadata_raw.h"

void raw_atomic_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                           int to_state, uint8_t start, uint8_t stop);
int raw_atomic_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                               struct zuq_metadata_raw *raw, zuq_req_end_t complete);

#endif /* METADATA_RAW_ATOMIC_H */
