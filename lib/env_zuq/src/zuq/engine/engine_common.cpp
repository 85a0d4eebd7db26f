/* Queueing of requests and the helpers shared by the engines. */
#include "engine/engine_common.h"

#include "cleaning/cleaning.h"
#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_lock_check.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "promotion/promotion.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_io.h"
#include "zuq_lru.h"
#include "zuq_space.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

void _zuq_engine_push_req(struct zuq_request *req, bool allow_sync, bool front)
{
	zuq_queue_t queue = req->io_queue;
	zuq_cache_t cache = req->cache;

	ENV_BUG_ON(!queue);

	INIT_LIST_HEAD(&req->list);

	/* The cleaning policy tells host activity by this time stamp. Stored
	 * only when it changes: every queue's pushes share its cache line. */
	if (!req->info.internal) {
		int now = static_cast<int>(env_ticks_to_msecs(env_get_tick_count_coarse()));

		if (env_atomic_read(&cache->last_access_ms) != now)
			env_atomic_set(&cache->last_access_ms, now);
	}

	/* Once queued, the request may run on another thread and put the
	 * queue's last reference before the kick: hold one of our own. */
	zuq_queue_get(queue);

	env_spinlock_lock(&queue->io_list_lock);
	if (front)
		list_add(&req->list, &queue->io_list);
	else
		list_add_tail(&req->list, &queue->io_list);
	/* Changed only under the lock: no locked add needed. */
	env_atomic_set(&queue->io_no, env_atomic_read(&queue->io_no) + 1);
	env_spinlock_unlock(&queue->io_list_lock);

	/* The request may have run and been freed by now. */
	zuq_queue_kick(queue, allow_sync);
	zuq_queue_put(queue);
}

} // namespace

void zuq_engine_push_req_back(struct zuq_request *req, bool allow_sync)
{
	_zuq_engine_push_req(req, allow_sync, false);
}

void zuq_engine_push_req_front(struct zuq_request *req, bool allow_sync)
{
	_zuq_engine_push_req(req, allow_sync, true);
}

void zuq_engine_push_req_front_if(struct zuq_request *req, const struct zuq_io_if *io_if,
                                  bool allow_sync)
{
	req->error = 0;
	req->io_if = io_if;
	zuq_engine_push_req_front(req, allow_sync);
}

struct zuq_request *zuq_engine_pop_req(zuq_queue_t queue)
{
	struct zuq_request *req = NULL;

	ENV_BUG_ON(!queue);

	env_spinlock_lock(&queue->io_list_lock);
	if (!list_empty(&queue->io_list)) {
		req = list_first_entry(&queue->io_list, struct zuq_request, list);
		env_atomic_set(&queue->io_no, env_atomic_read(&queue->io_no) - 1);
		list_del(&req->list);
	}
	env_spinlock_unlock(&queue->io_list_lock);

	return req;
}

namespace
{

/* The request keeps its error as a plain int; the environment's atomics
 * work on the same bytes. */
env_atomic *_zuq_req_atomic_error(struct zuq_request *req)
{
	static_assert(sizeof(env_atomic) == sizeof(req->error));
	return reinterpret_cast<env_atomic *>(&req->error);
}

} // namespace

void zuq_engine_req_error_or(struct zuq_request *req, int error)
{
	env_atomic *atomic_error = _zuq_req_atomic_error(req);
	int old = env_atomic_read(atomic_error);
	int found;

	while ((found = env_atomic_cmpxchg(atomic_error, old, old | error)) != old)
		old = found;
}

void zuq_engine_req_error_set_first(struct zuq_request *req, int error)
{
	env_atomic_cmpxchg(_zuq_req_atomic_error(req), 0, error);
}

void zuq_engine_req_error_set(struct zuq_request *req, int error)
{
	env_atomic_set(_zuq_req_atomic_error(req), error);
}

int zuq_engine_req_error(struct zuq_request *req)
{
	return env_atomic_read(_zuq_req_atomic_error(req));
}

