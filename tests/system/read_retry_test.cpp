/* A read whose cache read fails is served from the core under the locks it
 * holds; its lines stay as they are. These cases share lines between readers
 * and writers at the moment of the failure. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "zuq/zuq_stats.h"

namespace
{

using namespace test;

/* One pending host I/O on core 0's front volume through queue 0. */
struct pending_io {
	pending_io(attached_cache &c, uint32_t dir, uint64_t addr, uint32_t bytes, host_buffer &buf)
	    : io(c.front(), c.queue(), addr, bytes, dir)
	{
		EXPECT_EQ(zuq_io_set_data(io.io, buf.data, 0), 0);
		zuq_volume_submit_io(io.io);
	}

	host_io io;
};

/* Runs the pumps and the deferred disks until the I/O has ended. */
bool drive(attached_cache &c, pending_io &p)
{
	while (!p.io.calls()) {
		if (c.step())
			continue;
		if (!c.cache_disk->complete_one() && !c.core_disk().complete_one())
			return false;
	}
	return true;
}

void stamp_core(attached_cache &c, uint64_t size)
{
	std::vector<uint8_t> init(size);
	stamp_sectors(init.data(), 0, size, 0);
	c.core_disk().write_raw(0, init.data(), init.size());
}

/* A generic read that waited for write locks and then found its line whole
 * serves a hit under them; when that cache read fails it must release them
 * as write locks. */
TEST(ReadRetry, AFailedCacheReadUnderWriteLocksReleasesThem)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wt;
	o.cores = 1;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	stamp_core(c, o.core_size);
	host_buffer half(c.ctx, 2048), whole(c.ctx, 4096), w(c.ctx, 2048);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, 2048, half.data), 0);

	/* A write of sectors 0-3 holds the line while its core write waits. */
	std::vector<uint8_t> bytes(2048);
	stamp_sectors(bytes.data(), 0, 2048, 1);
	w.fill(bytes.data(), 2048);
	c.core_disk().set_deferred(true);
	pending_io wr(c, ZUQ_WRITE, 0, 2048, w);
	while (c.step()) {
	}
	ASSERT_EQ(wr.io.calls(), 0);

	/* Both reads find the line partly valid and wait for write locks. */
	pending_io r1(c, ZUQ_READ, 2048, 2048, half);
	pending_io r2(c, ZUQ_READ, 0, 4096, whole);
	while (c.step()) {
	}
	ASSERT_EQ(r1.io.calls() + r2.io.calls(), 0);

	/* The write ends, the first read fills sectors 4-7, the second finds
	 * the line whole and its cache read fails. */
	c.cache_disk->fail_nth(cache_bdev::ram_op::read, 1);
	c.core_disk().set_deferred(false);
	c.core_disk().complete_all();
	ASSERT_TRUE(drive(c, wr));
	ASSERT_TRUE(drive(c, r1));
	ASSERT_TRUE(drive(c, r2));
	EXPECT_EQ(wr.io.error(), 0);
	EXPECT_EQ(r1.io.error(), 0);
	EXPECT_EQ(r2.io.error(), 0);
	std::vector<uint8_t> got = whole.contents(4096);
	EXPECT_TRUE(sectors_are(got.data(), 0, 2048, 1));
	EXPECT_TRUE(sectors_are(got.data() + 2048, 2048, 2048, 0));
	/* The line is free again for a writer. */
	EXPECT_EQ(c.host_io(0, 0, ZUQ_WRITE, 0, 2048, w.data), 0);
}

/* Two reads share a line under read locks and both cache reads fail: both
 * are served from the core and the line stays cached for the next read. */
TEST(ReadRetry, TwoFailedCacheReadsOfOneLineAreBothServedFromTheCore)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wt;
	o.cores = 1;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	stamp_core(c, o.core_size);
	host_buffer b1(c.ctx, 4096), b2(c.ctx, 4096);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, 4096, b1.data), 0);

	c.cache_disk->fail_nth(cache_bdev::ram_op::read, 1);
	c.cache_disk->fail_nth(cache_bdev::ram_op::read, 2);
	pending_io r1(c, ZUQ_READ, 0, 4096, b1);
	pending_io r2(c, ZUQ_READ, 0, 4096, b2);
	ASSERT_TRUE(drive(c, r1));
	ASSERT_TRUE(drive(c, r2));
	EXPECT_EQ(r1.io.error(), 0);
	EXPECT_EQ(r2.io.error(), 0);
	EXPECT_TRUE(sectors_are(b1.contents(4096).data(), 0, 4096, 0));
	EXPECT_TRUE(sectors_are(b2.contents(4096).data(), 0, 4096, 0));
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, 4096, b1.data), 0);
	EXPECT_TRUE(sectors_are(b1.contents(4096).data(), 0, 4096, 0));
	zuq_cache_info info;
	ASSERT_EQ(zuq_cache_get_info(c.cache, &info), 0);
	EXPECT_EQ(info.occupancy, 1u);
}

