/* Write-through engine. Cache and core writes are in flight together; a
 * request without dirty lines has its bits set before either is issued and
 * needs no metadata write, one over dirty lines cleans them afterwards. */
#include "engine/engine_wt.h"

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

int _zuq_write_wt_do(struct zuq_request *req);
int zuq_write_wt_do_flush_metadata(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_wt_resume = {
        .read = _zuq_write_wt_do,
        .write = _zuq_write_wt_do,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_wt_flush_metadata = {
        .read = zuq_write_wt_do_flush_metadata,
        .write = zuq_write_wt_do_flush_metadata,
        .name = NULL,
};

constexpr struct zuq_engine_callbacks _wt_engine_callbacks = {
        .resume = zuq_engine_on_resume,
};

/* The submitter hears the core's result only: a cache failure is the
 * cache's business, the data is on the core. */
int _zuq_write_wt_reported(struct zuq_request *req)
{
	return req->info.core_error ? req->error : 0;
}

void _zuq_write_wt_update_bits(struct zuq_request *req)
{
	bool miss = !zuq_engine_is_hit(req);
	bool dirty = req->info.dirty_any != 0;
	bool repart = zuq_engine_needs_repart(req);

	if (!miss && !dirty && !repart)
		return;

	zuq_hb_req_prot_lock_wr(req);
	if (miss)
		zuq_set_valid_map_info(req);
	if (dirty)
		zuq_set_clean_map_info(req);
	if (repart)
		zuq_user_part_move(req);
	zuq_hb_req_prot_unlock_wr(req);
}

void _zuq_write_wt_do_flush_metadata_compl(struct zuq_request *req, int error)
{
	if (error)
		zuq_engine_req_error_set(req, error);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error)
		zuq_engine_error(req, true, "Failed to write data to cache");

	zuq_req_unlock_wr(zuq_cache_line_concurrency(req->cache), req);
	req->complete(req, _zuq_write_wt_reported(req));
	zuq_req_put(req);
}

int zuq_write_wt_do_flush_metadata(struct zuq_request *req)
{
	env_atomic_set(&req->req_remaining, 1);

	/* The written sectors of dirty lines are on the core now. */
	_zuq_write_wt_update_bits(req);

	if (req->info.flush_metadata)
		zuq_metadata_flush_do_asynch(req->cache, req,
		                             _zuq_write_wt_do_flush_metadata_compl);

	_zuq_write_wt_do_flush_metadata_compl(req, 0);
	return 0;
}

void _zuq_write_wt_req_complete(struct zuq_request *req)
{
	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error) {
		req->complete(req, _zuq_write_wt_reported(req));
		zuq_engine_invalidate(req);
	} else if (req->info.dirty_any) {
		zuq_engine_push_req_front_if(req, &_io_if_wt_flush_metadata, true);
	} else {
		zuq_req_unlock_wr(zuq_cache_line_concurrency(req->cache), req);
		req->complete(req, _zuq_write_wt_reported(req));
		zuq_req_put(req);
	}
}

void _zuq_write_wt_cache_complete(struct zuq_request *req, int error)
{
	if (error) {
		zuq_engine_req_error_set_first(req, error);
		zuq_core_stats_cache_error_update(req->core, ZUQ_WRITE);
		inc_fallback_pt_error_counter(req->cache);
	}

	_zuq_write_wt_req_complete(req);
}

void _zuq_write_wt_core_complete(struct zuq_request *req, int error)
{
	if (error) {
		/* Over any cache error: this is what the submitter hears. */
		zuq_engine_req_error_set(req, error);
		req->info.core_error = 1;
		zuq_core_stats_core_error_update(req->core, ZUQ_WRITE);
	}

	_zuq_write_wt_req_complete(req);
}

void _zuq_write_wt_submit(struct zuq_request *req)
{
	unsigned int cache_ios = zuq_engine_io_count(req);

	/* Counted in full before the first completion can run. */
	env_atomic_set(&req->req_remaining, cache_ios + 1);

	zuq_submit_cache_reqs(req->cache, req, ZUQ_WRITE, 0, req->byte_length, cache_ios,
	                      _zuq_write_wt_cache_complete);
	zuq_submit_volume_req(zuq_core_get_volume(req->core), req, _zuq_write_wt_core_complete);
}

int _zuq_write_wt_do(struct zuq_request *req)
{
	zuq_req_get(req);

	if (!req->info.dirty_any) {
		/* Nothing on the device says these sectors are valid, so
		 * setting them now needs no metadata write; the write locks
		 * keep readers off until the data is there. */
		_zuq_write_wt_update_bits(req);
		ENV_BUG_ON(req->info.flush_metadata);
	}

	/* Counted first: the writes may complete inline and end the request. */
	zuq_engine_update_request_stats(req);
	zuq_engine_update_block_stats(req);

	_zuq_write_wt_submit(req);

	zuq_req_put(req);
	return 0;
}

} // namespace

int zuq_write_wt(struct zuq_request *req)
{
	zuq_io_start(&req->ioi.io);
	return zuq_engine_map_and_run(req, &_io_if_wt_resume, &_wt_engine_callbacks, zuq_write_wi);
}
