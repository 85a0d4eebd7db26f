/* The lock-order checker: every wait that breaks the order dies before it
 * blocks, and the sequences the engine really uses pass. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "concurrency/zuq_lock_check.h"
#include "cache_object.h"

namespace
{

#ifdef ZUQ_LOCK_CHECK

struct Violation {
	const char *name;
	std::function<void(test::cache_object &)> run;
	const char *message;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const Violation &c, std::ostream *os)
{
	*os << c.name;
}

int policy_a, policy_b;

void policy_lock(const void *lock)
{
	zuq_lock_check_wait(zuq_lock_class_policy, lock, 0, 0);
	zuq_lock_check_acquired(zuq_lock_class_policy, lock, 0, 0, ZUQ_METADATA_WR);
}

void policy_unlock(const void *lock)
{
	zuq_lock_check_released(zuq_lock_class_policy, lock, 0, 0, ZUQ_METADATA_WR);
}

const Violation violations[] = {
        {"TwoShards",
         [](test::cache_object &c) {
	         zuq_metadata_start_shared_access(c.ml(), 0);
	         zuq_metadata_start_shared_access(c.ml(), 1);
         },
         "at most one shard"},
        {"SameShardTwice",
         [](test::cache_object &c) {
	         zuq_metadata_start_shared_access(c.ml(), 2);
	         zuq_metadata_start_shared_access(c.ml(), 2);
         },
         "at most one shard"},
        {"SharedUnderExclusive",
         [](test::cache_object &c) {
	         zuq_metadata_start_exclusive_access(c.ml());
	         zuq_metadata_start_shared_access(c.ml(), 0);
         },
         "at most one shard"},
        {"ExclusiveUnderShared",
         [](test::cache_object &c) {
	         zuq_metadata_start_shared_access(c.ml(), 1);
	         zuq_metadata_start_exclusive_access(c.ml());
         },
         "at most one shard"},
        {"TwoRequests",
         [](test::cache_object &c) {
	         test::cache_request a(c, 2, 0, 0, 0), b(c, 2, 10, 0, 1);
	         zuq_hb_req_prot_lock_rd(a.get());
	         zuq_hb_req_prot_lock_rd(b.get());
         },
         "at most one shard"},
        {"BucketDescending",
         [](test::cache_object &c) {
	         zuq_hb_id_naked_lock_wr(c.ml(), 5);
	         zuq_hb_id_naked_lock_wr(c.ml(), 3);
         },
         "not ascending"},
        {"BucketTwice",
         [](test::cache_object &c) {
	         zuq_hb_id_naked_lock_wr(c.ml(), 5);
	         zuq_hb_id_naked_lock_wr(c.ml(), 5);
         },
         "not ascending"},
        {"ShardUnderBucket",
         [](test::cache_object &c) {
	         zuq_hb_id_naked_lock_wr(c.ml(), 5);
	         zuq_metadata_start_shared_access(c.ml(), 0);
         },
         "inner lock is held"},
        {"BucketUnderCollisionPage",
         [](test::cache_object &c) {
	         zuq_collision_start_shared_access(c.ml(), 0);
	         zuq_hb_id_naked_lock_wr(c.ml(), 1);
         },
         "inner lock is held"},
        {"TwoCollisionPages",
         [](test::cache_object &c) {
	         zuq_collision_start_shared_access(c.ml(), 0);
	         zuq_collision_start_shared_access(c.ml(), 1);
         },
         "one collision page"},
        {"CollisionPageUnderLru",
         [](test::cache_object &c) {
	         zuq_metadata_lru_wr_lock(c.ml(), 3);
	         zuq_collision_start_exclusive_access(c.ml(), 0);
         },
         "inner lock is held"},
        {"LruDescending",
         [](test::cache_object &c) {
	         zuq_metadata_lru_wr_lock(c.ml(), 5);
	         zuq_metadata_lru_rd_lock(c.ml(), 3);
         },
         "not ascending"},
        {"LruUnderPolicyLock",
         [](test::cache_object &c) {
	         policy_lock(&policy_a);
	         zuq_metadata_lru_wr_lock(c.ml(), 0);
         },
         "inner lock is held"},
        {"PolicyLockTwice",
         [](test::cache_object &) {
	         policy_lock(&policy_a);
	         policy_lock(&policy_a);
         },
         "already held"},
        /* A victim bucket taken by try is out of order; waiting for a bucket
         * below it could deadlock. */
        {"WaitBelowATriedBucket",
         [](test::cache_object &c) {
	         zuq_hb_id_naked_lock_wr(c.ml(), 3);
	         ASSERT_TRUE(zuq_hb_cline_naked_trylock_wr(c.ml(), 0, 10));
	         zuq_hb_id_naked_lock_wr(c.ml(), 5);
         },
         "not ascending"},
        {"ReleaseNotHeld", [](test::cache_object &c) { zuq_hb_id_naked_unlock_wr(c.ml(), 4); },
         "does not hold"},
        {"ReleaseInOtherMode",
         [](test::cache_object &c) {
	         zuq_hb_cline_prot_lock_rd(c.ml(), 0, 0, 6);
	         zuq_hb_cline_naked_unlock_wr(c.ml(), 0, 6);
         },
         "held for read"},
        {"EndExclusiveNotBegun",
         [](test::cache_object &c) { zuq_metadata_end_exclusive_access(c.ml()); }, "does not hold"},
        {"SyncPushUnderBucket",
         [](test::cache_object &c) {
	         zuq_hb_id_naked_lock_wr(c.ml(), 2);
	         zuq_lock_check_none_held("push with synchronous processing");
         },
         "push with synchronous processing while holding bucket"},
};

