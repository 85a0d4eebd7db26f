/*
 * Exercises the counters a cache engine keeps for each core: the hooks that add to them, the
 * snapshots that read them and the resets that zero them. The fixture hangs a zeroed counter block
 * on a core of a started cache; the tests drive the hooks and then compare either the raw sums
 * over the thread slots or the filled snapshot records. Cached and dirty line counts live apart
 * from these counters, in the runtime metadata, so the tests write them directly. The standby bit
 * and the counter blocks belong to the shared cache, and the fixture takes them back before the
 * cache is torn down.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "started_cache.h"
#include "utils/utils_user_part.h"
#include "zuq_stats_priv.h"

namespace
{

using namespace test;

// Members are built in declaration order, so cache and with_counters are ready when the
// constructor body calls give_counters. The destructor body runs before started is destroyed,
// which is why it can still reach the cache through the raw pointer.
class CoreStats : public ::testing::Test
{
      protected:
	CoreStats()
	{
		// This style runs the test binary again for each death test, instead of going on in a fork
		// that would carry over the calling thread alone.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		core = give_counters(0);
	}
	~CoreStats() override
	{
		// Frees exactly the blocks handed out by give_counters and nulls each pointer, so the
		// teardown of started finds no freed block on a core.
		for (zuq_core_id_t id : with_counters) {
			env_free(cache->core[id].counters);
			cache->core[id].counters = nullptr;
		}
		// Undoes set_standby; where no test set the bit, this changes nothing.
		cache->cache_state &= ~(1ul << zuq_cache_state_standby);
	}

	/* What core add gives a core, as far as the counters go. */
	zuq_core_t give_counters(zuq_core_id_t id)
	{
		zuq_core_t c = &cache->core[id];

		// The calls under test get just a core, yet answer by the state of the cache, so the core
		// needs its way back to it.
		c->volume.cache = cache;
		// Zeroed memory lets a test count from 0 without a reset first.
		c->counters = static_cast<struct zuq_counters_core *>(
		        env_zalloc(sizeof(struct zuq_counters_core), ENV_MEM_NORMAL));
		with_counters.push_back(id);
		return c;
	}

	/* One class of the core's counters, summed over the thread slots. */
	struct zuq_counters_part part(zuq_part_id_t id) { return totals().part_counters[id]; }

	// Adds up the thread slots, as updates from different threads may land in different ones. The
	// result is a copy: it does not follow later updates, so take it after the last one.
	struct zuq_counters_slot totals()
	{
		struct zuq_counters_slot sum;
		zuq_core_stats_sum(core->counters, &sum);
		return sum;
	}

	// Writes the runtime metadata, not the counters, which lets the reset test show that one is
	// cleared and the other kept.
	void set_lines(zuq_part_id_t id, int cached, int dirty)
	{
		env_atomic_set(&core->runtime_meta->part_counters[id].cached_clines, cached);
		env_atomic_set(&core->runtime_meta->part_counters[id].dirty_clines, dirty);
	}

	void set_standby() { cache->cache_state |= 1ul << zuq_cache_state_standby; }

	engine_ctx host;
	started_cache started{host.ctx};
	zuq_cache_t cache = started.cache;
	std::vector<zuq_core_id_t> with_counters;
	zuq_core_t core;
};

// For the 64-bit counters; the error counters are of the plain atomic type and are read with
// env_atomic_read.
long rd(const env_atomic64 &a)
{
	return env_atomic64_read(&a);
}

