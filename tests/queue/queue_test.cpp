/*
 * Exercises the engine's request queues: creation, push order, kicks to the host, handling and
 * teardown. A request is made on a queue and pushed to its front or back; the push kicks the host,
 * and whoever runs the queue takes the request off and calls its read or write step. References
 * form a chain, a request holding its queue and a queue its cache, so much of the checking is
 * about which put is the last and on which thread it happens. Most tests use pump_queue and run
 * requests by hand, which makes order and counts exact, while the threaded ones use thread_queue
 * and wait for counters with a deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "queue_test_util.h"

namespace
{

using cache_bdev::pump_queue;
using cache_bdev::thread_queue;
using namespace test;

// The members are built in order, the host context first, as the cache needs it.
class Queue : public ::testing::Test
{
      protected:
	engine_ctx host;
	metadata_cache tc{host.ctx};
	zuq_cache_t cache = tc.cache;
};

// Stands in for an operation that has to be present but whose effect does not matter.
void noop(zuq_queue_t) {}

// The operations are given in the order kick, kick_sync, stop. The first and the last are
// required; kick_sync may be null, so the complete set fails only for want of an output pointer.
TEST_F(Queue, CreateRefusesMissingOperationsAndLeavesNothing)
{
	const zuq_queue_ops no_kick = {nullptr, noop, noop};
	const zuq_queue_ops no_stop = {noop, noop, nullptr};
	const zuq_queue_ops complete = {noop, nullptr, noop};
	// A recognisable non-null value, to show that a failed create does not write to the output.
	zuq_queue_t q = reinterpret_cast<zuq_queue_t>(0x1);
	int refs = cache_refs(cache);

	EXPECT_EQ(zuq_queue_create(cache, &q, nullptr), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_queue_create(cache, &q, &no_kick), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_queue_create(cache, &q, &no_stop), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_queue_create(cache, nullptr, &complete), -ZUQ_ERR_INVAL);
	EXPECT_EQ(q, reinterpret_cast<zuq_queue_t>(0x1));
	// A create that took its cache reference before checking its arguments would show up here.
	EXPECT_EQ(cache_refs(cache), refs);
	EXPECT_EQ(listed_queues(cache), 0u);
}

TEST_F(Queue, CreateOnFrozenCacheFailsAndChangesNothing)
{
	pump_queue first;
	ASSERT_EQ(first.create(cache), 0);
	int refs = cache_refs(cache);

	// A frozen counter gives out no new references. A queue needs one on its cache, so the create
	// must fail without listing the queue.
	zuq_refcnt_freeze(&cache->refcnt.cache);
	pump_queue second;
	EXPECT_EQ(second.create(cache), -ZUQ_ERR_CACHE_NOT_AVAIL);
	EXPECT_EQ(second.queue, nullptr);
	EXPECT_EQ(listed_queues(cache), 1u);
	EXPECT_EQ(cache_refs(cache), refs);
	// The freeze is undone before the queues and the cache are taken down.
	zuq_refcnt_unfreeze(&cache->refcnt.cache);
}

TEST_F(Queue, NewQueueIsListedFirstAndEmpty)
{
	pump_queue a, b;
	ASSERT_EQ(a.create(cache), 0);
	ASSERT_EQ(b.create(cache), 0);

	// The newer queue is at the head of the cache's list.
	EXPECT_EQ(list_first_entry(&cache->io_queues, struct zuq_queue, list), b.queue);
	EXPECT_EQ(zuq_queue_get_cache(a.queue), cache);
	// pump_queue registers itself as the queue's private data, which lets the host callbacks find
	// their counters.
	EXPECT_EQ(zuq_queue_get_priv(a.queue), &a);
	EXPECT_EQ(zuq_queue_pending_io(a.queue), 0u);

	zuq_queue_run_single(a.queue); /* nothing to run: no effect */
	EXPECT_EQ(zuq_queue_pending_io(a.queue), 0u);
	EXPECT_EQ(a.counters.kicks + a.counters.sync_kicks, 0u);
}

