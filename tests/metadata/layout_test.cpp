/* Layout of the thirteen segments and the fit of the line count to the
 * device: the worked examples, the log lines, failures, teardown. */
#include <gtest/gtest.h>

#include <algorithm>

#include "alloc_fault.h"
#include "metadata_env.h"
#include "vrex/env.h"

namespace metadata_test
{
namespace
{

// Checks where the metadata segments land on a cache device, how many cache lines then fit, and
// what failures and teardown leave behind. The usual path is a context, then a cache that already
// holds its fixed segments, then an attach that adds the per-line segments, whose size depends on
// the very line count they must leave room for. Expected values are literals in 4096-byte pages,
// so a changed record size, segment order or rounding shows up as a moved offset. The failure
// tests arm an allocation fault around a single init call and disarm it before they inspect the
// cache.
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

/* Every pool of the context has all its objects back. */
::testing::AssertionResult pools_full(zuq_ctx_t ctx)
{
	// An object still out makes a pool's count fall short of its element_count, so a leak anywhere
	// in a test surfaces here. A missing pool or a size class without an allocator is skipped, and
	// the first short class ends the search.
	for (struct env_mpool *mp : {ctx->resources.req, ctx->resources.mio}) {
		if (!mp)
			continue;
		for (uint32_t i = 0; i < mp->mpool_max; i++) {
			env_allocator *a = mp->allocator[i];
			if (a && vrex_mempool_count(a->mempool) != a->element_count)
				return ::testing::AssertionFailure()
				       << "pool class " << i << " holds "
				       << vrex_mempool_count(a->mempool) << " of "
				       << a->element_count;
		}
	}
	return ::testing::AssertionSuccess();
}

// Both fields are in pages. one_copy is the size before rounding to 32 pages and before doubling
// for a flapping segment, so first plus one_copy is not the next segment's start: segment 3 starts
// at 96 with 12 pages, yet segment 4 starts at 96 + 2 * 32 = 160.
struct fixed_row {
	uint64_t first, one_copy;
};

/* Segments 0 .. 7 are the same on every non-volatile cache. */
constexpr fixed_row fixed_layout[metadata_segment_fixed_size_max] = {
        {0, 1}, {32, 1}, {64, 32}, {96, 12}, {160, 18}, {192, 128}, {448, 293}, {768, 4096},
};

// The inputs of one attach, followed by the results expected of it: lines is the fitted cache line
// count, and pages is the whole metadata area including rounding and second copies.
struct layout_case {
	const char *name;
	uint64_t device_size;
	zuq_cache_line_size_t line_size;
	bool cleaner_disabled;
	bool is_volatile;
	zuq_cache_line_t lines;
	zuq_cache_line_t pages;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const layout_case &c, std::ostream *os)
{
	*os << c.name;
}

// Each non-volatile row starts from 8960 fixed pages. With 1 GiB and 4k lines the per-line
// segments add 736 + 576 + 736 + 576 + 64 = 2688, giving 11648, and 262144 - 11648 leaves 250496
// lines. The smallest devices need 9120 pages, because each of the five per-line segments takes at
// least one 32-page unit; 9120 * 4096 is the 37355520 used below.
const layout_case layout_cases[] = {
        {.name = "1GiB_4k",
         .device_size = GiB,
         .line_size = zuq_cache_line_size_4,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 250496,
         .pages = 11648},
        {.name = "1GiB_4k_no_cleaner",
         .device_size = GiB,
         .line_size = zuq_cache_line_size_4,
         .cleaner_disabled = true,
         .is_volatile = false,
         .lines = 251200,
         .pages = 10944},
        {.name = "1GiB_4k_volatile",
         .device_size = GiB,
         .line_size = zuq_cache_line_size_4,
         .cleaner_disabled = false,
         .is_volatile = true,
         .lines = 262144,
         .pages = 0},
        {.name = "1GiB_64k",
         .device_size = GiB,
         .line_size = zuq_cache_line_size_64,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 15798,
         .pages = 9376},
        {.name = "36MiB_4k",
         .device_size = 36 * MiB,
         .line_size = zuq_cache_line_size_4,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 96,
         .pages = 9120},
        {.name = "smallest_4k",
         .device_size = 37355520 + 4096,
         .line_size = zuq_cache_line_size_4,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 1,
         .pages = 9120},
        {.name = "smallest_8k",
         .device_size = 37355520 + 8192,
         .line_size = zuq_cache_line_size_8,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 1,
         .pages = 9120},
        {.name = "smallest_16k",
         .device_size = 37355520 + 16384,
         .line_size = zuq_cache_line_size_16,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 1,
         .pages = 9120},
        {.name = "smallest_32k",
         .device_size = 37355520 + 32768,
         .line_size = zuq_cache_line_size_32,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 1,
         .pages = 9120},
        {.name = "smallest_64k",
         .device_size = 37355520 + 65536,
         .line_size = zuq_cache_line_size_64,
         .cleaner_disabled = false,
         .is_volatile = false,
         .lines = 1,
         .pages = 9120},
};

// Carries only the parameter. No state is shared between rows, as each run builds its own context
// and cache.
class layout_test : public ::testing::TestWithParam<layout_case>
{
};

// Runs one row through attach, compares the totals, then walks the descriptors in segment order
// while adding up where the next one has to start.
TEST_P(layout_test, fits_lines_and_places_segments)
{
	const layout_case &c = GetParam();
	meta_host host;
	meta_options o;
	o.device_size = c.device_size;
	// The largest metadata area in the table, 11648 pages or 45.5 MiB, stays below this 64 MiB
	// cap, so 1 GiB rows need no disk of full size. Smaller devices keep their own size.
	o.disk_bytes = std::min<uint64_t>(c.device_size, 64 * MiB);
	o.line_size = c.line_size;
	o.cleaner_disabled = c.cleaner_disabled;
	o.is_volatile = c.is_volatile;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.init_result, 0);
	// Before the attach only the fixed segments count: 768 pages up to segment 7, plus its two
	// copies of 4096, make 8960. A volatile cache reserves no pages at all.
	EXPECT_EQ(zuq_metadata_get_pages_count(mc.cache), c.is_volatile ? 0u : 8960u);

