/* The fixture of the hit benchmarks: a cache with one core per benchmark
 * thread on RAM volumes, the first lines of each cached, and beside each
 * core a raw RAM volume of its own for the baseline. */
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>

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
#include "metadata/metadata_collision.h"

namespace bench
{

constexpr uint32_t io_size = 4096;
constexpr uint64_t device_size = 128ull << 20;
/* The first core: misses cycle through more lines than the cache holds. */
constexpr uint64_t core_size = 256ull << 20;
/* Lines each thread reads on its own core, all cached. Their bytes stay in
 * the CPU's caches, as a device's DMA would leave them, so that the copy
 * of a cold line (about ten times a warm one here) does not hide the costs
 * the engine adds and does not vary with what else runs on the machine. */
constexpr uint64_t hit_lines = 64;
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
	/* Volatile metadata makes adding cores cheap (no superblock write);
	 * read hits do not touch it. */
	explicit hit_bench(bool metadata_volatile = false)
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
		cc.metadata_volatile = metadata_volatile;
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

		for (unsigned t = 0; t < max_threads; t++)
			add_core(t);
		core = cores[0];
		raw = raws[0];

		for (auto &d : data) {
			d = ctx_data_alloc(ctx, io_size / 4096);
			check(d);
		}

		/* A cache in use is full, and the lines a thread hits again and
		 * again sit in the hot half of their lists: fill the cache with
		 * other lines of the first core, then read the hit lines, so
		 * that what ran before does not change what a hit costs. */
		fill_lines = zuq_metadata_collision_table_entries(cache);
		for (uint64_t i = hit_lines; i < hit_lines + fill_lines; i++)
			one_io(front(0), 0, i * io_size);
		for (unsigned t = 0; t < max_threads; t++) {
			for (uint64_t i = 0; i < hit_lines; i++)
				one_io(front(t), t, i * io_size);
		}
	}

	/* Thread t's core and, beside it, its raw RAM volume. */
	void add_core(unsigned t)
	{
		cache_bdev::ram_options ro;
		ro.size = t ? hit_lines * io_size : core_size;
		std::string name = "bench-core" + std::to_string(t);
		core_disks[t] = cache_bdev::ram_disk_create(name, ro);
		zuq_mngt_core_config kc;
		memset(&kc, 0, sizeof(kc));
		snprintf(kc.name, sizeof(kc.name), "core%u", t);
		core_uuid_text[t] = name;
		kc.uuid.data = core_uuid_text[t].data();
		kc.uuid.size = core_uuid_text[t].size() + 1;
		kc.volume_type = cache_bdev::ram_volume_type_id;
		kc.seq_cutoff_threshold = 1024 * 1024;
		kc.seq_cutoff_promotion_count = 8;
		lock();
		mngt_done k;
		zuq_mngt_cache_add_core(cache, &kc, mngt_done::core_end, &k);
		run(k);
		zuq_mngt_cache_unlock(cache);
		cores[t] = k.core;
		env_atomic_set(&cores[t]->conf_meta->seq_cutoff_policy,
		               zuq_seq_cutoff_policy_never);

		ro.size = hit_lines * io_size;
		raw_disks[t] = std::make_unique<cache_bdev::ram_disk>(ro);
		raw_uuid_text[t] = "raw" + std::to_string(t);
		zuq_volume_uuid uuid{raw_uuid_text[t].size() + 1, raw_uuid_text[t].data()};
		check(!zuq_ctx_volume_create(ctx, &raws[t], &uuid, cache_bdev::ram_volume_type_id));
		check(!zuq_volume_open(raws[t], raw_disks[t].get()));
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

	zuq_volume_t front(unsigned t = 0) const { return zuq_core_get_front_volume(cores[t]); }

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
			one_io(raw, 0, uint64_t(i) % hit_lines * io_size);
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
	std::shared_ptr<cache_bdev::ram_disk> core_disks[max_threads];
	std::unique_ptr<cache_bdev::ram_disk> raw_disks[max_threads];
	char device_uuid_text[10] = "bench-dev";
	zuq_volume_uuid device_uuid{sizeof(device_uuid_text), device_uuid_text};
	std::string core_uuid_text[max_threads];
	std::string raw_uuid_text[max_threads];
	zuq_core_t cores[max_threads] = {};
	zuq_volume_t raws[max_threads] = {};
	/* Lines of the first core read to fill the cache, after the hit lines. */
	uint64_t fill_lines = 0;
	/* Thread 0's. */
	zuq_core_t core = nullptr;
	zuq_volume_t raw = nullptr;
	ctx_data_t *data[max_threads] = {};
};

} // namespace bench
