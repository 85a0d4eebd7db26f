/* Write-back engine. Only once every cache write has succeeded do the lines
 * become valid and dirty; the submitter is completed after the metadata
 * that says so is on the device. */
#include "engine/engine_wb.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "engine/engine_inv.h"
#include "engine/engine_wi.h"
#include "metadata/metadata.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "utils/utils_user_part.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

int zuq_write_wb_do_flush_metadata(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_wb_resume = {
        .read = zuq_write_wb_do,
        .write = zuq_write_wb_do,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_wb_flush_metadata = {
        .read = zuq_write_wb_do_flush_metadata,
        .write = zuq_write_wb_do_flush_metadata,
        .name = NULL,
};

constexpr struct zuq_engine_callbacks _wb_engine_callbacks = {
        .resume = zuq_engine_on_resume,
};

void _zuq_write_wb_update_bits(struct zuq_request *req)
{
	bool miss = !zuq_engine_is_hit(req);
	bool clean_any = !zuq_engine_is_dirty_all(req);

	if (!miss && !clean_any) {
		/* Already valid and dirty: nothing changes but the policy's
		 * idea of how hot the lines are. */
		zuq_req_set_cleaning_hot(req);
		return;
	}

	zuq_hb_req_prot_lock_wr(req);
	if (miss)
		zuq_set_valid_map_info(req);
	if (clean_any)
		zuq_set_dirty_map_info(req);
	zuq_req_set_cleaning_hot(req);
	zuq_hb_req_prot_unlock_wr(req);
}

/* An atomic device stores each sector's record with the sector's data and
 * nothing rewrites it later: the bits must say valid and dirty before the
 * data goes out, or a crash would lose the write. A failed write is
 * invalidated, which clears its sectors on the device. */
bool _zuq_write_wb_bits_with_data(struct zuq_request *req)
{
	return zuq_volume_is_atomic(&req->cache->device->volume);
}

void _zuq_write_wb_io_flush_metadata(struct zuq_request *req, int error)
{
	if (error)
		zuq_engine_req_error_set(req, error);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	/* Dirty data whose state is not on the device would be lost by a
	 * crash: the submitter must hear of it. */
	if (req->error)
		zuq_engine_error(req, true, "Failed to write data to cache");

	zuq_req_unlock_wr(zuq_cache_line_concurrency(req->cache), req);
	req->complete(req, req->error);
	zuq_req_put(req);
}

int zuq_write_wb_do_flush_metadata(struct zuq_request *req)
{
	env_atomic_set(&req->req_remaining, 1);

	if (!_zuq_write_wb_bits_with_data(req))
		_zuq_write_wb_update_bits(req);

	if (req->info.flush_metadata)
		zuq_metadata_flush_do_asynch(req->cache, req, _zuq_write_wb_io_flush_metadata);

	_zuq_write_wb_io_flush_metadata(req, 0);
	return 0;
}

void _zuq_write_wb_complete(struct zuq_request *req, int error)
{
	if (error) {
		zuq_core_stats_cache_error_update(req->core, ZUQ_WRITE);
		zuq_engine_req_error_or(req, error);
	}

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (!req->error) {
		zuq_engine_push_req_front_if(req, &_io_if_wb_flush_metadata, true);
		return;
	}

	zuq_engine_error(req, true, "Failed to write data to cache");
	req->complete(req, req->error);
	zuq_engine_invalidate(req);
}

void _zuq_write_wb_submit(struct zuq_request *req)
{
	unsigned int cache_ios = zuq_engine_io_count(req);

	env_atomic_set(&req->req_remaining, cache_ios);

	if (zuq_engine_needs_repart(req)) {
		zuq_hb_req_prot_lock_wr(req);
		zuq_user_part_move(req);
		zuq_hb_req_prot_unlock_wr(req);
	}

	/* No bit changes before the data is on the cache, but on an atomic
	 * device. */
	if (_zuq_write_wb_bits_with_data(req))
		_zuq_write_wb_update_bits(req);

	zuq_submit_cache_reqs(req->cache, req, ZUQ_WRITE, 0, req->byte_length, cache_ios,
	                      _zuq_write_wb_complete);
}

} // namespace

int zuq_write_wb_do(struct zuq_request *req)
{
	zuq_req_get(req);

	/* Counted first: the writes may complete inline and end the request. */
	zuq_engine_update_request_stats(req);
	zuq_engine_update_block_stats(req);

	_zuq_write_wb_submit(req);

	zuq_req_put(req);
	return 0;
}

int zuq_write_wb(struct zuq_request *req)
{
	zuq_io_start(&req->ioi.io);
	return zuq_engine_map_and_run(req, &_io_if_wb_resume, &_wb_engine_callbacks, zuq_write_wi);
}
