/* Write-only read. Each entry and step holds a reference of its own for
 * its duration; the completion drops the one dispatch took. */
#include "engine/engine_wo.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "engine/engine_rd.h"
#include "metadata/metadata_status.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

int zuq_read_wo_do(struct zuq_request *req);
int zuq_read_wo_cache_do(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_wo_resume = {
        .read = zuq_read_wo_do,
        .write = zuq_read_wo_do,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_wo_cache_read = {
        .read = zuq_read_wo_cache_do,
        .write = zuq_read_wo_cache_do,
        .name = NULL,
};

// Runs once per submitted run and once for the hold zuq_read_wo_cache_do keeps. The call that
// brings req_remaining to zero unlocks and completes; earlier ones only record their error.
void zuq_read_wo_cache_complete(struct zuq_request *req, int error)
{
	if (error) {
		zuq_core_stats_cache_error_update(req->core, ZUQ_READ);
		zuq_engine_req_error_or(req, error);
	}

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	/* The core's copy is stale where the cache is dirty: no way to
	 * serve the read. */
	if (req->error)
		zuq_engine_error(req, true, "Failed to read data from cache");

	zuq_req_unlock_rd(zuq_cache_line_concurrency(req->cache), req);
	req->complete(req, req->error);
	zuq_req_put(req);
}

// The count rises before the submit, as the read may complete inline. offset and size are bytes
// within the request, not on the cache device.
void zuq_read_wo_cache_io(struct zuq_request *req, uint64_t offset, uint64_t size)
{
	env_atomic_inc(&req->req_remaining);
	zuq_submit_cache_reqs(req->cache, req, ZUQ_READ, offset, size, 1,
	                      zuq_read_wo_cache_complete);
}

/* Overlays, run by run, every stretch of the request that is valid in the
 * cache on consecutive cache lines. */
int zuq_read_wo_cache_do(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	struct zuq_metadata_lock *lock = &cache->metadata.lock;
	zuq_cache_line_t prev_line = 0;
	uint64_t offset = 0, run_start = 0;
	bool run_open = false;

	zuq_req_get(req);

	/* Held until every run is submitted. */
	env_atomic_set(&req->req_remaining, 1);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		uint8_t s = zuq_map_line_start_sector(req, i);
		uint8_t e = zuq_map_line_end_sector(req, i);
		bool miss = entry->status == LOOKUP_MISS;
		zuq_cache_line_t line = miss ? prev_line : entry->coll_idx;
		bool all_valid;

		if (run_open && line != prev_line + 1) {
			zuq_read_wo_cache_io(req, run_start, offset - run_start);
			run_open = false;
		}

		zuq_hb_cline_prot_lock_rd(lock, req->lock_idx, entry->core_id, entry->core_line);
		all_valid = !miss && zuq_engine_map_all_sec_valid(req, i);

		for (unsigned int sec = s; sec <= e;) {
			bool valid;
			unsigned int len;

			// A missing or fully valid line is one stretch. Otherwise the bits are walked: with
			// sectors 0 to 7 reading 1,1,0,0,1,1,1,1 the stretches are 2, 2 and 4 long, and only
			// the first and last are read from the cache.
			if (miss || all_valid) {
				valid = all_valid;
				len = e - s + 1;
			} else {
				valid = metadata_test_valid_one(cache, line, sec);
				len = 1;
				while (sec + len <= e &&
				       metadata_test_valid_one(cache, line, sec + len) == valid)
					len++;
			}
			sec += len;

			zuq_hb_cline_prot_unlock_rd(lock, req->lock_idx, entry->core_id,
			                            entry->core_line);

			if (run_open && !valid) {
				zuq_read_wo_cache_io(req, run_start, offset - run_start);
				run_open = false;
			}
			if (!run_open && valid) {
				run_start = offset;
				run_open = true;
			}
			offset += static_cast<uint64_t>(len) << ENV_SECTOR_SHIFT;

			if (sec <= e)
				zuq_hb_cline_prot_lock_rd(lock, req->lock_idx, entry->core_id,
				                          entry->core_line);
		}

		prev_line = line;
	}

	if (run_open)
		zuq_read_wo_cache_io(req, run_start, offset - run_start);

	// Drops the initial hold. With no run submitted, or with all of them done already, this call
	// ends the request, hence the reference taken at the top.
	zuq_read_wo_cache_complete(req, 0);

	zuq_req_put(req);
	return 0;
}

void _zuq_read_wo_core_complete(struct zuq_request *req, int error)
{
	/* Only a failed read is a core error. */
	if (error) {
		zuq_engine_req_error_or(req, error);
		req->info.core_error = 1;
		zuq_core_stats_core_error_update(req->core, ZUQ_READ);
	}

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	// Without dirty lines the core's data is current and the overlay is skipped. With them the
	// request is queued again still holding its line locks, which the overlay's completion
	// releases.
	if (req->info.dirty_any && !req->error) {
		req->io_if = &_io_if_wo_cache_read;
		zuq_engine_push_req_front(req, true);
		return;
	}

	req->complete(req, req->error);
	zuq_req_unlock_rd(zuq_cache_line_concurrency(req->cache), req);
	zuq_req_put(req);
}

int zuq_read_wo_do(struct zuq_request *req)
{
	zuq_req_get(req);

	/* Counted before the I/O that may end the request. */
	zuq_engine_update_request_stats(req);
	zuq_engine_update_block_stats(req);

	if (zuq_engine_is_hit(req)) {
		zuq_read_generic_submit_hit(req);
	} else {
		env_atomic_set(&req->req_remaining, 1);
		zuq_submit_volume_req(zuq_core_get_volume(req->core), req,
		                      _zuq_read_wo_core_complete);
	}

	zuq_req_put(req);
	return 0;
}

} // namespace

int zuq_read_wo(struct zuq_request *req)
{
	int lock = ZUQ_LOCK_ACQUIRED;

	zuq_io_start(&req->ioi.io);
	zuq_req_get(req);

	// Set before the lock is asked for: a waiting request may be granted it by another thread at
	// once, and then continues through io_if.
	req->io_if = &_io_if_wo_resume;

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_traverse(req);

	// Line locks are taken while the buckets are still held, so no mapping can change between the
	// lookup and the lock. With nothing mapped there is nothing to lock.
	if (zuq_engine_mapped_count(req))
		lock = zuq_req_async_lock_rd(zuq_cache_line_concurrency(req->cache), req,
		                             zuq_engine_on_resume);

	zuq_hb_req_prot_unlock_rd(req);

	// A negative result ends the request here, dropping dispatch's reference. A result that is
	// neither negative nor acquired leaves it waiting for zuq_engine_on_resume.
	if (lock < 0) {
		req->complete(req, lock);
		zuq_req_put(req);
	} else if (lock == ZUQ_LOCK_ACQUIRED) {
		zuq_read_wo_do(req);
	}

	zuq_req_put(req);
	return 0;
}
