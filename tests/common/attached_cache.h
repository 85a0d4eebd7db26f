/* Layer 5 of the cache fixtures (see cache_fixtures.h): a cache on the real
 * road, started through the management interface, a RAM (or file) volume
 * attached as its device, cores added, and stopped again, with its queues
 * run by the host's runner threads or by the deterministic pump.
 * Management calls are waited for here. */
#ifndef ATTACHED_CACHE_H
#define ATTACHED_CACHE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdev_cleaner.h"
#include "bdev_ctx.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "cleaning/cleaning_ops.h"
#include "started_cache.h"
#include "test_host.h"
#include "vrex/env.h"
#include "zuq/cleaning/acp.h"
#include "zuq/cleaning/alru.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_queue.h"
#include "zuq_queue_priv.h"

namespace test
{

/* Names unique in the process, for RAM disks found by uuid. */
inline std::string unique_name(const std::string &prefix)
{
	static std::atomic<unsigned> next{0};
	return prefix + "-" + std::to_string(next.fetch_add(1));
}

struct attached_cache_options {
	zuq_cache_mode_t cache_mode = zuq_cache_mode_wt;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	uint64_t device_size = 48ull << 20;
	int cores = 0;
	uint64_t core_size = 16ull << 20;
	/* Runner threads; else the pump, run by wait(). */
	bool threads = false;
	int io_queues = 1;
	/* Runner threads of each I/O queue: with two, a request a runner queued
	 * on its lines may be resumed on the other one while the first is still
	 * at it, as completion threads do in a real host. */
	unsigned io_runners = 2;
	bool attach = true;
	bool metadata_volatile = false;
	bool disable_cleaner = false;
	bool force = false;
	/* The device's disk, to reuse one across caches; else a new one. */
	std::shared_ptr<cache_bdev::ram_disk> disk;
	/* Cache device and cores in files of this directory instead of RAM. */
	std::string files_dir;
	/* The cleaner's driver: on a queue of its own, run by drain_dirty(). */
	bool cleaner = false;
	/* The device's writes are volatile until flushed; power_cut() drops
	 * the rest. */
	bool volatile_cache = false;
	/* The cache's name; else a unique one. A load needs the stored name. */
	std::string name;
	/* The device on an atomic RAM disk (per-sector records), whose
	 * discard reads back zeros or leaves the sectors as they were. */
	bool atomic = false;
	bool discard_zeroes = true;
	/* Of the attach configuration. */
	bool perform_test = false;
	bool discard_on_start = false;
};

class attached_cache
{
      public:
	explicit attached_cache(const attached_cache_options &o = {}) : opts(o)
	{
		ctx = host.ctx;
		zuq_mngt_cache_config cfg = cache_config("c", o.cache_mode);
		std::string name = o.name.empty() ? unique_name("c") : o.name;
		memcpy(cfg.name, name.c_str(), name.size() + 1);
		cfg.cache_line_size = o.line_size;
		cfg.metadata_volatile = o.metadata_volatile;
		EXPECT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), 0);
		if (!cache)
			return;

		mngt_queue = new_queue(1, false);
		EXPECT_EQ(zuq_mngt_cache_set_mngt_queue(cache, mngt_queue), 0);
		for (int i = 0; i < o.io_queues; i++)
			io_queues.push_back(new_queue(o.io_runners));
		if (o.cleaner) {
			cleaner_queue = new_queue(1);
			cache_bdev::cleaner_configure(cache, cleaner_queue,
			                              cache_bdev::cleaner_mode::manual);
		}

