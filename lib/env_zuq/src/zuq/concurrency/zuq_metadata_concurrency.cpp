/*
 * Implements the metadata locks: global shards, hash buckets, collision-table pages and LRU lists,
 * plus the partition spinlocks, which are merely created and destroyed here. Shards, LRU and
 * partition locks have one lifetime; bucket and page arrays have another, set up and torn down by
 * the attached calls. Bucket work goes through shared access to one shard, so a thread with
 * exclusive access to the shards keeps it out. The naked bucket calls leave the shard to the
 * caller, while the prot calls take it first and drop it last. Blocking calls report to the
 * lock-order check before waiting and after acquiring, and releases report before unlocking.
 */
#include "concurrency/zuq_metadata_concurrency.h"

#include "concurrency/zuq_lock_check.h"
#include "metadata/metadata_collision.h"
#include "zuq_cache_priv.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"

/* ---- life of the set ---- */

int zuq_metadata_concurrency_init(struct zuq_metadata_lock *metadata_lock)
{
	int err = 0;
	int i;

	for (i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		env_rwlock_init(&metadata_lock->lru[i].lock);

	for (i = 0; i < ZUQ_NUM_GLOBAL_META_LOCKS; i++)
		zuq_rwsem_split_init(&metadata_lock->global[i].sem);

	for (i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
		err = env_spinlock_init(&metadata_lock->partition[i]);
		if (err)
			goto partition_err;
	}

	return 0;

partition_err:
	// i is the partition that failed, so a failure at 3 destroys 2, 1 and 0. The shards and LRU
	// locks were finished earlier and are undone in full.
	while (i-- > 0)
		env_spinlock_destroy(&metadata_lock->partition[i]);
	for (i = ZUQ_NUM_GLOBAL_META_LOCKS - 1; i >= 0; i--)
		zuq_rwsem_split_destroy(&metadata_lock->global[i].sem);
	for (i = ZUQ_NUM_LRU_LISTS - 1; i >= 0; i--)
		env_rwlock_destroy(&metadata_lock->lru[i].lock);
	return err;
}

void zuq_metadata_concurrency_deinit(struct zuq_metadata_lock *metadata_lock)
{
	// Covers only what zuq_metadata_concurrency_init made; the bucket and page arrays belong to
	// zuq_metadata_concurrency_attached_deinit.
	int i;

	for (i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		env_spinlock_destroy(&metadata_lock->partition[i]);
	for (i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		env_rwlock_destroy(&metadata_lock->lru[i].lock);
	for (i = 0; i < ZUQ_NUM_GLOBAL_META_LOCKS; i++)
		zuq_rwsem_split_destroy(&metadata_lock->global[i].sem);
}

namespace
{

void _rwsem_array_destroy(env_rwsem *sems, uint32_t count)
{
	// Destroys from the last element down; a count of zero does nothing.
	while (count-- > 0)
		env_rwsem_destroy(&sems[count]);
}

/* 0, or the first failing initialisation's result with none left behind. */
int _rwsem_array_init(env_rwsem *sems, uint32_t count)
{
	for (uint32_t i = 0; i < count; i++) {
		int err = env_rwsem_init(&sems[i]);

		if (err) {
			// Element i failed, so exactly the i elements before it are destroyed.
			_rwsem_array_destroy(sems, i);
			return err;
		}
	}
	return 0;
}

} // namespace

int zuq_metadata_concurrency_attached_init(struct zuq_metadata_lock *metadata_lock,
                                           zuq_cache_t cache, uint32_t hash_table_entries,
                                           uint32_t colision_table_pages, bool uncleared)
{
	int err;

	// The uncleared variant skips zeroing the bucket array, because each part clears its own range
	// just before initialising it. The page array is zeroed and initialised here in both variants.
	metadata_lock->hash = (env_rwsem *)(uncleared ? env_vmalloc : env_vzalloc)(
	        (size_t)hash_table_entries * sizeof(env_rwsem));
	metadata_lock->collision_pages =
	        (env_rwsem *)env_vzalloc((size_t)colision_table_pages * sizeof(env_rwsem));
	if (!metadata_lock->hash || !metadata_lock->collision_pages) {
		err = -ZUQ_ERR_NO_MEM;
		goto free_arrays;
	}

	// Tells the later calls that the buckets are still raw memory: parts do their work only while
	// it is set, and deinit then frees the array without destroying semaphores.
	metadata_lock->hash_uncleared = uncleared;
	err = uncleared ? 0 : _rwsem_array_init(metadata_lock->hash, hash_table_entries);
	if (err)
		goto free_arrays;

	err = _rwsem_array_init(metadata_lock->collision_pages, colision_table_pages);
	if (err) {
		// In the uncleared variant no bucket semaphore exists yet, so there is nothing to destroy.
		if (!uncleared)
			_rwsem_array_destroy(metadata_lock->hash, hash_table_entries);
		goto free_arrays;
	}

	// Stored on success only. The cache is needed to hash core lines to buckets, and the entry
	// count is what the parts divide among themselves.
	metadata_lock->cache = cache;
	metadata_lock->num_hash_entries = hash_table_entries;
	metadata_lock->num_collision_pages = colision_table_pages;
	return 0;

free_arrays:
	// Leaves the flag and both pointers as if nothing had been set up, so a later deinit finds no
	// arrays.
	metadata_lock->hash_uncleared = false;
	env_vfree(metadata_lock->collision_pages);
	metadata_lock->collision_pages = NULL;
	env_vfree(metadata_lock->hash);
	metadata_lock->hash = NULL;
	return err;
}

int zuq_metadata_concurrency_attached_init_part(struct zuq_metadata_lock *metadata_lock,
                                                unsigned part, unsigned parts)
{
	// The product is formed in 64 bits so that it cannot wrap. One part's end is the next one's
	// start, so parts neither overlap nor leave gaps: with 1000 buckets and 64 parts, part 0
	// covers 0..14, part 1 covers 15..30 and part 63 ends with 999.
	uint64_t n = metadata_lock->num_hash_entries;
	auto first = (uint32_t)(n * part / parts), last = (uint32_t)(n * (part + 1) / parts);

	// The buckets were initialised whole, or the parts are finished; clearing them now would wipe
	// live locks.
	if (!metadata_lock->hash_uncleared)
		return 0;
	/* What a failed part leaves is what a fresh lock is. */
	memset((void *)&metadata_lock->hash[first], 0, (size_t)(last - first) * sizeof(env_rwsem));
	return _rwsem_array_init(&metadata_lock->hash[first], last - first);
}

void zuq_metadata_concurrency_attached_init_end(struct zuq_metadata_lock *metadata_lock)
{
	// To be called once each part has succeeded: from here on deinit destroys every bucket
	// semaphore, and a further part call does nothing.
	metadata_lock->hash_uncleared = false;
}

void zuq_metadata_concurrency_attached_deinit(struct zuq_metadata_lock *metadata_lock)
{
	// Each array is tested and its pointer cleared separately, so a repeated call, or one after a
	// failed init, does nothing.
	if (metadata_lock->hash) {
		if (!metadata_lock->hash_uncleared)
			_rwsem_array_destroy(metadata_lock->hash, metadata_lock->num_hash_entries);
		metadata_lock->hash_uncleared = false;
		env_vfree(metadata_lock->hash);
		metadata_lock->hash = NULL;
		metadata_lock->num_hash_entries = 0;
	}
	if (metadata_lock->collision_pages) {
		_rwsem_array_destroy(metadata_lock->collision_pages,
		                     metadata_lock->num_collision_pages);
		env_vfree(metadata_lock->collision_pages);
		metadata_lock->collision_pages = NULL;
		metadata_lock->num_collision_pages = 0;
	}
}

/* ---- global access ---- */

void zuq_metadata_start_exclusive_access(struct zuq_metadata_lock *metadata_lock)
{
	// Checked as one range before the first shard is taken, so a thread that already holds a shard
	// fails here instead of blocking on itself.
	zuq_lock_check_wait(zuq_lock_class_shard, metadata_lock, 0, ZUQ_NUM_GLOBAL_META_LOCKS - 1);
	// Writers take the shards in the same ascending order, so two of them meet at shard 0 and
	// cannot each hold a shard the other wants. Readers hold one shard, so a writer must pass each
	// of them.
	for (int i = 0; i < ZUQ_NUM_GLOBAL_META_LOCKS; i++)
		zuq_rwsem_split_down_write(&metadata_lock->global[i].sem);
	zuq_lock_check_acquired(zuq_lock_class_shard, metadata_lock, 0,
	                        ZUQ_NUM_GLOBAL_META_LOCKS - 1, ZUQ_METADATA_WR);
}

int zuq_metadata_try_start_exclusive_access(struct zuq_metadata_lock *metadata_lock)
{
	for (int i = 0; i < ZUQ_NUM_GLOBAL_META_LOCKS; i++) {
		// Nonzero means the shard was busy. A failure at shard 2 gives back 1 and 0, so the caller
		// holds either the full set or nothing.
		if (zuq_rwsem_split_down_write_trylock(&metadata_lock->global[i].sem)) {
			while (i-- > 0)
				zuq_rwsem_split_up_write(&metadata_lock->global[i].sem);
			return -ZUQ_ERR_NO_LOCK;
		}
	}
	// No order check comes before this, as a try-lock cannot block; the hold is recorded once the
	// last shard is taken.
	zuq_lock_check_acquired(zuq_lock_class_shard, metadata_lock, 0,
	                        ZUQ_NUM_GLOBAL_META_LOCKS - 1, ZUQ_METADATA_WR);
	return 0;
}

void zuq_metadata_end_exclusive_access(struct zuq_metadata_lock *metadata_lock)
{
	// Must come before the shards are released. This thread may not be the one that began the
	// access, and then other threads' records are searched; if the shards were free already, a new
	// owner could have recorded its hold and lose it to that search.
	zuq_lock_check_released(zuq_lock_class_shard, metadata_lock, 0,
	                        ZUQ_NUM_GLOBAL_META_LOCKS - 1, ZUQ_METADATA_WR);
	for (int i = ZUQ_NUM_GLOBAL_META_LOCKS - 1; i >= 0; i--)
		zuq_rwsem_split_up_write(&metadata_lock->global[i].sem);
}

void zuq_metadata_start_shared_access(struct zuq_metadata_lock *metadata_lock, unsigned lock_idx)
{
	ENV_BUG_ON(lock_idx >= ZUQ_NUM_GLOBAL_META_LOCKS);
	// Fails when this thread has any shard already, even for reading: a writer queued between the
	// two could block the second read while waiting for the first to end.
	zuq_lock_check_wait(zuq_lock_class_shard, metadata_lock, lock_idx, lock_idx);
	zuq_rwsem_split_down_read(&metadata_lock->global[lock_idx].sem);
	zuq_lock_check_acquired(zuq_lock_class_shard, metadata_lock, lock_idx, lock_idx,
	                        ZUQ_METADATA_RD);
}

int zuq_metadata_try_start_shared_access(struct zuq_metadata_lock *metadata_lock, unsigned lock_idx)
{
	ENV_BUG_ON(lock_idx >= ZUQ_NUM_GLOBAL_META_LOCKS);
	int err = zuq_rwsem_split_down_read_trylock(&metadata_lock->global[lock_idx].sem);

	// Zero means the shard is held; any other result is passed on and nothing is recorded.
	if (!err) {
		zuq_lock_check_acquired(zuq_lock_class_shard, metadata_lock, lock_idx, lock_idx,
		                        ZUQ_METADATA_RD);
	}
	return err;
}

void zuq_metadata_end_shared_access(struct zuq_metadata_lock *metadata_lock, unsigned lock_idx)
{
	// Must be the index given at the start, since a different one would release a shard that this
	// thread does not hold.
	ENV_BUG_ON(lock_idx >= ZUQ_NUM_GLOBAL_META_LOCKS);
	zuq_lock_check_released(zuq_lock_class_shard, metadata_lock, lock_idx, lock_idx,
	                        ZUQ_METADATA_RD);
	zuq_rwsem_split_up_read(&metadata_lock->global[lock_idx].sem);
}

unsigned zuq_metadata_concurrency_next_idx(struct zuq_queue *q)
{
	// The queue supplies a running value and the modulo brings it into range: with four shards, 6
	// selects shard 2. This spreads readers, so they do not all meet on one semaphore.
	return zuq_queue_next_lock_idx(q) % ZUQ_NUM_GLOBAL_META_LOCKS;
}

/* ---- collision-table pages ---- */

void zuq_collision_start_shared_access(struct zuq_metadata_lock *metadata_lock, uint32_t page)
{
	// The page number is not tested against num_collision_pages, so the caller must keep it below
	// that. A thread that holds one page may not wait for another, whatever their order.
	zuq_lock_check_wait(zuq_lock_class_collision, metadata_lock, page, page);
	env_rwsem_down_read(&metadata_lock->collision_pages[page]);
	zuq_lock_check_acquired(zuq_lock_class_collision, metadata_lock, page, page,
	                        ZUQ_METADATA_RD);
}

void zuq_collision_end_shared_access(struct zuq_metadata_lock *metadata_lock, uint32_t page)
{
	zuq_lock_check_released(zuq_lock_class_collision, metadata_lock, page, page,
	                        ZUQ_METADATA_RD);
	env_rwsem_up_read(&metadata_lock->collision_pages[page]);
}

void zuq_collision_start_exclusive_access(struct zuq_metadata_lock *metadata_lock, uint32_t page)
{
	// The same rule as for shared access: a reader of this page must let go first, as there is no
	// upgrade in place.
	zuq_lock_check_wait(zuq_lock_class_collision, metadata_lock, page, page);
	env_rwsem_down_write(&metadata_lock->collision_pages[page]);
	zuq_lock_check_acquired(zuq_lock_class_collision, metadata_lock, page, page,
	                        ZUQ_METADATA_WR);
}

void zuq_collision_end_exclusive_access(struct zuq_metadata_lock *metadata_lock, uint32_t page)
{
	zuq_lock_check_released(zuq_lock_class_collision, metadata_lock, page, page,
	                        ZUQ_METADATA_WR);
	env_rwsem_up_write(&metadata_lock->collision_pages[page]);
}

/* ---- LRU lists ---- */

void zuq_metadata_lru_wr_lock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list)
{
	// A second list may be awaited only if its index is higher than those held. With list 3 held,
	// 4 passes and 2 fails. ev_list must be below ZUQ_NUM_LRU_LISTS.
	zuq_lock_check_wait(zuq_lock_class_lru, metadata_lock, ev_list, ev_list);
	env_rwlock_write_lock(&metadata_lock->lru[ev_list].lock);
	zuq_lock_check_acquired(zuq_lock_class_lru, metadata_lock, ev_list, ev_list,
	                        ZUQ_METADATA_WR);
}

void zuq_metadata_lru_wr_unlock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list)
{
	zuq_lock_check_released(zuq_lock_class_lru, metadata_lock, ev_list, ev_list,
	                        ZUQ_METADATA_WR);
	env_rwlock_write_unlock(&metadata_lock->lru[ev_list].lock);
}

void zuq_metadata_lru_rd_lock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list)
{
	// Readers follow the same ascending order as writers, and taking the same list twice for
	// reading fails the check as well.
	zuq_lock_check_wait(zuq_lock_class_lru, metadata_lock, ev_list, ev_list);
	env_rwlock_read_lock(&metadata_lock->lru[ev_list].lock);
	zuq_lock_check_acquired(zuq_lock_class_lru, metadata_lock, ev_list, ev_list,
	                        ZUQ_METADATA_RD);
}