// After 1, 2, 3 at the back the queue is 1 2 3. Pushing 10 and then 11 to the front gives 11 10 1
// 2 3, and the last push adds 4 behind them.
TEST_F(Queue, BackIsFifoFrontIsLifo)
{
	pump_queue p;
	step_log log;
	ASSERT_EQ(p.create(cache), 0);

	for (uint64_t id : {1, 2, 3})
		zuq_engine_push_req_back(logged_req(p.queue, log, id), false);
	for (uint64_t id : {10, 11})
		zuq_engine_push_req_front(logged_req(p.queue, log, id), false);
	zuq_engine_push_req_back(logged_req(p.queue, log, 4), false);

	EXPECT_EQ(zuq_queue_pending_io(p.queue), 6u);
	EXPECT_EQ(p.run(), 6u);
	EXPECT_EQ(log.order, (std::vector<uintptr_t>{11, 10, 1, 2, 3, 4}));
	EXPECT_EQ(zuq_queue_pending_io(p.queue), 0u);
}

TEST_F(Queue, StepEntryFollowsDirection)
{
	pump_queue p;
	step_log log;
	ASSERT_EQ(p.create(cache), 0);

	zuq_engine_push_req_back(logged_req(p.queue, log, 1, ZUQ_WRITE), false);
	zuq_engine_push_req_back(logged_req(p.queue, log, 2, ZUQ_READ), false);
	p.run();
	EXPECT_EQ(log.writes, 1u);
	EXPECT_EQ(log.reads, 1u);
}

// One way of pushing and what it must cause: the two counts are per push and add up to one.
struct kick_case {
	pump_queue::sync_mode mode;
	bool allow_sync;
	uint64_t kicks;
	uint64_t sync_kicks;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const kick_case &c, std::ostream *os)
{
	*os << "mode " << int(c.mode) << (c.allow_sync ? ", sync allowed" : "") << ": " << c.kicks
	    << " kicks, " << c.sync_kicks << " sync";
}

class QueueKick : public Queue, public ::testing::WithParamInterface<kick_case>
{
};

// Both push functions are tried with the same flag, hence twice the counts of one push.
TEST_P(QueueKick, OneKickPerPush)
{
	const kick_case &c = GetParam();
	pump_queue p;
	step_log log;
	ASSERT_EQ(p.create(cache, c.mode), 0);

	zuq_engine_push_req_back(logged_req(p.queue, log, 1), c.allow_sync);
	zuq_engine_push_req_front(logged_req(p.queue, log, 2), c.allow_sync);

	EXPECT_EQ(p.counters.kicks, 2 * c.kicks);
	EXPECT_EQ(p.counters.sync_kicks, 2 * c.sync_kicks);
	// The host here counts its kicks and runs nothing, so the two requests are still waiting.
	p.run();
}

// The synchronous kick needs both a host that offers it and a push that allows it. In the other
// three combinations the push falls back to the plain kick.
INSTANTIATE_TEST_SUITE_P(Rule, QueueKick,
                         ::testing::Values(kick_case{.mode = pump_queue::sync_mode::defer,
                                                     .allow_sync = true,
                                                     .kicks = 0,
                                                     .sync_kicks = 1},
                                           kick_case{.mode = pump_queue::sync_mode::defer,
                                                     .allow_sync = false,
                                                     .kicks = 1,
                                                     .sync_kicks = 0},
                                           kick_case{.mode = pump_queue::sync_mode::none,
                                                     .allow_sync = true,
                                                     .kicks = 1,
                                                     .sync_kicks = 0},
                                           kick_case{.mode = pump_queue::sync_mode::none,
                                                     .allow_sync = false,
                                                     .kicks = 1,
                                                     .sync_kicks = 0}));

