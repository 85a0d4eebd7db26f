#include "utils/utils_replacing.h"

#include "engine/engine_common.h"
#include "zuq_cache_priv.h"
#include "zuq_request.h"

namespace
{

/* The parked flushes are linked through their queue link, unused while
 * they are off every queue. */
struct zuq_request *_zuq_parked_next(struct zuq_request *req)
{
	return reinterpret_cast<struct zuq_request *>(req->list.next);
}

struct zuq_request *_zuq_parked(long v)
{
	return reinterpret_cast<struct zuq_request *>(v);
}

void _zuq_replacing_wake(struct zuq_replacing *r)
{
	long head = env_atomic64_read(&r->parked);
	long seen;

	while ((seen = env_atomic64_cmpxchg(&r->parked, head, 0)) != head)
		head = seen;

	struct zuq_request *req = _zuq_parked(head);

	while (req) {
		struct zuq_request *next = _zuq_parked_next(req);

		zuq_engine_push_req_back(req, false);
		req = next;
	}
}

/* Whether the generation the flush waits for has ended; false with the
 * slot to watch. Once the flush has moved the epoch on, it waits for the
 * generation that was current when it began; before that, for the one
 * before it, which must end first. */
bool _zuq_replacing_ended(struct zuq_replacing *r, struct zuq_request *flush, int *slot)
{
	while (!flush->replace_waiting) {
		unsigned g = unsigned(env_atomic_read(&r->epoch));

		*slot = int((g + 1) & 1);
		if (env_atomic_read(&r->count[*slot]))
			return false;
		if (env_atomic_cmpxchg(&r->epoch, int(g), int(g + 1)) == int(g)) {
			flush->replace_gen = g;
			flush->replace_waiting = 1;
		}
	}

	/* Moving the epoch past the flush's own step needed its generation
	 * ended. */
	if (unsigned(env_atomic_read(&r->epoch)) != flush->replace_gen + 1)
		return true;
	*slot = int(flush->replace_gen & 1);
	return !env_atomic_read(&r->count[*slot]);
}

} // namespace

void zuq_replacing_begin(struct zuq_request *req)
{
	struct zuq_replacing *r = &req->cache->replacing;

	if (req->replacing)
		return;
	int slot = env_atomic_read(&r->epoch) & 1;
	env_atomic_inc(&r->count[slot]);
	req->replacing = uint8_t(slot + 1);
}

void zuq_replacing_end(struct zuq_request *req)
{
	struct zuq_replacing *r = &req->cache->replacing;
	int slot = req->replacing - 1;

	req->replacing = 0;
	if (!env_atomic_dec_return(&r->count[slot]))
		_zuq_replacing_wake(r);
}

bool zuq_replacing_flush_ready(struct zuq_request *flush)
{
	struct zuq_replacing *r = &flush->cache->replacing;
	int slot;

	if (_zuq_replacing_ended(r, flush, &slot))
		return true;

	/* Parked, then checked again: a count that reached 0 before the flush
	 * was parked has woken nobody. */
	long head = env_atomic64_read(&r->parked);
	long seen;

	for (;;) {
		flush->list.next = reinterpret_cast<struct list_head *>(_zuq_parked(head));
		seen = env_atomic64_cmpxchg(&r->parked, head, reinterpret_cast<long>(flush));
		if (seen == head)
			break;
		head = seen;
	}
	if (!env_atomic_read(&r->count[slot]))
		_zuq_replacing_wake(r);
	return false;
}
