/* Parallel jobs: shards spread over the cache's queues in list order, the
 * first error reported, one finish after the last shard. */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "bdev_queue.h"
#include "cache_fixture.h"
#include "engine_cache.h"
#include "utils/utils_parallelize.h"

namespace
{

using test::engine_cache;
using test::engine_cache_options;

/* What a job's shards did; the job's private area points here. */
struct job_log {
	std::vector<unsigned> shards; /* in the order they ran */
	std::vector<int> results;     /* by shard id; 0 when not given */
	unsigned shards_cnt = 0;
	int finishes = 0;
	int finish_error = INT_MIN;
	size_t shards_before_finish = 0;
};

// The job allocates its private area itself, so the area holds just a pointer to a log owned by
// the test.
struct job_priv {
	job_log *log;
};

// Records the call and returns the result planned for this shard, or 0 when none was given.
int handle(zuq_parallelize_t, void *priv, unsigned shard_id, unsigned shards_cnt)
{
	job_log *l = static_cast<job_priv *>(priv)->log;

	l->shards.push_back(shard_id);
	l->shards_cnt = shards_cnt;
	return shard_id < l->results.size() ? l->results[shard_id] : 0;
}

// Destroys the job as its last step, because the private area must not be used afterwards. The log
// lives outside the job and stays readable, and tests that run a job must not destroy it again.
void finish(zuq_parallelize_t job, void *priv, int error)
{
	job_log *l = static_cast<job_priv *>(priv)->log;

	l->finishes++;
	l->finish_error = error;
	l->shards_before_finish = l->shards.size();
	zuq_parallelize_destroy(job);
}

// Returns a job that is ready but not yet running. The log pointer has to be in place before the
// run, since both callbacks follow it.
zuq_parallelize_t make_job(engine_cache &ec, unsigned shards, job_log &log)
{
	zuq_parallelize_t job = nullptr;

	EXPECT_EQ(zuq_parallelize_create(&job, ec.cache, shards, sizeof(job_priv), handle, finish),
	          0);
	static_cast<job_priv *>(zuq_parallelize_get_priv(job))->log = &log;
	return job;
}

/* The cache's queues in the order of its list. */
std::vector<zuq_queue_t> list_order(engine_cache &ec)
{
	std::vector<zuq_queue_t> order;
	zuq_queue_t q;

	// The list is walked under its lock, as queues can be unlinked from it by other threads.
	zuq_cache_io_queues_lock(ec.cache);
	for_each_io_queue(ec.cache, q) order.push_back(q);
	zuq_cache_io_queues_unlock(ec.cache);
	return order;
}

engine_cache_options with_queues(int io_queues)
{
	engine_cache_options o;
	o.io_queues = io_queues;
	/* Even a host that runs kick_sync at once must not run a shard
	 * inside zuq_parallelize_run. */
	o.run_sync = true;
	return o;
}

struct spread_case {
	int io_queues; /* the management queue comes on top */
	unsigned shards;
	unsigned expected_shards;
};

TEST(Parallelize, ShardsGoRoundRobinInListOrder)
{
	// Asking for 0 shards gives one per queue: three I/O queues and the management queue make 4.
	// In the second case three queues share 32 shards, so the first gets 0, 3, ... 30, the second
	// 1, 4, ... 31 and the third 2, 5, ... 29.
	const spread_case cases[] = {
	        {3, 0, 4},   /* one shard per queue */
	        {2, 32, 32}, /* 11, 11 and 10 shards */
	        {0, 5, 5},   /* all on the management queue */
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.io_queues << " I/O queues, " << c.shards << " shards");
		engine_cache ec(with_queues(c.io_queues));
		job_log log;
		std::vector<zuq_queue_t> order = list_order(ec);

		zuq_parallelize_run(make_job(ec, c.shards, log));
		// Running the job just queues the shards; none is handled until a queue is pumped.
		EXPECT_TRUE(log.shards.empty());

		std::map<zuq_queue_t, std::vector<unsigned>> ran_on;
		for (zuq_queue_t q : order) {
			// Whatever the log gains from here on was run by this queue.
			size_t before = log.shards.size();
			ec.pump_of(q).run();
			ran_on[q].assign(log.shards.begin() + before, log.shards.end());
			// The shards must not have asked for a synchronous kick.
			EXPECT_EQ(ec.pump_of(q).counters.sync_kicks.load(), 0u);
		}

		ASSERT_EQ(log.shards.size(), c.expected_shards);
		EXPECT_EQ(log.shards_cnt, c.expected_shards);
		for (size_t k = 0; k < order.size(); k++) {
			std::vector<unsigned> expected;
			// Queue k of the list gets shard k and then every shard a full round further on.
			for (unsigned i = k; i < c.expected_shards; i += order.size())
				expected.push_back(i);
			/* Pushed to the front: a queue runs its shards last first. */
			std::vector<unsigned> got(ran_on[order[k]].rbegin(),
			                          ran_on[order[k]].rend());
			EXPECT_EQ(got, expected) << "queue " << k << " of the list";
		}
		EXPECT_EQ(log.finishes, 1);
		EXPECT_EQ(log.shards_before_finish, c.expected_shards);
	}
}

