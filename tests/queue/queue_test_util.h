/* Requests that run an empty step and record what happened to them. */
#ifndef QUEUE_TEST_UTIL_H
#define QUEUE_TEST_UTIL_H

#include <atomic>
#include <mutex>
#include <vector>

#include "bdev_queue.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata_cache.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"

namespace test
{

/* Where a step reports: the ids of the requests it ran, in order. */
struct step_log {
	std::mutex mutex;
	std::vector<uintptr_t> order;
	std::atomic<uint64_t> reads{0};
	std::atomic<uint64_t> writes{0};
};

/* Each request's priv is its log; its byte position is its id. The step
 * ends the request. */
inline int logged_step(zuq_request *req, bool write)
{
	auto *log = static_cast<step_log *>(req->priv);
	{
		std::lock_guard<std::mutex> lock(log->mutex);
		log->order.push_back(uintptr_t(req->byte_position));
	}
	(write ? log->writes : log->reads)++;
	zuq_req_put(req);
	return 0;
}

inline int logged_read(zuq_request *req)
{
	return logged_step(req, false);
}

inline int logged_write(zuq_request *req)
{
	return logged_step(req, true);
}

inline const zuq_io_if logged_io_if = {logged_read, logged_write, "logged"};

/* Counts and ends, nothing more: the cheapest step there is. */
inline int counted_step(zuq_request *req)
{
	static_cast<std::atomic<uint64_t> *>(req->priv)->fetch_add(1, std::memory_order_relaxed);
	zuq_req_put(req);
	return 0;
}

inline const zuq_io_if counted_io_if = {counted_step, counted_step, nullptr};

inline zuq_request *logged_req(zuq_queue_t q, step_log &log, uint64_t id, int rw = ZUQ_READ)
{
	zuq_request *req = zuq_req_new(q, nullptr, id, 0, rw);
	if (req) {
		req->priv = &log;
		req->io_if = &logged_io_if;
		req->info.internal = 1;
	}
	return req;
}

inline int cache_refs(zuq_cache_t cache)
{
	return env_atomic_read(&cache->refcnt.cache.counter);
}

inline size_t listed_queues(zuq_cache_t cache)
{
	size_t n = 0;
	zuq_queue_t q;

	zuq_cache_io_queues_lock(cache);
	for_each_io_queue(cache, q) n++;
	zuq_cache_io_queues_unlock(cache);
	return n;
}

} // namespace test

#endif /* QUEUE_TEST_UTIL_H */
