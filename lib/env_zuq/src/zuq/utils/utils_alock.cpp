#include "utils_alock.h"

/* The lock works on the request's own lock fields (lock_remaining, alock_rw,
 * alock_status). */
#include "zuq_request.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>

#define ZUQ_CACHE_LINE_ACCESS_IDLE   0
#define ZUQ_CACHE_LINE_ACCESS_ONE_RD 1
#define ZUQ_CACHE_LINE_ACCESS_WR     INT_MAX

struct zuq_alock_waiters_list {
	struct list_head head; /* oldest first */
	env_spinlock lock;
};

#define _WAITERS_LIST_SIZE    (16UL * 1024 * 1024)
#define _WAITERS_LIST_ENTRIES (_WAITERS_LIST_SIZE / sizeof(struct zuq_alock_waiters_list))

static_assert(_WAITERS_LIST_ENTRIES == 131072);
static_assert(std::has_single_bit(_WAITERS_LIST_ENTRIES));

struct zuq_alock_waiter {
	zuq_cache_line_t entry;
	uint32_t idx;
	struct zuq_request *req;
	zuq_req_async_lock_cb cmpl;
	struct list_head item;
	int rw;
};

struct zuq_alock {
	zuq_cache_t cache __aligned(64);
	env_mutex lock;
	env_atomic waiting;
	zuq_cache_line_t num_entries;
	env_atomic *access;
	env_allocator *allocator;
	const struct zuq_alock_lock_cbs *cbs;
	/* A list for every entry, up to _WAITERS_LIST_ENTRIES shared by
	 * all: a small lock does not pay for the full table. */
	uint32_t waiters_count;
	struct zuq_alock_waiters_list *waiters_lsts;
	/* Made with its entries' memory as it came: the parts set up so far,
	 * a bit each (see zuq_alock_init_part). */
	bool uncleared;
	uint64_t parts_set;
};