		cache_ram.size = o.device_size;
		cache_ram.atomic = o.atomic;
		cache_ram.discard_zeroes = o.discard_zeroes;
		cache_ram.volatile_cache = o.volatile_cache;
		cache_disk = o.disk ? o.disk : std::make_shared<cache_bdev::ram_disk>(cache_ram);
		if (o.attach) {
			EXPECT_EQ(attach(), 0);
		}
		for (int i = 0; i < o.cores; i++) {
			EXPECT_EQ(add_core(), 0);
		}
	}

	~attached_cache()
	{
		stop();
		if (opts.cleaner && cache)
			cache_bdev::cleaner_unconfigure(cache);
		pumps.clear();
		threads.clear();
		for (auto &n : disk_names)
			cache_bdev::ram_disk_remove(n);
		for (auto &f : files)
			::unlink(f.c_str());
	}

	attached_cache(const attached_cache &) = delete;
	attached_cache &operator=(const attached_cache &) = delete;

	zuq_queue_t new_queue(unsigned runners, bool io = true)
	{
		zuq_queue_t q = nullptr;

		if (opts.threads) {
			auto t = std::make_unique<cache_bdev::thread_queue>();
			EXPECT_EQ(t->create(cache, runners), 0);
			q = t->queue;
			threads.push_back(std::move(t));
		} else {
			auto p = std::make_unique<cache_bdev::pump_queue>();
			EXPECT_EQ(p->create(cache), 0);
			q = p->queue;
			pumps.push_back(std::move(p));
		}
		/* Stop puts the creation reference; the host keeps its own,
		 * which the queue object drops. The management queue's is the
		 * one zuq_mngt_cache_set_mngt_queue takes. */
		if (io)
			zuq_queue_get(q);
		return q;
	}

	/* Runs the pumps (or lets the runners work) until r completed. */
	void wait(const mngt_result &r)
	{
		while (!r.calls.load()) {
			if (opts.threads) {
				std::this_thread::yield();
				continue;
			}
			unsigned n = 0;
			for (auto &p : pumps)
				n += p->run();
			if (!n && !r.calls.load()) {
				ADD_FAILURE() << "nothing left to run, and no completion";
				return;
			}
		}
	}

	/* Runs one asynchronous metadata operation to its end; INT_MIN when the
	 * pumps ran dry first. */
	int run_metadata(const std::function<void(zuq_metadata_end_t, void *)> &start)
	{
		struct result {
			std::atomic<int> done{0}, error{0};
		} r;
		start(
		        [](void *priv, int e) {
			        auto *res = static_cast<result *>(priv);
			        res->error.store(e);
			        res->done.store(1);
		        },
		        &r);
		while (!r.done.load()) {
			if (opts.threads)
				std::this_thread::yield();
			else if (!step())
				break;
		}
		return r.done.load() ? r.error.load() : INT_MIN;
	}

	/* The device as a crash would leave it now: every line's metadata
	 * written, and the shutdown marked dirty. */
	int save_as_crashed()
	{
		int error = run_metadata([&](zuq_metadata_end_t e, void *p) {
			zuq_metadata_flush_all(cache, e, p);
		});
		if (error)
			return error;
		return run_metadata([&](zuq_metadata_end_t e, void *p) {
			zuq_metadata_set_shutdown_status(cache, zuq_metadata_dirty_shutdown, e, p);
		});
	}

	/* Runs at most one request of each pump; how many ran. */
	unsigned pump_once()
	{
		unsigned n = 0;
		for (auto &p : pumps)
			n += p->run_one();
		return n;
	}

	/* One host I/O on core k's front volume through queue q, waited for. */
	int host_io(int k, int q, uint32_t dir, uint64_t addr, uint32_t bytes, ctx_data_t *data)
	{
		io_result r;
		zuq_io *io = zuq_volume_new_io(front(k), queue(q), addr, bytes, dir, 0, 0);
		if (!io)
			return INT_MIN;
		if (zuq_io_set_data(io, data, 0)) {
			zuq_io_put(io);
			return INT_MIN;
		}
		zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
		zuq_volume_submit_io(io);
		while (!r.calls.load()) {
			if (opts.threads) {
				std::this_thread::yield();
				continue;
			}
			unsigned n = 0;
			for (auto &p : pumps)
				n += p->run();
			if (!n && !r.calls.load()) {
				ADD_FAILURE() << "nothing left to run, and no I/O completion";
				break;
			}
		}
		zuq_io_put(io);
		return r.calls.load() ? r.error.load() : INT_MIN;
	}

	/* A host volume on cache_disk (or a file), not opened. */
	zuq_volume_t new_device_volume()
	{
		zuq_volume_t volume = nullptr;
		uint8_t type = opts.atomic ? cache_bdev::atomic_ram_volume_type_id
		                           : cache_bdev::ram_volume_type_id;

		if (opts.files_dir.empty()) {
			device_uuid = std::make_unique<str_uuid>(unique_name("dev"));
		} else {
			device_uuid = std::make_unique<str_uuid>(
			        new_file(unique_name("dev"), opts.device_size));
			type = cache_bdev::file_volume_type_id;
		}
		EXPECT_EQ(zuq_ctx_volume_create(ctx, &volume, &device_uuid->uuid, type), 0);
		return volume;
	}

	/* A file of size bytes in files_dir; its path. */
	std::string new_file(const std::string &name, uint64_t size)
	{
		std::string path = opts.files_dir + "/" + name;
		int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		EXPECT_GE(fd, 0) << path;
		EXPECT_EQ(::ftruncate(fd, (off_t)size), 0);
		::close(fd);
		files.push_back(path);
		return path;
	}

	zuq_mngt_cache_attach_config attach_config(zuq_volume_t volume)
	{
		zuq_mngt_cache_attach_config cfg;
		memset(&cfg, 0, sizeof(cfg));
		cfg.device.volume = volume;
		cfg.device.volume_params = cache_disk.get();
		cfg.cache_line_size = zuq_cache_line_size_none;
		cfg.force = opts.force;
		cfg.disable_cleaner = opts.disable_cleaner;
		cfg.device.perform_test = opts.perform_test;
		cfg.discard_on_start = opts.discard_on_start;
		return cfg;
	}

	/* The management write lock, which a host holds around each call. */
	void lock()
	{
		mngt_result r;
		zuq_mngt_cache_lock(cache, mngt_result::end, &r);
		wait(r);
		EXPECT_EQ(r.error.load(), 0);
	}

	/* Without take_lock the caller holds the lock. */
	int attach(zuq_mngt_cache_attach_config *cfg, bool take_lock = true)
	{
		mngt_result r;
		if (take_lock)
			lock();
		zuq_mngt_cache_attach(cache, cfg, mngt_result::end, &r);
		wait(r);
		if (take_lock)
			zuq_mngt_cache_unlock(cache);
		EXPECT_EQ(r.calls.load(), 1);
		return r.error.load();
	}

	/* Attaches cache_disk; the host's handle is destroyed afterwards as
	 * the host would. */
	int attach()
	{
		zuq_volume_t volume = new_device_volume();
		zuq_mngt_cache_attach_config cfg = attach_config(volume);
		int result = attach(&cfg);
		zuq_volume_destroy(volume);
		return result;
	}

	/* Loads cache_disk, which holds this cache's metadata; the cores it
	 * brings back (active or not) become cores[], in id order. */
	int load(bool open_cores = true)
	{
		zuq_volume_t volume = new_device_volume();
		zuq_mngt_cache_attach_config cfg = attach_config(volume);
		cfg.force = false;
		cfg.open_cores = open_cores;
		mngt_result r;
		lock();
		zuq_mngt_cache_load(cache, &cfg, mngt_result::end, &r);
		wait(r);
		zuq_mngt_cache_unlock(cache);
		zuq_volume_destroy(volume);
		EXPECT_EQ(r.calls.load(), 1);
		cores.clear();
		if (!r.error.load()) {
			zuq_core_visit(
			        cache,
			        [](zuq_core_t core, void *priv) {
				        static_cast<std::vector<zuq_core_t> *>(priv)->push_back(
				                core);
				        return 0;
			        },
			        &cores, false);
		}
		return r.error.load();
	}

	zuq_mngt_core_config core_config(const std::string &name, const std::string &uuid)
	{
		zuq_mngt_core_config cfg;
		memset(&cfg, 0, sizeof(cfg));
		memcpy(cfg.name, name.data(), std::min(name.size(), sizeof(cfg.name)));
		uuids.push_back(std::make_unique<str_uuid>(uuid));
		cfg.uuid = uuids.back()->uuid;
		cfg.volume_type = cache_bdev::ram_volume_type_id;
		cfg.seq_cutoff_threshold = 1024 * 1024;
		cfg.seq_cutoff_promotion_count = 8;
		return cfg;
	}

	int add_core(zuq_mngt_core_config *cfg, zuq_core_t *out = nullptr)
	{
		mngt_result r;
		lock();
		zuq_mngt_cache_add_core(cache, cfg, mngt_result::core_end, &r);
		wait(r);
		zuq_mngt_cache_unlock(cache);
		EXPECT_EQ(r.calls.load(), 1);
		if (out)
			*out = r.core;
		if (!r.error.load())
			cores.push_back(r.core);
		return r.error.load();
	}

	/* A core over a new RAM disk (or file) of opts.core_size, named
	 * core<i>. */
	int add_core(uint64_t size = 0)
	{
		std::string uuid = unique_name("core");
		uint64_t bytes = size ? size : opts.core_size;
		std::string name = "core" + std::to_string(core_disks.size() + 1);

		if (!opts.files_dir.empty()) {
			core_disks.push_back(nullptr);
			core_files.push_back(new_file(uuid, bytes));
			zuq_mngt_core_config cfg = core_config(name, core_files.back());
			cfg.volume_type = cache_bdev::file_volume_type_id;
			return add_core(&cfg);
		}

		cache_bdev::ram_options ro;
		ro.size = bytes;
		core_disks.push_back(cache_bdev::ram_disk_create(uuid, ro));
		disk_names.push_back(uuid);
		zuq_mngt_core_config cfg = core_config(name, uuid);
		return add_core(&cfg);
	}

	/* Runs the cleaner, with every dirty line taken as stale, until no
	 * core is dirty; whether that happened within max_runs runs, or
	 * within a minute: a run that finds the management lock held (by the
	 * cleaner's own thread, say) ends at once, and under load many may. */
	bool drain_dirty(int max_runs = 10000)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
		cache_bdev::cleaner_driver *d = cache_bdev::cleaner_driver::of(cache);
		if (!d)
			return false;
		zuq_cleaning_t policy = cache->cleaner.policy;
		if (policy == zuq_cleaning_acp) {
			zuq_cleaning_set_param(cache, policy, zuq_acp_flush_max_buffers,
			                       ZUQ_ACP_MAX_FLUSH_MAX_BUFFERS);
			zuq_cleaning_set_param(cache, policy, zuq_acp_wake_up_time, 0);
		} else {
			zuq_cleaning_set_param(cache, policy, zuq_alru_stale_buffer_time,
			                       ZUQ_ALRU_MIN_STALENESS_TIME);
			zuq_cleaning_set_param(cache, policy, zuq_alru_activity_threshold, 0);
			zuq_cleaning_set_param(cache, policy, zuq_alru_flush_max_buffers,
			                       ZUQ_ALRU_MAX_FLUSH_MAX_BUFFERS);
			zuq_cleaning_set_param(cache, policy, zuq_alru_wake_up_time, 0);
		}
		/* Later than every write. */
		vrex_test_freeze_ticks(env_get_tick_count() + env_secs_to_ticks(60));

		bool clean = false;
		for (int i = 0; !(clean = !zuq_mngt_cache_is_dirty(cache)) &&
		                (i < max_runs || std::chrono::steady_clock::now() < deadline);
		     i++) {
			uint64_t done = d->completions();
			d->run_once();
			while (d->completions() == done) {
				if (!opts.threads) {
					for (auto &p : pumps)
						p->run();
				} else {
					std::this_thread::yield();
				}
			}
		}
		vrex_test_release_ticks();
		return clean;
	}

	int stop()
	{
		if (!cache || stopped)
			return stop_error;
		stopped = true;
		mngt_result r;
		lock();
		zuq_mngt_cache_stop(cache, mngt_result::end, &r);
		wait(r);
		/* The lock's reference outlives the stop. */
		zuq_mngt_cache_unlock(cache);
		EXPECT_EQ(r.calls.load(), 1);
		stop_error = r.error.load();
		return stop_error;
	}

	int detach()
	{
		mngt_result r;
		lock();
		zuq_mngt_cache_detach(cache, mngt_result::end, &r);
		wait(r);
		zuq_mngt_cache_unlock(cache);
		EXPECT_EQ(r.calls.load(), 1);
		return r.error.load();
	}

	/* Runs one waiting request of the pumps; false when none waited. */
	bool step()
	{
		for (auto &p : pumps) {
			if (p->run_one())
				return true;
		}
		return false;
	}

	/* The uuid of the RAM disk of the i-th core added. */
	const std::string &core_name(int i) const { return disk_names[i]; }

	zuq_volume_t front(int i = 0) const { return zuq_core_get_front_volume(cores[i]); }
	zuq_queue_t queue(int i = 0) const { return io_queues[i]; }
	cache_bdev::ram_disk &core_disk(int i = 0) const { return *core_disks[i]; }

	/* The models' start: every sector of core k's first bytes stamped
	 * with generation 0. */
	void stamp_core(int k, uint32_t bytes)
	{
		std::vector<uint8_t> buf(bytes);
		stamp_sectors(buf.data(), 0, bytes, 0);
		core_disk(k).write_raw(0, buf.data(), buf.size());
	}

	attached_cache_options opts;
	engine_ctx host;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	zuq_queue_t mngt_queue = nullptr;
	zuq_queue_t cleaner_queue = nullptr;
	std::vector<zuq_queue_t> io_queues;
	cache_bdev::ram_options cache_ram;
	std::shared_ptr<cache_bdev::ram_disk> cache_disk;
	std::vector<std::shared_ptr<cache_bdev::ram_disk>> core_disks;
	std::vector<zuq_core_t> cores;
	/* Paths of the cores' files, with files_dir. */
	std::vector<std::string> core_files;
	bool stopped = false;
	int stop_error = 0;

      private:
	std::vector<std::unique_ptr<cache_bdev::pump_queue>> pumps;
	std::vector<std::unique_ptr<cache_bdev::thread_queue>> threads;
	std::unique_ptr<str_uuid> device_uuid;
	std::vector<std::unique_ptr<str_uuid>> uuids;
	std::vector<std::string> disk_names;
	std::vector<std::string> files;
};

} // namespace test

#endif /* ATTACHED_CACHE_H */
