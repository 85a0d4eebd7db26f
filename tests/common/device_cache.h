/* Layer 3 of the cache fixtures (see cache_fixtures.h): the layer-2 cache
 * with a cache device on a RAM disk of the host stand-in (fault injection,
 * power cut, operation log, raw access) and two queues, management and
 * I/O, pumped by the test thread or run by runner threads. attach() lays
 * out and allocates the per-line metadata on the device, as an attach does
 * before it writes anything; run() drives one asynchronous metadata
 * operation to its end. A second fixture given the first one's disk is the
 * next start of the same cache. No kick_sync is offered, so a push never
 * runs a request inline. */
#ifndef TEST_DEVICE_CACHE_H
#define TEST_DEVICE_CACHE_H

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "bdev_queue.h"
#include "cache_fixture.h"
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_io.h"
#include "metadata/metadata_segment.h"
#include "mpool.h"
#include "test_host.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"

namespace test
{

/* The cache device of a fixture: a RAM disk and the device record with
 * its volume open on it. */
struct cache_device {
	explicit cache_device(std::shared_ptr<cache_bdev::ram_disk> d,
	                      const std::string &name = "cache-dev")
	    : disk(std::move(d)), uuid(name)
	{
	}
	cache_device(const cache_device &) = delete;

	int open(zuq_cache_t cache, uint8_t volume_type = cache_bdev::ram_volume_type_id)
	{
		int result;

		cache->device =
		        static_cast<zuq_cache_device *>(env_vzalloc(sizeof(zuq_cache_device)));
		if (!cache->device)
			return -ZUQ_ERR_NO_MEM;
		result = zuq_volume_init(&cache->device->volume,
		                         zuq_ctx_get_volume_type(cache->owner, volume_type),
		                         &uuid.uuid, true);
		if (!result)
			result = zuq_volume_open(&cache->device->volume, disk.get());
		cache->device->volume.cache = cache;
		return result;
	}

	static void close(zuq_cache_t cache)
	{
		zuq_volume_close(&cache->device->volume);
		zuq_volume_deinit(&cache->device->volume);
		env_vfree(cache->device);
		cache->device = nullptr;
	}

	std::shared_ptr<cache_bdev::ram_disk> disk;
	str_uuid uuid;
};

struct device_options {
	std::string name = "cache1";
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	/* Metadata kept only in memory. */
	bool is_volatile = false;
	bool cleaner_disabled = false;
	/* The size the metadata layout is given. */
	uint64_t device_size = 64ull << 20;
	/* The memory behind the RAM disk, when only its metadata area is
	 * used: 0 for all of device_size. */
	uint64_t disk_bytes = 0;
	/* The disk's volatile write cache, emptied by a power cut. */
	bool volatile_cache = false;
	/* Disk completions wait for complete_one() / complete_all(). */
	bool deferred = false;
	uint32_t max_io_size = 1u << 20;
	/* I/O above max_io_size fails, as on a device that enforces it. */
	bool refuse_oversize = false;
	/* An existing disk: the fixture is the next start of its cache. */
	std::shared_ptr<cache_bdev::ram_disk> disk = nullptr;
	/* The device's volume type: a test type over the same RAM disk. */
	uint8_t volume_type = cache_bdev::ram_volume_type_id;
	/* Runner threads per queue; 0: the test pumps the queues. */
	unsigned runners = 0;
	/* The device is opened at start; else by open_device() or attach(). */
	bool open = true;
	/* As after an attach; a failed metadata write clears it. */
	bool running = true;
	/* The context to start in; nullptr: one of the fixture's own. */
	zuq_ctx_t ctx = nullptr;
};

class device_cache
{
      public:
	explicit device_cache(const device_options &o = {})
	    : options(o), device(o.disk ? o.disk : new_disk(o), o.name + "-dev"), disk(device.disk),
	      threaded(o.runners > 0)
	{
		/* The fixture holds its disk once, so that its last holder is known. */
		options.disk = nullptr;
		if (!o.ctx)
			own_host = std::make_unique<host_ctx>();
		ctx = o.ctx ? o.ctx : own_host->ctx;

		init_result = cache_fixture_start(ctx, o.name.c_str(), o.line_size, &cache,
		                                  o.is_volatile);
		if (init_result)
			return;
		if (o.cleaner_disabled)
			__set_cleaning_policy(cache, zuq_cleaning_nop);
		if (o.running) {
			env_bit_clear(zuq_cache_state_initializing, &cache->cache_state);
			env_bit_set(zuq_cache_state_running, &cache->cache_state);
		}

		if (o.open)
			open_device();
		if (threaded) {
			EXPECT_EQ(mngt_threads.create(cache, o.runners), 0);
			EXPECT_EQ(io_threads.create(cache, o.runners), 0);
			mngt_queue = mngt_threads.queue;
			io_queue = io_threads.queue;
		} else {
			EXPECT_EQ(mngt_pump.create(cache, cache_bdev::pump_queue::sync_mode::none),
			          0);
			EXPECT_EQ(io_pump.create(cache, cache_bdev::pump_queue::sync_mode::none),
			          0);
			mngt_queue = mngt_pump.queue;
			io_queue = io_pump.queue;
		}
		cache->mngt_queue = mngt_queue;
	}