namespace
{

env_atomic *zuq_alock_access(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	return &alock->access[entry];
}

struct zuq_alock_waiters_list *zuq_alock_list(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	return &alock->waiters_lsts[entry & (alock->waiters_count - 1)];
}

/* ---- access-word transitions; all sequentially consistent ---- */

/* A release must order the holder's writes before the next holder's reads:
 * the environment's plain set and read are relaxed, so the access words
 * use these. */
int zuq_alock_access_read(env_atomic *access)
{
	return ENV_ATOMIC_REF(access).load();
}

void zuq_alock_access_set(env_atomic *access, int value)
{
	ENV_ATOMIC_REF(access).store(value);
}

bool zuq_alock_trylock_entry_rd(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	return env_atomic_add_unless(zuq_alock_access(alock, entry), 1, ZUQ_CACHE_LINE_ACCESS_WR);
}

/* The conversions hand the releaser's own hold to the first waiter. */
bool zuq_alock_trylock_entry_wr2wr(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	ENV_BUG_ON(zuq_alock_access_read(zuq_alock_access(alock, entry)) !=
	           ZUQ_CACHE_LINE_ACCESS_WR);
	return true;
}

bool zuq_alock_trylock_entry_wr2rd(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	env_atomic *access = zuq_alock_access(alock, entry);

	ENV_BUG_ON(zuq_alock_access_read(access) != ZUQ_CACHE_LINE_ACCESS_WR);
	zuq_alock_access_set(access, ZUQ_CACHE_LINE_ACCESS_ONE_RD);
	return true;
}

void zuq_alock_check_readers(env_atomic *access)
{
	int v = zuq_alock_access_read(access);

	ENV_BUG_ON(v == ZUQ_CACHE_LINE_ACCESS_IDLE || v == ZUQ_CACHE_LINE_ACCESS_WR);
}

/* Only the last reader can give its hold to a writer. */
bool zuq_alock_trylock_entry_rd2wr(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	env_atomic *access = zuq_alock_access(alock, entry);

	zuq_alock_check_readers(access);
	return env_atomic_cmpxchg(access, ZUQ_CACHE_LINE_ACCESS_ONE_RD, ZUQ_CACHE_LINE_ACCESS_WR) ==
	       ZUQ_CACHE_LINE_ACCESS_ONE_RD;
}

bool zuq_alock_trylock_entry_rd2rd(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	zuq_alock_check_readers(zuq_alock_access(alock, entry));
	return true;
}

void zuq_alock_unlock_entry_wr(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	env_atomic *access = zuq_alock_access(alock, entry);

	ENV_BUG_ON(zuq_alock_access_read(access) != ZUQ_CACHE_LINE_ACCESS_WR);
	zuq_alock_access_set(access, ZUQ_CACHE_LINE_ACCESS_IDLE);
}

void zuq_alock_unlock_entry_rd(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	env_atomic *access = zuq_alock_access(alock, entry);

	zuq_alock_check_readers(access);
	env_atomic_dec(access);
}

/* ---- grants ---- */

/* The lock whose completion this thread is running, inside a list spinlock:
 * a completion that locks or releases entries of it would spin forever on
 * that spinlock, so it is stopped with a fatal check instead. */
thread_local struct zuq_alock *_zuq_alock_in_cmpl;

void zuq_alock_check_not_in_cmpl(struct zuq_alock *alock)
{
	ENV_BUG_ON(_zuq_alock_in_cmpl == alock);
}

/* The caller of a lock call holds one count of its own until it is done, so
 * a grant made meanwhile never completes the request. */
void zuq_alock_entry_locked(struct zuq_alock *alock, struct zuq_request *req,
                            zuq_req_async_lock_cb cmpl)
{
	struct zuq_alock *outer;

	if (env_atomic_dec_return(&req->lock_remaining) == 0) {
		ENV_BUG_ON(!cmpl);
		env_atomic_dec(&alock->waiting);
		outer = _zuq_alock_in_cmpl;
		_zuq_alock_in_cmpl = alock;
		cmpl(req);
		_zuq_alock_in_cmpl = outer;
	}
}

bool zuq_alock_waitlist_is_empty_locked(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	struct zuq_alock_waiters_list *lst = zuq_alock_list(alock, entry);
	struct zuq_alock_waiter *iter;

	list_for_each_entry(iter, &lst->head, item)
	{
		if (iter->entry == entry)
			return false;
	}
	return true;
}

/* Under the entry's list lock. Every piece of the lock's own state (the
 * list, the pool, the access word, the request's mark) is settled before
 * the user's completion may run. */
void zuq_alock_grant_waiter(struct zuq_alock *alock, struct zuq_alock_waiter *waiter)
{
	struct zuq_request *req = waiter->req;
	zuq_req_async_lock_cb cmpl = waiter->cmpl;
	uint32_t idx = waiter->idx;

	list_del(&waiter->item);
	env_allocator_del(alock->allocator, waiter);
	zuq_alock_mark_index_locked(alock, req, idx, true);
	zuq_alock_entry_locked(alock, req, cmpl);
}

/* Releases one hold of the entry (a writer's when rw is ZUQ_WRITE) under its
 * list lock, handing it to the waiters of the entry in arrival order: the
 * first takes the releaser's own hold over, later ones join as far as the
 * entry allows, and the first that cannot be granted ends the walk. */
void zuq_alock_unlock_one_locked(struct zuq_alock *alock, zuq_cache_line_t entry, int rw)
{
	struct zuq_alock_waiters_list *lst = zuq_alock_list(alock, entry);
	struct zuq_alock_waiter *iter, *tmp;
	bool first = true;
	bool exchanged = false;

	list_for_each_entry_safe(iter, tmp, &lst->head, item)
	{
		bool granted;

		if (iter->entry != entry)
			continue;

		ENV_BUG_ON(iter->rw != ZUQ_READ && iter->rw != ZUQ_WRITE);

		if (first) {
			if (rw == ZUQ_WRITE) {
				granted = iter->rw == ZUQ_WRITE
				                  ? zuq_alock_trylock_entry_wr2wr(alock, entry)
				                  : zuq_alock_trylock_entry_wr2rd(alock, entry);
			} else {
				granted = iter->rw == ZUQ_WRITE
				                  ? zuq_alock_trylock_entry_rd2wr(alock, entry)
				                  : zuq_alock_trylock_entry_rd2rd(alock, entry);
			}
			first = false;
			exchanged = granted;
		} else {
			granted = iter->rw == ZUQ_WRITE ? zuq_alock_trylock_entry_wr(alock, entry)
			                                : zuq_alock_trylock_entry_rd(alock, entry);
		}

		if (!granted)
			break;
		zuq_alock_grant_waiter(alock, iter);
	}

	if (exchanged)
		return;
	if (rw == ZUQ_WRITE)
		zuq_alock_unlock_entry_wr(alock, entry);
	else
		zuq_alock_unlock_entry_rd(alock, entry);
}

void zuq_alock_unlock_one(struct zuq_alock *alock, zuq_cache_line_t entry, int rw)
{
	struct zuq_alock_waiters_list *lst = zuq_alock_list(alock, entry);

	zuq_alock_check_not_in_cmpl(alock);
	env_spinlock_lock(&lst->lock);
	zuq_alock_unlock_one_locked(alock, entry, rw);
	env_spinlock_unlock(&lst->lock);
}

bool zuq_alock_lock_one(struct zuq_alock *alock, zuq_cache_line_t entry, zuq_req_async_lock_cb cmpl,
                        struct zuq_request *req, unsigned idx, int rw)
{
	struct zuq_alock_waiters_list *lst;
	struct zuq_alock_waiter *waiter;
	bool granted;

