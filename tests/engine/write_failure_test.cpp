/* Failed writes of the write-through and write-back engines: one host
 * completion with the error the submitter is owed, the cache stopped only
 * where its metadata can no longer be trusted, and the lines of the write
 * taken out of the cache, on the device as well as in memory. */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "road_cache.h"
#include "zuq_stats_priv.h"

namespace
{

using cache_bdev::ram_op;
using test::road_cache;
using test::road_cache_options;

constexpr uint32_t line = 4096;

enum class fault { cache_data_write, core_write, metadata_write };

struct failure_case {
	const char *name;
	zuq_cache_mode_t mode;
	fault fails;
	/* The written lines were dirty before the write. */
	bool over_dirty;
	int reported;
	bool stops_cache;
	/* The stopping message of the engine. */
	const char *message;
};

const failure_case failure_cases[] = {
        {.name = "wt_cache_write",
         .mode = zuq_cache_mode_wt,
         .fails = fault::cache_data_write,
         .over_dirty = false,
         .reported = 0,
         .stops_cache = false,
         .message = nullptr},
        {.name = "wt_cache_write_over_dirty_lines",
         .mode = zuq_cache_mode_wt,
         .fails = fault::cache_data_write,
         .over_dirty = true,
         .reported = 0,
         .stops_cache = false,
         .message = nullptr},
        {.name = "wt_core_write",
         .mode = zuq_cache_mode_wt,
         .fails = fault::core_write,
         .over_dirty = false,
         .reported = -EIO,
         .stops_cache = false,
         .message = nullptr},
        {.name = "wt_core_write_over_dirty_lines",
         .mode = zuq_cache_mode_wt,
         .fails = fault::core_write,
         .over_dirty = true,
         .reported = -EIO,
         .stops_cache = false,
         .message = nullptr},
        /* The data is on the core; only the cache's record of it is lost. */
        {.name = "wt_metadata_write",
         .mode = zuq_cache_mode_wt,
         .fails = fault::metadata_write,
         .over_dirty = true,
         .reported = 0,
         .stops_cache = true,
         .message = "Failed to write data to cache"},
        {.name = "wb_cache_write",
         .mode = zuq_cache_mode_wb,
         .fails = fault::cache_data_write,
         .over_dirty = false,
         .reported = -EIO,
         .stops_cache = true,
         .message = "Failed to write data to cache"},
        {.name = "wb_cache_write_over_dirty_lines",
         .mode = zuq_cache_mode_wb,
         .fails = fault::cache_data_write,
         .over_dirty = true,
         .reported = -EIO,
         .stops_cache = true,
         .message = "Failed to write data to cache"},
        {.name = "wb_metadata_write",
         .mode = zuq_cache_mode_wb,
         .fails = fault::metadata_write,
         .over_dirty = false,
         .reported = -EIO,
         .stops_cache = true,
         .message = "Failed to write data to cache"},
};

class WriteFailure : public ::testing::TestWithParam<failure_case>
{
};

int messages_with(road_cache &c, const std::string &text)
{
	int n = 0;

	for (const auto &l : c.host.log.lines())
		n += l.text.find(text) != std::string::npos;
	return n;
}

TEST_P(WriteFailure, OneCompletionTheOwedErrorAndTheLinesOut)
{
	const failure_case &f = GetParam();
	road_cache_options o;
	o.mode = f.mode;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint64_t addr = 40 * line;
	const uint32_t bytes = 2 * line;
	c.cache->fallback_pt_error_threshold = 1000;

	if (f.over_dirty) {
		c.cache->conf_meta->cache_mode = zuq_cache_mode_wb;
		ASSERT_EQ(c.write(addr, bytes, 1), 0);
		c.cache->conf_meta->cache_mode = f.mode;
		ASSERT_TRUE(c.lookup(addr).dirty);
	}
	auto lines_before = c.lookup(addr);

	switch (f.fails) {
	case fault::cache_data_write:
		c.cache_disk->fail_range(ram_op::write, c.data_range().first,
		                         c.data_range().second);
		break;
	case fault::core_write:
		c.core_disk->fail_range(ram_op::write, 0, c.core_disk->size());
		break;
	case fault::metadata_write:
		c.cache_disk->fail_range(ram_op::write, c.collision_range().first,
		                         c.collision_range().second);
		break;
	}

	road_cache::host_write w(c, addr, bytes, 2);
	w.submit();
	c.pump();
	c.cache_disk->clear_faults();
	c.core_disk->clear_faults();

	EXPECT_EQ(w.result.calls.load(), 1);
	EXPECT_EQ(w.result.error.load(), f.reported);
	EXPECT_EQ(c.running(), !f.stops_cache);
	if (f.message) {
		EXPECT_EQ(messages_with(c, f.message), 1);
	}

	zuq_counters_slot counters;
	zuq_core_stats_sum(c.core->counters, &counters);
	switch (f.fails) {
	case fault::cache_data_write:
		EXPECT_GE(env_atomic_read(&counters.cache_errors.write), 1);
		if (f.mode == zuq_cache_mode_wt) {
			/* One per failed cache sub-I/O. */
			EXPECT_GE(env_atomic_read(&c.cache->fallback_pt_error_counter), 1);
		}
		break;
	case fault::core_write:
		EXPECT_EQ(env_atomic_read(&counters.core_errors.write), 1);
		break;
	case fault::metadata_write:
		break;
	}

	/* Where the cache could not write the data, or the core did not take
	 * it, no copy of the range may be left: in memory and on the device. */
	if (f.fails != fault::metadata_write) {
		for (uint64_t a = addr; a < addr + bytes; a += 512) {
			auto s = c.lookup(a);
			EXPECT_FALSE(s.valid) << a;
			EXPECT_FALSE(s.dirty) << a;
		}
		if (f.over_dirty) {
			auto stored = c.stored(lines_before.line);
			EXPECT_EQ(stored.dirty, 0) << "the purge reached the device";
		}
	}

	/* Write-through: the core has the data whenever it took it. */
	if (f.mode == zuq_cache_mode_wt && f.fails != fault::core_write) {
		std::map<uint64_t, uint64_t> want;
		for (uint64_t a = addr; a < addr + bytes; a += 512)
			want[a] = 2;
		EXPECT_TRUE(c.core_holds(addr, bytes, want));
	}

	if (!f.stops_cache) {
		/* The cache goes on serving the range. */
		ASSERT_EQ(c.write(addr, bytes, 3), 0);
		EXPECT_TRUE(c.cache_holds(addr, bytes));
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A dirty line purged after a failed cache write must be clean on the
 * device too, whatever the device: recovery after a crash would otherwise
 * bring the stale copy back over the data the core now holds. */
TEST(Invalidation, PurgedDirtyLineIsWrittenToTheDevice)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wb;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint64_t addr = 60 * line;

	ASSERT_EQ(c.write(addr, line, 1), 0);
	auto before = c.lookup(addr);
	ASSERT_TRUE(before.dirty);
	ASSERT_EQ(c.stored(before.line).dirty, 0xff) << "the dirty line is on the device";

	c.cache->conf_meta->cache_mode = zuq_cache_mode_wt;
	c.cache_disk->fail_range(ram_op::write, c.data_range().first, c.data_range().second);
	c.cache_disk->clear_log();
	ASSERT_EQ(c.write(addr, line, 2), 0);
	c.cache_disk->clear_faults();

	bool page_written = false;
	for (const auto &op : c.cache_disk->log()) {
		page_written |= op.op == ram_op::write && op.result == 0 &&
		                op.addr >= c.collision_range().first &&
		                op.addr < c.collision_range().second;
	}
	EXPECT_TRUE(page_written);
	auto stored = c.stored(before.line);
	EXPECT_EQ(stored.dirty, 0);
	EXPECT_EQ(stored.valid, 0);
	EXPECT_TRUE(c.running());

	std::map<uint64_t, uint64_t> want;
	for (uint64_t a = addr; a < addr + line; a += 512)
		want[a] = 2;
	EXPECT_TRUE(c.core_holds(addr, line, want));
}

} // namespace