	ASSERT_EQ(mc.attach(), 0);
	zuq_cache_t cache = mc.cache;
	struct zuq_metadata_ctrl *ctrl = mc.ctrl();

	EXPECT_EQ(zuq_metadata_get_cachelines_count(cache), c.lines);
	EXPECT_EQ(zuq_metadata_get_pages_count(cache), c.pages);
	// device_lines is the raw capacity with no metadata taken off, so it exceeds the fitted count
	// on every row that has metadata pages.
	EXPECT_EQ(ctrl->device_lines, c.device_size / c.line_size);
	EXPECT_EQ(cache->device->collision_table_entries, c.lines);
	// One hash bucket serves four lines, rounded up, so a cache of a single line still gets one
	// bucket.
	EXPECT_EQ(cache->device->hash_table_entries, (c.lines + 3) / 4);
	EXPECT_EQ(cache->device->metadata_offset, uint64_t(c.pages) * 4096);
	EXPECT_EQ(cache->conf_meta->cachelines, c.lines);
	EXPECT_EQ(cache->conf_meta->line_size, c.line_size);
	EXPECT_EQ(cache->conf_meta->cleaner_disabled, c.cleaner_disabled);
	EXPECT_EQ(zuq_metadata_get_reserved_lba(cache), c.is_volatile ? 0u : 262144u);
	EXPECT_EQ((void *)cache->device->runtime_meta, mc.mem(metadata_segment_sb_runtime));

