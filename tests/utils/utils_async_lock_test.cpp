/*
 * Exercises the asynchronous lock through its calls and a few looks at its rd, wr and waiters
 * fields. A request is a waiter whose completion writes an id and an error into a log; a test
 * makes a call, drains the log and compares it with the grants that call should have caused. Apart
 * from the stress test this runs on one thread, so completions run inside the call that causes
 * them and nothing has to wait. In the stress test a release in one thread may grant a waiter of
 * another, so each worker polls for its grant.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/utils_async_lock.h"

#define ALLOC_FAULT_IMPL
#include "alloc_fault.h"

namespace
{

/* What a completion saw, in call order. */
struct Event {
	int id;
	int error;
	bool operator==(const Event &o) const { return id == o.id && error == o.error; }
};

// Test data kept in the waiter's private area. The log is reached through a pointer because a
// completion is a plain function and can't capture the fixture.
struct WaiterPriv {
	int id;
	std::vector<Event> *log;
};

// Default completion. An error of 0 means the lock was granted; a queued waiter failed by deinit
// gets -ZUQ_ERR_NO_LOCK instead.
void record(zuq_async_lock_waiter_t waiter, int error)
{
	auto *p = (WaiterPriv *)zuq_async_lock_waiter_get_priv(waiter);
	p->log->push_back({p->id, error});
}

class AsyncLock : public ::testing::Test
{
      protected:
	void SetUp() override { ASSERT_EQ(zuq_async_lock_init(&lock, sizeof(WaiterPriv)), 0); }
	void TearDown() override
	{
		// A test that deinitialises the lock itself sets torn_down, so that it isn't done a second
		// time here.
		if (!torn_down)
			zuq_async_lock_deinit(&lock);
	}

	// The private area is filled before the waiter is passed to a lock call, since the completion
	// may run inside that call and reads it.
	zuq_async_lock_waiter_t waiter(int id, zuq_async_lock_end_t cmpl = record)
	{
		zuq_async_lock_waiter_t w = zuq_async_lock_new_waiter(&lock, cmpl);
		EXPECT_NE(w, nullptr);
		*(WaiterPriv *)zuq_async_lock_waiter_get_priv(w) = {id, &log};
		return w;
	}

	/* The completions that ran since the last call. */
	std::vector<Event> take()
	{
		std::vector<Event> out;
		// Swapping empties the log, so the next take() sees later completions alone. Waiters point
		// at the log member, not at its buffer, and stay valid.
		out.swap(log);
		return out;
	}

	struct zuq_async_lock lock;
	std::vector<Event> log;
	bool torn_down = false;
};

using Events = std::vector<Event>;

TEST_F(AsyncLock, GrantOnAFreeLockCompletesBeforeReturning)
{
	EXPECT_FALSE(zuq_async_is_locked(&lock));
	zuq_async_lock(waiter(1));
	EXPECT_EQ(take(), (Events{{1, 0}}));
	EXPECT_TRUE(zuq_async_is_locked(&lock));
	EXPECT_EQ(zuq_async_trylock(&lock), -ZUQ_ERR_NO_LOCK);
	EXPECT_EQ(zuq_async_read_trylock(&lock), -ZUQ_ERR_NO_LOCK);
	zuq_async_unlock(&lock);
	EXPECT_FALSE(zuq_async_is_locked(&lock));

	zuq_async_read_lock(waiter(2));
	zuq_async_read_lock(waiter(3));
	EXPECT_EQ(take(), (Events{{2, 0}, {3, 0}}));
	EXPECT_EQ(lock.rd, 2u);
	zuq_async_read_unlock(&lock);
	zuq_async_read_unlock(&lock);
	EXPECT_FALSE(zuq_async_is_locked(&lock));
}

/* A scenario: each step requests or releases, and lists the completions
 * that must run during it, in order. */
enum Op { TRY_WR, TRY_RD, LOCK_WR, LOCK_RD, UNLOCK_WR, UNLOCK_RD };

// grants is compared with the whole log after the step, so an empty list asserts that nothing
// completed.
struct Step {
	Op op;
	int id_or_result; /* waiter id for LOCK_*, expected result for TRY_* */
	Events grants;
};