class LockCheckDeathTest : public ::testing::TestWithParam<Violation>
{
};

TEST_P(LockCheckDeathTest, DiesBeforeWaiting)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	test::cache_object cache(4096, 1024);

	EXPECT_DEATH(GetParam().run(cache),
	             std::string("Lock order violation: .*") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Order, LockCheckDeathTest, ::testing::ValuesIn(violations),
                         [](const ::testing::TestParamInfo<Violation> &info) {
	                         return std::string(info.param.name);
                         });

/* Lookup and mapping of a request as the engine does it: shard and buckets,
 * upgrade, an LRU list with a victim's bucket by try, collision pages one
 * at a time, the cleaning policy's lock innermost. */
TEST(LockCheck, EnginePathsPass)
{
	test::cache_object c(4096, 1024);
	struct zuq_metadata_lock *ml = c.ml();
	test::cache_request req(c, 4, 1022, 0, 2);

	zuq_hb_req_prot_lock_rd(req.get());
	policy_lock(&policy_b); /* promotion policy */
	policy_unlock(&policy_b);
	zuq_hb_req_prot_lock_upgrade(req.get());
	zuq_metadata_lru_wr_lock(ml, 7);
	ASSERT_TRUE(zuq_hb_cline_naked_trylock_wr(ml, 0, 500));
	zuq_metadata_lru_wr_unlock(ml, 7);
	for (uint32_t page : {3u, 1u}) {
		zuq_collision_start_shared_access(ml, page);
		zuq_metadata_lru_wr_lock(ml, 9);
		policy_lock(&policy_a);
		policy_lock(&policy_b);
		policy_unlock(&policy_a);
		policy_unlock(&policy_b);
		zuq_metadata_lru_wr_unlock(ml, 9);
		zuq_collision_end_shared_access(ml, page);
	}
	zuq_hb_cline_naked_unlock_wr(ml, 0, 500);
	zuq_hb_req_prot_unlock_wr(req.get());
	zuq_lock_check_none_held("push");

	/* LRU cleaning: one shard, every list. */
	zuq_metadata_start_shared_access(ml, 1);
	zuq_metadata_lru_wr_lock_all(ml);
	zuq_metadata_lru_wr_unlock_all(ml);
	zuq_metadata_end_shared_access(ml, 1);

	/* Management: exclusive access, then inner locks. */
	zuq_metadata_start_exclusive_access(ml);
	zuq_collision_start_shared_access(ml, 0);
	zuq_metadata_lru_rd_lock(ml, 0);
	zuq_metadata_lru_rd_unlock(ml, 0);
	zuq_collision_end_shared_access(ml, 0);
	zuq_metadata_end_exclusive_access(ml);

	/* ALRU cleaning: exclusive by try, then its list lock. */
	ASSERT_EQ(zuq_metadata_try_start_exclusive_access(ml), 0);
	policy_lock(&policy_a);
	policy_unlock(&policy_a);
	zuq_metadata_end_exclusive_access(ml);

	/* A metadata page write: a shard, then each page for write. */
	zuq_metadata_start_shared_access(ml, 3);
	zuq_collision_start_exclusive_access(ml, 2);
	zuq_collision_end_exclusive_access(ml, 2);
	zuq_metadata_end_shared_access(ml, 3);

	/* The load rebuild: one bucket at a time, no shard. */
	for (zuq_cache_line_t b : {9u, 4u}) {
		zuq_hb_id_naked_lock_wr(ml, b);
		zuq_hb_id_naked_unlock_wr(ml, b);
	}
	zuq_lock_check_none_held("push");
}

/* A thread that ends with exclusive access still begun leaves it to be
 * ended elsewhere; its other threads' records are untouched. */
TEST(LockCheck, ExclusiveAccessHandedOverBetweenThreads)
{
	test::cache_object c(64, 16);
	struct zuq_metadata_lock *ml = c.ml();

	std::thread([&] { zuq_metadata_start_exclusive_access(ml); }).join();
	EXPECT_EQ(zuq_lock_check_held(zuq_lock_class_shard, ml, 0), 0u);
	zuq_metadata_end_exclusive_access(ml);

	std::thread t([&] {
		zuq_metadata_start_exclusive_access(ml);
		EXPECT_EQ(zuq_lock_check_held(zuq_lock_class_shard, ml, 3), 1u);
	});
	t.join();
	std::thread([&] { zuq_metadata_end_exclusive_access(ml); }).join();
	zuq_metadata_start_shared_access(ml, 0);
	zuq_metadata_end_shared_access(ml, 0);
}

#else

TEST(LockCheck, NotBuiltIn)
{
	GTEST_SKIP() << "the lock-order checker is built with ZUQ_LOCK_CHECK";
}

#endif

} // namespace
