/* Cache-line locks of requests: all lines at once or queued and resumed on
 * the releasing thread, read/write mixes over shared lines, remapped lines
 * held by space management, the single-line tries, and the rollback of a
 * partly granted request when the waiter pool runs dry. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "concurrency/zuq_concurrency.h"
#include "fault_inject.h"
#include "lock_probe.h"
#include "cache_object.h"

namespace
{

/* What a request's completion saw; the engines' completion only queues the
 * request again, so this one only records. */
struct Resume {
	std::atomic<int> calls{0};
	std::thread::id thread;
};

void on_resume(struct zuq_request *req)
{
	auto *r = static_cast<Resume *>(req->priv);
	r->thread = std::this_thread::get_id();
	r->calls++;
}

class CacheLineLock : public ::testing::Test
{
      protected:
	static constexpr uint32_t lines = 64;

	void SetUp() override { ASSERT_EQ(cache_.init_line_lock(), 0); }

	std::unique_ptr<test::cache_request> request(std::initializer_list<zuq_cache_line_t> hits,
	                                             Resume *resume)
	{
		auto req = std::make_unique<test::cache_request>(cache_, (uint32_t)hits.size());
		uint32_t i = 0;

		for (zuq_cache_line_t line : hits)
			req->set(i++, line);
		req->get()->priv = resume;
		return req;
	}

	int lock(test::cache_request &req, int rw)
	{
		return rw == ZUQ_WRITE ? zuq_req_async_lock_wr(cl(), req.get(), on_resume)
		                       : zuq_req_async_lock_rd(cl(), req.get(), on_resume);
	}

	/* Idle: a writer gets it at once. */
	bool idle(zuq_cache_line_t line)
	{
		if (!zuq_cache_line_try_lock_wr(cl(), line))
			return false;
		zuq_cache_line_unlock_wr(cl(), line);
		return true;
	}

	struct zuq_alock *cl() { return cache_.cl(); }

	test::cache_object cache_{lines};
};

TEST_F(CacheLineLock, AllMissesAreAcquiredAtOnceAndReleaseNothing)
{
	for (int rw : {ZUQ_READ, ZUQ_WRITE}) {
		Resume resume;
		test::cache_request req(cache_, 4);

		req.get()->priv = &resume;
		EXPECT_EQ(lock(req, rw), ZUQ_LOCK_ACQUIRED);
		EXPECT_EQ(req.marked_count(), 0u);
		EXPECT_EQ(env_atomic_read(&req.get()->lock_remaining), 0);
		zuq_req_unlock(cl(), req.get());
		EXPECT_EQ(resume.calls, 0);
	}
}

/* Space management has write-locked and marked the remapped lines; the
 * request's lock leaves them alone and its release drops them too. */
TEST_F(CacheLineLock, RemappedLinesAreHeldAlreadyAndReleasedWithTheRequest)
{
	Resume resume;
	test::cache_request req(cache_, 4);

	req.get()->priv = &resume;
	req.set(0, 10, LOOKUP_REMAPPED);
	req.set(1, 11, LOOKUP_HIT);
	req.set(2, 12, LOOKUP_MISS);
	req.set(3, 13, LOOKUP_REMAPPED);
	for (uint32_t i : {0u, 3u}) {
		ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), req.map(i).coll_idx));
		zuq_alock_mark_index_locked(cl(), req.get(), i, true);
	}

	EXPECT_EQ(lock(req, ZUQ_WRITE), ZUQ_LOCK_ACQUIRED);
	EXPECT_TRUE(req.marked(0) && req.marked(1) && !req.marked(2) && req.marked(3));
	EXPECT_FALSE(idle(11));

	zuq_req_unlock_wr(cl(), req.get());
	EXPECT_EQ(req.marked_count(), 0u);
	for (zuq_cache_line_t line : {10u, 11u, 12u, 13u})
		EXPECT_TRUE(idle(line)) << line;
	EXPECT_EQ(resume.calls, 0);
}

/* A read request meets one write-locked line among free ones: the free
 * lines are granted at once, the busy one is queued, and the writer's
 * release hands it over and resumes the request on the releasing thread. */
