/*
 * Exercises a lock over numbered entries, where a request asks for a set of them to read or to
 * write. A lock call either takes the whole set at once or queues the request on its busy entries;
 * later releases hand those over, and the one that grants the last entry runs the completion.
 * TestReq plays the request and counts completions, test_cbs plugs it into the lock, and the
 * helpers lock() and unlock_all() drive both. The tests go from single hand-overs through misuse
 * and set-up failures to threads racing against a model of the holders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "alock_test_request.h"

namespace
{

/* An index that needs no entry, counted by the slow path like a cache miss. */
constexpr uint32_t NO_ENTRY = UINT32_MAX;

/* A request of the test's own lock user: a list of entries, one per index. */
struct TestReq {
	// Owned by the TestReq and freed with it. Its alock_status points into the status vector
	// below, which therefore must not be resized while the request lives.
	struct zuq_request *req;
	std::vector<uint32_t> entries;
	std::vector<uint8_t> status;
	std::atomic<int> completions{0};
	std::atomic<bool> granted{false};
	std::thread::id completed_on;

	explicit TestReq(std::vector<uint32_t> e) : entries(std::move(e))
	{
		// Zeroed memory matters: a lock call expects lock_remaining to be 0 and dies on a request
		// that still counts entries.
		req = (struct zuq_request *)calloc(1, sizeof(*req));
		req->core_line_count = (uint32_t)entries.size();
		// One bit per index, rounded up with a spare byte: 20 entries take 20 / 8 + 1 = 3 bytes,
		// and an empty list still gets one.
		status.assign(entries.size() / 8 + 1, 0);
		req->alock_status = (decltype(req->alock_status))status.data();
		// The callbacks get only the record and find the test's object through this pointer, which
		// is also why a TestReq cannot be copied.
		req->priv = this;
	}
	~TestReq() { free(req); }
	TestReq(const TestReq &) = delete;
	TestReq &operator=(const TestReq &) = delete;

	size_t marked() const
	{
		// Counts the set bits, that is the indexes held. A fully granted request has as many as
		// needed() returns, since skipped indexes are never marked.
		size_t n = 0;
		for (uint8_t b : status)
			n += __builtin_popcount(b);
		return n;
	}
	size_t needed() const
	{
		return std::count_if(entries.begin(), entries.end(),
		                     [](uint32_t e) { return e != NO_ENTRY; });
	}
};

TestReq *test_req_of(struct zuq_request *req)
{
	return (TestReq *)req->priv;
}

/* Runs inside a list spinlock: records the grant, nothing more. */
void test_cmpl(struct zuq_request *req)
{
	TestReq *t = test_req_of(req);

	t->completed_on = std::this_thread::get_id();
	t->completions.fetch_add(1);
	// Stored last and with release order: a thread that loads it with acquire also sees the two
	// fields above. The waiter may go on from here, so nothing of t may be used afterwards.
	t->granted.store(true, std::memory_order_release);
}

void release_index(struct zuq_alock *alock, struct zuq_request *req, uint32_t entry, unsigned i,
                   int rw)
{
	// The mark goes first, while the entry is still held, because the release below may pass the
	// entry on and run another request's completion on this thread before it returns.
	zuq_alock_mark_index_locked(alock, req, i, false);
	if (rw == ZUQ_WRITE)
		zuq_alock_unlock_one_wr(alock, entry);
	else
		zuq_alock_unlock_one_rd(alock, entry);
}

zuq_cache_line_t test_entry_of(struct zuq_alock *alock, struct zuq_request *req, unsigned i)
{
	(void)alock;
	return test_req_of(req)->entries[i];
}

// The lock compares entries with its own constant, so the two values must agree for an index to be
// skipped.
static_assert(NO_ENTRY == ZUQ_ALOCK_NO_ENTRY);

int test_lock_fast(struct zuq_alock *alock, struct zuq_request *req, int rw)
{
	return zuq_alock_lock_entries_fast(alock, req, rw, test_entry_of);
}

/* Lets a test act at the end of a slow path, under the lock's mutex. */
std::function<void()> g_after_slow_path;

int test_lock_slow(struct zuq_alock *alock, struct zuq_request *req, int rw,
                   zuq_req_async_lock_cb cmpl)
{
	int result = zuq_alock_lock_entries_slow(alock, req, rw, cmpl, test_entry_of, true);

	// Skipped when the slow path failed. The lock call has not yet chosen its result here, so a
	// release made by the hook can still turn a queued request into an acquired one.
	if (!result && g_after_slow_path)
		g_after_slow_path();
	return result;
}

uint32_t test_get_count(struct zuq_alock *alock, struct zuq_request *req)
{
	(void)alock;
	// Counts indexes, including those without an entry: {NO_ENTRY, 2, NO_ENTRY, 3} gives 4, though
	// only two entries are locked.
	return (uint32_t)test_req_of(req)->entries.size();
}

const struct zuq_alock_lock_cbs test_cbs = {
        .lock_entries_fast = test_lock_fast,
        .lock_entries_slow = test_lock_slow,
        .get_entries_count = test_get_count,
};

