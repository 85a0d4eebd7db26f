/* The ALRU policy on a frozen clock: when a run cleans, what it reports,
 * its lists under any sequence of hooks, and rebuild against recovery. */
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bdev_cleaner.h"
#include "bdev_ctx.h"
#include "cleaner_cache.h"
#include "cleaning/alru.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_superblock.h"
#include "vrex/env.h"

namespace
{

using namespace test;

// Fixture for the ALRU tests. The frozen clock starts at 1000 s, so a line placed dirty before the
// clock is moved carries timestamp 1000, and the stale and not-stale cases below are worked out
// from that second.
class Alru : public policy_test
{
      protected:
	Alru() : policy_test(cleaner_cache_options{.policy = zuq_cleaning_alru}) {}

	// The live config, read in place from the cache's metadata. Writing through this reference
	// bypasses the range checks of zuq_cleaning_set_param, so a test must choose sensible values
	// itself.
	struct alru_cleaning_policy_config &config()
	{
		return *reinterpret_cast<alru_cleaning_policy_config *>(
		        c.cache->conf_meta->cleaning[zuq_cleaning_alru]);
	}

	/* The host has been quiet for ms milliseconds. */
	void quiet_for(uint64_t now_ms, uint64_t ms)
	{
		// The stored time is 32 bits of milliseconds, so the difference is cut to 32 bits first
		// and only then made an int. For now 1121000 and 10000 of quiet it stores 1111000.
		env_atomic_set(&c.cache->last_access_ms, (int)(uint32_t)(now_ms - ms));
	}