TEST_F(CacheLineLock, QueuedRequestResumesOnTheReleasingThread)
{
	Resume resume;
	auto req = request({20, 21, 22, 23}, &resume);

	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 22));
	EXPECT_EQ(lock(*req, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_TRUE(req->marked(0) && req->marked(1) && !req->marked(2) && req->marked(3));
	EXPECT_TRUE(zuq_cache_line_are_waiters(cl(), 22));
	EXPECT_FALSE(zuq_cache_line_are_waiters(cl(), 21));
	EXPECT_EQ(zuq_cache_line_concurrency_suspended_no(cl()), 1u);
	EXPECT_EQ(resume.calls, 0);

	std::thread::id releaser;
	std::thread([&] {
		releaser = std::this_thread::get_id();
		zuq_cache_line_unlock_wr(cl(), 22);
	}).join();

	EXPECT_EQ(resume.calls, 1);
	EXPECT_EQ(resume.thread, releaser);
	EXPECT_EQ(req->marked_count(), 4u);
	EXPECT_EQ(zuq_cache_line_concurrency_suspended_no(cl()), 0u);
	EXPECT_FALSE(zuq_cache_line_are_waiters(cl(), 22));
	EXPECT_FALSE(idle(22));

	zuq_req_unlock(cl(), req->get());
	for (zuq_cache_line_t line : {20u, 21u, 22u, 23u})
		EXPECT_TRUE(idle(line)) << line;
	EXPECT_EQ(resume.calls, 1);
}

struct MixCase {
	int holder;
	int requester;
	int result;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const MixCase &c, std::ostream *os)
{
	*os << (c.holder ? "write" : "read") << " then " << (c.requester ? "write" : "read");
}

class CacheLineMix : public CacheLineLock, public ::testing::WithParamInterface<MixCase>
{
};

/* A holds lines 0..2, B asks for 2..3: only two readers share line 2 (B's
 * reader joins in the slow path and needs no completion). */
TEST_P(CacheLineMix, SharedLine)
{
	const MixCase c = GetParam();
	Resume ra, rb;
	auto a = request({0, 1, 2}, &ra);
	auto b = request({2, 3}, &rb);

	ASSERT_EQ(lock(*a, c.holder), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(lock(*b, c.requester), c.result);
	EXPECT_EQ(rb.calls, 0);
	EXPECT_TRUE(b->marked(1));
	EXPECT_EQ(b->marked(0), c.result == ZUQ_LOCK_ACQUIRED);

	std::thread([&] { zuq_req_unlock(cl(), a->get()); }).join();
	EXPECT_EQ(rb.calls, c.result == ZUQ_LOCK_NOT_ACQUIRED ? 1 : 0);
	EXPECT_EQ(b->marked_count(), 2u);
	EXPECT_TRUE(idle(0) && idle(1));
	EXPECT_FALSE(idle(2));

	zuq_req_unlock(cl(), b->get());
	EXPECT_TRUE(idle(2) && idle(3));
	EXPECT_EQ(ra.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CacheLineMix,
                         ::testing::Values(MixCase{.holder = ZUQ_READ,
                                                   .requester = ZUQ_READ,
                                                   .result = ZUQ_LOCK_ACQUIRED},
                                           MixCase{.holder = ZUQ_READ,
                                                   .requester = ZUQ_WRITE,
                                                   .result = ZUQ_LOCK_NOT_ACQUIRED},
                                           MixCase{.holder = ZUQ_WRITE,
                                                   .requester = ZUQ_READ,
                                                   .result = ZUQ_LOCK_NOT_ACQUIRED},
                                           MixCase{.holder = ZUQ_WRITE,
                                                   .requester = ZUQ_WRITE,
                                                   .result = ZUQ_LOCK_NOT_ACQUIRED}),
                         [](const ::testing::TestParamInfo<MixCase> &info) {
	                         auto mode = [](int rw) { return rw ? "wr" : "rd"; };
	                         return std::string(mode(info.param.holder)) + "_then_" +
	                                mode(info.param.requester);
                         });

/* A reader never overtakes a queued writer of its line; waiters of one line
 * are granted first come, first served. */
TEST_F(CacheLineLock, QueuedWriterIsNotOvertakenByLaterReaders)
{
	Resume rw_, r2;
	auto first = request({5}, nullptr);
	auto writer = request({5, 6}, &rw_);
	auto reader = request({5}, &r2);

	ASSERT_EQ(lock(*first, ZUQ_READ), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(lock(*writer, ZUQ_WRITE), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_EQ(lock(*reader, ZUQ_READ), ZUQ_LOCK_NOT_ACQUIRED);

	zuq_req_unlock(cl(), first->get());
	EXPECT_EQ(rw_.calls, 1);
	EXPECT_EQ(r2.calls, 0);
	zuq_req_unlock(cl(), writer->get());
	EXPECT_EQ(r2.calls, 1);
	zuq_req_unlock(cl(), reader->get());
	EXPECT_TRUE(idle(5) && idle(6));
}

TEST_F(CacheLineLock, SingleLineTries)
{
	ASSERT_TRUE(zuq_cache_line_try_lock_rd(cl(), 7));
	/* A read try never joins other readers. */
	EXPECT_FALSE(zuq_cache_line_try_lock_rd(cl(), 7));
	EXPECT_FALSE(zuq_cache_line_try_lock_wr(cl(), 7));
	EXPECT_TRUE(zuq_cache_line_is_used(cl(), 7));
	zuq_cache_line_unlock_rd(cl(), 7);
	EXPECT_FALSE(zuq_cache_line_is_used(cl(), 7));

	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 7));
	EXPECT_FALSE(zuq_cache_line_try_lock_rd(cl(), 7));
	zuq_cache_line_unlock_wr(cl(), 7);
	EXPECT_TRUE(idle(7));
}

TEST_F(CacheLineLock, AlreadyMarkedIndexIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto req = request({1, 2}, nullptr);

	zuq_alock_mark_index_locked(cl(), req->get(), 1, true);
	EXPECT_DEATH(lock(*req, ZUQ_WRITE), "BUG");
	zuq_alock_mark_index_locked(cl(), req->get(), 1, false);
}

/* The waiter pool holds 16383 records. A request that runs out of them
 * after some lines were granted and one waiter was queued gives back both
 * and holds nothing; others keep their places. */
TEST(CacheLineLockPool, PartlyGrantedRequestIsRolledBackWhenWaitersRunOut)
{
	constexpr uint32_t pool = ENV_ALLOCATOR_NBUFS;
	/* Lines 0 .. pool: held by a holder; pool - 1 of them awaited by W,
	 * leaving one waiter record; line pool + 1 free. */
	constexpr zuq_cache_line_t busy_b = pool - 1, busy_c = pool, free_a = pool + 1;
	test::cache_object tc(pool + 2);
	ASSERT_EQ(tc.init_line_lock(), 0);
	struct zuq_alock *cl = tc.cl();
	Resume rw_, rr;

	for (zuq_cache_line_t l = 0; l <= pool; l++)
		ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl, l));

	test::cache_request w(tc, pool - 1);
	for (uint32_t i = 0; i < pool - 1; i++)
		w.set(i, i);
	w.get()->priv = &rw_;
	ASSERT_EQ(zuq_req_async_lock_rd(cl, w.get(), on_resume), ZUQ_LOCK_NOT_ACQUIRED);

	test::cache_request r(tc, 3);
	r.set(0, free_a);
	r.set(1, busy_b);
	r.set(2, busy_c);
	r.get()->priv = &rr;
	EXPECT_EQ(zuq_req_async_lock_wr(cl, r.get(), on_resume), -ZUQ_ERR_NO_MEM);
	EXPECT_EQ(r.marked_count(), 0u);
	EXPECT_EQ(env_atomic_read(&r.get()->lock_remaining), 0);
	EXPECT_FALSE(zuq_cache_line_are_waiters(cl, busy_b));
	EXPECT_FALSE(zuq_cache_line_is_used(cl, free_a));
	EXPECT_EQ(zuq_cache_line_concurrency_suspended_no(cl), 1u);

	for (zuq_cache_line_t l = 0; l <= pool; l++)
		zuq_cache_line_unlock_wr(cl, l);
	EXPECT_EQ(rw_.calls, 1);
	EXPECT_EQ(rr.calls, 0);
	EXPECT_EQ(w.marked_count(), pool - 1);
	zuq_req_unlock(cl, w.get());

	/* The pool is whole again: the same request now queues and resumes. */
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl, busy_c));
	EXPECT_EQ(zuq_req_async_lock_wr(cl, r.get(), on_resume), ZUQ_LOCK_NOT_ACQUIRED);
	zuq_cache_line_unlock_wr(cl, busy_c);
	EXPECT_EQ(rr.calls, 1);
	zuq_req_unlock(cl, r.get());
	EXPECT_EQ(zuq_cache_line_concurrency_suspended_no(cl), 0u);
}