TEST_F(Queue, SyncKickMayRunTheRequestInsideThePush)
{
	pump_queue p;
	step_log log;
	ASSERT_EQ(p.create(cache, pump_queue::sync_mode::inline_), 0);

	zuq_engine_push_req_back(logged_req(p.queue, log, 7), true);
	// The step has run although the test did not call run(): the kick itself ran the queue on the
	// pushing thread.
	EXPECT_EQ(log.order, (std::vector<uintptr_t>{7}));
	EXPECT_EQ(zuq_queue_pending_io(p.queue), 0u);

	zuq_engine_push_req_back(logged_req(p.queue, log, 8), false);
	// Without permission to run synchronously the same host gets a plain kick, and the request
	// waits.
	EXPECT_EQ(zuq_queue_pending_io(p.queue), 1u);
	p.run();
}

/* The request a push queues may run to its last put, and with it the
 * queue's, while the host is still inside the kick: the push keeps the
 * queue until the kick has returned. */
struct kick_lifetime {
	// The state is static because queue operations are plain function pointers and cannot carry an
	// object.
	static inline bool in_kick = false;
	static inline int stops = 0;
	static inline int stops_in_kick = 0;

	static void kick_sync(zuq_queue_t q)
	{
		in_kick = true;
		// The loop looks at the queue once more after the last request has run and dropped its
		// reference. Without the reference held by the push, that look would touch a queue already
		// gone.
		while (zuq_queue_pending_io(q))
			zuq_queue_run_single(q);
		in_kick = false;
	}
	static void stop(zuq_queue_t)
	{
		stops++;
		// Adds one if the queue is stopped while its kick is still on the stack, which must not
		// happen.
		stops_in_kick += in_kick;
	}
	static constexpr zuq_queue_ops ops = {noop, kick_sync, stop};
};

TEST_F(Queue, PushHoldsTheQueueAcrossTheKick)
{
	zuq_queue_t q;
	step_log log;
	ASSERT_EQ(zuq_queue_create(cache, &q, &kick_lifetime::ops), 0);

	zuq_request *req = logged_req(q, log, 3);
	ASSERT_NE(req, nullptr);
	/* The request's reference is the queue's last. */
	zuq_queue_put(q);
	// Reset here because static counters would carry over when the test is repeated in one
	// process.
	kick_lifetime::stops = kick_lifetime::stops_in_kick = 0;
	// Expected order: the push takes its own reference, the kick runs request 3, whose put drops
	// the request's reference, the kick returns, and the push drops the last one, which stops the
	// queue.
	zuq_engine_push_req_back(req, true);

	EXPECT_EQ(log.order, (std::vector<uintptr_t>{3}));
	EXPECT_EQ(kick_lifetime::stops, 1);
	EXPECT_EQ(kick_lifetime::stops_in_kick, 0);
	EXPECT_EQ(listed_queues(cache), 0u);
}

// What the host's handler was called with, and how often.
struct handled {
	zuq_io *io = nullptr;
	void *opaque = nullptr;
	int calls = 0;
};

TEST_F(Queue, HostHandleTakesOverTheStep)
{
	pump_queue p;
	step_log log;
	// Static so that the lambda below can use it without a capture; a lambda that captures would
	// not convert to the plain function pointer in handle.
	static handled h;
	h = {};
	ASSERT_EQ(p.create(cache), 0);

	zuq_request *req = logged_req(p.queue, log, 1);
	req->ioi.io.priv1 = &h;
	// This handler neither calls the request's step nor puts the request. The log therefore stays
	// empty, and the test has to drop the request itself at the end.
	req->ioi.io.handle = [](zuq_io *io, void *opaque) {
		h.io = io;
		h.opaque = opaque;
		h.calls++;
	};
	zuq_engine_push_req_back(req, false);
	p.run();

	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(h.io, &req->ioi.io);
	EXPECT_EQ(h.opaque, req);
	EXPECT_TRUE(log.order.empty());
	zuq_req_put(req);
}

