/* A purge on an atomic device whose clearing fails, then a crash: the
 * dropped lines' records are still on the device and say "dirty". */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;
using cache_bdev::ram_op;

constexpr uint32_t line = 4096;

int host_sync(zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr, uint32_t bytes,
              ctx_data_t *data)
{
	host_io io(front, q, addr, bytes, dir);
	if (!io.io || zuq_io_set_data(io.io, data, 0))
		return INT_MIN;
	zuq_volume_submit_io(io.io);
	while (!io.calls())
		std::this_thread::yield();
	return io.error();
}

/* The purge fails and says so; whatever it left on the device, a crash
 * after newer data reached the core must not bring the purged copy back. */
TEST(AtomicPurgeCrash, AFailedClearLeavesNoCopyThatACrashBringsBack)
{
	const uint64_t core_size = 16ull << 20;
	attached_cache_options o;
	o.atomic = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	o.name = unique_name("atomic-purge-crash");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	host_buffer buf(a.ctx, line);
	std::vector<uint8_t> bytes(line);
	auto write_x = [&](uint64_t gen) {
		stamp_sectors(bytes.data(), 0, line, gen);
		buf.fill(bytes.data(), line);
		return host_sync(a.front(), a.queue(), ZUQ_WRITE, 0, line, buf.data);
	};

	ASSERT_EQ(write_x(1), 0);
	ASSERT_TRUE(a.drain_dirty());

	a.cache_disk->fail_range(ram_op::write_zeroes, 0, UINT64_MAX);
	a.cache_disk->fail_range(ram_op::discard, 0, UINT64_MAX);
	mngt_result r;
	a.lock();
	zuq_mngt_cache_purge(a.cache, mngt_result::end, &r);
	a.wait(r);
	zuq_mngt_cache_unlock(a.cache);
	EXPECT_NE(r.error.load(), 0);
	a.cache_disk->clear_faults();

	a.lock();
	ASSERT_EQ(zuq_mngt_cache_set_mode(a.cache, zuq_cache_mode_pt), 0);
	zuq_mngt_cache_unlock(a.cache);
	ASSERT_EQ(write_x(2), 0);
	{
		host_io fl(a.front(), a.queue(), 0, 0, ZUQ_WRITE);
		ASSERT_TRUE(fl.io);
		zuq_volume_submit_flush(fl.io);
		while (!fl.calls())
			std::this_thread::yield();
		ASSERT_EQ(fl.error(), 0);
	}
	while (zuq_refcnt_split_count(&a.cache->refcnt.metadata))
		std::this_thread::yield();
	a.cache_disk->power_cut();

	attached_cache_options ob = o;
	ob.cores = 0;
	ob.attach = false;
	ob.cleaner = false;
	ob.disk = a.cache_disk;
	attached_cache b(ob);
	int error = b.load();
	if (error)
		return; /* refusing the device is sound too */
	ASSERT_EQ(b.cores.size(), 1u);
	host_buffer got(b.ctx, line);
	ASSERT_EQ(host_sync(b.front(), b.queue(), ZUQ_READ, 0, line, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(line).data(), 0, line, 2))
	        << "the recovered cache serves the purged copy";
	ASSERT_EQ(b.stop(), 0);
	EXPECT_TRUE(sectors_are(a.core_disk().raw(0, line).data(), 0, line, 2))
	        << "the core once the recovered cache stopped";
}

} // namespace
