/* Line state transitions: the sector maps with the counters, the dirty time,
 * the LRU list, the mapping and the flush marks that follow from them. */
#include <gtest/gtest.h>

#include <string>

#include "lined_cache.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "utils/utils_cache_line.h"

namespace
{

constexpr zuq_part_id_t PART = 3;

// Both ends are inclusive: s(2, 5) is four sectors, s(0, 7) a whole 4 KiB line.
struct sectors {
	int lo = -1, hi = -1; /* none when lo < 0 */
	bool none() const { return lo < 0; }
};

constexpr sectors none{};
constexpr sectors s(int lo, int hi)
{
	return sectors{lo, hi};
}

enum class op { valid, dirty, clean, invalid, purge };

enum class where { free, clean_list, dirty_list };

// valid_before and dirty_before are applied as setup; the deltas cover the tested operation alone.
// Example: with sectors 0..3 dirty, dirtying 2..5 adds only 4 and 5. The line was dirty already,
// so dirty_delta is 0, yet the dirty map changed and the flush mark is expected.
struct transition_case {
	const char *name;
	sectors valid_before;
	sectors dirty_before;
	op what;
	sectors range;
	int cached_delta; /* core and partition */
	int dirty_delta;  /* core and partition */
	where list_after;
	// True in just those rows where the operation changes some sector's dirty state; changes to
	// valid sectors alone leave it false.
	bool flush_marked;
};

/* The from-to table of whole-line states, on 4 KiB lines (sectors 0..7). */
const transition_case cases[] = {
        {.name = "free_line_made_valid",
         .valid_before = none,
         .dirty_before = none,
         .what = op::valid,
         .range = s(2, 5),
         .cached_delta = 1,
         .dirty_delta = 0,
         .list_after = where::clean_list,
         .flush_marked = false},
        {.name = "valid_line_made_valid",
         .valid_before = s(0, 7),
         .dirty_before = none,
         .what = op::valid,
         .range = s(2, 5),
         .cached_delta = 0,
         .dirty_delta = 0,
         .list_after = where::clean_list,
         .flush_marked = false},
        {.name = "clean_line_made_dirty",
         .valid_before = s(0, 7),
         .dirty_before = none,
         .what = op::dirty,
         .range = s(2, 5),
         .cached_delta = 0,
         .dirty_delta = 1,
         .list_after = where::dirty_list,
         .flush_marked = true},
        {.name = "dirty_line_some_sectors_newly_dirty",
         .valid_before = s(0, 7),
         .dirty_before = s(0, 3),
         .what = op::dirty,
         .range = s(2, 5),
         .cached_delta = 0,
         .dirty_delta = 0,
         .list_after = where::dirty_list,
         .flush_marked = true},
        {.name = "dirty_range_dirtied_again",
         .valid_before = s(0, 7),
         .dirty_before = s(0, 7),
         .what = op::dirty,
         .range = s(0, 3),
         .cached_delta = 0,
         .dirty_delta = 0,
         .list_after = where::dirty_list,
         .flush_marked = false},
        {.name = "clean_leaving_dirty_sectors",
         .valid_before = s(0, 7),
         .dirty_before = s(0, 7),
         .what = op::clean,
         .range = s(0, 3),
         .cached_delta = 0,
         .dirty_delta = 0,
         .list_after = where::dirty_list,
         .flush_marked = true},
        {.name = "clean_of_the_last_dirty_sectors",
         .valid_before = s(0, 7),
         .dirty_before = s(4, 7),
         .what = op::clean,
         .range = s(4, 7),
         .cached_delta = 0,
         .dirty_delta = -1,
         .list_after = where::clean_list,
         .flush_marked = true},
        {.name = "clean_of_a_clean_range",
         .valid_before = s(0, 7),
         .dirty_before = s(6, 7),
         .what = op::clean,
         .range = s(0, 3),
         .cached_delta = 0,
         .dirty_delta = 0,
         .list_after = where::dirty_list,
         .flush_marked = false},
        {.name = "invalid_leaving_valid_sectors",
         .valid_before = s(0, 7),
         .dirty_before = none,
         .what = op::invalid,
         .range = s(0, 3),
         .cached_delta = 0,
         .dirty_delta = 0,
         .list_after = where::clean_list,
         .flush_marked = false},
        {.name = "invalid_of_the_last_valid_sectors",
         .valid_before = s(2, 3),
         .dirty_before = none,
         .what = op::invalid,
         .range = s(0, 7),
         .cached_delta = -1,
         .dirty_delta = 0,
         .list_after = where::free,
         .flush_marked = false},
        {.name = "purge_of_a_dirty_line",
         .valid_before = s(0, 7),
         .dirty_before = s(1, 2),
         .what = op::purge,
         .range = s(0, 7),
         .cached_delta = -1,
         .dirty_delta = -1,
         .list_after = where::free,
         .flush_marked = true},
};

// Fixture around one cache. Tests map a line, move it between states with run(), and read the
// result back from the counters, the LRU lists and the hash chain, so a transition that updates
// one of them and forgets another shows up.
class LineStates : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		c = std::make_unique<test::lined_cache>();
		cache = c->cache;
	}

	zuq_cache_line_t map_line(uint64_t core_line) { return c->map_line(0, core_line, PART); }

	// The caller has to give the returned request back with zuq_req_put.
	struct zuq_request *request(uint64_t core_line, zuq_cache_line_t line, sectors r, int rw)
	{
		return c->line_request(0, core_line, line, (uint8_t)r.lo, (uint8_t)r.hi, rw);
	}

	// Applies one operation through a request built for it. If kept is given, the request is
	// handed to the caller, who must put it; otherwise it is put here.
	void run(op what, uint64_t core_line, zuq_cache_line_t line, sectors r,
	         struct zuq_request **kept = nullptr)
	{
		struct zuq_request *req = request(core_line, line, r, ZUQ_WRITE);

		switch (what) {
		case op::valid:
			zuq_set_valid_map_info(req);
			break;
		case op::dirty:
			zuq_set_dirty_map_info(req);
			break;
		case op::clean:
			zuq_set_clean_map_info(req);
			break;
		case op::invalid:
			// set_cache_line_invalid is called directly, not through a function that takes the
			// request alone, so the shared collision access for the line is started and ended
			// here.
			zuq_metadata_start_collision_shared_access(cache, line);
			set_cache_line_invalid(cache, zuq_map_line_start_sector(req, 0),
			                       zuq_map_line_end_sector(req, 0), req, 0);
			zuq_metadata_end_collision_shared_access(cache, line);
			break;
		case op::purge:
			zuq_purge_map_info(req);
			break;
		}
		if (kept)
			*kept = req;
		else
			zuq_req_put(req);
	}

	/* Whether line is the chained line of core line core_line. */
	bool chained(uint64_t core_line, zuq_cache_line_t line)
	{
		// Entries are numbered below the table size, so the size itself serves as the end of a
		// chain.
		zuq_cache_line_t invalid = zuq_metadata_collision_table_entries(cache);
		zuq_cache_line_t cur =
		        zuq_metadata_get_hash(cache, zuq_metadata_hash_func(cache, core_line, 0));

		for (; cur != invalid; cur = zuq_metadata_get_collision_next(cache, cur))
			if (cur == line)
				return true;
		return false;
	}

	where list_of(zuq_cache_line_t line)
	{
		// The line's partition id tells which partition's lists to search; a freed line belongs to
		// the freelist partition, where either list counts as free.
		zuq_part_id_t id = zuq_metadata_get_partition_id(cache, line);
		struct zuq_part *p = c->part(id);

		for (int dirty = 0; dirty < 2; dirty++) {
			struct zuq_lru_list *list = zuq_lru_get_list(p, line % 32, !dirty);
			for (uint32_t cur = list->head; cur != ZUQ_LRU_END_MARKER;
			     cur = zuq_metadata_get_lru(cache, cur)->next)
				if (cur == line)
					return id == PARTITION_FREELIST ? where::free
					       : dirty                  ? where::dirty_list
					                                : where::clean_list;
		}
		ADD_FAILURE() << "line " << line << " is on no list of partition " << id;
		return where::free;
	}

	struct counts {
		int cached, dirty, part_cached, part_dirty;
	};

	// Snapshot of the core's counters and of PART's share, to be subtracted from a later one.
	counts now() const
	{
		auto &rt = c->runtime();
		return {env_atomic_read(&rt.cached_clines), env_atomic_read(&rt.dirty_clines),
		        env_atomic_read(&rt.part_counters[PART].cached_clines),
		        env_atomic_read(&rt.part_counters[PART].dirty_clines)};
	}

	std::unique_ptr<test::lined_cache> c;
	zuq_cache_t cache = nullptr;
};

