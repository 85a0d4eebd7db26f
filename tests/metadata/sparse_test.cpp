/* Sparse: a line, or a core's byte range, gives up what it holds without a
 * metadata write; a dirty line is counted clean first. */
#include <gtest/gtest.h>

#include "lined_cache.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "metadata/metadata.h"

namespace
{

class Sparse : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		c = std::make_unique<test::lined_cache>();
		cache = c->cache;
	}

	/* As the write engines leave a line: valid sectors [0, valid_hi],
	 * dirty ones [0, dirty_hi] (none for -1). */
	zuq_cache_line_t map_line(zuq_core_id_t core, uint64_t core_line, int valid_hi,
	                          int dirty_hi, zuq_part_id_t part = 1)
	{
		// A dirty line gets two writes: map_line(0, 5, 7, 3) leaves sectors 0 to 7 valid and 0 to
		// 3 dirty. valid_hi has to be at least 0, because the cast would turn -1 into 255.
		zuq_cache_line_t line = c->map_line(core, core_line, part);

		c->write_line(core, core_line, line, 0, (uint8_t)valid_hi, false);
		if (dirty_hi >= 0)
			c->write_line(core, core_line, line, 0, (uint8_t)dirty_hi, true);
		return line;
	}

	// All four conditions are needed: the partition id alone would miss a stale core id or
	// leftover sector bits.
	bool is_free(zuq_cache_line_t line)
	{
		return zuq_metadata_get_partition_id(cache, line) == PARTITION_FREELIST &&
		       zuq_metadata_get_core_id(cache, line) == ZUQ_CORE_ID_INVALID &&
		       !metadata_test_valid_any(cache, line) && !metadata_test_dirty(cache, line);
	}

	std::unique_ptr<test::lined_cache> c;
	zuq_cache_t cache = nullptr;
};

TEST_F(Sparse, ADirtyLineIsCountedCleanBeforeItGoes)
{
	zuq_cache_line_t line = map_line(0, 5, 7, 3);
	auto &rt = *cache->core[0].runtime_meta;
	// Taken after the mapping, so giving up one line must raise it by exactly one.
	uint32_t free_before = zuq_lru_num_free(cache);

	zuq_metadata_sparse_cache_line(cache, line);

	EXPECT_TRUE(is_free(line));
	EXPECT_EQ(zuq_lru_num_free(cache), free_before + 1);
	EXPECT_EQ(zuq_part_get_occupancy(c->part(1)), 0u);
	EXPECT_EQ(env_atomic_read(&rt.cached_clines), 0);
	EXPECT_EQ(env_atomic_read(&rt.dirty_clines), 0);
	EXPECT_EQ(env_atomic_read(&rt.part_counters[1].cached_clines), 0);
	EXPECT_EQ(env_atomic_read(&rt.part_counters[1].dirty_clines), 0);
	EXPECT_EQ(env_atomic64_read(&rt.dirty_since), 0u);
	EXPECT_EQ(zuq_lru_get_list(c->part(1), line % 32, false)->num_nodes, 0u);
}

TEST_F(Sparse, ARangeSkipsLinesInUseAndLeavesOtherCores)
{
	zuq_cache_line_t a = map_line(0, 0, 7, -1);
	zuq_cache_line_t b = map_line(0, 1, 7, 7);
	zuq_cache_line_t locked = map_line(0, 2, 7, -1);
	zuq_cache_line_t outside = map_line(0, 3, 7, -1);
	zuq_cache_line_t other = map_line(1, 1, 7, -1);
	struct zuq_alock *alock = zuq_cache_line_concurrency(cache);

	// The held write lock stands for a line in use and makes the range call report ZUQ_ERR_AGAIN;
	// the other lines in the range are freed all the same.
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(alock, locked));
	/* Core lines 0 to 2: the end byte's line is included. */
	EXPECT_EQ(zuq_metadata_sparse_range(cache, 0, 0, 2 * 4096), -ZUQ_ERR_AGAIN);
	zuq_cache_line_unlock_wr(alock, locked);

	EXPECT_TRUE(is_free(a));
	EXPECT_TRUE(is_free(b));
	EXPECT_FALSE(is_free(locked));
	EXPECT_FALSE(is_free(outside));
	EXPECT_FALSE(is_free(other));
	// The two left on core 0 are the locked line and the one outside the range; the line of core 1
	// is not in this counter.
	EXPECT_EQ(env_atomic_read(&cache->core[0].runtime_meta->cached_clines), 2);
	EXPECT_EQ(env_atomic_read(&cache->core[0].runtime_meta->dirty_clines), 0);

	/* Every core, every line. */
	EXPECT_EQ(zuq_metadata_sparse_range(cache, ZUQ_CORE_ID_INVALID, 0, 0), 0);
	// Lines beyond the given range of 0 to 0 go too, and the lines freed earlier do not make the
	// call fail.
	for (zuq_cache_line_t line : {a, b, locked, outside, other})
		EXPECT_TRUE(is_free(line)) << line;
	EXPECT_EQ(zuq_lru_num_free(cache), c->lines);
}

} // namespace
