/* The metadata lock set: creation and release of both parts with failures
 * injected at every step, global access, collision pages, LRU lists and the
 * shard rotation of a queue. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <thread>

#include "concurrency/zuq_lock_check.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "fault_inject.h"
#include "lock_probe.h"
#include "cache_object.h"
#include "zuq_queue_priv.h"

namespace
{

constexpr long lru_locks = ZUQ_NUM_LRU_LISTS;
constexpr long shards = ZUQ_NUM_GLOBAL_META_LOCKS;
// The constants are long, as the braced list in the spinlock failure test needs one element type
// for 0L and part_locks - 1.
constexpr long part_locks = ZUQ_USER_IO_CLASS_MAX;

// Each test starts with the fixed part set up and no device part; a test that needs the hash and
// collision page arrays attaches them itself.
struct MetadataLockSet : ::testing::Test {
	struct zuq_metadata_lock ml = {};

	void SetUp() override { ASSERT_EQ(zuq_metadata_concurrency_init(&ml), 0); }

	void TearDown() override
	{
		// The device part goes first, while the fixed part is still there. The call is made
		// whether or not the test attached anything, since detaching a detached set changes
		// nothing.
		zuq_metadata_concurrency_attached_deinit(&ml);
		zuq_metadata_concurrency_deinit(&ml);
	}

	void expect_detached()
	{
		EXPECT_EQ(ml.hash, nullptr);
		EXPECT_EQ(ml.collision_pages, nullptr);
		EXPECT_EQ(ml.num_hash_entries, 0u);
		EXPECT_EQ(ml.num_collision_pages, 0u);
	}

	/* Global access still works after a failed attach. */
	void expect_global_access_works()
	{
		// These are the blocking forms, so a hold left behind by a failed attach shows as a hang
		// here and not as a failed expectation.
		zuq_metadata_start_exclusive_access(&ml);
		zuq_metadata_end_exclusive_access(&ml);
		for (unsigned i = 0; i < shards; i++) {
			zuq_metadata_start_shared_access(&ml, i);
			zuq_metadata_end_shared_access(&ml, i);
		}
	}
};

/* ---- fixed part ---- */

TEST(MetadataLockSetInit, InitAndDeinitBalanceEveryPrimitive)
{
	struct zuq_metadata_lock ml = {};

	// Arming with 0 makes nothing fail here; it starts the counting of init and destroy calls
	// whose totals fault_disarm returns.
	fault_arm(fault_cond, 0);
	ASSERT_EQ(zuq_metadata_concurrency_init(&ml), 0);
	zuq_metadata_concurrency_deinit(&ml);
	fault_counts n = fault_disarm();

	EXPECT_EQ(n.init[fault_rwlock], lru_locks);
	EXPECT_EQ(n.destroy[fault_rwlock], lru_locks);
	EXPECT_EQ(n.init[fault_spin], part_locks);
	EXPECT_EQ(n.destroy[fault_spin], part_locks);
}

TEST(MetadataLockSetInit, PartitionSpinlockFailureUndoesEverything)
{
	// k is the number of spinlocks set up before the failing one. With k = 17 the 18th init fails
	// and exactly 17 are destroyed; with k = 0 there is no spinlock to undo.
	for (long k : {0L, 1L, 17L, part_locks - 1}) {
		SCOPED_TRACE(k);
		struct zuq_metadata_lock ml = {};

		fault_arm(fault_spin, k + 1);
		// The error comes back as the positive errno value, unlike the negative ZUQ_ERR codes of
		// the attach and try calls.
		EXPECT_EQ(zuq_metadata_concurrency_init(&ml), EAGAIN);
		fault_counts n = fault_disarm();

		EXPECT_EQ(n.destroy[fault_spin], k);
		// The LRU locks are set up before the first spinlock, so the full number of them is undone
		// even for k = 0.
		EXPECT_EQ(n.destroy[fault_rwlock], lru_locks);
	}
}

/* ---- device part ---- */