class Transitions : public LineStates, public ::testing::WithParamInterface<transition_case>
{
};

TEST_P(Transitions, CountersListsAndMarks)
{
	const transition_case &t = GetParam();
	const uint64_t core_line = 40;
	zuq_cache_line_t line = map_line(core_line);

	// Order matters: sectors are made valid before they are made dirty, and both before the
	// snapshot.
	if (!t.valid_before.none())
		run(op::valid, core_line, line, t.valid_before);
	if (!t.dirty_before.none())
		run(op::dirty, core_line, line, t.dirty_before);

	counts before = now();
	uint64_t since_before = env_atomic64_read(&c->runtime().dirty_since);
	struct zuq_request *req;

	// The request is kept because the flush marks are read from it below.
	run(t.what, core_line, line, t.range, &req);
	counts after = now();

	EXPECT_EQ(after.cached - before.cached, t.cached_delta);
	EXPECT_EQ(after.part_cached - before.part_cached, t.cached_delta);
	EXPECT_EQ(after.dirty - before.dirty, t.dirty_delta);
	EXPECT_EQ(after.part_dirty - before.part_dirty, t.dirty_delta);
	EXPECT_EQ(list_of(line), t.list_after);
	// PART holds no line but this one, so its occupancy is 0 or 1.
	EXPECT_EQ(zuq_part_get_occupancy(c->part(PART)), t.list_after == where::free ? 0u : 1u);
	EXPECT_EQ(chained(core_line, line), t.list_after != where::free);
	EXPECT_EQ((bool)req->map[0].flush, t.flush_marked);
	EXPECT_EQ((bool)req->info.flush_metadata, t.flush_marked);

	/* The core's dirty time: set by its first dirty line, gone with its
	 * last. */
	uint64_t since_after = env_atomic64_read(&c->runtime().dirty_since);
	// clean_line_made_dirty takes the last branch: the time was 0 and must now be set. With the
	// line already dirty and staying so, the middle branch demands the old time unchanged.
	if (after.dirty == 0)
		EXPECT_EQ(since_after, 0u);
	else if (since_before)
		EXPECT_EQ(since_after, since_before);
	else
		EXPECT_NE(since_after, 0u);
	zuq_req_put(req);
}