void zuq_metadata_lru_rd_unlock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list)
{
	zuq_lock_check_released(zuq_lock_class_lru, metadata_lock, ev_list, ev_list,
	                        ZUQ_METADATA_RD);
	env_rwlock_read_unlock(&metadata_lock->lru[ev_list].lock);
}

void zuq_metadata_lru_wr_lock_all(struct zuq_metadata_lock *metadata_lock)
{
	// The range starts at 0, so holding any list of this set already fails the check: no held
	// range can end before 0.
	zuq_lock_check_wait(zuq_lock_class_lru, metadata_lock, 0, ZUQ_NUM_LRU_LISTS - 1);
	for (int i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		env_rwlock_write_lock(&metadata_lock->lru[i].lock);
	zuq_lock_check_acquired(zuq_lock_class_lru, metadata_lock, 0, ZUQ_NUM_LRU_LISTS - 1,
	                        ZUQ_METADATA_WR);
}

void zuq_metadata_lru_wr_unlock_all(struct zuq_metadata_lock *metadata_lock)
{
	// One release for the whole range, the counterpart of the single hold recorded by the lock
	// call.
	zuq_lock_check_released(zuq_lock_class_lru, metadata_lock, 0, ZUQ_NUM_LRU_LISTS - 1,
	                        ZUQ_METADATA_WR);
	for (int i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		env_rwlock_write_unlock(&metadata_lock->lru[i].lock);
}

/* ---- hash buckets ---- */

namespace
{

void zuq_hb_id_naked_lock(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash, int rw)
{
	// Takes just the bucket and leaves the shard to the caller. A hash beyond the table stops the
	// program before the array is touched.
	ENV_BUG_ON(hash >= metadata_lock->num_hash_entries);
	zuq_lock_check_wait(zuq_lock_class_bucket, metadata_lock, hash, hash);
	if (rw == ZUQ_METADATA_WR)
		env_rwsem_down_write(&metadata_lock->hash[hash]);
	else if (rw == ZUQ_METADATA_RD)
		env_rwsem_down_read(&metadata_lock->hash[hash]);
	else
		ENV_BUG();
	zuq_lock_check_acquired(zuq_lock_class_bucket, metadata_lock, hash, hash, rw);
}

void zuq_hb_id_naked_unlock(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash, int rw)
{
	ENV_BUG_ON(hash >= metadata_lock->num_hash_entries);
	// hash and rw must be those of the lock call: a wrong mode fails the check, and without the
	// check it would release the wrong side of the semaphore.
	zuq_lock_check_released(zuq_lock_class_bucket, metadata_lock, hash, hash, rw);
	if (rw == ZUQ_METADATA_WR)
		env_rwsem_up_write(&metadata_lock->hash[hash]);
	else if (rw == ZUQ_METADATA_RD)
		env_rwsem_up_read(&metadata_lock->hash[hash]);
	else
		ENV_BUG();
}

// Returns 0 when the bucket was taken. The order is not checked, so a bucket below one already
// held may be tried; the caller has to cope with failure instead of waiting.
int zuq_hb_id_naked_trylock(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash, int rw)
{
	int err;

	ENV_BUG_ON(hash >= metadata_lock->num_hash_entries);
	if (rw == ZUQ_METADATA_WR)
		err = env_rwsem_down_write_trylock(&metadata_lock->hash[hash]);
	else if (rw == ZUQ_METADATA_RD)
		err = env_rwsem_down_read_trylock(&metadata_lock->hash[hash]);
	else
		ENV_BUG();
	if (!err)
		zuq_lock_check_acquired(zuq_lock_class_bucket, metadata_lock, hash, hash, rw);
	return err;
}

zuq_cache_line_t _zuq_hb_cline(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                               uint64_t core_line)
{
	// The same core and line give the same bucket, which lets the unlock calls recompute it
	// instead of storing it. It needs the cache pointer set by
	// zuq_metadata_concurrency_attached_init.
	return zuq_metadata_hash_func(metadata_lock->cache, core_line, (zuq_core_id_t)core_id);
}

void zuq_hb_id_prot_lock_common(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                                zuq_cache_line_t hash, int rw)
{
	// The shard is the outer lock, so it comes first. While it is held for reading, nobody can
	// gain exclusive access.
	zuq_metadata_start_shared_access(metadata_lock, lock_idx);
	zuq_hb_id_naked_lock(metadata_lock, hash, rw);
}

void zuq_hb_id_prot_unlock_common(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                                  zuq_cache_line_t hash, int rw)
{
	// The bucket goes first, so it is not held without the shard that covers it.
	zuq_hb_id_naked_unlock(metadata_lock, hash, rw);
	zuq_metadata_end_shared_access(metadata_lock, lock_idx);
}

/* The request's buckets: min(c, N) consecutive buckets modulo N from
 * map[0].hash to map[c - 1].hash. A run that wraps past N - 1 is walked
 * from bucket 0, jumping over the gap, so every walk is ascending and
 * two requests never wait for each other's buckets in opposite orders. */
struct req_hash_range {
	// Lowest and, below, highest bucket of the walk, both inclusive; 0 and N - 1 when the run
	// wraps.
	uint32_t min;
	uint32_t max;
	// Last bucket before the gap, which is the bucket of the request's last core line.
	uint32_t gap_start;
	// Number of buckets to jump over after gap_start.
	uint32_t gap_val;
	bool has_gap;
};

template <typename Range> inline void _req_hash_range_fill(const struct zuq_request *req, Range &r)
{
	const uint32_t n = req->cache->metadata.lock.num_hash_entries;
	const uint32_t c = req->core_line_count;
	// The request needs at least one core line, as c - 1 indexes the map.
	const uint32_t first = req->map[0].hash;
	const uint32_t last = req->map[c - 1].hash;
	/* In 64 bits: the sum must not wrap for a long request. */
	const bool monotonic = (uint64_t)first + c <= n;

	// With N = 10, 4 lines from bucket 6 end at 9: 6 + 4 <= 10, so the walk is 6..9 without a gap.
	// From bucket 8 they cover 8, 9, 0 and 1, so min is 0 and max is 9.
	r.min = monotonic ? first : 0;
	r.max = monotonic ? last : n - 1;
	// A request longer than the table meets buckets repeatedly, but each is locked once: 12 lines
	// with N = 10 give a count of 10, equal to the span, and no gap.
	const uint32_t count = min(c, n);
	const uint32_t span = r.max - r.min + 1;
	r.has_gap = span > count;
	r.gap_start = last;
	// In the wrapping case above the span is 10 and the count 4, so 6 buckets, 2..7, are jumped
	// after gap_start 1.
	r.gap_val = span - count;
}

inline struct req_hash_range _req_hash_range(const struct zuq_request *req)
{
	struct req_hash_range r;

	_req_hash_range_fill(req, r);
	return r;
}

template <typename Range> inline uint64_t _req_hash_next(const Range &r, uint64_t b)
{
	// Continuing that case, the bucket after 1 is 1 + 1 + 6 = 8, so the walk is 0, 1, 8, 9.
	return b + 1 + ((r.has_gap && b == r.gap_start) ? r.gap_val : 0);
}

// b is 64 bits wide so that the step past max cannot wrap to 0 and restart the loop, even if max
// were the largest 32-bit value.
#define for_each_req_hash_asc(r, b)                                                                \
	for (uint64_t b = (r).min; b <= (r).max; b = _req_hash_next((r), b))

void _zuq_hb_req_lock(struct zuq_request *req, int rw)
{
	struct zuq_metadata_lock *metadata_lock = &req->cache->metadata.lock;
	const struct req_hash_range r = _req_hash_range(req);

	// One shard covers all the buckets. Taking it again per bucket would break the rule of one
	// shard per thread.
	zuq_metadata_start_shared_access(metadata_lock, req->lock_idx);
	for_each_req_hash_asc(r, b) zuq_hb_id_naked_lock(metadata_lock, (zuq_cache_line_t)b, rw);
}

void _zuq_hb_req_unlock(struct zuq_request *req, int rw)
{
	struct zuq_metadata_lock *metadata_lock = &req->cache->metadata.lock;
	/* Read even when the request queued on its lines and goes on
	 * elsewhere already: it rewrites its range (a second pass, the next
	 * discard window) only after taking these buckets for writing, which
	 * waits for this unlock. */
	const struct req_hash_range r = _req_hash_range(req);
	/* Once the buckets are free, a request that waits for its lines may
	 * be granted them and go on elsewhere: touch it no more. */
	const unsigned lock_idx = req->lock_idx;

	for_each_req_hash_asc(r, b) zuq_hb_id_naked_unlock(metadata_lock, (zuq_cache_line_t)b, rw);
	// Uses the saved index, and the shard goes last, after the walk has freed the buckets.
	zuq_metadata_end_shared_access(metadata_lock, lock_idx);
}

} // namespace

void zuq_hb_id_naked_lock_wr(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash)
{
	zuq_hb_id_naked_lock(metadata_lock, hash, ZUQ_METADATA_WR);
}

void zuq_hb_id_naked_unlock_wr(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash)
{
	zuq_hb_id_naked_unlock(metadata_lock, hash, ZUQ_METADATA_WR);
}

bool zuq_hb_cline_naked_trylock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                   uint64_t core_line)
{
	// Inverts the result: the try-lock gives 0 on success, while this returns true when the bucket
	// is held. The caller then owes zuq_hb_cline_naked_unlock_wr with the same core and line.
	return !zuq_hb_id_naked_trylock(
	        metadata_lock, _zuq_hb_cline(metadata_lock, core_id, core_line), ZUQ_METADATA_WR);
}

bool zuq_hb_cline_naked_trylock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                   uint64_t core_line)
{
	// True means held for reading, to be given back with the matching rd unlock.
	return !zuq_hb_id_naked_trylock(
	        metadata_lock, _zuq_hb_cline(metadata_lock, core_id, core_line), ZUQ_METADATA_RD);
}

