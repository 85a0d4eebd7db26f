/* Run-time settings of a cache and of its cores. */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "attached_cache.h"
#include "engine/cache_engine.h"
#include "engine_cache.h"
#include "metadata/metadata_superblock.h"
#include "zuq/promotion/nhit.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;

// Writes both counters straight into the core's runtime metadata, so a test can present dirty data
// without doing any I/O. No cache line stands behind these numbers, so a test has to put them back
// to zero when it is done.
void set_dirty(zuq_core_t core, int dirty, int initial)
{
	env_atomic_set(&core->runtime_meta->dirty_clines, dirty);
	env_atomic_set(&core->runtime_meta->initial_dirty_clines, initial);
}

int initial_dirty(zuq_core_t core)
{
	return env_atomic_read(&core->runtime_meta->initial_dirty_clines);
}

TEST(CacheMode, SwitchesAndTheInitialDirtyCount)
{
	// One mode switch. The flag copied tells whether the switch must take over each core's current
	// dirty count as its initial dirty count.
	struct row {
		zuq_cache_mode_t from, to;
		bool copied;
		const char *message;
	};
	// The copy is expected just where a mode with lazy writes (wb, wo) gives way to one without:
	// wb to wt, wo to pt, wb to wa. From wb to wo lazy writing goes on, and wt and wi had none, so
	// the old initial count stays. The last row sets the mode already in force and gets a message
	// of its own.
	const row rows[] = {
	        {zuq_cache_mode_wb, zuq_cache_mode_wt, true,
	         "Changing cache mode from 'Write Back' to 'Write Through' successful\n"},
	        {zuq_cache_mode_wo, zuq_cache_mode_pt, true,
	         "Changing cache mode from 'Write Only' to 'Pass Through' successful\n"},
	        {zuq_cache_mode_wb, zuq_cache_mode_wa, true,
	         "Changing cache mode from 'Write Back' to 'Write Around' successful\n"},
	        {zuq_cache_mode_wb, zuq_cache_mode_wo, false,
	         "Changing cache mode from 'Write Back' to 'Write Only' successful\n"},
	        {zuq_cache_mode_wt, zuq_cache_mode_wb, false,
	         "Changing cache mode from 'Write Through' to 'Write Back' successful\n"},
	        {zuq_cache_mode_wi, zuq_cache_mode_wt, false,
	         "Changing cache mode from 'Write Invalidate' to 'Write Through' successful\n"},
	        {zuq_cache_mode_wb, zuq_cache_mode_wb, false,
	         "Cache mode 'Write Back' is already set\n"},
	};

	attached_cache_options o;
	o.cores = 2;
	attached_cache c(o);
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ": ";
	for (const row &r : rows) {
		SCOPED_TRACE(r.message);
		// The start mode is poked into the configuration, not set through the interface, so that
		// this step neither logs nor touches the counters.
		c.cache->conf_meta->cache_mode = r.from;
		// The values tell a copy from no copy on both cores: the first core's initial count ends
		// as 5 if copied and 1 if not, the second's as 0 or 2. The second core also shows that a
		// dirty count of zero is copied, not skipped.
		set_dirty(c.cores[0], 5, 1);
		set_dirty(c.cores[1], 0, 2);
		c.host.log.clear();
		EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, r.to), 0);
		EXPECT_EQ(zuq_cache_get_mode(c.cache), r.to);
		EXPECT_EQ(c.host.count_lines(prefix + r.message), 1);
		EXPECT_EQ(initial_dirty(c.cores[0]), r.copied ? 5 : 1);
		EXPECT_EQ(initial_dirty(c.cores[1]), r.copied ? 0 : 2);
	}
	// The counters were made up, so they go back to zero before the rest of the test and the
	// teardown of the cache.
	set_dirty(c.cores[0], 0, 0);
	set_dirty(c.cores[1], 0, 0);

	/* Refusals change nothing. */
	c.host.log.clear();
	// The value one past the last mode is refused with a message that prints it as a number, which
	// is 6 here.
	EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, zuq_cache_mode_max), -ZUQ_ERR_INVAL);
	EXPECT_EQ(c.host.count_lines(prefix + "Cache mode 6 is invalid\n"), 1);
	EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, zuq_cache_mode_none), -ZUQ_ERR_INVAL);
	// Only the state bit is set; the cache keeps its device and is no real standby. This is enough
	// to reach the check at the head of the call, and the bit must be cleared again before the
	// cache is torn down.
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	// Emptied so that the check for an empty log below covers the standby refusal alone, which is
	// silent, unlike the one for an invalid mode.
	c.host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, zuq_cache_mode_wt), -ZUQ_ERR_CACHE_STANDBY);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
	EXPECT_TRUE(c.host.log.lines().empty());
	// Write back is what the last row of the table left; none of the three refused calls replaced
	// it.
	EXPECT_EQ(zuq_cache_get_mode(c.cache), zuq_cache_mode_wb);

	// Goes through each mode below the maximum, so a newly added mode fails here unless it has no
	// lazy write or is added to the condition.
	for (int m = 0; m < zuq_cache_mode_max; m++)
		EXPECT_EQ(zuq_mngt_cache_mode_has_lazy_write((zuq_cache_mode_t)m),
		          m == zuq_cache_mode_wb || m == zuq_cache_mode_wo)
		        << m;
}

