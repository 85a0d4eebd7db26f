/* The nhit policy on a cache with a device: when misses are admitted, its
 * parameters and switching to and from it. */
#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "map_cache.h"
#include "promotion/nhit/nhit.h"
#include "promotion/nhit/nhit_hash.h"
#include "promotion/promotion.h"

namespace
{

using namespace test;

// Readies a one-core cache, by default of 1000 lines, with nhit in force. One percent of occupancy
// is then 10 lines, which is the arithmetic behind the occupancies the tests use.
class Nhit : public ::testing::Test
{
      protected:
	explicit Nhit(uint32_t lines = 1000) : mc(map_cache_options{.lines = lines, .cores = 1})
	{
		// The handle is fetched in the body, after mc has been built; mc owns the cache behind it.
		cache = mc.cache;
		// Puts nhit's defaults into the metadata before SetUp switches to the policy: an insertion
		// threshold of 3 sightings and a trigger of 80%. Tests that set no parameters count on
		// both values.
		zuq_promotion_policies[zuq_promotion_nhit].setup(cache);
	}

	// The switch is kept out of the constructor so that a derived fixture whose cache is too small
	// for nhit can override it.
	void SetUp() override
	{
		ASSERT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_nhit), 0);
	}

	/* Occupies lines until `occupied` of them map core data. */
	void occupy(uint32_t occupied)
	{
		for (; used < occupied; used++)
			mc.place(used, 1000000 + used);
		ASSERT_EQ(zuq_lru_num_free(cache), mc.opts.lines - occupied);
	}

	// For values that must be accepted; the validation test calls the engine directly to see the
	// refusals.
	void set(uint8_t id, uint32_t value)
	{
		ASSERT_EQ(zuq_promotion_set_param(cache, zuq_promotion_nhit, id, value), 0);
	}

	/* The policy's answer for a request over `lines` core lines from
	 * core line `first`, looked up as mapping looks it up. */
	bool ask(uint64_t first, uint32_t lines = 1)
	{
		struct zuq_request *req =
		        mc.new_req(first * mc.line_bytes(), lines * mc.line_bytes(), ZUQ_READ);
		zuq_req_hash(req);
		zuq_engine_traverse(req);
		bool r = zuq_promotion_req_should_promote(cache->promotion_policy, req);
		// The request is asked about but not pushed to a queue, so it is dropped here and no data
		// moves.
		zuq_req_put(req);
		return r;
	}

	// Takes the same lookup path as ask(), then makes the policy forget the request's lines
	// instead of counting them.
	void purge(uint64_t first, uint32_t lines = 1)
	{
		struct zuq_request *req =
		        mc.new_req(first * mc.line_bytes(), lines * mc.line_bytes(), ZUQ_READ);
		zuq_req_hash(req);
		zuq_engine_traverse(req);
		zuq_promotion_req_purge(cache->promotion_policy, req);
		zuq_req_put(req);
	}

	/* The recorded count of a core line, or -1: the query counts one
	 * sighting itself. */
	int32_t count(uint64_t core_line)
	{
		// The context exists while nhit is in force. Under "always" ctx is null, so a test must
		// not call count() after switching away.
		auto *ctx = static_cast<struct nhit_policy_context *>(cache->promotion_policy->ctx);
		int32_t c;
		if (!nhit_hash_query(ctx->hash_map, mc.core_id(), core_line, &c))
			return -1;
		// Writes the value from before the query back, so that looking does not change what a
		// later ask() sees. A stored 1 is queried as 2; 1 is stored again and returned.
		nhit_hash_set_occurences(ctx->hash_map, mc.core_id(), core_line, c - 1);
		return c - 1;
	}

	map_cache mc;
	zuq_cache_t cache;
	// Both the number of occupied lines and the next cache line to fill.
	uint32_t used = 0;
};

