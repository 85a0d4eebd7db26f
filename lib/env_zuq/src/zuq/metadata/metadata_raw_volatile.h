/* The volatile container: records in memory as in the RAM container, and
 * nothing on the cache device. */
#ifndef METADATA_RAW_VOLATILE_H
#define METADATA_RAW_VOLATILE_H

#include "metadata/metadata_raw.h"

uint32_t raw_volatile_size_on_ssd(struct zuq_metadata_raw *raw);
uint32_t raw_volatile_checksum(zuq_cache_t cache, struct zuq_metadata_raw *raw);
int raw_volatile_update(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                        uint64_t page, uint64_t count);
void raw_volatile_zero(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                       void *priv);

/* Refused with -ZUQ_ERR_NOT_SUPP: there is nothing to load. */
void raw_volatile_load_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                           void *priv, unsigned flapping_idx);
void raw_volatile_flush_all(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                            zuq_metadata_end_t cmpl, void *priv, unsigned flapping_idx);
void raw_volatile_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                             int to_state, uint8_t start, uint8_t stop);
int raw_volatile_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                 struct zuq_metadata_raw *raw, zuq_req_end_t complete);

#endif /* METADATA_RAW_VOLATILE_H */