struct Scenario {
	const char *name;
	std::vector<Step> steps;
	bool locked_at_end;
};

void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.name;
}

class AsyncLockScenario : public AsyncLock, public ::testing::WithParamInterface<Scenario>
{
};

TEST_P(AsyncLockScenario, GrantsInArrivalOrder)
{
	const Scenario &s = GetParam();

	for (size_t i = 0; i < s.steps.size(); i++) {
		const Step &st = s.steps[i];
		switch (st.op) {
		case TRY_WR:
			EXPECT_EQ(zuq_async_trylock(&lock), st.id_or_result) << "step " << i;
			break;
		case TRY_RD:
			EXPECT_EQ(zuq_async_read_trylock(&lock), st.id_or_result) << "step " << i;
			break;
		case LOCK_WR:
			zuq_async_lock(waiter(st.id_or_result));
			break;
		case LOCK_RD:
			zuq_async_read_lock(waiter(st.id_or_result));
			break;
		case UNLOCK_WR:
			zuq_async_unlock(&lock);
			break;
		case UNLOCK_RD:
			zuq_async_read_unlock(&lock);
			break;
		}
		EXPECT_EQ(take(), st.grants) << "step " << i;
		EXPECT_LE(lock.wr, 1u);
		EXPECT_FALSE(lock.rd && lock.wr) << "step " << i;
		// A waiter left queued on a free lock would have no later release to grant it, so the
		// queue must be empty here.
		if (!lock.rd && !lock.wr) {
			EXPECT_TRUE(list_empty(&lock.waiters)) << "step " << i;
		}
	}
	EXPECT_EQ(zuq_async_is_locked(&lock), s.locked_at_end);
}

constexpr int BUSY = -ZUQ_ERR_NO_LOCK;

// In the first scenario the write lock is held while reader 1, writer 2 and reader 3 queue. The
// release grants 1 alone, because 3 may not pass the writer ahead of it. In the second, readers 1
// and 2 are neighbours at the head, so one release grants both, and writer 3 has to wait for both
// read unlocks.
const Scenario scenarios[] = {
        {"ReaderWriterReaderBehindWriter",
         {{TRY_WR, 0, {}},
          {LOCK_RD, 1, {}},
          {LOCK_WR, 2, {}},
          {LOCK_RD, 3, {}},
          {UNLOCK_WR, 0, {{1, 0}}},
          {UNLOCK_RD, 0, {{2, 0}}},
          {UNLOCK_WR, 0, {{3, 0}}},
          {UNLOCK_RD, 0, {}}},
         false},
        {"ReadersAtTheHeadAreGrantedTogether",
         {{TRY_WR, 0, {}},
          {LOCK_RD, 1, {}},
          {LOCK_RD, 2, {}},
          {LOCK_WR, 3, {}},
          {UNLOCK_WR, 0, {{1, 0}, {2, 0}}},
          {UNLOCK_RD, 0, {}},
          {UNLOCK_RD, 0, {{3, 0}}},
          {UNLOCK_WR, 0, {}}},
         false},
        {"QueuedWriterHoldsBackNewReaders",
         {{TRY_RD, 0, {}},
          {TRY_RD, 0, {}},
          {LOCK_WR, 1, {}},
          {TRY_RD, BUSY, {}},
          {LOCK_RD, 2, {}},
          {UNLOCK_RD, 0, {}},
          {UNLOCK_RD, 0, {{1, 0}}},
          {UNLOCK_WR, 0, {{2, 0}}}},
         true},
        {"WriteTryFailsWhileReadersHold",
         {{LOCK_RD, 1, {{1, 0}}},
          {TRY_WR, BUSY, {}},
          {TRY_RD, 0, {}},
          {UNLOCK_RD, 0, {}},
          {TRY_WR, BUSY, {}},
          {UNLOCK_RD, 0, {}},
          {TRY_WR, 0, {}},
          {TRY_WR, BUSY, {}},
          {TRY_RD, BUSY, {}}},
         true},
        {"WritersOneByOne",
         {{LOCK_WR, 1, {{1, 0}}},
          {LOCK_WR, 2, {}},
          {LOCK_WR, 3, {}},
          {UNLOCK_WR, 0, {{2, 0}}},
          {UNLOCK_WR, 0, {{3, 0}}},
          {UNLOCK_WR, 0, {}}},
         false},
        {"HandOverLeavesTheLockHeld",
         {{LOCK_WR, 1, {{1, 0}}}, {LOCK_RD, 2, {}}, {UNLOCK_WR, 0, {{2, 0}}}},
         true},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, AsyncLockScenario, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AsyncLock, DeinitFailsQueuedWaitersInArrivalOrder)
{
	// Taken without a waiter, so the hold itself adds nothing to the log and the three requests
	// below must queue.
	ASSERT_EQ(zuq_async_trylock(&lock), 0);
	zuq_async_lock(waiter(1));
	zuq_async_read_lock(waiter(2));
	zuq_async_lock(waiter(3));
	EXPECT_TRUE(take().empty());

	zuq_async_lock_deinit(&lock);
	torn_down = true;
	EXPECT_EQ(take(),
	          (Events{{1, -ZUQ_ERR_NO_LOCK}, {2, -ZUQ_ERR_NO_LOCK}, {3, -ZUQ_ERR_NO_LOCK}}));
}