// No hits is a full miss, fewer hits than lines a partial one, anything else counts in the total
// alone. The zero test wins over the equality: 0 of 0 is a full miss, although hits equal lines.
TEST_F(CoreStats, RequestUpdateClassifiesByHits)
{
	struct hit_case {
		uint64_t hits, lines;
		long full_miss, partial_miss;
	};
	const hit_case cases[] = {
	        {4, 4, 0, 0}, /* all hits: only the total */
	        {0, 4, 1, 0}, {1, 4, 0, 1},
	        {3, 4, 0, 1}, {5, 4, 0, 0}, /* more hits than lines counts as all hits */
	        {0, 0, 1, 0},
	};

	for (uint8_t dir : {ZUQ_READ, ZUQ_WRITE}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(::testing::Message()
			             << int(dir) << ": " << c.hits << "/" << c.lines);
			// Each case starts from zero, so the expected figures are absolute and do not build up
			// over the table.
			zuq_core_stats_initialize(core);
			zuq_core_stats_request_update(core, 3, dir, c.hits, c.lines);

			const zuq_counters_part p3 = part(3);
			const zuq_counters_req &mine = dir ? p3.write_reqs : p3.read_reqs;
			const zuq_counters_req &other = dir ? p3.read_reqs : p3.write_reqs;
			EXPECT_EQ(rd(mine.total), 1);
			EXPECT_EQ(rd(mine.full_miss), c.full_miss);
			EXPECT_EQ(rd(mine.partial_miss), c.partial_miss);
			EXPECT_EQ(rd(mine.pass_through), 0);
			EXPECT_EQ(rd(other.total), 0);
			// The neighbouring classes must stay at 0, which would show an update landing one
			// class off.
			EXPECT_EQ(rd(part(2).read_reqs.total) + rd(part(4).write_reqs.total), 0);
		}
	}
}

// Passed-through requests are not sorted by hits: the writes with 0 of 8 and 8 of 8 both land in
// pass_through, giving 2, and neither the total nor the misses move.
TEST_F(CoreStats, PassThroughUpdateLeavesTheTotal)
{
	zuq_core_stats_request_pt_update(core, 0, ZUQ_WRITE, 0, 8);
	zuq_core_stats_request_pt_update(core, 0, ZUQ_WRITE, 8, 8);
	zuq_core_stats_request_pt_update(core, 0, ZUQ_READ, 1, 8);

	EXPECT_EQ(rd(part(0).write_reqs.pass_through), 2);
	EXPECT_EQ(rd(part(0).write_reqs.total), 0);
	EXPECT_EQ(rd(part(0).write_reqs.full_miss), 0);
	EXPECT_EQ(rd(part(0).read_reqs.pass_through), 1);
	EXPECT_EQ(rd(part(0).read_reqs.total), 0);
}

// Every volume and direction gets its own amount, so a hook adding to the wrong counter cannot
// give the expected figures by chance.
TEST_F(CoreStats, BlockAndErrorHooksReachTheirCounters)
{
	zuq_core_stats_vol_block_update(core, 1, ZUQ_READ, 4096);
	zuq_core_stats_vol_block_update(core, 1, ZUQ_WRITE, 512);
	// Needs more than 32 bits: cut to 32, this amount would add 0 and leave the sum at 512.
	zuq_core_stats_vol_block_update(core, 1, ZUQ_WRITE, 1ull << 33);
	zuq_core_stats_cache_block_update(core, 1, ZUQ_READ, 8192);
	zuq_core_stats_cache_block_update(core, 1, ZUQ_WRITE, 1024);
	zuq_core_stats_core_block_update(core, 1, ZUQ_READ, 65536);
	zuq_core_stats_core_block_update(core, 1, ZUQ_WRITE, 2048);
	zuq_core_stats_core_error_update(core, ZUQ_READ);
	zuq_core_stats_core_error_update(core, ZUQ_WRITE);
	zuq_core_stats_core_error_update(core, ZUQ_WRITE);
	zuq_core_stats_cache_error_update(core, ZUQ_READ);

	EXPECT_EQ(rd(part(1).blocks.read_bytes), 4096);
	EXPECT_EQ(rd(part(1).blocks.write_bytes), 512 + (1l << 33));
	EXPECT_EQ(rd(part(1).cache_blocks.read_bytes), 8192);
	EXPECT_EQ(rd(part(1).cache_blocks.write_bytes), 1024);
	EXPECT_EQ(rd(part(1).core_blocks.read_bytes), 65536);
	EXPECT_EQ(rd(part(1).core_blocks.write_bytes), 2048);
	// Errors are kept per core and not per class, so they are read from the whole slot.
	const struct zuq_counters_slot sum = totals();
	EXPECT_EQ(env_atomic_read(&sum.core_errors.read), 1);
	EXPECT_EQ(env_atomic_read(&sum.core_errors.write), 2);
	EXPECT_EQ(env_atomic_read(&sum.cache_errors.read), 1);
	EXPECT_EQ(env_atomic_read(&sum.cache_errors.write), 0);
	EXPECT_EQ(rd(part(0).blocks.read_bytes), 0);

	/* Recorded nowhere. */
	zuq_core_update_stats(core, nullptr);
}

