/*
 * Checks the cache and core objects through their getters, name lookup, core walk and info calls,
 * without a cache device. The fixture builds a context and a cache over it; a test then adds
 * cores, writes state bits and counters straight into the structures, and compares what the calls
 * report. Much of it turns on three separate conditions of a core: valid in the stored
 * configuration, added, and opened. Standby comes last in a test that uses it, since lookups and
 * walks are refused from then on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata_cache.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_core.h"

namespace
{

using namespace test;

class CacheObject : public ::testing::Test
{
      protected:
	engine_ctx host;
	// Must follow host: members are built in declaration order and this one takes host.ctx.
	// Destruction runs the other way, so the cache goes before its context.
	metadata_cache tc{host.ctx};
	zuq_cache_t cache = tc.cache;

	// Plants a core's runtime counters directly, so a test can pick combinations without doing
	// I/O. A dirty_since of 0 stands for a core with no dirty time.
	static void set_counters(zuq_core_t core, int cached, int dirty, int initial,
	                         long dirty_since)
	{
		env_atomic_set(&core->runtime_meta->cached_clines, cached);
		env_atomic_set(&core->runtime_meta->dirty_clines, dirty);
		env_atomic_set(&core->runtime_meta->initial_dirty_clines, initial);
		env_atomic64_set(&core->runtime_meta->dirty_since, dirty_since);
	}
};

TEST_F(CacheObject, CoreSlotsAtTheBoundaries)
{
	zuq_core_t core;

	// Looking up a slot needs only an id in range, 0 to 4095; no core has been added yet. Validity
	// and zuq_core_get also demand an added core, so 4095 fails both until add_core below.
	EXPECT_EQ(zuq_cache_get_core(cache, 4095), &cache->core[4095]);
	EXPECT_EQ(zuq_cache_get_core(cache, 4096), nullptr);
	EXPECT_EQ(zuq_cache_get_core(cache, 0xffff), nullptr);

	EXPECT_FALSE(zuq_core_is_valid(cache, 4096));
	EXPECT_FALSE(zuq_core_is_valid(cache, 4095));
	EXPECT_EQ(zuq_core_get(cache, 4096, &core), -ZUQ_ERR_CORE_NOT_AVAIL);
	EXPECT_EQ(zuq_core_get(cache, 4095, &core), -ZUQ_ERR_CORE_NOT_AVAIL);

	tc.add_core(4095, "last");
	EXPECT_TRUE(zuq_core_is_valid(cache, 4095));
	ASSERT_EQ(zuq_core_get(cache, 4095, &core), 0);
	EXPECT_EQ(core, &cache->core[4095]);
	EXPECT_EQ(zuq_core_get_id(core), 4095);
	// Slots 0 and 17 hold no added core, yet their ids are right: the id does not depend on
	// adding.
	EXPECT_EQ(zuq_core_get_id(&cache->core[0]), 0);
	EXPECT_EQ(zuq_core_get_id(&cache->core[17]), 17);
	EXPECT_EQ(zuq_cache_get_core_count(cache), 1u);
}

TEST_F(CacheObject, CoreAccessors)
{
	// The false leaves the core added but not opened, hence the inactive state until opened is set
	// by hand.
	zuq_core_t core = tc.add_core(17, "core17", false);
	int priv;

	// The two handle types differ, so the addresses are compared as void pointers: the front
	// volume is expected at the very start of the core.
	EXPECT_EQ(static_cast<void *>(zuq_core_get_front_volume(core)), static_cast<void *>(core));
	EXPECT_EQ(zuq_core_get_volume(core), &core->volume);
	EXPECT_EQ(zuq_core_get_cache(core), cache);
	EXPECT_STREQ(zuq_core_get_name(core), "core17");
	EXPECT_EQ(zuq_core_get_state(core), zuq_core_state_inactive);
	core->opened = 1;
	EXPECT_EQ(zuq_core_get_state(core), zuq_core_state_active);
	zuq_core_set_priv(core, &priv);
	EXPECT_EQ(zuq_core_get_priv(core), &priv);

	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, 1 << 20);
	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
	env_atomic_set(&core->conf_meta->seq_cutoff_promo_count, 8);
	env_atomic_set(&core->conf_meta->seq_cutoff_promote_on_threshold, 3);
	EXPECT_EQ(zuq_core_get_seq_cutoff_threshold(core), 1u << 20);
	EXPECT_EQ(zuq_core_get_seq_cutoff_policy(core), zuq_seq_cutoff_policy_never);
	EXPECT_EQ(zuq_core_get_seq_cutoff_promotion_count(core), 8u);
	// The stored value is 3, and the getter turns any such nonzero setting into true.
	EXPECT_TRUE(zuq_core_get_seq_cutoff_promote_on_threshold(core));
}

TEST_F(CacheObject, CacheAccessorsWithoutDevice)
{
	int priv;

	EXPECT_STREQ(zuq_cache_get_name(cache), "cache1");
	EXPECT_STREQ(cache->conf_meta->name, "cache1");
	EXPECT_EQ(zuq_cache_get_ctx(cache), host.ctx);
	EXPECT_EQ(zuq_cache_get_volume(cache), nullptr);
	EXPECT_EQ(zuq_cache_get_front_volume(cache), nullptr);
	EXPECT_EQ(zuq_cache_get_uuid(cache), nullptr);
	EXPECT_EQ(zuq_cache_get_type_id(cache), 255);
	EXPECT_FALSE(zuq_cache_is_device_attached(cache));
	EXPECT_EQ(zuq_cache_get_line_size(cache), zuq_cache_line_size_4);
	// One byte short of three 4096-byte lines: 12287 / 4096 rounds down to 2.
	EXPECT_EQ(zuq_cache_bytes_2_lines(cache, 3 * 4096 - 1), 2u);
	zuq_cache_set_priv(cache, &priv);
	EXPECT_EQ(zuq_cache_get_priv(cache), &priv);

	cache->conf_meta->cache_mode = zuq_cache_mode_wb;
	EXPECT_EQ(zuq_cache_get_mode(cache), zuq_cache_mode_wb);
}

TEST_F(CacheObject, StateBits)
{
	struct {
		zuq_cache_state bit;
		bool (*test)(zuq_cache_t);
	} table[] = {
	        {zuq_cache_state_running, zuq_cache_is_running},
	        {zuq_cache_state_initializing, zuq_cache_is_initializing},
	        {zuq_cache_state_incomplete, zuq_cache_is_incomplete},
	        {zuq_cache_state_standby, zuq_cache_is_standby},
	};

	// A fresh fixture cache already has the initializing bit set, as InfoInStandby shows, and that
	// would break the checks below.
	cache->cache_state = 0;
	for (auto &row : table) {
		EXPECT_FALSE(row.test(cache));
		tc.set_state(row.bit, true);
		EXPECT_TRUE(row.test(cache));
		// With one bit set the other three tests must stay false, which catches a predicate that
		// looks at the wrong bit.
		for (auto &other : table) {
			if (other.bit != row.bit) {
				EXPECT_FALSE(other.test(cache));
			}
		}
		tc.set_state(row.bit, false);
	}
}

TEST_F(CacheObject, SetNameRefusalChangesNeitherCopy)
{
	// A zero length and a null name are both refused with 1, and the runtime name and the stored
	// one must both survive.
	EXPECT_EQ(zuq_cache_set_name(cache, "other", 0), 1);
	EXPECT_EQ(zuq_cache_set_name(cache, nullptr, 32), 1);
	EXPECT_STREQ(zuq_cache_get_name(cache), "cache1");
	EXPECT_STREQ(cache->conf_meta->name, "cache1");

	// 33 bytes make room for the literal's terminator, but only 32 are passed on. The name then
	// fills all 32 bytes, so memcmp is used below instead of a string comparison.
	const char full[33] = "0123456789abcdef0123456789ABCDEF";
	EXPECT_EQ(zuq_cache_set_name(cache, full, 32), 0);
	EXPECT_EQ(memcmp(cache->name, full, 32), 0);
	EXPECT_EQ(memcmp(cache->conf_meta->name, full, 32), 0);
}

TEST(CacheMode, Validity)
{
	// Runs two values past each end of the valid range 0 to 5; the streamed m names the value that
	// failed.
	for (int m = -2; m <= 7; m++)
		EXPECT_EQ(zuq_cache_mode_is_valid(zuq_cache_mode_t(m)), m >= 0 && m <= 5) << m;
}

struct name_case {
	// Null stands for the 32-byte name, which the test body puts in its place.
	const char *name;
	size_t name_len;
	int result;
	// Slot expected to be found; looked at only when result is 0.
	zuq_core_id_t id;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const name_case &c, std::ostream *os)
{
	*os << (c.name ? c.name : "32-byte name") << " (" << c.name_len << " bytes): " << c.result
	    << " core " << c.id;
}

// Joins the cache fixture with one table row per test, so every row gets a new cache.
class CoreByName : public CacheObject, public ::testing::WithParamInterface<name_case>
{
};

/* Added cores: 1 "a10", 3 "a1", 5 a 32-byte name without a terminator, 7
 * "b" (stored but not added). */