TEST_F(AsyncLock, PrivateAreaFollowsTheWaiterOnItsOwnLine)
{
	// The private size is set per lock at init, so this test needs a lock of its own.
	struct zuq_async_lock big;
	constexpr uint32_t priv_size = 1000;
	ASSERT_EQ(zuq_async_lock_init(&big, priv_size), 0);
	zuq_async_lock_waiter_t w = zuq_async_lock_new_waiter(&big, record);
	ASSERT_NE(w, nullptr);

	auto *priv = (uint8_t *)zuq_async_lock_waiter_get_priv(w);
	EXPECT_EQ(zuq_async_lock_waiter_get_lock(w), &big);
	EXPECT_EQ((uintptr_t)priv % 64, 0u);
	EXPECT_GT(priv, (uint8_t *)w);
	/* right behind the record: its link's line and one line of fields */
	EXPECT_EQ(priv - (uint8_t *)w, 128);
	/* the whole area is the caller's (a sanitizer build checks the bounds) */
	memset(priv, 0x5A, priv_size);
	*(WaiterPriv *)priv = {7, &log};

	// record reads the private area, so the event shows that the data written there reached the
	// completion intact.
	zuq_async_lock(w);
	EXPECT_EQ(take(), (Events{{7, 0}}));
	zuq_async_unlock(&big);
	zuq_async_lock_deinit(&big);
}

/* A completion may release the lock it was just granted, and may request it
 * again; both run with the waiter list unlocked. */
TEST_F(AsyncLock, CompletionMayUseTheLock)
{
	static struct zuq_async_lock *self;
	self = &lock;
	auto release_at_once = [](zuq_async_lock_waiter_t w, int error) {
		record(w, error);
		if (!error)
			zuq_async_unlock(zuq_async_lock_waiter_get_lock(w));
	};
	// Runs while waiter 2 holds the write lock, so the read request made here queues and completes
	// in a later unlock. The new id is 2 + 100 = 102.
	auto chain = [](zuq_async_lock_waiter_t w, int error) {
		record(w, error);
		auto *p = (WaiterPriv *)zuq_async_lock_waiter_get_priv(w);
		zuq_async_lock_waiter_t next = zuq_async_lock_new_waiter(self, record);
		*(WaiterPriv *)zuq_async_lock_waiter_get_priv(next) = {p->id + 100, p->log};
		zuq_async_read_lock(next);
	};

	ASSERT_EQ(zuq_async_trylock(&lock), 0);
	zuq_async_lock(waiter(1, release_at_once));
	zuq_async_lock(waiter(2, chain));
	// The completion of 1 unlocks from within this unlock, which grants 2 before the outer call
	// returns.
	zuq_async_unlock(&lock);
	/* 1 is granted and lets go, 2 is granted and queues a reader behind it */
	EXPECT_EQ(take(), (Events{{1, 0}, {2, 0}}));
	zuq_async_unlock(&lock);
	EXPECT_EQ(take(), (Events{{102, 0}}));
	zuq_async_read_unlock(&lock);
	EXPECT_FALSE(zuq_async_is_locked(&lock));
}

