#include "zuq_request.h"

#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_collision.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_replacing.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"

namespace
{

/* A pool object is the record, then its map entries, then one status byte
 * per entry. */
constexpr uint32_t zuq_req_elem_size = sizeof(struct zuq_map_info) + sizeof(uint8_t);

static_assert(ZUQ_REQ_MAX_INLINE_LINES == 128);
static_assert(zuq_req_size_max <= ENV_MPOOL_MAX);

} // namespace

int zuq_req_allocator_init(zuq_ctx_t ctx)
{
	ctx->resources.req =
	        env_mpool_create(sizeof(struct zuq_request), zuq_req_elem_size, ENV_MEM_NORMAL,
	                         zuq_req_size_128, false, NULL, "zuq_req", true);
	if (!ctx->resources.req)
		return -1;

	return 0;
}

void zuq_req_allocator_deinit(zuq_ctx_t ctx)
{
	env_mpool_destroy(ctx->resources.req);
	ctx->resources.req = NULL;
}

namespace
{

struct zuq_request *_zuq_req_new(zuq_cache_t cache, zuq_queue_t queue, zuq_core_t core,
                                 uint64_t addr, uint32_t bytes, int rw)
{
	struct env_mpool *pool = cache->owner->resources.req;
	uint64_t core_line_first, core_line_last, core_line_count;
	struct zuq_request *req;

	core_line_first = zuq_bytes_2_lines(cache, addr);
	core_line_last = bytes ? zuq_bytes_2_lines(cache, addr + bytes - 1) : core_line_first;
	core_line_count = core_line_last - core_line_first + 1;

	req = NULL;
	if (core_line_count <= ZUQ_REQ_MAX_INLINE_LINES)
		req = (struct zuq_request *)env_mpool_new(pool, (uint32_t)core_line_count);
	if (req) {
		req->map = req->__map;
		req->alock_status = (uint8_t *)&req->__map[core_line_count];
		req->alloc_core_line_count = (uint32_t)core_line_count;
	} else {
		/* The map comes later, from zuq_req_alloc_map. */
		req = (struct zuq_request *)env_mpool_new(pool, 1);
		if (!req)
			return NULL;
		req->alloc_core_line_count = 1;
	}

	bool metadata_ref = false, d2c = !queue;

	if (queue) {
		zuq_queue_get(queue);
		/* A frozen counter means the metadata is going away or not yet
		 * there: such a request never touches it. */
		if (queue != cache->mngt_queue) {
			metadata_ref = zuq_refcnt_split_inc(&cache->refcnt.metadata);
			d2c = !metadata_ref;
		}
	}

	req->io_queue = queue;
	req->core = core;
	req->cache = cache;

	env_atomic_set(&req->ref_count, 1);

	req->byte_position = addr;
	req->byte_length = bytes;
	req->core_line_first = core_line_first;
	req->core_line_last = core_line_last;
	req->core_line_count = (uint32_t)core_line_count;

	req->discard.sector = BYTES_TO_SECTOR(addr);
	req->discard.nr_sects = BYTES_TO_SECTOR(bytes);
	req->discard.handled = 0;

	/* The flags share their bytes with part_id: set together, after the
	 * calls, they are written once instead of read back from the zeroing
	 * still on its way to memory. */
	const unsigned lock_idx = queue ? zuq_metadata_concurrency_next_idx(queue) : 0;

	req->part_id = PARTITION_DEFAULT;
	req->rw = rw & 1;
	req->d2c = d2c;
	req->metadata_ref = metadata_ref;
	req->lock_idx = lock_idx & 3;

	return req;
}

} // namespace

struct zuq_request *zuq_req_new(zuq_queue_t queue, zuq_core_t core, uint64_t addr, uint32_t bytes,
                                int rw)
{
	return _zuq_req_new(queue->cache, queue, core, addr, bytes, rw);
}

struct zuq_request *zuq_req_new_unqueued(zuq_cache_t cache, uint64_t addr, uint32_t bytes, int rw)
{
	return _zuq_req_new(cache, NULL, NULL, addr, bytes, rw);
}

int zuq_req_alloc_map(struct zuq_request *req)
{
	if (req->map)
		return 0;

	req->map = (struct zuq_map_info *)env_zalloc(
	        zuq_req_sizeof_map(req) + zuq_req_sizeof_alock_status(req), ENV_MEM_NOIO);
	if (!req->map) {
		req->error = -ZUQ_ERR_NO_MEM;
		return -ZUQ_ERR_NO_MEM;
	}

	req->alock_status = (uint8_t *)&req->map[req->core_line_count];

	return 0;
}

