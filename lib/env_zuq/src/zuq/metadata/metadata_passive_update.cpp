/* Passive update. An update holds the write locks of the pages it touches
 * while it copies them, so that two updates of one page apply in the order
 * in which they got the lock. */
#include "metadata/metadata_passive_update.h"

#include "concurrency/zuq_pio_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_raw.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"
#include "zuq_request.h"

namespace
{

constexpr uint64_t PASSIVE_PAGE_SIZE = 4096;
/* One lock-status bit per page of the largest write. */
constexpr uint32_t PASSIVE_LOCK_STATUS_BYTES = MAX_PASSIVE_IO_SIZE / PASSIVE_PAGE_SIZE / 8;

static_assert(PASSIVE_LOCK_STATUS_BYTES == 1024);

/* The segments whose pages a standby follows, in the order they are copied. */
constexpr enum zuq_metadata_segment_id passive_segments[] = {
        metadata_segment_sb_config,
        metadata_segment_collision,
};

uint32_t _zuq_metadata_pages(zuq_cache_t cache)
{
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);

	return ctrl ? ctrl->count_pages : 0;
}

int passive_io_resume(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);
	auto *io = static_cast<struct zuq_io *>(req->data);
	auto io_cmpl = reinterpret_cast<zuq_end_io_t>(req->master_io_req);
	ctx_data_t *data = zuq_io_get_data(io);
	uint64_t io_start = req->core_line_first;
	uint64_t io_end = io_start + req->core_line_count - 1;

	for (enum zuq_metadata_segment_id id : passive_segments) {
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[id];
		uint64_t start, end;

		if (!raw->iface || !raw->ssd_pages)
			continue;

		start = io_start > raw->ssd_pages_offset ? io_start : raw->ssd_pages_offset;
		end = min(io_end, raw->ssd_pages_offset + raw->ssd_pages - 1);
		if (start > end)
			continue;

		ctx_data_seek(zuq_cache_get_ctx(cache), data, ctx_data_seek_begin,
		              static_cast<uint32_t>((start - io_start) * PASSIVE_PAGE_SIZE));
		zuq_metadata_raw_update(cache, raw, data, start - raw->ssd_pages_offset,
		                        end - start + 1);
	}

	zuq_pio_async_unlock(cache->standby.concurrency, req);
	/* The completion may drop the last metadata reference and let a
	 * detach or stop destroy the pool: give the request back first. */
	env_allocator_del(cache->standby.allocator, req);
	io_cmpl(io, 0);
	return 0;
}

constexpr struct zuq_io_if passive_io_restart_if = {
        .read = passive_io_resume,
        .write = passive_io_resume,
        .name = NULL,
};

/* Runs inside the lock's waiter-list spinlock: only queue the request, and
 * let the host run it from its own loop. */
void passive_io_page_lock_acquired(struct zuq_request *req)
{
	zuq_engine_push_req_front(req, false);
}

} // namespace

int zuq_metadata_passive_io_ctx_init(zuq_cache_t cache)
{
	cache->standby.allocator = env_allocator_create(
	        sizeof(struct zuq_request) + PASSIVE_LOCK_STATUS_BYTES, "zuq_cache_pio", true);

	return cache->standby.allocator ? 0 : -1;
}

void zuq_metadata_passive_io_ctx_deinit(zuq_cache_t cache)
{
	env_allocator_destroy(cache->standby.allocator);
	cache->standby.allocator = NULL;
}

int zuq_metadata_passive_update(zuq_cache_t cache, struct zuq_io *io, zuq_end_io_t io_cmpl)
{
	uint64_t first_page = (io->addr + PASSIVE_PAGE_SIZE - 1) / PASSIVE_PAGE_SIZE;
	uint64_t pages = (io->bytes + PASSIVE_PAGE_SIZE - 1) / PASSIVE_PAGE_SIZE;
	struct zuq_request *req;
	int ret;

	/* An empty write changes nothing; its last page would be first - 1. */
	if (io->dir == ZUQ_READ || !io->bytes) {
		io_cmpl(io, 0);
		return 0;
	}

	/* Cache data: nothing of the metadata to follow. */
	if (first_page >= _zuq_metadata_pages(cache)) {
		io_cmpl(io, 0);
		return 0;
	}

	if ((io->addr % PASSIVE_PAGE_SIZE) || (io->bytes % PASSIVE_PAGE_SIZE)) {
		zuq_cache_log(cache, log_warn, "Metadata update not aligned to page size!\n");
		io_cmpl(io, -ZUQ_ERR_INVAL);
		return -ZUQ_ERR_INVAL;
	}

	if (io->bytes > MAX_PASSIVE_IO_SIZE) {
		zuq_cache_log(cache, log_warn, "IO size exceedes max supported size!\n");
		io_cmpl(io, -ZUQ_ERR_INVAL);
		return -ZUQ_ERR_INVAL;
	}

	/* A copy that waits for its locks resumes on the I/O's queue. */
	if (!io->io_queue) {
		io_cmpl(io, -ZUQ_ERR_INVAL);
		return -ZUQ_ERR_INVAL;
	}

	req = static_cast<struct zuq_request *>(env_allocator_new(cache->standby.allocator));
	if (!req) {
		io_cmpl(io, -ZUQ_ERR_NO_MEM);
		return -ZUQ_ERR_NO_MEM;
	}

	req->io_queue = io->io_queue;
	req->info.internal = true;
	req->io_if = &passive_io_restart_if;
	req->rw = ZUQ_WRITE;
	req->data = io;
	req->master_io_req = reinterpret_cast<void *>(io_cmpl);
	req->cache = cache;
	env_atomic_set(&req->lock_remaining, 0);
	req->core_line_first = first_page;
	req->core_line_count = static_cast<uint32_t>(pages);
	req->alock_status = reinterpret_cast<uint8_t *>(req->__map);

	ret = zuq_pio_async_lock(cache->standby.concurrency, req, passive_io_page_lock_acquired);
	if (ret < 0) {
		env_allocator_del(cache->standby.allocator, req);
		io_cmpl(io, ret);
		return ret;
	}

	if (ret == ZUQ_LOCK_ACQUIRED)
		passive_io_resume(req);

	return 0;
}
