/*
 * Remembers how often recently seen core lines occurred, in memory whose size is fixed at init. A
 * query walks one bucket's chain under its shared lock and raises an atomic counter. An insertion
 * claims the next ring slot under the pointer spinlock, write-locks the buckets of the old and the
 * new core line, relinks the slot, unlocks and only then commits it. Bucket locks guard the chains
 * and the spinlock guards the ring position and valid flags; the two kinds are not held together.
 */
#include "promotion/nhit/nhit_hash.h"

#include "concurrency/zuq_lock_check.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_err.h"
#include "zuq_def_priv.h"

namespace
{

/* The bucket locks are innermost: nothing is waited for while one is
 * held. */
void _bucket_lock(nhit_hash_t ctx, zuq_cache_line_t hash, int rw)
{
	env_rwsem *lock = &ctx->hash_locks[hash];

	// Reported before the call that may block, and reported as acquired only once the lock is
	// held.
	zuq_lock_check_wait(zuq_lock_class_policy, lock, 0, 0);
	if (rw)
		env_rwsem_down_write(lock);
	else
		env_rwsem_down_read(lock);
	zuq_lock_check_acquired(zuq_lock_class_policy, lock, 0, 0, rw);
}

void _bucket_unlock(nhit_hash_t ctx, zuq_cache_line_t hash, int rw)
{
	env_rwsem *lock = &ctx->hash_locks[hash];

	// Reported while the lock is still held, before another thread can take it for writing.
	zuq_lock_check_released(zuq_lock_class_policy, lock, 0, 0, rw);
	if (rw)
		env_rwsem_up_write(lock);
	else
		env_rwsem_up_read(lock);
}

zuq_cache_line_t hash_function(zuq_core_id_t core_id, uint64_t core_lba, zuq_cache_line_t limit)
{
	// An empty slot belongs to no bucket. The result is one past the last index, so it must be
	// tested before it is used; the query and the count setter do not test it and need a valid
	// core id.
	if (core_id == ZUQ_CORE_ID_INVALID)
		return limit;

	return (zuq_cache_line_t)((core_lba * HASH_PRIME + core_id) % limit);
}

/* The caller holds the bucket's lock. */
uint64_t core_line_lookup(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba)
{
	zuq_cache_line_t hash = hash_function(core_id, core_lba, ctx->hash_entries);
	uint64_t needle = ctx->hash_map[hash];

	// The chain ends at rb_entries because 0 is a real slot. It runs from the newest slot, so the
	// newest match wins.
	while (needle != ctx->rb_entries) {
		struct nhit_list_elem *elem = &ctx->ring_buffer[needle];

		if (elem->core_lba == core_lba && elem->core_id == core_id)
			return needle;
		needle = elem->coll_next;
	}

	return ctx->rb_entries;
}

/* Whether the slot was free to rewrite: false when another insertion still
 * rewrites it because the ring came round to it meanwhile. */
bool get_rb_slot(nhit_hash_t ctx, uint64_t *slot)
{
	bool result;

	env_spinlock_lock(&ctx->rb_pointer_lock);
	*slot = ctx->rb_pointer;
	// Testing and clearing the flag under one lock lets only one insertion own the slot.
	result = ctx->ring_buffer[*slot].valid;
	ctx->ring_buffer[*slot].valid = false;
	// Moves on even when the claim fails, so the next insertion tries another slot; in a ring of
	// 8, slot 7 is followed by 0.
	ctx->rb_pointer = (*slot + 1) % ctx->rb_entries;
	env_spinlock_unlock(&ctx->rb_pointer_lock);

	return result;
}

void commit_rb_slot(nhit_hash_t ctx, uint64_t slot)
{
	env_spinlock_lock(&ctx->rb_pointer_lock);
	// Must follow every successful claim: a slot left false would refuse each later insertion that
	// reaches it.
	ctx->ring_buffer[slot].valid = true;
	env_spinlock_unlock(&ctx->rb_pointer_lock);
}

/* The slot's own links are left as they were. */
void collision_remove(nhit_hash_t ctx, uint64_t slot_id)
{
	struct nhit_list_elem *slot = &ctx->ring_buffer[slot_id];
	// Taken before core_id is invalidated below, which would turn the result into the no-bucket
	// value.
	zuq_cache_line_t hash = hash_function(slot->core_id, slot->core_lba, ctx->hash_entries);

	// An empty slot is in no chain, and its links and bucket number must not be used.
	if (slot->core_id == ZUQ_CORE_ID_INVALID)
		return;

	slot->core_id = ZUQ_CORE_ID_INVALID;

	// Removing 5 from the chain 7, 5, 2 links 7 and 2 to each other and keeps 7 as head; removing
	// 7 makes 5 the head with no newer slot.
	if (slot->coll_prev != ctx->rb_entries)
		ctx->ring_buffer[slot->coll_prev].coll_next = slot->coll_next;

	if (slot->coll_next != ctx->rb_entries)
		ctx->ring_buffer[slot->coll_next].coll_prev = slot->coll_prev;

	if (ctx->hash_map[hash] == slot_id)
		ctx->hash_map[hash] = slot->coll_next;
}

void collision_insert_new(nhit_hash_t ctx, uint64_t slot_id, zuq_core_id_t core_id,
                          uint64_t core_lba)
{
	zuq_cache_line_t hash = hash_function(core_id, core_lba, ctx->hash_entries);
	struct nhit_list_elem *slot = &ctx->ring_buffer[slot_id];

	// The slot must already be unlinked and its new bucket write-locked, since the old links are
	// overwritten here.
	slot->core_id = core_id;
	slot->core_lba = core_lba;
	slot->coll_next = ctx->hash_map[hash];
	slot->coll_prev = (zuq_cache_line_t)ctx->rb_entries;
	// The sighting that caused the insertion is the first one counted.
	env_atomic_set(&slot->counter, 1);

	if (ctx->hash_map[hash] != ctx->rb_entries)
		ctx->ring_buffer[ctx->hash_map[hash]].coll_prev = (zuq_cache_line_t)slot_id;

	ctx->hash_map[hash] = (zuq_cache_line_t)slot_id;
}

/* Ascending bucket order keeps concurrent insertions free of deadlock. */
void write_lock_hashes(nhit_hash_t ctx, zuq_core_id_t core_id1, uint64_t core_lba1,
                       zuq_core_id_t core_id2, uint64_t core_lba2)
{
	zuq_cache_line_t hash1 = hash_function(core_id1, core_lba1, ctx->hash_entries);
	zuq_cache_line_t hash2 = hash_function(core_id2, core_lba2, ctx->hash_entries);
	// Buckets 9 and 4 are locked as 4, then 9. The no-bucket value exceeds every real bucket, so
	// it sorts last.
	zuq_cache_line_t lock_order[2] = {ZUQ_MIN(hash1, hash2), ZUQ_MAX(hash1, hash2)};

	if (lock_order[0] != ctx->hash_entries)
		_bucket_lock(ctx, lock_order[0], 1);

	// When both core lines share a bucket it is locked once; a second write lock by the same
	// thread would wait for itself.
	if (lock_order[1] != ctx->hash_entries && lock_order[0] != lock_order[1])
		_bucket_lock(ctx, lock_order[1], 1);
}

void write_unlock_hashes(nhit_hash_t ctx, zuq_core_id_t core_id1, uint64_t core_lba1,
                         zuq_core_id_t core_id2, uint64_t core_lba2)
{
	// Needs the same ids as the locking call, so that the same buckets come out. The order of
	// release does not matter.
	zuq_cache_line_t hash1 = hash_function(core_id1, core_lba1, ctx->hash_entries);
	zuq_cache_line_t hash2 = hash_function(core_id2, core_lba2, ctx->hash_entries);

	if (hash1 != ctx->hash_entries)
		_bucket_unlock(ctx, hash1, 1);

	if (hash2 != ctx->hash_entries && hash1 != hash2)
		_bucket_unlock(ctx, hash2, 1);
}

/* Destroys locks [0, count), last first. */
void destroy_locks_back(nhit_hash_t ctx, uint64_t count)
{
	while (count--)
		ENV_BUG_ON(env_rwsem_destroy(&ctx->hash_locks[count]));
}

} // namespace

