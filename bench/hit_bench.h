/* The fixture of the hit benchmarks: a cache with one core on RAM volumes,
 * its first lines cached, and a raw RAM volume beside it for the baseline. */
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bdev_ctx.h"
#include "bdev_logger.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_io.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"

namespace bench
{

constexpr uint32_t io_size = 4096;
constexpr uint64_t device_size = 128ull << 20;
constexpr uint64_t core_size = 256ull << 20;
/* Lines read by the hit benchmarks: all cached. */
constexpr uint64_t hit_lines = 4096;
constexpr int baseline_ops = 200000;

void check(bool ok)
{
	if (!ok)
		abort();
}

struct mngt_done {
	int calls = 0;
	int error = 0;
	zuq_core_t core = nullptr;
	static void end(zuq_cache_t, void *priv, int error)
	{
		auto *d = static_cast<mngt_done *>(priv);
		d->calls++;
		d->error = error;
	}
	static void core_end(zuq_cache_t, zuq_core_t core, void *priv, int error)
	{
		auto *d = static_cast<mngt_done *>(priv);
		d->calls++;
		d->error = error;
		d->core = core;
	}
};

/* A write-through cache on RAM volumes brought up through the management
 * interface, with one queue per benchmark thread whose kick_sync runs the
 * request in the pushing thread. */
template <unsigned max_threads> struct hit_bench {
	hit_bench()
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		check(!zuq_ctx_create(&ctx, &cfg));
		check(!cache_bdev::ctx_register_volume_types(ctx));

		zuq_mngt_cache_config cc;
		memset(&cc, 0, sizeof(cc));
		strcpy(cc.name, "bench");
		cc.cache_mode = zuq_cache_mode_wt;
		cc.promotion_policy = zuq_promotion_always;
		cc.cache_line_size = zuq_cache_line_size_4;
		cc.metadata_volatile = false;
		cc.backfill.max_queue_size = 65536;
		cc.backfill.queue_unblock_size = 60000;
		check(!zuq_mngt_cache_start(ctx, &cache, &cc, nullptr));
		check(!mngt.create(cache, cache_bdev::pump_queue::sync_mode::inline_));
		check(!zuq_mngt_cache_set_mngt_queue(cache, mngt.queue));
		for (auto &q : queues)
			check(!q.create(cache, cache_bdev::pump_queue::sync_mode::inline_));

		cache_bdev::ram_options ro;
		ro.size = device_size;
		device_disk = std::make_unique<cache_bdev::ram_disk>(ro);
		zuq_volume_t volume = nullptr;
		check(!zuq_ctx_volume_create(ctx, &volume, &device_uuid,
		                             cache_bdev::ram_volume_type_id));
		zuq_mngt_cache_attach_config ac;
		memset(&ac, 0, sizeof(ac));
		ac.device.volume = volume;
		ac.device.volume_params = device_disk.get();
		ac.force = true;
		lock();
		mngt_done d;
		zuq_mngt_cache_attach(cache, &ac, mngt_done::end, &d);
		run(d);
		zuq_mngt_cache_unlock(cache);
		zuq_volume_destroy(volume);

		ro.size = core_size;
		core_disk = cache_bdev::ram_disk_create("bench-core", ro);
		zuq_mngt_core_config kc;
		memset(&kc, 0, sizeof(kc));
		strcpy(kc.name, "core0");
		kc.uuid = core_uuid;
		kc.volume_type = cache_bdev::ram_volume_type_id;
		kc.seq_cutoff_threshold = 1024 * 1024;
		kc.seq_cutoff_promotion_count = 8;
		lock();
		mngt_done k;
		zuq_mngt_cache_add_core(cache, &kc, mngt_done::core_end, &k);
		run(k);
		zuq_mngt_cache_unlock(cache);
		core = k.core;
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);

		ro.size = hit_lines * io_size;
		raw_disk = std::make_unique<cache_bdev::ram_disk>(ro);
		check(!zuq_ctx_volume_create(ctx, &raw, &raw_uuid, cache_bdev::ram_volume_type_id));
		check(!zuq_volume_open(raw, raw_disk.get()));

		for (auto &d : data) {
			d = ctx_data_alloc(ctx, io_size / 4096);
			check(d);
		}

		for (uint64_t i = 0; i < hit_lines; i++)
			one_io(front(), 0, i * io_size);
	}

	/* The management write lock, which a host holds around each call. */
	void lock()
	{
		mngt_done d;
		zuq_mngt_cache_lock(cache, mngt_done::end, &d);
		run(d);
	}

	/* Management work runs on the I/O queues too. */
	void run(const mngt_done &d)
	{
		while (!d.calls) {
			mngt.run();
			for (auto &q : queues)
				q.run();
		}
		check(d.error == 0);
	}

	zuq_volume_t front() const { return zuq_core_get_front_volume(core); }

	static void end(zuq_io *io, int error) { *static_cast<int *>(io->priv1) = error; }

	/* One read, completed before it returns. */
	void one_io(zuq_volume_t volume, unsigned t, uint64_t addr)
	{
		int error = 1;
		zuq_io *io =
		        zuq_volume_new_io(volume, queues[t].queue, addr, io_size, ZUQ_READ, 0, 0);

		check(io);
		check(!zuq_io_set_data(io, data[t], 0));
		zuq_io_set_cmpl(io, &error, nullptr, end);
		zuq_volume_submit_io(io);
		queues[t].run();
		zuq_io_put(io);
		check(error == 0);
	}

	/* Nanoseconds per read straight on the RAM volume. */
	double baseline_ns()
	{
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < baseline_ops; i++)
			one_io(raw, 0, uint64_t(i % hit_lines) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		return d.count() / baseline_ops;
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	cache_bdev::pump_queue mngt;
	cache_bdev::pump_queue queues[max_threads];
	std::unique_ptr<cache_bdev::ram_disk> device_disk;
	std::shared_ptr<cache_bdev::ram_disk> core_disk;
	std::unique_ptr<cache_bdev::ram_disk> raw_disk;
	char device_uuid_text[10] = "bench-dev";
	zuq_volume_uuid device_uuid{sizeof(device_uuid_text), device_uuid_text};
	char core_uuid_text[11] = "bench-core";
	zuq_volume_uuid core_uuid{sizeof(core_uuid_text), core_uuid_text};
	char raw_uuid_text[4] = "raw";
	zuq_volume_uuid raw_uuid{sizeof(raw_uuid_text), raw_uuid_text};
	zuq_volume_t raw = nullptr;
	zuq_core_t core = nullptr;
	ctx_data_t *data[max_threads] = {};
};

} // namespace bench