	/* Segments follow one another from page 0 without gaps, each copy
	 * rounded up to 32 pages; cache data follows the last one. */
	uint64_t page = 0;
	for (int i = 0; i < metadata_segment_max; i++) {
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];
		// A disabled segment keeps its descriptor but has no container, no footprint and no place
		// on the device. Skipping it before page is advanced checks that its neighbour closes the
		// gap. Cleaning is the only segment allowed to take this path.
		if (raw->disabled) {
			EXPECT_EQ(i, metadata_segment_cleaning);
			EXPECT_EQ(zuq_metadata_raw_size_of(cache, raw), 0u);
			EXPECT_EQ(ctrl->segment[i], nullptr);
			continue;
		}
		EXPECT_EQ(raw->metadata_segment, i);
		// Whole records per page: with 12-byte records 341 fit and the last 4 bytes stay unused,
		// so no record crosses a page boundary. The page count then rounds up.
		EXPECT_EQ(raw->entries_in_page, 4096 / raw->entry_size) << i;
		EXPECT_EQ(raw->ssd_pages,
		          (raw->entries + raw->entries_in_page - 1) / raw->entries_in_page)
		        << i;
		// Volatile segments live only in memory, so their device offsets are not checked and page
		// stays 0.
		if (c.is_volatile) {
			EXPECT_EQ(raw->raw_type, metadata_raw_type_volatile) << i;
			continue;
		}
		EXPECT_EQ(raw->ssd_pages_offset, page) << i;
		// A copy of 293 pages takes 320 on the device and one of 12 takes 32. Flapping segments
		// hold two such copies side by side, hence the factor of two.
		uint64_t copy = (raw->ssd_pages + 31) / 32 * 32;
		page += copy * (raw->flapping ? 2 : 1);
		EXPECT_EQ(raw->flapping, i == 3 || i == 5 || i == 7) << i;
		EXPECT_EQ(raw->raw_type, i == metadata_segment_core_uuid ? metadata_raw_type_dynamic
		                                                         : metadata_raw_type_ram)
		        << i;
		if (i < metadata_segment_fixed_size_max) {
			EXPECT_EQ(raw->ssd_pages_offset, fixed_layout[i].first) << i;
			EXPECT_EQ(raw->ssd_pages, fixed_layout[i].one_copy) << i;
		}
	}
	if (!c.is_volatile) {
		EXPECT_EQ(page, c.pages);
	}
	// In these rows the two sides are in fact equal. For 1GiB_64k, 9376 pages plus 15798 lines of
	// 16 pages make 262144 pages, exactly 1 GiB.
	EXPECT_EQ(uint64_t(c.pages) * 4096 + uint64_t(c.lines) * c.line_size <= c.device_size,
	          true);

