/* The cache the cleaning tests clean: a lined cache whose device holds
 * the lines' data, a valid default partition, core disks stamped with
 * generation 0, and dirty lines made the way a write leaves them (with
 * stamped data on the cache device). */
#ifndef TESTS_CLEANING_CLEANER_CACHE_H
#define TESTS_CLEANING_CLEANER_CACHE_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lined_cache.h"
#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "mngt/zuq_mngt_common.h"
#include "mngt/zuq_mngt_io_class.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_cleaner.h"
#include "vrex/env.h"
#include "zuq_lru.h"

namespace test
{

struct cleaner_cache_options {
	uint32_t lines = 256;
	int cores = 2;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_4;
	zuq_cleaning_t policy = zuq_cleaning_nop;
	uint64_t core_size = 32ull << 20;
};

inline lined_cache_options cleaner_lined_options(const cleaner_cache_options &o)
{
	lined_cache_options a;

	a.line_size = o.line_size;
	a.lines = o.lines;
	a.cores = o.cores;
	a.device_data = true;
	a.core_size = o.core_size;
	a.cleaning_policy = o.policy;
	return a;
}

/* A run of sectors [first, last] of a line. */
struct sector_run {
	uint8_t first;
	uint8_t last;
};

class cleaner_cache : public lined_cache
{
      public:
	explicit cleaner_cache(const cleaner_cache_options &o = {})
	    : lined_cache(cleaner_lined_options(o)), copts(o)
	{
		cache->user_parts[PARTITION_DEFAULT].config->flags.valid = 0;
		EXPECT_EQ(zuq_mngt_add_partition_to_cache(cache, PARTITION_DEFAULT, "unclassified",
		                                          0, 100, ZUQ_IO_CLASS_PRIO_LOWEST, true),
		          0);
		for (int i = 0; i < o.cores; i++)
			stamp_core(i);
		cache_disk().clear_log();
	}

	uint32_t line_bytes() const { return (uint32_t)copts.line_size; }
	uint8_t line_end() const { return (uint8_t)(line_bytes() / 512 - 1); }

	/* Core i with every sector at generation 0. */
	void stamp_core(int i)
	{
		std::vector<uint8_t> buf(1u << 20);
		for (uint64_t addr = 0; addr < copts.core_size; addr += buf.size()) {
			stamp_sectors(buf.data(), addr, (uint32_t)buf.size(), 0);
			core_disk(i).write_raw(addr, buf.data(), buf.size());
		}
		core_disk(i).clear_log();
	}

	uint64_t cache_addr(zuq_cache_line_t line) const
	{
		return (uint64_t)line * line_bytes() + cache->device->metadata_offset;
	}

	/* A request for core_line of core c whose one entry is line. */
	struct zuq_request *line_req(zuq_cache_line_t line, int c, uint64_t core_line,
	                             zuq_part_id_t part)
	{
		struct zuq_request *req = zuq_req_new(queue(), core(c), core_line * line_bytes(),
		                                      line_bytes(), ZUQ_WRITE);

		EXPECT_NE(req, nullptr);
		req->part_id = part;
		zuq_req_hash(req);
		req->map[0].coll_idx = line;
		req->map[0].status = LOOKUP_HIT;
		return req;
	}

	/* Line `line` holds core_line of core c in partition part, with the
	 * valid and dirty runs given, its data stamped with generation (as the
	 * core's address) on the cache device. */
	void place(zuq_cache_line_t line, int c, uint64_t core_line, std::vector<sector_run> valid,
	           std::vector<sector_run> dirty, uint64_t generation = 1,
	           zuq_part_id_t part = PARTITION_DEFAULT)
	{
		struct zuq_request *req = line_req(line, c, core_line, part);

		zuq_lru_repart(cache, line, &cache->free, &cache->user_parts[part].part);
		zuq_metadata_add_to_collision(cache, zuq_core_get_id(core(c)), core_line,
		                              req->map[0].hash, line);
		zuq_cleaning_init_cache_block(cache, line);
		for (auto r : valid)
			set_cache_line_valid(cache, r.first, r.last, req, 0);
		zuq_req_put(req);
		write(line, c, core_line, dirty, generation, part);
	}

	/* A write of the dirty runs to a line placed before. */
	void write(zuq_cache_line_t line, int c, uint64_t core_line, std::vector<sector_run> dirty,
	           uint64_t generation = 1, zuq_part_id_t part = PARTITION_DEFAULT)
	{
		struct zuq_request *req = line_req(line, c, core_line, part);
		std::vector<uint8_t> data(line_bytes());

		for (auto r : dirty)
			set_cache_line_dirty(cache, r.first, r.last, req, 0);
		zuq_req_put(req);

		stamp_sectors(data.data(), core_line * line_bytes(), line_bytes(), generation);
		cache_disk().write_raw(cache_addr(line), data.data(), data.size());
	}

