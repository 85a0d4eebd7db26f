/* Giving up the cache device of a running cache: its cores go on, straight
 * to the core volumes. */
#include <gtest/gtest.h>

#include <thread>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;

// Stamps the sectors with their address and a generation, so that a later read tells which write
// the data came from and whether it landed in the right place.
int write_gen(attached_cache &c, int k, uint64_t addr, uint32_t bytes, uint64_t gen)
{
	std::vector<uint8_t> v(bytes);
	stamp_sectors(v.data(), addr, bytes, gen);
	return host_io_sync(c.front(k), c.queue(), ZUQ_WRITE, addr, v);
}

void core_end(void *priv, int error)
{
	// The error is stored before the call is counted, because a waiter that sees the count go up
	// reads the error next.
	auto *r = static_cast<mngt_result *>(priv);
	r->error.store(error);
	r->calls.fetch_add(1);
}

zuq_superblock_config stored_sb(const cache_bdev::ram_disk &disk)
{
	zuq_superblock_config sb;
	disk.read_raw(0, &sb, sizeof(sb));
	return sb;
}

constexpr uint64_t core_size = 4ull << 20;

attached_cache_options wb_options(int cores = 2)
{
	attached_cache_options o;
	// Worker threads run the queues. The test that has to halt a detach halfway leaves this off
	// and runs them by hand.
	o.threads = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = cores;
	o.core_size = core_size;
	return o;
}

TEST(CacheDetach, FlushesDropsTheLinesAndLeavesTheCoresServing)
{
	attached_cache c(wb_options());
	for (int k = 0; k < 2; k++)
		c.stamp_core(k, core_size);
	// The expected generation of each 512-byte sector, 8192 per core, starting at 0 as stamped on
	// the core.
	std::vector<std::vector<uint64_t>> model(2, std::vector<uint64_t>(core_size / 512, 0));
	for (int k = 0; k < 2; k++) {
		// Writes one 4 KiB block in three, 86 per core, so the flush meets dirty lines with gaps
		// between them. The write at 12288, for example, sets sectors 24 to 31 of the model.
		for (uint64_t a = 0; a < 1 << 20; a += 12288) {
			ASSERT_EQ(write_gen(c, k, a, 4096, 10 + k), 0);
			for (int s = 0; s < 8; s++)
				model[k][a / 512 + s] = 10 + k;
		}
	}
	ASSERT_TRUE(zuq_mngt_cache_is_dirty(c.cache));
	const std::string name = zuq_cache_get_name(c.cache);

	c.host.log.clear();
	ASSERT_EQ(c.detach(), 0);
	EXPECT_EQ(c.host.count_lines(name + ": Device successfully detached\n"), 1);
	EXPECT_FALSE(zuq_cache_is_device_attached(c.cache));
	EXPECT_TRUE(zuq_cache_is_running(c.cache));
	// The attach made the pipeline and the detach takes it away, which is why the stop at the end
	// of this test runs without one.
	EXPECT_EQ(c.cache->stop_pipeline, nullptr);
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	EXPECT_EQ(c.cache_disk->opened(), 0u);
	for (int k = 0; k < 2; k++) {
		EXPECT_EQ(env_atomic_read(&c.cores[k]->runtime_meta->dirty_clines), 0);
		// Losing the cache device must not deactivate the cores.
		EXPECT_EQ(zuq_core_get_state(c.cores[k]), zuq_core_state_active);
	}

	/* The device says detached, with nothing dirty left on it. */
	zuq_superblock_config sb = stored_sb(*c.cache_disk);
	EXPECT_EQ(sb.clean_shutdown, zuq_metadata_detached);
	EXPECT_EQ(sb.dirty_flushed, DIRTY_FLUSHED);

	/* The cores hold every acknowledged write. */
	for (int k = 0; k < 2; k++) {
		std::vector<uint8_t> raw = c.core_disk(k).raw(0, core_size);
		for (uint64_t s = 0; s < core_size / 512; s++)
			ASSERT_EQ(sector_generation(&raw[s * 512], s * 512), (int64_t)model[k][s])
			        << "core " << k << " sector " << s;
	}

	/* Host I/O goes straight to the core, never to the device. */
	uint64_t device_ops = c.cache_disk->count(cache_bdev::ram_op::write) +
	                      c.cache_disk->count(cache_bdev::ram_op::read);
	// Covers bytes 8192 to 16383, next to the block at 0 that was written with generation 10
	// before the detach. The read below has to return both generations.
	ASSERT_EQ(write_gen(c, 0, 8192, 8192, 99), 0);
	std::vector<uint8_t> v(16384);
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(), ZUQ_READ, 0, v), 0);
	EXPECT_TRUE(sectors_are(v.data(), 0, 4096, 10));
	EXPECT_TRUE(sectors_are(v.data() + 8192, 8192, 8192, 99));
	EXPECT_TRUE(sectors_are(c.core_disk(0).raw(8192, 8192).data(), 8192, 8192, 99));
	EXPECT_EQ(c.cache_disk->count(cache_bdev::ram_op::write) +
	                  c.cache_disk->count(cache_bdev::ram_op::read),
	          device_ops);

	/* A second detach is refused; the stop needs no pipeline. */
	EXPECT_EQ(c.detach(), -ZUQ_ERR_INVAL);
	mngt_result r;
	c.stopped = true;
	c.lock();
	zuq_mngt_cache_stop(c.cache, mngt_result::end, &r);
	// Checked before anything is waited for: without a device the stop completes inside the call.
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.error.load(), 0);
	zuq_mngt_cache_unlock(c.cache);
	for (int k = 0; k < 2; k++)
		EXPECT_EQ(c.core_disk(k).opened(), 0u);
}