TEST(Parallelize, FirstErrorToEndWinsAndFinishComesAfterTheLastShard)
{
	struct order_case {
		std::vector<int> run_queues; /* queue k of the list runs shard k */
		int expected;
	};
	// Shard 1 returns -5 and shard 2 returns -7. Which one is reported depends on the order in
	// which they end, not on their ids, and the 0 from shard 0 never replaces an error.
	const order_case cases[] = {
	        {{0, 1, 2}, -5},
	        {{2, 1, 0}, -7},
	        {{1, 0, 2}, -5},
	};

	for (const auto &c : cases) {
		// Two I/O queues and the management queue make three, so with three shards queue k holds
		// exactly shard k.
		engine_cache ec(with_queues(2));
		job_log log;
		std::vector<zuq_queue_t> order = list_order(ec);

		log.results = {0, -5, -7};
		zuq_parallelize_run(make_job(ec, 3, log));
		for (size_t i = 0; i < c.run_queues.size(); i++) {
			EXPECT_EQ(log.finishes, 0);
			ec.pump_of(order[c.run_queues[i]]).run();
		}

		EXPECT_EQ(log.finishes, 1);
		EXPECT_EQ(log.finish_error, c.expected);
		EXPECT_EQ(log.shards_before_finish, 3u);
	}
}

TEST(Parallelize, PrivateAreaIsAlignedAndZeroed)
{
	engine_cache ec;
	zuq_parallelize_t job;
	int mine;

	// The size is not a multiple of 64, so the alignment cannot come from the size.
	ASSERT_EQ(zuq_parallelize_create(&job, ec.cache, 32, 1000, handle, finish), 0);
	auto *area = static_cast<uint8_t *>(zuq_parallelize_get_priv(job));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 64, 0u);
	EXPECT_TRUE(test::all_zero(area, 1000));
	// The pointer can be replaced by one the job does not own. Destroying the job must then leave
	// that memory alone, which here is a local variable.
	zuq_parallelize_set_priv(job, &mine);
	EXPECT_EQ(zuq_parallelize_get_priv(job), &mine);
	zuq_parallelize_destroy(job);

	// With no private size there is no area, and the getter gives null.
	ASSERT_EQ(zuq_parallelize_create(&job, ec.cache, 2, 0, handle, finish), 0);
	EXPECT_EQ(zuq_parallelize_get_priv(job), nullptr);
	zuq_parallelize_destroy(job);
}

