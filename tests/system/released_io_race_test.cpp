/* A host that lets go of each I/O in its end callback, on several threads
 * fighting over a few cached lines: reads served at once, reads queued
 * behind a writer's line locks and resumed on another runner, and (where
 * the mode keeps no dirty data) reads whose cache read fails and go to the
 * core. The request may go back to its pool inside its own completion, so
 * anything that touches it after that is a use after free; every I/O must
 * end once, no request may be left behind, every read must return what the
 * single writer last wrote or wrote meanwhile, and the request and byte
 * counters must count each host I/O once. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq/zuq_stats.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t line = 4096;
constexpr uint64_t core_size = 1ull << 20;
/* The lines the threads fight over. */
constexpr uint64_t region_lines = 8;
constexpr uint64_t region = region_lines * line;
constexpr uint64_t region_sectors = region / sector_size;
constexpr int readers = 3;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int rounds = 150;
#else
constexpr int rounds = 2000;
#endif

struct release_case {
	std::string name;
	zuq_cache_mode_t mode;
	unsigned runners;
	/* Fail every n-th read of the cache device's data, 0 for none. */
	uint64_t fail_every;
};

std::ostream &operator<<(std::ostream &os, const release_case &c)
{
	return os << c.name;
}

/* One host I/O that the host lets go of in its end callback. The waiter
 * owns this record; the callback's last touch of it is `done`. */
struct released_io {
	static void end(zuq_io *io, int error)
	{
		auto *r = static_cast<released_io *>(io->priv1);
		r->calls.fetch_add(1);
		r->error = error;
		zuq_io_put(io);
		r->done.store(true, std::memory_order_release);
	}

	/* The I/O's error, or INT_MIN when it could not be made. */
	int run(zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr, uint32_t bytes,
	        ctx_data_t *data)
	{
		zuq_io *io = zuq_volume_new_io(front, q, addr, bytes, dir, 0, 0);
		if (!io)
			return INT_MIN;
		if (zuq_io_set_data(io, data, 0)) {
			zuq_io_put(io);
			return INT_MIN;
		}
		zuq_io_set_cmpl(io, this, nullptr, end);
		zuq_volume_submit_io(io);
		/* The host holds the I/O no more: never touch io again. */
		while (!done.load(std::memory_order_acquire))
			std::this_thread::yield();
		return calls.load() == 1 ? error : INT_MIN;
	}

	std::atomic<int> calls{0};
	std::atomic<bool> done{false};
	int error = INT_MIN;
};

class ReleasedIoRace : public ::testing::TestWithParam<release_case>
{
};