	// The second of the last empty run. It is returned by reference so that a test can both read
	// it and plant a value.
	uint32_t &thread_access() { return c.cache->device->runtime_meta->cleaning_thread_access; }
};

/* ---- the gate and the staleness cutoff ---- */

struct gate_case {
	// Becomes part of the generated test name, so it has to be unique in the table and made of
	// characters gtest accepts there.
	const char *name;
	uint64_t now_s;          /* the line was written at 1000 s */
	uint64_t quiet_ms;       /* since the last host request */
	int64_t since_empty_run; /* seconds; -1: no empty run yet */
	uint32_t activity_threshold;
	bool cleaned;
};

// With the default staleness time of 120 s, a run at 1121 s has cutoff 1001, above the line's
// 1000, so the line is stale; at 1120 s the cutoff equals 1000 and it is not. Quiet time passes
// when it equals the threshold, while the wake-up time has to be exceeded: 20 s is held back, 21 s
// is not.
const gate_case gate_cases[] = {
        /* 10 s of quiet and 20 s since an empty run are the defaults. */
        {.name = "Cleaned",
         .now_s = 1121,
         .quiet_ms = 10000,
         .since_empty_run = -1,
         .activity_threshold = 10000,
         .cleaned = true},
        {.name = "HostActiveWithinThreshold",
         .now_s = 1121,
         .quiet_ms = 9999,
         .since_empty_run = -1,
         .activity_threshold = 10000,
         .cleaned = false},
        {.name = "ThresholdZeroNeverHoldsBack",
         .now_s = 1121,
         .quiet_ms = 0,
         .since_empty_run = -1,
         .activity_threshold = 0,
         .cleaned = true},
        {.name = "WakeUpTimeNotPassed",
         .now_s = 1121,
         .quiet_ms = 10000,
         .since_empty_run = 20,
         .activity_threshold = 10000,
         .cleaned = false},
        {.name = "WakeUpTimePassed",
         .now_s = 1121,
         .quiet_ms = 10000,
         .since_empty_run = 21,
         .activity_threshold = 10000,
         .cleaned = true},
        /* Stale once now - 120 s has reached the line's second + 1. */
        {.name = "CutoffEqualToTimestampIsNotStale",
         .now_s = 1120,
         .quiet_ms = 10000,
         .since_empty_run = -1,
         .activity_threshold = 10000,
         .cleaned = false},
};

class AlruGate : public Alru, public ::testing::WithParamInterface<gate_case>
{
};

TEST_P(AlruGate, CleansOnlyWhenQuietAwakeAndStale)
{
	const gate_case &t = GetParam();

	// Placed before the clock moves, so that its timestamp is 1000 s.
	c.place_dirty(0, 0, 4);
	config().activity_threshold = t.activity_threshold;
	clock.set_secs(t.now_s);
	quiet_for(t.now_s * 1000, t.quiet_ms);
	// A negative value leaves the recorded second as the cache's setup left it.
	if (t.since_empty_run >= 0)
		thread_access() = (uint32_t)(t.now_s - t.since_empty_run);

	uint32_t interval = run();
	// A run that handed lines over reports 0, asking for the next run at once. Otherwise it
	// reports the default wake-up time, 20 s in milliseconds, whichever condition held it back.
	EXPECT_EQ(interval, t.cleaned ? 0u : 20000u);
	EXPECT_EQ(c.dirty(0), !t.cleaned);
}

INSTANTIATE_TEST_SUITE_P(Table, AlruGate, ::testing::ValuesIn(gate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Alru, EmptyRunRecordsItsSecondAndHoldsTheNextRunsBack)
{
	c.place_dirty(0, 0, 4);
	// The cutoff is 1110 - 120 = 990, below the line's 1000, so the run gets past the gate but
	// finds nothing stale.
	clock.set_secs(1110);
	quiet_for(1110 * 1000, 60000);
	EXPECT_EQ(run(), 20000u);
	EXPECT_EQ(thread_access(), 1110u);

	/* Stale now, but within the wake-up time of the empty run. */
	clock.set_secs(1130);
	// 1130 - 1110 is exactly 20 s, which is not yet past the wake-up time. The host's last access
	// is moved along too, so that only this condition can hold the run back.
	quiet_for(1130 * 1000, 60000);
	EXPECT_EQ(run(), 20000u);
	EXPECT_TRUE(c.dirty(0));

	clock.set_secs(1131);
	quiet_for(1131 * 1000, 60000);
	EXPECT_EQ(run(), 0u);
	EXPECT_FALSE(c.dirty(0));
	/* A run that handed lines over keeps the second of the empty one. */
	EXPECT_EQ(thread_access(), 1110u);
}

TEST_F(Alru, AtMostMaxBuffersPerRunOldestFirst)
{
	/* Lines 0..4 written at 1000..1004 s. */
	for (zuq_cache_line_t l = 0; l < 5; l++) {
		clock.set_secs(1000 + l);
		c.place_dirty(l, 0, l);
	}
	config().flush_max_buffers = 3;
	// The cutoff is 1080, so all five lines are stale and only the limit of 3 decides how many go.
	clock.set_secs(1200);
	quiet_for(1200 * 1000, 60000);

	EXPECT_EQ(run(), 0u);
	for (zuq_cache_line_t l = 0; l < 5; l++)
		EXPECT_EQ(c.dirty(l), l >= 3) << l;
	// The first run handed lines over and so recorded no empty run; this one is therefore not held
	// back and takes the remaining two.
	EXPECT_EQ(run(), 0u);
	for (zuq_cache_line_t l = 0; l < 5; l++)
		EXPECT_FALSE(c.dirty(l)) << l;
	EXPECT_EQ(run(), 20000u);
}

TEST_F(Alru, OnlyTheStaleEndIsHandedOver)
{
	clock.set_secs(1000);
	c.place_dirty(0, 0, 0);
	clock.set_secs(1050);
	c.place_dirty(1, 0, 1);
	/* A line written again starts over. */
	clock.set_secs(1060);
	// The line is already dirty and listed. Writing a single sector is enough to renew its time to
	// 1060 s and move it away from the old end.
	c.write(0, 0, 0, {{0, 0}});

	clock.set_secs(1175);
	quiet_for(1175 * 1000, 60000);
	EXPECT_EQ(run(), 0u);
	EXPECT_TRUE(c.dirty(0));
	EXPECT_FALSE(c.dirty(1));
}

TEST_F(Alru, BusyLinesAreSteppedOverAndStayListed)
{
	struct zuq_alock *lock = zuq_cache_line_concurrency(c.cache);

	c.place_dirty(0, 0, 0);
	c.place_dirty(1, 1, 0);
	c.place_dirty(2, 0, 1);
	ASSERT_TRUE(zuq_cache_line_try_lock_rd(lock, 0));
	c.core(1)->opened = 0;
	clock.set_secs(1200);
	quiet_for(1200 * 1000, 60000);

	EXPECT_EQ(run(), 0u);
	// Both obstacles are removed before the next run, which then has to find the two lines still
	// in the list.
	c.core(1)->opened = 1;
	zuq_cache_line_unlock_rd(lock, 0);
	EXPECT_TRUE(c.dirty(0));
	EXPECT_TRUE(c.dirty(1));
	EXPECT_FALSE(c.dirty(2));
	EXPECT_EQ(env_atomic_read(&c.cache->user_parts[0].clean_pol->policy.alru.size), 2);

	EXPECT_EQ(run(), 0u);
	EXPECT_FALSE(c.dirty(0) || c.dirty(1));
}

/* Uptime below the staleness time: the cutoff is 0, nothing is stale. */
TEST_F(Alru, YoungCounterMakesNothingStale)
{
	clock.set_secs(5);
	c.place_dirty(0, 0, 0);
	// 30 - 120 is negative. If it wrapped round to a huge cutoff, the line written at 5 s would
	// count as stale and be cleaned.
	clock.set_secs(30);
	quiet_for(30 * 1000, 30000);
	EXPECT_EQ(run(), 20000u);
	EXPECT_TRUE(c.dirty(0));
}

/* The counter starts again with every start: times stored by the previous
 * run may lie ahead of it. */
TEST_F(Alru, CleanLoadClampsTimesFromBeforeTheRestart)
{
	c.place_dirty(0, 0, 0);
	// Far ahead of the clock's 1000 s. Kept as it is, the line would not become stale until after
	// 900120 s.
	zuq_metadata_get_cleaning_policy(c.cache, 0)->meta.alru.timestamp = 900000;
	zuq_cleaning_deinitialize(c.cache);
	ASSERT_EQ(zuq_cleaning_initialize(c.cache, zuq_cleaning_alru, 0), 0);
	EXPECT_EQ(zuq_metadata_get_cleaning_policy(c.cache, 0)->meta.alru.timestamp, 1000u);

	// Cutoff 1001 against the clamped 1000: the line is stale again after the usual time.
	clock.set_secs(1121);
	quiet_for(1121 * 1000, 60000);
	EXPECT_EQ(run(), 0u);
	EXPECT_FALSE(c.dirty(0));
}

TEST_F(Alru, InvalidClassesAreNotCollected)
{
	c.place_dirty(0, 0, 0);
	// The line itself is stale at 1200 s and stays in its list; only the flag of its class keeps
	// the run from taking it.
	c.cache->user_parts[0].config->flags.valid = 0;
	clock.set_secs(1200);
	quiet_for(1200 * 1000, 60000);
	EXPECT_EQ(run(), 20000u);
	EXPECT_TRUE(c.dirty(0));
	c.cache->user_parts[0].config->flags.valid = 1;
}

/* ---- parameters ---- */

struct param_case {
	uint32_t id;
	const char *name;
	// Both bounds are themselves accepted values.
	uint32_t min, max;
	uint32_t def;
	// Whether an accepted change wakes the cleaner. Of the four parameters only the wake-up time
	// does.
	bool kicks;
};

const param_case param_cases[] = {
        {zuq_alru_wake_up_time, "thread_wakeup_time", 0, 3600, 20, true},
        {zuq_alru_stale_buffer_time, "stale_buffer_time", 1, 3600, 120, false},
        {zuq_alru_flush_max_buffers, "flush_max_buffers", 1, 10000, 100, false},
        {zuq_alru_activity_threshold, "activity_threshold", 0, 1000000, 10000, false},
};

class AlruParam : public Alru, public ::testing::WithParamInterface<param_case>
{
};

TEST_P(AlruParam, RangeDefaultAndKick)
{
	const param_case &t = GetParam();
	// The manual driver counts kicks, which is how the test sees whether a change woke the
	// cleaner.
	cache_bdev::cleaner_configure(c.cache, c.queue(), cache_bdev::cleaner_mode::manual);
	ASSERT_EQ(cache_bdev::cleaner_ops().init(&c.cache->cleaner), 0);
	cache_bdev::cleaner_driver &driver = *cache_bdev::cleaner_driver::of(c.cache);
	// The complete log line, with the limits filled in from the table, so a wrong bound in the
	// message fails as well.
	const std::string refused = "cache1: Refusing setting flush parameters because parameter " +
	                            std::string(t.name) + " is not within range of <" +
	                            std::to_string(t.min) + "-" + std::to_string(t.max) + ">\n";
	uint32_t v = 0;

	ASSERT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_alru, t.id, &v), 0);
	EXPECT_EQ(v, t.def);

