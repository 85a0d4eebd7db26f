/* Write-around engine: it only decides which engine serves the write; that
 * engine takes the locks and counts the statistics. */
#include "engine/engine_wa.h"

#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "engine/engine_wi.h"
#include "engine/engine_wt.h"
#include "zuq_request.h"

int zuq_write_wa(struct zuq_request *req)
{
	bool hit;

	zuq_io_start(&req->ioi.io);
	zuq_req_get(req);

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_traverse(req);
	zuq_hb_req_prot_unlock_rd(req);

	hit = zuq_engine_is_hit(req);
	zuq_req_clear(req);

	/* Data that is all in the cache must stay current there. */
	if (hit)
		zuq_write_wt(req);
	else
		zuq_write_wi(req);

	zuq_req_put(req);
	return 0;
}
