/*
 * Exercises the user partition code on a started cache: ordering the partition list, turning
 * percentages into line counts, testing whether a request fits, mapping classes to partitions, and
 * validating, adding and invalidating classes. Tests prepare state by writing partition records,
 * sizes or the cache line total directly, then call the function and read the result back. Writing
 * a record directly does not reorder the list, so tests that look at the order sort first or go
 * through an add.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_io_class.h"
#include "started_cache.h"
#include "utils/utils_user_part.h"
#include "zuq_request.h"

namespace
{

using namespace test;

// Owns a started cache and a zeroed device record that it can lend to the cache. The destructor
// body runs before the members are destroyed, so the borrowed pointer is gone by the time started
// is torn down.
class UserPart : public ::testing::Test
{
      protected:
	~UserPart() override
	{
		/* The cache must not be stopped with the stand-in device. */
		cache->device = nullptr;
	}

	struct zuq_user_part *part(zuq_part_id_t id) { return &cache->user_parts[id]; }

	/* A valid class of the given priority. */
	void configure(zuq_part_id_t id, int16_t prio)
	{
		zuq_user_part_set_valid(cache, id, true);
		part(id)->config->priority = prio;
	}

	std::vector<uint32_t> order()
	{
		std::vector<uint32_t> ids;
		struct zuq_user_part *p;
		zuq_cache_line_t id;

		for_each_user_part(cache, p, id) ids.push_back(id);
		return ids;
	}

	/* A device record is all the sort looks at: sizes count once it is
	 * there. */
	void pretend_attached() { cache->device = &device; }

	void set_size(zuq_part_id_t id, uint32_t lines)
	{
		env_atomic_set(&part(id)->part.runtime->curr_size, (int)lines);
	}

	// Declaration order matters: started is built from host.ctx and cache is read from started.
	// Destruction runs in reverse, so the context outlives the cache.
	engine_ctx host;
	started_cache started{host.ctx};
	zuq_cache_t cache = started.cache;
	struct zuq_cache_device device = {};
};

/* The ids 32 .. 1 that no test configured, in list order. */
std::vector<uint32_t> untouched_invalid(std::vector<uint32_t> except)
{
	std::vector<uint32_t> ids;

	// Class 0 is left out because it is valid from the start and sorts among the valid classes.
	for (uint32_t id = ZUQ_IO_CLASS_ID_MAX; id >= 1; id--) {
		if (std::find(except.begin(), except.end(), id) == except.end())
			ids.push_back(id);
	}
	return ids;
}

TEST_F(UserPart, SortPutsLowPriorityFirstAndHigherIdFirstAmongEquals)
{
	configure(3, 10);
	configure(7, 10);
	configure(4, 0);
	configure(9, ZUQ_IO_CLASS_PRIO_PINNED);
	configure(12, 200);
	zuq_user_part_sort(cache);

	// Larger priority numbers come first: class 0 at 255, 12 at 200, then 7 before 3 at 10, 4 at 0
	// and pinned 9 at -1. The unconfigured classes are invalid and empty, so they follow even the
	// pinned one.
	std::vector<uint32_t> expected = {0, 12, 7, 3, 4, 9};
	for (uint32_t id : untouched_invalid({3, 4, 7, 9, 12}))
		expected.push_back(id);
	EXPECT_EQ(order(), expected);

	for (zuq_part_id_t id : {0, 3, 4, 7, 12})
		EXPECT_TRUE(part(id)->config->flags.eviction) << id;
	// The sort also decides the eviction flag. Priority 0 still allows eviction; a pinned class
	// and an invalid, empty one do not.
	EXPECT_FALSE(part(9)->config->flags.eviction);
	EXPECT_FALSE(part(20)->config->flags.eviction);
}

