/*
 * Checks the pool of core volumes that a context keeps open before any cache uses them. A volume
 * is added by uuid and type, looked up by the same pair, visited, and then either closed and
 * removed by the caller or destroyed with the context. The tests follow its lifetime from outside,
 * through the open count and the reference count of the RAM disks that the fixture registers and
 * keeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mngt/zuq_mngt_core_pool.h"
#include "test_host.h"
#include "zuq_ctx_priv.h"

namespace
{

// Registers two RAM disks and keeps a reference to each, so their counts can still be read after
// the context is gone.
class CorePool : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(h.ctx);
		for (const char *name : {"pool_a", "pool_b"})
			disks.push_back(cache_bdev::ram_disk_create(name, {.size = 1 << 20}));
	}
	void TearDown() override
	{
		for (const char *name : {"pool_a", "pool_b"})
			cache_bdev::ram_disk_remove(name);
	}

	std::vector<std::shared_ptr<cache_bdev::ram_disk>> disks;
	test::host_ctx h;
};

TEST_F(CorePool, AddLookupVisitAndDeinitAtTeardown)
{
	test::str_uuid a("pool_a"), b("pool_b");
	zuq_volume_type_t ram = zuq_ctx_get_volume_type(h.ctx, cache_bdev::ram_volume_type_id);

	EXPECT_EQ(zuq_mngt_core_pool_lookup(h.ctx, &a.uuid, ram), nullptr);
	ASSERT_EQ(zuq_mngt_core_pool_add(h.ctx, &a.uuid, cache_bdev::ram_volume_type_id), 0);
	ASSERT_EQ(zuq_mngt_core_pool_add(h.ctx, &b.uuid, cache_bdev::ram_volume_type_id), 0);
	EXPECT_EQ(zuq_mngt_core_pool_get_count(h.ctx), 2);

	/* Pooled volumes are open, on their own copies of the uuids. */
	zuq_volume_t va = zuq_mngt_core_pool_lookup(h.ctx, &a.uuid, ram);
	ASSERT_TRUE(va);
	// The addresses must differ: a volume that pointed at the caller's bytes would break once the
	// caller freed them.
	EXPECT_NE(zuq_volume_get_uuid(va)->data, a.uuid.data);
	EXPECT_EQ(zuq_volume_get_length(va), 1u << 20);
	EXPECT_EQ(disks[0]->opened(), 1u);
	EXPECT_EQ(disks[1]->opened(), 1u);

	/* A given uuid matches a pooled one it is a prefix of; empty matches none. */
	zuq_volume_uuid prefix{6, a.uuid.data};
	EXPECT_EQ(zuq_mngt_core_pool_lookup(h.ctx, &prefix, ram), va);
	zuq_volume_uuid empty{0, a.uuid.data};
	EXPECT_EQ(zuq_mngt_core_pool_lookup(h.ctx, &empty, ram), nullptr);
	EXPECT_EQ(zuq_mngt_core_pool_lookup(
	                  h.ctx, &a.uuid,
	                  zuq_ctx_get_volume_type(h.ctx, cache_bdev::file_volume_type_id)),
	          nullptr);

	/* Head first: b was added last. */
	std::vector<std::string> seen;
	auto visitor = [](zuq_uuid_t uuid, void *ctx) {
		static_cast<std::vector<std::string> *>(ctx)->push_back(
		        static_cast<const char *>(uuid->data));
		return 0;
	};
	EXPECT_EQ(zuq_mngt_core_pool_visit(h.ctx, visitor, &seen), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"pool_b", "pool_a"}));

	int calls = 0;
	// Returns 1 * 5 = 5 on the first volume. A non-zero result ends the walk and is passed on, so
	// the second volume is not visited.
	EXPECT_EQ(zuq_mngt_core_pool_visit(
	                  h.ctx, [](zuq_uuid_t, void *c) { return ++*static_cast<int *>(c) * 5; },
	                  &calls),
	          5);
	EXPECT_EQ(calls, 1);

	/* The last put closes and destroys both. */
	zuq_ctx_put(h.ctx);
	// Cleared because the reference has just been given up here.
	h.ctx = nullptr;
	EXPECT_EQ(disks[0]->opened(), 0u);
	EXPECT_EQ(disks[1]->opened(), 0u);
	/* The registry and the test. */
	EXPECT_EQ(disks[0].use_count(), 2);
}

TEST_F(CorePool, AddRefusals)
{
	test::str_uuid a("pool_a"), missing("no such disk");

	EXPECT_EQ(zuq_mngt_core_pool_add(h.ctx, &a.uuid, 5), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_core_pool_add(h.ctx, &a.uuid, ZUQ_VOLUME_TYPE_COMPOSITE),
	          -ZUQ_ERR_INVAL);
	/* The type's open fails: the volume is destroyed, nothing pooled. */
	EXPECT_EQ(zuq_mngt_core_pool_add(h.ctx, &missing.uuid, cache_bdev::ram_volume_type_id),
	          -ENODEV);
	EXPECT_EQ(zuq_mngt_core_pool_get_count(h.ctx), 0);
}

TEST_F(CorePool, RemoveDestroysTheVolume)
{
	test::str_uuid a("pool_a");
	zuq_volume_type_t ram = zuq_ctx_get_volume_type(h.ctx, cache_bdev::ram_volume_type_id);

	ASSERT_EQ(zuq_mngt_core_pool_add(h.ctx, &a.uuid, cache_bdev::ram_volume_type_id), 0);
	zuq_volume_t va = zuq_mngt_core_pool_lookup(h.ctx, &a.uuid, ram);
	// Closed by the caller first, since the removal is checked for destroying the volume.
	zuq_volume_close(va);
	zuq_mngt_core_pool_remove(h.ctx, va);
	EXPECT_EQ(zuq_mngt_core_pool_get_count(h.ctx), 0);
	EXPECT_EQ(zuq_mngt_core_pool_lookup(h.ctx, &a.uuid, ram), nullptr);
	EXPECT_EQ(disks[0]->opened(), 0u);
	// The registry and the fixture again: the destroyed volume must not hold the disk any longer.
	EXPECT_EQ(disks[0].use_count(), 2);
}

} // namespace