TEST(CacheDetach, IncompleteCacheKeepsItsDevice)
{
	attached_cache c(wb_options());
	ASSERT_EQ(write_gen(c, 1, 0, 16384, 5), 0);
	mngt_result r;
	c.lock();
	// Detaching a core leaves the cache incomplete, and that is what makes the device detach
	// refuse.
	zuq_mngt_cache_detach_core(c.cores[0], core_end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	ASSERT_EQ(r.error.load(), 0);
	const std::string name = zuq_cache_get_name(c.cache);

	c.host.log.clear();
	EXPECT_EQ(c.detach(), -ZUQ_ERR_CACHE_IN_INCOMPLETE_STATE);
	EXPECT_EQ(c.host.count_lines(name + ": Detaching device failed\n"), 1);
	EXPECT_TRUE(zuq_cache_is_device_attached(c.cache));
	EXPECT_NE(c.cache->stop_pipeline, nullptr);
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.metadata));
	// The 16384 bytes written to core 1 are four 4 KiB lines. They are still dirty, so the refusal
	// came without flushing them.
	EXPECT_EQ(env_atomic_read(&c.cores[1]->runtime_meta->dirty_clines), 4);

	/* Still caching, in write-back. */
	ASSERT_EQ(write_gen(c, 1, 16384, 4096, 6), 0);
	// One more line became dirty, so the write was cached in write-back and did not go straight to
	// the core.
	EXPECT_EQ(env_atomic_read(&c.cores[1]->runtime_meta->dirty_clines), 5);
	std::vector<uint8_t> v(20480);
	ASSERT_EQ(host_io_sync(c.front(1), c.queue(), ZUQ_READ, 0, v), 0);
	EXPECT_TRUE(sectors_are(v.data(), 0, 16384, 5));
	EXPECT_TRUE(sectors_are(v.data() + 16384, 16384, 4096, 6));
	/* The stop then runs its pipeline. */
	EXPECT_EQ(c.stop(), 0);
	// The refused detach left no mark: the stop records an ordinary clean shutdown.
	EXPECT_EQ(stored_sb(*c.cache_disk).clean_shutdown, zuq_metadata_clean_shutdown);
}

TEST(CacheDetach, FailedFlushKeepsTheDevice)
{
	attached_cache c(wb_options(1));
	ASSERT_EQ(write_gen(c, 0, 0, 16384, 5), 0);
	// No write to the core can succeed, so the flush cannot finish and the only current copy of
	// the data stays on the cache device.
	c.core_disk().fail_range(cache_bdev::ram_op::write, 0, UINT64_MAX);
	EXPECT_NE(c.detach(), 0);
	c.core_disk().clear_faults();
	EXPECT_TRUE(zuq_cache_is_device_attached(c.cache));
	EXPECT_TRUE(zuq_mngt_cache_is_dirty(c.cache));
	std::vector<uint8_t> v(16384);
	// The core never received this data, so the right contents must come from the cache.
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(), ZUQ_READ, 0, v), 0);
	EXPECT_TRUE(sectors_are(v.data(), 0, 16384, 5));

	/* Once the core takes writes again the detach goes through. */
	ASSERT_EQ(c.detach(), 0);
	EXPECT_TRUE(sectors_are(c.core_disk().raw(0, 16384).data(), 0, 16384, 5));
}

