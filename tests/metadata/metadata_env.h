/* Fixture of the metadata tests: a cache object with its fixed-size
 * metadata and a management queue pumped by the test thread, and a cache
 * device on a RAM disk (optionally with atomic writes) that can be attached
 * and detached. A second fixture on the same disk stands for the next start
 * of the cache. */
#ifndef TESTS_METADATA_ENV_H
#define TESTS_METADATA_ENV_H

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atomic_volume.h"
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_io.h"
#include "metadata/metadata_segment.h"
#include "test_host.h"
#include "mngt/zuq_mngt_common.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace metadata_test
{

struct meta_options {
	/* The size the layout is given. */
	uint64_t device_size = 64ull << 20;
	/* The memory behind the RAM disk, when only its metadata area is
	 * used: 0 for all of device_size. */
	uint64_t disk_bytes = 0;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	bool cleaner_disabled = false;
	bool is_volatile = false;
	bool atomic = false;
	/* The disk's volatile write cache, emptied by a power cut. */
	bool volatile_cache = false;
	uint32_t max_io_size = 1u << 20;
	std::string name = "cache1";
	/* An existing disk: the fixture is the next start of its cache. */
	std::shared_ptr<cache_bdev::ram_disk> disk;
};

/* Every context used here knows the atomic test type too. */
class meta_host : public test::host_ctx
{
      public:
	meta_host() : test::host_ctx(true, log_crit)
	{
		EXPECT_EQ(zuq_ctx_register_volume_type(ctx, atomic_volume_type_id,
		                                       &atomic_volume_properties()),
		          0);
	}
};

class meta_cache
{
      public:
	meta_cache(zuq_ctx_t ctx, const meta_options &o) : options(o), uuid(o.name + "-dev")
	{
		if (options.disk) {
			disk = options.disk;
		} else {
			cache_bdev::ram_options ro;
			ro.size = options.disk_bytes ? options.disk_bytes : options.device_size;
			ro.volatile_cache = options.volatile_cache;
			ro.max_io_size = options.max_io_size;
			disk = std::make_shared<cache_bdev::ram_disk>(ro);
		}

		cache = (zuq_cache_t)env_vzalloc(sizeof(*cache));
		cache->owner = ctx;
		zuq_ctx_get(ctx);
		EXPECT_EQ(zuq_refcnt_inc(&cache->refcnt.cache), 1);
		EXPECT_EQ(zuq_cache_io_queues_init(cache), 0);
		/* The last put destroys it, as start makes it. */
		EXPECT_EQ(zuq_mngt_cache_lock_init(cache), 0);
		cache->metadata.is_volatile = options.is_volatile;
		init_result = zuq_metadata_init(cache, options.line_size);
		if (init_result)
			return;
		EXPECT_EQ(zuq_cache_set_name(cache, options.name.c_str(), ZUQ_CACHE_NAME_SIZE), 0);
		/* What cache start stores. */
		cache->conf_meta->metadata_version = METADATA_VERSION;
		cache->conf_meta->cleaning_policy_type =
		        options.cleaner_disabled ? zuq_cleaning_nop : zuq_cleaning_alru;
		EXPECT_EQ(zuq_queue_create(cache, &cache->mngt_queue, &queue_ops), 0);
	}

	~meta_cache()
	{
		if (cache->device)
			detach();
		if (cache->mngt_queue)
			zuq_queue_put(cache->mngt_queue);
		zuq_mngt_cache_put(cache);
		if (options.atomic && disk.use_count() == 1)
			atomic_forget(disk.get());
	}

	meta_cache(const meta_cache &) = delete;
	meta_cache &operator=(const meta_cache &) = delete;

	/* The device record and its open volume, without metadata. */
	void open_device()
	{
		uint8_t type_id =
		        options.atomic ? atomic_volume_type_id : cache_bdev::ram_volume_type_id;

		cache->device = (struct zuq_cache_device *)env_vzalloc(sizeof(*cache->device));
		ASSERT_EQ(zuq_volume_init(&cache->device->volume,
		                          zuq_ctx_get_volume_type(cache->owner, type_id),
		                          &uuid.uuid, true),
		          0);
		ASSERT_EQ(zuq_volume_open(&cache->device->volume, disk.get()), 0);
		cache->device->volume.cache = cache;
	}

	/* open_device and the per-line metadata; returns the variable stage's
	 * result. */
	int attach()
	{
		open_device();
		int result = zuq_metadata_init_variable_size(
		        cache, options.device_size, options.line_size, options.cleaner_disabled);
		attached = result == 0;
		return result;
	}

	/* attach and the initial per-line contents of a new cache. */
	int attach_new()
	{
		int result = attach();
		if (result)
			return result;
		zuq_metadata_init_hash_table(cache);
		zuq_metadata_init_collision(cache);
		return 0;
	}

	void detach()
	{
		if (attached)
			zuq_metadata_deinit_variable_size(cache);
		attached = false;
		zuq_volume_close(&cache->device->volume);
		zuq_volume_deinit(&cache->device->volume);
		env_vfree(cache->device);
		cache->device = nullptr;
	}

	/* Runs one asynchronous metadata operation to its completion on the
	 * test thread; INT_MIN when it did not complete exactly once. */
	int run(const std::function<void(zuq_metadata_end_t, void *)> &start)
	{
		struct result {
			int calls = 0;
			int error = INT_MIN;
		} r;
		start(
		        [](void *priv, int error) {
			        auto *res = static_cast<result *>(priv);
			        res->calls++;
			        res->error = error;
		        },
		        &r);
		pump();
		return r.calls == 1 ? r.error : INT_MIN;
	}

	void pump()
	{
		for (;;) {
			bool progress = false;
			while (zuq_queue_pending_io(cache->mngt_queue)) {
				zuq_queue_run_single(cache->mngt_queue);
				progress = true;
			}
			if (disk->complete_all())
				progress = true;
			if (!progress)
				return;
		}
	}

	int flush_all()
	{
		return run([&](zuq_metadata_end_t c, void *p) {
			zuq_metadata_flush_all(cache, c, p);
		});
	}
	int load_all()
	{
		return run(
		        [&](zuq_metadata_end_t c, void *p) { zuq_metadata_load_all(cache, c, p); });
	}
	int load_recovery()
	{
		return run([&](zuq_metadata_end_t c, void *p) {
			zuq_metadata_load_recovery(cache, c, p);
		});
	}
	int flush_superblock()
	{
		return run([&](zuq_metadata_end_t c, void *p) {
			zuq_metadata_flush_superblock(cache, c, p);
		});
	}
	int load_superblock()
	{
		return run([&](zuq_metadata_end_t c, void *p) {
			zuq_metadata_load_superblock(cache, c, p);
		});
	}
	int load_superblock_recovery()
	{
		return run([&](zuq_metadata_end_t c, void *p) {
			zuq_metadata_load_superblock_recovery(cache, c, p);
		});
	}
	int set_shutdown_status(enum zuq_metadata_shutdown_status status)
	{
		return run([&](zuq_metadata_end_t c, void *p) {
			zuq_metadata_set_shutdown_status(cache, status, c, p);
		});
	}

	struct zuq_metadata_ctrl *ctrl() const
	{
		return (struct zuq_metadata_ctrl *)cache->metadata.priv;
	}
	struct zuq_metadata_raw *raw(enum zuq_metadata_segment_id id) const
	{
		return &ctrl()->raw_desc[id];
	}
	uint8_t *mem(enum zuq_metadata_segment_id id) const { return (uint8_t *)raw(id)->mem_pool; }
	size_t mem_size(enum zuq_metadata_segment_id id) const { return raw(id)->mem_pool_limit; }

	meta_options options;
	test::str_uuid uuid;
	std::shared_ptr<cache_bdev::ram_disk> disk;
	zuq_cache_t cache = nullptr;
	int init_result = 0;
	bool attached = false;

      private:
	static void kick(zuq_queue_t) {}
	static void stop(zuq_queue_t) {}
	static constexpr zuq_queue_ops queue_ops = {
	        .kick = kick, .kick_sync = nullptr, .stop = stop};
};

} // namespace metadata_test

#endif /* TESTS_METADATA_ENV_H */
