/* LRU-triggered cleaning of a partition: what a run collects, and when a
 * run does not start. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "map_cache.h"
#include "utils/utils_cleaner.h"
#include "zuq/zuq_mngt.h"

namespace
{

using test::map_cache;

class LruClean : public ::testing::Test
{
      protected:
	/* A dirty line whose cache copy is stamped: byte value `stamp`. */
	void dirty_line(zuq_cache_line_t line, uint64_t core_line, uint8_t stamp)
	{
		std::vector<uint8_t> data(4096, stamp);
		mc.place(line, core_line, 0, 0, -1, 0, 7);
		mc.disk->write_raw(mc.cache->device->metadata_offset + (uint64_t)line * 4096,
		                   data.data(), data.size());
	}

	void run_all()
	{
		for (;;) {
			unsigned n = mc.ec.pump_all();
			n += mc.disk->complete_all();
			for (int c = 0; c < mc.opts.cores; c++)
				n += mc.ec.core_disk(c).complete_all();
			if (!n)
				return;
		}
	}

	struct zuq_user_part *part0() { return &mc.cache->user_parts[0]; }
	int counter() { return env_atomic_read(&part0()->cleaning.counter.counter); }

	map_cache mc{{.lines = 128, .data_disk = true}};
};

/* Five dirty lines: one run takes all five read-locked, marks the other
 * entries empty, and once written back the lines are clean and unlocked
 * and the core holds their data. */
TEST_F(LruClean, RunCollectsTheDirtyLinesAndWritesThemBack)
{
	const zuq_cache_line_t lines[] = {3, 9, 40, 41, 77};
	for (int i = 0; i < 5; i++)
		dirty_line(lines[i], 200 + i, uint8_t(0x10 + i));
	mc.disk->set_deferred(true);

	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	EXPECT_EQ(counter(), 1);
	std::vector<zuq_cache_line_t> got;
	for (uint32_t i = 0; i < ZUQ_EVICTION_CLEAN_SIZE; i++) {
		if (part0()->cleaning.cline[i] != ZUQ_LRU_END_MARKER)
			got.push_back(part0()->cleaning.cline[i]);
	}
	EXPECT_EQ(got.size(), 5u);
	for (auto l : got)
		EXPECT_TRUE(zuq_cache_line_is_used(zuq_cache_line_concurrency(mc.cache), l));

	/* One run per partition at a time. */
	auto before = std::vector<zuq_cache_line_t>(
	        part0()->cleaning.cline, part0()->cleaning.cline + ZUQ_EVICTION_CLEAN_SIZE);
	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	EXPECT_EQ(counter(), 1);
	EXPECT_EQ(std::vector<zuq_cache_line_t>(part0()->cleaning.cline,
	                                        part0()->cleaning.cline + ZUQ_EVICTION_CLEAN_SIZE),
	          before);

	mc.disk->set_deferred(false);
	run_all();
	EXPECT_EQ(counter(), 0);
	for (int i = 0; i < 5; i++) {
		EXPECT_FALSE(metadata_test_dirty(mc.cache, lines[i])) << lines[i];
		EXPECT_FALSE(
		        zuq_cache_line_is_used(zuq_cache_line_concurrency(mc.cache), lines[i]));
		auto core = mc.ec.core_disk().raw((200 + i) * 4096ull, 4096);
		EXPECT_EQ(core, std::vector<uint8_t>(4096, uint8_t(0x10 + i))) << lines[i];
	}
	EXPECT_EQ(env_atomic_read(&mc.ec.core()->runtime_meta->dirty_clines), 0);
}

/* A run asked for 128 lines collects at most 32. */
TEST_F(LruClean, RunCollectsAtMost32Lines)
{
	for (zuq_cache_line_t l = 0; l < 40; l++)
		dirty_line(l, 300 + l, 0x55);
	mc.disk->set_deferred(true);
	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	for (uint32_t i = 0; i < ZUQ_EVICTION_CLEAN_SIZE; i++)
		EXPECT_NE(part0()->cleaning.cline[i], ZUQ_LRU_END_MARKER);
	mc.disk->set_deferred(false);
	run_all();
	uint32_t dirty = 0;
	for (zuq_cache_line_t l = 0; l < 40; l++)
		dirty += metadata_test_dirty(mc.cache, l);
	EXPECT_EQ(dirty, 8u);
}

/* No run while the management lock is held or while runs are frozen. */
TEST_F(LruClean, NoRunUnderTheManagementLockOrWhileFrozen)
{
	dirty_line(5, 400, 0x66);

	ASSERT_EQ(zuq_mngt_cache_trylock(mc.cache), 0);
	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	run_all();
	EXPECT_EQ(counter(), 0);
	EXPECT_TRUE(metadata_test_dirty(mc.cache, 5));
	zuq_mngt_cache_unlock(mc.cache);

	zuq_refcnt_freeze(&part0()->cleaning.counter);
	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	run_all();
	EXPECT_TRUE(metadata_test_dirty(mc.cache, 5));
	zuq_refcnt_unfreeze(&part0()->cleaning.counter);

	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	run_all();
	EXPECT_FALSE(metadata_test_dirty(mc.cache, 5));
}

/* A locked dirty line is left for a later run. */
TEST_F(LruClean, LockedDirtyLinesAreLeft)
{
	dirty_line(5, 400, 0x66);
	dirty_line(6, 401, 0x67);
	struct zuq_alock *c = zuq_cache_line_concurrency(mc.cache);
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(c, 5));
	zuq_lru_clean(mc.cache, part0(), mc.ec.queue(), 128);
	run_all();
	EXPECT_TRUE(metadata_test_dirty(mc.cache, 5));
	EXPECT_FALSE(metadata_test_dirty(mc.cache, 6));
	zuq_cache_line_unlock_wr(c, 5);
}

} // namespace