void zuq_hb_cline_naked_unlock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                  uint64_t core_line)
{
	// Lines that share a bucket share its lock, so this also reopens the bucket for the other
	// lines that hash to it.
	zuq_hb_id_naked_unlock(metadata_lock, _zuq_hb_cline(metadata_lock, core_id, core_line),
	                       ZUQ_METADATA_WR);
}

void zuq_hb_cline_naked_unlock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                  uint64_t core_line)
{
	zuq_hb_id_naked_unlock(metadata_lock, _zuq_hb_cline(metadata_lock, core_id, core_line),
	                       ZUQ_METADATA_RD);
}

void zuq_hb_id_prot_lock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                            zuq_cache_line_t hash)
{
	// For callers that have the bucket number itself; the cline variants hash the core line first
	// and then take the same path.
	zuq_hb_id_prot_lock_common(metadata_lock, lock_idx, hash, ZUQ_METADATA_WR);
}

void zuq_hb_id_prot_unlock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                              zuq_cache_line_t hash)
{
	zuq_hb_id_prot_unlock_common(metadata_lock, lock_idx, hash, ZUQ_METADATA_WR);
}

void zuq_hb_cline_prot_lock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                               uint32_t core_id, uint64_t core_line)
{
	// The bucket is computed before any lock is taken, and lock_idx must be kept for the unlock.
	zuq_hb_id_prot_lock_common(metadata_lock, lock_idx,
	                           _zuq_hb_cline(metadata_lock, core_id, core_line),
	                           ZUQ_METADATA_WR);
}

