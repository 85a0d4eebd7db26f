/* Core front volumes and the entry of host I/O. A refusal happens before
 * the engine's I/O reference is taken, so the host's own put frees
 * everything; an accepted I/O ends exactly once, through zuq_req_complete. */
#include "zuq_core_volume.h"

#include "engine/cache_engine.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"
#include "zuq_request.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"
#include "zuq_volume_priv.h"

struct zuq_core_volume {
	zuq_core_t core;
};

namespace
{

int zuq_core_validate_io(struct zuq_io *io, zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);
	/* The front volume's length is its core's, read without the detour
	 * through the front volume's own operation. */
	uint64_t length = zuq_volume_get_length(zuq_core_get_volume(core));

	/* Written so that an address near 2^64 cannot wrap around. */
	if (io->bytes > length || io->addr > length - io->bytes)
		return -ZUQ_ERR_INVAL;

	if (io->io_class >= ZUQ_USER_IO_CLASS_MAX)
		return -ZUQ_ERR_INVAL;

	if (io->dir != ZUQ_READ && io->dir != ZUQ_WRITE)
		return -ZUQ_ERR_INVAL;

	if (!io->io_queue)
		return -ZUQ_ERR_INVAL;

	/* Refused silently: there is nobody to tell. */
	if (!io->end)
		return -ZUQ_ERR_INVAL;

	/* Host I/O must not hold up management steps. */
	if (io->io_queue == cache->mngt_queue)
		return -ZUQ_ERR_INVAL;

	return 0;
}

int _zuq_core_check_cache_state(zuq_cache_t cache)
{
	if (!zuq_cache_is_running(cache))
		return -ZUQ_ERR_CACHE_NOT_AVAIL;

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	return 0;
}

/* Validation and state checks shared by every entry: the core of the I/O,
 * or NULL when the I/O has been ended. */
zuq_core_t _zuq_core_accept_io(struct zuq_io *io)
{
	zuq_core_t core = zuq_volume_to_core(zuq_io_get_volume(io));
	int ret;

	ret = zuq_core_validate_io(io, core);
	if (ret) {
		zuq_io_end(io, ret);
		return NULL;
	}

	ret = _zuq_core_check_cache_state(zuq_core_get_cache(core));
	if (ret) {
		zuq_io_end(io, ret);
		return NULL;
	}

	return core;
}

void _zuq_req_put_dirty(struct zuq_request *req)
{
	if (!req->dirty)
		return;

	req->dirty = 0;
	zuq_refcnt_split_dec(&req->cache->refcnt.dirty);
}

/* 0 when the fast path took the request, -ZUQ_ERR_IO when it did not. */
int zuq_core_submit_io_fast(struct zuq_io *io, struct zuq_request *req, zuq_core_t core,
                            zuq_cache_t cache)
{
	zuq_req_cache_mode_t original_mode = req->cache_mode;
	int fast;

	(void)io;
	(void)core;

	if (req->d2c)
		return -ZUQ_ERR_IO;

	switch (original_mode) {
	case zuq_req_cache_mode_pt:
		return -ZUQ_ERR_IO;
	case zuq_req_cache_mode_wb:
	case zuq_req_cache_mode_wo:
		req->cache_mode = zuq_req_cache_mode_fast;
		break;
	default:
		if (cache->use_submit_io_fast)
			break;
		if (req->rw)
			return -ZUQ_ERR_IO;
		req->cache_mode = zuq_req_cache_mode_fast;
		break;
	}

	/* A partition above its share has no space whatever the fast engine's
	 * lookup would find (its space check adds what the request needs to
	 * the occupancy): declined before the engine takes the request, the
	 * map untouched, for the queued engine to look the lines up. */
	if (req->cache_mode == zuq_req_cache_mode_fast &&
	    zuq_user_part_overflow_size(cache, &cache->user_parts[req->part_id])) {
		req->cache_mode = original_mode;
		return -ZUQ_ERR_IO;
	}

	fast = zuq_engine_hndl_fast_req(req);

	/* A negative result means no engine was there to take it: nothing
	 * was done, so the request is queued like a declined one. */
	if (fast != ZUQ_FAST_PATH_NO && fast >= 0)
		return 0;

	req->cache_mode = original_mode;
	/* Only a fast engine that ran can have filled the map: a request
	 * refused untried keeps the pool's zeroed one. */
	zuq_req_clear_map(req);
	return -ZUQ_ERR_IO;
}

