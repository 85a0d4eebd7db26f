/* Parallel jobs. */
#include "utils/utils_parallelize.h"

#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_env.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"

struct zuq_parallelize {
	zuq_cache_t cache;
	zuq_parallelize_handle_t handle;
	zuq_parallelize_finish_t finish;
	void *priv;
	unsigned int shards_cnt;
	env_atomic remaining;
	env_atomic error;
	struct zuq_request *reqs[];
};

namespace
{

int _zuq_parallelize_hndl(struct zuq_request *req)
{
	auto *parallelize = static_cast<struct zuq_parallelize *>(req->priv);
	int error;

	error = parallelize->handle(parallelize, parallelize->priv,
	                            static_cast<unsigned int>(req->byte_position),
	                            parallelize->shards_cnt);

	/* The first failure in the order shards end is the one reported. */
	env_atomic_cmpxchg(&parallelize->error, 0, error);

	if (!env_atomic_dec_and_test(&parallelize->remaining))
		return 0;

	parallelize->finish(parallelize, parallelize->priv, env_atomic_read(&parallelize->error));
	return 0;
}

constexpr struct zuq_io_if _io_if_parallelize = {
        .read = _zuq_parallelize_hndl,
        .write = _zuq_parallelize_hndl,
        .name = NULL,
};

int _zuq_parallelize_put_queue(struct zuq_request *req)
{
	auto queue = static_cast<zuq_queue_t>(req->priv);

	req->io_queue = NULL;
	zuq_req_put(req);
	zuq_queue_put(queue);
	return 0;
}

constexpr struct zuq_io_if _io_if_put_queue = {
        .read = _zuq_parallelize_put_queue,
        .write = _zuq_parallelize_put_queue,
        .name = NULL,
};

/* A queue the host has let go of meanwhile gets its last put, and with it
 * the host's stop, from the management queue: the job may end on that
 * queue's own thread, which a host's stop may wait for. */
void _zuq_parallelize_put_req(struct zuq_request *req)
{
	zuq_queue_t queue = req->io_queue;
	zuq_queue_t mngt = req->cache->mngt_queue;

	if (!mngt || queue == mngt) {
		zuq_req_put(req);
		return;
	}
	if (zuq_queue_try_put(queue)) {
		/* The request's reference on its queue, dropped here. */
		req->io_queue = NULL;
		zuq_req_put(req);
		return;
	}
	req->io_queue = mngt;
	req->priv = queue;
	req->io_if = &_io_if_put_queue;
	zuq_engine_push_req_front(req, false);
}

void _zuq_parallelize_put_reqs(struct zuq_parallelize *parallelize, unsigned int count)
{
	while (count--)
		_zuq_parallelize_put_req(parallelize->reqs[count]);
}

} // namespace

int zuq_parallelize_create(zuq_parallelize_t *parallelize, zuq_cache_t cache,
                           unsigned int shards_cnt, uint32_t priv_size,
                           zuq_parallelize_handle_t handle, zuq_parallelize_finish_t finish)
{
	struct zuq_parallelize *tmp;
	zuq_queue_t queue;
	unsigned int queues_cnt;
	unsigned int i;
	size_t size;

	/* A job belongs to a management operation: no management queue, or no
	 * queue at all, means no operation could be waiting for it. */
	if (!cache->mngt_queue)
		return -ZUQ_ERR_INVAL;

	zuq_cache_io_queues_lock(cache);

	/* Queues on their way out (count 0, waiting to be unlinked) take no
	 * shard. */
	queues_cnt = 0;
	for_each_io_queue(cache, queue) queues_cnt += env_atomic_read(&queue->ref_count) > 0;

	if (!queues_cnt) {
		zuq_cache_io_queues_unlock(cache);
		return -ZUQ_ERR_INVAL;
	}

	if (!shards_cnt)
		shards_cnt = queues_cnt;

	size = sizeof(*tmp) + shards_cnt * sizeof(tmp->reqs[0]);
	tmp = static_cast<struct zuq_parallelize *>(
	        env_vzalloc(size + ZUQ_PARALLELIZE_ALIGNMENT + priv_size));
	if (!tmp) {
		zuq_cache_io_queues_unlock(cache);
		return -ZUQ_ERR_NO_MEM;
	}

	if (priv_size) {
		uintptr_t end = reinterpret_cast<uintptr_t>(tmp) + size;

		tmp->priv = reinterpret_cast<void *>((end + ZUQ_PARALLELIZE_ALIGNMENT - 1) &
		                                     ~uintptr_t(ZUQ_PARALLELIZE_ALIGNMENT - 1));
	}

	tmp->cache = cache;
	tmp->handle = handle;
	tmp->finish = finish;
	tmp->shards_cnt = shards_cnt;
	env_atomic_set(&tmp->remaining, shards_cnt);
	env_atomic_set(&tmp->error, 0);

	/* Shard i goes to queue i mod Q, in list order. */
	i = 0;
	while (i < shards_cnt) {
		unsigned int pass_first = i;

		for_each_io_queue(cache, queue)
		{
			struct zuq_request *req;

			if (i >= shards_cnt)
				break;

			/* A walk must not revive a queue whose last put is
			 * waiting for this lock to unlink it. */
			if (!zuq_queue_try_get(queue))
				continue;

			req = zuq_req_new(queue, NULL, 0, 0, ZUQ_READ);
			if (!req) {
				zuq_cache_io_queues_unlock(cache);
				zuq_queue_put(queue);
				_zuq_parallelize_put_reqs(tmp, i);
				env_vfree(tmp);
				return -ZUQ_ERR_NO_MEM;
			}
			/* Not the last: the request holds the queue now. */
			zuq_queue_put(queue);

			req->info.internal = true;
			req->io_if = &_io_if_parallelize;
			req->byte_position = i;
			req->priv = tmp;
			tmp->reqs[i++] = req;
		}

		/* Every queue counted above has gone meanwhile. */
		if (i == pass_first) {
			zuq_cache_io_queues_unlock(cache);
			_zuq_parallelize_put_reqs(tmp, i);
			env_vfree(tmp);
			return -ZUQ_ERR_INVAL;
		}
	}

	zuq_cache_io_queues_unlock(cache);

	*parallelize = tmp;
	return 0;
}

void zuq_parallelize_run(zuq_parallelize_t parallelize)
{
	/* Once the last shard is queued the job may finish and be destroyed on
	 * another thread: nothing of it is read after that push. */
	unsigned int shards_cnt = parallelize->shards_cnt;
	unsigned int i;

	for (i = 0; i < shards_cnt; i++)
		zuq_engine_push_req_front(parallelize->reqs[i], false);
}

void zuq_parallelize_destroy(zuq_parallelize_t parallelize)
{
	_zuq_parallelize_put_reqs(parallelize, parallelize->shards_cnt);
	env_vfree(parallelize);
}

void *zuq_parallelize_get_priv(zuq_parallelize_t parallelize)
{
	return parallelize->priv;
}

void zuq_parallelize_set_priv(zuq_parallelize_t parallelize, void *priv)
{
	parallelize->priv = priv;
}