/* A line made dirty behind the flush's back (only a fault could) is found
 * before any line is dropped, and the device stays. */
TEST(CacheDetach, DirtyDataLeftAfterTheFlushKeepsTheDevice)
{
	// No threads here: the detach advances only when the test runs a queue, which allows stopping
	// it at an exact point.
	attached_cache_options o;
	o.cores = 1;
	attached_cache c(o);
	mngt_result r;
	c.lock();
	zuq_mngt_cache_detach(c.cache, mngt_result::end, &r);
	/* One request at a time until new requests go direct to core. */
	while (!zuq_refcnt_split_frozen(&c.cache->refcnt.metadata) && !r.calls.load()) {
		bool ran = false;
		// Runs a single request and leaves the loop, so the frozen counter is looked at again
		// after each one and the detach gets no further than needed.
		for (zuq_queue_t q : {c.mngt_queue, c.io_queues[0]}) {
			if (zuq_queue_pending_io(q)) {
				zuq_queue_run_single(q);
				ran = true;
				break;
			}
		}
		// With nothing left to run and the counter not frozen, the outer loop would spin forever.
		ASSERT_TRUE(ran);
	}
	ASSERT_EQ(r.calls.load(), 0);
	// The flush is over and the lines are not yet dropped. Faking a dirty line in this window
	// makes the detach's last check find it.
	env_atomic_set(&c.cores[0]->runtime_meta->dirty_clines, 1);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	// Put back before the stop, which would otherwise take the cache for a dirty one.
	env_atomic_set(&c.cores[0]->runtime_meta->dirty_clines, 0);

	EXPECT_EQ(r.error.load(), -ZUQ_ERR_DIRTY_EXISTS);
	EXPECT_TRUE(zuq_cache_is_device_attached(c.cache));
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.metadata));
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	// The device still carries the status of a running cache, not the detached mark.
	EXPECT_EQ(stored_sb(*c.cache_disk).clean_shutdown, zuq_metadata_dirty_shutdown);
	EXPECT_EQ(c.stop(), 0);
}

TEST(CacheDetach, Refusals)
{
	attached_cache_options o;
	o.attach = false;
	attached_cache started(o);
	EXPECT_EQ(started.detach(), -ZUQ_ERR_INVAL);

	attached_cache c;
	// Sets the state bit by hand just for the call, and clears it before the checks so that the
	// fixture can stop the cache normally.
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	mngt_result r;
	zuq_mngt_cache_detach(c.cache, mngt_result::end, &r);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.error.load(), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
}

TEST(CacheDetach, FailedMarkIsReportedAndTheDeviceGoesAllTheSame)
{
	attached_cache c(wb_options(1));
	// The first 4096 bytes hold the superblock, so flushing to the core works and only the
	// detached mark cannot be written.
	c.cache_disk->fail_range(cache_bdev::ram_op::write, 0, 4096);
	c.host.log.clear();
	EXPECT_EQ(c.detach(), -ZUQ_ERR_WRITE_CACHE);
	c.cache_disk->clear_faults();
	EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                             ": Device detached with errors\n"),
	          1);
	// By the time the mark is written the detach is past turning back: the error is returned, yet
	// the device is gone.
	EXPECT_FALSE(zuq_cache_is_device_attached(c.cache));
}

/* Removing a core of a cache without a device writes nothing. */
TEST(CacheDetach, CoreRemovalAfterwardsWritesNothing)
{
	attached_cache c(wb_options(2));
	ASSERT_EQ(c.detach(), 0);
	// Switched on after the detach, whose own writes would otherwise fill the log that must stay
	// empty.
	c.cache_disk->set_logging(true);
	mngt_result r;
	c.lock();
	zuq_mngt_cache_remove_core(c.cores[0], core_end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	c.cache_disk->set_logging(false);
	EXPECT_EQ(r.error.load(), 0);
	EXPECT_TRUE(c.cache_disk->log().empty());
	EXPECT_FALSE(c.cores[0]->added);
	// The core is still taken out of the configuration in memory, although nothing is stored on
	// the device.
	EXPECT_EQ(c.cache->conf_meta->core_count, 1u);
	EXPECT_EQ(c.core_disk(0).opened(), 0u);
}

} // namespace
