/* The ACP policy on a frozen clock: buckets by dirtiness, the walk of the
 * dirtiest chunk over several runs, the back-off after a failed cleaning,
 * cores coming and going, and rebuild against recovery. */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bdev_cleaner.h"
#include "cleaner_cache.h"
#include "cleaning/acp.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_superblock.h"
#include "vrex/env.h"

namespace
{

using namespace test;

constexpr uint64_t chunk_lines_4k = 25600;

class Acp : public policy_test
{
      protected:
	explicit Acp(uint32_t lines = 512)
	    : policy_test(cleaner_cache_options{.lines = lines, .policy = zuq_cleaning_acp})
	{
	}

	acp_cleaning_policy_config &config()
	{
		return *reinterpret_cast<acp_cleaning_policy_config *>(
		        c.cache->conf_meta->cleaning[zuq_cleaning_acp]);
	}

	zuq_core_id_t id(int k) { return zuq_core_get_id(c.core(k)); }

	int bucket(int k, uint64_t core_line)
	{
		return cleaning_policy_acp_chunk_bucket(c.cache, id(k), core_line);
	}

	/* The next free cache line, placed dirty at core_line of core k. */
	zuq_cache_line_t dirty(int k, uint64_t core_line)
	{
		zuq_cache_line_t l = next++;
		c.place_dirty(l, k, core_line);
		return l;
	}