void zuq_hb_cline_prot_unlock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                                 uint32_t core_id, uint64_t core_line)
{
	zuq_hb_id_prot_unlock_common(metadata_lock, lock_idx,
	                             _zuq_hb_cline(metadata_lock, core_id, core_line),
	                             ZUQ_METADATA_WR);
}

void zuq_hb_cline_prot_lock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                               uint32_t core_id, uint64_t core_line)
{
	// Readers of one bucket may share it, even when they came through different shards.
	zuq_hb_id_prot_lock_common(metadata_lock, lock_idx,
	                           _zuq_hb_cline(metadata_lock, core_id, core_line),
	                           ZUQ_METADATA_RD);
}

void zuq_hb_cline_prot_unlock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                                 uint32_t core_id, uint64_t core_line)
{
	zuq_hb_id_prot_unlock_common(metadata_lock, lock_idx,
	                             _zuq_hb_cline(metadata_lock, core_id, core_line),
	                             ZUQ_METADATA_RD);
}

void zuq_hb_req_prot_lock_rd(struct zuq_request *req)
{
	// Works on map[].hash, which must be filled in for the first and last core line before this
	// call.
	_zuq_hb_req_lock(req, ZUQ_METADATA_RD);
}

void zuq_hb_req_prot_unlock_rd(struct zuq_request *req)
{
	_zuq_hb_req_unlock(req, ZUQ_METADATA_RD);
}

