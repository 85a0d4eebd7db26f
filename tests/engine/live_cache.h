/* A cache brought up the way a host brings it up: started, given a
 * management queue, attached to a RAM cache device and given cores over
 * RAM disks, all through the management interface; host I/O goes through
 * the cores' front volumes. Queues are pumped by the test thread (kick_sync
 * running the request inline, or deferred to the pump) or run by runner
 * threads. */
#ifndef TEST_LIVE_CACHE_H
#define TEST_LIVE_CACHE_H

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "test_host.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_io.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"

namespace test
{

struct live_options {
	zuq_cache_mode_t mode = zuq_cache_mode_wt;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	uint64_t device_size = 40ull << 20; /* the least attach takes */
	uint64_t core_size = 16ull << 20;
	int cores = 1;
	/* kick_sync runs the request in the pushing thread; else the pump
	 * runs it. */
	bool inline_queue = false;
	/* Runner threads instead of the pump (0: pump). */
	unsigned io_threads = 0;
	unsigned io_queues = 1;
	bool use_submit_io_fast = false;
	uint32_t backfill_max = 65536;
	uint32_t backfill_unblock = 60000;
	std::string name = "cache1";
};

class live_cache
{
      public:
	explicit live_cache(const live_options &o = {}) : opts(o), device_uuid(o.name + "-dev")
	{
		ctx = host.ctx;

		zuq_mngt_cache_config cfg;
		memset(&cfg, 0, sizeof(cfg));
		strncpy(cfg.name, o.name.c_str(), sizeof(cfg.name) - 1);
		cfg.cache_mode = o.mode;
		cfg.promotion_policy = zuq_promotion_always;
		cfg.cache_line_size = o.line_size;
		cfg.metadata_volatile = false;
		cfg.use_submit_io_fast = o.use_submit_io_fast;
		cfg.backfill.max_queue_size = o.backfill_max;
		cfg.backfill.queue_unblock_size = o.backfill_unblock;
		EXPECT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), 0);
		if (!cache)
			return;

		mngt = std::make_unique<cache_bdev::pump_queue>();
		EXPECT_EQ(mngt->create(cache, cache_bdev::pump_queue::sync_mode::inline_), 0);
		EXPECT_EQ(zuq_mngt_cache_set_mngt_queue(cache, mngt->queue), 0);

		/* Stop puts each queue's creation reference; the host keeps one
		 * of its own, which the queue object drops. The management
		 * queue's is the one set_mngt_queue takes. */
		for (unsigned i = 0; i < o.io_queues; i++) {
			if (o.io_threads) {
				auto t = std::make_unique<cache_bdev::thread_queue>();
				EXPECT_EQ(t->create(cache, o.io_threads, o.inline_queue), 0);
				zuq_queue_get(t->queue);
				queues.push_back(t->queue);
				threads.push_back(std::move(t));
			} else {
				auto p = std::make_unique<cache_bdev::pump_queue>();
				EXPECT_EQ(
				        p->create(
				                cache,
				                o.inline_queue
				                        ? cache_bdev::pump_queue::sync_mode::inline_
				                        : cache_bdev::pump_queue::sync_mode::defer),
				        0);
				zuq_queue_get(p->queue);
				queues.push_back(p->queue);
				pumps.push_back(std::move(p));
			}
		}

