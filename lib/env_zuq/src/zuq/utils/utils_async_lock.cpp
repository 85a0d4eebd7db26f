/*
 * Keeps a reader/writer lock as two counters and a first-in, first-out list of waiters, all
 * guarded by one spinlock. A request tries the counters and, if refused, links its waiter under
 * the same spinlock hold, so no release can slip in between. A release that frees the lock moves
 * the next eligible waiters to a list on its own stack, records their grant in the counters, drops
 * the spinlock and only then runs their completions. A waiter is freed as soon as its completion
 * returns, whether it was granted or failed.
 */
#include "utils_async_lock.h"

struct zuq_async_lock_waiter {
	struct list_head list;
	zuq_async_lock_t lock;
	bool write_lock;
	zuq_async_lock_end_t cmpl;
	/* the private area follows, on a 64-byte boundary */
};

static_assert(sizeof(struct zuq_async_lock_waiter) % 64 == 0);

namespace
{

/* Under waiters_lock. With rd and wr both 0 the queue is empty. */
bool _zuq_async_trylock(struct zuq_async_lock *lock)
{
	// The queue needs no test: a release that frees the lock grants the head of the queue within
	// the same spinlock hold.
	if (lock->wr || lock->rd)
		return false;
	lock->wr = 1;
	return true;
}

/* Under waiters_lock. A reader never overtakes a queued waiter, so a
 * stream of readers cannot starve a writer. */
bool _zuq_async_read_trylock(struct zuq_async_lock *lock)
{
	if (lock->wr || !list_empty(&lock->waiters))
		return false;
	lock->rd++;
	return true;
}

/* Under waiters_lock with the lock free: grants either every reader at the
 * head of the queue up to the first writer, or that writer alone. The grant
 * is recorded before any completion runs. */
void _zuq_async_lock_collect_waiters(struct zuq_async_lock *lock, struct list_head *waiters)
{
	struct zuq_async_lock_waiter *iter, *tmp;

	list_for_each_entry_safe(iter, tmp, &lock->waiters, list)
	{
		// With R1, R2, W, R3 queued, rd becomes 2, the walk stops at W and R3 stays behind it.
		// With W, R1 queued, rd is still 0, so wr becomes 1 and W moves alone.
		if (iter->write_lock) {
			if (!lock->rd) {
				lock->wr = 1;
				list_move_tail(&iter->list, waiters);
			}
			break;
		}
		lock->rd++;
		list_move_tail(&iter->list, waiters);
	}
}

/* Outside waiters_lock. */
void _zuq_async_lock_run_waiters(struct list_head *waiters, int status)
{
	struct zuq_async_lock_waiter *iter, *tmp;

	// The list is private to the caller and the spinlock is free, so a completion may take or
	// release the lock itself. The safe walk has read the next entry before this one is freed.
	list_for_each_entry_safe(iter, tmp, waiters, list)
	{
		list_del(&iter->list);
		iter->cmpl(iter, status);
		env_vfree(iter);
	}
}

void _zuq_async_lock_do(zuq_async_lock_waiter_t waiter, bool write)
{
	struct zuq_async_lock *lock = waiter->lock;
	bool locked;

	env_spinlock_lock(&lock->waiters_lock);
	locked = write ? _zuq_async_trylock(lock) : _zuq_async_read_trylock(lock);
	if (!locked) {
		waiter->write_lock = write;
		// Once the spinlock is dropped, a release on another thread may complete and free this
		// waiter, so the code below looks only at the local flag.
		list_add_tail(&waiter->list, &lock->waiters);
	}
	env_spinlock_unlock(&lock->waiters_lock);

	if (locked) {
		waiter->cmpl(waiter, 0);
		env_vfree(waiter);
	}
}

/* Under waiters_lock, leaves it released. */
void _zuq_async_lock_hand_over(struct zuq_async_lock *lock)
{
	struct list_head waiters;

	INIT_LIST_HEAD(&waiters);
	_zuq_async_lock_collect_waiters(lock, &waiters);
	env_spinlock_unlock(&lock->waiters_lock);

	_zuq_async_lock_run_waiters(&waiters, 0);
}

} // namespace

int zuq_async_lock_init(struct zuq_async_lock *lock, uint32_t waiter_priv_size)
{
	int result = env_spinlock_init(&lock->waiters_lock);

	if (result)
		return result;

	INIT_LIST_HEAD(&lock->waiters);
	lock->rd = 0;
	lock->wr = 0;
	lock->waiter_priv_size = waiter_priv_size;
	return 0;
}