	zuq_cache_line_t next = 0;
};

TEST_F(Acp, CleanCacheRunsFindNothing)
{
	EXPECT_EQ(run(), 1000u);
	EXPECT_EQ(run(), 1000u);
	EXPECT_EQ(bucket(0, 0), 0);
}

TEST_F(Acp, HooksCountEachLineOnce)
{
	zuq_cache_line_t l = dirty(0, 7);
	EXPECT_EQ(bucket(0, 7), 1);
	/* Set hot twice, purge of a line not counted: no change. */
	zuq_cleaning_set_hot_cache_line(c.cache, l);
	zuq_cleaning_purge_cache_block(c.cache, l);
	EXPECT_EQ(bucket(0, 7), 0);
	zuq_cleaning_purge_cache_block(c.cache, l);
	EXPECT_EQ(bucket(0, 7), 0);
	zuq_cleaning_set_hot_cache_line(c.cache, l);
	EXPECT_EQ(bucket(0, 7), 1);
}

/* Walks the dirtiest chunk first; one line per run; the walk goes on
 * where it stopped, over clean lines; then the next chunk. */
TEST_F(Acp, OneLinePerRunWalkResumedAcrossRuns)
{
	config().flush_max_buffers = 1;
	config().thread_wakeup_time = 7;
	zuq_cache_line_t a5 = dirty(0, 5), a10 = dirty(0, 10), a20 = dirty(0, 20);
	zuq_cache_line_t b = dirty(1, 3);

	EXPECT_EQ(run(), 7u);
	EXPECT_FALSE(c.dirty(a5));
	EXPECT_TRUE(c.dirty(a10));
	EXPECT_EQ(run(), 7u);
	EXPECT_FALSE(c.dirty(a10));
	EXPECT_TRUE(c.dirty(a20));
	EXPECT_EQ(run(), 7u);
	EXPECT_FALSE(c.dirty(a20));
	EXPECT_TRUE(c.dirty(b));
	/* The rest of the chunk holds nothing: the walk ends empty. */
	EXPECT_EQ(run(), 7u);
	EXPECT_TRUE(c.dirty(b));
	EXPECT_EQ(run(), 7u);
	EXPECT_FALSE(c.dirty(b));
	/* The end of b's walk, then nothing to choose. */
	EXPECT_EQ(run(), 7u);
	EXPECT_EQ(run(), 1000u);
	EXPECT_EQ(c.core_generations(0, 10)[0], 1);
}

TEST_F(Acp, FailedCleaningHoldsTheChunkBackFiveSeconds)
{
	zuq_cache_line_t l = dirty(0, 4);
	c.core_disk(0).fail_range(cache_bdev::ram_op::write, 0, c.copts.core_size);

	EXPECT_EQ(run(), 10u);
	EXPECT_TRUE(c.dirty(l));
	c.core_disk(0).clear_faults();

	EXPECT_EQ(run(), 1000u);
	clock.set_ms(1000000 + 4999);
	EXPECT_EQ(run(), 1000u);
	EXPECT_TRUE(c.dirty(l));
	clock.set_ms(1000000 + 5000);
	EXPECT_EQ(run(), 10u);
	EXPECT_FALSE(c.dirty(l));
}

TEST_F(Acp, AChunkOfAnInactiveCoreIsNotChosen)
{
	zuq_cache_line_t l = dirty(0, 4);
	c.core(0)->opened = 0;
	EXPECT_EQ(run(), 1000u);
	c.core(0)->opened = 1;
	EXPECT_EQ(run(), 10u);
	EXPECT_FALSE(c.dirty(l));
}

TEST_F(Acp, RemovingTheWalkedCoreEndsTheWalk)
{
	config().flush_max_buffers = 1;
	zuq_cache_line_t a5 = dirty(0, 5), a10 = dirty(0, 10);
	zuq_cache_line_t b = dirty(1, 3);

	EXPECT_EQ(run(), 10u);
	EXPECT_FALSE(c.dirty(a5));
	zuq_cleaning_remove_core(c.cache, id(0));
	EXPECT_EQ(bucket(0, 0), -1);

	EXPECT_EQ(run(), 10u);
	EXPECT_FALSE(c.dirty(b));
	EXPECT_TRUE(c.dirty(a10));

	/* Back, it starts clean: its dirty line is not counted. */
	ASSERT_EQ(zuq_cleaning_add_core(c.cache, id(0)), 0);
	EXPECT_EQ(bucket(0, 10), 0);
	EXPECT_EQ(run(), 10u); /* the end of b's walk */
	EXPECT_EQ(run(), 1000u);
}

TEST_F(Acp, ChunksOfACoreFollowItsStoredLength)
{
	struct row {
		uint64_t length;
		uint32_t chunks;
	} rows[] = {
	        {250ull << 20, 3}, {100ull << 20, 1}, {(100ull << 20) + 512, 2}, {0, 0}, {512, 1},
	};
	uint64_t ids[16];
	for (const row &r : rows) {
		zuq_cleaning_remove_core(c.cache, id(0));
		c.core(0)->conf_meta->length = r.length;
		uint32_t before = cleaning_policy_acp_bucket_chunks(c.cache, 0, ids, 16);
		ASSERT_EQ(zuq_cleaning_add_core(c.cache, id(0)), 0) << r.length;
		uint32_t after = cleaning_policy_acp_bucket_chunks(c.cache, 0, ids, 16);
		EXPECT_EQ(after - before, r.chunks) << r.length;
		/* A new core's chunks lead bucket 0, highest id first. */
		for (uint32_t i = 0; i < r.chunks; i++)
			EXPECT_EQ(ids[i], (uint64_t)id(0) << 48 | (r.chunks - 1 - i)) << r.length;
		EXPECT_EQ(bucket(0, (r.chunks ? r.chunks - 1 : 0) * chunk_lines_4k),
		          r.chunks ? 0 : -1);
	}
}

TEST_F(Acp, Parameters)
{
	cache_bdev::cleaner_configure(c.cache, c.queue(), cache_bdev::cleaner_mode::manual);
	ASSERT_EQ(cache_bdev::cleaner_ops().init(&c.cache->cleaner), 0);
	cache_bdev::cleaner_driver &driver = *cache_bdev::cleaner_driver::of(c.cache);
	uint32_t v = 0;

	ASSERT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_acp, zuq_acp_wake_up_time, &v), 0);
	EXPECT_EQ(v, 10u);
	ASSERT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_acp, zuq_acp_flush_max_buffers, &v),
	          0);
	EXPECT_EQ(v, 128u);

	c.host.log.clear();
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_acp, zuq_acp_wake_up_time, 10001),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(c.host.count_lines("cache1: Refusing setting flush parameters because parameter "
	                             "thread_wakeup_time is not within range of <0-10000>\n"),
	          1);
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_acp, zuq_acp_wake_up_time, 0), 0);
	EXPECT_EQ(driver.kicks(), 1u);
	for (uint32_t bad : {0u, 10001u})
		EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_acp,
		                                 zuq_acp_flush_max_buffers, bad),
		          -ZUQ_ERR_INVAL);
	EXPECT_EQ(
	        zuq_cleaning_set_param(c.cache, zuq_cleaning_acp, zuq_acp_flush_max_buffers, 10000),
	        0);
	EXPECT_EQ(driver.kicks(), 1u);
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_acp, 2, 1), -ZUQ_ERR_INVAL);
	v = 77;
	EXPECT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_acp, 2, &v), -ZUQ_ERR_INVAL);
	EXPECT_EQ(v, 77u);
	cache_bdev::cleaner_ops().stop(&c.cache->cleaner);
	take_runs();

	/* A wake-up time of 0 is what a run reports. */
	dirty(0, 1);
	EXPECT_EQ(run(), 0u);
}

