/* The occurrence hash of nhit: sightings by core line in a ring of slots. */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "promotion/nhit/nhit_hash.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_err.h"

namespace
{

/* The structure is consistent: chains linked both ways from their heads,
 * every used slot on the chain of its own bucket exactly once, no empty
 * slot on any chain. */
void expect_consistent(nhit_hash_t h)
{
	std::vector<int> seen(h->rb_entries, 0);

	for (uint64_t b = 0; b < h->hash_entries; b++) {
		uint64_t prev = h->rb_entries;
		for (uint64_t s = h->hash_map[b]; s != h->rb_entries;
		     s = h->ring_buffer[s].coll_next) {
			ASSERT_LT(s, h->rb_entries);
			const nhit_list_elem &e = h->ring_buffer[s];
			ASSERT_EQ(seen[s]++, 0) << "slot " << s << " twice on the chains";
			ASSERT_NE(e.core_id, ZUQ_CORE_ID_INVALID);
			ASSERT_EQ((e.core_lba * HASH_PRIME + e.core_id) % h->hash_entries, b);
			ASSERT_EQ(e.coll_prev, prev);
			prev = s;
		}
	}
	for (uint64_t s = 0; s < h->rb_entries; s++) {
		EXPECT_EQ(seen[s], h->ring_buffer[s].core_id != ZUQ_CORE_ID_INVALID) << s;
		EXPECT_TRUE(h->ring_buffer[s].valid) << s;
	}
}

struct hash_guard {
	nhit_hash_t h = nullptr;
	explicit hash_guard(uint64_t n) { EXPECT_EQ(nhit_hash_init(n, &h), 0); }
	~hash_guard()
	{
		if (h)
			nhit_hash_deinit(h);
	}
};

int32_t query(nhit_hash_t h, zuq_core_id_t core, uint64_t lba)
{
	int32_t c = 0;
	return nhit_hash_query(h, core, lba, &c) ? c : -1;
}

TEST(NhitHash, BucketsAreAMultipleOfThePrimeLessOne)
{
	struct {
		uint64_t ring, buckets;
	} rows[] = {
	        {4, 4098},     {2000, 4098},      {16399, 4098},
	        {16400, 8197}, {2000000, 500077}, {1ull << 31, 536874722},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.ring);
		EXPECT_EQ(calculate_hash_buckets(r.ring), r.buckets);
		EXPECT_EQ((r.buckets + 1) % HASH_PRIME, 0u);
	}
}

TEST(NhitHash, RingsTheIndexesCannotServeAreRefused)
{
	nhit_hash_t h = nullptr;

	for (uint64_t n : {0ull, 1ull, 3ull, (1ull << 32)}) {
		SCOPED_TRACE(n);
		EXPECT_EQ(nhit_hash_init(n, &h), -ZUQ_ERR_INVAL);
		EXPECT_EQ(h, nullptr);
	}
}

TEST(NhitHash, SightingsAreCountedUntilTheSlotIsReused)
{
	const uint64_t n = 16;
	hash_guard g(n);
	nhit_hash_t h = g.h;

	EXPECT_EQ(query(h, 1, 100), -1);
	nhit_hash_insert(h, 1, 100);
	EXPECT_EQ(query(h, 1, 100), 2);
	EXPECT_EQ(query(h, 1, 100), 3);
	EXPECT_EQ(query(h, 2, 100), -1) << "another core's line";

	nhit_hash_set_occurences(h, 1, 101, 7);
	EXPECT_EQ(query(h, 1, 101), -1) << "an absent line is not set";
	nhit_hash_set_occurences(h, 1, 100, 0);
	EXPECT_EQ(query(h, 1, 100), 1);

	/* n - 1 other lines fill the ring; the n-th reuses the first slot. */
	for (uint64_t i = 1; i < n; i++)
		nhit_hash_insert(h, 1, 1000 + i);
	EXPECT_EQ(query(h, 1, 100), 2);
	nhit_hash_insert(h, 1, 5000);
	EXPECT_EQ(query(h, 1, 100), -1);
	EXPECT_EQ(query(h, 1, 1001), 2);
	expect_consistent(h);
}