// The extra get gives the queue two references. The first put leaves it running, listed and
// holding its cache; the second stops it once, unlists it and gives the cache reference back.
TEST_F(Queue, LastPutStopsOnceThenDropsTheCacheReference)
{
	pump_queue p;
	int refs = cache_refs(cache);
	ASSERT_EQ(p.create(cache), 0);
	EXPECT_EQ(cache_refs(cache), refs + 1);

	zuq_queue_get(p.queue);
	p.put();
	EXPECT_EQ(p.counters.stops, 0u);
	EXPECT_EQ(cache_refs(cache), refs + 1);
	EXPECT_EQ(listed_queues(cache), 1u);

	zuq_queue_put(p.queue);
	EXPECT_EQ(p.counters.stops, 1u);
	EXPECT_EQ(cache_refs(cache), refs);
	EXPECT_EQ(listed_queues(cache), 0u);
}

TEST_F(Queue, RequestsKeepTheirQueue)
{
	pump_queue p;
	step_log log;
	ASSERT_EQ(p.create(cache), 0);

	zuq_engine_push_req_back(logged_req(p.queue, log, 1), false);
	// The host's reference is gone, but the waiting request still holds the queue, so the pointer
	// used below is valid.
	p.put();
	EXPECT_EQ(p.counters.stops, 0u);

	// Running the request drops its reference, now the last, so the queue is stopped inside this
	// call.
	zuq_queue_run_single(p.queue);
	EXPECT_EQ(log.order.size(), 1u);
	EXPECT_EQ(p.counters.stops, 1u);
}

TEST_F(Queue, RunDrainsTheQueue)
{
	pump_queue p;
	std::atomic<uint64_t> ran{0};
	ASSERT_EQ(p.create(cache), 0);

	for (int i = 0; i < 300; i++) {
		zuq_request *req = zuq_req_new(p.queue, nullptr, 0, 0, ZUQ_READ);
		ASSERT_NE(req, nullptr);
		req->priv = &ran;
		req->io_if = &counted_io_if;
		zuq_engine_push_req_back(req, false);
	}
	// A single call runs until nothing is pending, unlike zuq_queue_run_single, which takes one
	// request.
	zuq_queue_run(p.queue);
	EXPECT_EQ(ran, 300u);
	EXPECT_EQ(zuq_queue_pending_io(p.queue), 0u);
}

/* The host lets go of a queue while requests still wait on it: the last
 * request's put stops the queue from a runner thread, which must then
 * leave the queue alone. */