INSTANTIATE_TEST_SUITE_P(Table, Transitions, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LineStates, DirtySinceIsSetOnceByTheFirstDirtyLine)
{
	zuq_cache_line_t a = map_line(1), b = map_line(2);
	auto &rt = c->runtime();

	run(op::valid, 1, a, s(0, 7));
	run(op::valid, 2, b, s(0, 7));
	run(op::dirty, 1, a, s(0, 0));
	ASSERT_NE(env_atomic64_read(&rt.dirty_since), 0u);
	/* A marker in place of the time: the next dirty lines leave it. */
	env_atomic64_set(&rt.dirty_since, 7);
	// b becomes dirty for the first time and a gains sectors; neither may overwrite the 7, as the
	// core already has a dirty line.
	run(op::dirty, 2, b, s(0, 7));
	run(op::dirty, 1, a, s(1, 7));
	EXPECT_EQ(env_atomic64_read(&rt.dirty_since), 7u);
	run(op::clean, 1, a, s(0, 7));
	EXPECT_EQ(env_atomic64_read(&rt.dirty_since), 7u) << "b is still dirty";
	run(op::clean, 2, b, s(0, 7));
	EXPECT_EQ(env_atomic64_read(&rt.dirty_since), 0u);
	EXPECT_EQ(env_atomic_read(&rt.dirty_clines), 0);
}

// The lock call takes a resume callback; the test goes on by itself after the grant, so there is
// nothing to do.
void no_resume(struct zuq_request *) {}

