#include "zuq_queue_priv.h"

#include <bit>
#include "concurrency/zuq_lock_check.h"

#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_request.h"
#include "zuq_seq_cutoff.h"

int zuq_queue_create(zuq_cache_t cache, zuq_queue_t *queue, const struct zuq_queue_ops *ops)
{
	struct zuq_queue *tmp_q;
	int result;

	ENV_BUG_ON(!cache);

	/* A queue without kick could never be run, one without stop would
	 * vanish unseen: the host must hear of both. */
	if (!queue || !ops || !ops->kick || !ops->stop)
		return -ZUQ_ERR_INVAL;

	result = zuq_mngt_cache_get(cache);
	if (result)
		return result;

	tmp_q = (struct zuq_queue *)env_zalloc(sizeof(*tmp_q), ENV_MEM_NORMAL);
	if (!tmp_q) {
		zuq_mngt_cache_put(cache);
		return -ZUQ_ERR_NO_MEM;
	}

	env_atomic_set(&tmp_q->io_no, 0);
	result = env_spinlock_init(&tmp_q->io_list_lock);
	if (result) {
		zuq_mngt_cache_put(cache);
		env_free(tmp_q);
		return result;
	}

	result = env_spinlock_init(&tmp_q->copies_lock);
	if (result) {
		env_spinlock_destroy(&tmp_q->io_list_lock);
		zuq_mngt_cache_put(cache);
		env_free(tmp_q);
		return result;
	}

	INIT_LIST_HEAD(&tmp_q->io_list);
	env_atomic_set(&tmp_q->ref_count, 1);
	tmp_q->cache = cache;
	tmp_q->ops = ops;

	result = zuq_queue_seq_cutoff_init(tmp_q);
	if (result) {
		env_spinlock_destroy(&tmp_q->copies_lock);
		env_spinlock_destroy(&tmp_q->io_list_lock);
		zuq_mngt_cache_put(cache);
		env_free(tmp_q);
		return result;
	}

	/* A stop that has begun puts the queues it finds listed; one that
	 * took its cache reference before the freeze but comes later would
	 * never be put. The stop sets the bit before its walk of the list. */
	zuq_cache_io_queues_lock(cache);
	if (env_bit_test(zuq_cache_state_stopping, &cache->cache_state)) {
		zuq_cache_io_queues_unlock(cache);
		zuq_queue_seq_cutoff_deinit(tmp_q);
		env_spinlock_destroy(&tmp_q->copies_lock);
		env_spinlock_destroy(&tmp_q->io_list_lock);
		zuq_mngt_cache_put(cache);
		env_free(tmp_q);
		return -ZUQ_ERR_CACHE_NOT_AVAIL;
	}
	list_add(&tmp_q->list, &cache->io_queues);
	zuq_cache_io_queues_unlock(cache);

	*queue = tmp_q;
	return 0;
}

void zuq_queue_get(zuq_queue_t queue)
{
	ENV_BUG_ON(!queue);

	env_atomic_inc(&queue->ref_count);
}

bool zuq_queue_try_get(zuq_queue_t queue)
{
	ENV_BUG_ON(!queue);

	return env_atomic_add_unless(&queue->ref_count, 1, 0);
}

bool zuq_queue_try_put(zuq_queue_t queue)
{
	ENV_BUG_ON(!queue);

	return env_atomic_add_unless(&queue->ref_count, -1, 1);
}

void zuq_queue_put(zuq_queue_t queue)
{
	zuq_cache_t cache;

	ENV_BUG_ON(!queue);

	if (env_atomic_dec_return(&queue->ref_count))
		return;

	cache = queue->cache;

	zuq_cache_io_queues_lock(cache);
	list_del(&queue->list);
	zuq_cache_io_queues_unlock(cache);

	queue->ops->stop(queue);
	zuq_queue_seq_cutoff_deinit(queue);
	for (uint32_t i = 0; i < queue->copies; i++) {
		ctx_data_munlock(cache->owner, queue->copy[i].data);
		ctx_data_free(cache->owner, queue->copy[i].data);
	}
	zuq_mngt_cache_put(cache);
	env_spinlock_destroy(&queue->copies_lock);
	env_spinlock_destroy(&queue->io_list_lock);
	env_free(queue);
}