/* A multiple of the prime less one, about a quarter of the ring. */
uint64_t calculate_hash_buckets(uint64_t hash_size)
{
	// For 40000 slots: (10000 + 4098) / 4099 = 3, times 4099 less 1 gives 12296. Below 4 slots the
	// quotient is 0 and the subtraction would wrap around. One less than a multiple of the prime
	// shares no factor with it, so the multiplication in the hash reaches every bucket.
	return (hash_size / 4 + (HASH_PRIME - 1)) / HASH_PRIME * HASH_PRIME - 1;
}

uint64_t nhit_hash_sizeof(uint64_t rb_entries)
{
	uint64_t size = 0;

	size += sizeof(struct nhit_hash);
	size += rb_entries * sizeof(struct nhit_list_elem);
	// Must follow the allocations of nhit_hash_init, as the policy checks free memory against this
	// sum.
	size += calculate_hash_buckets(rb_entries) * (sizeof(zuq_cache_line_t) + sizeof(env_rwsem));

	return size;
}

int nhit_hash_init(uint64_t rb_entries, nhit_hash_t *ctx)
{
	nhit_hash_t new_ctx;
	uint64_t hash_entries;
	uint64_t i;
	int result;

	/* The bucket formula needs a quarter of the ring; indexes and their
	 * end marker, rb_entries, are stored in 32 bits. */
	if (rb_entries < 4 || rb_entries > UINT32_MAX)
		return -ZUQ_ERR_INVAL;

	new_ctx = (nhit_hash_t)env_vzalloc(sizeof(*new_ctx));
	if (!new_ctx)
		return -ZUQ_ERR_NO_MEM;

	hash_entries = calculate_hash_buckets(rb_entries);
	new_ctx->rb_entries = rb_entries;
	new_ctx->hash_entries = (zuq_cache_line_t)hash_entries;

	new_ctx->hash_map =
	        (zuq_cache_line_t *)env_vzalloc(hash_entries * sizeof(*new_ctx->hash_map));
	if (!new_ctx->hash_map) {
		result = -ZUQ_ERR_NO_MEM;
		goto dealloc_ctx;
	}
	// Zeroed memory would make every bucket start at slot 0.
	for (i = 0; i < hash_entries; i++)
		new_ctx->hash_map[i] = (zuq_cache_line_t)rb_entries;

	new_ctx->hash_locks = (env_rwsem *)env_vzalloc(hash_entries * sizeof(env_rwsem));
	if (!new_ctx->hash_locks) {
		result = -ZUQ_ERR_NO_MEM;
		goto dealloc_hash;
	}
	for (i = 0; i < hash_entries; i++) {
		if (env_rwsem_init(&new_ctx->hash_locks[i])) {
			// Lock i was not made, so only those below it are destroyed.
			destroy_locks_back(new_ctx, i);
			result = -ZUQ_ERR_UNKNOWN;
			goto dealloc_locks;
		}
	}

	new_ctx->ring_buffer =
	        (struct nhit_list_elem *)env_vzalloc(rb_entries * sizeof(*new_ctx->ring_buffer));
	if (!new_ctx->ring_buffer) {
		result = -ZUQ_ERR_NO_MEM;
		goto destroy_locks;
	}
	for (i = 0; i < rb_entries; i++) {
		// Marked empty so that the first removal returns before it follows the zeroed links.
		new_ctx->ring_buffer[i].core_id = ZUQ_CORE_ID_INVALID;
		// Slots start out claimable; otherwise no insertion would ever succeed.
		new_ctx->ring_buffer[i].valid = true;
		env_atomic_set(&new_ctx->ring_buffer[i].counter, 0);
	}

	result = env_spinlock_init(&new_ctx->rb_pointer_lock);
	if (result)
		goto dealloc_ring;

	new_ctx->rb_pointer = 0;
	*ctx = new_ctx;
	return 0;

// The labels undo the steps in reverse and fall through, so each failure enters at the last step
// that succeeded.
dealloc_ring:
	env_vfree(new_ctx->ring_buffer);
destroy_locks:
	destroy_locks_back(new_ctx, hash_entries);
dealloc_locks:
	env_vfree(new_ctx->hash_locks);
dealloc_hash:
	env_vfree(new_ctx->hash_map);
dealloc_ctx:
	env_vfree(new_ctx);
	return result;
}

