#include "utils_refcnt.h"

void zuq_refcnt_init(struct zuq_refcnt *rc)
{
	env_atomic_set(&rc->counter, 0);
	env_atomic_set(&rc->freeze, 0);
	env_atomic_set(&rc->callback, 0);
	rc->cb = NULL;
}

namespace
{

/* A locked read: ordered against the other thread's decrement and flag
 * exchange, which a plain load is not. */
int _zuq_refcnt_count(struct zuq_refcnt *rc)
{
	return env_atomic_cmpxchg(&rc->counter, 0, 0);
}

/* After a decrement to 0. The exchange lets exactly one thread consume an
 * armed callback; but the zero this thread saw may be stale: a drain that
 * ended, an unfreeze, new references and a new arming can all come between
 * the decrement and the exchange. So the consumer fires only if the count
 * is still 0, and otherwise hands the callback back to whoever brings the
 * count to 0, taking it again if that happened meanwhile. */
void _zuq_refcnt_fire(struct zuq_refcnt *rc)
{
	while (env_atomic_cmpxchg(&rc->callback, 1, 0) == 1) {
		if (_zuq_refcnt_count(rc) == 0) {
			rc->cb(rc->priv);
			return;
		}
		if (env_atomic_cmpxchg(&rc->callback, 0, 1) != 0)
			return;
		if (_zuq_refcnt_count(rc) != 0)
			return;
	}
}

} // namespace

int zuq_refcnt_dec(struct zuq_refcnt *rc)
{
	int ret = env_atomic_dec_return(&rc->counter);

	ENV_BUG_ON(ret < 0);

	if (ret == 0)
		_zuq_refcnt_fire(rc);

	return ret;
}

int zuq_refcnt_try_inc(struct zuq_refcnt *rc)
{
	/* Acquired: a taker that finds the counter unfrozen sees what the
	 * unfreezer wrote before it unfroze (a new cleaning policy, say). */
	auto freeze = ENV_ATOMIC_REF(&rc->freeze);
	int ret;

	if (freeze.load(std::memory_order_acquire))
		return 0;

	ret = env_atomic_inc_return(&rc->counter);

	/* A freeze overtook the increment: the caller gives it back. */
	if (freeze.load(std::memory_order_acquire))
		return -1;

	return ret;
}

int zuq_refcnt_inc(struct zuq_refcnt *rc)
{
	int ret = zuq_refcnt_try_inc(rc);

	if (ret < 0) {
		zuq_refcnt_dec(rc);
		return 0;
	}

	return ret;
}

void zuq_refcnt_freeze(struct zuq_refcnt *rc)
{
	env_atomic_inc(&rc->freeze);
}

void zuq_refcnt_register_zero_cb(struct zuq_refcnt *rc, zuq_refcnt_cb_t cb, void *priv)
{
	ENV_BUG_ON(!env_atomic_read(&rc->freeze));
	ENV_BUG_ON(env_atomic_read(&rc->callback));

	/* Hold the count above zero while the callback is half armed. */
	env_atomic_inc(&rc->counter);
	rc->cb = cb;
	rc->priv = priv;
	/* A locked exchange publishes cb and priv to the thread that fires it. */
	env_atomic_cmpxchg(&rc->callback, 0, 1);
	zuq_refcnt_dec(rc);
}

void zuq_refcnt_unfreeze(struct zuq_refcnt *rc)
{
	int val = env_atomic_dec_return(&rc->freeze);

	ENV_BUG_ON(val < 0);
}

bool zuq_refcnt_frozen(struct zuq_refcnt *rc)
{
	return !!env_atomic_read(&rc->freeze);
}