TEST_P(CoreByName, ExactRules)
{
	const name_case &c = GetParam();
	static const char long_name[] = "0123456789abcdef0123456789ABCDEF";
	zuq_core_t found = nullptr;

	tc.add_core(1, "a10");
	tc.add_core(3, "a1");
	// The explicit length keeps the literal's terminator out of the string.
	tc.add_core(5, std::string(long_name, 32));
	// Cleared after add_core, so the stored configuration still knows the core while the runtime
	// no longer counts it as added.
	tc.add_core(7, "b")->added = 0;

	const char *name = c.name ? c.name : long_name;
	EXPECT_EQ(zuq_core_get_by_name(cache, name, c.name_len, &found), c.result);
	if (!c.result) {
		EXPECT_EQ(found, &cache->core[c.id]);
	} else {
		EXPECT_EQ(found, nullptr);
	}
}

// The length decides how much is compared, and the lowest matching id wins. With 32 the terminator
// counts, so "a1" finds core 3; with 2 only the first two bytes count, and "a10" in core 1 matches
// first. Length 0 matches the first added core whatever the name. Lengths 31 and 40 both still
// find the 32-byte name in core 5.
INSTANTIATE_TEST_SUITE_P(
        Table, CoreByName,
        ::testing::Values(
                name_case{.name = "a1", .name_len = 32, .result = 0, .id = 3},
                name_case{.name = "a10", .name_len = 32, .result = 0, .id = 1},
                name_case{.name = "a1", .name_len = 2, .result = 0, .id = 1},
                name_case{.name = "a", .name_len = 1, .result = 0, .id = 1},
                name_case{.name = "zz", .name_len = 0, .result = 0, .id = 1},
                name_case{.name = nullptr, .name_len = 32, .result = 0, .id = 5},
                name_case{.name = nullptr, .name_len = 40, .result = 0, .id = 5},
                name_case{.name = nullptr, .name_len = 31, .result = 0, .id = 5},
                name_case{.name = "b", .name_len = 32, .result = -ZUQ_ERR_CORE_NOT_EXIST, .id = 0},
                name_case{
                        .name = "a2", .name_len = 32, .result = -ZUQ_ERR_CORE_NOT_EXIST, .id = 0}));