void zuq_engine_error(struct zuq_request *req, bool stop_cache, const char *msg)
{
	zuq_cache_t cache = req->cache;

	if (stop_cache)
		env_bit_clear(zuq_cache_state_running, &cache->cache_state);

	if (zuq_cache_log_rl(cache)) {
		zuq_core_log(req->core, log_err, "%s sector: %" ENV_PRIu64 ", bytes: %u\n", msg,
		             BYTES_TO_SECTOR(req->byte_position), req->byte_length);
	}
}

void zuq_engine_update_block_stats(struct zuq_request *req)
{
	zuq_core_stats_vol_block_update(req->core, req->part_id, req->rw, req->byte_length);
}

void zuq_engine_update_request_stats(struct zuq_request *req)
{
	zuq_core_stats_request_update(req->core, req->part_id, req->rw, req->info.hit_no,
	                              req->core_line_count);
}

void zuq_engine_update_stats(struct zuq_request *req)
{
	zuq_core_stats_request_block_update(req->core, req->part_id, req->rw, req->info.hit_no,
	                                    req->core_line_count, req->byte_length);
}

/* ---- lookup, mapping, locking and resume ---- */

namespace
{

/* Both entries hold lines, the second right after the first. */
bool _zuq_engine_clines_phys_cont(struct zuq_request *req, uint32_t i)
{
	const struct zuq_map_info *entry1 = &req->map[i];
	const struct zuq_map_info *entry2 = &req->map[i + 1];

	if (entry1->status == LOOKUP_MISS || entry2->status == LOOKUP_MISS)
		return false;
	return entry1->coll_idx + 1 == entry2->coll_idx && entry2->coll_idx > entry1->coll_idx;
}

void _zuq_engine_update_req_info(zuq_cache_t cache, struct zuq_request *req, uint32_t i)
{
	struct zuq_map_info *entry = &req->map[i];
	const uint8_t start = zuq_map_line_start_sector(req, i);
	const uint8_t end = zuq_map_line_end_sector(req, i);

	ENV_BUG_ON(entry->status != LOOKUP_HIT && entry->status != LOOKUP_MISS &&
	           entry->status != LOOKUP_REMAPPED);

	if (entry->status == LOOKUP_HIT) {
		const unsigned sec = zuq_metadata_test_sec(cache, entry->coll_idx, start, end);

		if (sec & ZUQ_SEC_VALID_ALL)
			req->info.hit_no++;
		else
			req->info.invalid_no++;

		if (sec & ZUQ_SEC_DIRTY_ANY) {
			req->info.dirty_any++;
			if (sec & ZUQ_SEC_DIRTY_ALL)
				req->info.dirty_all++;
		}
	}

	if (entry->status == LOOKUP_HIT || entry->status == LOOKUP_REMAPPED) {
		if (zuq_metadata_get_partition_id(cache, entry->coll_idx) != req->part_id) {
			entry->re_part = true;
			req->info.re_part_no++;
		}
	}

	if (entry->status == LOOKUP_REMAPPED)
		req->info.insert_no++;

	if (i > 0 && _zuq_engine_clines_phys_cont(req, i - 1))
		req->info.seq_no++;
}

void zuq_engine_set_hot(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;

	if (!req->info.hit_no && !req->info.invalid_no)
		return;

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		if (req->map[i].status == LOOKUP_HIT)
			zuq_lru_hot_cline(cache, req->map[i].coll_idx);
	}
}

void _zuq_engine_lookup_in_bucket(zuq_cache_t cache, struct zuq_map_info *entry,
                                  zuq_core_id_t core_id, uint64_t core_line, zuq_cache_line_t hash)
{
	const zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	zuq_cache_line_t line;

	entry->hash = hash;
	entry->status = LOOKUP_MISS;
	entry->coll_idx = entries;
	entry->core_line = core_line;
	entry->core_id = core_id;

	line = zuq_metadata_get_hash(cache, hash);
	while (line != entries) {
		zuq_core_id_t curr_core_id;
		uint64_t curr_core_line;

		zuq_metadata_get_core_info(cache, line, &curr_core_id, &curr_core_line);
		if (curr_core_id == core_id && curr_core_line == core_line) {
			entry->coll_idx = line;
			entry->status = LOOKUP_HIT;
			return;
		}
		line = zuq_metadata_get_collision_next(cache, line);
	}
}

