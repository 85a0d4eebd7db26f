/* The host's queues: what runs the engine's requests. Two ways to run
 * them: runner threads woken by every kick (the way the host really works),
 * and a pump that runs nothing until asked (exact orderings for tests). */
#ifndef CACHE_BDEV_QUEUE_H
#define CACHE_BDEV_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zuq/zuq_queue.h"

namespace cache_bdev
{

/* What the host saw of a queue. */
struct queue_counters {
	std::atomic<uint64_t> kicks{0};
	std::atomic<uint64_t> sync_kicks{0};
	std::atomic<uint64_t> stops{0};
};

/* Runs requests only when run() is called. A line of its own: each
 * thread's queue counts its kicks, and queues side by side in an array
 * would share lines between threads. */
class alignas(64) pump_queue
{
      public:
	enum class sync_mode {
		none,   /* no kick_sync operation: every push gets kick */
		defer,  /* kick_sync recorded, the request waits for run() */
		inline_ /* kick_sync runs the queue in the pushing thread */
	};

	pump_queue() = default;
	pump_queue(const pump_queue &) = delete;
	pump_queue &operator=(const pump_queue &) = delete;
	/* Puts the creation reference if it is still held. */
	~pump_queue();

	/* zuq_queue_create's result. */
	int create(zuq_cache_t cache, sync_mode mode = sync_mode::defer);

	/* Drops the creation reference. */
	void put();

	/* Runs one request; false when none waited. */
	bool run_one();

	/* Runs until the queue is empty; the number run. */
	unsigned run();

	zuq_queue_t queue = nullptr;
	queue_counters counters;

      private:
	sync_mode mode_ = sync_mode::defer;
	bool held_ = false;
	friend struct pump_queue_ops;
};

/* Runner threads that drain the queue after every kick. kick_sync either
 * runs the queue in the pushing thread or is treated as kick. */
class alignas(64) thread_queue
{
      public:
	thread_queue() = default;
	thread_queue(const thread_queue &) = delete;
	thread_queue &operator=(const thread_queue &) = delete;
	/* Puts the creation reference if it is still held, joins the runners. */
	~thread_queue();

	int create(zuq_cache_t cache, unsigned runners = 1, bool sync_inline = false);

	/* Drops the creation reference; the last put stops the runners. */
	void put();

	zuq_queue_t queue = nullptr;
	queue_counters counters;

      private:
	void runner();
	void kick();
	void stop();

	std::mutex mutex_;
	std::condition_variable cv_;
	uint64_t generation_ = 0;
	bool stopping_ = false;
	/* stop() has returned: the engine is done with this object. */
	bool stopped_ = false;
	unsigned busy_ = 0; /* runners using the queue */
	bool held_ = false;
	std::vector<std::thread> runners_;
	friend struct thread_queue_ops;
};

} // namespace cache_bdev

#endif /* CACHE_BDEV_QUEUE_H */
