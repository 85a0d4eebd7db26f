/* Queueing of requests and the helpers shared by the engines. */
#include "engine/engine_common.h"

#include "engine/cache_engine.h"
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
		int now = static_cast<int>(env_ticks_to_msecs(env_get_tick_count()));

		if (env_atomic_read(&cache->last_access_ms) != now)
			env_atomic_set(&cache->last_access_ms, now);
	}

	env_spinlock_lock(&queue->io_list_lock);
	if (front)
		list_add(&req->list, &queue->io_list);
	else
		list_add_tail(&req->list, &queue->io_list);
	env_atomic_inc(&queue->io_no);
	env_spinlock_unlock(&queue->io_list_lock);

	/* The request may have run and been freed by now. */
	zuq_queue_kick(queue, allow_sync);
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
		env_atomic_dec(&queue->io_no);
		list_del(&req->list);
	}
	env_spinlock_unlock(&queue->io_list_lock);

	return req;
}

void zuq_engine_req_error_or(struct zuq_request *req, int error)
{
	static_assert(sizeof(env_atomic) == sizeof(req->error));
	/* The request keeps its error as a plain int; the environment's
	 * atomics work on the same bytes. */
	auto *atomic_error = reinterpret_cast<env_atomic *>(&req->error);
	int old = env_atomic_read(atomic_error);
	int found;

	while ((found = env_atomic_cmpxchg(atomic_error, old, old | error)) != old)
		old = found;
}

int zuq_engine_req_error(struct zuq_request *req)
{
	return env_atomic_read(reinterpret_cast<env_atomic *>(&req->error));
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
