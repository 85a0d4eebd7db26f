/* Direct-to-core engine: the completion drops the reference the dispatcher
 * took. */
#include "engine/engine_d2c.h"

#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "utils/utils_io.h"
#include "zuq_core_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

void _zuq_d2c_completion(struct zuq_request *req, int error)
{
	req->error = error;

	if (error) {
		req->info.core_error = 1;
		zuq_core_stats_core_error_update(req->core, req->rw);
	}

	req->complete(req, req->error);
	zuq_req_put(req);
}

/* Takes no reference of its own: nothing touches the request after the
 * submit, whose completion drops the dispatcher's. */
int _zuq_d2c_run(struct zuq_request *req, void (*submit)(struct zuq_request *req))
{
	zuq_io_start(&req->ioi.io);

	/* Counted before the submit: a core that completes inline ends the
	 * host's I/O, and the core may be gone once submit returns. No lookup
	 * is made, so the request counts as passed through. */
	zuq_engine_update_block_stats(req);
	zuq_core_stats_request_pt_update(req->core, req->part_id, req->rw, req->info.hit_no,
	                                 req->core_line_count);

	submit(req);
	return 0;
}

void _zuq_d2c_submit_io(struct zuq_request *req)
{
	zuq_submit_volume_req(zuq_core_get_volume(req->core), req, _zuq_d2c_completion);
}

void _zuq_d2c_submit_flush(struct zuq_request *req)
{
	zuq_submit_core_flush(req, _zuq_d2c_completion);
}

void _zuq_d2c_submit_discard(struct zuq_request *req)
{
	zuq_submit_core_discard(req, _zuq_d2c_completion);
}

} // namespace

int zuq_io_d2c(struct zuq_request *req)
{
	return _zuq_d2c_run(req, _zuq_d2c_submit_io);
}

int zuq_io_d2c_flush(struct zuq_request *req)
{
	return _zuq_d2c_run(req, _zuq_d2c_submit_flush);
}

int zuq_io_d2c_discard(struct zuq_request *req)
{
	return _zuq_d2c_run(req, _zuq_d2c_submit_discard);
}