void zuq_hb_req_prot_lock_wr(struct zuq_request *req)
{
	// For a request without these buckets; one that already holds them for reading goes through
	// zuq_hb_req_prot_lock_upgrade instead.
	_zuq_hb_req_lock(req, ZUQ_METADATA_WR);
}

void zuq_hb_req_prot_unlock_wr(struct zuq_request *req)
{
	_zuq_hb_req_unlock(req, ZUQ_METADATA_WR);
}

void zuq_hb_req_prot_lock_rd_hold(struct zuq_request *req, struct zuq_hb_req_hold *hold)
{
	struct zuq_metadata_lock *metadata_lock = &req->cache->metadata.lock;

	// Copies the range, the lock and the shard index into the caller's hold, so that the unlock
	// does not depend on what happens to the request in between.
	_req_hash_range_fill(req, *hold);
	hold->metadata_lock = metadata_lock;
	hold->lock_idx = req->lock_idx;

	zuq_metadata_start_shared_access(metadata_lock, hold->lock_idx);
	for_each_req_hash_asc(*hold, b)
	        zuq_hb_id_naked_lock(metadata_lock, (zuq_cache_line_t)b, ZUQ_METADATA_RD);
}

void zuq_hb_req_prot_unlock_rd_hold(const struct zuq_hb_req_hold *hold)
{
	// Reads nothing from the request. The hold must be unchanged since the lock call and is good
	// for one unlock.
	struct zuq_metadata_lock *metadata_lock = hold->metadata_lock;

	for_each_req_hash_asc(*hold, b)
	        zuq_hb_id_naked_unlock(metadata_lock, (zuq_cache_line_t)b, ZUQ_METADATA_RD);
	zuq_metadata_end_shared_access(metadata_lock, hold->lock_idx);
}