TEST(Parallelize, RefusedWithoutQueues)
{
	for (int io_queues : {0, 2}) {
		engine_cache_options o;
		o.io_queues = io_queues;
		// Without a management queue creation is refused even when I/O queues exist, and the
		// caller's job pointer stays as it was.
		o.mngt_queue = false;
		engine_cache ec(o);
		zuq_parallelize_t job = nullptr;

		EXPECT_EQ(zuq_parallelize_create(&job, ec.cache, 0, 0, handle, finish),
		          -ZUQ_ERR_INVAL);
		EXPECT_EQ(job, nullptr);
	}
}

TEST(Parallelize, CreationFailuresLeaveNothing)
{
	engine_cache ec(with_queues(2));
	zuq_parallelize_t job = nullptr;
	// Taken before any attempt, so memory left behind by a failed creation shows up as a
	// difference.
	const test::zone_usage before = test::zone_usage_now();

	// Makes the next allocation fail.
	test::alloc_fault_arm(1);
	EXPECT_EQ(zuq_parallelize_create(&job, ec.cache, 32, 64, handle, finish), -ZUQ_ERR_NO_MEM);
	test::alloc_fault_disarm();
	EXPECT_EQ(test::zone_usage_now(), before);

	/* Room for ten shard requests: the eleventh fails. */
	std::vector<struct zuq_request *> held;
	// Empties the request pool, so that the number put back afterwards is exactly what the job can
	// get.
	while (struct zuq_request *r = zuq_req_new(ec.queue(), nullptr, 0, 0, ZUQ_READ))
		held.push_back(r);
	const size_t pool = held.size();
	for (int i = 0; i < 10; i++) {
		zuq_req_put(held.back());
		held.pop_back();
	}
	EXPECT_EQ(zuq_parallelize_create(&job, ec.cache, 32, 64, handle, finish), -ZUQ_ERR_NO_MEM);
	EXPECT_EQ(job, nullptr);

	/* The ten came back. */
	for (int i = 0; i < 10; i++) {
		struct zuq_request *r = zuq_req_new(ec.queue(), nullptr, 0, 0, ZUQ_READ);
		ASSERT_NE(r, nullptr);
		held.push_back(r);
	}
	// The pool is empty again after ten requests, so the failed creation neither kept one nor
	// returned one too many.
	EXPECT_EQ(zuq_req_new(ec.queue(), nullptr, 0, 0, ZUQ_READ), nullptr);
	EXPECT_EQ(held.size(), pool);
	for (auto *r : held)
		zuq_req_put(r);
	EXPECT_EQ(test::zone_usage_now(), before);
}

/* A queue whose count has reached 0 waits for the list lock to unlink
 * itself; a job created meanwhile must not take it back from 0. */
TEST(Parallelize, DyingQueueGetsNoShard)
{
	// The callbacks do nothing, as this queue never gets any work.
	static constexpr zuq_queue_ops ops = {
	        .kick = [](zuq_queue_t) {},
	        .kick_sync = nullptr,
	        .stop = [](zuq_queue_t) {},
	};
	engine_cache ec(with_queues(1));
	// Taken before the dying queue exists, so it lists the queues that should get shards.
	std::vector<zuq_queue_t> live = list_order(ec);
	zuq_queue_t dying;
	job_log log;
	zuq_parallelize_t job = nullptr;

	ASSERT_EQ(zuq_queue_create(ec.cache, &dying, &ops), 0);

	// While this lock is held, the other thread can drop the last reference but cannot unlink the
	// queue. That keeps the queue on the list with a count of 0.
	zuq_cache_io_queues_lock(ec.cache);
	std::thread last_put([&] { zuq_queue_put(dying); });
	// Waits until the count has really reached 0; creating the job earlier would miss the case.
	while (env_atomic_read(&dying->ref_count) != 0)
		std::this_thread::yield();
	ASSERT_EQ(zuq_parallelize_create(&job, ec.cache, 0, sizeof(job_priv), handle, finish), 0);
	// Lets the other thread finish unlinking. It is joined before the job runs.
	zuq_cache_io_queues_unlock(ec.cache);
	last_put.join();

	static_cast<job_priv *>(zuq_parallelize_get_priv(job))->log = &log;
	zuq_parallelize_run(job);
	// The dying queue is not pumped, so a shard given to it would never run and the finish would
	// not come.
	for (zuq_queue_t q : live)
		ec.pump_of(q).run();
	EXPECT_EQ(log.shards_cnt, live.size());
	EXPECT_EQ(log.finishes, 1);
	EXPECT_EQ(list_order(ec), live);
}

