/* The promotion dispatch and the "always" policy. */
#include <gtest/gtest.h>

#include "metadata/metadata_superblock.h"
#include "promotion/promotion.h"
#include "zuq/promotion/nhit.h"
#include "metadata_cache.h"

namespace
{

// Leaves it to each test to create a policy, or none, and releases whatever is there at the end.
class Promotion : public ::testing::Test
{
      protected:
	// The order of these members matters: the cache is built on the host's context, and the handle
	// is read from the built cache.
	test::engine_ctx host;
	test::metadata_cache tc{host.ctx};
	zuq_cache_t cache = tc.cache;

	void TearDown() override
	{
		// Tests that call only a policy's setup leave no policy object to release.
		if (cache->promotion_policy)
			zuq_promotion_deinit(cache->promotion_policy);
		cache->promotion_policy = nullptr;
	}
};

TEST_F(Promotion, AlwaysAdmitsEveryRequestAndHasNoParameters)
{
	uint32_t value = 5;

	ASSERT_EQ(zuq_promotion_init(cache, zuq_promotion_always), 0);
	ASSERT_NE(cache->promotion_policy, nullptr);
	EXPECT_EQ(cache->promotion_policy->owner, cache);
	EXPECT_EQ(cache->promotion_policy->type, zuq_promotion_always);
	EXPECT_EQ(host.count_lines("cache1: Policy 'always' initialized successfully\n"), 1);

	// A null request is enough here because "always" decides without looking at it; the purge
	// likewise has nothing to forget.
	EXPECT_TRUE(zuq_promotion_req_should_promote(cache->promotion_policy, nullptr));
	zuq_promotion_req_purge(cache->promotion_policy, nullptr);

	EXPECT_EQ(zuq_promotion_set_param(cache, zuq_promotion_always, 0, 1), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_promotion_get_param(cache, zuq_promotion_always, 0, &value), -ZUQ_ERR_INVAL);
	// The refused read has not written to the output.
	EXPECT_EQ(value, 5u);
	EXPECT_EQ(std::string(zuq_promotion_policies[zuq_promotion_always].name), "always");
	EXPECT_EQ(std::string(zuq_promotion_policies[zuq_promotion_nhit].name), "nhit");
}

// A type that comes in through the set and get calls is checked and answered with an error. Only 0
// and 1 are real types; the cast lets 2, 3 and a negative value through to the engine's own check.
TEST_F(Promotion, TypesFromTheHostOutOfRangeAreRefused)
{
	uint32_t value = 0;

	ASSERT_EQ(zuq_promotion_init(cache, zuq_promotion_always), 0);
	for (int type : {2, 3, -1}) {
		SCOPED_TRACE(type);
		EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, (zuq_promotion_t)type),
		          -ZUQ_ERR_INVAL);
		EXPECT_EQ(zuq_promotion_set_param(cache, (zuq_promotion_t)type, 0, 1),
		          -ZUQ_ERR_INVAL);
		EXPECT_EQ(zuq_promotion_get_param(cache, (zuq_promotion_t)type, 0, &value),
		          -ZUQ_ERR_INVAL);
	}
	EXPECT_EQ(cache->conf_meta->promotion_policy_type, zuq_promotion_always);
	// Init treats a bad type as a programming error and stops the process instead of returning an
	// error.
	EXPECT_DEATH(zuq_promotion_init(cache, zuq_promotion_max), "BUG");
}

TEST_F(Promotion, SwitchingToTheStoredTypeChangesNothing)
{
	// Stores the type first, so that the switch below asks for what the metadata already holds.
	cache->conf_meta->promotion_policy_type = zuq_promotion_always;
	ASSERT_EQ(zuq_promotion_init(cache, zuq_promotion_always), 0);
	EXPECT_EQ(zuq_promotion_set_policy(cache->promotion_policy, zuq_promotion_always), 0);
	EXPECT_EQ(host.count_lines("cache1: Promotion policy 'always' is already set\n"), 1);
}

// No policy is created here: setup alone fills the metadata, and the parameters can be read back
// without nhit being in force.
TEST_F(Promotion, NhitSetupWritesItsDefaultsIntoItsOwnBlock)
{
	uint32_t value = 0;

	zuq_promotion_policies[zuq_promotion_nhit].setup(cache);
	EXPECT_EQ(zuq_promotion_get_param(cache, zuq_promotion_nhit, zuq_nhit_insertion_threshold,
	                                  &value),
	          0);
	EXPECT_EQ(value, 3u);
	EXPECT_EQ(zuq_promotion_get_param(cache, zuq_promotion_nhit, zuq_nhit_trigger_threshold,
	                                  &value),
	          0);
	EXPECT_EQ(value, 80u);
	/* Little-endian, in the nhit block of the superblock. */
	const uint8_t *block = cache->conf_meta->promotion[zuq_promotion_nhit];
	// The two values are 32 bits wide, the insertion threshold at offset 0 and the trigger at
	// offset 4. As both fit in one byte, the low byte comes first and holds the whole value.
	EXPECT_EQ(block[0], 3);
	EXPECT_EQ(block[4], 80);
}

} // namespace
