/* Invalidation engine. */
#include "engine/engine_inv.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "utils/utils_cache_line.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

void _zuq_invalidate_req(struct zuq_request *req, int error)
{
	if (error) {
		zuq_engine_req_error_set(req, error);
		zuq_core_stats_cache_error_update(req->core, ZUQ_WRITE);
	}

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (req->error)
		zuq_engine_error(req, true, "Failed to flush metadata to cache");

	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	zuq_req_put(req);
}

int _zuq_invalidate_do(struct zuq_request *req)
{
	ENV_BUG_ON(env_atomic_read(&req->req_remaining));

	zuq_hb_req_prot_lock_wr(req);
	zuq_purge_map_info(req);
	zuq_hb_req_prot_unlock_wr(req);

	env_atomic_inc(&req->req_remaining);

	/* Whatever the device: a purge that cleaned dirty sectors must reach
	 * it, or recovery after a crash would bring the stale copy back over
	 * what the core now holds. */
	if (req->info.flush_metadata)
		zuq_metadata_flush_do_asynch(req->cache, req, _zuq_invalidate_req);

	_zuq_invalidate_req(req, 0);
	return 0;
}

constexpr struct zuq_io_if _io_if_invalidate = {
        .read = _zuq_invalidate_do,
        .write = _zuq_invalidate_do,
        .name = NULL,
};

} // namespace

void zuq_engine_invalidate(struct zuq_request *req)
{
	zuq_engine_push_req_front_if(req, &_io_if_invalidate, true);
}