	// The record has 10 bytes of its own plus 2 for every 4 KiB of line, so it grows from 12 bytes
	// with 4k lines to 42 with 64k lines.
	EXPECT_EQ(ctrl->raw_desc[metadata_segment_collision].entry_size,
	          10 + 2 * c.line_size / 4096);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores, or gtest rejects the suite.
INSTANTIATE_TEST_SUITE_P(examples, layout_test, ::testing::ValuesIn(layout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* The 1 GiB example in full: every segment's place and the info lines. */
TEST(layout, one_gib_example_and_its_log)
{
	meta_host host;
	meta_options o;
	o.device_size = GiB;
	o.disk_bytes = 64 * MiB;
	meta_cache mc(host.ctx, o);
	// Drops what construction logged, so that the comparison at the end sees only the lines of the
	// attach.
	host.log.clear();
	ASSERT_EQ(mc.attach(), 0);

	// Each start follows from the one before: 8960 + 736 = 9696, + 576 = 10272, + 736 = 11008, +
	// 576 = 11584. The final 64 pages end at 11648, where cache data begins.
	const uint64_t first[] = {0,   32,   64,   96,    160,   192,  448,
	                          768, 8960, 9696, 10272, 11008, 11584};
	/* One copy; the per-line segments take 736, 576, 736, 576, 64 on the device. */
	const uint64_t one_copy[] = {1, 1, 32, 12, 18, 128, 293, 4096, 735, 551, 735, 551, 62};
	for (int i = 0; i < metadata_segment_max; i++) {
		EXPECT_EQ(mc.raw((enum zuq_metadata_segment_id)i)->ssd_pages_offset, first[i]) << i;
		EXPECT_EQ(mc.raw((enum zuq_metadata_segment_id)i)->ssd_pages, one_copy[i]) << i;
	}
	// 250496 / 4 buckets. At 4 bytes each, 1024 fit in a page, which gives the 62 pages of the
	// last segment.
	EXPECT_EQ(mc.raw(metadata_segment_hash)->entries, 62624u);
	EXPECT_EQ(mc.cache->device->metadata_offset, 47710208u);
	EXPECT_EQ(mc.cache->device->metadata_offset + 250496ull * 4096, GiB);

	// Rebuilds the log in its exact order: offset then size for each segment, followed by the line
	// size and the capacity. Offsets are pages times 4 in kiB.
	std::vector<std::string> want;
	for (int i = 0; i < metadata_segment_max; i++) {
		std::string name = zuq_metadata_segment_names[i];
		want.push_back("cache1: " + name + " offset : " + std::to_string(first[i] * 4) +
		               " kiB\n");
		// The first two segments are reported by their size in bytes, the rest by the kiB of one
		// unrounded copy, so 735 pages read as 2940 kiB and not as the 736 pages taken on the
		// device.
		if (i == 0)
			want.push_back("cache1: " + name + " size : 2200 B\n");
		else if (i == 1)
			want.push_back("cache1: " + name + " size : 4 B\n");
		else
			want.push_back("cache1: " + name +
			               " size : " + std::to_string(one_copy[i] * 4) + " kiB\n");
	}
	want.push_back("cache1: Cache line size: 4 kiB\n");
	// The capacity comes from the same function the test calls, so this pins the unit and the
	// wording of the line, not the footprint itself.
	want.push_back("cache1: Metadata capacity: " +
	               std::to_string(zuq_metadata_size_of(mc.cache) / MiB) + " MiB\n");

	std::vector<std::string> got;
	// Only info lines take part, and the vectors must match entirely: one more, one fewer or a
	// swapped info line fails the test.
	for (const auto &l : host.log.lines())
		if (l.level == log_info)
			got.push_back(l.text);
	EXPECT_EQ(got, want);
	EXPECT_EQ(std::string(zuq_metadata_segment_names[metadata_segment_lru]), "LRU list");
	EXPECT_EQ(std::string(zuq_metadata_segment_names[metadata_segment_sb_runtime]),
	          "Super block runtime");
}

/* The memory footprint counts every container and the line locks, and
 * leaves out the cleaning segment when the cleaner is disabled. */
TEST(layout, footprint_excludes_disabled_cleaning)
{
	meta_host host;
	size_t with_cleaner, without;
	{
		meta_options o;
		o.device_size = 256 * MiB;
		o.disk_bytes = 64 * MiB;
		meta_cache mc(host.ctx, o);
		ASSERT_EQ(mc.attach(), 0);
		with_cleaner = zuq_metadata_size_of(mc.cache);
		// The total can't be below its own collision segment. This gives a lower bound without
		// fixing the exact number of bytes.
		EXPECT_GE(with_cleaner,
		          zuq_metadata_raw_size_of(mc.cache, mc.raw(metadata_segment_collision)));
	}
	{
		meta_options o;
		o.device_size = 256 * MiB;
		o.disk_bytes = 64 * MiB;
		o.cleaner_disabled = true;
		meta_cache mc(host.ctx, o);
		ASSERT_EQ(mc.attach(), 0);
		without = zuq_metadata_size_of(mc.cache);
		EXPECT_EQ(mc.raw(metadata_segment_cleaning)->iface, nullptr);
		EXPECT_EQ(mc.raw(metadata_segment_cleaning)->ssd_pages, 0u);
	}
	EXPECT_LT(without, with_cleaner);
}

/* A device that cannot hold one line after its metadata, with any line
 * size; one line of bytes more holds exactly one. */
TEST(layout, too_small_device_is_refused)
{
	for (zuq_cache_line_size_t L :
	     {zuq_cache_line_size_4, zuq_cache_line_size_8, zuq_cache_line_size_16,
	      zuq_cache_line_size_32, zuq_cache_line_size_64}) {
		// 37355520 bytes hold the 9120 pages of metadata for one line but not the line itself. The
		// second size is one page shorter, and the third is a single line, far below even the
		// fixed segments. Adding L to the first size gives the smallest_* rows, which succeed.
		for (uint64_t size : {uint64_t(37355520), uint64_t(37355520 - 4096), uint64_t(L)}) {
			meta_host host;
			meta_options o;
			o.device_size = size;
			o.line_size = L;
			meta_cache mc(host.ctx, o);
			host.log.clear();
			EXPECT_EQ(mc.attach(), -ZUQ_ERR_INVAL_CACHE_DEV) << L << " " << size;
			EXPECT_EQ(host.count_lines(
			                  "cache1: Couldn't fit metadata structure on device. "
			                  "Please try bigger cache device.\n"),
			          1);
			// A refused fit must leave no per-line container behind, while the fixed segments made
			// at construction stay usable.
			for (int i = metadata_segment_variable_size_start; i < metadata_segment_max;
			     i++)
				EXPECT_EQ(mc.ctrl()->segment[i], nullptr);
			/* The fixed part is intact. */
			EXPECT_NE(mc.ctrl()->segment[metadata_segment_core_config], nullptr);
		}
	}
}

/* More than 0xFFFFFFFE device lines is refused before anything is laid
 * out. */
TEST(layout, device_above_the_line_limit_is_refused)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	// Opens the device without attaching, so that the variable stage can be called directly with a
	// size the real disk doesn't have.
	mc.open_device();
	zuq_cache_line_t pages = zuq_metadata_get_pages_count(mc.cache);
	// 16 TiB less 4096 bytes is 0xFFFFFFFF lines of 4k, just one above the limit.
	EXPECT_EQ(zuq_metadata_init_variable_size(mc.cache, 16 * TiB - 4096, zuq_cache_line_size_4,
	                                          false),
	          -ZUQ_ERR_INVAL_CACHE_DEV);
	EXPECT_EQ(host.count_lines("cache1: Device exceeds maximum suported size with this cache "
	                           "line size. Try bigger cache line size.\n"),
	          1);
	// The unchanged page count and the device_lines still at 0 show that the refusal came before
	// any control state was written.
	EXPECT_EQ(zuq_metadata_get_pages_count(mc.cache), pages);
	EXPECT_EQ(mc.ctrl()->device_lines, 0u);
}

/* The fit alone, for devices too large to lay out in memory here: the
 * descriptors prepared as the variable stage prepares them. */
zuq_cache_line_t fit_lines(zuq_cache_t cache, uint64_t device_size, zuq_cache_line_size_t L,
                           zuq_cache_line_t *pages)
{
	// A private control block, so the cache passed in keeps its own layout. It is freed at the end
	// of this function, after the results are copied out.
	struct zuq_metadata_ctrl *ctrl = zuq_metadata_ctrl_init(false);
	ctrl->device_lines = uint32_t(device_size / L);
	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		auto id = (enum zuq_metadata_segment_id)i;
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];
		raw->metadata_segment = id;
		raw->raw_type = metadata_raw_type_ram;
		raw->entry_size = uint32_t(zuq_metadata_get_element_size(id, L));
		// Derived from entry_size, so it has to be set after it. The fit needs both values to turn
		// a line count into pages.
		raw->entries_in_page = 4096 / raw->entry_size;
	}
	// A failed fit is reported as 0 lines, while the page count is stored for the caller in either
	// case.
	int result = zuq_metadata_calculate_metadata_size(cache, ctrl, L);
	zuq_cache_line_t lines = result ? 0 : ctrl->cachelines;
	*pages = ctrl->count_pages;
	env_vfree(ctrl);
	return lines;
}

