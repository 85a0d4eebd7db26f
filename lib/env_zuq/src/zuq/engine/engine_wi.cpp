/* Write-invalidate engine. The core is written first; then every cached
 * line of the range is purged. A request that was not a full hit is looked
 * up and purged a second time, for lines mapped while the core write was in
 * flight. */
#include "engine/engine_wi.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

int _zuq_write_wi_core_write(struct zuq_request *req);
int zuq_write_wi_update_and_flush_metadata(struct zuq_request *req);
int _zuq_write_wi_next_pass(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_wi_core_write = {
        .read = _zuq_write_wi_core_write,
        .write = _zuq_write_wi_core_write,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_wi_update_metadata = {
        .read = zuq_write_wi_update_and_flush_metadata,
        .write = zuq_write_wi_update_and_flush_metadata,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_wi_next_pass = {
        .read = _zuq_write_wi_next_pass,
        .write = _zuq_write_wi_next_pass,
        .name = NULL,
};

/* Runs inside the granting thread's waiter-list lock: only queue. */
void _zuq_write_wi_on_resume(struct zuq_request *req)
{
	zuq_engine_push_req_front(req, false);
}

void _zuq_write_wi_unlock(struct zuq_request *req)
{
	zuq_req_unlock_wr(zuq_cache_line_concurrency(req->cache), req);
}

/* The lookup of the next pass rewrites the entries' lines but not their
 * marks: a mark left from this pass would have the metadata write name a
 * line the entry no longer holds, or none at all. */
void _zuq_write_wi_clear_flush_marks(struct zuq_request *req)
{
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		req->map[i].flush = 0;
		req->map[i].flush_gaps = 0;
		req->map[i].start_flush = 0;
		req->map[i].stop_flush = 0;
	}
	req->info.flush_metadata = 0;
}

int _zuq_write_wi_next_pass(struct zuq_request *req)
{
	_zuq_write_wi_unlock(req);

	if (req->wi_second_pass) {
		req->complete(req, req->error);
		zuq_req_put(req);
		return 0;
	}

	_zuq_write_wi_clear_flush_marks(req);
	req->wi_second_pass = 1;
	zuq_write_wi(req);
	return 0;
}

void _zuq_write_wi_io_flush_metadata(struct zuq_request *req, int error)
{
	if (error) {
		zuq_core_stats_cache_error_update(req->core, ZUQ_WRITE);
		zuq_engine_req_error_or(req, error);
	}

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (!req->error && !req->wi_second_pass && !zuq_engine_is_hit(req)) {
		zuq_engine_push_req_front_if(req, &_io_if_wi_next_pass, true);
		return;
	}

	if (req->error)
		zuq_engine_error(req, true, "Failed to write data to cache");

	_zuq_write_wi_unlock(req);
	req->complete(req, req->error);
	zuq_req_put(req);
}

int zuq_write_wi_update_and_flush_metadata(struct zuq_request *req)
{
	if (!zuq_engine_mapped_count(req)) {
		_zuq_write_wi_next_pass(req);
		return 0;
	}

	env_atomic_set(&req->req_remaining, 1);

	zuq_hb_req_prot_lock_wr(req);
	/* Dirty data found by the second look was written by a request
	 * concurrent with this one: it stays. */
	if (req->wi_second_pass)
		zuq_purge_clean_map_info(req);
	else
		zuq_purge_map_info(req);
	zuq_hb_req_prot_unlock_wr(req);

	/* Started only now that the buckets and the shard are released. */
	if (req->info.flush_metadata)
		zuq_metadata_flush_do_asynch(req->cache, req, _zuq_write_wi_io_flush_metadata);

	_zuq_write_wi_io_flush_metadata(req, 0);
	return 0;
}

void _zuq_write_wi_core_complete(struct zuq_request *req, int error)
{
	if (error) {
		req->error = error;
		req->info.core_error = 1;
		zuq_core_stats_core_error_update(req->core, ZUQ_WRITE);
	}

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	if (!req->error) {
		zuq_engine_push_req_front_if(req, &_io_if_wi_update_metadata, true);
		return;
	}

	/* The cache is left as it was: its copies are the old data, and so
	 * is the core's as far as the submitter can tell. */
	_zuq_write_wi_unlock(req);
	req->complete(req, req->error);
	zuq_req_put(req);
}

int _zuq_write_wi_core_write(struct zuq_request *req)
{
	zuq_req_get(req);

	/* Counted first: the write may complete inline and end the request. */
	zuq_engine_update_block_stats(req);
	zuq_core_stats_request_pt_update(req->core, req->part_id, req->rw, req->info.hit_no,
	                                 req->core_line_count);

	env_atomic_set(&req->req_remaining, 1);
	zuq_submit_volume_req(zuq_core_get_volume(req->core), req, _zuq_write_wi_core_complete);

	zuq_req_put(req);
	return 0;
}

} // namespace

int zuq_write_wi(struct zuq_request *req)
{
	int lock = ZUQ_LOCK_ACQUIRED;

	zuq_io_start(&req->ioi.io);
	zuq_req_get(req);

	req->io_if = req->wi_second_pass ? &_io_if_wi_update_metadata : &_io_if_wi_core_write;

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_traverse(req);
	if (zuq_engine_mapped_count(req)) {
		lock = zuq_req_async_lock_wr(zuq_cache_line_concurrency(req->cache), req,
		                             _zuq_write_wi_on_resume);
	}
	zuq_hb_req_prot_unlock_rd(req);

	if (lock < 0) {
		req->complete(req, lock);
		zuq_req_put(req);
	} else if (lock == ZUQ_LOCK_ACQUIRED) {
		req->io_if->write(req);
	}

	zuq_req_put(req);
	return 0;
}
