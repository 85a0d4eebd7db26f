/* Pass-through read. Each entry and step holds a reference of its own for
 * its duration; the completion drops the one dispatch took. */
#include "engine/engine_pt.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "engine/engine_rd.h"
#include "utils/utils_io.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

constexpr struct zuq_io_if _io_if_pt_resume = {
        .read = zuq_read_pt_do,
        .write = zuq_read_pt_do,
        .name = NULL,
};

void _zuq_read_pt_complete(struct zuq_request *req, int error)
{
	if (error)
		zuq_engine_req_error_or(req, error);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error) {
		req->info.core_error = 1;
		zuq_core_stats_core_error_update(req->core, ZUQ_READ);
	}

	req->complete(req, req->error);
	/* A generic read that fell back here may hold write locks. */
	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	zuq_req_put(req);
}

void _zuq_read_pt_submit(struct zuq_request *req)
{
	env_atomic_set(&req->req_remaining, 1);
	zuq_submit_volume_req(zuq_core_get_volume(req->core), req, _zuq_read_pt_complete);
}

} // namespace

int zuq_read_pt_do(struct zuq_request *req)
{
	zuq_req_get(req);

	if (req->info.dirty_any) {
		/* The core must hold the newest data before it is read. No
		 * bucket held: a cleaner that completes inline takes the same
		 * buckets for writing. The cleaner requeues this step. */
		zuq_engine_clean(req);
		zuq_req_put(req);
		return 0;
	}

	if (zuq_engine_needs_repart(req)) {
		zuq_hb_req_prot_lock_wr(req);
		zuq_user_part_move(req);
		zuq_hb_req_prot_unlock_wr(req);
	}

	/* Counted before the I/O that may end the request. */
	zuq_engine_update_block_stats(req);
	zuq_core_stats_request_pt_update(req->core, req->part_id, req->rw, req->info.hit_no,
	                                 req->core_line_count);

	_zuq_read_pt_submit(req);

	zuq_req_put(req);
	return 0;
}

void zuq_engine_push_req_front_pt(struct zuq_request *req)
{
	zuq_engine_push_req_front_if(req, &_io_if_pt_resume, true);
}

int zuq_read_pt(struct zuq_request *req)
{
	int lock = ZUQ_LOCK_ACQUIRED;

	zuq_io_start(&req->ioi.io);
	zuq_req_get(req);

	req->io_if = &_io_if_pt_resume;

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_traverse(req);

	if (req->seq_cutoff && zuq_engine_is_dirty_all(req) && !req->force_pt) {
		/* Cut off, but every sector is dirty in the cache: reading the
		 * core would mean cleaning it all first. */
		zuq_hb_req_prot_unlock_rd(req);
		zuq_req_clear(req);
		zuq_read_generic(req);
		zuq_req_put(req);
		return 0;
	}

	if (zuq_engine_mapped_count(req))
		lock = zuq_req_async_lock_rd(zuq_cache_line_concurrency(req->cache), req,
		                             zuq_engine_on_resume);

	zuq_hb_req_prot_unlock_rd(req);

	if (lock < 0) {
		req->complete(req, lock);
		zuq_req_put(req);
	} else if (lock == ZUQ_LOCK_ACQUIRED) {
		zuq_read_pt_do(req);
	}

	zuq_req_put(req);
	return 0;
}
