/* Load's refusals and its undo: devices it must not bring back, and a
 * failed load that leaves the cache as it was started. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attached_cache.h"
#include "cleaning/cleaning.h"
#include "engine_cache.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_io_class.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

// The caches here start from these options, so they differ only in what a test changes. The name
// matters beyond labelling: a load compares it with the one stored on the device.
attached_cache_options options(const std::string &name)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 2;
	o.core_size = 4ull << 20;
	o.name = name;
	return o;
}

/* A cache of that name over a's device, not attached. */
attached_cache_options reload(attached_cache &a, const std::string &name)
{
	attached_cache_options o = options(name);
	// No cores are configured here. The load creates them from the records on the device, which is
	// why the tests expect b.cores to hold two afterwards.
	o.cores = 0;
	o.attach = false;
	// Both caches share one disk object, so b reads exactly what a left there.
	o.disk = a.cache_disk;
	return o;
}

void set_status(zuq_cache_t cache, zuq_metadata_shutdown_status status)
{
	// The completion may run on another thread, since the options ask for threads, so both results
	// are atomics.
	std::atomic<int> done{0}, error{0};
	struct ctx_t {
		std::atomic<int> *done, *error;
	} c{&done, &error};
	zuq_metadata_set_shutdown_status(
	        cache, status,
	        [](void *priv, int e) {
		        auto *c = static_cast<ctx_t *>(priv);
		        // The error is stored before done, so a waiter that sees done set also reads the
		        // final error.
		        c->error->store(e);
		        c->done->store(1);
	        },
	        &c);
	// The callback writes through pointers into this stack frame, so the function must not return
	// before done is set.
	while (!done.load())
		std::this_thread::yield();
	ASSERT_EQ(error.load(), 0);
}

/* Classes 3 and 9 besides class 0, walked in the order of their priorities. */
int configure_classes(attached_cache &a)
{
	zuq_mngt_io_classes_config cfg;
	// Each entry gets a value, but a null name leaves a class unconfigured. Only the three entries
	// named below turn up in the walk.
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {.class_id = i,
		                 .max_size = 100,
		                 .name = nullptr,
		                 .cache_mode = zuq_cache_mode_max,
		                 .prio = 255};
	// Class 0 keeps priority 255 from the loop. With 200 for class 3 and 10 for class 9, the
	// expected walk is 0, 3, 9: the largest number first.
	cfg.config[0].name = "unclassified";
	cfg.config[3] = {.class_id = 3,
	                 .max_size = 40,
	                 .name = "three",
	                 .cache_mode = zuq_cache_mode_wt,
	                 .prio = 200};
	cfg.config[9] = {.class_id = 9,
	                 .max_size = 60,
	                 .name = "nine",
	                 .cache_mode = zuq_cache_mode_max,
	                 .prio = 10};
	return zuq_mngt_cache_io_classes_configure(a.cache, &cfg);
}

/* Every class record, and the classes in the order the cache walks them. */
struct classes {
	std::vector<uint8_t> records;
	std::vector<uint32_t> order;
	// Equality covers the raw bytes as well as the order, so a changed field in a class that is
	// not valid also counts as a difference.
	bool operator==(const classes &) const = default;
};

classes classes_of(zuq_cache_t cache)
{
	classes c;
	// The bound is inclusive, and records are copied whether or not the class is valid.
	for (int i = 0; i <= ZUQ_USER_IO_CLASS_MAX; i++) {
		auto *p = reinterpret_cast<const uint8_t *>(cache->user_parts[i].config);
		c.records.insert(c.records.end(), p, p + sizeof(struct zuq_user_part_config));
	}
	struct zuq_user_part *part;
	zuq_part_id_t id;
	for_each_user_part(cache, part, id)
	{
		// The walk can also pass classes that are not valid; only valid ones belong in the order.
		if (zuq_user_part_is_valid(part))
			c.order.push_back(id);
	}
	return c;
}

TEST(CacheLoad, IoClassesComeBackAsStoredAndInTheirPriorityOrder)
{
	attached_cache a(options("ld-classes"));
	ASSERT_EQ(configure_classes(a), 0);
	classes stored = classes_of(a.cache);
	ASSERT_EQ(stored.order, (std::vector<uint32_t>{0, 3, 9}));
	ASSERT_EQ(a.stop(), 0);

	attached_cache b(reload(a, "ld-classes"));
	ASSERT_EQ(b.load(), 0);
	EXPECT_EQ(classes_of(b.cache).order, stored.order);
	zuq_io_class_info info;
	ASSERT_EQ(zuq_cache_io_class_get_info(b.cache, 3, &info), 0);
	EXPECT_STREQ(info.name, "three");
	EXPECT_EQ(info.priority, 200);
	EXPECT_EQ(info.cache_mode, zuq_cache_mode_wt);
}