/* Readers queued behind a writer are granted the line together; the first
 * one's cache read fails before the others have come back through their
 * refresh. The line must still hold its core line when they do, and the
 * writes that follow must be what every later read sees, cache or core. */
struct granted_case {
	const char *name;
	zuq_cache_mode_t mode;
	int readers;
	/* The writer's core write waits, else its cache write. */
	bool hold_core;
};

std::ostream &operator<<(std::ostream &os, const granted_case &k)
{
	return os << k.name;
}

class ReadRetryGranted : public ::testing::TestWithParam<granted_case>
{
};

TEST_P(ReadRetryGranted, ReadersGrantedWithTheFailedOneAreServed)
{
	const granted_case &k = GetParam();
	attached_cache_options o;
	o.cache_mode = k.mode;
	o.cores = 1;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	stamp_core(c, o.core_size);
	host_buffer w(c.ctx, 4096);
	std::vector<uint8_t> bytes(4096);
	auto fill = [&](uint64_t gen) {
		stamp_sectors(bytes.data(), 0, 4096, gen);
		w.fill(bytes.data(), 4096);
	};
	/* The line cached whole, generation 1. */
	fill(1);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, 0, 4096, w.data), 0);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, 4096, w.data), 0);

	/* A writer holds the line while one of its writes waits; the readers
	 * queue behind it. */
	cache_bdev::ram_disk &held = k.hold_core ? c.core_disk() : *c.cache_disk;
	fill(2);
	held.set_deferred(true);
	pending_io wr(c, ZUQ_WRITE, 0, 4096, w);
	while (c.step()) {
	}
	ASSERT_EQ(wr.io.calls(), 0);
	std::vector<std::unique_ptr<host_buffer>> bufs;
	std::vector<std::unique_ptr<pending_io>> rs;
	for (int i = 0; i < k.readers; i++) {
		bufs.push_back(std::make_unique<host_buffer>(c.ctx, 4096));
		rs.push_back(std::make_unique<pending_io>(c, ZUQ_READ, 0, 4096, *bufs.back()));
	}
	while (c.step()) {
	}
	for (auto &r : rs)
		ASSERT_EQ(r->io.calls(), 0);

	c.cache_disk->fail_nth(cache_bdev::ram_op::read, 1);
	held.set_deferred(false);
	held.complete_all();
	ASSERT_TRUE(drive(c, wr));
	EXPECT_EQ(wr.io.error(), 0);
	for (int i = 0; i < k.readers; i++) {
		ASSERT_TRUE(drive(c, *rs[i]));
		EXPECT_EQ(rs[i]->io.error(), 0) << "reader " << i;
		EXPECT_TRUE(sectors_are(bufs[i]->contents(4096).data(), 0, 4096, 2))
		        << "reader " << i;
	}
	zuq_stats_errors errors;
	ASSERT_EQ(zuq_stats_collect_core(c.cores[0], nullptr, nullptr, nullptr, &errors), 0);
	ASSERT_EQ(errors.cache_volume_rd.value, 1u) << "the fault hit a reader's cache read";

	/* A write after the failure must be what a read through the cache
	 * sees, not the core's older copy; in write-through the core too. */
	fill(3);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, 0, 4096, w.data), 0);
	host_buffer got(c.ctx, 4096);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, 4096, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(4096).data(), 0, 4096, 3));
	zuq_cache_info info;
	ASSERT_EQ(zuq_cache_get_info(c.cache, &info), 0);
	EXPECT_EQ(info.occupancy, 1u) << "one line maps the core line";
	if (k.mode == zuq_cache_mode_wt) {
		std::vector<uint8_t> core = c.core_disk().raw(0, 4096);
		EXPECT_TRUE(sectors_are(core.data(), 0, 4096, 3));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRetryGranted,
                         ::testing::Values(granted_case{"wt_two", zuq_cache_mode_wt, 2, true},
                                           granted_case{"wt_three", zuq_cache_mode_wt, 3, true},
                                           granted_case{"wa_two", zuq_cache_mode_wa, 2, true},
                                           granted_case{"wb_two", zuq_cache_mode_wb, 2, false},
                                           granted_case{"wb_three", zuq_cache_mode_wb, 3, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