void zuq_hb_req_prot_lock_upgrade(struct zuq_request *req)
{
	struct zuq_metadata_lock *metadata_lock = &req->cache->metadata.lock;
	const struct req_hash_range r = _req_hash_range(req);

	// The read locks are dropped before the first write lock is awaited; two requests that kept
	// theirs would wait for each other forever. In between, other threads can change the buckets,
	// so what was looked up under the read locks must be checked again. The shard stays held
	// throughout, and zuq_hb_req_prot_unlock_wr ends the access.
	for_each_req_hash_asc(r, b)
	        zuq_hb_id_naked_unlock(metadata_lock, (zuq_cache_line_t)b, ZUQ_METADATA_RD);
	for_each_req_hash_asc(r, b)
	        zuq_hb_id_naked_lock(metadata_lock, (zuq_cache_line_t)b, ZUQ_METADATA_WR);
}

bool zuq_req_hash_in_range(struct zuq_request *req, zuq_core_id_t core_id, uint64_t core_line)
{
	const zuq_cache_line_t b = zuq_metadata_hash_func(req->cache, core_line, core_id);
	// Tells whether the line's bucket belongs to this request's walk, so that a caller holding
	// those buckets need not, and must not, lock it again.
	const struct req_hash_range r = _req_hash_range(req);

	if (!r.has_gap)
		return r.min <= b && b <= r.max;
	// With the walk 0, 1, 8, 9, gap_start is 1 and gap_val is 6: bucket 1 passes the first test, 7
	// fails both since 7 < 7 is false, and 8 passes the second.
	return (r.min <= b && b <= r.gap_start) ||
	       ((uint64_t)r.gap_start + r.gap_val < b && b <= r.max);
}