TEST_F(UserPart, InvalidClassWithLinesSortsFirstOnlyWithADevice)
{
	configure(5, 100);
	set_size(6, 42);

	/* Without a device every invalid class counts as empty. */
	zuq_user_part_sort(cache);
	EXPECT_EQ(order()[0], 0u);
	EXPECT_EQ(order()[1], 5u);
	EXPECT_FALSE(part(6)->config->flags.eviction);

	pretend_attached();
	zuq_user_part_sort(cache);
	std::vector<uint32_t> ids = order();
	ASSERT_GE(ids.size(), 3u);
	// With a device the 42 lines in class 6 count, so it moves ahead of class 0 and is opened to
	// eviction although it is invalid.
	EXPECT_EQ(ids[0], 6u);
	EXPECT_EQ(ids[1], 0u);
	EXPECT_EQ(ids[2], 5u);
	EXPECT_TRUE(part(6)->config->flags.eviction);
	EXPECT_EQ(ids.size(), (size_t)ZUQ_USER_IO_CLASS_MAX);
}

// The minimum rounds down and the maximum rounds up: 10% of 1005 is 100.5, giving 100 and 101. The
// rows with 0xFFFFFFFF lines need a product wider than 32 bits; 99% of that is 4252017622.05, so
// the maximum is 4252017623.
TEST_F(UserPart, SizesInLines)
{
	struct size_case {
		uint32_t cachelines, min, max, min_lines, max_lines;
	};
	const size_case cases[] = {
	        {1005, 10, 10, 100, 101},
	        {1005, 100, 100, 1005, 1005},
	        {1005, 0, 0, 0, 0},
	        {1000, 10, 10, 100, 100},
	        {7, 50, 50, 3, 4},
	        {0, 10, 100, 0, 0},
	        {0xFFFFFFFFu, 100, 100, 0xFFFFFFFFu, 0xFFFFFFFFu},
	        {0xFFFFFFFFu, 1, 99, 42949672, 4252017623u},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.cachelines);
		cache->conf_meta->cachelines = c.cachelines;
		part(1)->config->min_size = c.min;
		part(1)->config->max_size = c.max;
		EXPECT_EQ(zuq_user_part_get_min_size(cache, part(1)), c.min_lines);
		EXPECT_EQ(zuq_user_part_get_max_size(cache, part(1)), c.max_lines);
	}
}

TEST_F(UserPart, OverflowAndSpaceFollowTheMaximum)
{
	cache->conf_meta->cachelines = 1005;
	configure(2, 50);
	part(2)->config->max_size = 10; /* 101 lines */

	set_size(2, 100);
	EXPECT_EQ(zuq_user_part_overflow_size(cache, part(2)), 0u);
	set_size(2, 101);
	EXPECT_EQ(zuq_user_part_overflow_size(cache, part(2)), 0u);
	set_size(2, 150);
	// 150 lines against a maximum of 101 leave 49 over. Below the maximum the result is 0, not a
	// wrapped unsigned difference.
	EXPECT_EQ(zuq_user_part_overflow_size(cache, part(2)), 49u);

	struct space_case {
		uint32_t occupancy, max_size, lines, hits, invalid, inserted, re_part;
		bool space;
	};
	// The lines needed are core_line_count less the hit, invalid and inserted entries, plus
	// re_part_no. The fourth row needs 4 - 2 - 0 - 1 + 1 = 2, and 100 + 2 exceeds 101. With a
	// maximum of 0 the occupancy must be 0 as well, even if the request needs nothing.
	const space_case cases[] = {
	        {100, 10, 1, 0, 0, 0, 0, true},  /* 101 of 101 */
	        {100, 10, 2, 0, 0, 0, 0, false}, /* 102 */
	        {100, 10, 4, 2, 1, 0, 0, true},  /* one unmapped */
	        {100, 10, 4, 2, 0, 1, 1, false}, /* one unmapped, one moved in */
	        {100, 10, 4, 4, 0, 0, 1, true},  /* one moved in */
	        {0, 0, 1, 1, 0, 0, 0, true},     /* disabled, needs nothing */
	        {0, 0, 1, 0, 0, 0, 0, false},    /* disabled, needs a line */
	        {5, 0, 1, 1, 0, 0, 0, false},    /* disabled and not empty */
	};

	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 64:
	// a size of 200 would become 256.
	size_t req_size = (sizeof(struct zuq_request) + 63) & ~size_t(63);
	std::unique_ptr<void, decltype(&std::free)> mem(std::aligned_alloc(64, req_size),
	                                                std::free);
	auto *req = static_cast<struct zuq_request *>(mem.get());
	memset(req, 0, req_size);
	req->cache = cache;
	req->part_id = 2;

	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::Message()
		             << c.occupancy << " " << c.max_size << " " << c.lines);
		set_size(2, c.occupancy);
		part(2)->config->max_size = c.max_size;
		req->core_line_count = c.lines;
		req->info.hit_no = c.hits;
		req->info.invalid_no = c.invalid;
		req->info.insert_no = c.inserted;
		req->info.re_part_no = c.re_part;
		EXPECT_EQ(zuq_user_part_has_space(req), c.space);
	}

	part(2)->config->max_size = 0;
	EXPECT_FALSE(zuq_user_part_is_enabled(part(2)));
	part(2)->config->max_size = 1;
	EXPECT_TRUE(zuq_user_part_is_enabled(part(2)));
}

