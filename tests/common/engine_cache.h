/* Layer 3b of the cache fixtures (see cache_fixtures.h): a running cache as
 * the engine tests need it before attach exists: the layer-2 cache, queues
 * run by the host's deterministic pump, cores over RAM volumes with their
 * front volumes open as core add opens them, and optionally a cache device
 * (the layer-3 cache_device, without per-line metadata). The attached cache
 * with cores (layer 5) takes its place once attach and core add exist. */
#ifndef ENGINE_CACHE_H
#define ENGINE_CACHE_H

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdev_queue.h"
#include "device_cache.h"
#include "metadata_cache.h"
#include "test_host.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"

namespace test
{

struct engine_cache_options {
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	uint32_t cachelines = 1024;
	zuq_cache_mode_t cache_mode = zuq_cache_mode_wt;
	/* Frozen: requests are direct-to-core, as while a detach runs. */
	bool metadata_frozen = true;
	bool running = true;
	int cores = 1;
	uint64_t core_size = 16ull << 20;
	/* A RAM volume as the cache device. */
	bool device = false;
	uint64_t device_size = 16ull << 20;
	int io_queues = 1;
	bool mngt_queue = true;
	/* kick_sync runs the queue at once. */
	bool run_sync = false;
	/* Metadata kept only in memory, as the cache fixture makes it; a cache
	 * whose metadata is written to a device (a standby copy) has not. */
	bool volatile_metadata = true;
};

class engine_cache
{
      public:
	explicit engine_cache(const engine_cache_options &o = {})
	    : opts(o), ctx(host.ctx), base(host.ctx, "cache1", o.line_size, o.volatile_metadata),
	      cache(base.cache)
	{
		cache->conf_meta->cachelines = o.cachelines;
		cache->conf_meta->cache_mode = o.cache_mode;
		for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
			cache->user_parts[i].config->cache_mode = zuq_cache_mode_none;
		cache->user_parts[0].config->flags.valid = 1;

		if (o.metadata_frozen)
			zuq_refcnt_split_freeze(&cache->refcnt.metadata);
		if (o.running) {
			set_state(zuq_cache_state_initializing, false);
			set_state(zuq_cache_state_running, true);
		}

		if (o.device)
			attach_device();

		for (int i = 0; i < o.io_queues; i++)
			io_queues.push_back(new_queue());
		if (o.mngt_queue) {
			mngt_queue = new_queue();
			zuq_queue_get(mngt_queue);
			cache->mngt_queue = mngt_queue;
		}

		for (int i = 0; i < o.cores; i++)
			add_core(i);
	}

	~engine_cache()
	{
		for (size_t i = 0; i < cores.size(); i++)
			remove_core(i);
		if (mngt_queue)
			zuq_queue_put(mngt_queue);
		pumps.clear();
		if (cache->device)
			detach_device();
		if (zuq_refcnt_split_frozen(&cache->refcnt.metadata))
			zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
	}

	engine_cache(const engine_cache &) = delete;
	engine_cache &operator=(const engine_cache &) = delete;

	zuq_queue_t new_queue()
	{
		auto p = std::make_unique<cache_bdev::pump_queue>();

		EXPECT_EQ(p->create(cache, opts.run_sync
		                                   ? cache_bdev::pump_queue::sync_mode::inline_
		                                   : cache_bdev::pump_queue::sync_mode::defer),
		          0);
		zuq_queue_t q = p->queue;
		pumps.push_back(std::move(p));
		all_queues.push_back(q);
		return q;
	}

	zuq_queue_t queue(int i = 0) const { return io_queues[i]; }

	cache_bdev::pump_queue &pump_of(zuq_queue_t q) const
	{
		return *static_cast<cache_bdev::pump_queue *>(zuq_queue_get_priv(q));
	}

	/* Runs every queue until all are empty; the number of requests run. */
	unsigned pump_all()
	{
		unsigned n = 0, round;

		do {
			round = 0;
			for (auto &p : pumps)
				round += p->run();
			n += round;
		} while (round);
		return n;
	}