TEST_F(MetadataLockSet, AttachSetsCountsAndDeinitTwiceIsHarmless)
{
	// An arbitrary non-null value: the test only compares the handle with what the set stored.
	zuq_cache_t cache = (zuq_cache_t)0x1000;

	zuq_metadata_concurrency_attached_deinit(&ml); /* never attached */
	expect_detached();

	fault_arm(fault_cond, 0);
	ASSERT_EQ(zuq_metadata_concurrency_attached_init(&ml, cache, 1000, 7), 0);
	EXPECT_NE(ml.hash, nullptr);
	EXPECT_NE(ml.collision_pages, nullptr);
	EXPECT_EQ(ml.cache, cache);
	EXPECT_EQ(ml.num_hash_entries, 1000u);
	EXPECT_EQ(ml.num_collision_pages, 7u);

	zuq_metadata_concurrency_attached_deinit(&ml);
	zuq_metadata_concurrency_attached_deinit(&ml);
	fault_disarm();
	expect_detached();
	// Detaching clears the arrays and their counts but leaves the cache pointer as it was.
	EXPECT_EQ(ml.cache, cache);
}

/* Both arrays are allocated before either is tested; a failure of either
 * frees both and leaves the set detached. */
TEST_F(MetadataLockSet, ArrayAllocationFailureLeavesSetDetached)
{
	struct {
		uint32_t buckets;
		uint32_t pages;
	} cases[] = {{100000, 1}, {1, 100000}, {100000, 100000}};

	for (auto c : cases) {
		SCOPED_TRACE(c.buckets);
		SCOPED_TRACE(c.pages);
		fault_arm(fault_cond, 0);
		// The threshold lies between the two sizes used: an array of 100000 reaches it and an
		// array of 1 does not. The three cases therefore fail the hash array alone, the page array
		// alone, and both.
		fault_alloc_at_least(50000 * sizeof(env_rwsem));
		EXPECT_EQ(zuq_metadata_concurrency_attached_init(&ml, nullptr, c.buckets, c.pages),
		          -ZUQ_ERR_NO_MEM);
		fault_alloc_at_least(0);
		fault_counts n = fault_disarm();
		expect_detached();
		// No condition variable was initialised, so the failure is noticed before any semaphore of
		// an array that did get its memory is set up.
		EXPECT_EQ(n.init[fault_cond], 0);
		expect_global_access_works();
	}
}

/* ---- global access ---- */

TEST_F(MetadataLockSet, SharedHoldersOfAnyShardsAreCompatible)
{
	std::atomic<int> inside{0};
	std::vector<std::thread> threads;

	/* Two readers on every shard at once. */
	for (unsigned i = 0; i < 2 * shards; i++) {
		// The index is captured by value because the loop variable moves on while the thread runs.
		threads.emplace_back([&, i] {
			zuq_metadata_start_shared_access(&ml, i % shards);
			inside++;
			// Each thread keeps its hold until all 2 * shards threads are inside, 8 with four
			// shards. If one reader excluded another, the count would not be reached and the test
			// would hang.
			while (inside.load() < 2 * shards)
				std::this_thread::yield();
			zuq_metadata_end_shared_access(&ml, i % shards);
		});
	}
	for (auto &t : threads)
		t.join();
	// With the readers joined, the try must succeed at once. It then holds the shards, so it has
	// to be ended before TearDown.
	EXPECT_EQ(zuq_metadata_try_start_exclusive_access(&ml), 0);
	zuq_metadata_end_exclusive_access(&ml);
}

// One reader on a single shard must be enough to hold exclusive access back, whichever shard it
// is; hence one round per shard.
TEST_F(MetadataLockSet, ExclusiveAccessWaitsForEveryShardReader)
{
	for (unsigned shard = 0; shard < shards; shard++) {
		SCOPED_TRACE(shard);
		Holder reader([&] { zuq_metadata_start_shared_access(&ml, shard); },
		              [&] { zuq_metadata_end_shared_access(&ml, shard); });
		Blocked exclusive([&] { zuq_metadata_start_exclusive_access(&ml); },
		                  [&] { zuq_metadata_end_exclusive_access(&ml); });

		// Checked before the release: wait_done() alone would also pass for a writer that had not
		// waited at all.
		EXPECT_TRUE(exclusive.still_waiting());
		reader.release();
		exclusive.wait_done();
	}
}