TEST_F(UserPart, ClassToPartitionMapping)
{
	configure(5, 100);
	part(5)->config->cache_mode = zuq_cache_mode_wb;

	EXPECT_EQ(zuq_user_part_class2id(cache, 5), 5);
	EXPECT_EQ(zuq_user_part_class2id(cache, 0), 0);
	EXPECT_EQ(zuq_user_part_class2id(cache, 6), 0);  /* not valid */
	EXPECT_EQ(zuq_user_part_class2id(cache, 33), 0); /* no such class */
	EXPECT_EQ(zuq_user_part_class2id(cache, UINT64_MAX), 0);
	// Cut to 32 bits this would be 5, a valid class, so the lookup must compare all 64 bits.
	EXPECT_EQ(zuq_user_part_class2id(cache, (1ull << 32) + 5), 0);

	EXPECT_EQ(zuq_user_part_get_cache_mode(cache, 5), zuq_cache_mode_wb);
	EXPECT_EQ(zuq_user_part_get_cache_mode(cache, 0), zuq_cache_mode_max);
	EXPECT_EQ(zuq_user_part_get_cache_mode(cache, 33), zuq_cache_mode_none);
	EXPECT_EQ(zuq_user_part_get_cache_mode(cache, PARTITION_FREELIST), zuq_cache_mode_none);

	/* What a device may hold: a value no mode has follows the cache's. */
	for (int32_t stored : {7, 1000, -2, INT32_MIN}) {
		// memcpy stores the raw 32 bits without forming an out-of-range value of the field's type.
		// 7 lies just above zuq_cache_mode_max and -2 just below zuq_cache_mode_none.
		memcpy(&part(5)->config->cache_mode, &stored, sizeof(stored));
		EXPECT_EQ(zuq_user_part_get_cache_mode(cache, 5), zuq_cache_mode_max) << stored;
	}
}

TEST_F(UserPart, NameValidity)
{
	// The rows accept printable ASCII, with space and '~' as its ends, but refuse the comma and
	// the double quote. 1023 characters plus the terminator fill ZUQ_IO_CLASS_NAME_MAX, so 1024 is
	// one too many.
	const std::pair<std::string, bool> names[] = {
	        {"", true},
	        {"unclassified", true},
	        {"file_size:le:4096&done", true},
	        {"a,b", false},
	        {"a\"b", false},
	        {"a\tb", false},
	        {"caf\xe9", false},
	        {"\x7f", false},
	        {" ~", true},
	        {std::string(1023, 'x'), true},
	        {std::string(1024, 'x'), false},
	};

	for (const auto &[name, valid] : names)
		EXPECT_EQ(zuq_user_part_is_name_valid(name.c_str()), valid) << name.size();
}

TEST_F(UserPart, PriorityValidity)
{
	EXPECT_TRUE(zuq_user_part_is_prio_valid(-1));
	EXPECT_TRUE(zuq_user_part_is_prio_valid(0));
	EXPECT_TRUE(zuq_user_part_is_prio_valid(255));
	EXPECT_FALSE(zuq_user_part_is_prio_valid(-2));
	EXPECT_FALSE(zuq_user_part_is_prio_valid(256));

	zuq_user_part_set_prio(cache, part(4), 17);
	EXPECT_EQ(part(4)->config->priority, 17);
}