	ENV_BUG_ON(!cmpl);

	granted = rw == ZUQ_WRITE ? zuq_alock_trylock_entry_wr(alock, entry)
	                          : zuq_alock_trylock_entry_rd_idle(alock, entry);
	if (granted) {
		zuq_alock_mark_index_locked(alock, req, idx, true);
		zuq_alock_entry_locked(alock, req, cmpl);
		return true;
	}

	waiter = (struct zuq_alock_waiter *)env_allocator_new(alock->allocator);
	if (!waiter)
		return false;

	lst = zuq_alock_list(alock, entry);
	env_spinlock_lock(&lst->lock);
	if (rw == ZUQ_WRITE) {
		granted = zuq_alock_trylock_entry_wr(alock, entry);
	} else {
		/* Join the readers only when nobody waits for the entry. */
		granted = zuq_alock_waitlist_is_empty_locked(alock, entry) &&
		          zuq_alock_trylock_entry_rd(alock, entry);
	}
	if (!granted) {
		waiter->entry = entry;
		waiter->idx = idx;
		waiter->req = req;
		waiter->cmpl = cmpl;
		waiter->rw = rw;
		INIT_LIST_HEAD(&waiter->item);
		list_add_tail(&waiter->item, &lst->head);
	}
	env_spinlock_unlock(&lst->lock);

	if (!granted)
		return true;

	env_allocator_del(alock->allocator, waiter);
	zuq_alock_mark_index_locked(alock, req, idx, true);
	zuq_alock_entry_locked(alock, req, cmpl);
	return true;
}

int zuq_alock_lock(struct zuq_alock *alock, struct zuq_request *req, int rw,
                   zuq_req_async_lock_cb cmpl)
{
	int result, status;
	uint32_t count;

	zuq_alock_check_not_in_cmpl(alock);
	ENV_BUG_ON(env_atomic_read(&req->lock_remaining));
	req->alock_rw = rw;

	result = alock->cbs->lock_entries_fast(alock, req, rw);
	if (result == ZUQ_LOCK_ACQUIRED)
		return result;

	env_mutex_lock(&alock->lock);

	ENV_BUG_ON(env_atomic_read(&req->lock_remaining));
	ENV_BUG_ON(!cmpl);

	count = alock->cbs->get_entries_count(alock, req);
	env_atomic_inc(&alock->waiting);
	env_atomic_set(&req->lock_remaining, count);
	/* The caller's own share: no grant can complete the request yet. */
	env_atomic_inc(&req->lock_remaining);

	status = alock->cbs->lock_entries_slow(alock, req, rw, cmpl);
	if (status) {
		env_atomic_set(&req->lock_remaining, 0);
		env_atomic_dec(&alock->waiting);
		result = status;
	} else if (env_atomic_dec_return(&req->lock_remaining) == 0) {
		/* Everything was granted already: the caller goes on itself. */
		env_atomic_dec(&alock->waiting);
		result = ZUQ_LOCK_ACQUIRED;
	}
	/* Otherwise the request may already be resumed elsewhere: hands off. */

	env_mutex_unlock(&alock->lock);
	return result;
}

void zuq_alock_init_failed(struct zuq_alock *alock, int code)
{
	(void)alock;
	/* Reported through the environment's log: the lock reaches no logger of
	 * its own before the cache object does. */
	vrex_log(VREX_LOG_ERROR, __FILE__, __LINE__, __func__,
	         "Cannot initialize cache concurrency, ERROR %d\n", code);
}

} // namespace

size_t zuq_alock_obj_size(void)
{
	return sizeof(struct zuq_alock);
}

namespace
{

/* A power of two, so that an entry's list is its number masked. */
uint32_t _zuq_alock_waiters_count(zuq_cache_line_t num_entries)
{
	uint32_t n = std::min<uint32_t>(num_entries, _WAITERS_LIST_ENTRIES);

	return std::bit_ceil(std::max<uint32_t>(n, 1));
}

} // namespace