	c.host.log.clear();
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, t.id, t.min), 0);
	// The maximum is set last, so the refused values that follow must leave exactly t.max behind.
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, t.id, t.max), 0);
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, t.id, t.max + 1),
	          -ZUQ_ERR_INVAL);
	// With a minimum of 0 there is no value below it: 0 - 1 would wrap to the largest uint32_t and
	// only test the upper bound again.
	if (t.min) {
		EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, t.id, t.min - 1),
		          -ZUQ_ERR_INVAL);
	}
	EXPECT_EQ(c.host.count_lines(refused), t.min ? 2 : 1);
	ASSERT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_alru, t.id, &v), 0);
	EXPECT_EQ(v, t.max);
	// Two changes were accepted, so two kicks; the refused ones add none.
	EXPECT_EQ(driver.kicks(), t.kicks ? 2u : 0u);
	cache_bdev::cleaner_ops().stop(&c.cache->cleaner);
	// Points the cleaner's private data and completion back at the fixture's result once the
	// driver has stopped.
	take_runs();
}

INSTANTIATE_TEST_SUITE_P(Table, AlruParam, ::testing::ValuesIn(param_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Alru, UnknownParameter)
{
	uint32_t v = 5;
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_alru, 4, 1), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_alru, 4, &v), -ZUQ_ERR_INVAL);
	// A refused read leaves the caller's variable untouched.
	EXPECT_EQ(v, 5u);
}

