/* Discard through a cached core's front volume, and the lock grants of the
 * engines that queue their request themselves. */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "road_cache.h"

namespace
{

using cache_bdev::ram_op;
using test::host_io;
using test::road_cache;
using test::road_cache_options;

constexpr uint32_t KiB = 1024;
constexpr uint32_t line = 4 * KiB;

struct discard_run {
	int calls;
	int error;
	/* Requests the queue ran after the submitter's thread returned. */
	unsigned queued_runs;
};

discard_run discard(road_cache &c, uint64_t addr, uint32_t bytes, uint32_t dir = ZUQ_WRITE)
{
	host_io d(c.front(), c.io.queue, addr, bytes, dir);
	unsigned runs = 0;

	zuq_volume_submit_discard(d.io);
	for (;;) {
		unsigned round = c.io.run();
		runs += round;
		round += unsigned(c.cache_disk->complete_all() + c.core_disk->complete_all());
		if (!round)
			break;
	}
	return {d.calls(), d.error(), runs};
}

TEST(Discard, WalksTheRangeInWindowsThenFlushesTheCacheAndDiscardsTheCoreOnce)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wb;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint32_t bytes = 1024 * KiB + 4 * KiB;
	/* Dirty lines in each of the three windows, one after the range. */
	const uint64_t written[] = {0, 130 * line, 200 * line, 256 * line, 257 * line};

	for (uint64_t a : written) {
		ASSERT_EQ(c.write(a, line, 1), 0);
	}
	std::set<zuq_cache_line_t> lines;
	for (uint64_t a : written)
		lines.insert(c.lookup(a).line);
	c.cache_disk->clear_log();
	c.core_disk->clear_log();

	discard_run r = discard(c, 0, bytes);

	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	/* Windows of 512 KiB, 512 KiB and 4 KiB: the first runs in the
	 * submitter's thread, the other two, the cache flush, the core
	 * discard and the three windows of the second walk from the queue. */
	EXPECT_EQ(r.queued_runs, 7u);

	auto cache_log = c.cache_disk->log();
	ASSERT_FALSE(cache_log.empty());
	unsigned flushes = 0;
	for (const auto &op : cache_log) {
		flushes += op.op == ram_op::flush;
		if (op.op == ram_op::write) {
			EXPECT_GE(op.addr, c.collision_range().first);
			EXPECT_LT(op.addr, c.collision_range().second);
		}
	}
	EXPECT_EQ(flushes, 1u);
	EXPECT_EQ(cache_log.back().op, ram_op::flush) << "the purges are durable first";

	auto core_log = c.core_disk->log();
	ASSERT_EQ(core_log.size(), 1u);
	EXPECT_EQ(core_log[0].op, ram_op::discard);
	EXPECT_EQ(core_log[0].addr, 0u);
	EXPECT_EQ(core_log[0].bytes, bytes);

	/* Gone from the cache, in memory and on the device; the line past
	 * the range stays. */
	for (uint64_t a : written) {
		bool inside = a < bytes;
		EXPECT_EQ(c.lookup(a).valid, !inside) << a;
	}
	for (zuq_cache_line_t l : lines) {
		auto s = c.stored(l);
		if (s.core_line < bytes / line) {
			EXPECT_EQ(s.dirty, 0) << "line " << l;
		}
	}
	EXPECT_TRUE(c.running());
}

/* A read that misses between the purge and the core discard fills a line
 * from the core's old data: once the discard is acknowledged, neither the
 * front volume nor the core may return that data again. */
