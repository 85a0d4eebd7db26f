#include "utils_refcnt_split.h"

#include <atomic>

namespace
{

std::atomic<unsigned> g_next_slot;

/* This thread's slot, handed out in turn on first use. */
unsigned _zuq_refcnt_split_slot()
{
	static thread_local unsigned slot =
	        g_next_slot.fetch_add(1, std::memory_order_relaxed) % ZUQ_REFCNT_SPLIT_SLOTS;

	return slot;
}

/* Locked reads: each is ordered against the other threads' takes and
 * drops on that slot, so that a drop that comes after the read of its
 * slot also sees the freeze made before the read. */
unsigned _zuq_refcnt_split_sum(struct zuq_refcnt_split *rc)
{
	unsigned sum = 0;

	for (auto &slot : rc->slot)
		sum += (unsigned)env_atomic_cmpxchg(&slot.count, 0, 0);
	return sum;
}

/* As zuq_refcnt's: one thread consumes an armed callback, and fires it only
 * if the count is still 0, else hands it back to whoever brings it there. */
void _zuq_refcnt_split_fire(struct zuq_refcnt_split *rc)
{
	while (env_atomic_cmpxchg(&rc->callback, 1, 0) == 1) {
		if (_zuq_refcnt_split_sum(rc) == 0) {
			rc->cb(rc->priv);
			return;
		}
		if (env_atomic_cmpxchg(&rc->callback, 0, 1) != 0)
			return;
		if (_zuq_refcnt_split_sum(rc) != 0)
			return;
	}
}

} // namespace

unsigned zuq_refcnt_split_thread_slot(void)
{
	return _zuq_refcnt_split_slot();
}

void zuq_refcnt_split_init(struct zuq_refcnt_split *rc)
{
	for (auto &slot : rc->slot)
		env_atomic_set(&slot.count, 0);
	env_atomic_set(&rc->freeze, 0);
	env_atomic_set(&rc->callback, 0);
	rc->cb = NULL;
}

bool zuq_refcnt_split_inc(struct zuq_refcnt_split *rc)
{
	if (env_atomic_read(&rc->freeze))
		return false;

	env_atomic_inc(&rc->slot[_zuq_refcnt_split_slot()].count);

	/* A freeze overtook the increment, and saw it or will see its undo. */
	if (env_atomic_read(&rc->freeze)) {
		zuq_refcnt_split_dec(rc);
		return false;
	}

	return true;
}

void zuq_refcnt_split_dec(struct zuq_refcnt_split *rc)
{
	env_atomic_dec(&rc->slot[_zuq_refcnt_split_slot()].count);

	/* Open, nobody waits for 0. */
	if (!env_atomic_read(&rc->freeze))
		return;

	/* Exact only while the freeze seen above holds: once it ends, takes
	 * and drops on slots already read or not yet read can make the sum
	 * anything, negative included. The callback re-sums under the freeze
	 * that armed it. */
	if (_zuq_refcnt_split_sum(rc) == 0)
		_zuq_refcnt_split_fire(rc);
}

void zuq_refcnt_split_freeze(struct zuq_refcnt_split *rc)
{
	env_atomic_inc(&rc->freeze);
}

void zuq_refcnt_split_unfreeze(struct zuq_refcnt_split *rc)
{
	int val = env_atomic_dec_return(&rc->freeze);

	ENV_BUG_ON(val < 0);
	ENV_BUG_ON(val == 0 && env_atomic_read(&rc->callback));
}

void zuq_refcnt_split_register_zero_cb(struct zuq_refcnt_split *rc, zuq_refcnt_cb_t cb, void *priv)
{
	ENV_BUG_ON(!env_atomic_read(&rc->freeze));
	ENV_BUG_ON(env_atomic_read(&rc->callback));

	/* Hold the count above zero while the callback is half armed. */
	env_atomic_inc(&rc->slot[_zuq_refcnt_split_slot()].count);
	rc->cb = cb;
	rc->priv = priv;
	/* A locked exchange publishes cb and priv to the thread that fires it. */
	env_atomic_cmpxchg(&rc->callback, 0, 1);
	zuq_refcnt_split_dec(rc);
}

bool zuq_refcnt_split_frozen(struct zuq_refcnt_split *rc)
{
	return !!env_atomic_read(&rc->freeze);
}

int zuq_refcnt_split_count(struct zuq_refcnt_split *rc)
{
	return (int)_zuq_refcnt_split_sum(rc);
}