int zuq_core_volume_open(zuq_volume_t volume, void *volume_params)
{
	auto *core_volume = static_cast<struct zuq_core_volume *>(zuq_volume_get_priv(volume));
	const struct zuq_volume_uuid *uuid = zuq_volume_get_uuid(volume);

	(void)volume_params;

	/* Management names the front volume by the core handle itself. */
	core_volume->core = static_cast<zuq_core_t>(uuid->data);

	return 0;
}

void zuq_core_volume_close(zuq_volume_t volume)
{
	(void)volume;
}

uint64_t zuq_core_volume_get_byte_length(zuq_volume_t volume)
{
	return zuq_volume_get_length(zuq_core_get_volume(zuq_volume_to_core(volume)));
}

unsigned int zuq_core_volume_get_max_io_size(zuq_volume_t volume)
{
	return zuq_volume_get_max_io_size(zuq_core_get_volume(zuq_volume_to_core(volume)));
}

int zuq_core_io_set_data(struct zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	ENV_BUG_ON(!io);

	if (!data || offset)
		return -ZUQ_ERR_INVAL;

	zuq_io_to_req(io)->data = data;
	return 0;
}

ctx_data_t *zuq_core_io_get_data(struct zuq_io *io)
{
	ENV_BUG_ON(!io);

	return zuq_io_to_req(io)->data;
}

/* The I/O object of a core front volume is the request itself. */
int zuq_core_io_allocator_init(zuq_io_allocator_t allocator, uint32_t priv_size, const char *name)
{
	(void)allocator;
	(void)priv_size;
	(void)name;
	return 0;
}

void zuq_core_io_allocator_deinit(zuq_io_allocator_t allocator)
{
	(void)allocator;
}

void *zuq_core_io_allocator_new(zuq_io_allocator_t allocator, zuq_volume_t volume,
                                zuq_queue_t queue, uint64_t addr, uint32_t bytes, uint32_t dir)
{
	(void)allocator;

	/* Refused at submit, which is where the host hears of it. */
	if (!queue) {
		return zuq_req_new_unqueued(zuq_core_get_cache(zuq_volume_to_core(volume)), addr,
		                            bytes, static_cast<int>(dir));
	}

	return zuq_req_new(queue, NULL, addr, bytes, static_cast<int>(dir));
}

void zuq_core_io_allocator_del(zuq_io_allocator_t allocator, void *obj)
{
	(void)allocator;

	zuq_req_put(static_cast<struct zuq_request *>(obj));
}

constexpr struct zuq_io_allocator_type zuq_core_io_allocator_type = {
        .ops =
                {
                        .allocator_init = zuq_core_io_allocator_init,
                        .allocator_deinit = zuq_core_io_allocator_deinit,
                        .allocator_new = zuq_core_io_allocator_new,
                        .allocator_del = zuq_core_io_allocator_del,
                },
};

constexpr struct zuq_volume_extended zuq_core_volume_extended = {
        .allocator_type = &zuq_core_io_allocator_type,
};

