/* The host's cleaner driver: started and stopped by the engine's cleaner
 * operations, runs when due or kicked, on the queue the host chose. */
#include <gtest/gtest.h>

#include <chrono>

#include "bdev_cleaner.h"
#include "engine_cache.h"
#include "mngt/zuq_mngt_common.h"

namespace
{

using namespace test;
using namespace std::chrono_literals;

class CleanerDriver : public ::testing::Test
{
      protected:
	CleanerDriver() { __set_cleaning_policy(c.cache, zuq_cleaning_nop); }

	~CleanerDriver() override
	{
		stop();
		cache_bdev::cleaner_unconfigure(c.cache);
	}

	int init() { return cache_bdev::cleaner_ops().init(&c.cache->cleaner); }
	void kick() { cache_bdev::cleaner_ops().kick(&c.cache->cleaner); }
	void stop() { cache_bdev::cleaner_ops().stop(&c.cache->cleaner); }
	cache_bdev::cleaner_driver *driver() { return cache_bdev::cleaner_driver::of(c.cache); }

	engine_cache c{engine_cache_options{.metadata_frozen = false}};
};

TEST_F(CleanerDriver, LivesFromInitToStop)
{
	EXPECT_EQ(driver(), nullptr);
	ASSERT_EQ(init(), 0);
	ASSERT_NE(driver(), nullptr);
	EXPECT_EQ(zuq_cleaner_get_priv(&c.cache->cleaner), driver());

	stop();
	EXPECT_EQ(driver(), nullptr);
	EXPECT_EQ(zuq_cleaner_get_priv(&c.cache->cleaner), nullptr);
	/* A stop without a driver, as an attach that failed early makes. */
	stop();
}

TEST_F(CleanerDriver, ManualModeRunsOnlyWhenAsked)
{
	cache_bdev::cleaner_configure(c.cache, c.queue(), cache_bdev::cleaner_mode::manual);
	ASSERT_EQ(init(), 0);
	auto *d = driver();

	kick();
	EXPECT_EQ(d->runs(), 0u);
	EXPECT_TRUE(d->kicked());
	EXPECT_EQ(d->kicks(), 1u);

	d->run_once();
	EXPECT_EQ(d->runs(), 1u);
	EXPECT_EQ(d->completions(), 1u);
	EXPECT_EQ(d->last_interval(), cache_bdev::cleaner_driver::no_further_run);
	EXPECT_FALSE(d->kicked());
}

TEST_F(CleanerDriver, TimerRunsAtStartAndWhenKickedAfterNoFurtherRun)
{
	cache_bdev::cleaner_configure(c.cache, c.queue(), cache_bdev::cleaner_mode::timer);
	ASSERT_EQ(init(), 0);
	auto *d = driver();

	/* Due at once; NOP then asks for no further run. */
	for (auto t0 = std::chrono::steady_clock::now();
	     d->completions() < 1 && std::chrono::steady_clock::now() - t0 < 10s;)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(d->completions(), 1u);
	EXPECT_EQ(d->last_interval(), cache_bdev::cleaner_driver::no_further_run);

	kick();
	for (auto t0 = std::chrono::steady_clock::now();
	     d->completions() < 2 && std::chrono::steady_clock::now() - t0 < 10s;)
		std::this_thread::sleep_for(1ms);
	EXPECT_EQ(d->completions(), 2u);
	EXPECT_EQ(d->runs(), 2u);
}

TEST_F(CleanerDriver, TimerHonoursTheIntervalOfARefusedRun)
{
	/* A cache that is not running refuses every run with 1000 ms. */
	c.set_state(zuq_cache_state_running, false);
	cache_bdev::cleaner_configure(c.cache, c.queue(), cache_bdev::cleaner_mode::timer);
	ASSERT_EQ(init(), 0);
	auto *d = driver();

	for (auto t0 = std::chrono::steady_clock::now();
	     d->completions() < 1 && std::chrono::steady_clock::now() - t0 < 10s;)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(d->completions(), 1u);
	EXPECT_EQ(d->last_interval(), 1000u);
	/* Not again before the interval is over. */
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(d->runs(), 1u);
	stop();
	EXPECT_EQ(driver(), nullptr);
}

} // namespace