namespace
{

/* Unlinks every queued waiter into waiters. */
void _zuq_async_lock_take_waiters(struct zuq_async_lock *lock, struct list_head *waiters)
{
	env_spinlock_lock(&lock->waiters_lock);
	// Taking from the head and adding at the tail keeps arrival order.
	while (!list_empty(&lock->waiters))
		list_move_tail(lock->waiters.next, waiters);
	env_spinlock_unlock(&lock->waiters_lock);
}

} // namespace

void zuq_async_lock_fail_waiters(struct zuq_async_lock *lock)
{
	struct list_head waiters;

	INIT_LIST_HEAD(&waiters);
	// The counters stay as they are, and a request queued by one of the completions is not failed,
	// since the list was detached before they run.
	_zuq_async_lock_take_waiters(lock, &waiters);
	_zuq_async_lock_run_waiters(&waiters, -ZUQ_ERR_NO_LOCK);
}

void zuq_async_lock_deinit(struct zuq_async_lock *lock)
{
	struct list_head waiters;

	INIT_LIST_HEAD(&waiters);
	_zuq_async_lock_take_waiters(lock, &waiters);

	// The spinlock is gone before the completions run, so they cannot call back into the lock.
	env_spinlock_destroy(&lock->waiters_lock);

	_zuq_async_lock_run_waiters(&waiters, -ZUQ_ERR_NO_LOCK);
}

zuq_async_lock_waiter_t zuq_async_lock_new_waiter(struct zuq_async_lock *lock,
                                                  zuq_async_lock_end_t cmpl)
{
	zuq_async_lock_waiter_t waiter;

	// One allocation holds the waiter and its private area, whose size was fixed for the whole
	// lock at initialisation.
	waiter = (zuq_async_lock_waiter_t)env_vmalloc(sizeof(*waiter) + lock->waiter_priv_size);
	if (!waiter)
		return NULL;

	waiter->lock = lock;
	waiter->cmpl = cmpl;
	return waiter;
}

zuq_async_lock_t zuq_async_lock_waiter_get_lock(zuq_async_lock_waiter_t waiter)
{
	return waiter->lock;
}

void *zuq_async_lock_waiter_get_priv(zuq_async_lock_waiter_t waiter)
{
	return waiter + 1;
}

void zuq_async_lock(zuq_async_lock_waiter_t waiter)
{
	_zuq_async_lock_do(waiter, true);
}

void zuq_async_read_lock(zuq_async_lock_waiter_t waiter)
{
	_zuq_async_lock_do(waiter, false);
}

int zuq_async_trylock(struct zuq_async_lock *lock)
{
	bool locked;

	env_spinlock_lock(&lock->waiters_lock);
	locked = _zuq_async_trylock(lock);
	env_spinlock_unlock(&lock->waiters_lock);

	return locked ? 0 : -ZUQ_ERR_NO_LOCK;
}

int zuq_async_read_trylock(struct zuq_async_lock *lock)
{
	bool locked;

	env_spinlock_lock(&lock->waiters_lock);
	locked = _zuq_async_read_trylock(lock);
	env_spinlock_unlock(&lock->waiters_lock);

	return locked ? 0 : -ZUQ_ERR_NO_LOCK;
}

void zuq_async_unlock(struct zuq_async_lock *lock)
{
	env_spinlock_lock(&lock->waiters_lock);

	ENV_BUG_ON(lock->rd);
	ENV_BUG_ON(!lock->wr);

	// Clearing wr and choosing the successors share one spinlock hold, so no newcomer can take the
	// lock ahead of the queue.
	lock->wr = 0;
	_zuq_async_lock_hand_over(lock);
}

void zuq_async_read_unlock(struct zuq_async_lock *lock)
{
	env_spinlock_lock(&lock->waiters_lock);

	ENV_BUG_ON(!lock->rd);
	ENV_BUG_ON(lock->wr);

	// While other readers remain, nothing can be granted: the head of the queue, if there is one,
	// is a writer.
	if (--lock->rd) {
		env_spinlock_unlock(&lock->waiters_lock);
		return;
	}
	_zuq_async_lock_hand_over(lock);
}

bool zuq_async_is_locked(struct zuq_async_lock *lock)
{
	bool locked;

	env_spinlock_lock(&lock->waiters_lock);
	// The answer can be out of date by the time the caller sees it.
	locked = lock->rd || lock->wr;
	env_spinlock_unlock(&lock->waiters_lock);

	return locked;
}
