/*
 * Callbacks for a metadata container with no image on the cache device: none of them touches the
 * records or issues I/O. Those that take a completion call it before they return, on the caller's
 * stack, so the caller must be ready for it by then.
 */
#include "metadata/metadata_raw_volatile.h"

#include "zuq_request.h"

uint32_t raw_volatile_size_on_ssd(struct zuq_metadata_raw *raw)
{
	(void)raw;
	return 0;
}

uint32_t raw_volatile_checksum(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	(void)cache;
	(void)raw;
	return 0;
}

int raw_volatile_update(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                        uint64_t page, uint64_t count)
{
	(void)cache;
	(void)raw;
	(void)data;
	(void)page;
	(void)count;
	return 0;
}

void raw_volatile_zero(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                       void *priv)
{
	(void)cache;
	(void)raw;
	cmpl(priv, 0);
}

void raw_volatile_load_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                           void *priv, unsigned flapping_idx)
{
	(void)cache;
	(void)raw;
	(void)flapping_idx;
	// Under zuq_metadata_generic_complete this error finishes the pipeline instead of moving it
	// on.
	cmpl(priv, -ZUQ_ERR_NOT_SUPP);
}

void raw_volatile_flush_all(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                            zuq_metadata_end_t cmpl, void *priv, unsigned flapping_idx)
{
	(void)cache;
	(void)raw;
	(void)flapping_idx;
	cmpl(priv, 0);
}

void raw_volatile_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                             int to_state, uint8_t start, uint8_t stop)
{
	(void)cache;
	(void)req;
	(void)map_idx;
	(void)to_state;
	(void)start;
	(void)stop;
}

int raw_volatile_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                 struct zuq_metadata_raw *raw, zuq_req_end_t complete)
{
	(void)cache;
	(void)raw;
	// The request is completed before the return, so 0 does not mean that work is still pending.
	complete(req, 0);
	return 0;
}