		attach();
		for (int i = 0; i < o.cores; i++)
			add_core(i);
	}

	~live_cache()
	{
		if (!cache)
			return;
		pump();
		mngt_result r;
		lock();
		zuq_mngt_cache_stop(cache, mngt_result::end, &r);
		run_until(r);
		/* The lock's reference outlives the stop. */
		zuq_mngt_cache_unlock(cache);
		EXPECT_EQ(r.error.load(), 0);
		for (auto &p : pumps)
			p->run();
		threads.clear();
		pumps.clear();
		mngt.reset();
		for (int i = 0; i < opts.cores; i++)
			cache_bdev::ram_disk_remove(core_name(i));
	}

	live_cache(const live_cache &) = delete;
	live_cache &operator=(const live_cache &) = delete;

	/* Runs the pumped queues until all are empty. */
	unsigned pump()
	{
		unsigned n = 0, round;

		do {
			round = mngt->run();
			for (auto &p : pumps)
				round += p->run();
			n += round;
		} while (round);
		return n;
	}

	zuq_queue_t queue(unsigned i = 0) const { return queues[i]; }
	zuq_core_t core(int i = 0) const { return cores[i]; }
	zuq_volume_t front(int i = 0) const { return zuq_core_get_front_volume(cores[i]); }
	cache_bdev::ram_disk &cache_disk() const { return *device_disk; }
	cache_bdev::ram_disk &core_disk(int i = 0) const { return *core_disks[i]; }
	uint32_t line_size() const { return opts.line_size; }

	/* Where line `line` of the cache device keeps its data. */
	uint64_t cache_addr(zuq_cache_line_t line) const
	{
		return uint64_t(line) * opts.line_size + cache->device->metadata_offset;
	}

	live_options opts;
	host_ctx host;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	std::unique_ptr<cache_bdev::pump_queue> mngt;
	std::vector<std::unique_ptr<cache_bdev::pump_queue>> pumps;
	std::vector<std::unique_ptr<cache_bdev::thread_queue>> threads;
	std::vector<zuq_queue_t> queues;

      private:
	std::string core_name(int i) const { return opts.name + "-core" + std::to_string(i); }

	/* The management write lock, which a host holds around each call. */
	void lock()
	{
		mngt_result r;
		zuq_mngt_cache_lock(cache, mngt_result::end, &r);
		run_until(r);
		EXPECT_EQ(r.error.load(), 0);
	}

	/* Parts of management work run on the I/O queues, whose runner
	 * threads may finish them. No deadline: giving up would free r, the
	 * queues and the cache under an operation still running; a hang is
	 * for the test runner's timeout to report. */
	void run_until(const mngt_result &r)
	{
		while (!r.calls.load()) {
			if (!pump())
				std::this_thread::yield();
		}
		EXPECT_EQ(r.calls.load(), 1);
	}

	void attach()
	{
		cache_bdev::ram_options ro;
		zuq_volume_t volume = nullptr;

		ro.size = opts.device_size;
		device_disk = std::make_shared<cache_bdev::ram_disk>(ro);
		device_disk->set_logging(true);
		EXPECT_EQ(zuq_ctx_volume_create(ctx, &volume, &device_uuid.uuid,
		                                cache_bdev::ram_volume_type_id),
		          0);

		zuq_mngt_cache_attach_config acfg;
		memset(&acfg, 0, sizeof(acfg));
		acfg.device.volume = volume;
		acfg.device.volume_params = device_disk.get();
		acfg.cache_line_size = zuq_cache_line_size_none;
		acfg.force = true;

		mngt_result r;
		lock();
		zuq_mngt_cache_attach(cache, &acfg, mngt_result::end, &r);
		run_until(r);
		zuq_mngt_cache_unlock(cache);
		ASSERT_EQ(r.error.load(), 0);
		/* The engine owns the volume now. */
		zuq_volume_destroy(volume);
	}

	void add_core(int i)
	{
		cache_bdev::ram_options ro;
		std::string name = core_name(i);

		ro.size = opts.core_size;
		auto disk = cache_bdev::ram_disk_create(name, ro);
		disk->set_logging(true);
		core_disks.push_back(disk);
		core_uuids.push_back(std::make_unique<str_uuid>(name));

		zuq_mngt_core_config ccfg;
		memset(&ccfg, 0, sizeof(ccfg));
		snprintf(ccfg.name, sizeof(ccfg.name), "core%d", i);
		ccfg.uuid = core_uuids.back()->uuid;
		ccfg.volume_type = cache_bdev::ram_volume_type_id;
		ccfg.seq_cutoff_threshold = 1024 * 1024;
		ccfg.seq_cutoff_promotion_count = 8;

		mngt_result r;
		lock();
		zuq_mngt_cache_add_core(cache, &ccfg, mngt_result::core_end, &r);
		run_until(r);
		zuq_mngt_cache_unlock(cache);
		ASSERT_EQ(r.error.load(), 0);
		cores.push_back(r.core);
		/* Tests choose when sequential cutoff applies. */
		env_atomic_set(&r.core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
	}

	std::shared_ptr<cache_bdev::ram_disk> device_disk;
	str_uuid device_uuid;
	std::vector<std::shared_ptr<cache_bdev::ram_disk>> core_disks;
	std::vector<std::unique_ptr<str_uuid>> core_uuids;
	std::vector<zuq_core_t> cores;
};

/* One host I/O on a front volume with its own buffer. */
class front_io
{
      public:
	front_io(zuq_ctx_t c, zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr,
	         uint32_t bytes, uint32_t io_class = 0)
	    : ctx(c), size(bytes)
	{
		data = ctx_data_alloc(ctx, (bytes + 4095) / 4096);
		io = zuq_volume_new_io(front, q, addr, bytes, dir, io_class, 0);
		if (io) {
			EXPECT_EQ(zuq_io_set_data(io, data, 0), 0);
			zuq_io_set_cmpl(io, &result, nullptr, io_result::end);
		}
	}
	~front_io()
	{
		if (io)
			zuq_io_put(io);
		ctx_data_free(ctx, data);
	}
	front_io(const front_io &) = delete;

	void fill(const std::vector<uint8_t> &bytes)
	{
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
		ctx_data_wr(ctx, data, bytes.data(), bytes.size());
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
	}

	std::vector<uint8_t> contents()
	{
		std::vector<uint8_t> v(size);
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
		ctx_data_rd(ctx, v.data(), data, size);
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
		return v;
	}

	void submit() { zuq_volume_submit_io(io); }

	bool done() const { return result.calls.load() > 0; }
	int calls() const { return result.calls.load(); }
	int error() const { return result.error.load(); }

	zuq_ctx_t ctx;
	uint32_t size;
	ctx_data_t *data;
	zuq_io *io = nullptr;
	io_result result;
};

} // namespace test

#endif /* TEST_LIVE_CACHE_H */