/* The flush that ends a load writes what the load changed and leaves the
 * rest: either way the device then holds each segment as memory does,
 * also when the load moved a stored cleaning time that lies ahead of this
 * run's clock back to now. */
TEST(CacheLoad, TheDeviceHoldsWhatTheLoadLeftInMemory)
{
	for (bool ahead : {false, true}) {
		SCOPED_TRACE(ahead ? "a cleaning time ahead" : "as stored");
		attached_cache a(options("ld-same"));
		host_buffer buf(a.ctx, 4096);
		// Writes every second line of the first 32, 16 in all, in write-back mode so that the
		// cache holds dirty lines.
		for (uint64_t addr = 0; addr < 32 * 4096; addr += 2 * 4096)
			ASSERT_EQ(a.host_io(0, 0, ZUQ_WRITE, addr, 4096, buf.data), 0);
		zuq_cache_line_t ahead_line = 0;
		// The search has no upper bound: it relies on the writes above having left at least one
		// dirty line.
		while (!metadata_test_dirty(a.cache, ahead_line))
			ahead_line++;
		uint32_t later = (uint32_t)env_ticks_to_secs(env_get_tick_count()) + 100000;
		if (ahead)
			zuq_metadata_get_cleaning_policy(a.cache, ahead_line)->meta.alru.timestamp =
			        later;
		ASSERT_EQ(a.stop(), 0);

		attached_cache b(reload(a, "ld-same"));
		ASSERT_EQ(b.load(), 0);
		// An unchanged future stamp would equal later and fail. One moved back to now lies about
		// 100000 seconds below it, so the margin of 1000 leaves ample room for a slow run.
		EXPECT_LT(
		        zuq_metadata_get_cleaning_policy(b.cache, ahead_line)->meta.alru.timestamp,
		        later - 1000);
		auto *ctrl = static_cast<zuq_metadata_ctrl *>(b.cache->metadata.priv);
		for (auto id : {metadata_segment_cleaning, metadata_segment_sb_runtime,
		                metadata_segment_part_runtime, metadata_segment_core_runtime,
		                metadata_segment_lru, metadata_segment_collision,
		                metadata_segment_list_info, metadata_segment_hash}) {
			const zuq_metadata_raw &raw = ctrl->raw_desc[id];
			// Memory packs entries without the unused tail of a device page. With 12-byte entries,
			// for example, a page holds 341 of them, or 4092 bytes, so page 1 starts at 4092 in
			// memory but 4096 bytes further on the device. Only the entry bytes are compared.
			uint64_t page_bytes = (uint64_t)raw.entries_in_page * raw.entry_size;
			for (uint64_t page = 0; page < raw.ssd_pages; page++) {
				std::vector<uint8_t> stored = b.cache_disk->raw(
				        (raw.ssd_pages_offset + page) * 4096, page_bytes);
				ASSERT_EQ(memcmp(stored.data(),
				                 (const uint8_t *)raw.mem_pool + page * page_bytes,
				                 page_bytes),
				          0)
				        << zuq_metadata_segment_names[id] << " page " << page;
			}
		}
	}
}

TEST(CacheLoad, ForceIsRefusedAndTheVolumeIsLeftAlone)
{
	attached_cache_options o = options("ld-force");
	o.cores = 0;
	o.attach = false;
	attached_cache b(o);
	zuq_volume_t volume = b.new_device_volume();
	zuq_mngt_cache_attach_config cfg = b.attach_config(volume);
	cfg.force = true;
	mngt_result r;
	zuq_mngt_cache_load(b.cache, &cfg, mngt_result::end, &r);
	// The count is read straight after the call without waiting, so the refusal must complete
	// before the call returns, and exactly once.
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.error.load(), -ZUQ_ERR_INVAL);
	// No reads means the option was refused before the device was looked at.
	EXPECT_EQ(b.cache_disk->count(cache_bdev::ram_op::read), 0u);
	// After the refusal the volume still belongs to the caller, who destroys it.
	zuq_volume_destroy(volume);
}

TEST(CacheLoad, ADeviceWithoutMetadataIsRefused)
{
	attached_cache_options o = options("ld-empty");
	o.cores = 0;
	o.attach = false;
	attached_cache b(o);
	EXPECT_EQ(b.load(), -ZUQ_ERR_NO_METADATA);
	EXPECT_EQ(b.cache_disk->opened(), 0u);
	EXPECT_FALSE(zuq_cache_is_running(b.cache));
}

TEST(CacheLoad, ADeviceOfAnotherCacheIsRefused)
{
	attached_cache a(options("ld-mine"));
	ASSERT_EQ(a.stop(), 0);
	attached_cache b(reload(a, "ld-other"));
	EXPECT_EQ(b.load(), -ZUQ_ERR_CACHE_NAME_MISMATCH);
	EXPECT_EQ(b.cache_disk->opened(), 0u);
}