TEST_F(CacheObject, CoreByNameInStandby)
{
	zuq_core_t found = nullptr;

	tc.add_core(0, "a");
	// Core "a" exists and would match, so the refusal comes from the standby state alone.
	tc.set_state(zuq_cache_state_standby, true);
	EXPECT_EQ(zuq_core_get_by_name(cache, "a", 32, &found), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(found, nullptr);
}

TEST_F(CacheObject, VisitGoesByStoredConfigurationInOrder)
{
	// Static, so the lambdas can use it without a capture; a lambda with captures would not
	// convert to a plain function pointer. It outlives each walk and has to be cleared between
	// them.
	static std::vector<zuq_core_id_t> seen;
	auto record = [](zuq_core_t core, void *) {
		seen.push_back(zuq_core_get_id(core));
		return 0;
	};

	// Added out of order on purpose: the walk must come back in ascending id order.
	tc.add_core(9, "c9");
	tc.add_core(2, "c2", false);
	tc.add_core(4000, "c4000");
	/* Valid in the stored configuration though not added: still visited. */
	env_bit_set(11, cache->conf_meta->valid_core_bitmap);

	seen.clear();
	EXPECT_EQ(zuq_core_visit(cache, record, nullptr, false), 0);
	EXPECT_EQ(seen, (std::vector<zuq_core_id_t>{2, 9, 11, 4000}));

	seen.clear();
	// The last argument limits the walk to opened cores: 2 was added unopened and 11 was never
	// added, so both drop out.
	EXPECT_EQ(zuq_core_visit(cache, record, nullptr, true), 0);
	EXPECT_EQ(seen, (std::vector<zuq_core_id_t>{9, 4000}));

	seen.clear();
	int stop_with = -7;
	// A nonzero return ends the walk and becomes its result: -7 is returned at core 9, and 11 and
	// 4000 are not reached.
	auto stop_at_9 = [](zuq_core_t core, void *cntx) {
		seen.push_back(zuq_core_get_id(core));
		return zuq_core_get_id(core) == 9 ? *static_cast<int *>(cntx) : 0;
	};
	EXPECT_EQ(zuq_core_visit(cache, stop_at_9, &stop_with, false), -7);
	EXPECT_EQ(seen, (std::vector<zuq_core_id_t>{2, 9}));

	EXPECT_EQ(zuq_core_visit(cache, nullptr, nullptr, false), -ZUQ_ERR_INVAL);
	tc.set_state(zuq_cache_state_standby, true);
	EXPECT_EQ(zuq_core_visit(cache, record, nullptr, false), -ZUQ_ERR_CACHE_STANDBY);
}

TEST_F(CacheObject, InfoWithoutDevice)
{
	zuq_cache_info info;
	zuq_core_t a = tc.add_core(0, "a");
	zuq_core_t b = tc.add_core(8, "b", false);
	uint64_t now = env_ticks_to_secs(env_get_tick_count());

	tc.set_running();
	cache->conf_meta->cache_mode = zuq_cache_mode_wb;
	cache->conf_meta->promotion_policy_type = zuq_promotion_nhit;
	// Core a has more dirty lines (9) than its initial count (5) and no dirty time; core b has an
	// initial count of 0 and the only dirty time, 1000. Each therefore tests a different rule
	// below.
	set_counters(a, 100, 9, 5, 0);
	set_counters(b, 50, 20, 0, 1000);
	env_atomic_set(&a->flushed, 3);
	env_atomic_set(&b->flushed, 4);
	/* Not added: does not count. */
	set_counters(&cache->core[9], 1000, 1000, 1000, 1);

	// Filled with a nonzero pattern so that a field the call leaves unwritten does not pass for a
	// zero.
	memset(&info, 0xee, sizeof(info));
	ASSERT_EQ(zuq_cache_get_info(cache, &info), 0);
	EXPECT_FALSE(info.attached);
	EXPECT_EQ(info.volume_type, 0);
	EXPECT_EQ(info.size, 0u);
	EXPECT_EQ(info.metadata_end_offset, 0u);
	EXPECT_EQ(info.metadata_footprint, 0u);
	EXPECT_EQ(info.inactive.occupancy.value, 0u);
	EXPECT_EQ(info.inactive.clean.value, 0u);
	EXPECT_EQ(info.inactive.dirty.fraction, 0u);
	EXPECT_EQ(info.state, 1u << zuq_cache_state_running);
	EXPECT_EQ(info.cache_line_size, zuq_cache_line_size_4);
	EXPECT_EQ(info.core_count, 2u);
	EXPECT_EQ(info.cache_mode, zuq_cache_mode_wb);
	// 100 + 50 lines cached and 9 + 20 dirty: an unopened core counts as long as it is added.
	EXPECT_EQ(info.occupancy, 150u);
	EXPECT_EQ(info.dirty, 29u);
	/* The initial count of core a is raised to its current one. */
	EXPECT_EQ(info.dirty_initial, 9u);
	EXPECT_EQ(env_atomic_read(&a->runtime_meta->initial_dirty_clines), 9);
	// An initial count of 0 is not raised, although core b has 20 dirty lines.
	EXPECT_EQ(env_atomic_read(&b->runtime_meta->initial_dirty_clines), 0);
	EXPECT_GE(info.dirty_for, now - 1000);
	// The clock moves on between reading now and the call, so a few seconds of slack are allowed.
	EXPECT_LE(info.dirty_for, now - 1000 + 5);
	EXPECT_EQ(info.flushed, 0u);
	EXPECT_FALSE(info.fallback_pt.status);
	EXPECT_EQ(info.cleaning_policy, zuq_cleaning_alru);
	EXPECT_EQ(info.promotion_policy, zuq_promotion_nhit);
	EXPECT_FALSE(info.standby_detached);

	// The flushed counts 3 and 4 were there before but reported as 0; they are summed to 7 only
	// while a flush is in progress.
	env_atomic_set(&cache->flush_in_progress, 1);
	set_counters(b, 50, 20, 0, 0);
	ASSERT_EQ(zuq_cache_get_info(cache, &info), 0);
	EXPECT_EQ(info.flushed, 7u);
	EXPECT_EQ(info.dirty_for, 0u); /* no core has a dirty time any more */

	EXPECT_EQ(zuq_cache_get_info(cache, nullptr), -ZUQ_ERR_INVAL);
}

TEST_F(CacheObject, InfoInStandby)
{
	zuq_cache_info info;
	zuq_core_t a = tc.add_core(0, "a");

	// The same 9 dirty against 5 initial that InfoWithoutDevice sees raised; in standby the 5 must
	// remain.
	set_counters(a, 100, 9, 5, 7);
	env_atomic_set(&cache->flush_in_progress, 1);
	env_atomic_set(&a->flushed, 3);
	tc.set_state(zuq_cache_state_standby, true);
	// A frozen metadata count is what the info reports as standby_detached. The unfreeze at the
	// end undoes it before the fixture is torn down.
	zuq_refcnt_split_freeze(&cache->refcnt.metadata);

	memset(&info, 0xee, sizeof(info));
	ASSERT_EQ(zuq_cache_get_info(cache, &info), 0);
	EXPECT_TRUE(info.standby_detached);
	EXPECT_EQ(info.state,
	          (1u << zuq_cache_state_standby) | (1u << zuq_cache_state_initializing));
	EXPECT_EQ(info.cache_line_size, zuq_cache_line_size_4);
	EXPECT_EQ(info.core_count, 0u);
	// The mode and both policies come back as fixed defaults in standby, and the core counters are
	// left out of the sums.
	EXPECT_EQ(info.cache_mode, zuq_cache_mode_wt);
	EXPECT_EQ(info.occupancy, 0u);
	EXPECT_EQ(info.dirty, 0u);
	EXPECT_EQ(info.dirty_initial, 0u);
	EXPECT_EQ(info.flushed, 0u);
	EXPECT_EQ(info.cleaning_policy, zuq_cleaning_nop);
	EXPECT_EQ(info.promotion_policy, zuq_promotion_always);
	EXPECT_EQ(env_atomic_read(&a->runtime_meta->initial_dirty_clines), 5);
	zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
}

TEST_F(CacheObject, OccupancySumsAddedCores)
{
	set_counters(tc.add_core(0, "a"), 10, 0, 0, 0);
	// The last slot, and unopened, yet it counts: 10 + 32 = 42. Slot 5 has counters but no added
	// core, so its 1000 is left out.
	set_counters(tc.add_core(4095, "b", false), 32, 0, 0, 0);
	set_counters(&cache->core[5], 1000, 0, 0, 0);
	EXPECT_EQ(zuq_get_cache_occupancy(cache), 42u);
}

TEST_F(CacheObject, CoreInfo)
{
	zuq_core_info info;
	zuq_core_t core = tc.add_core(3, "a", false);
	uint64_t now = env_ticks_to_secs(env_get_tick_count());

	set_counters(core, 10, 4, 0, 1000);
	env_atomic_set(&core->flushed, 2);
	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, 4096);
	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_always);

	ASSERT_EQ(zuq_core_get_info(core, &info), 0);
	EXPECT_EQ(info.core_size_bytes, 0u); /* its volume is not open */
	EXPECT_EQ(info.core_size, 0u);
	// Unlike the cache's info, a core's own info gives the flushed count with no flush in
	// progress.
	EXPECT_EQ(info.flushed, 2u);
	EXPECT_EQ(info.dirty, 4u);
	EXPECT_GE(info.dirty_for, now - 1000);
	EXPECT_EQ(info.seq_cutoff_threshold, 4096u);
	EXPECT_EQ(info.seq_cutoff_policy, zuq_seq_cutoff_policy_always);

	EXPECT_EQ(zuq_core_get_info(core, nullptr), -ZUQ_ERR_INVAL);
	tc.set_state(zuq_cache_state_standby, true);
	EXPECT_EQ(zuq_core_get_info(core, &info), -ZUQ_ERR_CACHE_STANDBY);
}

TEST_F(CacheObject, NullHandlesAreFatal)
{
	// The threadsafe style runs the test binary anew for each death check, instead of going on in
	// a plain fork of a process that may have threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_cache_get_name(nullptr), "BUG");
	// A null cache dies, whereas a null info with a valid cache merely returns an error.
	EXPECT_DEATH(zuq_cache_get_info(nullptr, nullptr), "BUG");
	EXPECT_DEATH(zuq_cache_is_running(nullptr), "BUG");
	EXPECT_DEATH(zuq_core_get_id(nullptr), "BUG");
	EXPECT_DEATH(zuq_core_visit(nullptr, nullptr, nullptr, false), "BUG");
}

} // namespace