TEST(layout, largest_bounds)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	zuq_cache_line_t pages;

	// 16 TiB less 8192 bytes is 0xFFFFFFFE lines of 4k, the most that is accepted. Here lines and
	// pages add up to 4294967294 pages, so the fit wastes nothing even at the top of the 32-bit
	// range.
	zuq_cache_line_t lines =
	        fit_lines(mc.cache, 16 * TiB - 8192, zuq_cache_line_size_4, &pages);
	EXPECT_EQ(lines, 4250309438u);
	EXPECT_EQ(pages, 44657856u);
	EXPECT_LE(uint64_t(pages) * 4096 + uint64_t(lines) * 4096, 16 * TiB - 8192);

	// With 8k lines a full 16 TiB is only 2^31 lines. Two pages for each of the 2135735824 lines
	// plus 23495648 of metadata make exactly 2^32 pages.
	EXPECT_EQ(fit_lines(mc.cache, 16 * TiB, zuq_cache_line_size_8, &pages), 2135735824u);
	EXPECT_EQ(pages, 23495648u);
}

/* The fallback of a fit that does not settle: 90% of the device's lines
 * must be used; its warning comes once per process, whichever cache asks. */
TEST(layout, fit_fallback_rule_and_single_warning)
{
	meta_host host;
	meta_cache a(host.ctx, meta_options{});
	meta_options ob;
	ob.name = "cache2";
	meta_cache b(host.ctx, ob);

	host.log.clear();
	// The second argument acts as the number of lines left unused: 100 of 1000 still leaves 90% in
	// use and passes, 101 leaves 899 and is refused. A negative value is refused too.
	EXPECT_TRUE(zuq_metadata_calculate_exception_hndl(a.cache, 0, 1000));
	EXPECT_TRUE(zuq_metadata_calculate_exception_hndl(a.cache, 100, 1000));
	EXPECT_FALSE(zuq_metadata_calculate_exception_hndl(b.cache, 101, 1000));
	EXPECT_FALSE(zuq_metadata_calculate_exception_hndl(b.cache, -1, 1000));
	int warnings = 0;
	for (const auto &l : host.log.lines())
		warnings += l.text.find("Metadata size calculation problem\n") != std::string::npos;
	// An upper bound and not an exact count, because an earlier test in the same process may
	// already have used up the single warning.
	EXPECT_LE(warnings, 1);
}

