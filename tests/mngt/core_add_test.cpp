/*
 * Adds cores to an attached cache and checks the result in three places: the core handle, the
 * cache's configuration in memory and the superblock read back from the disk. Successful adds
 * cover the copied settings and the choice of ids. Refused adds are split into those that complete
 * inside the call and those that fail further on and must undo their work. RAM disks found by uuid
 * stand for the core devices, so a test creates the disk before the add and removes it from the
 * registry at the end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "attached_cache.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;

// The first 64 ids of the bitmap, one bit per id, which is enough for tests that add a few cores.
uint64_t bitmap_word0(const zuq_cache_t cache)
{
	return cache->conf_meta->valid_core_bitmap[0];
}

/* The stored superblock of the device, as a load would see it. */
zuq_superblock_config stored(const cache_bdev::ram_disk &disk)
{
	zuq_superblock_config sb;
	// Reads the disk itself at offset 0, not the copy in memory, so a change that was not written
	// out shows up.
	disk.read_raw(0, &sb, sizeof(sb));
	return sb;
}

TEST(CoreAdd, CoreIsAddedOpenedAndStored)
{
	attached_cache c;
	std::string uuid = unique_name("core");
	cache_bdev::ram_options ro;
	ro.size = 8 << 20;
	auto disk = cache_bdev::ram_disk_create(uuid, ro);
	zuq_mngt_core_config cfg = c.core_config("", uuid);
	/* All 32 bytes, no terminator. */
	memset(cfg.name, 'n', sizeof(cfg.name));
	// Values other than plain zeros, so that the checks below can tell a copied setting from one
	// left alone.
	cfg.seq_cutoff_threshold = 4096;
	cfg.seq_cutoff_promotion_count = 3;
	cfg.seq_cutoff_promote_on_threshold = true;
	uint8_t user[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	cfg.user_metadata.data = user;
	cfg.user_metadata.size = sizeof(user);

	zuq_core_t core = nullptr;
	ASSERT_EQ(c.add_core(&cfg, &core), 0);
	ASSERT_NE(core, nullptr);
	EXPECT_EQ(zuq_core_get_id(core), 1);
	EXPECT_EQ(zuq_core_get_cache(core), c.cache);
	EXPECT_EQ(zuq_core_get_state(core), zuq_core_state_active);
	// Compared over the full field, as this name has no terminator to stop a string compare.
	EXPECT_EQ(memcmp(zuq_core_get_name(core), cfg.name, ZUQ_CORE_NAME_SIZE), 0);
	EXPECT_EQ(core->conf_meta->length, 8u << 20);
	EXPECT_EQ(env_atomic_read(&core->conf_meta->seq_cutoff_policy), zuq_seq_cutoff_policy_full);
	EXPECT_EQ(env_atomic_read(&core->conf_meta->seq_cutoff_threshold), 4096);
	EXPECT_EQ(env_atomic_read(&core->conf_meta->seq_cutoff_promo_count), 3);
	EXPECT_EQ(env_atomic_read(&core->conf_meta->seq_cutoff_promote_on_threshold), 1);
	EXPECT_EQ(memcmp(core->conf_meta->user_data, user, sizeof(user)), 0);
	EXPECT_EQ(core->conf_meta->seq_no, ZUQ_SEQ_NO_INVALID);
	EXPECT_EQ(disk->opened(), 1u);
	// The name is built with an explicit length of 32 for the same reason: it has no terminator.
	EXPECT_TRUE(c.host.count_lines(zuq_cache_get_name(c.cache) + std::string(".") +
	                               std::string(cfg.name, 32) + ": Successfully added\n"));

	/* The front volume reaches the core. */
	EXPECT_EQ(zuq_volume_get_length(zuq_core_get_front_volume(core)), 8u << 20);

	/* In the stored superblock before any stop. */
	zuq_superblock_config sb = stored(*c.cache_disk);
	EXPECT_EQ(sb.core_count, 1u);
	// Bit 1 for id 1, so the word is 1 << 1 = 2. Bit 0 stays clear because id 0 is not given out
	// first.
	EXPECT_EQ(sb.valid_core_bitmap[0], 2u);

	/* A stop closes the core and leaves it in the stored configuration. */
	EXPECT_EQ(c.stop(), 0);
	// The stop must close the volume, yet the superblock read next still lists the core, so that a
	// load can find it.
	EXPECT_EQ(disk->opened(), 0u);
	sb = stored(*c.cache_disk);
	EXPECT_EQ(sb.core_count, 1u);
	EXPECT_EQ(sb.valid_core_bitmap[0], 2u);
	cache_bdev::ram_disk_remove(uuid);
}

TEST(CoreAdd, IdsAreTheLowestFreeFromOneAndZeroLast)
{
	attached_cache c;
	uint64_t *bitmap = c.cache->conf_meta->valid_core_bitmap;

	ASSERT_EQ(c.add_core(), 0);
	ASSERT_EQ(c.add_core(), 0);
	EXPECT_EQ(zuq_core_get_id(c.cores[0]), 1);
	EXPECT_EQ(zuq_core_get_id(c.cores[1]), 2);

	/* Ids 3 .. 4095 taken: the next one is 0. */
	bitmap[0] |= ~7ull;
	// The mask ~7 set bits 3 to 63 of the first word and this fills the others. Bits 1 and 2 were
	// set by the two real adds, which leaves bit 0 as the one free id.
	for (int w = 1; w < ZUQ_CORE_MAX / 64; w++)
		bitmap[w] = ~0ull;
	ASSERT_EQ(c.add_core(), 0);
	// Id 0 is given out when every other id is taken.
	EXPECT_EQ(zuq_core_get_id(c.cores[2]), 0);

	/* None left. */
	c.host.log.clear();
	EXPECT_EQ(c.add_core(), -ZUQ_ERR_TOO_MANY_CORES);
	EXPECT_EQ(c.host.count_lines(zuq_cache_get_name(c.cache) +
	                             std::string(": Adding core core4 failed\n")),
	          1);

	/* A failed add leaves its id free for the next one. */
	bitmap[1] &= ~(1ull << 5);
	// Bit 5 of word 1 was cleared, which frees id 64 + 5 = 69. The count is taken now, to compare
	// with after the failed add.
	uint32_t count = c.cache->conf_meta->core_count;
	zuq_mngt_core_config cfg = c.core_config("bad", "no such disk");
	zuq_core_t core = nullptr;
	EXPECT_NE(c.add_core(&cfg, &core), 0);
	// The failed add still reports the slot it had picked, so the test can see that it was the
	// slot of id 69.
	EXPECT_EQ(core, &c.cache->core[69]);
	EXPECT_EQ(c.cache->conf_meta->core_count, count);
	ASSERT_EQ(c.add_core(), 0);
	// The same id again: had the failed add left its bit set, this add would have found no free
	// id.
	EXPECT_EQ(zuq_core_get_id(c.cores[3]), 69);

	/* Leave the stop only the cores that exist. */
	for (int w = 0; w < ZUQ_CORE_MAX / 64; w++)
		bitmap[w] = 0;
	// Sets bits 1, 2, 0 and 69 again, for the four cores really added. The faked ids have no core
	// behind them for the stop to close.
	for (zuq_core_t k : c.cores)
		env_bit_set(zuq_core_get_id(k), bitmap);
}

TEST(CoreAdd, UuidsMatchOnlyWhenEqualInSizeAndBytes)
{
	attached_cache c;
	std::string uuid = unique_name("core");
	cache_bdev::ram_options ro;
	ro.size = 1 << 20;
	auto a = cache_bdev::ram_disk_create(uuid, ro);
	// Both disks exist, so the outcome of the first adds depends on how uuids are compared and not
	// on a missing device.
	auto b = cache_bdev::ram_disk_create(uuid + "0", ro);

	zuq_mngt_core_config first = c.core_config("a", uuid);
	ASSERT_EQ(c.add_core(&first), 0);

	/* A uuid that begins with the first one is another uuid. */
	zuq_mngt_core_config longer = c.core_config("b", uuid + "0");
	EXPECT_EQ(c.add_core(&longer), 0);

	/* The same one again, under another name. */
	zuq_mngt_core_config same = c.core_config("c", uuid);
	// The name differs from the first core's, so the refusal can come from the uuid alone.
	EXPECT_EQ(c.add_core(&same), -ZUQ_ERR_CORE_UUID_EXISTS);

	/* Without its terminator it is shorter, so another uuid too; no disk
	 * is there to open. */
	zuq_mngt_core_config shorter = c.core_config("d", uuid);
	// The size given by core_config() includes the terminator, so one byte less has the same text
	// but another length. The exact error is left open, as it comes from opening a disk that isn't
	// there.
	shorter.uuid.size--;
	EXPECT_NE(c.add_core(&shorter), -ZUQ_ERR_CORE_UUID_EXISTS);

	c.stop();
	cache_bdev::ram_disk_remove(uuid);
	cache_bdev::ram_disk_remove(uuid + "0");
}

TEST(CoreAdd, EntryRefusalsCompleteAtOnce)
{
	// One refusal: the cache to use, the change that makes a good configuration bad, and the error
	// expected.
	struct row {
		const char *name;
		bool attach;
		std::function<void(zuq_mngt_core_config &)> change;
		int error;
	};
	const row rows[] = {
	        {"empty name", true, [](auto &cfg) { cfg.name[0] = 0; }, -ZUQ_ERR_INVAL},
	        {"no device", false, [](auto &) {}, -ZUQ_ERR_INVAL},
	        {"empty uuid", true, [](auto &cfg) { cfg.uuid.size = 0; }, 1},
	};

	attached_cache attached;
	attached_cache_options o;
	o.attach = false;
	attached_cache started(o);

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		attached_cache &c = r.attach ? attached : started;
		zuq_mngt_core_config cfg = c.core_config("core", "uuid");
		r.change(cfg);

		mngt_result res;
		// Preset to a non-null pointer, so that the nullptr checked below must have been written
		// by the completion.
		res.core = reinterpret_cast<zuq_core_t>(&res);
		// Called without the lock and without waiting. The count is read right after the call
		// returns, so the completion must have run inside it.
		zuq_mngt_cache_add_core(c.cache, &cfg, mngt_result::core_end, &res);
		EXPECT_EQ(res.calls.load(), 1);
		EXPECT_EQ(res.error.load(), r.error);
		EXPECT_EQ(res.core, nullptr);
		EXPECT_EQ(c.cache->conf_meta->core_count, 0u);
	}
}