TEST_F(MetadataLockSet, SharedAccessWaitsForExclusiveAccess)
{
	Holder excl([&] { zuq_metadata_start_exclusive_access(&ml); },
	            [&] { zuq_metadata_end_exclusive_access(&ml); });

	for (unsigned shard = 0; shard < shards; shard++)
		EXPECT_EQ(run_on_other_thread([&] {
			          int r = zuq_metadata_try_start_shared_access(&ml, shard);
			          // A try that succeeds against expectation gives its hold back, so that it
			          // does not disturb the checks that follow.
			          if (!r)
				          zuq_metadata_end_shared_access(&ml, shard);
			          return r;
		          }),
		          -ZUQ_ERR_NO_LOCK);

	Blocked shared([&] { zuq_metadata_start_shared_access(&ml, 2); },
	               [&] { zuq_metadata_end_shared_access(&ml, 2); });
	EXPECT_TRUE(shared.still_waiting());
	excl.release();
	shared.wait_done();
}

/* A failed try takes shards 0 and 1, gives them back and holds nothing: a
 * following exclusive access on another thread is not hindered. */
TEST_F(MetadataLockSet, FailedTryExclusiveHoldsNothing)
{
	Holder reader([&] { zuq_metadata_start_shared_access(&ml, 2); },
	              [&] { zuq_metadata_end_shared_access(&ml, 2); });

	EXPECT_EQ(zuq_metadata_try_start_exclusive_access(&ml), -ZUQ_ERR_NO_LOCK);
	/* Shards 0, 1 and 3 are free for writing. */
	for (unsigned shard : {0u, 1u, 3u})
		EXPECT_TRUE(rwsem_free_for_write(&ml.global[shard].sem)) << shard;

	// This waits for the reader on shard 2 and then needs all four shards, so wait_done() also
	// shows that the failed try left none of them held.
	Blocked exclusive([&] { zuq_metadata_start_exclusive_access(&ml); },
	                  [&] { zuq_metadata_end_exclusive_access(&ml); });
	EXPECT_TRUE(exclusive.still_waiting());
	reader.release();
	exclusive.wait_done();
}

/* Management may end exclusive access on another thread than the one that
 * began it: it spans the asynchronous steps of an operation. */
TEST_F(MetadataLockSet, ExclusiveAccessMayEndOnAnotherThread)
{
	// The join ends the thread that began exclusive access while the access is still held; the
	// main thread ends it below.
	std::thread([&] { zuq_metadata_start_exclusive_access(&ml); }).join();
	EXPECT_EQ(run_on_other_thread([&] {
		          int r = zuq_metadata_try_start_shared_access(&ml, 0);
		          if (!r)
			          zuq_metadata_end_shared_access(&ml, 0);
		          return r;
	          }),
	          -ZUQ_ERR_NO_LOCK);
	zuq_metadata_end_exclusive_access(&ml);
	zuq_metadata_start_shared_access(&ml, 0);
	zuq_metadata_end_shared_access(&ml, 0);
}

TEST_F(MetadataLockSet, ShardIndexAboveThreeIsFatal)
{
	// This style runs the death test in a freshly executed process, so the child does not inherit
	// locks from other threads of this one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_metadata_start_shared_access(&ml, 4), "BUG");
	EXPECT_DEATH(zuq_metadata_end_shared_access(&ml, 7), "BUG");
}

/* ---- collision pages ---- */

