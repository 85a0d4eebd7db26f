/* Backfill of a read miss, and the throttle that sends generic reads to
 * pass-through while too many backfills wait. */
#include "engine/engine_bf.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "engine/engine_inv.h"
#include "utils/utils_io.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

int _zuq_backfill_do(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_backfill = {
        .read = _zuq_backfill_do,
        .write = _zuq_backfill_do,
        .name = NULL,
};

// Blocking and unblocking use two limits so that the flag does not flip with each request. With
// limits of 8 and 4, the eighth waiting backfill sets it, and it stays set until the count drops
// to 3.
void _zuq_backfill_queue_inc_block(zuq_cache_t cache)
{
	uint32_t pending = static_cast<uint32_t>(
	        env_atomic_inc_return(&cache->pending_read_misses_list_count));

	if (pending >= cache->backfill.max_queue_size)
		env_atomic_set(&cache->pending_read_misses_list_blocked, 1);
}

void _zuq_backfill_queue_dec_unblock(zuq_cache_t cache)
{
	env_atomic_dec(&cache->pending_read_misses_list_count);

	if (!env_atomic_read(&cache->pending_read_misses_list_blocked))
		return;

	if (static_cast<uint32_t>(env_atomic_read(&cache->pending_read_misses_list_count)) <
	    cache->backfill.queue_unblock_size)
		env_atomic_set(&cache->pending_read_misses_list_blocked, 0);
}

// Runs once for each cache write of the backfill; the call that brings req_remaining to zero does
// the cleanup for all of them.
void _zuq_backfill_complete(struct zuq_request *req, int error)
{
	zuq_cache_t cache = req->cache;

	if (error)
		zuq_engine_req_error_set(req, error);

	/* Every completion after the first failure counts too. */
	if (zuq_engine_req_error(req))
		inc_fallback_pt_error_counter(cache);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	_zuq_backfill_queue_dec_unblock(cache);

	// The data pointer was set to this same buffer in _zuq_backfill_do, so both pointers are
	// cleared once it is given back.
	zuq_queue_copy_put(req->io_queue, req->cp_data, req->cp_pages);
	req->cp_data = NULL;
	req->data = NULL;

	if (req->error) {
		zuq_core_stats_cache_error_update(req->core, ZUQ_WRITE);
		// The lines may hold incomplete data, so they are invalidated. This path leaves the locks
		// and the reference to the invalidation instead of dropping them here.
		zuq_engine_invalidate(req);
		return;
	}

	zuq_req_unlock(zuq_cache_line_concurrency(cache), req);
	zuq_req_put(req);
}

int _zuq_backfill_do(struct zuq_request *req)
{
	unsigned int reqs = zuq_engine_io_count(req);

	// The writes may all complete before the submit call returns, and the last completion puts the
	// request; this extra reference keeps it alive until then.
	zuq_req_get(req);

	env_atomic_set(&req->req_remaining, reqs);
	/* The submitter's buffer is its own again. */
	req->data = req->cp_data;
	zuq_submit_cache_reqs(req->cache, req, ZUQ_WRITE, 0, req->byte_length, reqs,
	                      _zuq_backfill_complete);

	zuq_req_put(req);
	return 0;
}

} // namespace

void zuq_engine_backfill(struct zuq_request *req)
{
	// Counted before the push, because the backfill may run and complete inside it, and its
	// completion decrements the count.
	_zuq_backfill_queue_inc_block(req->cache);
	zuq_engine_push_req_front_if(req, &_io_if_backfill, true);
}