	virtual ~device_cache() { teardown(); }

	/* Stops the cache and closes the device; the disk stays. */
	void teardown()
	{
		if (!cache)
			return;
		if (!threaded)
			settle();
		if (cache->device)
			detach();
		cache->mngt_queue = nullptr;
		mngt_threads.put();
		io_threads.put();
		mngt_pump.put();
		io_pump.put();
		cache_fixture_stop(cache);
		cache = nullptr;
	}

	device_cache(const device_cache &) = delete;
	device_cache &operator=(const device_cache &) = delete;

	host_ctx &host() const { return *own_host; }

	/* The device record and its open volume, without metadata. */
	void open_device()
	{
		if (!cache->device) {
			ASSERT_EQ(device.open(cache, options.volume_type), 0);
		}
	}

	/* open_device and the per-line metadata; the variable stage's result. */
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
		cache_device::close(cache);
	}

	/* Runs both queues until they are empty; the number of requests run. */
	unsigned pump()
	{
		unsigned n = 0, step;

		do {
			step = mngt_pump.run() + io_pump.run();
			n += step;
		} while (step);
		return n;
	}

	/* Runs queues and completes deferred disk I/O until nothing moves. */
	void settle()
	{
		while (pump() + disk->complete_all())
			;
	}

	/* Runs one asynchronous metadata operation to its end on the test
	 * thread; INT_MIN when it did not end exactly once. */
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
		settle();
		return r.calls == 1 ? r.error : INT_MIN;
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

	bool running() const { return env_bit_test(zuq_cache_state_running, &cache->cache_state); }

	/* Every batch of the context's metadata-I/O pool has come back. */
	bool mio_pool_full() const
	{
		env_mpool *mp = ctx->resources.mio;

		for (uint32_t i = 0; i < ENV_MPOOL_MAX; i++) {
			env_allocator *a = mp->allocator[i];
			if (a && vrex_mempool_count(a->mempool) != a->element_count)
				return false;
		}
		return true;
	}

	/* The host's data buffers in use, leaving out those the metadata I/O
	 * keeps for reuse. */
	long buffers_in_use() const
	{
		return cache_bdev::data_live_count() - long(zuq_metadata_io_buffers_kept(ctx));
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

	device_options options;
	std::unique_ptr<host_ctx> own_host;
	zuq_ctx_t ctx = nullptr;
	cache_device device;
	std::shared_ptr<cache_bdev::ram_disk> &disk;
	bool threaded;
	cache_bdev::pump_queue mngt_pump, io_pump;
	cache_bdev::thread_queue mngt_threads, io_threads;
	zuq_cache_t cache = nullptr;
	zuq_queue_t mngt_queue = nullptr;
	zuq_queue_t io_queue = nullptr;
	int init_result = 0;
	bool attached = false;

      private:
	static std::shared_ptr<cache_bdev::ram_disk> new_disk(const device_options &o)
	{
		cache_bdev::ram_options ro;

		ro.size = o.disk_bytes ? o.disk_bytes : o.device_size;
		ro.volatile_cache = o.volatile_cache;
		ro.deferred = o.deferred;
		ro.max_io_size = o.max_io_size;
		ro.refuse_oversize = o.refuse_oversize;
		return std::make_shared<cache_bdev::ram_disk>(ro);
	}
};

} // namespace test

#endif /* TEST_DEVICE_CACHE_H */