void nhit_hash_deinit(nhit_hash_t ctx)
{
	uint64_t i;

	// No other call may be running or follow. The context is freed last because the other pointers
	// are read from it.
	env_spinlock_destroy(&ctx->rb_pointer_lock);
	for (i = 0; i < ctx->hash_entries; i++)
		ENV_BUG_ON(env_rwsem_destroy(&ctx->hash_locks[i]));

	env_vfree(ctx->ring_buffer);
	env_vfree(ctx->hash_locks);
	env_vfree(ctx->hash_map);
	env_vfree(ctx);
}

bool nhit_hash_query(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba, int32_t *counter)
{
	zuq_cache_line_t hash = hash_function(core_id, core_lba, ctx->hash_entries);
	uint64_t rb_idx;

	ENV_BUG_ON(!counter);

	// Shared is enough, since only the atomic counter changes. It also keeps the slot from being
	// reused, which needs this bucket's write lock.
	_bucket_lock(ctx, hash, 0);
	rb_idx = core_line_lookup(ctx, core_id, core_lba);
	if (rb_idx == ctx->rb_entries) {
		_bucket_unlock(ctx, hash, 0);
		return false;
	}

	*counter = env_atomic_inc_return(&ctx->ring_buffer[rb_idx].counter);
	// Released only after the increment, or the count could go to another core line.
	_bucket_unlock(ctx, hash, 0);

	return true;
}

