/* A host that puts its I/O queues while a load runs on them: the load ends,
 * and each queue's stop comes from a thread other than the queue's own, so
 * that a host whose stop joins its queue's thread can stop it. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"
#include "zuq_queue_priv.h"

namespace
{

using namespace test;

/* One runner thread; stop joins it, as many hosts do. Joining itself would
 * hang or abort: that is noted and the runner left to end on its own. */
class joining_queue
{
      public:
	joining_queue() = default;
	joining_queue(const joining_queue &) = delete;
	joining_queue &operator=(const joining_queue &) = delete;

	~joining_queue()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stopping_ = true;
		}
		cv_.notify_all();
		if (runner_.joinable())
			runner_.join();
	}

	int create(zuq_cache_t cache)
	{
		int result = zuq_queue_create(cache, &queue, &ops);
		if (result)
			return result;
		zuq_queue_set_priv(queue, this);
		runner_ = std::thread([this] { run(); });
		return 0;
	}

	int refs() const { return env_atomic_read(&queue->ref_count); }

	/* While held the runner takes no request; held once it has let go. */
	void hold(bool held)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		held_ = held;
		generation_++;
		cv_.notify_all();
		cv_.wait(lock, [&] { return !held_ || !busy_; });
	}

	zuq_queue_t queue = nullptr;
	std::atomic<bool> stopped{false};
	std::atomic<bool> stopped_on_own_thread{false};

      private:
	static joining_queue *of(zuq_queue_t q)
	{
		return static_cast<joining_queue *>(zuq_queue_get_priv(q));
	}

	static void kick(zuq_queue_t q)
	{
		joining_queue *t = of(q);
		{
			std::lock_guard<std::mutex> lock(t->mutex_);
			t->generation_++;
		}
		t->cv_.notify_all();
	}

	static void stop(zuq_queue_t q)
	{
		joining_queue *t = of(q);
		bool own = std::this_thread::get_id() == t->runner_.get_id();
		{
			std::lock_guard<std::mutex> lock(t->mutex_);
			t->stopping_ = true;
		}
		t->cv_.notify_all();
		if (own)
			t->stopped_on_own_thread = true;
		else
			t->runner_.join();
		t->stopped = true;
	}

	static constexpr zuq_queue_ops ops = {kick, nullptr, stop};

	/* The queue is gone once stop has run: after each request the runner
	 * looks at its own state first. */
	void run()
	{
		uint64_t seen = 0;
		for (;;) {
			{
				std::unique_lock<std::mutex> lock(mutex_);
				cv_.wait(lock, [&] {
					return stopping_ || (!held_ && generation_ != seen);
				});
				if (stopping_)
					return;
				seen = generation_;
				busy_ = true;
			}
			for (;;) {
				{
					std::lock_guard<std::mutex> lock(mutex_);
					if (stopping_)
						return;
					if (held_)
						break;
				}
				if (!zuq_queue_pending_io(queue))
					break;
				zuq_queue_run_single(queue);
			}
			std::lock_guard<std::mutex> lock(mutex_);
			busy_ = false;
			cv_.notify_all();
		}
	}

	std::mutex mutex_;
	std::condition_variable cv_;
	uint64_t generation_ = 0;
	bool stopping_ = false;
	bool held_ = false;
	bool busy_ = false;
	std::thread runner_;
};

constexpr int queues = 4;

attached_cache_options options(std::shared_ptr<cache_bdev::ram_disk> disk)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 1;
	o.core_size = 4ull << 20;
	o.name = "load-queue-put";
	o.device_size = disk->size();
	o.disk = disk;
	return o;
}

TEST(LoadQueuePut, TheHostPutsItsQueuesWhileALoadRunsOnThem)
{
	/* A page an I/O: a whole-container load has more chunks than page
	 * requests, so each request runs several on its queue. */
	cache_bdev::ram_options ro;
	ro.size = 256ull << 20;
	ro.max_io_size = 4096;
	auto disk = std::make_shared<cache_bdev::ram_disk>(ro);
	{
		attached_cache a(options(disk));
		ASSERT_EQ(a.cores.size(), 1u);
		host_buffer buf(a.ctx, 4096);
		for (uint64_t addr = 0; addr < (1u << 20); addr += 3 * 4096)
			ASSERT_EQ(a.host_io(0, 0, ZUQ_WRITE, addr, 4096, buf.data), 0);
		ASSERT_EQ(a.stop(), 0);
	}

	attached_cache_options o = options(disk);
	o.cores = 0;
	o.attach = false;
	o.io_queues = 0;
	attached_cache b(o);
	/* The host's only reference on each is the creation one. */
	std::vector<std::unique_ptr<joining_queue>> q;
	for (int i = 0; i < queues; i++) {
		q.push_back(std::make_unique<joining_queue>());
		ASSERT_EQ(q.back()->create(b.cache), 0);
	}

	disk->set_deferred(true);
	zuq_volume_t volume = b.new_device_volume();
	zuq_mngt_cache_attach_config cfg = b.attach_config(volume);
	cfg.open_cores = true;
	mngt_result r;
	b.lock();
	zuq_mngt_cache_load(b.cache, &cfg, mngt_result::end, &r);

	/* Page requests on every queue, their reads in flight... */
	auto held_by_load = [&] {
		if (disk->pending() < q.size())
			return false;
		for (auto &t : q) {
			if (t->refs() < 2 || zuq_queue_pending_io(t->queue))
				return false;
		}
		return true;
	};
	/* ...and on each a request that took its next chunk, waiting. */
	auto waiting_on_each = [&] {
		for (auto &t : q) {
			if (!zuq_queue_pending_io(t->queue))
				return false;
		}
		return true;
	};
	bool ready = false;
	while (!ready && !r.calls.load()) {
		if (!held_by_load()) {
			/* Not while a queue still has a request to start. */
			bool queued = false;
			for (auto &t : q)
				queued |= zuq_queue_pending_io(t->queue) != 0;
			if (queued || !disk->complete_one())
				std::this_thread::yield();
			continue;
		}
		for (auto &t : q)
			t->hold(true);
		/* Reads still in flight: the read has not ended, nor has any
		 * other work of the load taken the queues. */
		while (!(ready = disk->pending() && waiting_on_each()) && disk->complete_one())
			;
		if (!ready) {
			/* Its requests took no chunk more: the next read. */
			for (auto &t : q)
				t->hold(false);
		}
	}
	EXPECT_TRUE(ready) << "the load ended before it read over the queues";

	/* The host lets go of its queues, the reads in flight end, and the
	 * waiting requests run on: the last request of each queue ends on the
	 * queue's own thread. */
	for (auto &t : q)
		zuq_queue_put(t->queue);
	disk->set_deferred(false);
	disk->complete_all();
	for (auto &t : q)
		t->hold(false);

	const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
	while (!r.calls.load() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	if (!r.calls.load()) {
		/* Its lock held, nothing could stop the cache. */
		ADD_FAILURE() << "the load did not end";
		std::abort();
	}
	EXPECT_EQ(r.error.load(), 0);
	zuq_mngt_cache_unlock(b.cache);
	zuq_volume_destroy(volume);

	for (auto &t : q) {
		while (!t->stopped.load() && std::chrono::steady_clock::now() < deadline)
			std::this_thread::yield();
		EXPECT_TRUE(t->stopped.load()) << "a queue was never stopped";
		EXPECT_FALSE(t->stopped_on_own_thread.load())
		        << "a queue's last put came on its own thread";
	}
	EXPECT_TRUE(zuq_cache_is_running(b.cache));
	EXPECT_EQ(b.stop(), 0);
}

} // namespace