// The two records name the same figures differently: blocks, core_blocks and cache_blocks of the
// class are core, core_volume and cache_volume of the core. Distinct amounts would show a swap.
TEST_F(CoreStats, SnapshotsNameTheVolumes)
{
	zuq_core_stats_vol_block_update(core, 0, ZUQ_READ, 100);
	zuq_core_stats_core_block_update(core, 0, ZUQ_READ, 200);
	zuq_core_stats_cache_block_update(core, 0, ZUQ_READ, 300);
	zuq_core_stats_vol_block_update(core, 0, ZUQ_WRITE, 1);
	zuq_core_stats_core_block_update(core, 0, ZUQ_WRITE, 2);
	zuq_core_stats_cache_block_update(core, 0, ZUQ_WRITE, 3);
	zuq_core_stats_request_update(core, 0, ZUQ_READ, 0, 2);
	zuq_core_stats_request_update(core, 0, ZUQ_WRITE, 1, 2);
	zuq_core_stats_request_pt_update(core, 0, ZUQ_WRITE, 0, 2);
	set_lines(0, 7, 3);

	zuq_stats_io_class cls;
	// The pattern makes a field that the snapshot fails to write stand out, above all those
	// expected to be 0, such as free_clines.
	memset(&cls, 0xab, sizeof(cls));
	ASSERT_EQ(zuq_core_io_class_get_stats(core, 0, &cls), 0);
	EXPECT_EQ(cls.free_clines, 0u);
	EXPECT_EQ(cls.occupancy_clines, 7u);
	EXPECT_EQ(cls.dirty_clines, 3u);
	EXPECT_EQ(cls.blocks.read, 100u);
	EXPECT_EQ(cls.core_blocks.read, 200u);
	EXPECT_EQ(cls.cache_blocks.read, 300u);
	EXPECT_EQ(cls.blocks.write, 1u);
	EXPECT_EQ(cls.core_blocks.write, 2u);
	EXPECT_EQ(cls.cache_blocks.write, 3u);
	EXPECT_EQ(cls.read_reqs.total, 1u);
	EXPECT_EQ(cls.read_reqs.full_miss, 1u);
	EXPECT_EQ(cls.read_reqs.partial_miss, 0u);
	EXPECT_EQ(cls.read_reqs.pass_through, 0u);
	EXPECT_EQ(cls.write_reqs.total, 1u);
	EXPECT_EQ(cls.write_reqs.partial_miss, 1u);
	EXPECT_EQ(cls.write_reqs.full_miss, 0u);
	EXPECT_EQ(cls.write_reqs.pass_through, 1u);

	zuq_stats_core all;
	memset(&all, 0xab, sizeof(all));
	ASSERT_EQ(zuq_core_get_stats(core, &all), 0);
	EXPECT_EQ(all.core.read, 100u);
	EXPECT_EQ(all.core_volume.read, 200u);
	EXPECT_EQ(all.cache_volume.read, 300u);
	EXPECT_EQ(all.core.write, 1u);
	EXPECT_EQ(all.core_volume.write, 2u);
	EXPECT_EQ(all.cache_volume.write, 3u);
	EXPECT_EQ(all.cache_occupancy, 7u);
	EXPECT_EQ(all.dirty, 3u);

	// The debug part must be written as zeros too, since the record held 0xab bytes before the
	// call.
	zuq_stats_core_debug zero;
	memset(&zero, 0, sizeof(zero));
	EXPECT_EQ(memcmp(&all.debug_stat, &zero, sizeof(zero)), 0);
}