TEST_P(ReleasedIoRace, EveryIoEndsOnceAndReadsSeeTheWrites)
{
	const release_case &k = GetParam();
	attached_cache_options o;
	o.cache_mode = k.mode;
	o.threads = true;
	o.io_queues = 2;
	o.io_runners = k.runners;
	o.cores = 1;
	o.core_size = core_size;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	env_atomic_set(&c.cores[0]->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);

	/* Generation 1 everywhere, cached where the mode keeps written lines;
	 * a first read caches the rest where reads fill the cache. */
	{
		std::vector<uint8_t> bytes(region);
		stamp_sectors(bytes.data(), 0, region, 1);
		host_buffer buf(c.ctx, region);
		buf.fill(bytes.data(), region);
		ASSERT_EQ(host_io_sync(c.front(0), c.queue(0), ZUQ_WRITE, 0, region, buf.data), 0);
		ASSERT_EQ(host_io_sync(c.front(0), c.queue(0), ZUQ_READ, 0, region, buf.data), 0);
	}

	zuq_stats_requests before_req;
	ASSERT_EQ(zuq_stats_collect_core(c.cores[0], nullptr, &before_req, nullptr, nullptr), 0);

	if (k.fail_every) {
		for (uint64_t n = k.fail_every; n < 64 * k.fail_every; n += k.fail_every)
			c.cache_disk->fail_nth(cache_bdev::ram_op::read, n);
	}

	/* The writer's last generation of every sector; readers may see it or
	 * any later one the writer has started. */
	std::vector<std::atomic<uint64_t>> last(region_sectors);
	for (auto &g : last)
		g.store(1);
	std::atomic<uint64_t> started{1};
	std::atomic<int> failures{0};
	std::atomic<uint64_t> reads{0}, read_bytes{0}, writes{0}, write_bytes{0};

	auto range = [](std::mt19937_64 &rng, uint64_t &addr, uint32_t &len) {
		/* Mostly whole lines (the fast path's hits), sometimes sectors. */
		if (rng() % 4) {
			uint64_t lines = 1 + rng() % 3;
			addr = (rng() % (region_lines - lines + 1)) * line;
			len = (uint32_t)(lines * line);
		} else {
			len = (uint32_t)((1 + rng() % 8) * sector_size);
			addr = (rng() % ((region - len) / sector_size + 1)) * sector_size;
		}
	};
	auto writer = [&]() {
		std::mt19937_64 rng(11 + k.mode);
		host_buffer buf(c.ctx, 3 * line);
		std::vector<uint8_t> bytes(3 * line);
		for (int n = 0; n < rounds && !failures.load(); n++) {
			uint64_t addr;
			uint32_t len;
			range(rng, addr, len);
			uint64_t g = started.fetch_add(1) + 1;
			stamp_sectors(bytes.data(), addr, len, g);
			buf.fill(bytes.data(), len);
			released_io io;
			int e = io.run(c.front(0), c.queue(n % 2), ZUQ_WRITE, addr, len, buf.data);
			if (e) {
				ADD_FAILURE() << "write error " << e;
				failures++;
				return;
			}
			for (uint64_t s = addr / sector_size; s < (addr + len) / sector_size; s++)
				last[s].store(g);
			writes++;
			write_bytes += len;
		}
	};
	auto reader = [&](int t) {
		std::mt19937_64 rng(23 + 7 * t + k.mode);
		host_buffer buf(c.ctx, 3 * line);
		for (int n = 0; n < rounds && !failures.load(); n++) {
			uint64_t addr;
			uint32_t len;
			range(rng, addr, len);
			std::vector<uint64_t> floor(len / sector_size);
			for (size_t s = 0; s < floor.size(); s++)
				floor[s] = last[addr / sector_size + s].load();
			released_io io;
			int e = io.run(c.front(0), c.queue((t + n) % 2), ZUQ_READ, addr, len,
			               buf.data);
			if (e) {
				ADD_FAILURE() << "read error " << e;
				failures++;
				return;
			}
			const uint64_t ceiling = started.load();
			std::vector<uint8_t> got = buf.contents(len);
			for (size_t s = 0; s < floor.size(); s++) {
				int64_t g = sector_generation(got.data() + s * sector_size,
				                              addr + s * sector_size);
				if (g < (int64_t)floor[s] || g > (int64_t)ceiling) {
					ADD_FAILURE() << "sector " << addr + s * sector_size
					              << " reads generation " << g << ", not in ["
					              << floor[s] << ", " << ceiling << "]";
					failures++;
					return;
				}
			}
			reads++;
			read_bytes += len;
		}
	};
	std::vector<std::thread> ts;
	ts.emplace_back(writer);
	for (int t = 0; t < readers; t++)
		ts.emplace_back(reader, t);
	for (auto &t : ts)
		t.join();
	c.cache_disk->clear_faults();
	ASSERT_EQ(failures.load(), 0);

	/* No request left behind: each holds the metadata while it lives. */
	while (zuq_refcnt_split_count(&c.cache->refcnt.metadata))
		std::this_thread::yield();

	host_buffer whole(c.ctx, region);
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(0), ZUQ_READ, 0, region, whole.data), 0);
	std::vector<uint8_t> view = whole.contents(region);
	for (uint64_t s = 0; s < region_sectors; s++)
		ASSERT_EQ(sector_generation(view.data() + s * sector_size, s * sector_size),
		          (int64_t)last[s].load())
		        << "sector " << s * sector_size;

	/* A read whose cache read failed is counted again as it passes to
	 * the core: only the fault-free runs count each I/O once. */
	if (k.fail_every)
		return;
	zuq_stats_requests req;
	zuq_stats_blocks blocks;
	ASSERT_EQ(zuq_stats_collect_core(c.cores[0], nullptr, &req, &blocks, nullptr), 0);
	/* The final whole read above is one more read of the region. */
	EXPECT_EQ(req.rd_total.value + req.rd_pt.value - before_req.rd_total.value -
	                  before_req.rd_pt.value,
	          reads.load() + 1);
	EXPECT_EQ(req.wr_total.value + req.wr_pt.value - before_req.wr_total.value -
	                  before_req.wr_pt.value,
	          writes.load());
	EXPECT_EQ(req.rd_hits.value + req.rd_partial_misses.value + req.rd_full_misses.value,
	          req.rd_total.value);
	/* Bytes, reported in 4 KiB blocks rounded up: the setup's whole
	 * write and read of the region, the threads' I/O, the final read. */
	auto blocks_of = [](uint64_t bytes) { return (bytes + 4095) / 4096; };
	EXPECT_EQ(blocks.volume_rd.value, blocks_of(2 * region + read_bytes.load()));
	EXPECT_EQ(blocks.volume_wr.value, blocks_of(region + write_bytes.load()));
}

std::vector<release_case> release_cases(uint64_t fail_every)
{
	static const char *names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};
	std::vector<release_case> v;
	for (unsigned runners : {1u, 2u}) {
		for (int m = 0; m < zuq_cache_mode_max; m++) {
			/* Faults only where a failed cache read is retried from the
			 * core with no dirty data to clean first. */
			if (fail_every && m != zuq_cache_mode_wt && m != zuq_cache_mode_wa)
				continue;
			v.push_back({std::string(names[m]) + "_runners" + std::to_string(runners),
			             (zuq_cache_mode_t)m, runners, fail_every});
		}
	}
	return v;
}

std::string release_name(const ::testing::TestParamInfo<release_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleasedIoRace, ::testing::ValuesIn(release_cases(0)),
                         release_name);
/* Readers granted a line together with one whose cache read fails must
 * still find it mapped when they come back through their refresh. */
INSTANTIATE_TEST_SUITE_P(CacheReadFaults, ReleasedIoRace, ::testing::ValuesIn(release_cases(7)),
                         release_name);

} // namespace
