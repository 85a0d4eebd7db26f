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
	write_at(attached_cache &c, zuq_queue_t q, uint64_t gen)
	    : buf(c.ctx, len), io(c.front(), q, 0, len, ZUQ_WRITE)
	{
		if (!gen) {
			zuq_volume_submit_discard(io.io);
			return;
		}
		std::vector<uint8_t> bytes(len);
		stamp_sectors(bytes.data(), 0, len, gen);
		buf.fill(bytes.data(), len);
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

/* W1 passes the cache (or discards); its core write ends, and before its
 * second look W2 (past the cache) reaches the core and W3 (write-back) is
 * cached dirty. W3 began after W2 ended, so W2's data can no longer be what
 * the range holds; W1, which overlapped both, or W3 may be. */
TEST(WriteInvalidateRace, ASecondLookDoesNotDropNewerDirtyData)
{
	const struct {
		const char *name;
		zuq_cache_mode_t mode;
		bool discard;
	} cases[] = {{"pt", zuq_cache_mode_pt, false},
	             {"wi", zuq_cache_mode_wi, false},
	             {"discard", zuq_cache_mode_pt, true}};
	for (const auto &k : cases) {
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

} // namespace