/* The buckets walked are the ones the request holds: the hashes
 * zuq_req_hash gave its entries before they were locked. */
void zuq_engine_lookup(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	const zuq_core_id_t core_id = zuq_core_get_id(req->core);

	zuq_req_clear_info(req);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];

		_zuq_engine_lookup_in_bucket(cache, entry, core_id, req->core_line_first + i,
		                             entry->hash);
		if (entry->status == LOOKUP_HIT)
			_zuq_engine_update_req_info(cache, req, i);
	}
}

/* Gives back every line space management assigned to the request: each
 * returns to the free partition as it was. */
/* On an atomic device the sectors of a line keep the records of what they
 * last held: a line given back unwritten still names its old core line, and
 * a crash would bring that copy back beside a newer one. Such lines stay
 * write-locked, and so out of every taker's reach, until their sectors are
 * cleared. */
struct _zuq_giveback_clear {
	struct zuq_request *req;
	env_atomic remaining;
	uint32_t count;
	zuq_cache_line_t lines[];
};

void _zuq_giveback_cleared(void *priv, int error)
{
	auto *ctx = static_cast<struct _zuq_giveback_clear *>(priv);
	struct zuq_request *req = ctx->req;
	zuq_cache_t cache = req->cache;

	/* Not cleared: the records may bring the copy back, so the cache stops
	 * before anything newer of that core line can pass it. */
	if (error)
		zuq_metadata_error(cache);
	if (env_atomic_dec_return(&ctx->remaining))
		return;

	for (uint32_t i = 0; i < ctx->count; i++)
		zuq_cache_line_unlock_wr(zuq_cache_line_concurrency(cache), ctx->lines[i]);
	env_free(ctx);
	zuq_req_put(req);
}

/* Takes over the request's lock of the given-back lines of its map. */
void _zuq_giveback_clear_start(struct zuq_request *req, uint32_t count)
{
	zuq_cache_t cache = req->cache;
	struct zuq_alock *c = zuq_cache_line_concurrency(cache);
	zuq_volume_t volume = zuq_cache_get_volume(cache);
	const uint64_t line_size = zuq_line_size(cache);
	struct _zuq_giveback_clear *ctx;

	ctx = static_cast<struct _zuq_giveback_clear *>(
	        env_zalloc(sizeof(*ctx) + count * sizeof(ctx->lines[0]), ENV_MEM_NOIO));
	if (!ctx)
		zuq_metadata_error(cache);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];

		if (entry->status != LOOKUP_REMAPPED)
			continue;
		entry->status = LOOKUP_MISS;
		zuq_alock_mark_index_locked(c, req, i, false);
		if (ctx)
			ctx->lines[ctx->count++] = entry->coll_idx;
		else
			zuq_cache_line_unlock_wr(c, entry->coll_idx);
	}
	if (!ctx)
		return;

	zuq_req_get(req);
	ctx->req = req;
	env_atomic_set(&ctx->remaining, int(ctx->count) + 1);
	for (uint32_t i = 0; i < ctx->count; i++) {
		uint64_t addr = cache->device->metadata_offset + ctx->lines[i] * line_size;

		zuq_submit_volume_clear(volume, addr, line_size, _zuq_giveback_cleared, ctx);
	}
	_zuq_giveback_cleared(ctx, 0);
}