/* With 4098 buckets, core lines 4098 apart share a bucket. */
TEST(NhitHash, LinesOfOneBucketAreChainedAndLeaveItInRingOrder)
{
	const uint64_t n = 8, b = 4098;
	hash_guard g(n);
	nhit_hash_t h = g.h;
	ASSERT_EQ(h->hash_entries, b);

	nhit_hash_insert(h, 0, 5);         /* slot 0 */
	nhit_hash_insert(h, 0, 5 + b);     /* slot 1 */
	nhit_hash_insert(h, 0, 5 + 2 * b); /* slot 2, the head */
	EXPECT_EQ(h->hash_map[(5 * HASH_PRIME) % b], 2u);
	EXPECT_EQ(query(h, 0, 5), 2);
	EXPECT_EQ(query(h, 0, 5 + b), 2);
	EXPECT_EQ(query(h, 0, 5 + 2 * b), 2);
	expect_consistent(h);

	for (uint64_t i = 3; i < n; i++)
		nhit_hash_insert(h, 0, 100 + i);
	/* Slot 0, the chain's tail, then slot 1 from its middle. */
	nhit_hash_insert(h, 0, 900);
	EXPECT_EQ(query(h, 0, 5), -1);
	EXPECT_EQ(query(h, 0, 5 + b), 3);
	nhit_hash_insert(h, 0, 901);
	EXPECT_EQ(query(h, 0, 5 + b), -1);
	EXPECT_EQ(query(h, 0, 5 + 2 * b), 3);
	expect_consistent(h);
	/* Slot 2, the head and last of its chain. */
	nhit_hash_insert(h, 0, 902);
	EXPECT_EQ(query(h, 0, 5 + 2 * b), -1);
	EXPECT_EQ(h->hash_map[(5 * HASH_PRIME) % b], h->rb_entries);
	expect_consistent(h);

	/* A new line whose slot's old line shares its bucket: the bucket is
	 * locked once (twice would never return). */
	hash_guard g2(4);
	for (uint64_t i = 0; i < 6; i++)
		nhit_hash_insert(g2.h, 3, 7 + i * b);
	EXPECT_EQ(query(g2.h, 3, 7 + 5 * b), 2);
	EXPECT_EQ(query(g2.h, 3, 7 + 1 * b), -1);
	EXPECT_EQ(query(g2.h, 3, 7 + 2 * b), 2);
	expect_consistent(g2.h);
}

TEST(NhitHash, ALineInsertedTwiceIsFoundInItsNewerSlot)
{
	hash_guard g(8);

	nhit_hash_insert(g.h, 0, 9);
	EXPECT_EQ(query(g.h, 0, 9), 2);
	nhit_hash_insert(g.h, 0, 9);
	EXPECT_EQ(query(g.h, 0, 9), 2);
	expect_consistent(g.h);
}

TEST(NhitHash, EveryAllocationFailureLeavesNothing)
{
	for (long n = 1; n <= 4; n++) {
		SCOPED_TRACE(n);
		nhit_hash_t h = nullptr;
		test::alloc_fault_arm(n);
		EXPECT_EQ(nhit_hash_init(100, &h), -ZUQ_ERR_NO_MEM);
		test::alloc_fault_disarm();
		EXPECT_EQ(h, nullptr);
	}
	EXPECT_GE(nhit_hash_sizeof(2000),
	          2000 * sizeof(nhit_list_elem) + 4098 * (sizeof(uint32_t) + sizeof(env_rwsem)));
}

/* Threads count sightings of lines of their own that share buckets with
 * every other thread's: the counts are exact. Then a ring far smaller than
 * the lines seen is reused under all of them at once; the structure stays
 * consistent. */
TEST(NhitHash, ConcurrentCallersKeepCountsAndChains)
{
	constexpr int nthreads = 8;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	constexpr int lines = 100, rounds = 300;
#else
	constexpr int lines = 400, rounds = 3000;
#endif
	{
		hash_guard g(16000);
		std::atomic<int> wrong{0};
		std::vector<std::thread> t;
		for (int k = 0; k < nthreads; k++) {
			t.emplace_back([&, k] {
				/* Line i of every thread is in bucket i. */
				auto lba = [k](int i) { return 4098ull * 10 + i - k; };
				for (int i = 0; i < lines; i++)
					nhit_hash_insert(g.h, (zuq_core_id_t)k, lba(i));
				for (int s = 2; s < 6; s++)
					for (int i = 0; i < lines; i++)
						wrong += query(g.h, (zuq_core_id_t)k, lba(i)) != s;
				for (int i = 0; i < lines; i++)
					nhit_hash_set_occurences(g.h, (zuq_core_id_t)k, lba(i), 0);
				for (int i = 0; i < lines; i++)
					wrong += query(g.h, (zuq_core_id_t)k, lba(i)) != 1;
			});
		}
		for (auto &th : t)
			th.join();
		EXPECT_EQ(wrong.load(), 0);
		expect_consistent(g.h);
	}
	{
		hash_guard g(64);
		std::vector<std::thread> t;
		for (int k = 0; k < nthreads; k++) {
			t.emplace_back([&, k] {
				for (int r = 0; r < rounds; r++) {
					uint64_t lba = (uint64_t)(r * 7 + k) % 300;
					int32_t c;
					if (!nhit_hash_query(g.h, 1, lba, &c))
						nhit_hash_insert(g.h, 1, lba);
					else if (c > 3)
						nhit_hash_set_occurences(g.h, 1, lba, 0);
				}
			});
		}
		for (auto &th : t)
			th.join();
		expect_consistent(g.h);
	}
}

} // namespace
