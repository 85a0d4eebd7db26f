/* A cache brought up the way a host brings it up: started, given a
 * management queue, attached to a RAM cache device and given one core over
 * a RAM volume; host I/O goes through the core's front volume on a pumped
 * queue. Stamped data and a model of what every sector should hold let the
 * tests check the front volume, the core and the cache device's valid
 * sectors. */
#ifndef TESTS_ENGINE_ROAD_CACHE_H
#define TESTS_ENGINE_ROAD_CACHE_H

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bdev_queue.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "mngt_road.h"
#include "engine_cache.h"
#include "zuq_seq_cutoff.h"
#include "test_host.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace test
{

struct road_cache_options : road_options {
	/* kick_sync runs the I/O queue in the pushing thread. */
	bool sync_inline = false;
};

class road_cache
{
      public:
	explicit road_cache(const road_cache_options &o = {})
	    : opts(o), road(host.ctx, o), cache_disk(road.cache_disk), core_disk(road.core_disk),
	      mngt(road.mngt)
	{
		cache_disk->set_logging(true);
		core_disk->set_logging(true);
		EXPECT_EQ(road.bring_up(), 0);
		cache = road.cache;
		core = road.core;
		if (!cache)
			return;
		EXPECT_EQ(io.create(cache, o.sync_inline
		                                   ? cache_bdev::pump_queue::sync_mode::inline_
		                                   : cache_bdev::pump_queue::sync_mode::defer),
		          0);
		/* Stop puts every queue the cache still lists; the host keeps a
		 * reference of its own for the pump it runs until its end. */
		zuq_queue_get(io.queue);
		if (core) {
			/* Sequential streams stay cached: the tests choose the
			 * mode of every write themselves. */
			env_atomic_set(&core->conf_meta->seq_cutoff_policy,
			               zuq_seq_cutoff_policy_never);
		}
	}

	~road_cache()
	{
		if (road.started) {
			EXPECT_EQ(stop(), 0);
		}
		io.put();
	}

	road_cache(const road_cache &) = delete;
	road_cache &operator=(const road_cache &) = delete;

	/* Runs the queues and completes the disks' operations until nothing
	 * moves; the number of steps taken. */
	unsigned pump()
	{
		unsigned runs = 0;

		for (;;) {
			unsigned round = io.run() + mngt.run();

			round += unsigned(cache_disk->complete_all());
			round += unsigned(core_disk->complete_all());
			if (!round)
				return runs;
			runs += round;
		}
	}

	int stop()
	{
		pump();
		return road.stop();
	}

	zuq_volume_t front() const { return zuq_core_get_front_volume(core); }
	uint32_t line_size() const { return uint32_t(zuq_cache_get_line_size(cache)); }
	uint32_t cachelines() const { return cache->conf_meta->cachelines; }
	bool running() const { return zuq_cache_is_running(cache); }

	/* One host I/O of stamped data, pumped to its end. */
	struct host_write {
		host_write(road_cache &c, uint64_t addr, uint32_t bytes, uint64_t generation,
		           uint32_t dir = ZUQ_WRITE)
		    : buf(c.host.ctx, bytes), bytes_(bytes)
		{
			std::vector<uint8_t> v(bytes);
			stamp_sectors(v.data(), addr, bytes, generation);
			buf.fill(v.data(), bytes);
			io = zuq_volume_new_io(c.front(), c.io.queue, addr, bytes, dir, 0, 0);
			EXPECT_NE(io, nullptr);
			EXPECT_EQ(zuq_io_set_data(io, buf.data, 0), 0);
			zuq_io_set_cmpl(io, &result, nullptr, io_result::end);
		}
		~host_write()
		{
			if (io)
				zuq_io_put(io);
		}
		void submit() { zuq_volume_submit_io(io); }

		host_buffer buf;
		uint32_t bytes_;
		zuq_io *io = nullptr;
		io_result result;
	};

	/* Whether this build has the read engines that reads through the front
	 * volume need. */
	static bool can_read()
	{
		const struct zuq_io_if *wt = zuq_get_io_if(zuq_req_cache_mode_wt);
		const struct zuq_io_if *pt = zuq_get_io_if(zuq_req_cache_mode_pt);

		return wt && wt->read && pt && pt->read;
	}

	/* Reads through the front volume; the bytes, empty when the read did
	 * not complete once without an error. */
	std::vector<uint8_t> read_front(uint64_t addr, uint32_t bytes)
	{
		host_buffer buf(host.ctx, bytes);
		host_io r(front(), io.queue, addr, bytes, ZUQ_READ);

		if (zuq_io_set_data(r.io, buf.data, 0))
			return {};
		zuq_volume_submit_io(r.io);
		pump();
		if (r.calls() != 1 || r.error())
			return {};
		return buf.contents(bytes);
	}

	/* The front volume reads back what the model holds. */
	::testing::AssertionResult front_holds(uint64_t addr, uint32_t bytes)
	{
		std::vector<uint8_t> got = read_front(addr, bytes);

		if (got.size() != bytes)
			return ::testing::AssertionFailure() << "the read failed";
		return holds(got, addr, model);
	}

	/* Writes stamped data and records it in the model; the I/O's result, or
	 * INT_MIN when it did not complete exactly once. */
	int write(uint64_t addr, uint32_t bytes, uint64_t generation)
	{
		host_write w(*this, addr, bytes, generation);

		w.submit();
		pump();
		if (w.result.calls.load() != 1)
			return INT_MIN;
		if (!w.result.error.load())
			record(addr, bytes, generation);
		return w.result.error.load();
	}

	void record(uint64_t addr, uint32_t bytes, uint64_t generation)
	{
		for (uint64_t s = addr; s < addr + bytes; s += sector_size)
			model[s] = generation;
	}

	/* The generation the model holds for a sector; 0 for never written. */
	uint64_t expected(uint64_t addr) const
	{
		auto it = model.find(addr);
		return it == model.end() ? 0 : it->second;
	}

	/* Sector by sector against the model: 0 stands for the core's initial
	 * zeroes. */
	::testing::AssertionResult holds(const std::vector<uint8_t> &bytes, uint64_t addr,
	                                 const std::map<uint64_t, uint64_t> &want) const
	{
		for (uint64_t off = 0; off < bytes.size(); off += sector_size) {
			auto it = want.find(addr + off);
			uint64_t g = it == want.end() ? 0 : it->second;
			const uint8_t *sector = bytes.data() + off;

			if (g == 0 ? !all_zero(sector, sector_size)
			           : sector_generation(sector, addr + off) != int64_t(g)) {
				return ::testing::AssertionFailure()
				       << "sector at " << addr + off << " holds generation "
				       << sector_generation(sector, addr + off) << ", expected "
				       << g;
			}
		}
		return ::testing::AssertionSuccess();
	}

	/* The core holds the model's data (or the given one) over the range. */
	::testing::AssertionResult core_holds(uint64_t addr, uint32_t bytes) const
	{
		return holds(core_disk->raw(addr, bytes), addr, model);
	}
	::testing::AssertionResult core_holds(uint64_t addr, uint32_t bytes,
	                                      const std::map<uint64_t, uint64_t> &want) const
	{
		return holds(core_disk->raw(addr, bytes), addr, want);
	}

	/* Where the cache keeps a sector of the core, if it does. */
	struct cached_sector {
		bool mapped = false;
		bool valid = false;
		bool dirty = false;
		zuq_cache_line_t line = 0;
	};

	cached_sector lookup(uint64_t addr) const
	{
		cached_sector s;
		struct zuq_map_info entry = {};
		uint64_t core_line = addr / line_size();
		uint8_t sector = uint8_t((addr % line_size()) / sector_size);

		zuq_engine_lookup_map_entry(cache, &entry, zuq_core_get_id(core), core_line);
		if (entry.status != LOOKUP_HIT)
			return s;
		s.mapped = true;
		s.line = entry.coll_idx;
		s.valid = metadata_test_valid_one(cache, s.line, sector);
		s.dirty = metadata_test_dirty_one(cache, s.line, sector);
		return s;
	}

	/* Every valid cached sector of the range holds the model's data, and
	 * dirty ones are exactly those the model says the core lacks; returns
	 * the number of valid sectors. */
	::testing::AssertionResult cache_holds(uint64_t addr, uint32_t bytes,
	                                       uint32_t *valid_sectors = nullptr) const
	{
		uint32_t valid = 0;

		for (uint64_t a = addr; a < addr + bytes; a += sector_size) {
			cached_sector s = lookup(a);
			if (!s.valid)
				continue;
			valid++;
			uint64_t at = cache->device->metadata_offset +
			              uint64_t(s.line) * line_size() + a % line_size();
			auto sector = cache_disk->raw(at, sector_size);
			std::map<uint64_t, uint64_t> one;
			if (expected(a))
				one[a] = expected(a);
			auto r = holds(sector, a, one);
			if (!r)
				return r << " (cache line " << s.line << ")";
		}
		if (valid_sectors)
			*valid_sectors = valid;
		return ::testing::AssertionSuccess();
	}

	/* The collision record of a line as the cache device holds it. */
	struct stored_line {
		uint64_t core_line;
		uint16_t core_id;
		uint8_t valid; /* 4 KiB lines: one bit per sector */
		uint8_t dirty;
	};

	stored_line stored(zuq_cache_line_t line) const
	{
		const struct zuq_metadata_raw *raw =
		        &_zuq_metadata_ctrl(cache)->raw_desc[metadata_segment_collision];
		uint64_t page = raw->ssd_pages_offset + line / raw->entries_in_page;
		uint64_t at = page * 4096 + (line % raw->entries_in_page) * raw->entry_size;
		struct zuq_metadata_map_u8 rec;
		stored_line s;

		EXPECT_EQ(raw->entry_size, sizeof(rec));
		cache_disk->read_raw(at, &rec, sizeof(rec));
		s.core_line = rec.map.core_line;
		s.core_id = rec.map.core_id;
		s.valid = rec.valid;
		s.dirty = rec.dirty;
		return s;
	}

	/* Bytes of the collision segment on the cache device. */
	std::pair<uint64_t, uint64_t> collision_range() const
	{
		const struct zuq_metadata_raw *raw =
		        &_zuq_metadata_ctrl(cache)->raw_desc[metadata_segment_collision];
		return {raw->ssd_pages_offset * 4096,
		        (raw->ssd_pages_offset + raw->ssd_pages) * 4096};
	}

	/* Bytes of cache data on the cache device. */
	std::pair<uint64_t, uint64_t> data_range() const
	{
		return {cache->device->metadata_offset, cache_disk->size()};
	}

	road_cache_options opts;
	host_ctx host;
	mngt_road road;
	std::shared_ptr<cache_bdev::ram_disk> cache_disk;
	std::shared_ptr<cache_bdev::ram_disk> core_disk;
	cache_bdev::pump_queue &mngt;
	cache_bdev::pump_queue io;
	zuq_cache_t cache = nullptr;
	zuq_core_t core = nullptr;
	std::map<uint64_t, uint64_t> model;
};

} // namespace test

#endif /* TESTS_ENGINE_ROAD_CACHE_H */
