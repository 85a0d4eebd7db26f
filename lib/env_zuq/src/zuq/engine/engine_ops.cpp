/* Ops engine. */
#include "engine/engine_ops.h"

#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "utils/utils_io.h"
#include "utils/utils_replacing.h"
#include "zuq_env.h"
#include "zuq_request.h"

namespace
{

void _zuq_engine_ops_complete(struct zuq_request *req, int error)
{
	if (error)
		zuq_engine_req_error_or(req, error);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	/* Either side may have failed; the cache keeps running. */
	if (req->error)
		zuq_engine_error(req, false, "Core operation failure");

	req->complete(req, req->error);
	zuq_req_put(req);
}

} // namespace

int zuq_engine_ops(struct zuq_request *req)
{
	/* Parked with its dispatch reference; run again once ready. */
	if (req->cache->device && zuq_volume_is_atomic(&req->cache->device->volume) &&
	    !zuq_replacing_flush_ready(req))
		return 0;

	zuq_req_get(req);

	env_atomic_set(&req->req_remaining, 2);

	zuq_submit_core_flush(req, _zuq_engine_ops_complete);
	zuq_submit_cache_flush(req, _zuq_engine_ops_complete);

	zuq_req_put(req);
	return 0;
}
