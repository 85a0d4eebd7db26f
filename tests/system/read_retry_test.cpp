/* A read whose cache read fails is served from the core; the lines it could
 * not read leave the cache. These cases share lines between readers and
 * writers at the moment of the failure. */
#include <gtest/gtest.h>

#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"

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

/* Two reads share a line under read locks and both cache reads fail: the
 * second retry must not drop the line the first has already dropped. */
TEST(ReadRetry, TwoFailedCacheReadsOfOneLineDropItOnce)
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

} // namespace
