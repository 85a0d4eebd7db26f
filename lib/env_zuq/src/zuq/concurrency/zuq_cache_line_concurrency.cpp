/*
 * Maps requests and single cache lines onto entries of a generic asynchronous lock. For a request,
 * the lock calls back into the functions below, which translate each map index to the line's
 * collision index, or to no entry when there is nothing to take. Which indexes are held is kept as
 * marks in the lock, and release goes by those marks rather than by the lookup status alone.
 * Single-line calls go straight to one entry and bypass the marks, so the caller must remember
 * what it holds.
 */
#include "concurrency/zuq_cache_line_concurrency.h"

#include "engine/engine_common.h"
#include "zuq_request.h"

namespace
{

/* Misses have no line; remapped lines are held already. */
inline bool _zuq_cl_needs_lock(const struct zuq_request *req, uint32_t i)
{
	return req->map[i].status != LOOKUP_MISS && req->map[i].status != LOOKUP_REMAPPED;
}

/* Every mapped index takes part in release, remapped ones included. */
inline bool _zuq_cl_is_acting(const struct zuq_request *req, uint32_t i)
{
	return req->map[i].status != LOOKUP_MISS;
}

inline void _zuq_cl_unlock_entry(struct zuq_alock *alock, zuq_cache_line_t entry, int rw)
{
	if (rw == ZUQ_WRITE)
		zuq_alock_unlock_one_wr(alock, entry);
	else
		zuq_alock_unlock_one_rd(alock, entry);
}

zuq_cache_line_t zuq_cl_lock_entry_of(struct zuq_alock *alock, struct zuq_request *req, unsigned i)
{
	(void)alock;
	// For example, a hit at coll_idx 40 yields entry 40, while a miss or a remapped index yields
	// ZUQ_ALOCK_NO_ENTRY.
	return _zuq_cl_needs_lock(req, i) ? req->map[i].coll_idx : ZUQ_ALOCK_NO_ENTRY;
}

int zuq_cl_lock_line_fast(struct zuq_alock *alock, struct zuq_request *req, int rw)
{
	return zuq_alock_lock_entries_fast(alock, req, rw, zuq_cl_lock_entry_of);
}

int zuq_cl_lock_line_slow(struct zuq_alock *alock, struct zuq_request *req, int rw,
                          zuq_req_async_lock_cb cmpl)
{
	/* Every index is counted, those without a line too. */
	return zuq_alock_lock_entries_slow(alock, req, rw, cmpl, zuq_cl_lock_entry_of, true);
}

uint32_t zuq_cl_lock_get_entries_count(struct zuq_alock *alock, struct zuq_request *req)
{
	(void)alock;
	// Agrees with the slow path, which counts indexes without a line too: 8 core lines with 3
	// misses still count as 8.
	return req->core_line_count;
}

constexpr struct zuq_alock_lock_cbs zuq_cline_conc_cbs = {
        .lock_entries_fast = zuq_cl_lock_line_fast,
        .lock_entries_slow = zuq_cl_lock_line_slow,
        .get_entries_count = zuq_cl_lock_get_entries_count,
};

void _zuq_req_unlock(struct zuq_alock *c, struct zuq_request *req, int rw)
{
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		// The mark decides, so a request that holds only part of its lines gives back just those,
		// and an index already released is skipped.
		if (!_zuq_cl_is_acting(req, i) || !zuq_alock_is_index_locked(c, req, i))
			continue;
		_zuq_cl_unlock_entry(c, req->map[i].coll_idx, rw);
		zuq_alock_mark_index_locked(c, req, i, false);
	}
}

} // namespace

/* "zuq_" + cache name + "_cl_conc": the format's size plus the name's. */
#define ALLOCATOR_NAME_FMT "zuq_%.*s_cl_conc"
// Sized from the "%s" form, which leaves out the ".*": the two characters of "%s" are spare and
// sizeof already counts the terminator.
#define ALLOCATOR_NAME_MAX (sizeof("zuq_%s_cl_conc") + ZUQ_CACHE_NAME_SIZE)

int zuq_cache_line_concurrency_init(struct zuq_alock **self, uint32_t num_clines, zuq_cache_t cache,
                                    bool uncleared)
{
	char name[ALLOCATOR_NAME_MAX];
	/* The precision keeps a 32-byte name without terminator in bounds. */
	int ret =
	        snprintf(name, sizeof(name), ALLOCATOR_NAME_FMT, ZUQ_CACHE_NAME_SIZE, cache->name);

	if (ret < 0)
		return ret;
	// snprintf returns the length it wanted to write without the terminator, so a result equal to
	// the buffer size already means a truncated name.
	if (ret >= (int)ALLOCATOR_NAME_MAX)
		return -ENOSPC;

	return zuq_alock_init(self, num_clines, name, &zuq_cline_conc_cbs, cache, uncleared);
}

void zuq_cache_line_concurrency_deinit(struct zuq_alock **self)
{
	zuq_alock_deinit(self);
}

size_t zuq_cache_line_concurrency_size_of(zuq_cache_t cache)
{
	// Reads the entry count from cache->device, so a device must be attached.
	return zuq_alock_size(cache->device->collision_table_entries);
}

int zuq_req_async_lock_rd(struct zuq_alock *c, struct zuq_request *req, zuq_req_async_lock_cb cmpl)
{
	return zuq_alock_lock_rd(c, req, cmpl);
}

int zuq_req_async_lock_wr(struct zuq_alock *c, struct zuq_request *req, zuq_req_async_lock_cb cmpl)
{
	return zuq_alock_lock_wr(c, req, cmpl);
}

void zuq_req_unlock_rd(struct zuq_alock *c, struct zuq_request *req)
{
	_zuq_req_unlock(c, req, ZUQ_READ);
}

void zuq_req_unlock_wr(struct zuq_alock *c, struct zuq_request *req)
{
	_zuq_req_unlock(c, req, ZUQ_WRITE);
}

void zuq_req_unlock(struct zuq_alock *c, struct zuq_request *req)
{
	// alock_rw must still hold the mode the lines were locked in, as it alone selects the kind of
	// unlock.
	if (req->alock_rw == ZUQ_WRITE)
		zuq_req_unlock_wr(c, req);
	else
		zuq_req_unlock_rd(c, req);
}

bool zuq_cache_line_try_lock_rd(struct zuq_alock *c, zuq_cache_line_t line)
{
	return zuq_alock_trylock_one_rd(c, line);
}

bool zuq_cache_line_try_lock_wr(struct zuq_alock *c, zuq_cache_line_t line)
{
	return zuq_alock_trylock_entry_wr(c, line);
}

void zuq_cache_line_unlock_rd(struct zuq_alock *c, zuq_cache_line_t line)
{
	zuq_alock_unlock_one_rd(c, line);
}

void zuq_cache_line_unlock_wr(struct zuq_alock *c, zuq_cache_line_t line)
{
	zuq_alock_unlock_one_wr(c, line);
}

bool zuq_cache_line_are_waiters(struct zuq_alock *c, zuq_cache_line_t line)
{
	return !zuq_alock_waitlist_is_empty(c, line);
}

uint32_t zuq_cache_line_concurrency_suspended_no(struct zuq_alock *c)
{
	return zuq_alock_waitlist_count(c);
}