// Class 5 is not valid and still counts, unlike in the snapshot of a single class, which refuses
// it. Three classes with 512 bytes and 10 lines each give 1536 bytes and 30 lines.
TEST_F(CoreStats, CoreSnapshotSumsEveryClassValidOrNot)
{
	ASSERT_FALSE(zuq_user_part_is_valid(&cache->user_parts[5]));

	for (zuq_part_id_t id : {0, 5, 32}) {
		zuq_core_stats_request_update(core, id, ZUQ_READ, 0, 1);
		zuq_core_stats_request_pt_update(core, id, ZUQ_WRITE, 0, 1);
		zuq_core_stats_vol_block_update(core, id, ZUQ_READ, 512);
		set_lines(id, 10, 1);
	}
	// These hooks take no class, so they stay outside the loop and are not multiplied by three.
	zuq_core_stats_core_error_update(core, ZUQ_WRITE);
	zuq_core_stats_cache_error_update(core, ZUQ_READ);
	zuq_core_stats_cache_error_update(core, ZUQ_READ);

	zuq_stats_core all;
	ASSERT_EQ(zuq_core_get_stats(core, &all), 0);
	EXPECT_EQ(all.read_reqs.total, 3u);
	EXPECT_EQ(all.read_reqs.full_miss, 3u);
	EXPECT_EQ(all.write_reqs.pass_through, 3u);
	EXPECT_EQ(all.write_reqs.total, 0u);
	EXPECT_EQ(all.core.read, 1536u);
	EXPECT_EQ(all.cache_occupancy, 30u);
	EXPECT_EQ(all.dirty, 3u);
	EXPECT_EQ(all.core_errors.read, 0u);
	EXPECT_EQ(all.core_errors.write, 1u);
	EXPECT_EQ(all.cache_errors.read, 2u);
	EXPECT_EQ(all.cache_errors.write, 0u);
}

