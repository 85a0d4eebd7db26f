/* Filling the free partition, the metadata actor and the invalidation of an
 * evicted line. */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lined_cache.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_generator.h"

namespace
{

// Tests three operations that work on many lines or on a line's whole state: filling the free
// partition through queued jobs, visiting lines with the metadata actor, and invalidating a line
// on eviction. Populate results arrive through a callback once the queues are pumped. The
// LineWalks tests map lines through the fixture, and the actor's visits are gathered in a static
// vector that is cleared before each walk.
constexpr uint32_t END = ZUQ_LRU_END_MARKER;

// Follows the next links from head to tail, so the result is in list order. It has no cycle guard
// and needs a well-formed list.
std::vector<uint32_t> list_lines(zuq_cache_t cache, struct zuq_lru_list *list)
{
	std::vector<uint32_t> v;
	for (uint32_t cur = list->head; cur != END; cur = zuq_metadata_get_lru(cache, cur)->next)
		v.push_back(cur);
	return v;
}

struct populate_result {
	int calls = 0;
	// Starts at a value other than success, so an error of 0 can only come from the callback.
	int error = 1;
	static void end(void *priv, int error)
	{
		auto *r = static_cast<populate_result *>(priv);
		r->calls++;
		r->error = error;
	}
};

TEST(LruPopulate, EveryLineGoesToTheFreeListOfItsIndex)
{
	test::lined_cache_options o;
	// Leaves the free partition empty, so the lines counted afterwards were put there by
	// zuq_lru_populate.
	o.fill_free = false;
	o.io_queues = 3;
	test::lined_cache c(o);
	populate_result r;

	zuq_lru_populate(c.cache, populate_result::end, &r);
	EXPECT_EQ(r.calls, 0) << "shards run on the queues";
	c.pump_all();
	ASSERT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(zuq_lru_num_free(c.cache), c.lines);

	// Lines per shard, rounded up: 100 lines would give 4, though some shards then hold only 3
	// real lines.
	uint32_t portion = (c.lines + 31) / 32;
	for (uint32_t s = 0; s < ZUQ_NUM_LRU_LISTS; s++) {
		SCOPED_TRACE(s);
		struct zuq_lru_list *list = zuq_lru_get_list(&c.cache->free, s, true);
		std::vector<uint32_t> got = list_lines(c.cache, list);
		std::set<uint32_t> want;

		for (uint32_t line = s; line < c.lines; line += 32)
			want.insert(line);
		EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), want);
		EXPECT_EQ(list->num_nodes, want.size());
		EXPECT_EQ(list->num_hot, 0u);
		EXPECT_EQ(list->last_hot, END);
		for (uint32_t line : got) {
			EXPECT_EQ(zuq_metadata_get_partition_id(c.cache, line), PARTITION_FREELIST);
			EXPECT_EQ(zuq_metadata_get_lru(c.cache, line)->hot, 0);
		}
		/* The first line inserted, the first one handed out, is the
		 * tail: the start of the shard's bisection order. */
		struct zuq_generator_bisect_state g;
		zuq_generator_bisect_init(&g, portion, s * portion / 32);
		uint32_t first;
		// Skips generated positions past the last line. With 100 lines, shard 5 has candidates 5,
		// 37, 69 and 101, and 101 does not exist.
		do
			first = s + 32 * zuq_generator_bisect_next(&g);
		while (first >= c.lines);
		EXPECT_EQ(list->tail, first);
	}
}

TEST(LruPopulate, AJobThatCannotStartIsReported)
{
	test::lined_cache_options o;
	o.fill_free = false;
	test::lined_cache c(o);
	populate_result r;
	zuq_queue_t mngt = c.cache->mngt_queue;

	/* Without a management queue no job can be made. */
	c.cache->mngt_queue = nullptr;
	zuq_lru_populate(c.cache, populate_result::end, &r);
	// Put back before c is destroyed. The callback has already run by now, without pumping,
	// because no job was queued.
	c.cache->mngt_queue = mngt;
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_lru_num_free(c.cache), 0u);
}

class LineWalks : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		c = std::make_unique<test::lined_cache>();
		cache = c->cache;
	}

	/* Mapped in partition part with every sector valid, and dirty. */
	zuq_cache_line_t map_line(zuq_core_id_t core, uint64_t core_line, zuq_part_id_t part = 0,
	                          bool dirty = false)
	{
		zuq_cache_line_t line = c->map_line(core, core_line, part);

		c->write_line(core, core_line, line, 0, 7, dirty);
		return line;
	}

	// Static because the actor takes a plain function with no context argument; tests share it and
	// must clear it before each walk.
	static std::vector<uint32_t> visited;
	static void record(zuq_cache_t, zuq_cache_line_t line) { visited.push_back(line); }

	std::unique_ptr<test::lined_cache> c;
	zuq_cache_t cache = nullptr;
};

