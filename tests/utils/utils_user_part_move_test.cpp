/* Moving a request's hit lines into its partition. */
#include <gtest/gtest.h>

#include "lined_cache.h"
#include "utils/utils_user_part.h"

namespace
{

// Each test builds a fresh lined_cache. cached() and dirty() read the runtime counters per
// partition, so a move is checked there as well as in metadata and occupancy.
class UserPartMove : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		c = std::make_unique<test::lined_cache>();
		cache = c->cache;
	}

	/* Mapped in part, every sector valid (unless valid is false) and
	 * dirty. */
	zuq_cache_line_t map_line(uint64_t core_line, zuq_part_id_t part, bool dirty,
	                          bool valid = true)
	{
		zuq_cache_line_t line = c->map_line(0, core_line, part);

		// Without this write the line belongs to the partition but has no valid sector.
		if (valid)
			c->write_line(0, core_line, line, 0, 7, dirty);
		return line;
	}

	int cached(zuq_part_id_t p)
	{
		return env_atomic_read(&c->runtime().part_counters[p].cached_clines);
	}
	int dirty(zuq_part_id_t p)
	{
		return env_atomic_read(&c->runtime().part_counters[p].dirty_clines);
	}

	std::unique_ptr<test::lined_cache> c;
	zuq_cache_t cache = nullptr;
};

TEST_F(UserPartMove, OnlyHitsFlaggedForAnotherPartitionMove)
{
	/* Entries: a dirty hit in 1, a clean hit in 2, a hit already in 5,
	 * a hit in 1 not flagged, a miss. */
	zuq_cache_line_t d = map_line(0, 1, true);
	zuq_cache_line_t cl = map_line(1, 2, false);
	zuq_cache_line_t same = map_line(2, 5, false);
	zuq_cache_line_t unflagged = map_line(3, 1, false);
	struct zuq_request *req = zuq_req_new(c->queue(), c->core(), 0, 5 * 4096, ZUQ_WRITE);

	ASSERT_NE(req, nullptr);
	req->part_id = 5;
	zuq_cache_line_t lines[] = {d, cl, same, unflagged, 0};
	for (uint32_t i = 0; i < 5; i++) {
		req->map[i].coll_idx = lines[i];
		req->map[i].status = i == 4 ? LOOKUP_MISS : LOOKUP_HIT;
		// Only entry 3 lacks the flag. The hit already in 5 and the miss carry it too, so the flag
		// alone must not cause a move.
		req->map[i].re_part = i != 3;
	}

	zuq_user_part_move(req);

	EXPECT_EQ(zuq_metadata_get_partition_id(cache, d), 5);
	EXPECT_EQ(zuq_metadata_get_partition_id(cache, cl), 5);
	EXPECT_EQ(zuq_metadata_get_partition_id(cache, unflagged), 1);
	// Partition 5 starts with one line and gains d and cl, so 1 + 2 = 3; counting the line already
	// there again would give 4.
	EXPECT_EQ(zuq_part_get_occupancy(c->part(5)), 3u);
	EXPECT_EQ(zuq_part_get_occupancy(c->part(1)), 1u);
	EXPECT_EQ(zuq_part_get_occupancy(c->part(2)), 0u);
	EXPECT_EQ(cached(5), 3);
	EXPECT_EQ(cached(1), 1);
	EXPECT_EQ(cached(2), 0);
	EXPECT_EQ(dirty(5), 1);
	EXPECT_EQ(dirty(1), 0);
	// The dirty line must head the list asked for with false, and the clean one the list asked for
	// with true.
	EXPECT_EQ(zuq_lru_get_list(c->part(5), d % 32, false)->head, d);
	EXPECT_EQ(zuq_lru_get_list(c->part(5), cl % 32, true)->head, cl);
	EXPECT_EQ(env_atomic_read(&c->runtime().cached_clines), 4);
	EXPECT_EQ(env_atomic_read(&c->runtime().dirty_clines), 1);
	zuq_req_put(req);
}

// Occupancy follows mapped lines, while cached_clines leaves out a line with no valid sector:
// partition 6 gains an occupancy of 1 and both cached counters stay at 0.
TEST_F(UserPartMove, ALineWithoutValidSectorsMovesUncounted)
{
	zuq_cache_line_t kept = map_line(0, 1, false, false);
	struct zuq_request *req = zuq_req_new(c->queue(), c->core(), 0, 4096, ZUQ_READ);

	ASSERT_NE(req, nullptr);
	req->part_id = 6;
	req->map[0].coll_idx = kept;
	req->map[0].status = LOOKUP_HIT;
	req->map[0].re_part = 1;
	zuq_user_part_move(req);

	EXPECT_EQ(zuq_metadata_get_partition_id(cache, kept), 6);
	EXPECT_EQ(zuq_part_get_occupancy(c->part(6)), 1u);
	EXPECT_EQ(cached(6), 0);
	EXPECT_EQ(cached(1), 0);
	zuq_req_put(req);
}

} // namespace