void zuq_engine_map_hndl_error(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	struct zuq_alock *c = zuq_cache_line_concurrency(cache);
	const bool atomic = zuq_volume_is_atomic(&cache->device->volume);
	uint32_t given_back = 0;

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		const zuq_cache_line_t line = entry->coll_idx;

		switch (entry->status) {
		case LOOKUP_HIT:
		case LOOKUP_MISS:
			break;
		case LOOKUP_REMAPPED:
			zuq_metadata_start_collision_shared_access(cache, line);
			set_cache_line_invalid_no_flush(cache, 0, zuq_line_end_sector(cache), line);
			zuq_metadata_end_collision_shared_access(cache, line);
			if (atomic) {
				given_back++;
				break;
			}
			entry->status = LOOKUP_MISS;
			zuq_alock_mark_index_locked(c, req, i, false);
			zuq_cache_line_unlock_wr(c, line);
			break;
		default:
			ENV_BUG();
		}
	}
	if (given_back)
		_zuq_giveback_clear_start(req, given_back);
}

void zuq_engine_remap(struct zuq_request *req)
{
	if (zuq_space_managment_remap_do(req) != LOOKUP_MISS)
		return;

	zuq_req_set_mapping_error(req);
	zuq_req_set_cleaning_required(req);
	zuq_engine_map_hndl_error(req);
	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
}

int lock_clines(struct zuq_request *req)
{
	struct zuq_alock *c = zuq_cache_line_concurrency(req->cache);
	zuq_req_async_lock_cb resume = req->engine_cbs->resume;

	if (req->rw == ZUQ_WRITE || !zuq_engine_is_hit(req))
		return zuq_req_async_lock_wr(c, req, resume);
	return zuq_req_async_lock_rd(c, req, resume);
}

void zuq_prepare_clines_miss(struct zuq_request *req)
{
	if (zuq_user_part_has_space(req))
		zuq_req_clear_part_evict(req);
	else
		zuq_req_set_part_evict(req);

	zuq_engine_remap(req);

	if (!zuq_req_test_mapping_error(req))
		zuq_promotion_req_purge(req->cache->promotion_policy, req);
}

int _zuq_engine_refresh(struct zuq_request *req)
{
	int result;

	zuq_hb_req_prot_lock_rd(req);
	result = zuq_engine_check(req);
	zuq_hb_req_prot_unlock_rd(req);

	req->io_if = static_cast<const struct zuq_io_if *>(req->priv);
	req->priv = NULL;

	if (result == 0) {
		if (req->rw == ZUQ_WRITE)
			req->io_if->write(req);
		else
			req->io_if->read(req);
		return 0;
	}

	/* A line was evicted and given to another core line while the request
	 * waited for it: the request would read or write someone else's data. */
	ENV_WARN(true, "Inconsistent request");
	zuq_core_stats_cache_error_update(req->core, req->rw);
	req->error = -ZUQ_ERR_INVAL;
	req->complete(req, req->error);
	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	zuq_req_put(req);
	return 0;
}

const struct zuq_io_if _io_if_refresh = {
        .read = _zuq_engine_refresh,
        .write = _zuq_engine_refresh,
        .name = "refresh",
};

int _zuq_engine_clean_getter(zuq_cache_t cache, void *getter_context, uint32_t item,
                             zuq_cache_line_t *line)
{
	(void)item;
	auto *attribs = static_cast<struct zuq_cleaner_attribs *>(getter_context);
	auto *req = static_cast<struct zuq_request *>(attribs->cmpl_context);

	for (; attribs->getter_item < req->core_line_count; attribs->getter_item++) {
		const struct zuq_map_info *entry = &req->map[attribs->getter_item];
		bool dirty;

		if (entry->status != LOOKUP_HIT)
			continue;
		/* A read holds its lines for reading only: the cleaner may be
		 * clearing their bits meanwhile, under their buckets. */
		zuq_hb_cline_prot_lock_rd(&cache->metadata.lock, req->lock_idx, entry->core_id,
		                          entry->core_line);
		dirty = metadata_test_dirty(cache, entry->coll_idx);
		zuq_hb_cline_prot_unlock_rd(&cache->metadata.lock, req->lock_idx, entry->core_id,
		                            entry->core_line);
		if (!dirty)
			continue;

		*line = entry->coll_idx;
		attribs->getter_item++;
		return 0;
	}
	return -1;
}