TEST(layout, segment_table)
{
	// Buckets are rounded up, so 1 to 4 lines share one bucket and the fifth opens a second.
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_hash, 1), 1u);
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_hash, 4), 1u);
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_hash, 5), 2u);
	/* (N + 3) / 4 in 32-bit arithmetic. */
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_hash, 0xFFFFFFFEu), 0u);
	// These counts don't depend on the line argument, which is why 0 is accepted here although the
	// per-line LRU segment aborts on it below.
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_part_config, 0), 34u);
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_part_runtime, 0), 35u);
	EXPECT_EQ(zuq_metadata_get_entries(metadata_segment_reserved, 0), 32u);
	const int64_t coll[] = {12, 14, 18, 26, 42};
	const zuq_cache_line_size_t sizes[] = {4096, 8192, 16384, 32768, 65536};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(zuq_metadata_get_element_size(metadata_segment_collision, sizes[i]),
		          coll[i]);
	EXPECT_EQ(zuq_metadata_get_element_size(metadata_segment_cleaning, 4096), 12);
	EXPECT_EQ(zuq_metadata_get_element_size(metadata_segment_lru, 4096), 9);
	EXPECT_EQ(zuq_metadata_get_element_size(metadata_segment_list_info, 4096), 9);
	EXPECT_EQ(zuq_metadata_get_element_size(metadata_segment_hash, 4096), 4);
	EXPECT_EQ(zuq_metadata_get_element_size(metadata_segment_part_runtime,
	                                        zuq_cache_line_size_none),
	          1552);

	// EXPECT_DEATH runs the statement in a child process, so the abort doesn't end this test. The
	// cases are a per-line segment with no lines, an id one past the last segment, and two line
	// sizes outside the supported set.
	EXPECT_DEATH(zuq_metadata_get_entries(metadata_segment_lru, 0), "BUG");
	EXPECT_DEATH(zuq_metadata_get_entries(metadata_segment_max, 1), "BUG");
	EXPECT_DEATH(
	        zuq_metadata_get_element_size(metadata_segment_collision, zuq_cache_line_size_none),
	        "BUG");
	EXPECT_DEATH(zuq_metadata_get_element_size(metadata_segment_collision, 16ull << 20), "BUG");
}

