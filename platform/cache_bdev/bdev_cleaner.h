/* The host's cleaner driver: one per cache from the engine's cleaner init
 * to its stop. It runs zuq_cleaner_run on the queue the host chose for the
 * cache, again after the interval each run returns, and at once when the
 * engine kicks it. A timer thread does this; in manual mode nothing runs
 * until run_once is called, for tests that need exact orderings. */
#ifndef CACHE_BDEV_CLEANER_H
#define CACHE_BDEV_CLEANER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zuq/zuq_cleaner.h"
#include "zuq/zuq_ctx.h"

namespace cache_bdev
{

enum class cleaner_mode {
	manual, /* runs only through run_once */
	timer,  /* a thread runs it when due or kicked */
};

/* Where and how the cache's cleaner is to be driven; read by the cleaner's
 * init, so set before the attach or load. A cache without it gets a manual
 * driver without a queue: nothing cleans it until a test runs it. */
void cleaner_configure(zuq_cache_t cache, zuq_queue_t queue, cleaner_mode mode);

/* Forgets the configuration (the cache is going away). */
void cleaner_unconfigure(zuq_cache_t cache);

class cleaner_driver
{
      public:
	/* Interval meaning "no further run until kicked". */
	static constexpr uint32_t no_further_run = 0xffffffffu;

	cleaner_driver(zuq_cleaner_t cleaner, zuq_queue_t queue, cleaner_mode mode);
	/* Stops the timer thread; no run may be in flight. */
	~cleaner_driver();
	cleaner_driver(const cleaner_driver &) = delete;
	cleaner_driver &operator=(const cleaner_driver &) = delete;

	/* The driver of a cache, between its cleaner's init and stop. */
	static cleaner_driver *of(zuq_cache_t cache);

	/* Manual mode: one run on queue (the configured one when NULL); its
	 * completion may come later, from the queue's work. */
	void run_once(zuq_queue_t queue = nullptr);

	void kick();

	/* What the engine has done with the driver so far. */
	uint64_t runs() const;
	uint64_t completions() const;
	uint64_t kicks() const;
	uint32_t last_interval() const;
	bool kicked() const;

	/* Timer mode: waits until the driver has completed a run that reported
	 * interval, or until timeout; whether it did. */
	bool wait_for_interval(uint32_t interval, std::chrono::milliseconds timeout);

	static const zuq_cleaner_ops &ops();

      private:
	static void end(zuq_cleaner_t cleaner, uint32_t interval);
	void thread_main();

	zuq_cleaner_t cleaner_;
	zuq_queue_t queue_;
	cleaner_mode mode_;

	mutable std::mutex mutex_;
	std::condition_variable cv_;
	bool stopping_ = false;
	bool in_run_ = false;
	bool kicked_ = false;
	uint64_t runs_ = 0;
	uint64_t completions_ = 0;
	uint64_t kicks_ = 0;
	uint32_t last_interval_ = 0;
	std::chrono::steady_clock::time_point due_;
	std::thread thread_;
};

} // namespace cache_bdev

#endif /* CACHE_BDEV_CLEANER_H */
