/* A cache brought up the way a host brings it up, through the management
 * interface: started, given a management queue, attached to a RAM cache
 * device, given one core over a RAM volume; and stopped. Host I/O goes
 * through the core's front volume on a queue of the host stand-in. Free of
 * gtest, so that benchmarks use it too: every step returns its error. */
#ifndef MNGT_ROAD_H
#define MNGT_ROAD_H

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "bdev_ctx.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_mngt.h"

namespace test
{

struct road_options {
	zuq_cache_mode_t mode = zuq_cache_mode_wt;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	uint64_t cache_size = 48ull << 20;
	uint64_t core_size = 64ull << 20;
	bool metadata_volatile = false;
	/* No cleaning policy: dirty data stays until something else cleans. */
	bool disable_cleaner = false;
	/* The disks complete only when complete_one/complete_all is called. */
	bool deferred = false;
	std::string name = "cache1";
};

/* What a management call reported through its completion. */
struct road_result {
	int calls = 0;
	int error = INT_MIN;
	zuq_core_t core = nullptr;

	int outcome() const { return calls == 1 ? error : INT_MIN; }
};

class mngt_road
{
      public:
	mngt_road(zuq_ctx_t c, const road_options &o) : ctx(c), opts(o)
	{
		cache_bdev::ram_options cache_ro, core_ro;

		cache_ro.size = o.cache_size;
		cache_ro.deferred = o.deferred;
		core_ro.size = o.core_size;
		core_ro.deferred = o.deferred;
		core_name = o.name + "-core";
		device_name = o.name + "-dev";
		cache_disk = std::make_shared<cache_bdev::ram_disk>(cache_ro);
		core_disk = cache_bdev::ram_disk_create(core_name, core_ro);
	}

	~mngt_road() { cache_bdev::ram_disk_remove(core_name); }

	mngt_road(const mngt_road &) = delete;
	mngt_road &operator=(const mngt_road &) = delete;

	/* Runs the management queue and completes the disks' operations until
	 * nothing moves. Queues that run by themselves need no pumping. */
	void pump_mngt()
	{
		while (mngt.run() + cache_disk->complete_all() + core_disk->complete_all())
			;
	}

	/* Start, management queue, attach, core: 0 or the first failure. */
	int bring_up()
	{
		zuq_mngt_cache_config cfg;
		int result;

		memset(&cfg, 0, sizeof(cfg));
		strncpy(cfg.name, opts.name.c_str(), sizeof(cfg.name) - 1);
		cfg.cache_mode = opts.mode;
		cfg.promotion_policy = zuq_promotion_always;
		cfg.cache_line_size = opts.line_size;
		cfg.metadata_volatile = opts.metadata_volatile;
		cfg.backfill.max_queue_size = 65536;
		cfg.backfill.queue_unblock_size = 60000;

		result = zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr);
		if (result)
			return result;
		started = true;
		result = mngt.create(cache, cache_bdev::pump_queue::sync_mode::defer);
		if (result)
			return result;
		result = zuq_mngt_cache_set_mngt_queue(cache, mngt.queue);
		if (result)
			return result;
		result = attach();
		if (result)
			return result;
		return add_core();
	}

	int attach()
	{
		road_result r;
		zuq_mngt_cache_attach_config cfg;
		zuq_volume_uuid uuid;
		int result;

		memset(&cfg, 0, sizeof(cfg));
		uuid.size = device_name.size() + 1;
		uuid.data = device_name.data();
		result = zuq_ctx_volume_create(ctx, &cfg.device.volume, &uuid,
		                               cache_bdev::ram_volume_type_id);
		if (result)
			return result;
		cfg.device.volume_params = cache_disk.get();
		cfg.cache_line_size = opts.line_size;
		cfg.force = true;
		cfg.disable_cleaner = opts.disable_cleaner;
		zuq_mngt_cache_attach(cache, &cfg, _end, &r);
		pump_mngt();
		/* The cache opened its own volume on the device from this one. */
		zuq_volume_destroy(cfg.device.volume);
		return r.outcome();
	}

	int add_core()
	{
		road_result r;
		zuq_mngt_core_config cfg;

		memset(&cfg, 0, sizeof(cfg));
		strncpy(cfg.name, "core1", sizeof(cfg.name));
		cfg.uuid.size = core_name.size() + 1;
		cfg.uuid.data = core_name.data();
		cfg.volume_type = cache_bdev::ram_volume_type_id;
		cfg.seq_cutoff_threshold = 1024 * 1024;
		cfg.seq_cutoff_promotion_count = 8;
		zuq_mngt_cache_add_core(
		        cache, &cfg,
		        [](zuq_cache_t, zuq_core_t core, void *priv, int error) {
			        auto *res = static_cast<road_result *>(priv);
			        res->calls++;
			        res->error = error;
			        res->core = core;
		        },
		        &r);
		pump_mngt();
		core = r.core;
		return r.outcome();
	}

	/* Stops the cache once; its result. */
	int stop()
	{
		road_result r;

		if (!started)
			return 0;
		started = false;
		zuq_mngt_cache_stop(cache, _end, &r);
		pump_mngt();
		mngt.put();
		return r.outcome();
	}

	zuq_volume_t front() const { return zuq_core_get_front_volume(core); }

	zuq_ctx_t ctx;
	road_options opts;
	std::string core_name;
	std::string device_name;
	std::shared_ptr<cache_bdev::ram_disk> cache_disk;
	std::shared_ptr<cache_bdev::ram_disk> core_disk;
	cache_bdev::pump_queue mngt;
	zuq_cache_t cache = nullptr;
	zuq_core_t core = nullptr;
	bool started = false;

      private:
	static void _end(zuq_cache_t, void *priv, int error)
	{
		auto *res = static_cast<road_result *>(priv);
		res->calls++;
		res->error = error;
	}
};

} // namespace test

#endif /* MNGT_ROAD_H */