TEST(FallbackPassThrough, ThresholdAndCounter)
{
	attached_cache c;
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ": ";
	const std::string on =
	        prefix + "Error threshold reached. Fallback Pass Through activated\n";
	const std::string off = prefix + "Fallback Pass Through inactive\n";
	// Starts at a value that is not the default, so the first read proves that the getter really
	// stores 0.
	uint32_t t = 7;

	EXPECT_EQ(zuq_mngt_cache_get_fallback_pt_error_threshold(c.cache, &t), 0);
	EXPECT_EQ(t, 0u);
	// The upper bound is inclusive: 1000000 is accepted and 1000001 refused.
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 1000001), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 1000000), 0);
	EXPECT_EQ(zuq_mngt_cache_get_fallback_pt_error_threshold(c.cache, &t), 0);
	EXPECT_EQ(t, 1000000u);

	/* Five errors counted, as the engines count them. */
	for (int i = 0; i < 5; i++)
		inc_fallback_pt_error_counter(c.cache);
	// Five errors are far below the threshold of 1000000, so fallback stays off.
	EXPECT_FALSE(zuq_fallback_pt_is_on(c.cache));

	c.host.log.clear();
	// Lowering the threshold under the errors already counted turns fallback on at once, with no
	// new error needed: 5 is not less than 3. The counter itself keeps its value.
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 3), 0);
	EXPECT_TRUE(zuq_fallback_pt_is_on(c.cache));
	EXPECT_EQ(c.host.count_lines(on), 1);
	EXPECT_EQ(env_atomic_read(&c.cache->fallback_pt_error_counter), 5);

	/* Still on: no message. */
	c.host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 4), 0);
	EXPECT_TRUE(c.host.log.lines().empty());

	// A threshold of 0 disables fallback however many errors are counted; the counter still holds
	// 5 here.
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 0), 0);
	EXPECT_FALSE(zuq_fallback_pt_is_on(c.cache));
	EXPECT_EQ(c.host.count_lines(off), 1);

	/* The reset says so only when it turns fallback off. */
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 5), 0);
	// The threshold of 5 set just before meets a counter of 5, which turns fallback on again, as
	// reaching the threshold is enough. Its message is dropped here so that only the output of the
	// reset is counted.
	c.host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_reset_fallback_pt_error_counter(c.cache), 0);
	EXPECT_EQ(c.host.count_lines(off), 1);
	EXPECT_EQ(env_atomic_read(&c.cache->fallback_pt_error_counter), 0);
	// The counter is already 0 and fallback is off, so this second reset succeeds without a word.
	c.host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_reset_fallback_pt_error_counter(c.cache), 0);
	EXPECT_TRUE(c.host.log.lines().empty());

	// In standby even the getter is refused, not only the two calls that change something.
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	EXPECT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 1),
	          -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_reset_fallback_pt_error_counter(c.cache), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_get_fallback_pt_error_threshold(c.cache, &t),
	          -ZUQ_ERR_CACHE_STANDBY);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
	// The refused call asked for 1; the 5 from before is still in place.
	EXPECT_EQ(c.cache->fallback_pt_error_threshold, 5u);
}