void _zuq_engine_clean_end(void *private_data, int error)
{
	auto *req = static_cast<struct zuq_request *>(private_data);

	if (error) {
		zuq_engine_req_error_or(req, error);
		zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
		req->complete(req, error);
		zuq_req_put(req);
		return;
	}

	req->info.dirty_any = 0;
	req->info.dirty_all = 0;
	zuq_engine_push_req_front(req, true);
}

} // namespace

bool zuq_engine_map_all_sec_valid(struct zuq_request *req, uint32_t i)
{
	const struct zuq_map_info *entry = &req->map[i];

	if (entry->status != LOOKUP_HIT)
		return false;
	return metadata_test_valid_sec(req->cache, entry->coll_idx,
	                               zuq_map_line_start_sector(req, i),
	                               zuq_map_line_end_sector(req, i));
}

void zuq_engine_lookup_map_entry(zuq_cache_t cache, struct zuq_map_info *entry,
                                 zuq_core_id_t core_id, uint64_t core_line)
{
	_zuq_engine_lookup_in_bucket(cache, entry, core_id, core_line,
	                             zuq_metadata_hash_func(cache, core_line, core_id));
}

void zuq_engine_traverse(struct zuq_request *req)
{
	zuq_engine_lookup(req);
	zuq_engine_set_hot(req);
}

int zuq_engine_check(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	const zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	int result = 0;

	zuq_req_clear_info(req);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		zuq_core_id_t core_id;
		uint64_t core_line;

		if (entry->status == LOOKUP_MISS)
			continue;

		ENV_BUG_ON(entry->coll_idx >= entries);
		zuq_metadata_get_core_info(cache, entry->coll_idx, &core_id, &core_line);
		if (core_id != entry->core_id || core_line != entry->core_line) {
			entry->invalid = true;
			result = -1;
			continue;
		}
		entry->invalid = false;
		_zuq_engine_update_req_info(cache, req, i);
	}

	return result;
}

void zuq_engine_patch_req_info(zuq_cache_t cache, struct zuq_request *req, uint32_t idx)
{
	(void)cache;
	ENV_BUG_ON(req->map[idx].status != LOOKUP_REMAPPED);

	req->info.insert_no++;
	if (idx > 0 && _zuq_engine_clines_phys_cont(req, idx - 1))
		req->info.seq_no++;
	if (idx + 1 < req->core_line_count && _zuq_engine_clines_phys_cont(req, idx))
		req->info.seq_no++;
}

void zuq_map_cache_line(struct zuq_request *req, uint32_t idx, zuq_cache_line_t cache_line)
{
	zuq_cache_t cache = req->cache;

	zuq_metadata_start_collision_shared_access(cache, cache_line);
	zuq_metadata_add_to_collision(cache, zuq_core_get_id(req->core), req->core_line_first + idx,
	                              req->map[idx].hash, cache_line);
	zuq_metadata_end_collision_shared_access(cache, cache_line);

	zuq_cleaning_init_cache_block(cache, cache_line);
	req->map[idx].coll_idx = cache_line;
}