/* ---- the lists against a model ---- */

class AlruLists : public Alru
{
      protected:
	// The number of lines, one past the last valid index, ends a list in both directions and marks
	// the links of an unlisted line.
	zuq_cache_line_t end() const { return c.lines; }

	struct alru_cleaning_policy &list(zuq_part_id_t p)
	{
		return c.cache->user_parts[p].clean_pol->policy.alru;
	}

	struct alru_cleaning_policy_meta &meta(zuq_cache_line_t l)
	{
		return zuq_metadata_get_cleaning_policy(c.cache, l)->meta.alru;
	}

	/* Head to tail, checked against the links back and the count. */
	::testing::AssertionResult matches(zuq_part_id_t p,
	                                   const std::deque<zuq_cache_line_t> &want)
	{
		std::vector<zuq_cache_line_t> fwd, back;
		uint32_t guard = 0;

		// The guard ends the walk after c.lines + 1 steps, so a list with a loop gives a result
		// too long to match instead of hanging the test.
		for (zuq_cache_line_t l = list(p).lru_head; l != end() && guard++ <= c.lines;
		     l = meta(l).lru_next)
			fwd.push_back(l);
		guard = 0;
		for (zuq_cache_line_t l = list(p).lru_tail; l != end() && guard++ <= c.lines;
		     l = meta(l).lru_prev)
			back.insert(back.begin(), l);
		std::vector<zuq_cache_line_t> w(want.begin(), want.end());
		if (fwd != w || back != w)
			return ::testing::AssertionFailure() << "partition " << p << " differs";
		if (env_atomic_read(&list(p).size) != (int)w.size())
			return ::testing::AssertionFailure()
			       << "partition " << p << " size " << env_atomic_read(&list(p).size)
			       << ", listed " << w.size();
		// Newest at the head. Equal times are allowed, since a rebuild gives all dirty lines the
		// same second.
		for (size_t i = 1; i < w.size(); i++) {
			if (meta(w[i - 1]).timestamp < meta(w[i]).timestamp)
				return ::testing::AssertionFailure() << "times out of order";
		}
		return ::testing::AssertionSuccess();
	}