int zuq_req_alloc_map_discard(struct zuq_request *req)
{
	if (req->byte_length > MAX_TRIM_RQ_SIZE) {
		req->byte_length = MAX_TRIM_RQ_SIZE;
		req->core_line_last =
		        zuq_bytes_2_lines(req->cache, req->byte_position + MAX_TRIM_RQ_SIZE - 1);
		req->core_line_count = (uint32_t)(req->core_line_last - req->core_line_first + 1);
	}

	return zuq_req_alloc_map(req);
}

struct zuq_request *zuq_req_new_extended(zuq_queue_t queue, zuq_core_t core, uint64_t addr,
                                         uint32_t bytes, int rw)
{
	struct zuq_request *req = zuq_req_new(queue, core, addr, bytes, rw);

	if (req && zuq_req_alloc_map(req)) {
		zuq_req_put(req);
		return NULL;
	}

	return req;
}

struct zuq_request *zuq_req_new_discard(zuq_queue_t queue, zuq_core_t core, uint64_t addr,
                                        uint32_t bytes, int rw)
{
	return zuq_req_new_extended(queue, core, addr, min(bytes, (uint32_t)MAX_TRIM_RQ_SIZE), rw);
}

size_t zuq_req_sizeof_map(struct zuq_request *req)
{
	ENV_BUG_ON(!req->core_line_count);

	return req->core_line_count * sizeof(struct zuq_map_info);
}

size_t zuq_req_sizeof_alock_status(struct zuq_request *req)
{
	ENV_BUG_ON(!req->core_line_count);

	return req->core_line_count * sizeof(uint8_t);
}

void zuq_req_put(struct zuq_request *req)
{
	zuq_queue_t queue = req->io_queue;

	auto refs = ENV_ATOMIC_REF(&req->ref_count);
	int held = refs.load(std::memory_order_acquire);

	/* The put that takes the count from 2 while the host's I/O lives drops
	 * the engine's last reference: the other is that I/O's, which writes
	 * nothing, so a host flush need not wait for its put. The I/O takes
	 * no other reference, so at 2 only this caller may change the count
	 * (one step with the check: two puts at once must not both pass 2). */
	for (;;) {
		if (held == 2 && env_atomic_read(&req->ioi.meta.ref_count) && req->replacing)
			zuq_replacing_end(req);
		if (refs.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel,
		                               std::memory_order_acquire))
			break;
	}
	if (held > 1)
		return;

	if (req->replacing)
		zuq_replacing_end(req);
	if (req->metadata_ref)
		zuq_refcnt_split_dec(&req->cache->refcnt.metadata);

	if (req->map && req->map != req->__map)
		env_free(req->map);

	env_mpool_del(req->cache->owner->resources.req, req, req->alloc_core_line_count);

	if (queue)
		zuq_queue_put(queue);
}

int zuq_req_set_dirty(struct zuq_request *req)
{
	req->dirty = !!zuq_refcnt_split_inc(&req->cache->refcnt.dirty);

	return req->dirty ? 0 : -ZUQ_ERR_AGAIN;
}

void zuq_req_clear_info(struct zuq_request *req)
{
	ENV_BUG_ON(env_memset(&req->info, sizeof(req->info), 0));
}

void zuq_req_clear_map(struct zuq_request *req)
{
	if (req->map)
		ENV_BUG_ON(env_memset(req->map, sizeof(req->map[0]) * req->core_line_count, 0));
}

void zuq_req_hash(struct zuq_request *req)
{
	zuq_core_id_t core_id = zuq_core_get_id(req->core);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		req->map[i].hash =
		        zuq_metadata_hash_func(req->cache, req->core_line_first + i, core_id);
	}
}

int zuq_req_actor(struct zuq_request *req, zuq_req_actor_t actor)
{
	uint32_t count = req->core_line_count;

	for (uint32_t i = 0; i < count; i++) {
		int result = actor(req, i);

		if (result)
			return result;
	}

	return 0;
}

namespace
{

int _zuq_req_set_cleaning_hot(struct zuq_request *req, uint32_t map_idx)
{
	zuq_cleaning_set_hot_cache_line(req->cache, req->map[map_idx].coll_idx);
	return 0;
}

} // namespace

void zuq_req_set_cleaning_hot(struct zuq_request *req)
{
	zuq_req_actor(req, _zuq_req_set_cleaning_hot);
}
