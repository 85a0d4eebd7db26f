/* The dynamic container: only the pages that hold something are kept in
 * memory; an absent page stands for a page of zeros, on the device too. */
#ifndef METADATA_RAW_DYNAMIC_H
#define METADATA_RAW_DYNAMIC_H

#include "metadata/metadata_raw.h"

/* Pages read per device read while loading. */
#define RAW_DYNAMIC_LOAD_PAGES 128

/* 0, or -1 (record above a page, no directory, no mutex), or the page
 * lock's own error. */
int raw_dynamic_init(zuq_cache_t cache, zuq_flush_page_synch_t lock_page_pfn,
                     zuq_flush_page_synch_t unlock_page_pfn, struct zuq_metadata_raw *raw);
int raw_dynamic_deinit(zuq_cache_t cache, struct zuq_metadata_raw *raw);
size_t raw_dynamic_size_of(zuq_cache_t cache, struct zuq_metadata_raw *raw);

/* Pages of one copy, rounded up to the copy alignment. */
uint32_t raw_dynamic_segment_size_on_ssd(struct zuq_metadata_raw *raw);
uint32_t raw_dynamic_size_on_ssd(struct zuq_metadata_raw *raw);
uint32_t raw_dynamic_checksum(zuq_cache_t cache, struct zuq_metadata_raw *raw);
uint32_t raw_dynamic_page(struct zuq_metadata_raw *raw, uint32_t entry);

/* Allocates the record's page on first access; NULL when memory ran out.
 * May block: never call it where sleeping is not allowed. */
void *raw_dynamic_access(zuq_cache_t cache, struct zuq_metadata_raw *raw, uint32_t entry);
int raw_dynamic_update(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                       uint64_t page, uint64_t count);
void raw_dynamic_load_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                          void *priv, unsigned flapping_idx);
void raw_dynamic_flush_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                           void *priv, unsigned flapping_idx);

/* The dynamic kind never takes part in a per-request flush: both are fatal. */
void raw_dynamic_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                            int to_state, uint8_t start, uint8_t stop);
int raw_dynamic_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                struct zuq_metadata_raw *raw, zuq_req_end_t complete);

#endif /* METADATA_RAW_DYNAMIC_H */