	/* Dirty in partition p without the write path. */
	void make_dirty(zuq_cache_line_t l, zuq_part_id_t p)
	{
		// Sets metadata only: the line is in no ALRU list until a test calls the set-hot hook.
		// Core line l on core 0 gives each line its own address.
		zuq_metadata_set_partition_id(c.cache, l, p);
		zuq_metadata_set_core_info(c.cache, l, 0, l);
		zuq_metadata_set_valid(c.cache, l, 0, c.line_end());
		zuq_metadata_set_dirty(c.cache, l, 0, c.line_end());
	}

	/* A line that has a core and no dirty sector. */
	void make_clean(zuq_cache_line_t l, zuq_part_id_t p)
	{
		zuq_metadata_set_partition_id(c.cache, l, p);
		zuq_metadata_set_core_info(c.cache, l, 0, l);
		zuq_metadata_set_valid(c.cache, l, 0, c.line_end());
		// Needed because the line may have been dirty before, as after a purge in the hook test.
		zuq_metadata_clear_dirty(c.cache, l, 0, c.line_end());
	}
};

TEST_F(AlruLists, HookSequencesKeepTheModel)
{
	constexpr zuq_part_id_t parts = 3;
	// A fixed seed, so a failing step number can be reproduced.
	std::mt19937 rng(11);
	std::map<zuq_cache_line_t, zuq_part_id_t> where; /* listed lines */
	std::deque<zuq_cache_line_t> model[parts];
	// Takes l out of the model. The line must be listed: where[l] on an absent key would insert
	// partition 0, and erasing the end iterator is undefined. The deque is edited first because
	// where tells which one it is.
	auto unlist = [&](zuq_cache_line_t l) {
		auto &m = model[where[l]];
		m.erase(std::find(m.begin(), m.end(), l));
		where.erase(l);
	};

	for (zuq_cache_line_t l = 0; l < 24; l++) {
		make_clean(l, 0);
		// Gives each line unlinked links before any other hook touches it.
		zuq_cleaning_init_cache_block(c.cache, l);
	}

	for (int step = 0; step < 3000; step++) {
		zuq_cache_line_t l = rng() % 24;
		zuq_part_id_t p = rng() % parts;

		// One second per step, so each line made hot is newer than all those listed before it.
		clock.set_secs(2000 + step);
		switch (rng() % 4) {
		case 0: /* written: hot in its partition */
		case 1:
			// An unlisted line is made dirty in the random partition p. A listed one stays where
			// it is and only moves to the head, so p is read back from the metadata below.
			if (!where.count(l))
				make_dirty(l, p);
			else
				unlist(l);
			zuq_cleaning_set_hot_cache_line(c.cache, l);
			p = zuq_metadata_get_partition_id(c.cache, l);
			model[p].push_front(l);
			where[l] = p;
			break;
		case 2: /* cleaned */
			if (!where.count(l))
				break;
			// The purge comes while the line is still dirty and in its partition, as in the real
			// order of a cleaning; the metadata follows.
			zuq_cleaning_purge_cache_block(c.cache, l);
			unlist(l);
			make_clean(l, zuq_metadata_get_partition_id(c.cache, l));
			break;
		case 3: /* a dirty line moves to another partition */
			if (!where.count(l))
				break;
			// Purged under the old partition id and made hot under the new one, so that each hook
			// works on the list that the line belongs to at that moment. p may equal the old
			// partition; the line then just moves to the head.
			zuq_cleaning_purge_cache_block(c.cache, l);
			unlist(l);
			zuq_metadata_set_partition_id(c.cache, l, p);
			zuq_cleaning_set_hot_cache_line(c.cache, l);
			model[p].push_front(l);
			where[l] = p;
			break;
		}
		// All the lists are checked after each step, not just the one changed, so a stray link
		// into another partition is caught at once.
		for (zuq_part_id_t q = 0; q < parts; q++)
			ASSERT_TRUE(matches(q, model[q])) << "step " << step;
	}
	// Lines that ended up unlisted must have both links reset, not left pointing at former
	// neighbours.
	for (zuq_cache_line_t l = 0; l < 24; l++) {
		if (!where.count(l)) {
			EXPECT_EQ(meta(l).lru_next, end());
			EXPECT_EQ(meta(l).lru_prev, end());
		}
	}
}