size_t zuq_alock_size(zuq_cache_line_t num_entries)
{
	return zuq_alock_obj_size() +
	       (size_t)_zuq_alock_waiters_count(num_entries) *
	               sizeof(struct zuq_alock_waiters_list) +
	       (size_t)num_entries * sizeof(env_atomic);
}

namespace
{

/* Entries [first, last) of a part. */
void _zuq_alock_part_range(uint64_t count, unsigned part, uint64_t *first, uint64_t *last)
{
	*first = count * part / ZUQ_ALOCK_PARTS;
	*last = count * (part + 1) / ZUQ_ALOCK_PARTS;
}

/* The waiter lists [first, last), or none of them on failure. */
bool _zuq_alock_lists_init(struct zuq_alock *alock, uint64_t first, uint64_t last)
{
	for (uint64_t i = first; i < last; i++) {
		INIT_LIST_HEAD(&alock->waiters_lsts[i].head);
		if (env_spinlock_init(&alock->waiters_lsts[i].lock)) {
			while (i-- > first)
				env_spinlock_destroy(&alock->waiters_lsts[i].lock);
			return false;
		}
	}
	return true;
}

void _zuq_alock_lists_destroy(struct zuq_alock *alock, uint64_t first, uint64_t last)
{
	for (uint64_t i = first; i < last; i++)
		env_spinlock_destroy(&alock->waiters_lsts[i].lock);
}

} // namespace

int zuq_alock_init_inplace(struct zuq_alock *alock, zuq_cache_line_t num_entries, const char *name,
                           const struct zuq_alock_lock_cbs *cbs, zuq_cache_t cache, bool uncleared)
{
	int code;

	alock->cache = cache;
	alock->num_entries = num_entries;
	alock->cbs = cbs;
	alock->uncleared = uncleared;
	alock->parts_set = 0;

	if (env_mutex_init(&alock->lock)) {
		code = 107;
		goto err_mutex;
	}

	alock->access = (env_atomic *)(uncleared ? env_vmalloc : env_vzalloc)((size_t)num_entries *
	                                                                      sizeof(env_atomic));
	if (!alock->access) {
		code = 114;
		goto err_access;
	}

	alock->allocator = env_allocator_create(sizeof(struct zuq_alock_waiter), name, false);
	if (!alock->allocator) {
		code = 120;
		goto err_allocator;
	}

	alock->waiters_count = _zuq_alock_waiters_count(num_entries);
	alock->waiters_lsts =
	        (struct zuq_alock_waiters_list *)(uncleared ? env_vmalloc : env_vzalloc)(
	                (size_t)alock->waiters_count * sizeof(struct zuq_alock_waiters_list));
	if (!alock->waiters_lsts) {
		code = 126;
		goto err_lists;
	}

	if (uncleared)
		return 0;
	if (!_zuq_alock_lists_init(alock, 0, alock->waiters_count)) {
		code = 129;
		goto err_spinlock;
	}

	return 0;

err_spinlock:
	env_vfree(alock->waiters_lsts);
	alock->waiters_lsts = NULL;
err_lists:
	env_allocator_destroy(alock->allocator);
	alock->allocator = NULL;
err_allocator:
	env_vfree(alock->access);
	alock->access = NULL;
err_access:
	env_mutex_destroy(&alock->lock);
err_mutex:
	zuq_alock_init_failed(alock, code);
	return -1;
}

void zuq_alock_init_part(struct zuq_alock *alock, unsigned part)
{
	uint64_t first, last;

	ENV_BUG_ON(!alock->uncleared || part >= ZUQ_ALOCK_PARTS);
	_zuq_alock_part_range(alock->num_entries, part, &first, &last);
	memset((void *)&alock->access[first], 0, (last - first) * sizeof(env_atomic));
	_zuq_alock_part_range(alock->waiters_count, part, &first, &last);
	if (_zuq_alock_lists_init(alock, first, last))
		std::atomic_ref<uint64_t>(alock->parts_set).fetch_or(1ull << part);
}

bool zuq_alock_is_uncleared(const struct zuq_alock *alock)
{
	return alock->uncleared;
}

int zuq_alock_init_end(struct zuq_alock *alock)
{
	if (!alock->uncleared)
		return 0;
	if (std::atomic_ref<uint64_t>(alock->parts_set).load() != ~0ull) {
		zuq_alock_init_failed(alock, 129);
		return -1;
	}
	alock->uncleared = false;
	return 0;
}