/* Objects of the cache point at their records in the fixed segments. */
TEST(layout, objects_point_at_fixed_records)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	zuq_cache_t cache = mc.cache;

	EXPECT_EQ((void *)cache->conf_meta, mc.mem(metadata_segment_sb_config));
	// The literal strides are the record sizes, 1040 for the config and 1552 for the runtime.
	// Growing either structure moves each later record on disk and fails here.
	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX + 1; i++) {
		EXPECT_EQ((void *)cache->user_parts[i].config,
		          mc.mem(metadata_segment_part_config) + i * 1040);
		EXPECT_EQ((void *)cache->user_parts[i].part.runtime,
		          mc.mem(metadata_segment_part_runtime) + i * 1552);
		// The cleaning policy data is not a record of its own: it starts at byte 1540 of the
		// class's runtime record and has the 12 bytes up to 1552.
		EXPECT_EQ((void *)cache->user_parts[i].clean_pol,
		          mc.mem(metadata_segment_part_runtime) + i * 1552 + 1540);
	}
	// The free list uses the last of the 35 runtime records, index 34.
	EXPECT_EQ((void *)cache->free.runtime, mc.mem(metadata_segment_part_runtime) + 34 * 1552);
	// First, second and last core: a wrong base shows at 0, a wrong stride at 1, and an error that
	// only grows with the index at 4095.
	for (int i : {0, 1, 4095}) {
		EXPECT_EQ((void *)cache->core[i].conf_meta,
		          mc.mem(metadata_segment_core_config) + i * 128);
		EXPECT_EQ((void *)cache->core[i].runtime_meta,
		          mc.mem(metadata_segment_core_runtime) + i * 288);
	}
}

/* Detach and attach again, twice torn down: nothing left, pools full. */
TEST(layout, teardown_is_idempotent)
{
	meta_host host;
	{
		meta_cache mc(host.ctx, meta_options{});
		uint64_t first_layout[metadata_segment_max] = {};
		// The first round records the offsets and the later ones compare against them, so a layout
		// that drifts from one attach to the next is caught.
		for (int round = 0; round < 3; round++) {
			ASSERT_EQ(mc.attach_new(), 0);
			/* Every attach lays the per-line part out from the end of
			 * the fixed part, not from where the last attach ended. */
			EXPECT_EQ(mc.ctrl()->raw_desc[metadata_segment_cleaning].ssd_pages_offset,
			          8960u)
			        << round;
			for (int i = 0; i < metadata_segment_max; i++) {
				uint64_t first = mc.ctrl()->raw_desc[i].ssd_pages_offset;
				if (round == 0)
					first_layout[i] = first;
				EXPECT_EQ(first, first_layout[i]) << round << " " << i;
			}
			ASSERT_EQ(mc.flush_all(), 0);
			zuq_metadata_deinit_variable_size(mc.cache);
			// The second call finds the per-line part already gone and must change nothing.
			zuq_metadata_deinit_variable_size(mc.cache);
			// The test has undone the variable stage by hand, so the fixture's flag is brought
			// into line before detach().
			mc.attached = false;
			for (int i = metadata_segment_variable_size_start; i < metadata_segment_max;
			     i++)
				EXPECT_EQ(mc.ctrl()->segment[i], nullptr);
			EXPECT_EQ(mc.cache->metadata.lock.num_hash_entries, 0u);
			mc.detach();
		}
		zuq_metadata_deinit(mc.cache);
		EXPECT_EQ(mc.cache->metadata.priv, nullptr);
		zuq_metadata_deinit(mc.cache);
		/* The cache's last put deinitialises once more. */
	}
	// Checked only after the inner scope has destroyed the cache, since objects it still held
	// would make the pools look short.
	EXPECT_TRUE(pools_full(host.ctx));
	// The context may keep some I/O buffers for reuse, so the live data count is compared with
	// that number and not with zero.
	EXPECT_EQ(cache_bdev::data_live_count(), long(zuq_metadata_io_buffers_kept(host.ctx)));
}

/* ---- error latch ---- */

TEST(layout, metadata_error_latches_once)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	ASSERT_EQ(mc.attach_new(), 0);
	// The fixture leaves the cache not running, so the bit is set by hand to give the error
	// something to clear.
	env_bit_set(zuq_cache_state_running, &mc.cache->cache_state);
	host.log.clear();

	zuq_metadata_error(mc.cache);
	EXPECT_EQ(mc.cache->device->metadata_error, -1);
	EXPECT_FALSE(zuq_cache_is_state(mc.cache, zuq_cache_state_running));
	// Sets the bit once more to prove that a repeated error still stops the cache, although the
	// message is logged only the first time.
	env_bit_set(zuq_cache_state_running, &mc.cache->cache_state);
	zuq_metadata_error(mc.cache);
	EXPECT_EQ(mc.cache->device->metadata_error, -1);
	EXPECT_FALSE(zuq_cache_is_state(mc.cache, zuq_cache_state_running));
	EXPECT_EQ(host.count_lines("cache1: Metadata Error\n"), 1);
}

} // namespace
} // namespace metadata_test