TEST_F(AlruLists, PurgeOfTheOnlyLineEmptiesTheList)
{
	make_dirty(3, 0);
	zuq_cleaning_init_cache_block(c.cache, 3);
	zuq_cleaning_set_hot_cache_line(c.cache, 3);
	make_dirty(4, 0);
	zuq_cleaning_init_cache_block(c.cache, 4);
	/* An unlisted line while the list is not empty: nothing changes. */
	zuq_cleaning_purge_cache_block(c.cache, 4);
	EXPECT_TRUE(matches(0, {3}));

	zuq_cleaning_purge_cache_block(c.cache, 3);
	EXPECT_TRUE(matches(0, {}));
	EXPECT_EQ(list(0).lru_head, end());
	EXPECT_EQ(list(0).lru_tail, end());
}

using AlruListsDeath = AlruLists;

TEST_F(AlruListsDeath, PurgeFromAnEmptyListIsFatal)
{
	make_dirty(3, 0);
	zuq_cleaning_init_cache_block(c.cache, 3);
	// Unlike the purge of an unlisted line beside a listed one, this hits the BUG check. The death
	// test runs it in a child process, so this process and its cache live on.
	EXPECT_DEATH(zuq_cleaning_purge_cache_block(c.cache, 3), "BUG");
}

/* ---- rebuild and recovery ---- */

class AlruRebuild : public AlruLists
{
      protected:
	/* Dirty lines of two cores in partition 0 and in partition 5, which
	 * is not a valid class; clean lines; lines without a core. */
	void fill()
	{
		std::mt19937 rng(3);
		for (zuq_cache_line_t l = 0; l < c.lines; l++) {
			// On average one line in five stays without a core, one is clean, one is dirty in
			// partition 5 and two are dirty in partition 0.
			switch (rng() % 5) {
			case 0:
				break; /* no core */
			case 1:
				make_clean(l, 0);
				break;
			case 2:
				make_dirty(l, 5);
				break;
			default:
				make_dirty(l, 0);
				// Replaces the core 0 set by make_dirty, so even lines belong to core 0 and odd
				// ones to core 1.
				zuq_metadata_set_core_info(c.cache, l, l % 2, l);
				break;
			}
		}
	}

