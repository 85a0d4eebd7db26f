/* The two passes of write-invalidate: lines mapped while the core write was
 * in flight are purged by the second pass, and its metadata write names
 * only the lines it purged. */
#include <gtest/gtest.h>

#include <set>

#include "road_cache.h"

namespace
{

using cache_bdev::ram_op;
using test::road_cache;
using test::road_cache_options;

constexpr uint32_t line = 4096;

/* Runs the I/O queue and completes the cache disk's operations, leaving
 * the core's pending. */
void pump_but_core(road_cache &c)
{
	while (c.io.run() + c.mngt.run() + c.cache_disk->complete_all())
		;
}

TEST(WriteInvalidate, SecondPassPurgesLinesMappedMeanwhileAndWritesOnlyTheirPages)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wb;
	o.deferred = true;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint64_t a = 100 * line, b = a + line;

	/* Lines past the end of the collision table fall on its last page:
	 * use the lines of that page up, so that B lies on another one and
	 * a mark left over from the first pass would show. */
	ASSERT_EQ(c.write(1000 * line, 400 * line, 1), 0);

	/* Line A dirty; B not cached. */
	ASSERT_EQ(c.write(a, line, 1), 0);
	auto line_a = c.lookup(a);
	ASSERT_TRUE(line_a.dirty);
	ASSERT_FALSE(c.lookup(b).mapped);

	/* A pass-through write of A and B: its first pass locks A and writes
	 * the core. */
	c.cache->conf_meta->cache_mode = zuq_cache_mode_pt;
	road_cache::host_write w(c, a, 2 * line, 2);
	w.submit();
	pump_but_core(c);
	ASSERT_EQ(c.core_disk->pending(), 1u);

	/* Meanwhile a write-back write maps B and makes it dirty. */
	c.cache->conf_meta->cache_mode = zuq_cache_mode_wb;
	road_cache::host_write other(c, b, line, 3);
	other.submit();
	pump_but_core(c);
	ASSERT_EQ(other.result.calls.load(), 1);
	ASSERT_EQ(other.result.error.load(), 0);
	auto line_b = c.lookup(b);
	ASSERT_TRUE(line_b.dirty);

	c.cache_disk->clear_log();
	c.pump();

	EXPECT_EQ(w.result.calls.load(), 1);
	EXPECT_EQ(w.result.error.load(), 0);
	EXPECT_FALSE(c.lookup(a).valid);
	EXPECT_FALSE(c.lookup(b).valid);
	EXPECT_EQ(c.stored(line_a.line).dirty, 0);
	EXPECT_EQ(c.stored(line_b.line).dirty, 0);

	/* The pages of A and B, nothing else. */
	const auto &raw = _zuq_metadata_ctrl(c.cache)->raw_desc[metadata_segment_collision];
	ASSERT_NE(line_b.line / raw.entries_in_page,
	          c.cache->device->collision_table_entries / raw.entries_in_page);
	std::set<uint64_t> pages = {
	        (raw.ssd_pages_offset + line_a.line / raw.entries_in_page) * 4096,
	        (raw.ssd_pages_offset + line_b.line / raw.entries_in_page) * 4096};
	unsigned writes = 0;
	for (const auto &op : c.cache_disk->log()) {
		if (op.op != ram_op::write)
			continue;
		writes++;
		EXPECT_EQ(op.bytes, 4096u);
		EXPECT_TRUE(pages.count(op.addr)) << "page at " << op.addr;
	}
	EXPECT_EQ(writes, 2u) << "one per pass";

	std::map<uint64_t, uint64_t> want;
	for (uint64_t s = a; s < a + 2 * line; s += 512)
		want[s] = 2;
	EXPECT_TRUE(c.core_holds(a, 2 * line, want));
	EXPECT_TRUE(c.running());
}

TEST(WriteInvalidate, RangeWithoutCachedLinesTakesNoLock)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wi;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);

	c.cache_disk->clear_log();
	ASSERT_EQ(c.write(3 * line, 3 * line, 1), 0);

	EXPECT_TRUE(c.core_holds(3 * line, 3 * line));
	EXPECT_TRUE(c.cache_disk->log().empty()) << "nothing to purge, nothing to write";
	EXPECT_FALSE(c.lookup(3 * line).mapped);
}

} // namespace
