/* The two passes of write-invalidate: clean lines mapped while the core
 * write was in flight are purged by the second pass, dirty ones stay. */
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

/* While the core write of a pass-through write of A, B and C is in flight,
 * a read fills B from the core's old data and a write-back write makes C
 * dirty: the second pass drops B and keeps C, written by a request
 * concurrent with this one. */
TEST(WriteInvalidate, SecondPassPurgesCleanLinesMappedMeanwhileAndKeepsDirtyOnes)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wb;
	o.deferred = true;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint64_t a = 100 * line, b = a + line, cl = b + line;

	/* Line A dirty; B and C not cached. */
	ASSERT_EQ(c.write(a, line, 1), 0);
	auto line_a = c.lookup(a);
	ASSERT_TRUE(line_a.dirty);
	ASSERT_FALSE(c.lookup(b).mapped);
	ASSERT_FALSE(c.lookup(cl).mapped);

	/* A pass-through write of A, B and C: its first pass locks A and
	 * writes the core. */
	c.cache->conf_meta->cache_mode = zuq_cache_mode_pt;
	road_cache::host_write w(c, a, 3 * line, 2);
	w.submit();
	pump_but_core(c);
	ASSERT_EQ(c.core_disk->pending(), 1u);

	/* Meanwhile a read fills B from the core as it was, and a write-back
	 * write makes C dirty. */
	c.cache->conf_meta->cache_mode = zuq_cache_mode_wb;
	road_cache::host_write fill(c, b, line, 0, ZUQ_READ);
	fill.submit();
	pump_but_core(c);
	ASSERT_EQ(c.core_disk->pending(), 2u);
	ASSERT_TRUE(c.core_disk->complete_newest());
	pump_but_core(c);
	ASSERT_EQ(fill.result.calls.load(), 1);
	ASSERT_EQ(fill.result.error.load(), 0);
	auto line_b = c.lookup(b);
	ASSERT_TRUE(line_b.valid);
	ASSERT_FALSE(line_b.dirty);
	road_cache::host_write other(c, cl, line, 3);
	other.submit();
	pump_but_core(c);
	ASSERT_EQ(other.result.calls.load(), 1);
	ASSERT_EQ(other.result.error.load(), 0);
	auto line_c = c.lookup(cl);
	ASSERT_TRUE(line_c.dirty);

	c.cache_disk->clear_log();
	c.pump();

	EXPECT_EQ(w.result.calls.load(), 1);
	EXPECT_EQ(w.result.error.load(), 0);
	EXPECT_FALSE(c.lookup(a).valid);
	EXPECT_FALSE(c.lookup(b).valid);
	EXPECT_TRUE(c.lookup(cl).dirty);
	EXPECT_EQ(c.stored(line_a.line).dirty, 0);

	/* A's page, written by the first pass; the second changed no stored
	 * state (a clean line's drop is not stored: a recovery frees clean
	 * lines). */
	const auto &raw = _zuq_metadata_ctrl(c.cache)->raw_desc[metadata_segment_collision];
	const uint64_t page_a = (raw.ssd_pages_offset + line_a.line / raw.entries_in_page) * 4096;
	unsigned writes = 0;
	for (const auto &op : c.cache_disk->log()) {
		if (op.op != ram_op::write)
			continue;
		writes++;
		EXPECT_EQ(op.bytes, 4096u);
		EXPECT_EQ(op.addr, page_a);
	}
	EXPECT_EQ(writes, 1u);

	std::map<uint64_t, uint64_t> want;
	for (uint64_t s = a; s < a + 3 * line; s += 512)
		want[s] = 2;
	EXPECT_TRUE(c.core_holds(a, 3 * line, want));
	c.record(a, 2 * line, 2);
	c.record(cl, line, 3);
	EXPECT_TRUE(c.front_holds(a, 3 * line));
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
