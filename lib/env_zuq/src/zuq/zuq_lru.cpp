/* Partitions and their LRU lists. */
#include "zuq_lru.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_status.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_queue_priv.h"

uint32_t zuq_lru_num_free(zuq_cache_t cache)
{
	return static_cast<uint32_t>(env_atomic_read(&cache->free.runtime->curr_size));
}

/* ---- victim iterators, eviction and LRU cleaning ---- */

namespace
{

constexpr zuq_cache_line_t lru_end = 0xFFFFFFFF;

/* Whether the request holds the bucket of (core_id, core_line) already. */
typedef bool (*_lru_hash_locked_pfn)(struct zuq_request *req, zuq_core_id_t core_id,
                                     uint64_t core_line);

/* Walks the 32 lists of one partition, one line per list per turn. */
struct zuq_lru_iter {
	/* Where the cleaning walk of each list goes on. */
	zuq_cache_line_t curr_cline[ZUQ_NUM_LRU_LISTS];
	zuq_cache_t cache;
	struct zuq_alock *c;
	struct zuq_part *part;
	/* Bit 31: lru_idx; bit k: lru_idx + k + 1 (mod 32); set while the
	 * list may still give a line. */
	uint64_t next_avail_lru;
	uint32_t num_avail_lrus;
	uint32_t lru_idx;
	_lru_hash_locked_pfn hash_locked;
	struct zuq_request *req;
	bool clean;
};

/* The next list that may still give a line. */
uint32_t _lru_next_lru(struct zuq_lru_iter *iter)
{
	const unsigned increment = __builtin_ffsll(iter->next_avail_lru);

	iter->next_avail_lru = zuq_rotate_right(iter->next_avail_lru, increment, ZUQ_NUM_LRU_LISTS);
	iter->lru_idx = (iter->lru_idx + increment) % ZUQ_NUM_LRU_LISTS;
	return iter->lru_idx;
}

bool _lru_lru_is_empty(struct zuq_lru_iter *iter)
{
	return !(iter->next_avail_lru & (1ULL << (ZUQ_NUM_LRU_LISTS - 1)));
}

void _lru_lru_set_empty(struct zuq_lru_iter *iter)
{
	iter->next_avail_lru &= ~(1ULL << (ZUQ_NUM_LRU_LISTS - 1));
	iter->num_avail_lrus--;
}

bool _lru_lru_all_empty(struct zuq_lru_iter *iter)
{
	return iter->num_avail_lrus == 0;
}

void lru_iter_init(struct zuq_lru_iter *iter, zuq_cache_t cache, struct zuq_part *part,
                   uint32_t start_lru, bool clean, _lru_hash_locked_pfn hash_locked,
                   struct zuq_request *req)
{
	/* The first step lands on start_lru. */
	iter->lru_idx = (start_lru + ZUQ_NUM_LRU_LISTS - 1) % ZUQ_NUM_LRU_LISTS;
	iter->num_avail_lrus = ZUQ_NUM_LRU_LISTS;
	iter->next_avail_lru = (1ULL << ZUQ_NUM_LRU_LISTS) - 1;
	/* Only the cleaning walk continues where it was, under every LRU
	 * lock; eviction starts at the tail each time. */
	for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		iter->curr_cline[i] = clean ? lru_end : zuq_lru_get_list(part, i, clean)->tail;
	iter->cache = cache;
	iter->c = zuq_cache_line_concurrency(cache);
	iter->part = part;
	iter->hash_locked = hash_locked;
	iter->req = req;
	iter->clean = clean;
}

void lru_iter_eviction_init(struct zuq_lru_iter *iter, zuq_cache_t cache, struct zuq_part *part,
                            uint32_t start_lru, struct zuq_request *req)
{
	lru_iter_init(iter, cache, part, start_lru, true, zuq_req_hash_in_range, req);
}

/* The start list of the next walk on the queue: successive walks start at
 * successive lists. */
uint32_t _lru_start_idx(zuq_queue_t queue)
{
	return zuq_queue_next_lru_idx(queue) % ZUQ_NUM_LRU_LISTS;
}

bool _lru_trylock_hash(struct zuq_lru_iter *iter, zuq_core_id_t core_id, uint64_t core_line)
{
	if (iter->hash_locked && iter->hash_locked(iter->req, core_id, core_line))
		return true;
	return zuq_hb_cline_naked_trylock_wr(&iter->cache->metadata.lock, core_id, core_line);
}

void _lru_unlock_hash(struct zuq_lru_iter *iter, zuq_core_id_t core_id, uint64_t core_line)
{
	if (iter->hash_locked && iter->hash_locked(iter->req, core_id, core_line))
		return;
	zuq_hb_cline_naked_unlock_wr(&iter->cache->metadata.lock, core_id, core_line);
}

/* Whether cline can be evicted without waiting; if so it is returned
 * write-locked with the bucket of what it holds write-locked too (or covered
 * by the request's own). */
bool _lru_iter_evition_lock(struct zuq_lru_iter *iter, zuq_cache_line_t cline,
                            zuq_core_id_t *core_id, uint64_t *core_line)
{
	struct zuq_request *req = iter->req;

	if (!zuq_cache_line_try_lock_wr(iter->c, cline))
		return false;

	zuq_metadata_get_core_info(iter->cache, cline, core_id, core_line);

	/* A request never evicts its own target lines. */
	if (*core_id == zuq_core_get_id(req->core) && *core_line >= req->core_line_first &&
	    *core_line <= req->core_line_last) {
		zuq_cache_line_unlock_wr(iter->c, cline);
		return false;
	}

	if (!_lru_trylock_hash(iter, *core_id, *core_line)) {
		zuq_cache_line_unlock_wr(iter->c, cline);
		return false;
	}

	if (zuq_cache_line_are_waiters(iter->c, cline)) {
		_lru_unlock_hash(iter, *core_id, *core_line);
		zuq_cache_line_unlock_wr(iter->c, cline);
		return false;
	}

	return true;
}

/* The next victim of the walked user partition, moved to the head of
 * dst_part's list; lru_end when no list can give one. */
zuq_cache_line_t lru_iter_eviction_next(struct zuq_lru_iter *iter, struct zuq_part *dst_part,
                                        zuq_core_id_t *core_id, uint64_t *core_line)
{
	zuq_cache_t cache = iter->cache;
	struct zuq_part *part = iter->part;
	zuq_cache_line_t cline;

	do {
		const uint32_t curr_lru = _lru_next_lru(iter);
		struct zuq_lru_list *list;

		zuq_metadata_lru_wr_lock(&cache->metadata.lock, curr_lru);

		/* From the tail each time: a line taken has left the tail
		 * region, and those refused before may be free now. */
		list = zuq_lru_get_list(part, curr_lru, iter->clean);
		cline = list->tail;
		while (cline != lru_end && !_lru_iter_evition_lock(iter, cline, core_id, core_line))
			cline = zuq_metadata_get_lru(cache, cline)->prev;

		if (cline != lru_end) {
			if (dst_part != part)
				zuq_lru_repart_locked(cache, cline, part, dst_part);
			else
				zuq_lru_set_hot(cache, list, cline);
		}

		zuq_metadata_lru_wr_unlock(&cache->metadata.lock, curr_lru);

		if (cline == lru_end && !_lru_lru_is_empty(iter))
			_lru_lru_set_empty(iter);
	} while (cline == lru_end && !_lru_lru_all_empty(iter));

	return cline;
}

/* The next line of the free partition, moved to the head of dst_part's
 * clean list; lru_end when every free line is locked or none is left. */
zuq_cache_line_t lru_iter_free_next(struct zuq_lru_iter *iter, struct zuq_part *dst_part)
{
	zuq_cache_t cache = iter->cache;
	struct zuq_part *free_part = &cache->free;
	zuq_cache_line_t cline;

	ENV_BUG_ON(dst_part == free_part);

	do {
		const uint32_t curr_lru = _lru_next_lru(iter);
		struct zuq_lru_list *list;

		zuq_metadata_lru_wr_lock(&cache->metadata.lock, curr_lru);

		list = zuq_lru_get_list(free_part, curr_lru, true);
		cline = list->tail;
		while (cline != lru_end && !zuq_cache_line_try_lock_wr(iter->c, cline))
			cline = zuq_metadata_get_lru(cache, cline)->prev;

		if (cline != lru_end)
			zuq_lru_repart_locked(cache, cline, free_part, dst_part);

		zuq_metadata_lru_wr_unlock(&cache->metadata.lock, curr_lru);

		if (cline == lru_end && !_lru_lru_is_empty(iter))
			_lru_lru_set_empty(iter);
	} while (cline == lru_end && !_lru_lru_all_empty(iter));

	return cline;
}

} // namespace