	zuq_core_t core(int i = 0) const { return cores[i].core; }
	zuq_volume_t front(int i = 0) const { return zuq_core_get_front_volume(core(i)); }
	cache_bdev::ram_disk &core_disk(int i = 0) const { return *cores[i].disk; }
	cache_bdev::ram_disk &cache_disk() const { return *device->disk; }
	/* The core's counters summed over their thread slots, as of this
	 * call: the next call sums them again into the same record. */
	zuq_counters_slot &counters(int i = 0) const
	{
		zuq_core_stats_sum(core(i)->counters, &totals_);
		return totals_;
	}

	int metadata_refs() const { return zuq_refcnt_split_count(&cache->refcnt.metadata); }
	int dirty_refs() const { return zuq_refcnt_split_count(&cache->refcnt.dirty); }

	void set_state(zuq_cache_state state, bool on) { base.set_state(state, on); }

	engine_cache_options opts;
	engine_ctx host;
	zuq_ctx_t ctx;
	metadata_cache base;
	zuq_cache_t cache;
	zuq_queue_t mngt_queue = nullptr;
	std::vector<zuq_queue_t> io_queues;
	std::vector<zuq_queue_t> all_queues;

      private:
	struct core_slot {
		zuq_core_t core;
		std::shared_ptr<cache_bdev::ram_disk> disk;
		std::unique_ptr<str_uuid> uuid;
		zuq_volume_uuid front_uuid;
	};

	void add_core(int id)
	{
		core_slot s;
		cache_bdev::ram_options ro;
		zuq_core_t core = &cache->core[id];

		ro.size = opts.core_size;
		s.core = core;
		s.disk = std::make_shared<cache_bdev::ram_disk>(ro);
		s.disk->set_logging(true);
		s.uuid = std::make_unique<str_uuid>("core" + std::to_string(id));

		EXPECT_EQ(zuq_volume_init(&core->volume,
		                          zuq_ctx_get_volume_type_internal(
		                                  ctx, cache_bdev::ram_volume_type_id),
		                          &s.uuid->uuid, true),
		          0);
		core->has_volume = 1;
		EXPECT_EQ(zuq_volume_open(&core->volume, s.disk.get()), 0);
		core->volume.cache = cache;
		core->counters =
		        static_cast<zuq_counters_core *>(env_zalloc(sizeof(zuq_counters_core), 0));
		EXPECT_EQ(zuq_core_seq_cutoff_init(core), 0);
		base.add_core(id, "core" + std::to_string(id));
		core->conf_meta->length = opts.core_size;
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
		env_atomic_set(&core->conf_meta->seq_cutoff_threshold, 1024 * 1024);
		env_atomic_set(&core->conf_meta->seq_cutoff_promo_count, 8);

		/* The front volume is named by the core handle itself. */
		s.front_uuid.size = sizeof(core);
		s.front_uuid.data = core;
		EXPECT_EQ(
		        zuq_volume_init(&core->front_volume,
		                        zuq_ctx_get_volume_type_internal(ctx, ZUQ_VOLUME_TYPE_CORE),
		                        &s.front_uuid, false),
		        0);
		core->front_volume.cache = cache;
		EXPECT_EQ(zuq_volume_open(&core->front_volume, NULL), 0);
		cores.push_back(std::move(s));
	}

	void remove_core(size_t i)
	{
		zuq_core_t core = cores[i].core;

		zuq_volume_close(&core->front_volume);
		zuq_volume_deinit(&core->front_volume);
		zuq_volume_close(&core->volume);
		zuq_volume_deinit(&core->volume);
		zuq_core_seq_cutoff_deinit(core);
		env_free(core->counters);
		core->counters = nullptr;
		core->added = 0;
		core->opened = 0;
	}

	void attach_device()
	{
		cache_bdev::ram_options ro;

		ro.size = opts.device_size;
		device = std::make_unique<cache_device>(std::make_shared<cache_bdev::ram_disk>(ro),
		                                        "cache_dev");
		device->disk->set_logging(true);
		EXPECT_EQ(device->open(cache), 0);
		cache->device->collision_table_entries = opts.cachelines;
		cache->device->metadata_offset = 1 << 20;
	}

	void detach_device() { cache_device::close(cache); }