/* 4 KiB lines: 2,560 dirty lines fill bucket 1 exactly, one more is
 * bucket 2; the most dirty chunk is walked first. */
class AcpBuckets : public Acp
{
      protected:
	AcpBuckets() : Acp(5200) {}

	/* The policy's view of every mapped line's dirty bit. */
	std::vector<uint8_t> bits()
	{
		std::vector<uint8_t> v(c.lines, 2);
		for (zuq_cache_line_t l = 0; l < c.lines; l++) {
			if (zuq_metadata_get_core_id(c.cache, l) != ZUQ_CORE_MAX)
				v[l] = zuq_metadata_get_cleaning_policy(c.cache, l)->meta.acp.dirty;
		}
		return v;
	}
};

TEST_F(AcpBuckets, ThresholdsRebuildAndRecoveryAgree)
{
	for (uint64_t i = 0; i < 2560; i++)
		dirty(0, i);
	for (uint64_t i = 0; i < 2560; i++)
		dirty(1, i * 3);
	zuq_cache_line_t last = dirty(1, chunk_lines_4k - 1);
	for (uint64_t i = 0; i < 50; i++)
		c.place(next++, 0, 3000 + i, {{0, c.line_end()}}, {});
	EXPECT_EQ(bucket(0, 0), 1);
	EXPECT_EQ(bucket(1, 0), 2);
	std::vector<uint8_t> want = bits();

	for (int pass = 0; pass < 2; pass++) {
		SCOPED_TRACE(pass ? "recovery" : "rebuild");
		/* Whatever the stored bits say, they are recomputed. */
		for (zuq_cache_line_t l = 0; l < c.lines; l++)
			zuq_metadata_get_cleaning_policy(c.cache, l)->meta.acp.dirty = l % 2;
		zuq_cleaning_deinitialize(c.cache);
		if (!pass) {
			ASSERT_EQ(zuq_cleaning_initialize(c.cache, zuq_cleaning_acp, 0), 0);
		} else {
			/* Its shards have let go of their queues when it is over:
			 * the caller may let the cache go then. */
			struct rec {
				zuq_queue_t queue;
				int calls = 0;
				int error = INT_MIN;
				int refs = -1;
			} r{c.queue()};
			int refs = env_atomic_read(&c.queue()->ref_count);
			zuq_cleaning_recovery(
			        c.cache, zuq_cleaning_acp,
			        [](void *priv, int error) {
				        auto *r = static_cast<rec *>(priv);
				        r->calls++;
				        r->error = error;
				        r->refs = env_atomic_read(&r->queue->ref_count);
			        },
			        &r);
			c.settle();
			ASSERT_EQ(r.calls, 1);
			ASSERT_EQ(r.error, 0);
			EXPECT_EQ(r.refs, refs) << "the recovery's shards still held the queue";
		}
		EXPECT_EQ(bucket(0, 0), 1);
		EXPECT_EQ(bucket(1, 0), 2);
		EXPECT_EQ(bits(), want);
	}

	/* One line less and core 1's chunk drops to bucket 1. */
	zuq_cleaning_purge_cache_block(c.cache, last);
	EXPECT_EQ(bucket(1, 0), 1);
	zuq_cleaning_set_hot_cache_line(c.cache, last);
	EXPECT_EQ(bucket(1, 0), 2);

	/* Dirtiest first: core 1's chunk loses 128 lines, core 0's none. */
	EXPECT_EQ(run(), 10u);
	EXPECT_EQ(env_atomic_read(&c.core(1)->runtime_meta->dirty_clines), 2561 - 128);
	EXPECT_EQ(env_atomic_read(&c.core(0)->runtime_meta->dirty_clines), 2560);
}

} // namespace
