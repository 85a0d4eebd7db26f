/* Fast path. The entries hold a reference of their own while they run (the
 * resumed step needs none: nothing follows its submit); the final
 * completion drops the one dispatch took for the engine. */
#include "engine/engine_fast.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "engine/engine_pt.h"
#include "engine/engine_wb.h"
#include "utils/utils_io.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

int _zuq_read_fast_do(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_read_fast_resume = {
        .read = _zuq_read_fast_do,
        .write = _zuq_read_fast_do,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_write_fast_resume = {
        .read = zuq_write_wb_do,
        .write = zuq_write_wb_do,
        .name = NULL,
};

void _zuq_read_fast_complete(struct zuq_request *req, int error)
{
	if (error)
		zuq_engine_req_error_or(req, error);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error) {
		/* Read again from the core under the same read locks; not
		 * counted towards fallback pass-through. */
		zuq_core_stats_cache_error_update(req->core, ZUQ_READ);
		zuq_engine_push_req_front_pt(req);
		return;
	}

	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	req->complete(req, 0);
	zuq_req_put(req);
}

int _zuq_read_fast_do(struct zuq_request *req)
{
	unsigned int reqs;

	if (!zuq_engine_is_hit(req)) {
		/* A line lost sectors while the lock was waited for. */
		zuq_read_pt_do(req);
		return 0;
	}

	/* No reference of its own: the request outlives the submit, which
	 * is the last thing that touches it here. */
	if (zuq_engine_needs_repart(req)) {
		zuq_hb_req_prot_lock_wr(req);
		zuq_user_part_move(req);
		zuq_hb_req_prot_unlock_wr(req);
	}

	/* Counted before the I/O that may end the request. */
	zuq_engine_update_request_stats(req);
	zuq_engine_update_block_stats(req);

	reqs = zuq_engine_io_count(req);
	env_atomic_set(&req->req_remaining, reqs);
	zuq_submit_cache_reqs(req->cache, req, ZUQ_READ, 0, req->byte_length, reqs,
	                      _zuq_read_fast_complete);
	return 0;
}

/* in_cache: the lookup found what this direction needs in the cache. */
int _zuq_fast(struct zuq_request *req, const struct zuq_io_if *resume,
              bool (*in_cache)(struct zuq_request *req), int rw)
{
	struct zuq_alock *c = zuq_cache_line_concurrency(req->cache);
	bool take;
	int lock = ZUQ_LOCK_ACQUIRED;

	zuq_req_get(req);
	req->io_if = resume;

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_traverse(req);

	take = in_cache(req) && zuq_user_part_has_space(req);
	if (take) {
		zuq_io_start(&req->ioi.io);
		lock = rw == ZUQ_WRITE ? zuq_req_async_lock_wr(c, req, zuq_engine_on_resume)
		                       : zuq_req_async_lock_rd(c, req, zuq_engine_on_resume);
	}

	zuq_hb_req_prot_unlock_rd(req);

	if (take) {
		if (lock < 0) {
			req->complete(req, lock);
			zuq_req_put(req);
		} else if (lock == ZUQ_LOCK_ACQUIRED) {
			resume->read(req);
		}
	}

	zuq_req_put(req);
	return take ? ZUQ_FAST_PATH_YES : ZUQ_FAST_PATH_NO;
}

} // namespace

int zuq_read_fast(struct zuq_request *req)
{
	return _zuq_fast(req, &_io_if_read_fast_resume, zuq_engine_is_hit, ZUQ_READ);
}

int zuq_write_fast(struct zuq_request *req)
{
	return _zuq_fast(req, &_io_if_write_fast_resume, zuq_engine_is_mapped, ZUQ_WRITE);
}