uint32_t zuq_lru_req_clines(struct zuq_request *req, struct zuq_part *src_part, uint32_t count)
{
	zuq_cache_t cache = req->cache;
	struct zuq_alock *c = zuq_cache_line_concurrency(cache);
	const bool from_free = src_part->id == PARTITION_FREELIST;
	struct zuq_part *dst_part;
	struct zuq_lru_iter iter;
	uint32_t req_idx = 0;
	uint32_t taken = 0;

	if (count == 0)
		return 0;

	if (unlikely(zuq_engine_unmapped_count(req) < count)) {
		zuq_cache_log(cache, log_err,
		              "Not enough space inrequest: unmapped %u, requested %u",
		              zuq_engine_unmapped_count(req), count);
		ENV_BUG();
	}
	ENV_BUG_ON(req->part_id == PARTITION_FREELIST);

	dst_part = &cache->user_parts[req->part_id].part;
	lru_iter_eviction_init(&iter, cache, src_part, _lru_start_idx(req->io_queue), req);

	while (taken < count) {
		zuq_core_id_t core_id = ZUQ_CORE_MAX;
		uint64_t core_line = 0;
		zuq_cache_line_t cline;

		if (from_free)
			cline = lru_iter_free_next(&iter, dst_part);
		else
			cline = lru_iter_eviction_next(&iter, dst_part, &core_id, &core_line);
		if (cline == lru_end)
			break;

		/* Only clean lists are walked: a dirty line here would lose its
		 * data. */
		ENV_BUG_ON(metadata_test_dirty(cache, cline));

		while (req_idx + 1 < req->core_line_count &&
		       req->map[req_idx].status != LOOKUP_MISS)
			req_idx++;
		ENV_BUG_ON(req->map[req_idx].status != LOOKUP_MISS);

		if (!from_free) {
			zuq_lru_invalidate(cache, cline, core_id, src_part->id);
			_lru_unlock_hash(&iter, core_id, core_line);
		}

		zuq_map_cache_line(req, req_idx, cline);
		req->map[req_idx].status = LOOKUP_REMAPPED;
		zuq_engine_patch_req_info(cache, req, req_idx);
		zuq_alock_mark_index_locked(c, req, req_idx, true);
		req->alock_rw = ZUQ_WRITE;

		req_idx++;
		taken++;
		ENV_BUG_ON(req_idx == req->core_line_count && taken != count);
	}

	return taken;
}