/* ---- creation ---- */

TEST(CacheLineLockInit, FullLengthNameFits)
{
	/* 32 characters, no terminator in the cache object. */
	test::cache_object tc(16, 0, "abcdefghijklmnopqrstuvwxyz012345");

	ASSERT_EQ(tc.init_line_lock(), 0);
	EXPECT_NE(tc.cl(), nullptr);
}

TEST(CacheLineLockInit, CacheLevelInitFailsCleanly)
{
	struct {
		uint32_t lines;
		size_t fail_from;
		int result;
	} cases[] = {
	        /* The lock object itself, the first allocation of its size. */
	        {1024, zuq_alock_obj_size(), -ZUQ_ERR_NO_MEM},
	        /* The access words of 8 Mi lines, 32 MiB. */
	        {8u << 20, 24u << 20, -1},
	        {1024, 0, 0},
	};
	/* A 128-byte waiter list per line, at most 131072 of them. */
	auto lists = [](uint32_t lines) { return 128ull * std::min(lines, 131072u); };

	for (auto c : cases) {
		SCOPED_TRACE(c.lines);
		test::cache_object tc(c.lines, 16);

		fault_alloc_at_least(c.fail_from);
		EXPECT_EQ(zuq_concurrency_init(tc.get()), c.result);
		fault_alloc_at_least(0);
		EXPECT_EQ(tc.cl() != nullptr, c.result == 0);
		EXPECT_EQ(zuq_cache_line_concurrency_size_of(tc.get()),
		          zuq_alock_obj_size() + lists(c.lines) + 4ull * c.lines);
		zuq_concurrency_deinit(tc.get());
		EXPECT_EQ(tc.cl(), nullptr);
		zuq_concurrency_deinit(tc.get());
	}
}

} // namespace