constexpr struct zuq_volume_properties zuq_core_volume_properties = {
        .name = "ZUQ_Core",
        .io_priv_size = 0,
        .volume_priv_size = sizeof(struct zuq_core_volume),
        .caps =
                {
                        .atomic_writes = 0,
                },
        .io_ops =
                {
                        .set_data = zuq_core_io_set_data,
                        .get_data = zuq_core_io_get_data,
                },
        .deinit = NULL,
        .ops =
                {
                        .submit_io = zuq_core_volume_submit_io,
                        .submit_flush = zuq_core_volume_submit_flush,
                        .submit_metadata = NULL,
                        .submit_discard = zuq_core_volume_submit_discard,
                        .submit_write_zeroes = NULL,
                        .on_init = NULL,
                        .on_deinit = NULL,
                        .open = zuq_core_volume_open,
                        .close = zuq_core_volume_close,
                        .get_length = zuq_core_volume_get_byte_length,
                        .get_max_io_size = zuq_core_volume_get_max_io_size,
                },
};

} // namespace

int zuq_core_volume_type_init(zuq_ctx_t ctx)
{
	return zuq_ctx_register_volume_type_internal(
	        ctx, ZUQ_VOLUME_TYPE_CORE, &zuq_core_volume_properties, &zuq_core_volume_extended);
}

struct zuq_request *zuq_io_to_req(struct zuq_io *io)
{
	return container_of(io, struct zuq_request, ioi.io);
}

zuq_core_t zuq_volume_to_core(zuq_volume_t volume)
{
	return static_cast<struct zuq_core_volume *>(zuq_volume_get_priv(volume))->core;
}

void zuq_req_complete(struct zuq_request *req, int error)
{
	zuq_io_end(&req->ioi.io, error);

	_zuq_req_put_dirty(req);

	zuq_io_put(&req->ioi.io);
}

void zuq_core_volume_submit_io(struct zuq_io *io)
{
	struct zuq_request *req;
	zuq_cache_t cache;
	zuq_core_t core;
	int ret;

	ENV_BUG_ON(!io);

	/* A data I/O of no bytes covers no core line. */
	if (!io->bytes) {
		zuq_io_end(io, -ZUQ_ERR_INVAL);
		return;
	}

	core = _zuq_core_accept_io(io);
	if (!core)
		return;

	req = zuq_io_to_req(io);
	cache = zuq_core_get_cache(core);

	ret = zuq_req_alloc_map(req);
	if (ret) {
		zuq_io_end(io, ret);
		return;
	}

	req->part_id = zuq_user_part_class2id(cache, io->io_class);
	req->core = core;
	req->complete = zuq_req_complete;

	zuq_resolve_effective_cache_mode(cache, core, req);

	zuq_core_update_stats(core, io);

	/* Before the fast path: one that serves the request may end the host's
	 * I/O inline, after which the core may be removed. */
	zuq_core_seq_cutoff_update(core, req);

	zuq_io_get(io);

	if (!zuq_core_submit_io_fast(io, req, core, cache))
		return;

	ret = zuq_engine_hndl_req(req);
	if (ret) {
		_zuq_req_put_dirty(req);
		zuq_io_end(io, ret);
		zuq_io_put(io);
	}
}

void zuq_core_volume_submit_flush(struct zuq_io *io)
{
	struct zuq_request *req;
	zuq_core_t core;

	ENV_BUG_ON(!io);

	core = _zuq_core_accept_io(io);
	if (!core)
		return;

	req = zuq_io_to_req(io);
	req->core = core;
	req->complete = zuq_req_complete;

	zuq_io_get(io);
	zuq_engine_hndl_ops_req(req);
}

void zuq_core_volume_submit_discard(struct zuq_io *io)
{
	struct zuq_request *req;
	zuq_core_t core;
	int ret;

	ENV_BUG_ON(!io);

	if (!io->bytes) {
		zuq_io_end(io, -ZUQ_ERR_INVAL);
		return;
	}

	core = _zuq_core_accept_io(io);
	if (!core)
		return;

	req = zuq_io_to_req(io);

	ret = zuq_req_alloc_map_discard(req);
	if (ret) {
		zuq_io_end(io, -ZUQ_ERR_NO_MEM);
		return;
	}

	req->core = core;
	req->complete = zuq_req_complete;

	zuq_io_get(io);
	zuq_engine_hndl_discard_req(req);
}
