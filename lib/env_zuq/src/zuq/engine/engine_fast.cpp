/* Fast path. The write entry holds a reference of its own while it runs;
 * its final completion drops the one dispatch took for the engine. The
 * read is held by the engine's reference on the host I/O alone (its
 * completion drops it last): a request reference is taken only where the
 * read leaves this road for one that drops one (a resume after a delayed
 * lock, pass-through). */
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

int _zuq_read_fast_resumed(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_read_fast_resume = {
        .read = _zuq_read_fast_resumed,
        .write = _zuq_read_fast_resumed,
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
		zuq_req_get(req);
		zuq_engine_push_req_front_pt(req);
		return;
	}

	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	/* May free the request. */
	req->complete(req, 0);
}

/* Every line a full hit, locked for reading. */
void _zuq_read_fast_submit(struct zuq_request *req)
{
	unsigned int reqs;

	if (zuq_engine_needs_repart(req)) {
		zuq_hb_req_prot_lock_wr(req);
		zuq_user_part_move(req);
		zuq_hb_req_prot_unlock_wr(req);
	}

	/* Counted before the I/O that may end the request. */
	zuq_engine_update_stats(req);

	reqs = zuq_engine_io_count(req);
	env_atomic_set(&req->req_remaining, reqs);
	zuq_submit_cache_reqs(req->cache, req, ZUQ_READ, 0, req->byte_length, reqs,
	                      _zuq_read_fast_complete);
}

/* Holds the reference its grant took. */
int _zuq_read_fast_resumed(struct zuq_request *req)
{
	if (!zuq_engine_is_hit(req)) {
		/* A line lost sectors while the lock was waited for. */
		zuq_read_pt_do(req);
		return 0;
	}

	zuq_req_put(req);
	_zuq_read_fast_submit(req);
	return 0;
}

/* Runs in the granting thread, the request still waiting. */
void _zuq_read_fast_granted(struct zuq_request *req)
{
	zuq_req_get(req);
	zuq_engine_on_resume(req);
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
	struct zuq_alock *c = zuq_cache_line_concurrency(req->cache);
	struct zuq_hb_req_hold hold;
	int lock = ZUQ_LOCK_ACQUIRED;
	bool take;

	req->io_if = &_io_if_read_fast_resume;

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd_hold(req, &hold);
	zuq_engine_traverse(req);

	take = zuq_engine_is_hit(req) && zuq_user_part_has_space(req);
	if (take) {
		zuq_io_start(&req->ioi.io);
		lock = zuq_req_async_lock_rd(c, req, _zuq_read_fast_granted);
	}

	/* Past a lock that queued, the request may be someone else's. */
	zuq_hb_req_prot_unlock_rd_hold(&hold);

	if (!take)
		return ZUQ_FAST_PATH_NO;

	if (lock < 0)
		req->complete(req, lock);
	else if (lock == ZUQ_LOCK_ACQUIRED)
		_zuq_read_fast_submit(req);

	return ZUQ_FAST_PATH_YES;
}

int zuq_write_fast(struct zuq_request *req)
{
	return _zuq_fast(req, &_io_if_write_fast_resume, zuq_engine_is_mapped, ZUQ_WRITE);
}