// The default trigger of 80% of 1000 lines is reached at 800: with 799 occupied every miss is
// admitted, with 800 the counting begins.
TEST_F(Nhit, CountingStartsAtTheTriggerOccupancy)
{
	occupy(799);
	// Five sightings are more than the threshold of 3, so a count kept by mistake would show up in
	// the next check.
	for (int i = 0; i < 5; i++)
		EXPECT_TRUE(ask(5));
	EXPECT_EQ(count(5), -1) << "nothing is counted while the cache fills";

	occupy(800);
	// The five earlier requests left no trace, so this is the first sighting of the three that are
	// needed.
	EXPECT_FALSE(ask(5));
	EXPECT_EQ(count(5), 1);
}

// Checks both sides of the boundary for several triggers: 81% of 1000 lines is 810, so 809 does
// not count and 810 does. A trigger of 0 counts in an empty cache, and 100 waits for the last
// line.
TEST_F(Nhit, CountingStartsAtEachTriggerAndItsEnds)
{
	struct row {
		uint32_t trigger, occupied;
		bool counts;
	} rows[] = {
	        {0, 0, true},     {1, 9, false},   {1, 10, true},     {50, 500, true},
	        {81, 809, false}, {81, 810, true}, {100, 999, false}, {100, 1000, true},
	};
	// Every row asks about a new core line, so no count carries over from the row before.
	uint64_t line = 0;

	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.trigger << "% with " << r.occupied);
		ASSERT_LE(used, r.occupied) << "rows in rising occupancy";
		occupy(r.occupied);
		set(zuq_nhit_trigger_threshold, r.trigger);
		// A first sighting is below the threshold of 3, so the request is refused exactly when
		// counting has begun.
		EXPECT_EQ(ask(++line), !r.counts);
		EXPECT_EQ(count(line), r.counts ? 1 : -1);
	}
}

// With the default threshold of 3, the first two sightings are refused and the third is admitted.
TEST_F(Nhit, ALineEntersAtTheThresholdAndAPurgeStartsItOver)
{
	occupy(1000);
	EXPECT_FALSE(ask(7));
	EXPECT_FALSE(ask(7));
	EXPECT_TRUE(ask(7));
	EXPECT_TRUE(ask(7)) << "and at every sighting after";

	purge(7);
	// Had the purge kept the count, this would be the fifth sighting and would be admitted.
	EXPECT_FALSE(ask(7));
	EXPECT_FALSE(ask(7));
	EXPECT_TRUE(ask(7));

	set(zuq_nhit_insertion_threshold, 5);
	EXPECT_FALSE(ask(8));
	EXPECT_FALSE(ask(8));
	EXPECT_FALSE(ask(8));
	EXPECT_FALSE(ask(8));
	EXPECT_TRUE(ask(8));
}

TEST_F(Nhit, AMappedLineAdmitsItsRequestAndEveryLineIsCounted)
{
	occupy(1000);
	/* Core line 1000000 is mapped by cache line 0. */
	EXPECT_TRUE(ask(999998, 4));
	EXPECT_EQ(count(999998), 1);
	EXPECT_EQ(count(999999), 1);
	EXPECT_EQ(count(1000000), 1) << "the mapped line is counted as well";
	EXPECT_EQ(count(1000001), 1);

	/* Without the mapped line every line is still asked. */
	EXPECT_FALSE(ask(10, 3));
	EXPECT_EQ(count(10), 1);
	EXPECT_EQ(count(11), 1);
	EXPECT_EQ(count(12), 1);
}