TEST_F(CoreStats, SnapshotRefusalsLeaveTheRecord)
{
	zuq_stats_io_class cls, untouched;
	memset(&cls, 0x5a, sizeof(cls));
	untouched = cls;

	// Two different refusals: 33 lies past the last class, 32, while 5 is a possible class that is
	// not valid.
	EXPECT_EQ(zuq_core_io_class_get_stats(core, 33, &cls), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_core_io_class_get_stats(core, 5, &cls), -ZUQ_ERR_IO_CLASS_NOT_EXIST);
	EXPECT_EQ(memcmp(&cls, &untouched, sizeof(cls)), 0);
	// A null record is an ordinary error here, whereas the class snapshot treats it as fatal.
	EXPECT_EQ(zuq_core_get_stats(core, nullptr), -ZUQ_ERR_INVAL);

	set_standby();
	zuq_stats_core all, all_untouched;
	memset(&all, 0x5a, sizeof(all));
	all_untouched = all;
	EXPECT_EQ(zuq_core_io_class_get_stats(core, 0, &cls), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_core_get_stats(core, &all), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(memcmp(&cls, &untouched, sizeof(cls)), 0);
	EXPECT_EQ(memcmp(&all, &all_untouched, sizeof(all)), 0);
	/* The class is checked before the state. */
	EXPECT_EQ(zuq_core_io_class_get_stats(core, 40, &cls), -ZUQ_ERR_INVAL);
}

TEST_F(CoreStats, ResetsClearCountersNotLines)
{
	zuq_core_t other = give_counters(1);
	// Marks core 0 alone as configured. Core 1 has counters as well, but the reset of all must
	// pass it by.
	env_bit_set(0, cache->conf_meta->valid_core_bitmap);

	for (zuq_core_t c : {core, other}) {
		zuq_core_stats_request_update(c, 2, ZUQ_READ, 0, 1);
		zuq_core_stats_cache_block_update(c, 32, ZUQ_WRITE, 4096);
		zuq_core_stats_core_error_update(c, ZUQ_READ);
	}
	set_lines(2, 5, 4);

	/* Only the cores of the stored configuration. */
	ASSERT_EQ(zuq_core_stats_initialize_all(cache), 0);
	struct zuq_counters_core zero;
	// Set by memset because memcmp looks at any padding as well.
	memset(&zero, 0, sizeof(zero));
	EXPECT_EQ(memcmp(core->counters, &zero, sizeof(zero)), 0);
	EXPECT_NE(memcmp(other->counters, &zero, sizeof(zero)), 0);
	EXPECT_EQ(env_atomic_read(&core->runtime_meta->part_counters[2].cached_clines), 5);
	EXPECT_EQ(env_atomic_read(&core->runtime_meta->part_counters[2].dirty_clines), 4);

	/* A standby cache refuses the reset of all, not that of one core. */
	set_standby();
	EXPECT_EQ(zuq_core_stats_initialize_all(cache), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_NE(memcmp(other->counters, &zero, sizeof(zero)), 0);
	zuq_core_stats_initialize(other);
	EXPECT_EQ(memcmp(other->counters, &zero, sizeof(zero)), 0);

	// Core 0 was only given counters, not added, so its bit must not outlast the test.
	env_bit_clear(0, cache->conf_meta->valid_core_bitmap);
}

// Even threads read and odd ones write, so each direction gets 2 x 20000 = 40000 requests; a lost
// update leaves a figure short.
TEST_F(CoreStats, ConcurrentUpdatesAreAllCounted)
{
	constexpr int threads = 4;
	constexpr int per_thread = 20000;
	std::vector<std::thread> workers;

	for (int t = 0; t < threads; t++) {
		workers.emplace_back([this, t] {
			for (int i = 0; i < per_thread; i++) {
				zuq_core_stats_request_update(core, 7, t % 2, i % 3, 2);
				zuq_core_stats_vol_block_update(core, 7, t % 2, 512);
				zuq_core_stats_cache_error_update(core, t % 2);
			}
		});
	}
	// The sums are exact only once no thread is still updating.
	for (auto &w : workers)
		w.join();

	// Updates went to class 7 without it being valid, but its snapshot would be refused, so it is
	// made valid for the reading.
	zuq_user_part_set_valid(cache, 7, true);
	zuq_stats_io_class cls;
	ASSERT_EQ(zuq_core_io_class_get_stats(core, 7, &cls), 0);
	const uint64_t per_dir = uint64_t(threads / 2) * per_thread;
	for (const zuq_stats_req *reqs : {&cls.read_reqs, &cls.write_reqs}) {
		EXPECT_EQ(reqs->total, per_dir);
		/* Hits cycle 0, 1, 2 over two lines: full, partial, none. */
		uint64_t full = 0, partial = 0;
		// Of 20000 rounds, 6667 have remainder 0 and 6667 remainder 1; two threads per direction
		// make 13334 of each miss.
		for (int i = 0; i < per_thread; i++) {
			full += i % 3 == 0;
			partial += i % 3 == 1;
		}
		EXPECT_EQ(reqs->full_miss, full * (threads / 2));
		EXPECT_EQ(reqs->partial_miss, partial * (threads / 2));
	}
	EXPECT_EQ(cls.blocks.read, per_dir * 512);
	EXPECT_EQ(cls.blocks.write, per_dir * 512);
	const struct zuq_counters_slot sum = totals();
	EXPECT_EQ(env_atomic_read(&sum.cache_errors.read), (int)per_dir);
	EXPECT_EQ(env_atomic_read(&sum.cache_errors.write), (int)per_dir);
	zuq_user_part_set_valid(cache, 7, false);
}

// Each call dies in a child process, so the counters of this process stay as they were. The text
// is matched against what the child prints to stderr.
TEST_F(CoreStats, BadDirectionIsFatal)
{
	EXPECT_DEATH(zuq_core_stats_vol_block_update(core, 0, 2, 512), "BUG");
	EXPECT_DEATH(zuq_core_stats_cache_block_update(core, 0, -1, 512), "BUG");
	EXPECT_DEATH(zuq_core_stats_core_block_update(core, 0, 2, 512), "BUG");
	EXPECT_DEATH(zuq_core_stats_request_update(core, 0, 2, 0, 1), "BUG");
	EXPECT_DEATH(zuq_core_stats_request_pt_update(core, 0, 2, 0, 1), "BUG");
	EXPECT_DEATH(zuq_core_stats_core_error_update(core, 2), "BUG");
	EXPECT_DEATH(zuq_core_stats_cache_error_update(core, 2), "BUG");
}

TEST_F(CoreStats, NullHandlesAreFatal)
{
	zuq_stats_io_class cls;
	zuq_stats_core all;

	EXPECT_DEATH(zuq_core_stats_initialize(nullptr), "BUG");
	EXPECT_DEATH(zuq_core_get_stats(nullptr, &all), "BUG");
	EXPECT_DEATH(zuq_core_io_class_get_stats(nullptr, 0, &cls), "BUG");
	EXPECT_DEATH(zuq_core_io_class_get_stats(core, 0, nullptr), "BUG");
}

} // namespace
