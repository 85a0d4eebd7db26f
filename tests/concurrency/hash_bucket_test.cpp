/* Hash-bucket locks: the hash function, the bucket range of a request (with
 * the order in which its buckets are really taken), upgrade, the by-id and
 * by-line forms with and without a shard, and try-locks. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "concurrency/zuq_lock_check.h"
#include "lock_probe.h"
#include "cache_object.h"

namespace
{

/* ---- hash function ---- */

struct HashCase {
	uint32_t buckets;
	zuq_core_id_t core_id;
	uint64_t core_line;
	// Expected result: the core line plus the core's offset, modulo the bucket count.
	zuq_cache_line_t bucket;
};

TEST(MetadataHashFunc, Table)
{
	const HashCase cases[] = {
	        /* 1000 lines: 250 buckets, 7 per core. */
	        {250, 2, 100, 114},
	        {250, 0, 249, 249},
	        {250, 0, 250, 0},
	        {250, 35, 249, (249 + 35 * 7) % 250},
	        /* Below 32 buckets the core does not matter. */
	        {20, 7, 45, 5},
	        {20, 4095, 45, 5},
	        {1, 9, 12345, 0},
	        /* 300 x 2^24 wraps modulo 2^32 before it is added. */
	        {1u << 29, 300, 5, (5 + 44u * (1u << 24)) % (1u << 29)},
	        {1u << 29, 4095, 0, (uint32_t)(4095u * (1u << 24)) % (1u << 29)},
	        /* The sum is 64-bit: a large core line is not cut to 32 bits. */
	        {1000, 0, (1ull << 32) + 7, (uint32_t)(((1ull << 32) + 7) % 1000)},
	};
	// The hash gets a bare zeroed cache: only the device pointer and the device's bucket count are
	// filled in, and each case changes just the count.
	struct zuq_cache *cache = test::zalloc_aligned<struct zuq_cache>();
	struct zuq_cache_device *dev = test::zalloc_aligned<struct zuq_cache_device>();

	cache->device = dev;
	for (const HashCase &c : cases) {
		dev->hash_table_entries = c.buckets;
		EXPECT_EQ(zuq_metadata_hash_func(cache, c.core_line, c.core_id), c.bucket)
		        << c.buckets << " " << c.core_id << " " << c.core_line;
	}

	/* Consecutive core lines of one core go to consecutive buckets. */
	dev->hash_table_entries = 250;
	// A thousand lines go round the 250 buckets four times, so the step from bucket 249 back to 0
	// is covered as well.
	for (uint64_t line = 0; line < 1000; line++) {
		EXPECT_EQ(zuq_metadata_hash_func(cache, line + 1, 17),
		          (zuq_metadata_hash_func(cache, line, 17) + 1) % 250);
	}
	std::free(dev);
	std::free(cache);
}

/* ---- bucket range of a request ---- */

struct RangeCase {
	uint32_t buckets;
	uint32_t lines;
	uint32_t first_bucket;
	// The buckets the request must take, in the order it must take them. Each appears once, even
	// if several lines of the request hash to it.
	std::vector<uint32_t> order;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const RangeCase &c, std::ostream *os)
{
	*os << c.lines << " lines from bucket " << c.first_bucket << " of " << c.buckets;
}