// Gives ZUQ_LOCK_ACQUIRED when all is held on return, ZUQ_LOCK_NOT_ACQUIRED when test_cmpl will
// report the grant later, or a negative error with nothing held.
int lock(struct zuq_alock *alock, TestReq &t, int rw)
{
	return rw == ZUQ_WRITE ? zuq_alock_lock_wr(alock, t.req, test_cmpl)
	                       : zuq_alock_lock_rd(alock, t.req, test_cmpl);
}

void unlock_all(struct zuq_alock *alock, TestReq &t)
{
	for (unsigned i = 0; i < t.entries.size(); i++) {
		// Only marked indexes are released, so a second call does nothing. The direction comes
		// from alock_rw, which the lock call stores, so a request must have been through one
		// first.
		if (t.entries[i] != NO_ENTRY && zuq_alock_is_index_locked(alock, t.req, i))
			release_index(alock, t.req, t.entries[i], i, (int)t.req->alock_rw);
	}
}

std::vector<uint32_t> range(uint32_t first, uint32_t count)
{
	std::vector<uint32_t> v(count);
	for (uint32_t i = 0; i < count; i++)
		v[i] = first + i;
	return v;
}

class Alock : public ::testing::Test
{
      protected:
	static constexpr uint32_t kEntries = 1024;

	void SetUp() override
	{
		ASSERT_EQ(zuq_alock_init(&alock, kEntries, "test_alock", &test_cbs, NULL), 0);
	}
	void TearDown() override
	{
		// A failed assertion can leave a test with the hook still set. It refers to that test's
		// locals and would otherwise run in the next one.
		g_after_slow_path = nullptr;
		zuq_alock_deinit(&alock);
		EXPECT_EQ(alock, nullptr);
	}

	bool idle(const std::vector<uint32_t> &entries)
	{
		// True when no entry of the set has a reader or a writer; waiters are not looked at.
		for (uint32_t e : entries) {
			if (e != NO_ENTRY && zuq_cache_line_is_used(alock, e))
				return false;
		}
		return true;
	}

	struct zuq_alock *alock = nullptr;
};