// The accepted ranges are 2 to 1000 for the insertion threshold (id 0) and 0 to 100 for the
// trigger (id 1). The rows try both ends of each and values just outside.
TEST_F(Nhit, ParametersAreValidatedWithTheirMessages)
{
	struct row {
		uint8_t id;
		uint32_t value;
		int result;
		const char *message;
	} rows[] = {
	        {0, 1, -ZUQ_ERR_INVAL,
	         "cache1: Invalid nhit promotion policy insertion threshold!\n"},
	        {0, 1001, -ZUQ_ERR_INVAL,
	         "cache1: Invalid nhit promotion policy insertion threshold!\n"},
	        {1, 101, -ZUQ_ERR_INVAL,
	         "cache1: Invalid nhit promotion policy insertion trigger threshold!\n"},
	        {2, 5, -ZUQ_ERR_INVAL, "cache1: Invalid nhit promotion policy parameter (2)!\n"},
	        {0, 2, 0, "cache1: Nhit PP insertion threshold value set to 2"},
	        {0, 1000, 0, "cache1: Nhit PP insertion threshold value set to 1000"},
	        {1, 0, 0, "cache1: Nhit PP trigger threshold value set to 0%\n"},
	        {1, 100, 0, "cache1: Nhit PP trigger threshold value set to 100%\n"},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.message);
		uint32_t before[2], after[2];
		for (uint8_t id = 0; id < 2; id++)
			ASSERT_EQ(
			        zuq_promotion_get_param(cache, zuq_promotion_nhit, id, &before[id]),
			        0);
		// Counted before the call because the log accumulates; the call must add exactly one such
		// message.
		int n = mc.ec.host.count_lines(r.message);
		EXPECT_EQ(zuq_promotion_set_param(cache, zuq_promotion_nhit, r.id, r.value),
		          r.result);
		EXPECT_EQ(mc.ec.host.count_lines(r.message), n + 1);
		for (uint8_t id = 0; id < 2; id++)
			ASSERT_EQ(
			        zuq_promotion_get_param(cache, zuq_promotion_nhit, id, &after[id]),
			        0);
		// A refused set changes neither parameter, and an accepted one changes its own and leaves
		// the other alone.
		for (uint8_t id = 0; id < 2; id++)
			EXPECT_EQ(after[id], (r.result || id != r.id) ? before[id] : r.value);
	}

	uint32_t value = 9;
	EXPECT_EQ(zuq_promotion_get_param(cache, zuq_promotion_nhit, 2, &value), -ZUQ_ERR_INVAL);
	// A failed read leaves the caller's variable as it was.
	EXPECT_EQ(value, 9u);
	// A null output pointer is a programming error and stops the process, unlike an unknown id,
	// which is reported.
	EXPECT_DEATH(zuq_promotion_get_param(cache, zuq_promotion_nhit, 0, nullptr), "BUG");
}

// Parameters live in the cache metadata, not in the running policy, so nhit's can be set while
// "always" is in force and apply once nhit is switched on.
TEST_F(Nhit, ParametersOfAnotherTypeThanTheOneInForceAreItsOwn)
{
	uint32_t value = 0;

	ASSERT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_always), 0);
	set(zuq_nhit_insertion_threshold, 4);
	ASSERT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_nhit), 0);
	ASSERT_EQ(zuq_promotion_get_param(cache, zuq_promotion_nhit, 0, &value), 0);
	EXPECT_EQ(value, 4u);
	occupy(1000);
	EXPECT_FALSE(ask(3));
	EXPECT_FALSE(ask(3));
	EXPECT_FALSE(ask(3));
	EXPECT_TRUE(ask(3));
}

TEST_F(Nhit, SwitchingAwayReleasesTheHashAndBackStartsUnseen)
{
	occupy(1000);
	EXPECT_FALSE(ask(3));
	EXPECT_FALSE(ask(3));

	// Asking for the policy already in force succeeds and is merely logged.
	EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_nhit), 0);
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Promotion policy 'nhit' is already set\n"), 1);

	EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_always), 0);
	// The null context shows that nhit's state, with its hash, is no longer attached to the
	// policy.
	EXPECT_EQ(cache->promotion_policy->ctx, nullptr);
	EXPECT_EQ(cache->conf_meta->promotion_policy_type, zuq_promotion_always);
	EXPECT_TRUE(ask(3));
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Switched to 'always' promotion policy\n"), 1);

	EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_nhit), 0);
	EXPECT_EQ(cache->conf_meta->promotion_policy_type, zuq_promotion_nhit);
	// Two messages: one from the switch in SetUp and one from the switch back.
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Switched to 'nhit' promotion policy\n"), 2);
	// If the two sightings from the start had survived, this would be the third and would be
	// admitted.
	EXPECT_FALSE(ask(3)) << "the sightings before the switch are gone";
	EXPECT_FALSE(ask(3));
	EXPECT_TRUE(ask(3));
}