TEST_F(Queue, LastPutFromARunnerThread)
{
	// Declared outside the block so that the counter outlives tq, whose runner threads add to it.
	std::atomic<uint64_t> ran{0};
	int refs = cache_refs(cache);
	{
		thread_queue tq;
		ASSERT_EQ(tq.create(cache, 3), 0);
		for (int i = 0; i < 1000; i++) {
			zuq_request *req = zuq_req_new(tq.queue, nullptr, 0, 0, ZUQ_READ);
			ASSERT_NE(req, nullptr);
			req->priv = &ran;
			req->io_if = &counted_io_if;
			req->info.internal = 1;
			zuq_engine_push_req_back(req, false);
		}
		// Done while requests may still be pending; from here on the queue lives by their
		// references alone.
		tq.put();

		// The deadline turns a stop that does not come into a failed check instead of a hang.
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (tq.counters.stops == 0 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		EXPECT_EQ(tq.counters.stops, 1u);
	}
	// Stop is called before the queue gives up its cache reference, so a seen stop does not yet
	// prove that the count is back. The checks wait until tq has been destroyed.
	EXPECT_EQ(ran, 1000u);
	EXPECT_EQ(cache_refs(cache), refs);
	EXPECT_EQ(listed_queues(cache), 0u);
}

TEST_F(Queue, NullQueueIsFatal)
{
	// This style runs the test binary afresh for each death check instead of continuing from a
	// bare fork, which is unreliable once the process has other threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_queue_run_single(nullptr), "BUG");
	EXPECT_DEATH(zuq_queue_put(nullptr), "BUG");
	EXPECT_DEATH(zuq_queue_pending_io(nullptr), "BUG");
	EXPECT_DEATH(zuq_io_handle(nullptr, nullptr), "BUG");
	EXPECT_DEATH(zuq_queue_kick(nullptr, true), "BUG");
	EXPECT_DEATH(zuq_queue_get(nullptr), "BUG");
	EXPECT_DEATH(zuq_queue_get_cache(nullptr), "BUG");
	EXPECT_DEATH(zuq_queue_set_priv(nullptr, nullptr), "BUG");
}

/* Several producers push to several queues while runner threads drain
 * them, some pushes allowing the producer to run the queue itself: every
 * request runs exactly once and every queue ends empty. */
struct stress_case {
	// The runner count is per queue. With sync_inline, a push that allows it may run the queue on
	// the producer's thread, next to the runners.
	unsigned queues;
	unsigned runners;
	bool sync_inline;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const stress_case &c, std::ostream *os)
{
	*os << c.queues << " queues, " << c.runners << " runners"
	    << (c.sync_inline ? ", inline" : "");
}

class QueueStress : public Queue, public ::testing::WithParamInterface<stress_case>
{
};

// Four producers push 20000 requests each, so the counter must reach 80000: less means a lost
// request, more means one that ran twice.
TEST_P(QueueStress, EveryRequestRunsOnce)
{
	const stress_case &c = GetParam();
	constexpr unsigned producers = 4;
	constexpr unsigned per_producer = 20000;
	std::vector<std::unique_ptr<thread_queue>> queues;
	std::atomic<uint64_t> ran{0};

	for (unsigned i = 0; i < c.queues; i++) {
		// Held by pointer, so that growing the vector does not move a thread_queue whose runners
		// have already started.
		queues.push_back(std::make_unique<thread_queue>());
		ASSERT_EQ(queues.back()->create(cache, c.runners, c.sync_inline), 0);
	}

	std::vector<std::thread> threads;
	for (unsigned t = 0; t < producers; t++) {
		threads.emplace_back([&, t] {
			for (unsigned i = 0; i < per_producer; i++) {
				// Each producer starts at a different offset and moves on with every request, so
				// the producers keep meeting on the same queues.
				zuq_queue_t q = queues[(t + i) % c.queues]->queue;
				zuq_request *req;
				/* An empty pool means the runners are behind. */
				while (!(req = zuq_req_new(q, nullptr, 0, 0, ZUQ_READ)))
					std::this_thread::yield();
				req->priv = &ran;
				req->io_if = &counted_io_if;
				req->info.internal = 1;
				// One request in three goes to the front, and every odd one allows a synchronous
				// kick. The two patterns repeat together every six requests, which covers all four
				// combinations.
				if (i % 3)
					zuq_engine_push_req_back(req, i % 2);
				else
					zuq_engine_push_req_front(req, i % 2);
			}
		});
	}
	for (auto &t : threads)
		t.join();

	/* The runners finish what the producers left. */
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	// Joining the producers shows that everything was pushed, not that it has run.
	while (ran < uint64_t(producers) * per_producer &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::microseconds(100));

	EXPECT_EQ(ran, uint64_t(producers) * per_producer);
	for (auto &q : queues)
		EXPECT_EQ(zuq_queue_pending_io(q->queue), 0u);
}

// The mixes cover one runner on one queue, several runners competing for one queue, and several
// queues where producers also run requests themselves.
INSTANTIATE_TEST_SUITE_P(
        Mixes, QueueStress,
        ::testing::Values(stress_case{.queues = 1, .runners = 1, .sync_inline = false},
                          stress_case{.queues = 1, .runners = 4, .sync_inline = false},
                          stress_case{.queues = 3, .runners = 2, .sync_inline = true},
                          stress_case{.queues = 8, .runners = 1, .sync_inline = true}));

} // namespace
