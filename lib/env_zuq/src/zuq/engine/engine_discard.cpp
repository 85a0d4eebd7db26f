/* Discard engine. The range is walked in windows of at most
 * MAX_TRIM_RQ_SIZE bytes, the request's map being sized for one; each
 * window's cached lines are purged and their metadata written. Then the
 * cache volume is flushed, so that the purge is durable before the core
 * loses the data, and the core discards the whole range at once. Nothing
 * holds the range meanwhile: a read may map a line and fill it from the
 * core before the core discard, so the range is walked and purged once
 * more after it. */
#include "engine/engine_discard.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "promotion/promotion.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "zuq/zuq_err.h"
#include "zuq_def_priv.h"
#include "zuq_request.h"

namespace
{

int _zuq_discard_step(struct zuq_request *req);
int _zuq_discard_step_do(struct zuq_request *req);
int _zuq_discard_flush_cache(struct zuq_request *req);
int _zuq_discard_core(struct zuq_request *req);

constexpr struct zuq_io_if _io_if_discard_step = {
        .read = _zuq_discard_step,
        .write = _zuq_discard_step,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_discard_step_resume = {
        .read = _zuq_discard_step_do,
        .write = _zuq_discard_step_do,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_discard_flush_cache = {
        .read = _zuq_discard_flush_cache,
        .write = _zuq_discard_flush_cache,
        .name = NULL,
};

constexpr struct zuq_io_if _io_if_discard_core = {
        .read = _zuq_discard_core,
        .write = _zuq_discard_core,
        .name = NULL,
};

void _zuq_discard_complete_req(struct zuq_request *req, int error)
{
	req->complete(req, error);
	zuq_req_put(req);
}

void _zuq_discard_core_complete(struct zuq_request *req, int error)
{
	if (error) {
		_zuq_discard_complete_req(req, error);
		return;
	}

	req->discard.handled = 0;
	req->discard_second_pass = 1;
	req->io_if = &_io_if_discard_step;
	zuq_engine_push_req_front(req, true);
}

int _zuq_discard_core(struct zuq_request *req)
{
	zuq_submit_core_discard(req, _zuq_discard_core_complete);
	return 0;
}

void _zuq_discard_cache_flush_complete(struct zuq_request *req, int error)
{
	if (error) {
		zuq_metadata_error(req->cache);
		_zuq_discard_complete_req(req, error);
		return;
	}

	req->io_if = &_io_if_discard_core;
	zuq_engine_push_req_front(req, true);
}

int _zuq_discard_flush_cache(struct zuq_request *req)
{
	zuq_submit_cache_flush(req, _zuq_discard_cache_flush_complete);
	return 0;
}

void _zuq_discard_finish_step(struct zuq_request *req)
{
	req->discard.handled += BYTES_TO_SECTORS(req->byte_length);

	if (req->discard.handled < req->discard.nr_sects) {
		req->io_if = &_io_if_discard_step;
	} else if (req->discard_second_pass) {
		_zuq_discard_complete_req(req, 0);
		return;
	} else if (req->cache->metadata.is_volatile) {
		req->io_if = &_io_if_discard_core;
	} else {
		req->io_if = &_io_if_discard_flush_cache;
	}

	zuq_engine_push_req_front(req, true);
}

void _zuq_discard_step_complete(struct zuq_request *req, int error)
{
	if (error)
		zuq_engine_req_error_or(req, error);

	if (env_atomic_dec_return(&req->req_remaining))
		return;

	zuq_req_unlock_wr(zuq_cache_line_concurrency(req->cache), req);

	if (!req->error) {
		_zuq_discard_finish_step(req);
		return;
	}

	zuq_metadata_error(req->cache);
	_zuq_discard_complete_req(req, req->error);
}

int _zuq_discard_step_do(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;

	zuq_req_get(req);
	env_atomic_set(&req->req_remaining, 1);

	if (zuq_engine_mapped_count(req)) {
		zuq_hb_req_prot_lock_wr(req);
		/* Dirty data found by the second look was written by a request
		 * concurrent with this one: it stays. */
		if (req->discard_second_pass)
			zuq_purge_clean_map_info(req);
		else
			zuq_purge_map_info(req);
		zuq_hb_req_prot_unlock_wr(req);

		if (req->info.flush_metadata)
			zuq_metadata_flush_do_asynch(cache, req, _zuq_discard_step_complete);
	}

	zuq_hb_req_prot_lock_rd(req);
	zuq_promotion_req_purge(cache->promotion_policy, req);
	zuq_hb_req_prot_unlock_rd(req);

	_zuq_discard_step_complete(req, 0);

	zuq_req_put(req);
	return 0;
}

/* Runs inside the granting thread's waiter-list lock: only queue. */
void _zuq_discard_on_resume(struct zuq_request *req)
{
	zuq_engine_push_req_front(req, false);
}

int _zuq_discard_step(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	uint64_t remaining = SECTORS_TO_BYTES(req->discard.nr_sects - req->discard.handled);
	int lock = ZUQ_LOCK_ACQUIRED;

	req->byte_position = SECTORS_TO_BYTES(req->discard.sector + req->discard.handled);
	req->byte_length = static_cast<uint32_t>(min(remaining, uint64_t(MAX_TRIM_RQ_SIZE)));
	req->core_line_first = zuq_bytes_2_lines(cache, req->byte_position);
	req->core_line_last = zuq_bytes_2_lines(cache, req->byte_position + req->byte_length - 1);
	req->core_line_count =
	        static_cast<uint32_t>(req->core_line_last - req->core_line_first + 1);
	req->io_if = &_io_if_discard_step_resume;
	zuq_req_clear_map(req);

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_traverse(req);
	if (zuq_engine_mapped_count(req)) {
		lock = zuq_req_async_lock_wr(zuq_cache_line_concurrency(cache), req,
		                             _zuq_discard_on_resume);
	}
	zuq_hb_req_prot_unlock_rd(req);

	if (lock < 0)
		_zuq_discard_complete_req(req, lock);
	else if (lock == ZUQ_LOCK_ACQUIRED)
		_zuq_discard_step_do(req);

	env_schedule();
	return 0;
}

} // namespace

int zuq_discard(struct zuq_request *req)
{
	zuq_io_start(&req->ioi.io);

	if (req->rw != ZUQ_WRITE) {
		_zuq_discard_complete_req(req, -ZUQ_ERR_INVAL);
		return 0;
	}

	zuq_req_get(req);
	_zuq_discard_step(req);
	zuq_req_put(req);
	return 0;
}