TEST_F(UserPart, ValidityMovesTheCountAndInvalidationResetsTheRecord)
{
	uint32_t valid = cache->conf_meta->valid_parts_no;

	configure(8, 3);
	strcpy(part(8)->config->name, "a very long class name indeed");
	part(8)->config->min_size = 20;
	part(8)->config->max_size = 40;
	part(8)->config->cache_mode = zuq_cache_mode_pt;
	EXPECT_EQ(cache->conf_meta->valid_parts_no, valid + 1);

	zuq_user_part_set_valid(cache, 8, true);
	EXPECT_EQ(cache->conf_meta->valid_parts_no, valid + 1);

	zuq_user_part_set_valid(cache, 8, false);
	EXPECT_EQ(cache->conf_meta->valid_parts_no, valid);
	const zuq_user_part_config *cfg = part(8)->config;
	// The array is zero-filled after the text, so comparing all of it also shows that the rest of
	// the longer earlier name is gone.
	char expected_name[ZUQ_IO_CLASS_NAME_MAX] = "Inactive";
	EXPECT_EQ(memcmp(cfg->name, expected_name, sizeof(expected_name)), 0);
	EXPECT_EQ(cfg->priority, 255);
	EXPECT_EQ(cfg->min_size, 0u);
	EXPECT_EQ(cfg->max_size, 100u);
	// Invalidation resets name, priority and sizes but keeps the cache mode and the added flag.
	EXPECT_EQ(cfg->cache_mode, zuq_cache_mode_pt);
	EXPECT_TRUE(cfg->flags.added);

	zuq_user_part_config saved = *part(8)->config;
	zuq_user_part_set_valid(cache, 8, false);
	EXPECT_EQ(cache->conf_meta->valid_parts_no, valid);
	EXPECT_EQ(memcmp(&saved, part(8)->config, sizeof(saved)), 0);
}

TEST_F(UserPart, AddRefusals)
{
	host.log.clear();
	uint32_t valid = cache->conf_meta->valid_parts_no;

	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 3, nullptr, 0, 100, 255, false),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 33, "x", 0, 100, 255, false),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 0, "x", 0, 100, 255, false),
	          -ZUQ_ERR_INVAL); /* valid already */
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 3, "x", 50, 40, 255, false),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 3, "x", 0, 101, 255, false),
	          -ZUQ_ERR_INVAL);
	// The five calls above fail on a null name, an id past the last class, a class already valid,
	// a minimum above the maximum and a maximum above 100. They are refused without a log line,
	// unlike the two refusals below.
	EXPECT_TRUE(host.log.lines().empty());

	std::string long_name(1024, 'n');
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 3, long_name.c_str(), 0, 100, 255, false),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(host.count_lines("cache1: Name of the partition is too long\n"), 1);

	/* Every slot was added at start. */
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 3, "x", 0, 100, 255, false),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(host.count_lines("cache1: Part with id 3 already exists\n"), 1);
	EXPECT_EQ(host.log.lines().back().level, log_err);

	EXPECT_STREQ(part(3)->config->name, "Inactive");
	EXPECT_EQ(cache->conf_meta->valid_parts_no, valid);
}