TEST(Discard, ALineFilledDuringTheDiscardIsPurgedBeforeItEnds)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wt;
	o.deferred = true;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	ASSERT_EQ(c.write(0, 2 * line, 1), 0);

	/* The purge's metadata write waits on the cache disk. */
	host_io d(c.front(), c.io.queue, 0, 2 * line, ZUQ_WRITE);
	zuq_volume_submit_discard(d.io);
	c.io.run();
	ASSERT_EQ(d.calls(), 0);

	test::host_buffer buf(c.host.ctx, 2 * line);
	host_io r(c.front(), c.io.queue, 0, 2 * line, ZUQ_READ);
	ASSERT_EQ(zuq_io_set_data(r.io, buf.data, 0), 0);
	zuq_volume_submit_io(r.io);
	c.io.run();
	/* The read's core read completes before the core has discarded. */
	ASSERT_GT(c.core_disk->complete_all(), 0u);
	c.pump();
	ASSERT_EQ(r.calls(), 1);
	ASSERT_EQ(r.error(), 0);
	EXPECT_TRUE(c.holds(buf.contents(2 * line), 0, c.model)) << "the old data, concurrently";
	ASSERT_EQ(d.calls(), 1);
	ASSERT_EQ(d.error(), 0);

	EXPECT_FALSE(c.lookup(0).valid);
	EXPECT_FALSE(c.lookup(line).valid);
	c.record(0, 2 * line, 0);
	EXPECT_TRUE(c.core_holds(0, 2 * line));
	EXPECT_TRUE(c.front_holds(0, 2 * line));
}

TEST(Discard, VolatileMetadataFlushesNoCache)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wt;
	o.metadata_volatile = true;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);

	ASSERT_EQ(c.write(0, 2 * line, 1), 0);
	c.cache_disk->clear_log();
	c.core_disk->clear_log();

	discard_run r = discard(c, 0, 8 * line);

	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	for (const auto &op : c.cache_disk->log())
		EXPECT_NE(op.op, ram_op::flush);
	auto core_log = c.core_disk->log();
	ASSERT_EQ(core_log.size(), 1u);
	EXPECT_EQ(core_log[0].op, ram_op::discard);
	EXPECT_FALSE(c.lookup(0).valid);
}

TEST(Discard, AReadFlaggedAsDiscardIsRefused)
{
	road_cache c;
	ASSERT_NE(c.core, nullptr);

	ASSERT_EQ(c.write(0, line, 1), 0);
	c.core_disk->clear_log();

	discard_run r = discard(c, 0, line, ZUQ_READ);

	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, -ZUQ_ERR_INVAL);
	EXPECT_TRUE(c.core_disk->log().empty());
	EXPECT_TRUE(c.lookup(0).valid);
}

/* A granted line lock runs its callback in the releasing thread, inside
 * the lock's waiter list: the write-invalidate and discard callbacks only
 * queue their request, never letting the host run it there. */
struct grant_case {
	const char *name;
	bool discard;
};

class GrantCallback : public ::testing::TestWithParam<grant_case>
{
};

TEST_P(GrantCallback, QueuesWithoutRunningTheRequest)
{
	road_cache_options o;
	o.mode = zuq_cache_mode_wt;
	o.sync_inline = true;
	o.deferred = true;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint64_t addr = 20 * line;

	ASSERT_EQ(c.write(addr, line, 1), 0);

	/* A write-through write holds the line while its I/O is pending. */
	road_cache::host_write holder(c, addr, line, 2);
	holder.submit();
	c.io.run();
	ASSERT_GT(c.cache_disk->pending() + c.core_disk->pending(), 0u);

	c.cache->conf_meta->cache_mode = zuq_cache_mode_wi;
	host_io waiter(c.front(), c.io.queue, addr, line, ZUQ_WRITE);
	test::host_buffer buf(c.host.ctx, line);
	if (GetParam().discard) {
		zuq_volume_submit_discard(waiter.io);
	} else {
		ASSERT_EQ(zuq_io_set_data(waiter.io, buf.data, 0), 0);
		zuq_volume_submit_io(waiter.io);
	}
	c.io.run();
	EXPECT_EQ(waiter.calls(), 0) << "waits for the line";

	uint64_t kicks = c.io.counters.kicks.load();
	c.pump();

	EXPECT_EQ(holder.result.calls.load(), 1);
	EXPECT_EQ(waiter.calls(), 1);
	EXPECT_EQ(waiter.error(), 0);
	EXPECT_EQ(c.io.counters.kicks.load(), kicks + 1) << "the grant asked for a later run";
	EXPECT_FALSE(c.lookup(addr).valid);
}

INSTANTIATE_TEST_SUITE_P(Engines, GrantCallback,
                         ::testing::Values(grant_case{"write_invalidate", false},
                                           grant_case{"discard", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
