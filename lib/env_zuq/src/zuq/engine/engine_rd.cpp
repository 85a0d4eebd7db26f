/* Generic read. Each entry holds a reference of its own for its duration,
 * and a step wherever something follows what may end the request; the step
 * that ends the request drops the one dispatch took. */
#include "engine/engine_rd.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_bf.h"
#include "engine/engine_common.h"
#include "engine/engine_inv.h"
#include "engine/engine_pt.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

int _zuq_read_generic_do(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_read_generic_resume = {
        .read = _zuq_read_generic_do,
        .write = _zuq_read_generic_do,
        .name = NULL,
};

constexpr struct zuq_engine_callbacks _rd_engine_callbacks = {
        .resume = zuq_engine_on_resume,
};

void _zuq_read_generic_hit_complete(struct zuq_request *req, int error)
{
	zuq_cache_t cache = req->cache;

	if (error)
		zuq_engine_req_error_or(req, error);

	/* Every completion after the first failure counts too. */
	if (zuq_engine_req_error(req))
		inc_fallback_pt_error_counter(cache);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error) {
		/* The submitter gets the core's data, never this error. */
		zuq_core_stats_cache_error_update(req->core, ZUQ_READ);
		zuq_engine_push_req_front_pt(req);
		return;
	}

	zuq_req_unlock(zuq_cache_line_concurrency(cache), req);
	req->complete(req, 0);
	zuq_req_put(req);
}

void _zuq_read_generic_release_copy(struct zuq_request *req)
{
	zuq_queue_copy_put(req->io_queue, req->cp_data, req->cp_pages);
	req->cp_data = NULL;
}

void _zuq_read_generic_miss_complete(struct zuq_request *req, int error)
{
	zuq_ctx_t ctx = req->cache->owner;

	if (error)
		req->error = error;

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error) {
		req->complete(req, req->error);
		req->info.core_error = 1;
		zuq_core_stats_core_error_update(req->core, ZUQ_READ);
		if (req->cp_data)
			_zuq_read_generic_release_copy(req);
		/* The lines were made valid before the read: purge them. */
		zuq_engine_invalidate(req);
		return;
	}

	/* The submitter may reuse its buffer once completed. */
	ctx_data_cpy(ctx, req->cp_data, req->data, 0, 0, req->byte_length);
	req->complete(req, 0);
	zuq_engine_backfill(req);
}

void _zuq_read_generic_submit_miss(struct zuq_request *req)
{
	env_atomic_set(&req->req_remaining, 1);

	req->cp_data = zuq_queue_copy_get(
	        req->io_queue, (req->byte_length + PAGE_SIZE - 1) / PAGE_SIZE, &req->cp_pages);
	if (!req->cp_data) {
		_zuq_read_generic_miss_complete(req, -ZUQ_ERR_NO_MEM);
		return;
	}

	zuq_submit_volume_req(zuq_core_get_volume(req->core), req, _zuq_read_generic_miss_complete);
}

int _zuq_read_generic_do(struct zuq_request *req)
{
	if (!zuq_engine_is_hit(req) && req->alock_rw == ZUQ_READ) {
		/* A miss cannot be filled under read locks. */
		zuq_read_pt_do(req);
		return 0;
	}

	if (!zuq_engine_is_hit(req)) {
		if (req->info.dirty_any) {
			/* No bucket held: a cleaner that completes inline
			 * takes the same buckets for writing. The request's
			 * line locks keep the lines stable meanwhile. The
			 * cleaner requeues this step when done. */
			zuq_req_get(req);
			zuq_engine_clean(req);
			zuq_req_put(req);
			return 0;
		}

		/* Valid before the data is there: the write locks keep
		 * everyone out until the backfill or the purge is done. */
		zuq_hb_req_prot_lock_wr(req);
		zuq_set_valid_map_info(req);
		zuq_hb_req_prot_unlock_wr(req);
	}

	if (zuq_engine_needs_repart(req)) {
		zuq_hb_req_prot_lock_wr(req);
		zuq_user_part_move(req);
		zuq_hb_req_prot_unlock_wr(req);
	}

	/* Counted before the I/O that may end the request. */
	zuq_engine_update_stats(req);

	/* Nothing touches the request after the submit, so no reference of
	 * its own is needed around it. */
	if (zuq_engine_is_hit(req))
		zuq_read_generic_submit_hit(req);
	else
		_zuq_read_generic_submit_miss(req);
	return 0;
}

/* Lines that cannot be mapped are read from the core. */
int _zuq_read_generic_unmapped(struct zuq_request *req)
{
	req->force_pt = 1;
	return zuq_read_pt(req);
}

} // namespace

void zuq_read_generic_submit_hit(struct zuq_request *req)
{
	unsigned int reqs = zuq_engine_io_count(req);

	env_atomic_set(&req->req_remaining, reqs);
	zuq_submit_cache_reqs(req->cache, req, ZUQ_READ, 0, req->byte_length, reqs,
	                      _zuq_read_generic_hit_complete);
}

int zuq_read_generic(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;

	zuq_io_start(&req->ioi.io);

	if (env_atomic_read(&cache->pending_read_misses_list_blocked)) {
		req->force_pt = 1;
		zuq_read_pt(req);
		return 0;
	}

	return zuq_engine_map_and_run(req, &_io_if_read_generic_resume, &_rd_engine_callbacks,
	                              _zuq_read_generic_unmapped);
}