TEST_F(LineStates, ALineWithWaitersStaysChained)
{
	zuq_cache_line_t line = map_line(9);
	struct zuq_alock *alock = zuq_cache_line_concurrency(cache);
	struct zuq_request *waiter = request(9, line, s(0, 7), ZUQ_READ);

	run(op::valid, 9, line, s(0, 7));
	// The write hold makes the read request below queue, which is what puts a waiter on the line.
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(alock, line));
	ASSERT_EQ(zuq_req_async_lock_rd(alock, waiter, no_resume), ZUQ_LOCK_NOT_ACQUIRED);

	counts before = now();
	// The last valid sectors go, so the line is counted out, but with a waiter queued it must keep
	// its mapping and its place on the clean list; once freed, it could be mapped to another core
	// line under the waiter.
	run(op::invalid, 9, line, s(0, 7));
	EXPECT_EQ(now().cached, before.cached - 1);
	EXPECT_EQ(now().part_cached, before.part_cached - 1);
	EXPECT_TRUE(chained(9, line));
	EXPECT_EQ(list_of(line), where::clean_list);

	/* The waiter gets the line; once nobody waits, invalidating it again
	 * frees it without counting it out a second time. */
	zuq_cache_line_unlock_wr(alock, line);
	// The write unlock passed the line to the waiter, so its read lock has to be released before
	// the request is put.
	zuq_req_unlock_rd(alock, waiter);
	zuq_req_put(waiter);
	run(op::invalid, 9, line, s(0, 7));
	EXPECT_EQ(now().cached, before.cached - 1);
	EXPECT_EQ(list_of(line), where::free);
	EXPECT_FALSE(chained(9, line));
	/* And a third time finds it free already. */
	uint32_t free_now = zuq_lru_num_free(cache);
	// An unchanged free count shows that the line wasn't added to the free lists twice.
	run(op::invalid, 9, line, s(0, 7));
	EXPECT_EQ(zuq_lru_num_free(cache), free_now);
}

// first_* is the sector range in the request's first line, last_* in its last; for a request
// within one line they are the same.
struct sector_case {
	const char *name;
	uint64_t addr;
	uint32_t bytes;
	uint8_t first_start, first_end, last_start, last_end;
};

const sector_case sector_cases[] = {
        {"one_line_inside", 1024, 1024, 2, 3, 2, 3},
        {"whole_line", 4096, 4096, 0, 7, 0, 7},
        {"three_lines_from_the_last_sector", 4096 - 512, 512 + 4096 + 1024, 7, 7, 0, 1},
};

TEST(CacheLineArithmetic, SectorRangesOfARequest)
{
	test::lined_cache c;

	for (const auto &t : sector_cases) {
		SCOPED_TRACE(t.name);
		struct zuq_request *req =
		        zuq_req_new(c.queue(), c.core(), t.addr, t.bytes, ZUQ_READ);
		ASSERT_NE(req, nullptr);
		uint32_t last = req->core_line_count - 1;
		EXPECT_EQ(zuq_map_line_start_sector(req, 0), t.first_start);
		// With more than one line, the first runs to sector 7 and the last begins at 0.
		EXPECT_EQ(zuq_map_line_end_sector(req, 0), last ? 7 : t.first_end);
		EXPECT_EQ(zuq_map_line_start_sector(req, last), last ? 0 : t.first_start);
		EXPECT_EQ(zuq_map_line_end_sector(req, last), t.last_end);
		for (uint32_t i = 1; i < last; i++) {
			EXPECT_EQ(zuq_map_line_start_sector(req, i), 0);
			EXPECT_EQ(zuq_map_line_end_sector(req, i), 7);
		}
		zuq_req_put(req);
	}

	// Rounding up gives one line for a single byte; rounding down gives none for 4095 bytes, one
	// short of a line.
	EXPECT_EQ(zuq_bytes_2_lines_round_up(c.cache, 1), 1u);
	EXPECT_EQ(zuq_bytes_2_lines(c.cache, 4095), 0u);
	EXPECT_FALSE(zuq_cache_line_size_is_valid(2048));
	EXPECT_TRUE(zuq_cache_line_size_is_valid(65536));
}

} // namespace