	/* What a crash leaves in the stored lists: anything. */
	void scramble()
	{
		for (zuq_part_id_t p = 0; p < ZUQ_USER_IO_CLASS_MAX; p++) {
			env_atomic_set(&list(p).size, 7);
			list(p).lru_head = 1;
			list(p).lru_tail = 2;
		}
		// The links are plausible line numbers but form no proper list, and the time lies ahead of
		// the clock, so anything kept from here shows up in check().
		for (zuq_cache_line_t l = 0; l < c.lines; l++)
			meta(l) = {12345, l ^ 1, l ^ 2};
	}

	/* Each partition's dirty lines, highest first. */
	std::vector<std::deque<zuq_cache_line_t>> expected()
	{
		std::vector<std::deque<zuq_cache_line_t>> want(ZUQ_USER_IO_CLASS_MAX);
		// Going up through the lines and pushing each to the front puts the highest first. The
		// list's own fields are not read, so the result holds whatever scramble() does.
		for (zuq_cache_line_t l = 0; l < c.lines; l++) {
			if (zuq_metadata_get_core_id(c.cache, l) != ZUQ_CORE_MAX &&
			    metadata_test_dirty(c.cache, l))
				want[zuq_metadata_get_partition_id(c.cache, l)].push_front(l);
		}
		return want;
	}

	void check(const std::vector<std::deque<zuq_cache_line_t>> &want)
	{
		for (zuq_part_id_t p = 0; p < ZUQ_USER_IO_CLASS_MAX; p++)
			EXPECT_TRUE(matches(p, want[p]));
		for (zuq_cache_line_t l = 0; l < c.lines; l++) {
			if (zuq_metadata_get_core_id(c.cache, l) == ZUQ_CORE_MAX)
				continue;
			// The clock still stands at 1000 s, so that is the time each dirty line gets; a clean
			// line with a core gets 0.
			EXPECT_EQ(meta(l).timestamp, metadata_test_dirty(c.cache, l) ? 1000u : 0u);
		}
	}

	void clear_cores()
	{
		// Has to run before fill(), which leaves some lines untouched and counts on them having no
		// core.
		for (zuq_cache_line_t l = 0; l < c.lines; l++)
			zuq_metadata_set_core_info(c.cache, l, ZUQ_CORE_MAX, ULLONG_MAX);
	}
};

TEST_F(AlruRebuild, RebuildAndRecoveryGiveTheSameListsForEveryClass)
{
	clear_cores();
	fill();
	auto want = expected();
	// Makes sure the random filling did produce lines in the invalid class; without them the test
	// would prove nothing about it.
	ASSERT_FALSE(want[5].empty());

	scramble();
	zuq_cleaning_deinitialize(c.cache);
	// The last argument 1 asks for the lists to be rebuilt from the lines' metadata, where the
	// clean load above passes 0.
	ASSERT_EQ(zuq_cleaning_initialize(c.cache, zuq_cleaning_alru, 1), 0);
	check(want);

	// Scrambled again, so that recovery cannot pass on the lists the rebuild has just left.
	scramble();
	zuq_cleaning_deinitialize(c.cache);
	struct rec {
		int calls = 0;
		// A value that no completion is expected to pass, so a callback that never came cannot
		// look like success.
		int error = INT_MIN;
	} r;
	zuq_cleaning_recovery(
	        c.cache, zuq_cleaning_alru,
	        [](void *priv, int error) {
		        auto *r = static_cast<rec *>(priv);
		        r->calls++;
		        r->error = error;
	        },
	        &r);
	// Recovery finishes through the queues, so they are pumped until idle before r is read, and
	// while it is still in scope.
	c.settle();
	ASSERT_EQ(r.calls, 1);
	ASSERT_EQ(r.error, 0);
	check(want);

	/* The invalid class's lines can be purged one by one. */
	for (zuq_cache_line_t l : want[5])
		zuq_cleaning_purge_cache_block(c.cache, l);
	EXPECT_TRUE(matches(5, {}));
}

} // namespace