/* Each allocation of the policy's start fails in turn: the switch reports
 * it and leaves "always" in force and stored; creating the policy leaves
 * the cache without one. */
TEST_F(Nhit, AStartThatFailsLeavesAlwaysOrNoPolicy)
{
	ASSERT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_always), 0);

	for (long n = 1; n <= 5; n++) {
		SCOPED_TRACE(n);
		int errors = mc.ec.host.count_lines(
		        "cache1: Error initializing nhit promotion policy\n");
		// Makes the n-th allocation from here fail, so the rounds walk through the start one
		// allocation at a time.
		alloc_fault_arm(n);
		EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_nhit),
		          -ZUQ_ERR_NO_MEM);
		// Disarmed before anything else runs, so that the request made by ask() below can be
		// allocated.
		alloc_fault_disarm();
		EXPECT_EQ(cache->conf_meta->promotion_policy_type, zuq_promotion_always);
		EXPECT_EQ(cache->promotion_policy->type, zuq_promotion_always);
		EXPECT_EQ(cache->promotion_policy->ctx, nullptr);
		EXPECT_EQ(mc.ec.host.count_lines(
		                  "cache1: Error initializing nhit promotion policy\n"),
		          errors + 1);
		// The fallback is usable, not just recorded: a first sighting is admitted, which nhit
		// would do as well in this empty cache.
		EXPECT_TRUE(ask(1));
	}
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Error switching to new promotion policy\n"), 5);
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Falling back to 'always' promotion policy\n"), 5);

	/* Creating: the object itself or nhit's state. */
	zuq_promotion_deinit(cache->promotion_policy);
	// Cleared by hand, so that the null checks below speak about the failed init and not about the
	// policy just released.
	cache->promotion_policy = nullptr;
	for (long n = 1; n <= 2; n++) {
		SCOPED_TRACE(n);
		alloc_fault_arm(n);
		EXPECT_EQ(zuq_promotion_init(cache, zuq_promotion_nhit), -ZUQ_ERR_NO_MEM);
		alloc_fault_disarm();
		EXPECT_EQ(cache->promotion_policy, nullptr);
	}
	/* Only a failure of the type's own start is logged as such. */
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Policy 'nhit' failed to initialize\n"), 1);
	// Ends with a policy in place again, as the cache had before the test released it.
	ASSERT_EQ(zuq_promotion_init(cache, zuq_promotion_nhit), 0);
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Policy 'nhit' initialized successfully\n"), 1);
}

/* The hash's bucket formula needs a ring of 4 slots, two cache lines. */
class NhitOneLine : public Nhit
{
      protected:
	// One cache line is too few for the smallest ring, so nhit cannot start here.
	NhitOneLine() : Nhit(1) {}
	// Left empty because the switch in the base fixture is asserted to succeed; the test makes it
	// itself and expects the refusal.
	void SetUp() override {}
};

TEST_F(NhitOneLine, IsRefusedAndAlwaysStaysInForce)
{
	// The size is refused as an invalid value, not as a lack of memory, and the fallback is the
	// same as for a failed allocation.
	EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_nhit),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(cache->conf_meta->promotion_policy_type, zuq_promotion_always);
	EXPECT_EQ(cache->promotion_policy->type, zuq_promotion_always);
	EXPECT_EQ(mc.ec.host.count_lines("cache1: Error initializing nhit promotion policy\n"), 1);
	EXPECT_TRUE(ask(0));
}

} // namespace