TEST_F(MetadataLockSet, CollisionPageSharedHoldersBlockTheFlushCopy)
{
	// Four pages give the indexes 0 to 3, so page 3 used below is the last one.
	ASSERT_EQ(zuq_metadata_concurrency_attached_init(&ml, nullptr, 16, 4), 0);

	zuq_collision_start_shared_access(&ml, 3);
	// A second reader must get in while this thread still holds the page; if it could not, the
	// call would block here.
	EXPECT_EQ(run_on_other_thread([&] {
		          zuq_collision_start_shared_access(&ml, 3);
		          zuq_collision_end_shared_access(&ml, 3);
		          return 0;
	          }),
	          0);
	EXPECT_FALSE(rwsem_free_for_write(&ml.collision_pages[3]));
	// The neighbouring page stays free, as each page has a semaphore of its own.
	EXPECT_TRUE(rwsem_free_for_write(&ml.collision_pages[2]));

	Blocked flush([&] { zuq_collision_start_exclusive_access(&ml, 3); },
	              [&] { zuq_collision_end_exclusive_access(&ml, 3); });
	EXPECT_TRUE(flush.still_waiting());
	zuq_collision_end_shared_access(&ml, 3);
	flush.wait_done();
	EXPECT_TRUE(rwsem_free_for_write(&ml.collision_pages[3]));
}

/* ---- LRU lists ---- */

TEST(MetadataLruLocks, LockAllHoldsEveryListUntilUnlockAll)
{
	test::cache_object tc(64);
	zuq_cache_t cache = tc.get();
	struct zuq_metadata_lock *ml = tc.ml();

	zuq_metadata_lru_wr_lock_all(ml);
	for (unsigned l = 0; l < ZUQ_NUM_LRU_LISTS; l++)
		EXPECT_FALSE(rwlock_free_for_read(&ml->lru[l].lock)) << l;

	Blocked reader([&] { ZUQ_METADATA_LRU_RD_LOCK(77u); },
	               [&] { ZUQ_METADATA_LRU_RD_UNLOCK(77u); });
	EXPECT_TRUE(reader.still_waiting());
	zuq_metadata_lru_wr_unlock_all(ml);
	reader.wait_done();
	// Being free for writing rules out a leftover reader as well as a leftover writer.
	for (unsigned l = 0; l < ZUQ_NUM_LRU_LISTS; l++)
		EXPECT_TRUE(rwlock_free_for_write(&ml->lru[l].lock)) << l;
}

TEST(MetadataLruLocks, LinesModulo32ShareTheirListLock)
{
	test::cache_object tc(64);
	zuq_cache_t cache = tc.get();
	struct zuq_metadata_lock *ml = tc.ml();

	ZUQ_METADATA_LRU_WR_LOCK(5u);
	EXPECT_FALSE(rwlock_free_for_read(&ml->lru[37 % ZUQ_NUM_LRU_LISTS].lock));
	for (unsigned l = 0; l < ZUQ_NUM_LRU_LISTS; l++) {
		if (l != 5) {
			EXPECT_TRUE(rwlock_free_for_write(&ml->lru[l].lock)) << l;
		}
	}
	ZUQ_METADATA_LRU_WR_UNLOCK(5u);

	ZUQ_METADATA_LRU_RD_LOCK(37u);
	EXPECT_TRUE(rwlock_free_for_read(&ml->lru[5].lock));
	EXPECT_FALSE(rwlock_free_for_write(&ml->lru[5].lock));
	ZUQ_METADATA_LRU_RD_UNLOCK(37u);
}

/* ---- shard choice ---- */

TEST(MetadataShardChoice, QueueRotatesOverTheFourShards)
{
	struct zuq_queue q;

	memset(&q, 0, sizeof(q));
	unsigned got[6];

	for (unsigned &g : got)
		g = zuq_metadata_concurrency_next_idx(&q);
	EXPECT_EQ(std::vector<unsigned>(got, got + 6), (std::vector<unsigned>{0, 1, 2, 3, 0, 1}));

	// The index is the old counter modulo 4, and the counter then goes up by one. UINT32_MAX gives
	// 3 and wraps to 0, which gives 0 next: 4 divides 2^32, so the rotation goes on without a
	// jump.
	q.lock_idx = UINT32_MAX;
	EXPECT_EQ(zuq_metadata_concurrency_next_idx(&q), 3u);
	EXPECT_EQ(q.lock_idx, 0u);
	EXPECT_EQ(zuq_metadata_concurrency_next_idx(&q), 0u);
}

} // namespace