TEST(FallbackPassThrough, CacheWriteErrorsTurnItOnAndTheResetOff)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 1;
	attached_cache c(o);
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ": ";
	// With a threshold of 3, the third failed cache write is the one that has to switch fallback
	// on.
	ASSERT_EQ(zuq_mngt_cache_set_fallback_pt_error_threshold(c.cache, 3), 0);
	std::vector<uint8_t> v(4096);

	/* Write-through writes whose cache write fails reach the core and are
	 * counted. */
	c.cache_disk->fail_range(cache_bdev::ram_op::write, c.cache->device->metadata_offset,
	                         UINT64_MAX);
	c.host.log.clear();
	// Fallback is checked before each write, so it must still be off after 0, 1 and 2 errors. The
	// host sees success each time, because the core disk has no fault and takes the data.
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_FALSE(zuq_fallback_pt_is_on(c.cache));
		// The stamp carries the sector address and a generation, which lets the reads at the end
		// tell which write a page holds.
		stamp_sectors(v.data(), i * 4096, 4096, 1);
		ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_WRITE, i * 4096, v), 0);
	}
	EXPECT_TRUE(zuq_fallback_pt_is_on(c.cache));
	EXPECT_EQ(c.host.count_lines(prefix +
	                             "Error threshold reached. Fallback Pass Through activated\n"),
	          1);
	// The cache disk works again from here on, so writes that still avoid it do so because of
	// fallback and not because of the injected fault.
	c.cache_disk->clear_faults();

	/* Everything goes to the core now. */
	uint64_t cache_writes = c.cache_disk->count(cache_bdev::ram_op::write);
	// Page 8 has not been used so far, so the write meets no cached copy from the loop above.
	stamp_sectors(v.data(), 8 * 4096, 4096, 2);
	ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_WRITE, 8 * 4096, v), 0);
	EXPECT_EQ(c.cache_disk->count(cache_bdev::ram_op::write), cache_writes);

	// The reset brings the counter from 3 to 0, below the threshold, and so turns fallback off
	// without touching the threshold.
	EXPECT_EQ(zuq_mngt_cache_reset_fallback_pt_error_counter(c.cache), 0);
	EXPECT_EQ(c.host.count_lines(prefix + "Fallback Pass Through inactive\n"), 1);
	stamp_sectors(v.data(), 9 * 4096, 4096, 3);
	ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_WRITE, 9 * 4096, v), 0);
	// Writes reach the cache disk again, measured against the count taken while fallback was on.
	EXPECT_GT(c.cache_disk->count(cache_bdev::ram_op::write), cache_writes);

	/* Nothing was lost on the way. */
	const std::pair<uint64_t, uint64_t> pages[] = {{0, 1}, {1, 1}, {2, 1}, {8, 2}, {9, 3}};
	// Pages 0 to 2 were written during the cache errors, page 8 during fallback and page 9 after
	// it; each must read back with the generation it was last given.
	for (auto [page, gen] : pages) {
		ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_READ, page * 4096, v), 0);
		EXPECT_TRUE(sectors_are(v.data(), page * 4096, 4096, gen)) << page;
	}
}

/* One sequential-cutoff setting: its setters, getter and messages. */
struct cutoff_setting {
	const char *name;
	// Values travel as uint32_t for all settings, so that one loop can drive them; the entries for
	// an enum or a bool cast inside their lambdas.
	int (*set)(zuq_core_t, uint32_t);
	// The same change for the opened cores of a cache.
	int (*set_all)(zuq_cache_t, uint32_t);
	uint32_t (*get)(zuq_core_t);
};

