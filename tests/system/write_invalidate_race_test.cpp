/* A write that passes the cache (pass-through, write-invalidate) looks its
 * range up again after its core write, to drop lines mapped meanwhile.
 * Those lines may hold newer data than the core. */
#include <gtest/gtest.h>

#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"

namespace
{

using namespace test;

constexpr uint32_t len = 4096;

/* A write of generation gen, or a discard for gen 0. */
struct write_at {
	write_at(attached_cache &c, zuq_queue_t q, uint64_t gen, uint32_t bytes_ = len)
	    : buf(c.ctx, bytes_), io(c.front(), q, 0, bytes_, ZUQ_WRITE)
	{
		if (!gen) {
			zuq_volume_submit_discard(io.io);
			return;
		}
		std::vector<uint8_t> bytes(bytes_);
		stamp_sectors(bytes.data(), 0, bytes_, gen);
		buf.fill(bytes.data(), bytes_);
		EXPECT_EQ(zuq_io_set_data(io.io, buf.data, 0), 0);
		zuq_volume_submit_io(io.io);
	}

	host_buffer buf;
	host_io io;
};

void set_mode(attached_cache &c, zuq_cache_mode_t mode)
{
	c.lock();
	EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, mode), 0);
	zuq_mngt_cache_unlock(c.cache);
}

/* The ways a request passes the cache and looks its range up again. */
const struct {
	const char *name;
	zuq_cache_mode_t mode;
	bool discard;
} passes[] = {{"pt", zuq_cache_mode_pt, false},
              {"wi", zuq_cache_mode_wi, false},
              {"discard", zuq_cache_mode_pt, true}};

/* W1 passes the cache (or discards); its core write ends, and before its
 * second look W2 (past the cache) reaches the core and W3 (write-back) is
 * cached dirty. W3 began after W2 ended, so W2's data can no longer be what
 * the range holds; W1, which overlapped both, or W3 may be. */
TEST(WriteInvalidateRace, ASecondLookDoesNotDropNewerDirtyData)
{
	for (const auto &k : passes) {
		SCOPED_TRACE(k.name);
		const zuq_cache_mode_t mode = k.mode;
		attached_cache_options o;
		o.cache_mode = mode;
		o.cores = 1;
		attached_cache c(o);
		ASSERT_EQ(c.cores.size(), 1u);
		cache_bdev::pump_queue side;
		ASSERT_EQ(side.create(c.cache), 0);
		c.core_disk().set_deferred(true);

		write_at w1(c, side.queue, k.discard ? 0 : 1);
		while (side.run_one() || c.cache_disk->complete_one()) {
		}
		ASSERT_EQ(c.core_disk().pending(), 1u);
		ASSERT_TRUE(c.core_disk().complete_one());
		ASSERT_EQ(w1.io.calls(), 0);

		{
			write_at w2(c, c.queue(), 2);
			while (!w2.io.calls()) {
				if (!c.step() && !c.core_disk().complete_one())
					break;
			}
			ASSERT_EQ(w2.io.error(), 0);
		}
		set_mode(c, zuq_cache_mode_wb);
		{
			write_at w3(c, c.queue(), 3);
			while (!w3.io.calls() && c.step()) {
			}
			ASSERT_EQ(w3.io.error(), 0);
		}

		while (!w1.io.calls()) {
			if (!side.run_one() && !c.step() && !c.core_disk().complete_one())
				break;
		}
		ASSERT_EQ(w1.io.error(), 0);

		c.core_disk().set_deferred(false);
		host_buffer got(c.ctx, len);
		ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, len, got.data), 0);
		int64_t g = sector_generation(got.contents(len).data(), 0);
		if (k.discard && g == -1 && all_zero(got.contents(len).data(), len))
			g = 1;
		EXPECT_TRUE(g == 1 || g == 3) << "the range reads generation " << g;
	}
}

/* On an atomic device the second look must also clear, on the device,
 * every clean sector it drops, and only those. W1 covers two lines; after
 * its first look they are written back (W5) and cleaned, so their records
 * say dirty, and then W3 dirties the end of the first line and the middle
 * of the second: the drop leaves one clean run in the first and two around
 * W3's sectors in the second. After a flush and a power cut no dropped
 * sector comes back with W5's data, and W3's sectors keep theirs. */
TEST(WriteInvalidateRace, OnAnAtomicDeviceTheDroppedSectorsStayDroppedAfterACrash)
{
	for (const auto &k : passes) {
		SCOPED_TRACE(k.name);
		attached_cache_options o;
		o.cache_mode = k.mode;
		o.cores = 1;
		o.atomic = true;
		o.volatile_cache = true;
		o.cleaner = true;
		o.name = unique_name("second-look");
		attached_cache c(o);
		ASSERT_EQ(c.cores.size(), 1u);
		const uint32_t span = 2 * len;
		auto by_w3 = [](uint32_t off) {
			return (off >= 3072 && off < 4096) || (off >= 5120 && off < 6144);
		};
		std::vector<uint8_t> bytes(span);
		stamp_sectors(bytes.data(), 0, span, 7);
		c.core_disk().write_raw(0, bytes.data(), span);
		cache_bdev::pump_queue side;
		ASSERT_EQ(side.create(c.cache), 0);
		c.core_disk().set_deferred(true);

		write_at w1(c, side.queue, k.discard ? 0 : 1, span);
		while (side.run_one() || c.cache_disk->complete_one()) {
		}
		ASSERT_EQ(c.core_disk().pending(), 1u);

		/* The line is cached dirty and cleaned: its records still say
		 * dirty, as nothing rewrites them. */
		c.core_disk().set_deferred(false);
		set_mode(c, zuq_cache_mode_wb);
		host_buffer buf(c.ctx, span);
		stamp_sectors(bytes.data(), 0, span, 5);
		buf.fill(bytes.data(), span);
		ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, 0, span, buf.data), 0);
		ASSERT_TRUE(c.drain_dirty());
		for (uint32_t at : {3072u, 5120u}) {
			stamp_sectors(bytes.data(), at, 1024, 3);
			buf.fill(bytes.data(), 1024);
			ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, at, 1024, buf.data), 0);
		}

		ASSERT_EQ(c.core_disk().pending(), 1u);
		ASSERT_TRUE(c.core_disk().complete_one());
		while (!w1.io.calls()) {
			if (!side.run_one() && !c.step() && !c.core_disk().complete_one())
				break;
		}
		ASSERT_EQ(w1.io.error(), 0);
		c.core_disk().set_deferred(false);
		{
			host_io f(c.front(), c.queue(), 0, 0, ZUQ_WRITE);
			zuq_volume_submit_flush(f.io);
			while (!f.calls() && c.step()) {
			}
			ASSERT_EQ(f.error(), 0);
		}

		attached_cache_options ob = o;
		ob.cores = 0;
		ob.attach = false;
		ob.disk = c.cache_disk->durable_copy();
		attached_cache b(ob);
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), 1u);
		host_buffer back(b.ctx, span);
		ASSERT_EQ(b.host_io(0, 0, ZUQ_READ, 0, span, back.data), 0);
		std::vector<uint8_t> v = back.contents(span);
		for (uint32_t off = 0; off < span; off += 512) {
			int64_t g = sector_generation(v.data() + off, off);
			if (k.discard && g == -1 && all_zero(v.data() + off, 512))
				g = 1;
			EXPECT_EQ(g, by_w3(off) ? 3 : 1) << "sector at " << off;
		}
	}
}

} // namespace