int zuq_alock_init(struct zuq_alock **self, zuq_cache_line_t num_entries, const char *name,
                   const struct zuq_alock_lock_cbs *cbs, zuq_cache_t cache, bool uncleared)
{
	struct zuq_alock *alock;
	int ret;

	alock = (struct zuq_alock *)env_vzalloc(zuq_alock_obj_size());
	if (!alock)
		return -ZUQ_ERR_NO_MEM;

	ret = zuq_alock_init_inplace(alock, num_entries, name, cbs, cache, uncleared);
	if (ret) {
		env_vfree(alock);
		return ret;
	}

	*self = alock;
	return 0;
}

void zuq_alock_deinit(struct zuq_alock **self)
{
	struct zuq_alock *alock = *self;

	if (!alock)
		return;

	ENV_BUG_ON(env_mutex_destroy(&alock->lock));
	if (!alock->uncleared) {
		_zuq_alock_lists_destroy(alock, 0, alock->waiters_count);
	} else {
		/* Only the parts whose set-up ran whole. */
		for (unsigned part = 0; part < ZUQ_ALOCK_PARTS; part++) {
			uint64_t first, last;

			if (!(std::atomic_ref<uint64_t>(alock->parts_set).load() & (1ull << part)))
				continue;
			_zuq_alock_part_range(alock->waiters_count, part, &first, &last);
			_zuq_alock_lists_destroy(alock, first, last);
		}
	}
	env_vfree(alock->waiters_lsts);
	env_vfree(alock->access);
	/* Stops the process if a waiter record is still out. */
	env_allocator_destroy(alock->allocator);
	env_vfree(alock);
	*self = NULL;
}

int zuq_alock_lock_rd(struct zuq_alock *alock, struct zuq_request *req, zuq_req_async_lock_cb cmpl)
{
	return zuq_alock_lock(alock, req, ZUQ_READ, cmpl);
}

int zuq_alock_lock_wr(struct zuq_alock *alock, struct zuq_request *req, zuq_req_async_lock_cb cmpl)
{
	return zuq_alock_lock(alock, req, ZUQ_WRITE, cmpl);
}

bool zuq_alock_trylock_entry_wr(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	return env_atomic_cmpxchg(zuq_alock_access(alock, entry), ZUQ_CACHE_LINE_ACCESS_IDLE,
	                          ZUQ_CACHE_LINE_ACCESS_WR) == ZUQ_CACHE_LINE_ACCESS_IDLE;
}

bool zuq_alock_trylock_entry_rd_idle(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	return env_atomic_cmpxchg(zuq_alock_access(alock, entry), ZUQ_CACHE_LINE_ACCESS_IDLE,
	                          ZUQ_CACHE_LINE_ACCESS_ONE_RD) == ZUQ_CACHE_LINE_ACCESS_IDLE;
}

bool zuq_alock_trylock_one_rd(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	return zuq_alock_trylock_entry_rd_idle(alock, entry);
}

bool zuq_alock_lock_one_wr(struct zuq_alock *alock, const zuq_cache_line_t entry,
                           zuq_req_async_lock_cb cmpl, struct zuq_request *req, unsigned idx)
{
	return zuq_alock_lock_one(alock, entry, cmpl, req, idx, ZUQ_WRITE);
}

bool zuq_alock_lock_one_rd(struct zuq_alock *alock, const zuq_cache_line_t entry,
                           zuq_req_async_lock_cb cmpl, struct zuq_request *req, unsigned idx)
{
	return zuq_alock_lock_one(alock, entry, cmpl, req, idx, ZUQ_READ);
}

int zuq_alock_lock_entries_fast(struct zuq_alock *alock, struct zuq_request *req, int rw,
                                zuq_alock_entry_of_t entry_of)
{
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		const zuq_cache_line_t entry = entry_of(alock, req, i);

		if (entry == ZUQ_ALOCK_NO_ENTRY)
			continue;

		ENV_BUG_ON(zuq_alock_is_index_locked(alock, req, i));
		const bool locked = rw == ZUQ_WRITE ? zuq_alock_trylock_entry_wr(alock, entry)
		                                    : zuq_alock_trylock_entry_rd_idle(alock, entry);
		if (locked) {
			zuq_alock_mark_index_locked(alock, req, i, true);
			continue;
		}

		/* All or nothing: give back what this call took. */
		for (uint32_t j = i; j-- > 0;) {
			const zuq_cache_line_t taken = entry_of(alock, req, j);

			if (taken == ZUQ_ALOCK_NO_ENTRY ||
			    !zuq_alock_is_index_locked(alock, req, j))
				continue;
			zuq_alock_unlock_one(alock, taken, rw);
			zuq_alock_mark_index_locked(alock, req, j, false);
		}
		return ZUQ_LOCK_NOT_ACQUIRED;
	}
	return ZUQ_LOCK_ACQUIRED;
}