TEST_F(AsyncLock, WaiterAllocationFailureReturnsNull)
{
	test::alloc_fault_arm(1);
	zuq_async_lock_waiter_t w = zuq_async_lock_new_waiter(&lock, record);
	test::alloc_fault_disarm();
	EXPECT_EQ(w, nullptr);

	/* the lock is untouched and still serves */
	EXPECT_FALSE(zuq_async_is_locked(&lock));
	zuq_async_lock(waiter(1));
	EXPECT_EQ(take(), (Events{{1, 0}}));
	zuq_async_unlock(&lock);
}

TEST_F(AsyncLock, ReleasingAModeNotHeldIsFatal)
{
	// Each death statement runs in a re-executed child process, so the parent's lock keeps its
	// state and the ordinary unlocks below stay balanced.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_async_unlock(&lock), "BUG");
	EXPECT_DEATH(zuq_async_read_unlock(&lock), "BUG");

	ASSERT_EQ(zuq_async_read_trylock(&lock), 0);
	EXPECT_DEATH(zuq_async_unlock(&lock), "BUG");
	zuq_async_read_unlock(&lock);

	ASSERT_EQ(zuq_async_trylock(&lock), 0);
	EXPECT_DEATH(zuq_async_read_unlock(&lock), "BUG");
	zuq_async_unlock(&lock);
}

/* Threads take the lock through waiters and check, inside, that no writer
 * overlaps anyone; every request is granted exactly once. */
TEST(AsyncLockStress, ExclusionUnderContention)
{
#if defined(__SANITIZE_THREAD__)
	constexpr int kIters = 2000;
#else
	constexpr int kIters = 5000;
#endif
	constexpr int kThreads = 6;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

	struct Grant {
		std::atomic<int> calls{0};
	};
	struct zuq_async_lock lock;
	ASSERT_EQ(zuq_async_lock_init(&lock, sizeof(Grant *)), 0);

	std::atomic<int> readers{0}, writers{0}, violations{0}, missed{0};

	auto on_grant = [](zuq_async_lock_waiter_t w, int error) {
		Grant *g = *(Grant **)zuq_async_lock_waiter_get_priv(w);
		// One successful grant leaves exactly 1. A second grant gives 2 and a failure adds 1000,
		// so both fail the comparison with 1.
		g->calls.fetch_add(error ? 1000 : 1);
	};

	auto worker = [&](unsigned seed) {
		unsigned x = seed;
		for (int it = 0; it < kIters && std::chrono::steady_clock::now() < deadline; it++) {
			// The low bits of such a generator have short periods, so the choice uses bits from 16
			// up; about one request in three is a write.
			x = x * 1103515245u + 12345u;
			bool write = (x >> 16) % 3 == 0;
			Grant g;

			zuq_async_lock_waiter_t w = zuq_async_lock_new_waiter(&lock, on_grant);
			*(Grant **)zuq_async_lock_waiter_get_priv(w) = &g;
			if (write)
				zuq_async_lock(w);
			else
				zuq_async_read_lock(w);

			auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			// The grant may come from another thread's unlock, so poll, with a limit that turns a
			// lost grant into a failure and not a hang.
			while (!g.calls.load()) {
				if (std::chrono::steady_clock::now() > limit) {
					missed++;
					return;
				}
				std::this_thread::yield();
			}
			if (write) {
				// Both sides raise their own counter before reading the other's, so when a
				// reader's and a writer's counted sections overlap, at least one sees it. Counters
				// drop before the unlock, or the next holder could report a false violation.
				if (writers.fetch_add(1) != 0 || readers.load() != 0)
					violations++;
				writers.fetch_sub(1);
				zuq_async_unlock(&lock);
			} else {
				readers.fetch_add(1);
				if (writers.load() != 0)
					violations++;
				readers.fetch_sub(1);
				zuq_async_read_unlock(&lock);
			}
			if (g.calls.load() != 1)
				violations++;
		}
	};

	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++)
		threads.emplace_back(worker, 77u + i);
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(violations.load(), 0);
	EXPECT_EQ(missed.load(), 0);
	EXPECT_FALSE(zuq_async_is_locked(&lock));
	zuq_async_lock_deinit(&lock);
}

} // namespace