std::vector<uint32_t> LineWalks::visited;

TEST_F(LineWalks, ActorOverAllLinesVisitsTheCoreRangeAndSkipsLinesInUse)
{
	std::vector<uint32_t> core0;
	for (uint64_t cl = 0; cl < 6; cl++)
		core0.push_back(map_line(0, cl));
	zuq_cache_line_t other_core = map_line(1, 2);
	zuq_cache_line_t locked = core0[3];
	ASSERT_TRUE(zuq_cache_line_try_lock_rd(zuq_cache_line_concurrency(cache), locked));

	/* Bytes 4096 .. 4 * 4096 + 1: core lines 1 to 4, both included. */
	visited.clear();
	EXPECT_EQ(zuq_metadata_actor(cache, PARTITION_UNSPECIFIED, 0, 4096, 4 * 4096 + 1, record),
	          -ZUQ_ERR_AGAIN);
	std::set<uint32_t> want = {core0[1], core0[2], core0[4]};
	EXPECT_EQ(std::set<uint32_t>(visited.begin(), visited.end()), want);
	EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));

	zuq_cache_line_unlock_rd(zuq_cache_line_concurrency(cache), locked);

	/* Any core: every mapped line, the other core's too. */
	visited.clear();
	// The range 0 to 0 does not limit the walk when no core is given: 6 + 1 lines are visited. The
	// result is 0 because the lock was released.
	EXPECT_EQ(
	        zuq_metadata_actor(cache, PARTITION_UNSPECIFIED, ZUQ_CORE_ID_INVALID, 0, 0, record),
	        0);
	EXPECT_EQ(visited.size(), core0.size() + 1);
	EXPECT_NE(std::find(visited.begin(), visited.end(), other_core), visited.end());
}

TEST_F(LineWalks, ActorOverAPartitionWalksDirtyBeforeCleanIndexByIndex)
{
	// Seventy lines over 32 indexes put at least three on some index, so the order within lists
	// matters as well as the order between them.
	for (uint64_t cl = 0; cl < 70; cl++)
		map_line(0, cl, 2, cl % 3 == 0);

	std::vector<uint32_t> want;
	for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++) {
		for (bool clean : {false, true}) {
			auto v = list_lines(cache, zuq_lru_get_list(c->part(2), i, clean));
			// The reversed copy encodes that the actor goes from tail to head, coldest line first.
			want.insert(want.end(), v.rbegin(), v.rend());
		}
	}
	visited.clear();
	EXPECT_EQ(zuq_metadata_actor(cache, 2, 0, 0, 69 * 4096, record), 0);
	EXPECT_EQ(visited, want);

	EXPECT_DEATH(zuq_metadata_actor(cache, PARTITION_FREELIST, 0, 0, 0, record), "BUG");
}

TEST_F(LineWalks, InvalidatingAnEvictedLineUnmapsAndUncountsItOnce)
{
	zuq_cache_line_t line = map_line(0, 11, 4);
	auto &rt = *cache->core[0].runtime_meta;

	zuq_lru_invalidate(cache, line, 0, 4);
	EXPECT_FALSE(metadata_test_valid_any(cache, line));
	EXPECT_EQ(zuq_metadata_get_core_id(cache, line), ZUQ_CORE_ID_INVALID);
	// A bucket holding the number of table entries, one past the last valid line, is empty: the
	// line was its only member and has been unlinked.
	EXPECT_EQ(zuq_metadata_get_hash(cache, zuq_metadata_hash_func(cache, 11, 0)),
	          zuq_metadata_collision_table_entries(cache));
	EXPECT_EQ(env_atomic_read(&rt.cached_clines), 0);
	EXPECT_EQ(env_atomic_read(&rt.part_counters[4].cached_clines), 0);
	/* The caller moves it between partitions. */
	EXPECT_EQ(zuq_metadata_get_partition_id(cache, line), 4);

	/* A mapped line without valid sectors was uncounted when it lost
	 * them (a waiter kept it mapped): evicting it counts nothing. */
	zuq_cache_line_t kept = map_line(0, 12, 4);
	// Repeats by hand what losing the last valid sector does: the bits go and both counters drop
	// from 1 to 0. Counting again on eviction would take them to -1.
	zuq_metadata_clear_valid(cache, kept, 0, 7);
	env_atomic_dec(&rt.cached_clines);
	env_atomic_dec(&rt.part_counters[4].cached_clines);
	zuq_lru_invalidate(cache, kept, 0, 4);
	EXPECT_EQ(env_atomic_read(&rt.cached_clines), 0);
	EXPECT_EQ(env_atomic_read(&rt.part_counters[4].cached_clines), 0);
}

} // namespace