int zuq_alock_lock_entries_slow(struct zuq_alock *alock, struct zuq_request *req, int rw,
                                zuq_req_async_lock_cb cmpl, zuq_alock_entry_of_t entry_of,
                                bool skips_counted)
{
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		const zuq_cache_line_t entry = entry_of(alock, req, i);

		if (entry == ZUQ_ALOCK_NO_ENTRY) {
			/* Counted by the caller: account for it here. */
			if (skips_counted)
				env_atomic_dec(&req->lock_remaining);
			continue;
		}

		ENV_BUG_ON(zuq_alock_is_index_locked(alock, req, i));
		if (zuq_alock_lock_one(alock, entry, cmpl, req, i, rw))
			continue;

		/* Index i got neither a grant nor a waiter: undo those before. */
		for (uint32_t j = i; j-- > 0;) {
			const zuq_cache_line_t taken = entry_of(alock, req, j);

			if (taken != ZUQ_ALOCK_NO_ENTRY)
				zuq_alock_waitlist_remove_entry(alock, req, taken, j, rw);
		}
		return -ZUQ_ERR_NO_MEM;
	}
	return 0;
}

void zuq_alock_unlock_one_wr(struct zuq_alock *alock, const zuq_cache_line_t entry)
{
	zuq_alock_unlock_one(alock, entry, ZUQ_WRITE);
}

void zuq_alock_unlock_one_rd(struct zuq_alock *alock, const zuq_cache_line_t entry)
{
	zuq_alock_unlock_one(alock, entry, ZUQ_READ);
}

void zuq_alock_waitlist_remove_entry(struct zuq_alock *alock, struct zuq_request *req,
                                     zuq_cache_line_t entry, unsigned i, int rw)
{
	struct zuq_alock_waiters_list *lst = zuq_alock_list(alock, entry);
	struct zuq_alock_waiter *iter;

	zuq_alock_check_not_in_cmpl(alock);
	env_spinlock_lock(&lst->lock);
	if (zuq_alock_is_index_locked(alock, req, i)) {
		zuq_alock_mark_index_locked(alock, req, i, false);
		zuq_alock_unlock_one_locked(alock, entry, rw);
	} else {
		list_for_each_entry(iter, &lst->head, item)
		{
			if (iter->req == req && iter->entry == entry) {
				list_del(&iter->item);
				env_allocator_del(alock->allocator, iter);
				break;
			}
		}
	}
	env_spinlock_unlock(&lst->lock);
}

void zuq_alock_mark_index_locked(struct zuq_alock *alock, struct zuq_request *req, unsigned index,
                                 bool locked)
{
	(void)alock;
	if (locked)
		env_bit_set(index, req->alock_status);
	else
		env_bit_clear(index, req->alock_status);
}

bool zuq_alock_is_index_locked(struct zuq_alock *alock, struct zuq_request *req, unsigned index)
{
	(void)alock;
	return env_bit_test(index, (const volatile unsigned long *)req->alock_status);
}

bool zuq_cache_line_is_used(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	ENV_BUG_ON(entry >= alock->num_entries);

	if (zuq_alock_access_read(zuq_alock_access(alock, entry)) != ZUQ_CACHE_LINE_ACCESS_IDLE)
		return true;
	return !zuq_alock_waitlist_is_empty(alock, entry);
}

bool zuq_alock_waitlist_is_empty(struct zuq_alock *alock, zuq_cache_line_t entry)
{
	struct zuq_alock_waiters_list *lst;
	bool empty;

	ENV_BUG_ON(entry >= alock->num_entries);

	zuq_alock_check_not_in_cmpl(alock);
	lst = zuq_alock_list(alock, entry);
	env_spinlock_lock(&lst->lock);
	empty = zuq_alock_waitlist_is_empty_locked(alock, entry);
	env_spinlock_unlock(&lst->lock);
	return empty;
}

uint32_t zuq_alock_waitlist_count(struct zuq_alock *alock)
{
	return env_atomic_read(&alock->waiting);
}