	std::vector<std::unique_ptr<cache_bdev::pump_queue>> pumps;
	std::vector<core_slot> cores;
	std::unique_ptr<cache_device> device;
	mutable zuq_counters_slot totals_;
};

/* A host buffer of whole pages. */
struct host_buffer {
	host_buffer(zuq_ctx_t c, uint32_t bytes) : ctx(c), size(bytes)
	{
		data = ctx_data_alloc(ctx, (bytes + 4095) / 4096);
	}
	~host_buffer() { ctx_data_free(ctx, data); }
	host_buffer(const host_buffer &) = delete;

	void fill(const uint8_t *src, uint32_t bytes)
	{
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
		ctx_data_wr(ctx, data, src, bytes);
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
	}

	std::vector<uint8_t> contents(uint32_t bytes)
	{
		std::vector<uint8_t> v(bytes);
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
		ctx_data_rd(ctx, v.data(), data, bytes);
		ctx_data_seek(ctx, data, ctx_data_seek_begin, 0);
		return v;
	}

	zuq_ctx_t ctx;
	uint32_t size;
	ctx_data_t *data;
};

/* One host I/O on a front volume, ended through io_result. */
struct host_io {
	host_io(zuq_volume_t front, zuq_queue_t q, uint64_t addr, uint32_t bytes, uint32_t dir,
	        uint32_t io_class = 0)
	{
		io = zuq_volume_new_io(front, q, addr, bytes, dir, io_class, 0);
		if (io)
			zuq_io_set_cmpl(io, &result, nullptr, io_result::end);
	}
	~host_io()
	{
		if (io)
			zuq_io_put(io);
	}
	host_io(const host_io &) = delete;

	int calls() const { return result.calls.load(); }
	int error() const { return result.error.load(); }

	zuq_io *io = nullptr;
	io_result result;
};

/* One host I/O, waited for on this thread however the volume completes
 * it; without data, a flush. Its error, or INT_MIN when it could not be
 * made. */
inline int host_io_sync(zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr,
                        uint32_t bytes, ctx_data_t *data)
{
	host_io io(front, q, addr, bytes, dir);
	if (!io.io || (data && zuq_io_set_data(io.io, data, 0)))
		return INT_MIN;
	if (data)
		zuq_volume_submit_io(io.io);
	else
		zuq_volume_submit_flush(io.io);
	while (!io.calls())
		std::this_thread::yield();
	return io.error();
}

inline int host_flush_sync(zuq_volume_t front, zuq_queue_t q)
{
	return host_io_sync(front, q, ZUQ_WRITE, 0, 0, nullptr);
}

inline int host_discard_sync(zuq_volume_t front, zuq_queue_t q, uint64_t addr, uint32_t bytes)
{
	host_io io(front, q, addr, bytes, ZUQ_WRITE);
	if (!io.io)
		return INT_MIN;
	zuq_volume_submit_discard(io.io);
	while (!io.calls())
		std::this_thread::yield();
	return io.error();
}

/* One host I/O of len bytes on core k of an attached cache, waited for
 * as the cache runs its queues: writes *bytes, or reads into them. */
template <typename Cache>
int host_io_bytes(Cache &c, int k, uint32_t dir, uint64_t addr, uint32_t len,
                  std::vector<uint8_t> *bytes)
{
	host_buffer buf(c.ctx, len);
	if (dir == ZUQ_WRITE)
		buf.fill(bytes->data(), len);
	int error = c.host_io(k, 0, dir, addr, len, buf.data);
	if (dir == ZUQ_READ)
		*bytes = buf.contents(len);
	return error;
}

/* The same through a host buffer: writes v, or reads into it. */
inline int host_io_sync(zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr,
                        std::vector<uint8_t> &v)
{
	host_buffer buf(zuq_cache_get_ctx(zuq_volume_get_cache(front)), (uint32_t)v.size());
	if (dir == ZUQ_WRITE)
		buf.fill(v.data(), (uint32_t)v.size());
	int error = host_io_sync(front, q, dir, addr, (uint32_t)v.size(), buf.data);
	if (dir == ZUQ_READ && error != INT_MIN)
		v = buf.contents((uint32_t)v.size());
	return error;
}

} // namespace test

#endif /* ENGINE_CACHE_H */