int zuq_engine_prepare_clines(struct zuq_request *req)
{
	struct zuq_user_part *user_part = &req->cache->user_parts[req->part_id];
	int lock = -ZUQ_ERR_NO_LOCK;

	if (!zuq_user_part_is_enabled(user_part)) {
		zuq_req_set_mapping_error(req);
		return lock;
	}

	zuq_req_hash(req);
	zuq_hb_req_prot_lock_rd(req);
	zuq_engine_lookup(req);

	if (zuq_engine_is_mapped(req)) {
		/* Before the lock: a request queued on its lines may be resumed
		 * at once on another thread, which takes the buckets for reading
		 * too and rewrites the map. */
		zuq_engine_set_hot(req);
		lock = lock_clines(req);
		if (lock < 0)
			zuq_req_set_mapping_error(req);
		zuq_hb_req_prot_unlock_rd(req);
		return lock;
	}

	if (!zuq_promotion_req_should_promote(req->cache->promotion_policy, req)) {
		zuq_req_set_mapping_error(req);
		zuq_hb_req_prot_unlock_rd(req);
		return lock;
	}

	/* The buckets are free for a moment: another request may map the lines
	 * meanwhile. */
	zuq_hb_req_prot_lock_upgrade(req);
	zuq_engine_lookup(req);

	if (zuq_engine_is_mapped(req)) {
		lock = lock_clines(req);
		zuq_engine_set_hot(req);
		zuq_hb_req_prot_unlock_wr(req);
		return lock;
	}

	zuq_prepare_clines_miss(req);
	if (!zuq_req_test_mapping_error(req)) {
		lock = lock_clines(req);
		if (lock < 0) {
			/* The remapped lines are held and chained for this request
			 * alone: give them back, or requests for them would wait
			 * forever. */
			zuq_req_set_mapping_error(req);
			zuq_engine_map_hndl_error(req);
		}
	}

	if (!zuq_req_test_mapping_error(req))
		zuq_engine_set_hot(req);

	/* Read before the buckets are free: a request queued on its lines may
	 * then be resumed elsewhere and rewrite its info. */
	const bool cleaning_required = zuq_req_is_cleaning_required(req);
	zuq_cache_t cache = req->cache;
	zuq_queue_t queue = req->io_queue;

	zuq_hb_req_prot_unlock_wr(req);

	/* After the buckets: the run takes a shard and the LRU locks. */
	if (cleaning_required)
		zuq_lru_clean(cache, user_part, queue, 128);

	return lock;
}

void zuq_engine_on_resume(struct zuq_request *req)
{
	ENV_BUG_ON(req->priv);
	ENV_BUG_ON(!req->io_if);

	req->priv = const_cast<struct zuq_io_if *>(req->io_if);
	/* Inside the granting thread's waiter-list lock: never run it here. */
	zuq_engine_push_req_front_if(req, &_io_if_refresh, false);
}

void zuq_engine_clean(struct zuq_request *req)
{
	struct zuq_cleaner_attribs attribs = {};

	/* The cleaner takes the lines' buckets, on this thread when its I/O
	 * completes inline. */
	zuq_lock_check_none_held("clean before I/O");

	attribs.lock_cacheline = false;
	attribs.lock_metadata = true;
	attribs.do_sort = false;
	attribs.count = req->info.dirty_any;
	attribs.cmpl_context = req;
	attribs.cmpl_fn = _zuq_engine_clean_end;
	attribs.getter = _zuq_engine_clean_getter;
	attribs.getter_context = &attribs;
	attribs.getter_item = 0;
	attribs.io_queue = req->io_queue;

	zuq_cleaner_fire(req->cache, &attribs);
}

int zuq_engine_map_and_run(struct zuq_request *req, const struct zuq_io_if *resume,
                           const struct zuq_engine_callbacks *cbs,
                           int (*unmapped)(struct zuq_request *req))
{
	int lock;

	zuq_req_get(req);

	req->io_if = resume;
	req->engine_cbs = cbs;

	lock = zuq_engine_prepare_clines(req);

	/* Queued on its lines, it may be running elsewhere already: no look
	 * at it. */
	if (lock == ZUQ_LOCK_NOT_ACQUIRED) {
		zuq_req_put(req);
		return 0;
	}

	if (zuq_req_test_mapping_error(req)) {
		zuq_req_clear(req);
		unmapped(req);
	} else if (lock < 0) {
		req->complete(req, lock);
		zuq_req_put(req);
	} else if (req->rw == ZUQ_READ) {
		resume->read(req);
	} else {
		resume->write(req);
	}

	zuq_req_put(req);
	return 0;
}