/* Each failure of an add leaves the slot free and the cache as it was. */
TEST(CoreAdd, FailedAddsRestoreTheCache)
{
	// One failure: prepare() breaks the configuration or a disk after a good one was set up. A
	// null message means that the general failure line alone is checked.
	struct row {
		const char *name;
		std::function<void(attached_cache &, zuq_mngt_core_config &)> prepare;
		int error;
		const char *message;
	};
	// One byte over the 64 that a core can keep.
	static uint8_t user[65];
	const row rows[] = {
	        {"name in use",
	         [](attached_cache &, zuq_mngt_core_config &cfg) { strcpy(cfg.name, "core1"); },
	         -ZUQ_ERR_CORE_EXIST, nullptr},
	        {"uuid of 4093 bytes",
	         [](attached_cache &, zuq_mngt_core_config &cfg) {
		         // Static because the configuration holds just a pointer, which must outlive this
		         // lambda.
		         static std::vector<char> big(4093, 'u');
		         cfg.uuid.data = big.data();
		         cfg.uuid.size = big.size();
	         },
	         -105, nullptr},
	        {"volume type 8",
	         [](attached_cache &, zuq_mngt_core_config &cfg) { cfg.volume_type = 8; },
	         -ZUQ_ERR_INVAL_VOLUME_TYPE, nullptr},
	        {"unregistered type",
	         [](attached_cache &, zuq_mngt_core_config &cfg) { cfg.volume_type = 6; },
	         -ZUQ_ERR_INVAL_VOLUME_TYPE, nullptr},
	        {"user data of 65 bytes",
	         [](attached_cache &, zuq_mngt_core_config &cfg) {
		         cfg.user_metadata.data = user;
		         cfg.user_metadata.size = sizeof(user);
	         },
	         -22, nullptr},
	        {"zero size",
	         [](attached_cache &, zuq_mngt_core_config &cfg) {
		         cache_bdev::ram_options ro;
		         ro.size = 0;
		         // Puts an empty disk in place of the one the loop created under the same uuid.
		         cache_bdev::ram_disk_create((const char *)cfg.uuid.data, ro);
	         },
	         -ZUQ_ERR_CORE_NOT_AVAIL, "Core new is zero size\n"},
	        {"superblock write fails",
	         [](attached_cache &c, zuq_mngt_core_config &) {
		         // Fails the block that holds the superblock. The core is already set up by then,
		         // so this row has the most to undo.
		         c.cache_disk->fail_range(cache_bdev::ram_op::write, 0, 4096);
	         },
	         -ZUQ_ERR_WRITE_CACHE, nullptr},
	};

	attached_cache_options o;
	o.cores = 1;
	// One cache serves all the rows, so anything a failed add leaves behind can upset the rows
	// after it. Its core1 is the name in use of the first row.
	attached_cache c(o);

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string uuid = unique_name("core");
		cache_bdev::ram_options ro;
		ro.size = 1 << 20;
		auto disk = cache_bdev::ram_disk_create(uuid, ro);
		zuq_mngt_core_config cfg = c.core_config("new", uuid);
		r.prepare(c, cfg);
		// Looked up after prepare(), because one row replaces the disk; the disk created above
		// would then be the wrong one to check.
		auto now = cache_bdev::ram_disk_find(uuid);

		uint64_t bitmap = bitmap_word0(c.cache);
		uint32_t count = c.cache->conf_meta->core_count;
		c.host.log.clear();
		zuq_core_t core = nullptr;
		EXPECT_EQ(c.add_core(&cfg, &core), r.error);
		EXPECT_EQ(c.host.count_lines(zuq_cache_get_name(c.cache) +
		                             std::string(": Adding core ") + cfg.name +
		                             " failed\n"),
		          1);
		if (r.message) {
			EXPECT_EQ(c.host.count_lines(zuq_cache_get_name(c.cache) +
			                             std::string(": ") + r.message),
			          1);
		}
		EXPECT_EQ(bitmap_word0(c.cache), bitmap);
		EXPECT_EQ(c.cache->conf_meta->core_count, count);
		EXPECT_EQ(now->opened(), 0u);
		// Stays null when the add failed before it picked a slot. Otherwise the slot must look
		// unused again, with no counters and no front volume.
		if (core) {
			EXPECT_FALSE(core->added);
			EXPECT_FALSE(core->opened);
			EXPECT_FALSE(core->conf_meta->valid);
			EXPECT_EQ(core->counters, nullptr);
			EXPECT_EQ(core->front_volume.type, nullptr);
		}
		// The fault set by the superblock row must not reach whatever uses the cache disk next.
		c.cache_disk->clear_faults();
		cache_bdev::ram_disk_remove(uuid);
	}
}

} // namespace