// The order is fixed: the tables below pick a setting by its index, 0 for the threshold, 1 for the
// policy, 2 for the promotion count and 3 for promote on threshold.
const cutoff_setting settings[] = {
        {"threshold", zuq_mngt_core_set_seq_cutoff_threshold,
         zuq_mngt_core_set_seq_cutoff_threshold_all,
         [](zuq_core_t core) {
	         // The getter's status is checked inside the lambda, so callers can use the plain
	         // value.
	         uint32_t v = 0;
	         EXPECT_EQ(zuq_mngt_core_get_seq_cutoff_threshold(core, &v), 0);
	         return v;
         }},
        {"policy",
         [](zuq_core_t core, uint32_t v) {
	         // The cast lets numbers outside the enum, such as 3 or 0xffffffff, through to the
	         // setter, which has to refuse them.
	         return zuq_mngt_core_set_seq_cutoff_policy(core, (zuq_seq_cutoff_policy)v);
         },
         [](zuq_cache_t cache, uint32_t v) {
	         return zuq_mngt_core_set_seq_cutoff_policy_all(cache, (zuq_seq_cutoff_policy)v);
         },
         [](zuq_core_t core) {
	         // Starts out as an invalid policy, so a getter that stored nothing would not pass for
	         // one that returned a real policy.
	         zuq_seq_cutoff_policy v = zuq_seq_cutoff_policy_max;
	         EXPECT_EQ(zuq_mngt_core_get_seq_cutoff_policy(core, &v), 0);
	         return (uint32_t)v;
         }},
        {"promotion count", zuq_mngt_core_set_seq_cutoff_promotion_count,
         zuq_mngt_core_set_seq_cutoff_promotion_count_all,
         [](zuq_core_t core) {
	         uint32_t v = 0;
	         EXPECT_EQ(zuq_mngt_core_get_seq_cutoff_promotion_count(core, &v), 0);
	         return v;
         }},
        {"promote on threshold",
         [](zuq_core_t core, uint32_t v) {
	         // Any number but 0 becomes true and is read back as 1, so tables should use only 0
	         // and 1 for this setting.
	         return zuq_mngt_core_set_seq_cutoff_promote_on_threshold(core, v != 0);
         },
         [](zuq_cache_t cache, uint32_t v) {
	         return zuq_mngt_core_set_seq_cutoff_promote_on_threshold_all(cache, v != 0);
         },
         [](zuq_core_t core) {
	         bool v = false;
	         EXPECT_EQ(zuq_mngt_core_get_seq_cutoff_promote_on_threshold(core, &v), 0);
	         return (uint32_t)v;
         }},
};

TEST(SeqCutoffSettings, BoundariesAndMessages)
{
	struct row {
		int setting; /* index in settings */
		uint32_t value;
		int result;
		const char *message; /* after the core prefix */
	};
	// The rows run in order on one core and build on each other: a message names the value the row
	// before left, as in 1048576 to 4294841344 and then 4294841344 to 1. Accepted are thresholds
	// from 1 to 4294841344, policies 0 to 2 and promotion counts from 1 to 65535; the rows try
	// both ends and the nearest values outside. Moving or adding a row means adjusting the
	// messages after it.
	const row rows[] = {
	        {0, 0, -ZUQ_ERR_INVAL, "Invalid sequential cutoff threshold!\n"},
	        {0, 4294841345u, -ZUQ_ERR_INVAL, "Invalid sequential cutoff threshold!\n"},
	        {0, 4294841344u, 0,
	         "Changing sequential cutoff threshold from 1048576 to 4294841344 bytes "
	         "successful\n"},
	        {0, 4294841344u, 0,
	         "Sequential cutoff threshold 4294841344 bytes is already set\n"},
	        {0, 1, 0,
	         "Changing sequential cutoff threshold from 4294841344 to 1 bytes successful\n"},
	        {1, 1, 0, "Sequential cutoff policy full is already set\n"},
	        {1, 3, -ZUQ_ERR_INVAL, "Wrong sequential cutoff policy!\n"},
	        {1, 0xffffffffu, -ZUQ_ERR_INVAL, "Wrong sequential cutoff policy!\n"},
	        {1, 2, 0, "Changing sequential cutoff policy from full to never\n"},
	        {1, 0, 0, "Changing sequential cutoff policy from never to always\n"},
	        {2, 0, -ZUQ_ERR_INVAL, "Invalid sequential cutoff promotion count!\n"},
	        {2, 65536, -ZUQ_ERR_INVAL, "Invalid sequential cutoff promotion count!\n"},
	        {2, 65535, 0,
	         "Changing sequential cutoff promotion count from 8 to 65535 successful\n"},
	        {2, 65535, 0, "Sequential cutoff promotion count 65535 is already set\n"},
	        {2, 1, 0,
	         "Changing sequential cutoff promotion count from 65535 to 1 successful\n"},
	        {3, 0, 0, "Sequential cutoff promote on threshold is already set to false\n"},
	        {3, 1, 0,
	         "Changing sequential cutoff promote on threshold from false to true successful\n"},
	        {3, 1, 0, "Sequential cutoff promote on threshold is already set to true\n"},
	};

	attached_cache_options o;
	o.cores = 1;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	// Core ids start at 1, so the first core logs as core1 although its index in the fixture is 0.
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ".core1: ";
	for (const row &r : rows) {
		const cutoff_setting &s = settings[r.setting];
		SCOPED_TRACE(std::string(s.name) + " " + std::to_string(r.value));
		// Read anew for each row, because earlier rows change the setting.
		uint32_t before = s.get(core);
		c.host.log.clear();
		EXPECT_EQ(s.set(core, r.value), r.result);
		// Each call logs exactly one line, whether it changes the value, finds it already set or
		// refuses it. This is asserted first because the next checks index the line.
		ASSERT_EQ(c.host.log.lines().size(), 1u);
		EXPECT_EQ(c.host.log.lines()[0].text, prefix + r.message);
		// Refusals are logged at the info level too.
		EXPECT_EQ(c.host.log.lines()[0].level, log_info);
		// A refused value leaves the old one in place; an accepted one reads back as given, also
		// when it was already set.
		EXPECT_EQ(s.get(core), r.result ? before : r.value);
	}

	// The value 1 is valid for each of the settings, so the refusals below can only come from the
	// standby bit.
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	for (const cutoff_setting &s : settings) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(s.set(core, 1), -ZUQ_ERR_CACHE_STANDBY);
		EXPECT_EQ(s.set_all(c.cache, 1), -ZUQ_ERR_CACHE_STANDBY);
	}
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
}