namespace metadata_test
{
namespace
{

/* Every allocation of the fixed stage fails in turn: no control block is
 * left, and a later init succeeds. */
TEST(layout_failures, fixed_stage_leaves_nothing)
{
	meta_host host;
	int failures = 0;
	// The fault moves one allocation further each round. Once n lies beyond the last allocation
	// nothing fails, init returns 0 and the loop ends.
	for (long n = 1;; n++) {
		// A bare zeroed cache with just its owner set, so that the control block pointer starts
		// out null and no other setup takes part in the fault counting.
		auto *cache = (zuq_cache_t)env_vzalloc(sizeof(struct zuq_cache));
		cache->owner = host.ctx;
		test::alloc_fault_arm(n);
		int result = zuq_metadata_init(cache, zuq_cache_line_size_4);
		test::alloc_fault_disarm();
		if (result == 0) {
			zuq_metadata_deinit(cache);
			env_vfree(cache);
			break;
		}
		failures++;
		EXPECT_TRUE(result == -ZUQ_ERR_NO_MEM || result == -1) << result << " at " << n;
		EXPECT_EQ(cache->metadata.priv, nullptr) << n;
		zuq_metadata_deinit(cache); /* nothing to undo */
		env_vfree(cache);
		// Bounds the loop, which would otherwise never end if init kept failing whatever n is.
		ASSERT_LT(n, 1000);
	}
	EXPECT_GE(failures, 8) << "control block and the eight segments";
}

/* Every allocation of the variable stage fails in turn: the per-line part
 * is gone, the fixed part intact, and the attach can be tried again. */
TEST(layout_failures, variable_stage_leaves_the_fixed_part)
{
	meta_host host;
	bool lock_failure_seen = false;
	int failures = 0;
	for (long n = 1;; n++) {
		// Every round gets a fresh cache in the shared context. Construction and the opening of
		// the device come before arming, so that only allocations of the variable stage are
		// counted.
		meta_cache mc(host.ctx, meta_options{});
		mc.open_device();
		host.log.clear();
		test::alloc_fault_arm(n);
		int result = zuq_metadata_init_variable_size(mc.cache, mc.disk->size(),
		                                             zuq_cache_line_size_4, false);
		test::alloc_fault_disarm();
		if (result == 0) {
			mc.attached = true;
			break;
		}
		failures++;
		EXPECT_TRUE(result == -ZUQ_ERR_NO_MEM || result == -1) << result << " at " << n;
		for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++)
			EXPECT_EQ(mc.ctrl()->segment[i], nullptr) << n;
		for (int i = 0; i < metadata_segment_fixed_size_max; i++)
			EXPECT_NE(mc.ctrl()->segment[i], nullptr) << n;
		EXPECT_EQ(mc.cache->metadata.lock.num_hash_entries, 0u);
		// Only some of the failures hit the lock setup, so the flag gathers over the rounds and is
		// checked after the loop.
		lock_failure_seen |= host.count_lines("cache1: Failed to initialize attached "
		                                      "metadata concurrency\n") == 1;
		// Repeats the call on the same cache with the fault gone, so leftovers of the failed
		// attempt would show up here.
		ASSERT_EQ(zuq_metadata_init_variable_size(mc.cache, mc.disk->size(),
		                                          zuq_cache_line_size_4, false),
		          0);
		mc.attached = true;
		ASSERT_LT(n, 1000);
	}
	EXPECT_GE(failures, 5);
	// Without this the loop could pass without ever reaching the rollback that follows a failed
	// lock setup.
	EXPECT_TRUE(lock_failure_seen);
}

} // namespace
} // namespace metadata_test