TEST_F(Alock, RequestWithoutEntriesIsAcquiredWithoutCompletion)
{
	TestReq t({NO_ENTRY, NO_ENTRY});

	// Nothing has to be waited for, so the call itself reports the grant. A completion follows
	// only a call that returned ZUQ_LOCK_NOT_ACQUIRED.
	EXPECT_EQ(lock(alock, t, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(t.completions.load(), 0);
	EXPECT_EQ(env_atomic_read(&t.req->lock_remaining), 0);
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 0u);
}

/* Two requests over entry sets; the first takes its entries on a free lock. */
struct PairCase {
	const char *name;
	int rw1;
	std::vector<uint32_t> first;
	int rw2;
	std::vector<uint32_t> second;
	int expect;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const PairCase &c, std::ostream *os)
{
	*os << c.name;
}

class AlockPair : public Alock, public ::testing::WithParamInterface<PairCase>
{
};

TEST_P(AlockPair, GrantNowOrOnRelease)
{
	const PairCase &c = GetParam();
	TestReq a(c.first), b(c.second);

	ASSERT_EQ(lock(alock, a, c.rw1), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(a.marked(), a.needed());

	ASSERT_EQ(lock(alock, b, c.rw2), c.expect);
	EXPECT_EQ(b.req->alock_rw, (uint32_t)c.rw2);
	if (c.expect == ZUQ_LOCK_NOT_ACQUIRED) {
		EXPECT_EQ(b.completions.load(), 0);
		// At least one entry is missing; the free ones may already be held.
		EXPECT_LT(b.marked(), b.needed());
		// The count is of requests, not of entries: in the reversed-set case b lacks three entries
		// and still counts once.
		EXPECT_EQ(zuq_alock_waitlist_count(alock), 1u);

		// Entries go over one at a time, and only the last one that b lacks may trigger its
		// completion.
		unlock_all(alock, a);
		/* granted by the release, on the releasing thread */
		EXPECT_EQ(b.completions.load(), 1);
		EXPECT_EQ(b.completed_on, std::this_thread::get_id());
	} else {
		EXPECT_EQ(b.completions.load(), 0);
		// b was granted by its own call, so this release must not complete it a second time.
		unlock_all(alock, a);
	}
	EXPECT_EQ(b.marked(), b.needed());
	EXPECT_EQ(env_atomic_read(&b.req->lock_remaining), 0);
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 0u);

	unlock_all(alock, b);
	EXPECT_EQ(b.marked(), 0u);
	EXPECT_TRUE(idle(c.first));
	EXPECT_TRUE(idle(c.second));
	// Checked again after b has let go, as its own release must not run the completion either.
	EXPECT_EQ(b.completions.load(), c.expect == ZUQ_LOCK_NOT_ACQUIRED ? 1 : 0);
}

// In the skipped-index case entry 2 is busy and entry 3 free, while the two empty indexes must be
// counted off too, or the request would never reach zero remaining. The last case has 20 indexes
// and so uses three status bytes; entries 110 to 119 overlap, so the second request waits on its
// indexes 0 to 9 and finds 10 to 19 free.
const PairCase pair_cases[] = {
        {"ReadReadOverlapJoinsInSlowPath",
         ZUQ_READ,
         {1, 2, 3},
         ZUQ_READ,
         {2, 3, 4},
         ZUQ_LOCK_ACQUIRED},
        {"ReadReadDisjoint", ZUQ_READ, {1, 2}, ZUQ_READ, {5, 6}, ZUQ_LOCK_ACQUIRED},
        {"ReadThenWriteOverlap", ZUQ_READ, {1, 2}, ZUQ_WRITE, {2, 3}, ZUQ_LOCK_NOT_ACQUIRED},
        {"WriteThenReadOverlap", ZUQ_WRITE, {7, 8}, ZUQ_READ, {6, 7}, ZUQ_LOCK_NOT_ACQUIRED},
        {"WriteWriteOverlap", ZUQ_WRITE, {1, 2, 3}, ZUQ_WRITE, {3, 4}, ZUQ_LOCK_NOT_ACQUIRED},
        {"WriteWriteDisjoint", ZUQ_WRITE, {1, 2, 3}, ZUQ_WRITE, {4, 5}, ZUQ_LOCK_ACQUIRED},
        {"WriteWriteSameSetReversed",
         ZUQ_WRITE,
         {9, 10, 11},
         ZUQ_WRITE,
         {11, 10, 9},
         ZUQ_LOCK_NOT_ACQUIRED},
        {"SkippedIndexesAreCounted",
         ZUQ_WRITE,
         {1, 2},
         ZUQ_WRITE,
         {NO_ENTRY, 2, NO_ENTRY, 3},
         ZUQ_LOCK_NOT_ACQUIRED},
        {"EntryIndexesBeyondOneByte", ZUQ_WRITE, range(100, 20), ZUQ_READ, range(110, 20),
         ZUQ_LOCK_NOT_ACQUIRED},
};

// The case name becomes part of the test name, so it may hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Scenarios, AlockPair, ::testing::ValuesIn(pair_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Alock, FailedFastPathGivesBackWhatItTook)
{
	TestReq holder({5});
	TestReq t({3, 4, 5, 6});

	ASSERT_EQ(lock(alock, holder, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	// The fast path is called directly, since a full lock call would go on to queue. Entry 5 at
	// index 2 is busy, so whatever was taken of 3, 4 and 6 has to be returned.
	EXPECT_EQ(test_lock_fast(alock, t.req, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_EQ(t.marked(), 0u);
	EXPECT_TRUE(idle({3, 4, 6}));
	unlock_all(alock, holder);
}

TEST_F(Alock, WritersQueuedOnOverlappingSetsAreGrantedInTurn)
{
	// A chain: w2 holds 4 and waits for 3, w3 holds 5 and waits for 4.
	TestReq w1({1, 2, 3}), w2({3, 4}), w3({4, 5});

	ASSERT_EQ(lock(alock, w1, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, w2, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	ASSERT_EQ(lock(alock, w3, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 2u);
	/* entries granted at once stay held while the rest is awaited */
	EXPECT_TRUE(zuq_alock_is_index_locked(alock, w2.req, 1));
	EXPECT_TRUE(zuq_alock_is_index_locked(alock, w3.req, 1));

	// Frees entry 3, which completes w2. w3 stays queued because w2 now owns its full set, entry 4
	// included.
	unlock_all(alock, w1);
	EXPECT_EQ(w2.completions.load(), 1);
	EXPECT_EQ(w3.completions.load(), 0);
	unlock_all(alock, w2);
	EXPECT_EQ(w3.completions.load(), 1);
	unlock_all(alock, w3);
	EXPECT_TRUE(idle(range(1, 5)));
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 0u);
}

TEST_F(Alock, ReaderQueuesBehindWaitingWriter)
{
	TestReq r1({7}), w({7}), r2({7});

	ASSERT_EQ(lock(alock, r1, ZUQ_READ), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, w, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	/* a reader does not overtake the waiting writer */
	ASSERT_EQ(lock(alock, r2, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_FALSE(zuq_alock_waitlist_is_empty(alock, 7));

	unlock_all(alock, r1);
	EXPECT_EQ(w.completions.load(), 1);
	EXPECT_EQ(r2.completions.load(), 0);
	// The entry passed straight from r1 to w, so it was not left free for a try-lock to grab.
	EXPECT_FALSE(zuq_alock_trylock_entry_wr(alock, 7));

	unlock_all(alock, w);
	EXPECT_EQ(r2.completions.load(), 1);
	EXPECT_TRUE(zuq_alock_waitlist_is_empty(alock, 7));
	unlock_all(alock, r2);
	EXPECT_TRUE(idle({7}));
}

TEST_F(Alock, WriterReleaseGrantsQueuedReadersUpToTheNextWriter)
{
	TestReq w0({9}), r1({9}), r2({9}), w({9});

	ASSERT_EQ(lock(alock, w0, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, r1, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);
	ASSERT_EQ(lock(alock, r2, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);
	// The queue on entry 9 is now r1, r2, w, and the release below must stop at w.
	ASSERT_EQ(lock(alock, w, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);

	// Both readers at the head are granted by this one release, as they can share the entry.
	unlock_all(alock, w0);
	EXPECT_EQ(r1.completions.load(), 1);
	EXPECT_EQ(r2.completions.load(), 1);
	EXPECT_EQ(w.completions.load(), 0);

	/* one of two readers leaving hands nothing over */
	unlock_all(alock, r1);
	EXPECT_EQ(w.completions.load(), 0);
	unlock_all(alock, r2);
	EXPECT_EQ(w.completions.load(), 1);
	unlock_all(alock, w);
	EXPECT_TRUE(idle({9}));
}

TEST_F(Alock, TryLocksNeverJoinReadersNorQueue)
{
	// Unlike a lock call, which joins present readers, the read try-locks succeed only on an entry
	// nobody holds.
	EXPECT_TRUE(zuq_alock_trylock_one_rd(alock, 11));
	EXPECT_FALSE(zuq_alock_trylock_one_rd(alock, 11));
	EXPECT_FALSE(zuq_alock_trylock_entry_rd_idle(alock, 11));
	EXPECT_FALSE(zuq_alock_trylock_entry_wr(alock, 11));
	EXPECT_TRUE(zuq_cache_line_is_used(alock, 11));
	// The failed attempts left no waiter behind, so the release below has nobody to hand the entry
	// to.
	EXPECT_TRUE(zuq_alock_waitlist_is_empty(alock, 11));
	zuq_alock_unlock_one_rd(alock, 11);
	EXPECT_FALSE(zuq_cache_line_is_used(alock, 11));

	EXPECT_TRUE(zuq_alock_trylock_entry_wr(alock, 11));
	EXPECT_FALSE(zuq_alock_trylock_one_rd(alock, 11));
	zuq_alock_unlock_one_wr(alock, 11);
	EXPECT_FALSE(zuq_cache_line_is_used(alock, 11));
}

TEST_F(Alock, TryLockedEntryHandsOverToQueuedRequest)
{
	TestReq t({12, 13});

	// Held without any request. Its release must look for waiters all the same, or t, which holds
	// 12 and waits for 13, would never complete.
	ASSERT_TRUE(zuq_alock_trylock_entry_wr(alock, 13));
	ASSERT_EQ(lock(alock, t, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_TRUE(zuq_cache_line_is_used(alock, 13));
	zuq_alock_unlock_one_wr(alock, 13);
	EXPECT_EQ(t.completions.load(), 1);
	unlock_all(alock, t);
	EXPECT_TRUE(idle({12, 13}));
}

TEST_F(Alock, SlowPathGrantedInFullBeforeItEndsIsAcquired)
{
	TestReq holder({20}), t({19, 20, 21});

	ASSERT_EQ(lock(alock, holder, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	/* the conflicting holder lets go while the slow path is still running */
	g_after_slow_path = [&] { unlock_all(alock, holder); };
	// t holds 19 and 21 and is queued on 20 when the hook frees it. The last grant arrives inside
	// the call, so the call returns it as acquired and the completion stays unused.
	EXPECT_EQ(lock(alock, t, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	g_after_slow_path = nullptr;

	EXPECT_EQ(t.completions.load(), 0);
	EXPECT_EQ(t.marked(), 3u);
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 0u);
	unlock_all(alock, t);
	EXPECT_TRUE(idle({19, 20, 21}));
}

TEST_F(Alock, GrantedRequestResumesOnTheReleasingThread)
{
	TestReq holder({30, 31}), t({31});
	std::thread::id releaser;

	ASSERT_EQ(lock(alock, holder, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, t, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	std::thread th([&] {
		releaser = std::this_thread::get_id();
		unlock_all(alock, holder);
	});
	// The join also makes the plain variable releaser readable here without a race.
	th.join();

	EXPECT_TRUE(t.granted.load());
	EXPECT_EQ(t.completions.load(), 1);
	EXPECT_EQ(t.completed_on, releaser);
	unlock_all(alock, t);
}

TEST_F(Alock, LockCallCanBeRepeatedAfterRelease)
{
	TestReq holder({40}), t({40, 41});

	// Rounds 0 and 2 write, round 1 reads. The same two records are used throughout, so each
	// release must leave the marks and the remaining count clear for the next call.
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(lock(alock, holder, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
		ASSERT_EQ(lock(alock, t, round % 2 ? ZUQ_READ : ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
		unlock_all(alock, holder);
		unlock_all(alock, t);
	}
	EXPECT_EQ(t.completions.load(), 3);
	EXPECT_TRUE(idle({40, 41}));
}

TEST_F(Alock, QueriesCheckTheEntryRange)
{
	// In this style the child process runs the test binary anew instead of continuing from a bare
	// fork, which matters in a program that also starts threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Valid entries are 0 to 1023, so 1024 is the first one out of range.
	EXPECT_DEATH(zuq_cache_line_is_used(alock, kEntries), "BUG");
	EXPECT_DEATH(zuq_alock_waitlist_is_empty(alock, kEntries), "BUG");
}

TEST_F(Alock, MisuseIsFatal)
{
	// Each statement below dies in a child process. Entries taken there stay free in this one, so
	// the cases do not disturb each other or TearDown.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	/* a lock call on a request still inside one */
	EXPECT_DEATH(
	        {
		        TestReq t({1});
		        env_atomic_set(&t.req->lock_remaining, 1);
		        lock(alock, t, ZUQ_WRITE);
	        },
	        "BUG");
	/* a slow path without completion */
	auto no_completion = [this] {
		TestReq holder({2});
		TestReq t({2});
		// The entry has to be busy: only a call that cannot be granted at once needs the
		// completion that is missing below.
		lock(alock, holder, ZUQ_WRITE);
		zuq_alock_lock_wr(alock, t.req, NULL);
	};
	EXPECT_DEATH(no_completion(), "BUG");
	/* releases that do not match the entry's state */
	EXPECT_DEATH(zuq_alock_unlock_one_wr(alock, 3), "BUG");
	// Nobody holds entry 3, so neither kind of release is valid for it.
	EXPECT_DEATH(zuq_alock_unlock_one_rd(alock, 3), "BUG");
	EXPECT_DEATH(
	        {
		        zuq_alock_trylock_entry_wr(alock, 4);
		        zuq_alock_unlock_one_rd(alock, 4);
	        },
	        "BUG");
	EXPECT_DEATH(
	        {
		        zuq_alock_trylock_one_rd(alock, 5);
		        zuq_alock_unlock_one_wr(alock, 5);
	        },
	        "BUG");
	/* an index found marked by a lock call */
	EXPECT_DEATH(
	        {
		        TestReq t({6});
		        zuq_alock_mark_index_locked(alock, t.req, 0, true);
		        lock(alock, t, ZUQ_WRITE);
	        },
	        "BUG");
}

/* A completion that works on its own lock would spin forever on the list
 * spinlock it runs under; it is stopped instead. */
TEST_F(Alock, CompletionThatUsesItsLockIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// A completion is a plain function pointer and its lambda can capture nothing, so it reaches
	// the lock through a static.
	static struct zuq_alock *self;
	self = alock;
	auto bad_cmpl = [](struct zuq_request *req) {
		TestReq *t = test_req_of(req);
		unlock_all(self, *t);
	};
	auto run = [this, bad_cmpl] {
		TestReq holder({1});
		TestReq t({1});
		lock(alock, holder, ZUQ_WRITE);
		zuq_alock_lock_wr(alock, t.req, bad_cmpl);
		// The bad completion runs inside this release, which hands entry 1 to t.
		unlock_all(alock, holder);
	};
	EXPECT_DEATH(run(), "BUG");
}

TEST(AlockLifecycle, DeinitWithWaiterOutOfThePoolIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto deinit_with_waiter = [] {
		struct zuq_alock *alock;
		TestReq holder({0});
		TestReq t({0});
		zuq_alock_init(&alock, 4, "test_alock", &test_cbs, NULL);
		lock(alock, holder, ZUQ_WRITE);
		// t queues on entry 0 and keeps a waiter record out of the pool. Destroying the pool finds
		// it missing, hence a different message from the other fatal cases.
		lock(alock, t, ZUQ_WRITE);
		zuq_alock_deinit(&alock);
	};
	EXPECT_DEATH(deinit_with_waiter(), "Not all objects deallocated");
}

TEST(AlockLifecycle, InitInPlaceKeepsUserDataBehindTheLock)
{
	size_t user = 256;
	// The caller provides one zeroed block with room for the lock followed by its own data, which
	// starts zuq_alock_obj_size() bytes in.
	auto *alock = (struct zuq_alock *)env_vzalloc(zuq_alock_obj_size() + user);
	ASSERT_NE(alock, nullptr);
	ASSERT_EQ(zuq_alock_init_inplace(alock, 8, "test_alock", &test_cbs, NULL), 0);

	auto *data = (uint8_t *)alock + zuq_alock_obj_size();
	memset(data, 0xA5, user);
	TestReq t({0, 7});
	EXPECT_EQ(lock(alock, t, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	unlock_all(alock, t);
	// The first and the last byte show whether lock and unlock wrote past the lock's own part.
	EXPECT_EQ(data[0], 0xA5);
	EXPECT_EQ(data[user - 1], 0xA5);

	zuq_alock_deinit(&alock);
	EXPECT_EQ(alock, nullptr);
	// The pointer is null by now, and a deinit through a null pointer does nothing.
	zuq_alock_deinit(&alock);
}

/* Each allocation of the set-up failing in turn: the object, the access
 * words, the pool record, the pool's objects, the waiter lists. Nothing
 * stays allocated (a sanitizer build checks for leaks) and the out pointer
 * is left alone. */
TEST(AlockLifecycle, InitFailureLeavesNothingBehind)
{
	// Indexed by n - 1: only a failure of the first allocation reports the memory error, the later
	// ones give -1.
	const int expected[] = {-ZUQ_ERR_NO_MEM, -1, -1, -1, -1};
	// Never dereferenced; it only has to differ from null and from a real object, to show that a
	// failed init stores nothing.
	struct zuq_alock *const untouched = (struct zuq_alock *)0x1234;

	for (int n = 1; n <= 5; n++) {
		struct zuq_alock *alock = untouched;
		test::alloc_fault_arm(n);
		int ret = zuq_alock_init(&alock, 64, "test_alock", &test_cbs, NULL);
		// Disarmed at once, so that the fault cannot hit an allocation made after the init call.
		test::alloc_fault_disarm();
		EXPECT_EQ(ret, expected[n - 1]) << "allocation " << n;
		EXPECT_EQ(alock, untouched) << "allocation " << n;
	}

	struct zuq_alock *alock;
	// With the fault set on the sixth allocation the init succeeds, which shows that the loop
	// above covered all of them. An allocation added to the set-up makes this fail.
	test::alloc_fault_arm(6);
	ASSERT_EQ(zuq_alock_init(&alock, 64, "test_alock", &test_cbs, NULL), 0);
	test::alloc_fault_disarm();
	zuq_alock_deinit(&alock);
}

/* A waiter list per entry, rounded up to a power of two, at most 16 MiB of
 * them; then the access words. */
TEST(AlockLifecycle, SizesCountTheWaiterListsAndAccessWords)
{
	// 16 MiB over 131072 lists makes 128 bytes for one list.
	constexpr size_t list = 16u * 1024 * 1024 / 131072;
	EXPECT_EQ(zuq_alock_obj_size() % 64, 0u);
	// Without entries there is still one list, and no access words.
	EXPECT_EQ(zuq_alock_size(0), zuq_alock_obj_size() + list);
	// 1000 entries round up to 1024 lists but need only 1000 access words of 4 bytes.
	EXPECT_EQ(zuq_alock_size(1000), zuq_alock_obj_size() + 1024 * list + 4000);
	EXPECT_EQ(zuq_alock_size(131072), zuq_alock_obj_size() + 131072 * list + 4 * 131072ull);
	// The lists stay at 131072 while the access words keep growing. The product is taken in 64
	// bits, as 4 * UINT32_MAX does not fit in 32.
	EXPECT_EQ(zuq_alock_size(UINT32_MAX),
	          zuq_alock_obj_size() + 131072 * list + 4ull * UINT32_MAX);
}

TEST(AlockLifecycle, EntriesSharingAWaiterListDoNotBlockEachOther)
{
	constexpr uint32_t lists = 131072;
	struct zuq_alock *alock;
	// Twice as many entries as lists, so entries 5 and 131077 are both valid and meet on one list.
	ASSERT_EQ(zuq_alock_init(&alock, 2 * lists, "test_alock", &test_cbs, NULL), 0);

	TestReq h1({5}), h2({5 + lists}), q1({5}), q2({5 + lists});
	ASSERT_EQ(lock(alock, h1, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, h2, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, q1, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	ASSERT_EQ(lock(alock, q2, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);

	/* q2 queued behind q1 on the same list, yet its entry is handed over */
	unlock_all(alock, h2);
	EXPECT_EQ(q2.completions.load(), 1);
	EXPECT_EQ(q1.completions.load(), 0);
	// The query is about an entry, not its list: q1 still waits for 5, while 131077 on the same
	// list has no waiter left.
	EXPECT_FALSE(zuq_alock_waitlist_is_empty(alock, 5));
	EXPECT_TRUE(zuq_alock_waitlist_is_empty(alock, 5 + lists));

	unlock_all(alock, h1);
	EXPECT_EQ(q1.completions.load(), 1);
	unlock_all(alock, q1);
	unlock_all(alock, q2);
	EXPECT_FALSE(zuq_cache_line_is_used(alock, 5));
	EXPECT_FALSE(zuq_cache_line_is_used(alock, 5 + lists));
	zuq_alock_deinit(&alock);
}

TEST(AlockLifecycle, WaiterPoolExhaustionRollsBackWithoutResidue)
{
	constexpr uint32_t pool = ENV_ALLOCATOR_NBUFS;
	// One entry more than the pool has records, so a request that waits for them all must run out.
	constexpr uint32_t busy = pool + 1;
	// The ranges 0 to pool, 20000 to 20004 and the single entry 30000 must not meet, so the pool
	// size has to stay below 20000.
	constexpr uint32_t free_first = 20000;
	struct zuq_alock *alock;
	ASSERT_EQ(zuq_alock_init(&alock, 40000, "test_alock", &test_cbs, NULL), 0);

	/* one request already waits, so the counter does not start at 0 */
	TestReq holder(range(0, busy)), other_holder({30000}), other({30000});
	// Taken on a free lock, so even this large set uses no waiter record.
	ASSERT_EQ(lock(alock, holder, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, other_holder, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	ASSERT_EQ(lock(alock, other, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	ASSERT_EQ(zuq_alock_waitlist_count(alock), 1u);

	/* free entries first (granted at once), then more busy ones than the
	 * pool has waiters for */
	std::vector<uint32_t> entries = range(free_first, 5);
	for (uint32_t e : range(0, busy))
		entries.push_back(e);
	TestReq t(entries);
	// The other waiter leaves pool - 1 records while t needs pool + 1. It fails midway, after it
	// was granted entries and queued on others, and has to undo both.
	EXPECT_EQ(lock(alock, t, ZUQ_WRITE), -ZUQ_ERR_NO_MEM);

	EXPECT_EQ(t.marked(), 0u);
	EXPECT_EQ(t.completions.load(), 0);
	// Back at zero, as a later lock call on the same request requires.
	EXPECT_EQ(env_atomic_read(&t.req->lock_remaining), 0);
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 1u);
	for (uint32_t e : range(free_first, 5))
		EXPECT_FALSE(zuq_cache_line_is_used(alock, e)) << e;
	for (uint32_t e : range(0, busy))
		ASSERT_TRUE(zuq_alock_waitlist_is_empty(alock, e)) << e;

	/* every record came back: all but the one of the other waiter queue again */
	TestReq again(range(0, pool - 1));
	// Needs exactly the pool - 1 records that should be free, so one record lost in the rollback
	// would turn this into a memory error.
	ASSERT_EQ(lock(alock, again, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);
	unlock_all(alock, holder);
	EXPECT_EQ(again.completions.load(), 1);
	// The holder's release passed over the same entries t had queued on. A waiter of t left behind
	// would have been granted here.
	EXPECT_EQ(t.completions.load(), 0);
	unlock_all(alock, again);
	unlock_all(alock, other_holder);
	EXPECT_EQ(other.completions.load(), 1);
	unlock_all(alock, other);
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 0u);
	zuq_alock_deinit(&alock);
}

/* Requests of random entry sets on several threads, next to a thread of
 * single-entry try-locks, against a model of every entry's holders. */
/* What a writer wrote before its release is what the next holder reads:
 * the release and the next take synchronise (ThreadSanitizer reports the
 * plain counter below otherwise). Taken lock-free and through a lock call,
 * as a writer and as a reader. */
TEST(AlockStress, ReleaseOrdersTheHoldersWritesBeforeTheNextHolder)
{
#if defined(__SANITIZE_THREAD__)
	// ThreadSanitizer slows the program down a lot, hence fewer rounds.
	constexpr int kIters = 2000;
#else
	constexpr int kIters = 20000;
#endif
	struct zuq_alock *alock;
	ASSERT_EQ(zuq_alock_init(&alock, 4, "test_alock", &test_cbs, NULL), 0);
	long shared = 0; /* guarded by entry 1 only */
	std::atomic<long> readers_saw{0};

	auto writer = [&](bool lock_call) {
		for (int i = 0; i < kIters; i++) {
			TestReq t({1});
			if (lock_call) {
				// The completion may already have run on another thread when the call returns, so
				// the loop tests the flag first and yields only while it is unset.
				if (lock(alock, t, ZUQ_WRITE) == ZUQ_LOCK_NOT_ACQUIRED) {
					while (!t.granted.load(std::memory_order_acquire))
						std::this_thread::yield();
				}
			} else {
				while (!zuq_alock_trylock_entry_wr(alock, 1))
					std::this_thread::yield();
			}
			// A plain increment: two writers inside at once could lose an update, and the final
			// sum would fall short.
			shared++;
			if (lock_call)
				unlock_all(alock, t);
			else
				zuq_alock_unlock_one_wr(alock, 1);
		}
	};
	auto reader = [&] {
		for (int i = 0; i < kIters; i++) {
			while (!zuq_alock_trylock_entry_rd_idle(alock, 1))
				std::this_thread::yield();
			// Relaxed on purpose, so that this atomic adds no ordering of its own and the lock
			// alone has to order the read of shared.
			readers_saw.store(shared, std::memory_order_relaxed);
			zuq_alock_unlock_one_rd(alock, 1);
		}
	};

	std::thread a(writer, false), b(writer, true), c(reader);
	a.join();
	b.join();
	c.join();

	// Two writers add kIters each, so 20000 rounds must give 40000.
	EXPECT_EQ(shared, 2L * kIters);
	// The reader may finish before the writers do, so its last value has only an upper bound.
	EXPECT_LE(readers_saw.load(), 2L * kIters);
	EXPECT_FALSE(zuq_cache_line_is_used(alock, 1));
	zuq_alock_deinit(&alock);
}

TEST(AlockStress, ExclusionAndSingleGrant)
{
#if defined(__SANITIZE_THREAD__)
	constexpr int kIters = 1500;
#else
	constexpr int kIters = 20000;
#endif
	constexpr int kThreads = 6;
	constexpr uint32_t kEntries = 48;
	// Workers stop at the round limit or after two seconds, whichever comes first, which bounds
	// the test on slow machines.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

	struct zuq_alock *alock;
	ASSERT_EQ(zuq_alock_init(&alock, kEntries, "test_alock", &test_cbs, NULL), 0);

	/* per entry: -1 a writer, n > 0 readers */
	std::vector<std::atomic<int>> holders(kEntries);
	std::atomic<int> violations{0}, missed{0}, queued{0}, completions{0};
	std::atomic<bool> stop{false};

	// Called only once the lock is held, so a conflict found in the model means the lock let two
	// holders in. A writer must find 0 and puts -1; a reader adds one. A failed exchange reloads
	// v, so the check for a writer is repeated before every attempt.
	auto enter = [&](uint32_t e, int rw) {
		if (rw == ZUQ_WRITE) {
			int idle = 0;
			if (!holders[e].compare_exchange_strong(idle, -1))
				violations++;
			return;
		}
		int v = holders[e].load();
		do {
			if (v < 0) {
				violations++;
				return;
			}
		} while (!holders[e].compare_exchange_weak(v, v + 1));
	};
	// Must run before the real release, or the next holder could enter while the model still shows
	// this one.
	auto leave = [&](uint32_t e, int rw) {
		if (rw == ZUQ_WRITE)
			holders[e].store(0);
		else
			holders[e].fetch_sub(1);
	};

	auto worker = [&](unsigned seed) {
		std::mt19937 rng(seed);
		for (int it = 0; it < kIters && std::chrono::steady_clock::now() < deadline; it++) {
			std::vector<uint32_t> all = range(0, kEntries);
			std::shuffle(all.begin(), all.end(), rng);
			// The first 1 to 6 of a shuffled list are distinct and in random order. A write
			// request with the same entry twice would wait for itself, while differing orders test
			// that overlapping requests do not block each other for good.
			all.resize(1 + rng() % 6);
			// About one request in four gets an index without an entry, placed anywhere but at the
			// end.
			if (rng() % 4 == 0)
				all.insert(all.begin() + rng() % all.size(), NO_ENTRY);
			int rw = rng() % 3 ? ZUQ_WRITE : ZUQ_READ;

			TestReq t(all);
			int r = lock(alock, t, rw);
			if (r == ZUQ_LOCK_NOT_ACQUIRED) {
				queued++;
				// A grant that never comes is counted as missed after ten seconds instead of
				// hanging the test.
				auto limit =
				        std::chrono::steady_clock::now() + std::chrono::seconds(10);
				while (!t.granted.load(std::memory_order_acquire)) {
					if (std::chrono::steady_clock::now() > limit) {
						missed++;
						return;
					}
					std::this_thread::yield();
				}
			} else if (r != ZUQ_LOCK_ACQUIRED) {
				violations++;
				return;
			}
			if (t.marked() != t.needed())
				violations++;
			for (uint32_t e : all) {
				if (e != NO_ENTRY)
					enter(e, rw);
			}
			// The empty asm keeps the compiler from removing the loop, so the entries stay held a
			// little longer and others run into them.
			for (int spin = 0; spin < 50; spin++)
				asm volatile("" ::: "memory");
			for (uint32_t e : all) {
				if (e != NO_ENTRY)
					leave(e, rw);
			}
			unlock_all(alock, t);
			completions += t.completions.load();
			// Exactly one completion for a queued request and none for one acquired in the call;
			// checked after the release, so that a late second one is seen too.
			if (t.completions.load() != (r == ZUQ_LOCK_NOT_ACQUIRED ? 1 : 0))
				violations++;
		}
	};

	auto evictor = [&] {
		std::mt19937 rng(99);
		while (!stop.load()) {
			uint32_t e = rng() % kEntries;
			bool wr = rng() % 2;
			// Never waits, but while it holds an entry requests may queue on it, and then its
			// release has to hand the entry over.
			if (wr ? zuq_alock_trylock_entry_wr(alock, e)
			       : zuq_alock_trylock_one_rd(alock, e)) {
				enter(e, wr ? ZUQ_WRITE : ZUQ_READ);
				leave(e, wr ? ZUQ_WRITE : ZUQ_READ);
				if (wr)
					zuq_alock_unlock_one_wr(alock, e);
				else
					zuq_alock_unlock_one_rd(alock, e);
			}
			std::this_thread::yield();
		}
	};

	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++)
		threads.emplace_back(worker, 1234u + i);
	std::thread ev(evictor);
	for (auto &th : threads)
		th.join();
	// Set only after the workers have ended, so the try-locks compete with them for their whole
	// run.
	stop = true;
	ev.join();

	EXPECT_EQ(violations.load(), 0);
	EXPECT_EQ(missed.load(), 0);
	EXPECT_EQ(completions.load(), queued.load());
	// Without a single queued request the checks above would pass while testing nothing of the
	// hand-over.
	EXPECT_GT(queued.load(), 0) << "no contention was produced";
	EXPECT_EQ(zuq_alock_waitlist_count(alock), 0u);
	for (uint32_t e = 0; e < kEntries; e++) {
		EXPECT_FALSE(zuq_cache_line_is_used(alock, e)) << e;
		EXPECT_EQ(holders[e].load(), 0) << e;
	}
	zuq_alock_deinit(&alock);
}

} // namespace