TEST(SeqCutoffSettings, AllChangesOpenedCoresOnly)
{
	attached_cache_options o;
	o.cores = 4;
	o.threads = true;
	attached_cache c(o);
	/* The second core is inactive. */
	mngt_result r;
	c.lock();
	// This completion is handed only the private pointer and the error, so it fills in the result
	// by itself. The error is stored before the call is counted, so whoever sees the count also
	// sees the error. The result lives on this stack, which is why the wait has to come before
	// anything that could leave the test.
	zuq_mngt_cache_detach_core(
	        c.cores[1],
	        [](void *priv, int error) {
		        auto *res = static_cast<mngt_result *>(priv);
		        res->error.store(error);
		        res->calls.fetch_add(1);
	        },
	        &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	ASSERT_EQ(r.error.load(), 0);

	const std::string cache_name = zuq_cache_get_name(c.cache);
	struct row {
		int setting;
		uint32_t bad, good;
		const char *refusal;
	};
	// Each good value differs from the value the cores start with, 4096 against 1048576 or 100
	// against 8, so that an accepted call changes and logs something on each opened core.
	const row rows[] = {
	        {0, 0, 4096, "Invalid sequential cutoff threshold!\n"},
	        {1, 7, zuq_seq_cutoff_policy_never, "Wrong sequential cutoff policy!\n"},
	        {2, 65536, 100, "Invalid sequential cutoff promotion count!\n"},
	};
	for (const row &w : rows) {
		const cutoff_setting &s = settings[w.setting];
		SCOPED_TRACE(s.name);
		// Holds the inactive core's value as well, since that one must survive both calls.
		std::vector<uint32_t> before;
		for (zuq_core_t k : c.cores)
			before.push_back(s.get(k));

		/* Refused by the first opened core: logged once, nothing changed. */
		c.host.log.clear();
		EXPECT_EQ(s.set_all(c.cache, w.bad), -ZUQ_ERR_INVAL);
		// One line for three opened cores shows that the walk ends at the first refusal instead of
		// trying the rest.
		ASSERT_EQ(c.host.log.lines().size(), 1u);
		EXPECT_EQ(c.host.log.lines()[0].text, cache_name + ".core1: " + w.refusal);
		for (size_t k = 0; k < c.cores.size(); k++)
			EXPECT_EQ(s.get(c.cores[k]), before[k]);

		/* Accepted: each opened core in id order, the inactive one
		 * left as it was. */
		c.host.log.clear();
		EXPECT_EQ(s.set_all(c.cache, w.good), 0);
		// Four cores less the detached one make three lines. It is an assertion because the loop
		// below reads these lines by index.
		ASSERT_EQ(c.host.log.lines().size(), 3u);
		const char *names[] = {".core1: ", ".core3: ", ".core4: "};
		// Searching backwards from position 0 can match only at the very start, so a result of 0
		// means that the line begins with this core's prefix.
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(c.host.log.lines()[i].text.rfind(cache_name + names[i], 0), 0u)
			        << c.host.log.lines()[i].text;
		// Index 1 is core2, the detached one; the others must all have the good value.
		for (size_t k = 0; k < c.cores.size(); k++)
			EXPECT_EQ(s.get(c.cores[k]), k == 1 ? before[k] : w.good);
	}

	/* Promote on threshold refuses nothing. */
	EXPECT_EQ(settings[3].set_all(c.cache, 1), 0);
	EXPECT_EQ(settings[3].get(c.cores[0]), 1u);
	// The detached core keeps the false it started with.
	EXPECT_EQ(settings[3].get(c.cores[1]), 0u);
}

TEST(SeqCutoffSettings, NoOpenedCoreIsNoChange)
{
	attached_cache c;
	c.host.log.clear();
	// This cache has no core for the setters to walk, so a valid value yields 0, and the empty log
	// shows that no core was touched.
	for (const cutoff_setting &s : settings)
		EXPECT_EQ(s.set_all(c.cache, 1), 0) << s.name;
	EXPECT_TRUE(c.host.log.lines().empty());
}

// Saves the configuration and waits for the end. The management lock is held from before the call
// until the completion has run, and the completion must run exactly once, on failure too. Returns
// the error it was given.
int save(attached_cache &c)
{
	mngt_result r;
	c.lock();
	zuq_mngt_cache_save(c.cache, mngt_result::end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

TEST(CacheSave, WritesTheSuperblockAndTellsOfAFailure)
{
	attached_cache_options o;
	o.cores = 1;
	attached_cache c(o);
	// Setting the mode changes only the configuration in memory; the raw read below still finds
	// write through on the device.
	ASSERT_EQ(zuq_mngt_cache_set_mode(c.cache, zuq_cache_mode_wa), 0);
	zuq_superblock_config sb;
	// Reads the device directly at offset 0, where the superblock lies, past the cache and its own
	// copy in memory.
	c.cache_disk->read_raw(0, &sb, sizeof(sb));
	EXPECT_EQ(sb.cache_mode, zuq_cache_mode_wt);

	ASSERT_EQ(save(c), 0);
	c.cache_disk->read_raw(0, &sb, sizeof(sb));
	EXPECT_EQ(sb.cache_mode, zuq_cache_mode_wa);
	EXPECT_EQ(sb.core_count, 1u);

	ASSERT_EQ(zuq_mngt_cache_set_mode(c.cache, zuq_cache_mode_pt), 0);
	// The fault covers the first 4 KiB, which hold the superblock, so it is the superblock write
	// that fails.
	c.cache_disk->fail_range(cache_bdev::ram_op::write, 0, 4096);
	c.host.log.clear();
	EXPECT_EQ(save(c), -ZUQ_ERR_WRITE_CACHE);
	// Cleared before the cache is torn down, so that the fault does not reach into later writes.
	c.cache_disk->clear_faults();
	EXPECT_EQ(
	        c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                           ": Failed to flush superblock! Changes in cache config are not "
	                           "persistent!\n"),
	        1);
	// The failed save does not undo the change: pass through stays in force in memory.
	EXPECT_EQ(zuq_cache_get_mode(c.cache), zuq_cache_mode_pt);
}

TEST(CacheSave, Refusals)
{
	attached_cache_options o;
	o.attach = false;
	attached_cache started(o);
	// A cache that was started but has no device has nowhere to write its superblock.
	EXPECT_EQ(save(started), -ZUQ_ERR_INVAL);

	attached_cache c;
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	mngt_result r;
	zuq_mngt_cache_save(c.cache, mngt_result::end, &r);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
	// There is no wait before this check, so the refusal must have called the completion before
	// the save returned.
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.error.load(), -ZUQ_ERR_CACHE_STANDBY);
}

TEST(Promotion, SetAndGet)
{
	attached_cache c;
	// Starts as an invalid type, so the first read proves that the getter stores one.
	zuq_promotion_t type = zuq_promotion_max;
	uint32_t value = 0;
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ": ";

	EXPECT_EQ(zuq_mngt_cache_promotion_get_policy(c.cache, &type), 0);
	EXPECT_EQ(type, zuq_promotion_always);

	c.host.log.clear();
	// Choosing the policy already in use counts as success and only leaves a message.
	EXPECT_EQ(zuq_mngt_cache_promotion_set_policy(c.cache, zuq_promotion_always), 0);
	EXPECT_EQ(c.host.count_lines(prefix + "Promotion policy 'always' is already set\n"), 1);
	EXPECT_EQ(zuq_mngt_cache_promotion_set_policy(c.cache, zuq_promotion_max), -ZUQ_ERR_INVAL);

	/* "always" has no parameters. */
	EXPECT_EQ(zuq_mngt_cache_promotion_set_param(c.cache, zuq_promotion_always, 0, 1),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_promotion_get_param(c.cache, zuq_promotion_always, 0, &value),
	          -ZUQ_ERR_INVAL);
	// An unknown policy type is refused here just as it is when setting the policy.
	EXPECT_EQ(zuq_mngt_cache_promotion_set_param(c.cache, zuq_promotion_max, 0, 1),
	          -ZUQ_ERR_INVAL);

	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	// This policy is already set, which would otherwise return 0, so the standby check must come
	// before that shortcut.
	EXPECT_EQ(zuq_mngt_cache_promotion_set_policy(c.cache, zuq_promotion_always),
	          -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_promotion_get_policy(c.cache, &type), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_promotion_set_param(c.cache, zuq_promotion_nhit, 0, 3),
	          -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_promotion_get_param(c.cache, zuq_promotion_nhit, 0, &value),
	          -ZUQ_ERR_CACHE_STANDBY);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
}

TEST(Promotion, SwitchToNhitAndItsParameters)
{
	attached_cache c;
	zuq_promotion_t type = zuq_promotion_max;
	uint32_t value = 0;

	ASSERT_EQ(zuq_mngt_cache_promotion_set_policy(c.cache, zuq_promotion_nhit), 0);
	EXPECT_EQ(zuq_mngt_cache_promotion_get_policy(c.cache, &type), 0);
	EXPECT_EQ(type, zuq_promotion_nhit);
	// The switch must replace the live policy object as well as the type that the getter reports.
	EXPECT_EQ(c.cache->promotion_policy->type, zuq_promotion_nhit);

	EXPECT_EQ(zuq_mngt_cache_promotion_set_param(c.cache, zuq_promotion_nhit,
	                                             zuq_nhit_insertion_threshold, 3),
	          0);
	EXPECT_EQ(zuq_mngt_cache_promotion_get_param(c.cache, zuq_promotion_nhit,
	                                             zuq_nhit_insertion_threshold, &value),
	          0);
	EXPECT_EQ(value, 3u);
	// One below the smallest insertion threshold and, in the next call, one above the largest
	// trigger threshold. The test asks only for some error, not for a certain code.
	EXPECT_NE(zuq_mngt_cache_promotion_set_param(c.cache, zuq_promotion_nhit,
	                                             zuq_nhit_insertion_threshold,
	                                             ZUQ_NHIT_MIN_THRESHOLD - 1),
	          0);
	EXPECT_NE(zuq_mngt_cache_promotion_set_param(c.cache, zuq_promotion_nhit,
	                                             zuq_nhit_trigger_threshold,
	                                             ZUQ_NHIT_MAX_TRIGGER + 1),
	          0);
	// The insertion threshold is still 3, so a refused value was not stored.
	EXPECT_EQ(zuq_mngt_cache_promotion_get_param(c.cache, zuq_promotion_nhit,
	                                             zuq_nhit_insertion_threshold, &value),
	          0);
	EXPECT_EQ(value, 3u);

	ASSERT_EQ(zuq_mngt_cache_promotion_set_policy(c.cache, zuq_promotion_always), 0);
	EXPECT_EQ(zuq_mngt_cache_promotion_get_policy(c.cache, &type), 0);
	EXPECT_EQ(type, zuq_promotion_always);
}

TEST(Promotion, CacheWithoutDeviceRefusesASwitch)
{
	attached_cache_options o;
	o.attach = false;
	attached_cache c(o);
	// Without a device the switch is refused, while the getter still works and reports the
	// default.
	EXPECT_EQ(zuq_mngt_cache_promotion_set_policy(c.cache, zuq_promotion_nhit), -ZUQ_ERR_INVAL);
	zuq_promotion_t type = zuq_promotion_max;
	EXPECT_EQ(zuq_mngt_cache_promotion_get_policy(c.cache, &type), 0);
	EXPECT_EQ(type, zuq_promotion_always);
}

} // namespace