/* Its lines belong to no running cache: never brought back. */
TEST(CacheLoad, ADetachedDeviceIsRefused)
{
	attached_cache a(options("ld-detached"));
	// The status is set while a is running and a is not stopped afterwards, so the device still
	// carries it when b loads.
	set_status(a.cache, zuq_metadata_detached);
	attached_cache b(reload(a, "ld-detached"));
	EXPECT_EQ(b.load(), -ZUQ_ERR_INVAL);
	EXPECT_EQ(b.cache->conf_meta->core_count, 0u);
}

TEST(CacheLoad, StoredCoresThatAreNotOpenedComeBackInactive)
{
	attached_cache a(options("ld-inactive"));
	ASSERT_EQ(a.stop(), 0);
	attached_cache b(reload(a, "ld-inactive"));
	// The load succeeds without opening the core volumes. Both cores exist, are counted inactive
	// and mark the cache incomplete.
	ASSERT_EQ(b.load(false), 0);
	ASSERT_EQ(b.cores.size(), 2u);
	EXPECT_TRUE(env_bit_test(zuq_cache_state_incomplete, &b.cache->cache_state));
	EXPECT_EQ(b.cache->zuq_core_inactive_count, 2);
	for (zuq_core_t core : b.cores)
		EXPECT_FALSE(core->opened);
	EXPECT_EQ(a.core_disk(0).opened(), 0u);
}

/* A failed load: no core volume stays open, and the cache has the
 * configuration it was started with, so that an attach starts clean. */
struct failure {
	const char *name;
	// Runs on the running cache before it stops, so the altered configuration reaches the device
	// through an ordinary stop. Null means the stored metadata stays intact and a device write
	// fails instead.
	void (*spoil)(attached_cache &a);
	int error;
};

const failure failures[] = {
        {.name = "core count beside the bitmap",
         .spoil = [](attached_cache &a) { a.cache->conf_meta->core_count = 5; },
         .error = -ZUQ_ERR_START_CACHE_FAIL},
        {.name = "bitmap naming a core without a record",
         .spoil =
                 [](attached_cache &a) {
	                 env_bit_set(100, a.cache->conf_meta->valid_core_bitmap);
	                 // Raising the count from 2 to 3 keeps it in step with the bitmap, leaving the
	                 // missing record for core 100 as the only inconsistency.
	                 a.cache->conf_meta->core_count++;
                 },
         /* The metadata layer's own check refuses it first. */
         .error = -ZUQ_ERR_INVAL},
        {.name = "core name unterminated and empty",
         .spoil = [](attached_cache &a) { a.cores[0]->conf_meta->name[0] = 0; },
         .error = -ZUQ_ERR_START_CACHE_FAIL},
        {.name = "device write failing after the cores were opened",
         .spoil = nullptr,
         .error = -ZUQ_ERR_WRITE_CACHE},
};

TEST(CacheLoad, AFailedLoadClosesItsCoresAndRestoresTheStartConfiguration)
{
	for (const failure &f : failures) {
		SCOPED_TRACE(f.name);
		attached_cache a(options("ld-fail"));
		ASSERT_EQ(configure_classes(a), 0);
		if (f.spoil)
			f.spoil(a);
		ASSERT_EQ(a.stop(), 0);

		attached_cache b(reload(a, "ld-fail"));
		// Taken before the load, while b still has its starting classes. The device holds classes
		// 3 and 9 as well, so any left behind would show in the comparison.
		classes started = classes_of(b.cache);
		// Armed before the load, so the first write the load issues is the one that fails.
		if (!f.spoil)
			b.cache_disk->fail_nth(cache_bdev::ram_op::write, 1);
		EXPECT_EQ(b.load(), f.error);
		EXPECT_FALSE(zuq_cache_is_running(b.cache));
		EXPECT_EQ(a.core_disk(0).opened(), 0u);
		EXPECT_EQ(a.core_disk(1).opened(), 0u);
		EXPECT_EQ(b.cache_disk->opened(), 0u);
		EXPECT_EQ(b.cache->conf_meta->core_count, 0u);
		EXPECT_EQ(b.cache->conf_meta->valid_core_bitmap[0], 0u);
		EXPECT_FALSE(env_bit_test(zuq_cache_state_incomplete, &b.cache->cache_state));
		EXPECT_TRUE(classes_of(b.cache) == started) << "the device's IO classes stayed";

		b.cache_disk->clear_faults();
		// The disk still holds the metadata of a, so the attach is forced over it.
		b.opts.force = true;
		ASSERT_EQ(b.attach(), 0);
		EXPECT_EQ(b.cache->conf_meta->core_count, 0u);
		EXPECT_EQ(classes_of(b.cache).order, started.order);
		// Configuring the classes again shows that the failed load left the class list usable, not
		// just equal in content.
		EXPECT_EQ(configure_classes(b), 0);
		EXPECT_EQ(classes_of(b.cache).order, (std::vector<uint32_t>{0, 3, 9}));
	}
}

} // namespace