	/* A wholly valid and dirty line. */
	void place_dirty(zuq_cache_line_t line, int c, uint64_t core_line, uint64_t generation = 1,
	                 zuq_part_id_t part = PARTITION_DEFAULT)
	{
		place(line, c, core_line, {{0, line_end()}}, {{0, line_end()}}, generation, part);
	}

	bool dirty(zuq_cache_line_t line) { return metadata_test_dirty(cache, line); }

	/* The generation of each sector of core_line on core c (-1: not a
	 * stamp of its address). */
	std::vector<int64_t> core_generations(int c, uint64_t core_line)
	{
		std::vector<uint8_t> buf = core_disk(c).raw(core_line * line_bytes(), line_bytes());
		std::vector<int64_t> g;

		for (uint32_t s = 0; s < line_bytes() / 512; s++)
			g.push_back(sector_generation(&buf[s * 512],
			                              core_line * line_bytes() + s * 512));
		return g;
	}

	/* The cleaner's completion, recorded. */
	struct fire_result {
		int calls = 0;
		int error = INT_MIN;

		static void end(void *priv, int error)
		{
			auto *r = static_cast<fire_result *>(priv);
			r->calls++;
			r->error = error;
		}
	};

	/* Hands flush[] to the engine with the attributes the policies use;
	 * r must outlive the cleaning. */
	void start_clean(std::vector<flush_data> flush, fire_result &r, bool do_sort = true)
	{
		struct zuq_cleaner_attribs attribs = {};

		attribs.lock_cacheline = 1;
		attribs.do_sort = do_sort;
		attribs.cmpl_context = &r;
		attribs.cmpl_fn = fire_result::end;
		attribs.io_queue = queue();
		zuq_cleaner_do_flush_data_async(cache, flush.data(), (uint32_t)flush.size(),
		                                &attribs);
	}

	/* start_clean, run to its end. */
	fire_result clean(std::vector<flush_data> flush, bool do_sort = true)
	{
		fire_result r;

		start_clean(std::move(flush), r, do_sort);
		settle();
		return r;
	}

	flush_data item(zuq_cache_line_t line)
	{
		flush_data f;
		zuq_metadata_get_core_info(cache, line, &f.core_id, &f.core_line);
		f.cache_line = line;
		return f;
	}

	/* Queues and deferred disks until nothing moves. */
	void settle()
	{
		for (;;) {
			size_t n = pump_all();
			n += cache_disk().complete_all();
			for (int i = 0; i < copts.cores; i++)
				n += core_disk(i).complete_all();
			if (!n)
				return;
		}
	}

	cleaner_cache_options copts;
};

/* The tick counter stands still at the time set. */
struct frozen_clock {
	static constexpr uint64_t ticks_per_ms = 1000000; /* the platform counts nanoseconds */

	frozen_clock() { set_secs(1000); }
	~frozen_clock() { vrex_test_release_ticks(); }
	void set_ms(uint64_t ms) { vrex_test_freeze_ticks(ms * ticks_per_ms); }
	void set_secs(uint64_t s) { set_ms(s * 1000); }
};

/* A cleaning policy on a frozen clock, run by the host's cleaner service. */
class policy_test : public ::testing::Test
{
      protected:
	struct run_result {
		int calls = 0;
		uint32_t interval = 0;

		static void end(zuq_cleaner_t cleaner, uint32_t interval)
		{
			auto *r = static_cast<run_result *>(zuq_cleaner_get_priv(cleaner));
			r->calls++;
			r->interval = interval;
		}
	};

	explicit policy_test(const cleaner_cache_options &o) : c(o) { take_runs(); }

	/* The ends of the service's runs come to res. */
	void take_runs()
	{
		zuq_cleaner_set_priv(&c.cache->cleaner, &res);
		zuq_cleaner_set_cmpl(&c.cache->cleaner, run_result::end);
	}

	/* One host run through the service, cleaning to its end. */
	uint32_t run()
	{
		res.calls = 0;
		zuq_cleaner_run(&c.cache->cleaner, c.queue());
		c.settle();
		EXPECT_EQ(res.calls, 1);
		return res.interval;
	}

	frozen_clock clock;
	cleaner_cache c;
	run_result res;
};

} // namespace test

#endif /* TESTS_CLEANING_CLEANER_CACHE_H */
