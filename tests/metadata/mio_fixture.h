/* A cache for metadata I/O: a context, a started cache with a cache device
 * on a RAM disk, and two queues (management and I/O) run either by hand or
 * by runner threads of the host stand-in. */
#ifndef MIO_FIXTURE_H
#define MIO_FIXTURE_H

#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "bdev_queue.h"
#include "cache_fixture.h"
#include "test_host.h"

#include "metadata/metadata_io.h"
#include "mpool.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"

namespace mio_test
{

inline cache_bdev::ram_options ram_opts(uint64_t size = 64ull << 20,
                                        uint32_t max_io_size = 1u << 20, bool deferred = false)
{
	cache_bdev::ram_options o;
	o.size = size;
	o.max_io_size = max_io_size;
	o.deferred = deferred;
	return o;
}

/* A started cache with a cache device on a RAM disk and two queues: the
 * management queue and an I/O queue. With runners, each queue has that many
 * runner threads; else the test pumps them. No kick_sync is offered, so a
 * push never runs a request inline. */
class test_cache
{
      public:
	explicit test_cache(const cache_bdev::ram_options &opts = ram_opts(), unsigned runners = 0)
	    : disk(std::make_shared<cache_bdev::ram_disk>(opts)), uuid("cache-dev"),
	      threaded(runners > 0)
	{
		zuq_ctx_t ctx = host.ctx;

		EXPECT_EQ(test::cache_fixture_start(ctx, "cache1", zuq_cache_line_size_4, &cache),
		          0);
		cache->device =
		        static_cast<zuq_cache_device *>(env_vzalloc(sizeof(zuq_cache_device)));
		EXPECT_EQ(zuq_volume_init(
		                  &cache->device->volume,
		                  zuq_ctx_get_volume_type(ctx, cache_bdev::ram_volume_type_id),
		                  &uuid.uuid, true),
		          0);
		EXPECT_EQ(zuq_volume_open(&cache->device->volume, disk.get()), 0);
		env_bit_clear(zuq_cache_state_initializing, &cache->cache_state);
		env_bit_set(zuq_cache_state_running, &cache->cache_state);

		if (threaded) {
			EXPECT_EQ(mngt_threads.create(cache, runners), 0);
			EXPECT_EQ(io_threads.create(cache, runners), 0);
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

	~test_cache()
	{
		if (!threaded)
			settle();
		cache->mngt_queue = nullptr;
		mngt_threads.put();
		io_threads.put();
		mngt_pump.put();
		io_pump.put();

		zuq_volume_close(&cache->device->volume);
		zuq_volume_deinit(&cache->device->volume);
		env_vfree(cache->device);
		cache->device = nullptr;
		test::cache_fixture_stop(cache);
	}

	test_cache(const test_cache &) = delete;
	test_cache &operator=(const test_cache &) = delete;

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

	bool running() const { return env_bit_test(zuq_cache_state_running, &cache->cache_state); }

	/* Every batch of the context's pool has come back. */
	bool mio_pool_full() const
	{
		env_mpool *mp = host.ctx->resources.mio;

		for (uint32_t i = 0; i < ENV_MPOOL_MAX; i++) {
			env_allocator *a = mp->allocator[i];
			if (a && vrex_mempool_count(a->mempool) != a->element_count)
				return false;
		}
		return true;
	}

	test::host_ctx host;
	std::shared_ptr<cache_bdev::ram_disk> disk;
	test::str_uuid uuid;
	bool threaded;
	cache_bdev::pump_queue mngt_pump, io_pump;
	cache_bdev::thread_queue mngt_threads, io_threads;
	zuq_cache_t cache = nullptr;
	zuq_queue_t mngt_queue = nullptr;
	zuq_queue_t io_queue = nullptr;
};

/* Counts the calls of a completion and keeps the last error. */
struct counted_end {
	std::atomic<int> calls{0};
	std::atomic<int> error{INT_MIN};

	void done(int e)
	{
		error.store(e);
		calls.fetch_add(1);
	}

	static void metadata_end(void *priv, int e) { static_cast<counted_end *>(priv)->done(e); }

	static void io_end(zuq_cache_t, void *priv, int e)
	{
		static_cast<counted_end *>(priv)->done(e);
	}
};

} // namespace mio_test

#endif /* MIO_FIXTURE_H */