TEST_F(UserPart, AddToAFreshListSortsAndMarksTheSlot)
{
	/* Start over with an empty list, as cache start does. */
	zuq_user_part_init(cache);
	// Class 0 is invalidated too, so the valid count reaches 0 and later counts come only from the
	// adds.
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++)
		zuq_user_part_set_valid(cache, id, false);
	EXPECT_EQ(cache->conf_meta->valid_parts_no, 0u);

	ASSERT_EQ(zuq_mngt_add_partition_to_cache(cache, 4, "four", 5, 60, 10, true), 0);
	ASSERT_EQ(zuq_mngt_add_partition_to_cache(cache, 2, "two", 0, 100, 200, true), 0);
	ASSERT_EQ(zuq_mngt_add_partition_to_cache(cache, 9, "nine", 0, 100, 255, false), 0);
	// Class 4 was added first, yet 2 leads with priority 200 against 10. Class 9 was added as not
	// valid, so it comes last and is not counted.
	EXPECT_EQ(order(), (std::vector<uint32_t>{2, 4, 9}));
	EXPECT_EQ(cache->conf_meta->valid_parts_no, 2u);

	const zuq_user_part_config *cfg = part(4)->config;
	EXPECT_STREQ(cfg->name, "four");
	EXPECT_EQ(cfg->min_size, 5u);
	EXPECT_EQ(cfg->max_size, 60u);
	EXPECT_EQ(cfg->priority, 10);
	EXPECT_EQ(cfg->cache_mode, zuq_cache_mode_max);
	EXPECT_TRUE(cfg->flags.valid);
	EXPECT_TRUE(cfg->flags.added);
	EXPECT_TRUE(cfg->flags.eviction);

	/* A listed slot that is not valid is refused with a message. */
	host.log.clear();
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 9, "nine", 0, 100, 255, false),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(host.count_lines("cache1: Part with id 9 already exists\n"), 1);

	std::string longest(1023, 'l');
	EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, 11, longest.c_str(), 0, 100, 0, true), 0);
	EXPECT_EQ(std::string(part(11)->config->name), longest);
}

// Compares stored records byte for byte, so a field that moves, changes width or gains padding
// fails the test. A record takes 1040 bytes: 1024 for the name and 16 for the other fields.
TEST_F(UserPart, StoredRecordLayout)
{
	const auto *raw = reinterpret_cast<const uint8_t *>(part(0)->config);
	char name[ZUQ_IO_CLASS_NAME_MAX] = "unclassified";

	/* The default class: valid, added and open to eviction after the
	 * sorts of start. */
	EXPECT_EQ(memcmp(raw, name, sizeof(name)), 0);
	const uint8_t tail0[] = {0, 0, 0, 0, 100, 0, 0, 0, 0x07, 0, 0xff, 0, 6, 0, 0, 0};
	EXPECT_EQ(memcmp(raw + 1024, tail0, sizeof(tail0)), 0);

	/* An inactive class: only added. */
	raw = reinterpret_cast<const uint8_t *>(part(5)->config);
	char inactive[ZUQ_IO_CLASS_NAME_MAX] = "Inactive";
	EXPECT_EQ(memcmp(raw, inactive, sizeof(inactive)), 0);
	const uint8_t tail5[] = {0, 0, 0, 0, 100, 0, 0, 0, 0x02, 0, 0xff, 0, 6, 0, 0, 0};
	EXPECT_EQ(memcmp(raw + 1024, tail5, sizeof(tail5)), 0);

	/* A pinned class with its sizes. */
	configure(7, ZUQ_IO_CLASS_PRIO_PINNED);
	// The bytes of the two sizes all differ, so a swap of fields or of byte order would show:
	// 0x01020304 is expected as 4, 3, 2, 1, least significant byte first.
	part(7)->config->min_size = 0x01020304;
	part(7)->config->max_size = 0x05060708;
	part(7)->config->cache_mode = zuq_cache_mode_none;
	zuq_user_part_sort(cache);
	raw = reinterpret_cast<const uint8_t *>(part(7)->config);
	const uint8_t tail7[] = {4,    3, 2,    1,    8,    7,    6,    5,
	                         0x03, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(memcmp(raw + 1024, tail7, sizeof(tail7)), 0);

	/* The records are consecutive in the segment's memory. */
	EXPECT_EQ(reinterpret_cast<const uint8_t *>(part(1)->config) -
	                  reinterpret_cast<const uint8_t *>(part(0)->config),
	          1040);
}

// The slot at ZUQ_IO_CLASS_INVALID serves as the list head and is a legal index; one past it must
// stop the program. The threadsafe style runs the dying call in a newly started process instead of
// going on in a plain fork.
TEST_F(UserPart, GetterRefusesIndexesBeyondTheHead)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EQ(zuq_user_part_lst_getter_valid(cache, ZUQ_IO_CLASS_INVALID),
	          &part(ZUQ_IO_CLASS_INVALID)->lst_valid);
	EXPECT_DEATH(zuq_user_part_lst_getter_valid(cache, ZUQ_IO_CLASS_INVALID + 1), "BUG");
}

} // namespace