ctx_data_t *zuq_queue_copy_get(zuq_queue_t q, uint32_t pages, uint32_t *size)
{
	zuq_ctx_t ctx = q->cache->owner;
	ctx_data_t *data = NULL;

	/* Beyond the largest kept size, exactly what is asked. */
	*size = pages > ZUQ_QUEUE_COPY_PAGES_MAX ? pages : std::bit_ceil(pages ? pages : 1);

	env_spinlock_lock(&q->copies_lock);
	for (uint32_t i = 0; i < q->copies; i++) {
		if (q->copy[i].pages != *size)
			continue;
		data = q->copy[i].data;
		q->copy[i] = q->copy[--q->copies];
		break;
	}
	env_spinlock_unlock(&q->copies_lock);
	if (data)
		return data;

	data = ctx_data_alloc(ctx, *size);
	if (data && ctx_data_mlock(ctx, data)) {
		ctx_data_free(ctx, data);
		data = NULL;
	}
	return data;
}

void zuq_queue_copy_put(zuq_queue_t q, ctx_data_t *data, uint32_t size)
{
	zuq_ctx_t ctx = q->cache->owner;
	bool kept = false;

	ctx_data_secure_erase(ctx, data);

	if (size <= ZUQ_QUEUE_COPY_PAGES_MAX) {
		env_spinlock_lock(&q->copies_lock);
		if (q->copies < ZUQ_QUEUE_COPIES_KEPT) {
			q->copy[q->copies].data = data;
			q->copy[q->copies].pages = size;
			q->copies++;
			kept = true;
		}
		env_spinlock_unlock(&q->copies_lock);
	}
	if (kept)
		return;

	ctx_data_munlock(ctx, data);
	ctx_data_free(ctx, data);
}

void zuq_io_handle(struct zuq_io *io, void *opaque)
{
	struct zuq_request *req = (struct zuq_request *)opaque;

	(void)io;
	ENV_BUG_ON(!req);

	if (req->rw)
		req->io_if->write(req);
	else
		req->io_if->read(req);
}

void zuq_queue_run_single(zuq_queue_t q)
{
	struct zuq_request *io_req;

	ENV_BUG_ON(!q);

	io_req = zuq_engine_pop_req(q);
	if (!io_req)
		return;

	if (io_req->ioi.io.handle)
		io_req->ioi.io.handle(&io_req->ioi.io, io_req);
	else
		zuq_io_handle(&io_req->ioi.io, io_req);
}

void zuq_queue_run(zuq_queue_t q)
{
	unsigned step = 0;

	ENV_BUG_ON(!q);

	while (env_atomic_read(&q->io_no) > 0) {
		zuq_queue_run_single(q);

		if (++step == 128) {
			step = 0;
			env_schedule();
		}
	}
}

void zuq_queue_set_priv(zuq_queue_t q, void *priv)
{
	ENV_BUG_ON(!q);
	q->priv = priv;
}

void *zuq_queue_get_priv(zuq_queue_t q)
{
	ENV_BUG_ON(!q);
	return q->priv;
}

uint32_t zuq_queue_pending_io(zuq_queue_t q)
{
	ENV_BUG_ON(!q);
	return env_atomic_read(&q->io_no);
}

zuq_cache_t zuq_queue_get_cache(zuq_queue_t q)
{
	ENV_BUG_ON(!q);
	return q->cache;
}

namespace
{

/* Synchronous kicks this thread is inside. A step chain whose volume
 * completes inline and whose host runs the queue at once would go one
 * level deeper with every step: past this depth a push only kicks, and the
 * outer synchronous run takes the request, so a chain of any length runs in
 * bounded stack. */
constexpr unsigned ZUQ_QUEUE_SYNC_DEPTH_MAX = 4;
thread_local unsigned _zuq_queue_sync_depth;

} // namespace

void zuq_queue_kick(zuq_queue_t queue, bool allow_sync)
{
	ENV_BUG_ON(!queue);

	if (allow_sync && queue->ops->kick_sync &&
	    _zuq_queue_sync_depth < ZUQ_QUEUE_SYNC_DEPTH_MAX) {
		/* The host may run the request inline: holding a metadata lock here
		 * would let it deadlock on that lock. */
		zuq_lock_check_none_held("push with synchronous processing");
		_zuq_queue_sync_depth++;
		queue->ops->kick_sync(queue);
		_zuq_queue_sync_depth--;
	} else {
		queue->ops->kick(queue);
	}
}