/* ---- on the host's runner threads ---- */

struct threaded_log {
	std::atomic<int> ran{0};
	std::atomic<unsigned> seen{0}; /* a bit per shard */
	std::mutex mutex;
	std::condition_variable cv;
	int finishes = 0;
	int error = INT_MIN;
	int ran_at_finish = -1;
};

TEST(ParallelizeThreads, EveryShardRunsOnceAndFinishComesLast)
{
	test::engine_ctx host;
	zuq_cache_t cache;
	ASSERT_EQ(test::cache_fixture_start(host.ctx, "cache1", zuq_cache_line_size_4, &cache), 0);
	{
		// This block ends before the cache is stopped, so the queue objects are gone by then.
		std::vector<std::unique_ptr<cache_bdev::thread_queue>> queues;
		for (int i = 0; i < 4; i++) {
			auto q = std::make_unique<cache_bdev::thread_queue>();
			ASSERT_EQ(q->create(cache, 2), 0);
			queues.push_back(std::move(q));
		}
		// The cache's management pointer needs a reference of its own, which is put back at the
		// end of the block.
		zuq_queue_get(queues[0]->queue);
		cache->mngt_queue = queues[0]->queue;

		for (int round = 0; round < 20; round++) {
			threaded_log log;
			zuq_parallelize_t job;

			// The private area holds one pointer to this round's log. It is filled in before the
			// run, as the lambdas capture nothing.
			ASSERT_EQ(zuq_parallelize_create(
			                  &job, cache, 32, sizeof(threaded_log *),
			                  [](zuq_parallelize_t, void *priv, unsigned id, unsigned) {
				                  auto *l = *static_cast<threaded_log **>(priv);
				                  // With 32 shards, ids 0 to 31 each have a bit in the unsigned
				                  // mask.
				                  l->seen.fetch_or(1u << id);
				                  l->ran.fetch_add(1);
				                  // One shard alone fails, so the expected error does not depend
				                  // on how the threads interleave.
				                  return id == 17 ? -5 : 0;
			                  },
			                  [](zuq_parallelize_t job, void *priv, int error) {
				                  auto *l = *static_cast<threaded_log **>(priv);
				                  // The log pointer has already been copied out of the private
				                  // area, so the job can go before the log is updated.
				                  zuq_parallelize_destroy(job);
				                  std::lock_guard<std::mutex> g(l->mutex);
				                  l->finishes++;
				                  l->error = error;
				                  l->ran_at_finish = l->ran.load();
				                  // Notified with the mutex still held. Otherwise the waiter could
				                  // see the finish, end the round and destroy the condition
				                  // variable before this call.
				                  l->cv.notify_all();
			                  }),
			          0);
			*static_cast<threaded_log **>(zuq_parallelize_get_priv(job)) = &log;
			zuq_parallelize_run(job);

			std::unique_lock<std::mutex> g(log.mutex);
			log.cv.wait(g, [&] { return log.finishes > 0; });
			EXPECT_EQ(log.finishes, 1);
			EXPECT_EQ(log.error, -5);
			EXPECT_EQ(log.ran_at_finish, 32);
			// All 32 bits are set and 32 runs were counted, so no shard was skipped or run twice.
			EXPECT_EQ(log.seen.load(), 0xffffffffu);
		}

		zuq_queue_put(cache->mngt_queue);
	}
	test::cache_fixture_stop(cache);
}

} // namespace
