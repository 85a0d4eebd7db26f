/* A write-back cache left idle: the host's cleaner driver, on its timer
 * thread, writes every dirty line back, and the cores then hold what the
 * host wrote. */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "bdev_cleaner.h"
#include "engine_cache.h"
#include "cleaning/cleaning_ops.h"
#include "vrex/env.h"
#include "zuq/cleaning/alru.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;
using namespace std::chrono_literals;

constexpr uint64_t core_size = 4ull << 20;

int write_sync(zuq_volume_t front, zuq_queue_t q, uint64_t addr, uint32_t bytes, ctx_data_t *data)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(front, q, addr, bytes, ZUQ_WRITE, 0, 0);
	if (!io)
		return INT_MIN;
	if (zuq_io_set_data(io, data, 0)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

TEST(IdleCleaning, TheDriverWritesEveryDirtyLineBackToMatchTheModel)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.attach = false;
	o.core_size = core_size;
	attached_cache c(o);
	ASSERT_NE(c.cache, nullptr);

	cache_bdev::cleaner_configure(c.cache, c.new_queue(1), cache_bdev::cleaner_mode::timer);
	ASSERT_EQ(c.attach(), 0);
	ASSERT_EQ(c.add_core(), 0);
	ASSERT_EQ(c.add_core(), 0);
	cache_bdev::cleaner_driver *driver = cache_bdev::cleaner_driver::of(c.cache);
	ASSERT_NE(driver, nullptr);

	for (int k = 0; k < 2; k++)
		c.stamp_core(k, core_size);

	/* Random writes of whole pages and odd sectors, stamped. */
	std::vector<std::vector<uint64_t>> model(2, std::vector<uint64_t>(core_size / 512, 0));
	std::mt19937_64 rng(5);
	host_buffer buf(c.ctx, 64 * 1024);
	std::vector<uint8_t> bytes(64 * 1024);
	for (uint64_t g = 1; g <= 300; g++) {
		int k = rng() % 2;
		uint32_t sectors = 1 + rng() % 64;
		uint64_t first = rng() % (core_size / 512 - sectors);
		if (rng() % 2) {
			first &= ~7ull;
			sectors = (sectors + 7) & ~7u;
		}
		stamp_sectors(bytes.data(), first * 512, sectors * 512, g);
		buf.fill(bytes.data(), sectors * 512);
		ASSERT_EQ(write_sync(c.front(k), c.queue(), first * 512, sectors * 512, buf.data),
		          0);
		for (uint32_t s = 0; s < sectors; s++)
			model[k][first + s] = g;
	}
	ASSERT_TRUE(zuq_mngt_cache_is_dirty(c.cache));

	/* Idle long enough for every line to be stale; the policy wakes the
	 * driver when its wake-up time changes. */
	vrex_test_freeze_ticks(env_get_tick_count() + env_secs_to_ticks(600));
	c.lock();
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, zuq_alru_wake_up_time, 1), 0);
	zuq_mngt_cache_unlock(c.cache);

	for (auto t0 = std::chrono::steady_clock::now();
	     zuq_mngt_cache_is_dirty(c.cache) && std::chrono::steady_clock::now() - t0 < 60s;)
		std::this_thread::sleep_for(5ms);
	vrex_test_release_ticks();
	EXPECT_FALSE(zuq_mngt_cache_is_dirty(c.cache));
	EXPECT_GE(driver->runs(), 1u);

	for (int k = 0; k < 2; k++) {
		std::vector<uint8_t> got = c.core_disk(k).raw(0, core_size);
		for (uint64_t s = 0; s < core_size / 512; s++) {
			ASSERT_EQ(sector_generation(&got[s * 512], s * 512), (int64_t)model[k][s])
			        << "core " << k << " sector " << s;
		}
	}
}

/* With nothing to clean and no wait between runs, the timer thread is
 * inside a run whenever the stop comes: the run's end, which the engine
 * calls after letting go of the management lock, must still find its
 * driver. */
TEST(IdleCleaning, AStopDuringARunLetsTheRunEnd)
{
	for (int i = 0; i < 12; i++) {
		attached_cache_options o;
		o.cache_mode = zuq_cache_mode_wb;
		o.threads = true;
		o.attach = false;
		attached_cache c(o);
		ASSERT_NE(c.cache, nullptr);
		zuq_queue_t q = c.new_queue(1);
		cache_bdev::cleaner_configure(c.cache, q, cache_bdev::cleaner_mode::timer);
		ASSERT_EQ(c.attach(), 0);
		zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, zuq_alru_wake_up_time, 0);
		cache_bdev::cleaner_driver *d = cache_bdev::cleaner_driver::of(c.cache);
		ASSERT_NE(d, nullptr);
		d->kick();
		while (d->runs() < 3)
			std::this_thread::yield();
		ASSERT_EQ(c.stop(), 0);
		cache_bdev::cleaner_unconfigure(c.cache);
	}
}

} // namespace