// Both ends are included, so iota(0, 0) is one bucket. The upper end must stay below UINT32_MAX,
// or the counter would wrap and the loop never end.
std::vector<uint32_t> iota(uint32_t from, uint32_t to)
{
	std::vector<uint32_t> v;
	for (uint32_t b = from; b <= to; b++)
		v.push_back(b);
	return v;
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Where a range wraps, its low buckets come first: 4 lines from bucket 1022 of 1024 hash to 1022,
// 1023, 0, 1 but are taken as 0, 1, 1022, 1023. A range one short of a full lap leaves a single
// gap: 1023 lines from bucket 2 miss only bucket 1. With as many lines as buckets or more, every
// bucket is taken once, wherever the range starts.
std::vector<RangeCase> range_cases()
{
	return {
	        {1024, 4, 100, {100, 101, 102, 103}},
	        {1024, 4, 1022, {0, 1, 1022, 1023}},
	        {1024, 1, 1023, {1023}},
	        {1024, 1, 0, {0}},
	        {1024, 1024, 0, iota(0, 1023)},
	        {1024, 1024, 5, iota(0, 1023)},
	        {1024, 2000, 700, iota(0, 1023)},
	        {1024, 1023, 1, iota(1, 1023)},
	        {1024, 1023, 2, iota(0, 0) + iota(2, 1023)},
	        {8, 7, 3, {0, 1, 3, 4, 5, 6, 7}},
	        {8, 20, 6, iota(0, 7)},
	        {1, 3, 0, {0}},
	};
}

class RequestBuckets : public ::testing::TestWithParam<RangeCase>
{
      protected:
	void SetUp() override
	{
		const RangeCase &c = GetParam();
		// The cache comes first because the request is built on it. The request's last argument
		// picks shard 1, which the tests below look for in global[1].
		cache_ = std::make_unique<test::cache_object>(4 * c.buckets, c.buckets);
		/* Core 0 hashes core line l to l mod N; start one lap up. */
		req_ = std::make_unique<test::cache_request>(*cache_, c.lines,
		                                             c.buckets + c.first_bucket, 0, 1);
	}

	std::vector<bool> expected_set() const
	{
		std::vector<bool> in(GetParam().buckets);
		for (uint32_t b : GetParam().order)
			in[b] = true;
		return in;
	}

	/* Which buckets are held, seen from another thread. */
	std::vector<bool> held(bool for_write) const
	{
		// The probe tells the kinds of holder apart by which try-lock fails. A read try fails
		// against a writer but not against readers, so held(true) reports buckets held for write.
		// A write try fails against either, so held(false) reports buckets held in any way.
		// Try-locks return 0 on success, and a bucket that was free is released at once.
		struct zuq_metadata_lock *ml = cache_->ml();
		uint32_t n = GetParam().buckets;

		return run_on_other_thread([=] {
			std::vector<bool> h(n);
			for (uint32_t b = 0; b < n; b++) {
				env_rwsem *s = &ml->hash[b];
				if (for_write ? !env_rwsem_down_read_trylock(s)
				              : !env_rwsem_down_write_trylock(s)) {
					for_write ? env_rwsem_up_read(s) : env_rwsem_up_write(s);
				} else {
					h[b] = true;
				}
			}
			return h;
		});
	}

	// Declared before req_, so that the request, which was built from this cache, is destroyed
	// first.
	std::unique_ptr<test::cache_object> cache_;
	std::unique_ptr<test::cache_request> req_;
};

// Dividing the masked field by the value of one waiter turns it into a count. The word is read
// atomically because other threads change it meanwhile; the result is only a snapshot.
int rwsem_writers_waiting(env_rwsem *s)
{
	uint64_t st = std::atomic_ref<uint64_t>(s->state).load();
	return int((st & ENV_RWSEM_WAITERS) / ENV_RWSEM_WAITER);
}

int rwsem_readers(env_rwsem *s)
{
	uint64_t st = std::atomic_ref<uint64_t>(s->state).load();
	return int(st & ENV_RWSEM_READERS);
}

// Overload for the shards' split semaphore, so that tests read shards and buckets under one name.
int rwsem_readers(zuq_rwsem_split *s)
{
	return zuq_rwsem_split_readers(s);
}

// Checks the condition before the clock, so a condition that already holds succeeds at once.
// Returns false after done_deadline, which turns a hang into a test failure.
bool poll_until(const std::function<bool()> &cond)
{
	auto deadline = std::chrono::steady_clock::now() + done_deadline;
	while (!cond()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::yield();
	}
	return true;
}

/* Every bucket is held for write by this thread; the request's writer
 * shows which bucket it waits for, which is freed, and so on: the order in
 * which the request takes its buckets, as it happens. */
TEST_P(RequestBuckets, WriteLockTakesItsBucketsInAscendingOrder)
{
	struct zuq_metadata_lock *ml = cache_->ml();
	const uint32_t n = GetParam().buckets;
	std::atomic<bool> locked{false}, release{false};
	std::vector<bool> mine(n, true);
	std::vector<uint32_t> order;

	// All buckets are taken, not only the expected ones, so that a request reaching for a bucket
	// outside its range shows up as a waiter too.
	for (uint32_t b = 0; b < n; b++)
		env_rwsem_down_write(&ml->hash[b]);

	std::thread locker([&] {
		zuq_hb_req_prot_lock_wr(req_->get());
		locked = true;
		while (!release)
			std::this_thread::yield();
		zuq_hb_req_prot_unlock_wr(req_->get());
	});

	// Each round finds the one bucket the locker is stuck on, records it and frees it, which lets
	// the locker move on to its next bucket. The value n stands for no bucket found.
	while (!locked) {
		uint32_t waited = n;
		ASSERT_TRUE(poll_until([&] {
			if (locked)
				return true;
			for (uint32_t b = 0; b < n; b++) {
				// Looking only at buckets still held here keeps a bucket that was already freed
				// from being recorded twice.
				if (mine[b] && rwsem_writers_waiting(&ml->hash[b])) {
					waited = b;
					return true;
				}
			}
			return false;
		}));
		// The poll ended because the locker holds its whole range, so the recorded order is
		// complete.
		if (waited == n)
			break;
		order.push_back(waited);
		mine[waited] = false;
		env_rwsem_up_write(&ml->hash[waited]);
	}
	EXPECT_EQ(order, GetParam().order);

	release = true;
	locker.join();
	// The loop above freed only the buckets the request waited for; the rest are still held by
	// this thread.
	for (uint32_t b = 0; b < n; b++) {
		if (mine[b])
			env_rwsem_up_write(&ml->hash[b]);
	}
	EXPECT_EQ(held(false), std::vector<bool>(n));
}

/* A read lock follows the same order: freeing the buckets in that order
 * lets it take them one by one. */
TEST_P(RequestBuckets, ReadLockTakesItsBucketsInAscendingOrder)
{
	struct zuq_metadata_lock *ml = cache_->ml();
	const auto &order = GetParam().order;
	std::atomic<bool> locked{false}, release{false};

	for (uint32_t b : order)
		env_rwsem_down_write(&ml->hash[b]);

	std::thread locker([&] {
		zuq_hb_req_prot_lock_rd(req_->get());
		locked = true;
		while (!release)
			std::this_thread::yield();
		zuq_hb_req_prot_unlock_rd(req_->get());
	});

	// Later buckets in the order are still held for write, so the locker can advance by one bucket
	// per step. If it tried them in another order, it would be stuck on a held bucket and the one
	// just freed would never show a reader.
	for (size_t k = 0; k < order.size(); k++) {
		env_rwsem_up_write(&ml->hash[order[k]]);
		ASSERT_TRUE(poll_until([&] { return rwsem_readers(&ml->hash[order[k]]) == 1; }))
		        << "bucket " << order[k] << " at step " << k;
	}
	ASSERT_TRUE(poll_until([&] { return locked.load(); }));
	release = true;
	locker.join();
}

TEST_P(RequestBuckets, HoldsExactlyItsBucketsOnceAndInRangeAgrees)
{
	struct zuq_metadata_lock *ml = cache_->ml();
	struct zuq_request *req = req_->get();
	const uint32_t n = GetParam().buckets;
	const std::vector<bool> expected = expected_set();

	// The mode doubles as a condition below: read is zero, write is not.
	for (int rw : {ZUQ_METADATA_RD, ZUQ_METADATA_WR}) {
		SCOPED_TRACE(rw);
		rw ? zuq_hb_req_prot_lock_wr(req) : zuq_hb_req_prot_lock_rd(req);
		EXPECT_EQ(held(rw), expected);
		EXPECT_EQ(rwsem_readers(&ml->global[1].sem), 1);
#ifdef ZUQ_LOCK_CHECK
		// The try-lock probe cannot tell a bucket read-locked twice from one locked once. The
		// checker's count for this thread can, which matters when a request has more lines than
		// buckets, such as 20 lines over 8.
		for (uint32_t b = 0; b < n; b++) {
			EXPECT_EQ(zuq_lock_check_held(zuq_lock_class_bucket, ml, b),
			          expected[b] ? 1u : 0u)
			        << b;
		}
#endif
		rw ? zuq_hb_req_prot_unlock_wr(req) : zuq_hb_req_prot_unlock_rd(req);
		EXPECT_EQ(held(false), std::vector<bool>(n));
		EXPECT_EQ(rwsem_readers(&ml->global[1].sem), 0);
	}

	/* Core 0, core line b hashes to bucket b. */
	for (uint32_t b = 0; b < n; b++) {
		EXPECT_EQ(zuq_req_hash_in_range(req, 0, b), (bool)expected[b]) << b;
		EXPECT_EQ(zuq_req_hash_in_range(req, 0, b + 5ull * n), (bool)expected[b]) << b;
	}
}

TEST_P(RequestBuckets, UpgradeKeepsTheShardAndTakesTheBucketsForWrite)
{
	struct zuq_metadata_lock *ml = cache_->ml();
	struct zuq_request *req = req_->get();
	const std::vector<bool> expected = expected_set();

	zuq_hb_req_prot_lock_rd(req);
	zuq_hb_req_prot_lock_upgrade(req);
	// Exactly one reader: the upgrade neither dropped the shard nor took it a second time. The
	// write unlock below gives it back.
	EXPECT_EQ(rwsem_readers(&ml->global[1].sem), 1);
	/* Held for write: not even a reader gets in. */
	EXPECT_EQ(held(true), expected);
	zuq_hb_req_prot_unlock_wr(req);
	EXPECT_EQ(held(false), std::vector<bool>(GetParam().buckets));
	EXPECT_EQ(rwsem_readers(&ml->global[1].sem), 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, RequestBuckets, ::testing::ValuesIn(range_cases()),
                         [](const ::testing::TestParamInfo<RangeCase> &info) {
	                         const RangeCase &c = info.param;
	                         // Test names may hold only letters, digits and underscores and must
	                         // be unique, hence names like N1024_c4_h1022.
	                         return "N" + std::to_string(c.buckets) + "_c" +
	                                std::to_string(c.lines) + "_h" +
	                                std::to_string(c.first_bucket);
                         });

/* A request holding buckets 0 and 1 for read upgrades once another reader
 * of bucket 1 lets go. */
TEST(RequestBucketUpgrade, WaitsForAnotherReader)
{
	test::cache_object tc(4096, 1024);
	test::cache_request req(tc, 2, 0, 0, 0);
	struct zuq_metadata_lock *ml = tc.ml();

	// The upgrading thread sets 1 once it holds the buckets for read and 2 once it holds them for
	// write; the test sets 3 to let it unlock.
	std::atomic<int> step{0};

	// Reads the same bucket 1 through shard 3, while the request uses shard 0, so the two meet
	// only on the bucket.
	Holder other([&] { zuq_hb_cline_prot_lock_rd(ml, 3, 0, 1); },
	             [&] { zuq_hb_cline_prot_unlock_rd(ml, 3, 0, 1); });
	std::thread t([&] {
		zuq_hb_req_prot_lock_rd(req.get());
		step = 1;
		zuq_hb_req_prot_lock_upgrade(req.get());
		step = 2;
		while (step != 3)
			std::this_thread::yield();
		zuq_hb_req_prot_unlock_wr(req.get());
	});

	ASSERT_TRUE(poll_until([&] { return step >= 1; }));
	/* Blocked on bucket 1, whose other reader stays. */
	ASSERT_TRUE(poll_until([&] { return rwsem_writers_waiting(&ml->hash[1]) == 1; }));
	EXPECT_EQ(step.load(), 1);
	other.release();
	ASSERT_TRUE(poll_until([&] { return step == 2; }));
	EXPECT_FALSE(rwsem_free_for_read(&ml->hash[0]));
	EXPECT_FALSE(rwsem_free_for_read(&ml->hash[1]));
	EXPECT_EQ(rwsem_readers(&ml->global[0].sem), 1);
	step = 3;
	t.join();
	EXPECT_TRUE(rwsem_free_for_write(&ml->hash[1]));
	EXPECT_EQ(rwsem_readers(&ml->global[0].sem), 0);
}

/* ---- single buckets ---- */

TEST(HashBucket, ProtFormsTakeTheShardFirstNakedFormsNone)
{
	test::cache_object tc(4096, 1024);
	struct zuq_metadata_lock *ml = tc.ml();

	/* Core 3 is offset by 3 x 32 buckets. */
	zuq_hb_cline_prot_lock_wr(ml, 2, 3, 10);
	EXPECT_EQ(rwsem_readers(&ml->global[2].sem), 1);
	EXPECT_FALSE(rwsem_free_for_read(&ml->hash[106]));
	zuq_hb_cline_prot_unlock_wr(ml, 2, 3, 10);
	EXPECT_EQ(rwsem_readers(&ml->global[2].sem), 0);
	EXPECT_TRUE(rwsem_free_for_write(&ml->hash[106]));

	Holder excl([&] { zuq_metadata_start_exclusive_access(ml); },
	            [&] { zuq_metadata_end_exclusive_access(ml); });

	/* The metadata rebuild at load needs no shard. */
	zuq_hb_id_naked_lock_wr(ml, 7);
	// Getting here at all is the check: the lock above would hang if it needed a shard, as another
	// thread has exclusive access.
	zuq_hb_id_naked_unlock_wr(ml, 7);

	Blocked prot([&] { zuq_hb_id_prot_lock_wr(ml, 0, 7); },
	             [&] { zuq_hb_id_prot_unlock_wr(ml, 0, 7); });
	EXPECT_TRUE(prot.still_waiting());
	excl.release();
	prot.wait_done();
}

TEST(HashBucket, TryLocksHoldNothingWhenBusy)
{
	test::cache_object tc(4096, 1024);
	struct zuq_metadata_lock *ml = tc.ml();
	Holder reader([&] { zuq_hb_cline_prot_lock_rd(ml, 0, 1, 50); },
	              [&] { zuq_hb_cline_prot_unlock_rd(ml, 0, 1, 50); });
	// With 1024 buckets core 1 is offset by 32, so this is bucket 50 + 32 = 82.
	const zuq_cache_line_t b = zuq_metadata_hash_func(tc.get(), 50, 1);

	EXPECT_FALSE(zuq_hb_cline_naked_trylock_wr(ml, 1, 50));
	// The failed write try must leave the existing reader's count as it was.
	EXPECT_EQ(rwsem_readers(&ml->hash[b]), 1);
	ASSERT_TRUE(zuq_hb_cline_naked_trylock_rd(ml, 1, 50));
	EXPECT_EQ(rwsem_readers(&ml->hash[b]), 2);
	zuq_hb_cline_naked_unlock_rd(ml, 1, 50);
	reader.release();

	ASSERT_TRUE(zuq_hb_cline_naked_trylock_wr(ml, 1, 50));
	EXPECT_FALSE(rwsem_free_for_read(&ml->hash[b]));
	// Tried from another thread, since this one is the writer. Should the try succeed by mistake,
	// the bucket is released there, so the checks that follow still run.
	EXPECT_FALSE(run_on_other_thread([&] {
		bool got = zuq_hb_cline_naked_trylock_rd(ml, 1, 50);
		if (got)
			zuq_hb_cline_naked_unlock_rd(ml, 1, 50);
		return got;
	}));
	zuq_hb_cline_naked_unlock_wr(ml, 1, 50);
	EXPECT_TRUE(rwsem_free_for_write(&ml->hash[b]));
}

TEST(HashBucketDeathTest, BucketOutOfRangeOrDetachedIsFatal)
{
	// In this style the child process runs the test binary afresh instead of continuing from a
	// bare fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	test::cache_object tc(4096, 1024);
	struct zuq_metadata_lock detached = {};

	// Valid buckets are 0 to 1023, so 1024 is the first one out of range.
	EXPECT_DEATH(zuq_hb_id_naked_lock_wr(tc.ml(), 1024), "BUG");
	EXPECT_DEATH(zuq_hb_id_prot_lock_wr(tc.ml(), 0, UINT32_MAX), "BUG");
	// Initialised but never attached to a cache, so even bucket 0 must be refused.
	ASSERT_EQ(zuq_metadata_concurrency_init(&detached), 0);
	EXPECT_DEATH(zuq_hb_id_naked_lock_wr(&detached, 0), "BUG");
	// The fatal lock attempts ran in child processes, so here the locks are still free and can be
	// torn down.
	zuq_metadata_concurrency_deinit(&detached);
}

} // namespace