void nhit_hash_insert(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba)
{
	uint64_t slot_id;
	struct nhit_list_elem *slot;
	zuq_core_id_t old_core_id;
	uint64_t old_core_lba;

	// A dropped sighting costs only a count, and the caller does not have to wait for the other
	// insertion.
	if (!get_rb_slot(ctx, &slot_id))
		return;

	slot = &ctx->ring_buffer[slot_id];
	// Can be read without a bucket lock because only the claiming insertion rewrites these fields.
	// The copies are needed for unlocking, after the slot has taken its new identity.
	old_core_id = slot->core_id;
	old_core_lba = slot->core_lba;

	// The slot moves from one chain to another, so both are closed to readers until it is linked
	// again.
	write_lock_hashes(ctx, core_id, core_lba, old_core_id, old_core_lba);

	collision_remove(ctx, slot_id);
	collision_insert_new(ctx, slot_id, core_id, core_lba);

	write_unlock_hashes(ctx, core_id, core_lba, old_core_id, old_core_lba);

	commit_rb_slot(ctx, slot_id);
}

void nhit_hash_set_occurences(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba,
                              int32_t occurences)
{
	zuq_cache_line_t hash = hash_function(core_id, core_lba, ctx->hash_entries);
	uint64_t rb_idx;

	_bucket_lock(ctx, hash, 0);
	rb_idx = core_line_lookup(ctx, core_id, core_lba);
	// A core line that is not recorded is not added. A recorded one keeps its place in the ring
	// and is reused no later or earlier.
	if (rb_idx != ctx->rb_entries)
		env_atomic_set(&ctx->ring_buffer[rb_idx].counter, occurences);
	_bucket_unlock(ctx, hash, 0);
}
