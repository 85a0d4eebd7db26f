/* Power cuts of the cache device at random points of a long run in
 * write-through and write-back: inside host writes, reads, flushes, the
 * cleaning that eviction starts, and the stop with its metadata write. At
 * each cut the device's durable bytes (what a cut would leave) are loaded
 * by a fresh cache over private copies of the cores, while the run waits:
 * every write acknowledged before the last completed host flush (in
 * write-through: every acknowledged write) reads back, nothing reads back
 * that was never written, and once the loaded cache is cleaned its cores
 * equal what it read. Then more cuts fall inside a load of the stopped
 * device, and one after it. On plain and atomic devices. The seed is
 * printed on a failure; LOAD_SEED replays it, LOAD_CUTS sets the number of
 * cuts of each device over both modes. */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "attached_cache.h"
#include "cut_fixture.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 2ull << 20;
constexpr uint32_t chunk = 16 * 1024;
constexpr int cores = 2;
constexpr uint64_t sectors = core_size / sector_size;

#if defined(__SANITIZE_ADDRESS__)
constexpr int default_cuts = 30;
#else
constexpr int default_cuts = 1000;
#endif

/* Stamps carry the core in their address, so that one core's data read
 * back on another does not pass. */
uint64_t stamp_addr(int k, uint64_t addr)
{
	return k * core_size + addr;
}

struct cut_case {
	zuq_cache_mode_t mode;
	/* The device keeps a record beside every sector. */
	bool atomic;
};

attached_cache_options options(const cut_case &k, bool load)
{
	attached_cache_options o;
	o.cache_mode = k.mode;
	o.atomic = k.atomic;
	o.cores = load ? 0 : cores;
	o.attach = !load;
	o.core_size = core_size;
	o.device_size = 40ull << 20;
	o.volatile_cache = !load;
	o.cleaner = load;
	o.name = "power-cut";
	return o;
}

class PowerCut : public ::testing::TestWithParam<cut_case>
{
      protected:
	/* Per sector of each core: the oldest generation a load may return
	 * and the newest one written or being written. */
	std::vector<std::vector<uint64_t>> low, high, acked, flushing;
	std::unique_ptr<attached_cache> a;
	std::mt19937_64 rng;
	uint64_t seed = 0;
	uint64_t steps = 0, next_cut = 0, mean_gap = 1;
	int cuts_left = 0, cuts_done = 0;
	/* Cuts kept for the stop. */
	int reserve = 0;
	uint64_t next_gen = 1;

	bool lazy() const { return GetParam().mode == zuq_cache_mode_wb; }

	void schedule_cut() { next_cut = steps + 1 + rng() % (2 * mean_gap); }

	void after_step()
	{
		if (++steps != next_cut || cuts_left <= reserve || HasFatalFailure())
			return;
		cut();
		cuts_left--;
		schedule_cut();
	}

	/* What a cut now would leave, loaded and read by a fresh cache. */
	void cut()
	{
		cut(*a->cache_disk,
		    [&](int k) -> cache_bdev::ram_disk & { return a->core_disk(k); });
	}

	/* The same for a cache on device over the cores core(k). */
	void cut(const cache_bdev::ram_disk &device,
	         const std::function<cache_bdev::ram_disk &(int)> &core)
	{
		SCOPED_TRACE("cut " + std::to_string(cuts_done) + " at step " +
		             std::to_string(steps));
		cuts_done++;
		std::shared_ptr<cache_bdev::ram_disk> disk = device.durable_copy();
		/* A cache loading meanwhile finds its own cores again. */
		struct restore {
			decltype(core_copies) saved;
			~restore() { core_copies = saved; }
		} restore{core_copies};
		core_copies.clear();
		for (int k = 0; k < cores; k++)
			core_copies[a->core_name(k)] = copy_of(core(k));

		attached_cache_options bo = options(GetParam(), true);
		bo.disk = disk;
		attached_cache b(bo);
		use_core_copies(b.ctx);
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), (size_t)cores);

		std::vector<std::vector<uint8_t>> view(cores);
		host_buffer buf(b.ctx, chunk);
		for (int k = 0; k < cores; k++) {
			for (uint64_t addr = 0; addr < core_size; addr += chunk) {
				ASSERT_EQ(pumped_io(b, k, host_op::read, addr, chunk, 0, buf.data,
				                    [] {}),
				          0);
				std::vector<uint8_t> got = buf.contents(chunk);
				view[k].insert(view[k].end(), got.begin(), got.end());
			}
			for (uint64_t s = 0; s < sectors; s++) {
				int64_t g = sector_generation(view[k].data() + s * sector_size,
				                              stamp_addr(k, s * sector_size));
				ASSERT_GE(g, (int64_t)low[k][s])
				        << "core " << k << " sector " << s * sector_size;
				ASSERT_LE(g, (int64_t)high[k][s])
				        << "core " << k << " sector " << s * sector_size;
			}
		}

		/* Cleaned, its cores hold what it read. */
		if (lazy()) {
			ASSERT_TRUE(b.drain_dirty());
		}
		for (int k = 0; k < cores; k++) {
			ASSERT_TRUE(core_copies[a->core_name(k)]->raw(0, core_size) == view[k])
			        << "core " << k << " differs from what the loaded cache read";
		}
	}

	void write(int k, uint64_t addr, uint32_t len, host_buffer &buf,
	           std::vector<uint8_t> &bytes)
	{
		uint64_t g = next_gen++;
		stamp_sectors(bytes.data(), stamp_addr(k, addr), len, g);
		buf.fill(bytes.data(), len);
		for (uint64_t s = addr / sector_size; s < (addr + len) / sector_size; s++)
			high[k][s] = g;
		ASSERT_EQ(pumped_io(*a, k, host_op::write, addr, len, 0, buf.data,
		                    [&] { after_step(); }),
		          0);
		for (uint64_t s = addr / sector_size; s < (addr + len) / sector_size; s++) {
			acked[k][s] = g;
			/* A write-through write is on the core once acknowledged. */
			if (!lazy())
				low[k][s] = g;
		}
	}

	void read(int k, uint64_t addr, uint32_t len, host_buffer &buf)
	{
		ASSERT_EQ(pumped_io(*a, k, host_op::read, addr, len, 0, buf.data,
		                    [&] { after_step(); }),
		          0);
		std::vector<uint8_t> got = buf.contents(len);
		for (uint32_t off = 0; off < len; off += sector_size) {
			uint64_t s = (addr + off) / sector_size;
			ASSERT_EQ(sector_generation(got.data() + off, stamp_addr(k, addr + off)),
			          (int64_t)acked[k][s])
			        << "running cache, core " << k << " sector " << addr + off;
		}
	}

	void flush(int k)
	{
		std::vector<std::vector<uint64_t>> covered = acked;
		ASSERT_EQ(pumped_io(*a, k, host_op::flush, 0, 0, 0, nullptr, [&] { after_step(); }),
		          0);
		low = covered;
	}
};

TEST_P(PowerCut, EveryFlushedWriteReadsBackAfterACutAnywhere)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "one thread pumps every queue: nothing for ThreadSanitizer to see";
#endif
	/* Each cut copies the device and brings a cache up and down: keep the
	 * heap's pages instead of mapping and faulting in fresh ones. */
	mallopt(M_MMAP_THRESHOLD, 256 << 20);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);

	seed = getenv("LOAD_SEED") ? strtoull(getenv("LOAD_SEED"), nullptr, 0)
	                           : std::random_device{}();
	/* The atomic device's cases share the device's paths with the plain
	 * ones and add its records: fewer cuts of them by default. */
	int total = getenv("LOAD_CUTS") ? atoi(getenv("LOAD_CUTS"))
	            : GetParam().atomic ? default_cuts * 2 / 5
	                                : default_cuts;
	uint64_t salt = GetParam().mode * 2 + GetParam().atomic;
	seed += salt;
	SCOPED_TRACE("LOAD_SEED=" + std::to_string(seed - salt));
	rng.seed(seed);
	cuts_left = std::max(2, total / 2);
	reserve = std::min(cuts_left / 2, 8);
	/* Requests run between cuts, on average: about one host I/O. */
	mean_gap = 6;

	a = std::make_unique<attached_cache>(options(GetParam(), false));
	ASSERT_EQ(a->cores.size(), (size_t)cores);
	for (auto *m : {&low, &high, &acked})
		m->assign(cores, std::vector<uint64_t>(sectors, 0));
	std::vector<uint8_t> zero(core_size);
	for (int k = 0; k < cores; k++) {
		stamp_sectors(zero.data(), stamp_addr(k, 0), core_size, 0);
		a->core_disk(k).write_raw(0, zero.data(), zero.size());
	}
	/* What attach and the cores wrote is durable. */
	ASSERT_EQ(pumped_io(*a, 0, host_op::flush, 0, 0, 0, nullptr, [] {}), 0);

	host_buffer buf(a->ctx, chunk);
	std::vector<uint8_t> bytes(chunk);
	schedule_cut();
	for (int i = 0; i < 100000 && cuts_left > reserve && !HasFatalFailure(); i++) {
		int k = (int)(rng() % cores);
		uint32_t n = 1 + (uint32_t)(rng() % (chunk / sector_size));
		if (rng() % 4)
			n = std::max(8u, n & ~7u);
		uint64_t addr = (rng() % (sectors - n + 1)) * sector_size;
		if (rng() % 4)
			addr &= ~4095ull;
		uint32_t r = rng() % 16;
		if (r == 0)
			flush(k);
		else if (r < 5)
			read(k, addr, n * sector_size, buf);
		else
			write(k, addr, n * sector_size, buf, bytes);
	}
	if (HasFatalFailure())
		return;

	/* The kept cuts fall in the stop, its metadata write included, the
	 * last one after it: a clean load. */
	mngt_result r;
	a->lock();
	zuq_mngt_cache_stop(a->cache, mngt_result::end, &r);
	while (!r.calls.load() && a->step()) {
		if (cuts_left > 1 && rng() % 4 == 0) {
			cut();
			cuts_left--;
			if (HasFatalFailure())
				break;
		}
	}
	zuq_mngt_cache_unlock(a->cache);
	a->stopped = true;
	ASSERT_EQ(r.calls.load(), 1);
	ASSERT_EQ(r.error.load(), 0);
	low = acked;
	cut();
	if (HasFatalFailure())
		return;

	/* A load of the stopped device, cut anywhere, and once it has ended:
	 * the device loads cleanly or recovers, with every write. */
	std::shared_ptr<cache_bdev::ram_disk> device = a->cache_disk->durable_copy(true);
	std::vector<std::shared_ptr<cache_bdev::ram_disk>> loading(cores);
	core_copies.clear();
	for (int k = 0; k < cores; k++)
		core_copies[a->core_name(k)] = loading[k] = copy_of(a->core_disk(k));
	attached_cache_options co = options(GetParam(), true);
	co.disk = device;
	attached_cache c(co);
	use_core_copies(c.ctx);
	zuq_volume_t volume = c.new_device_volume();
	zuq_mngt_cache_attach_config cfg = c.attach_config(volume);
	cfg.open_cores = true;
	auto loading_core = [&](int k) -> cache_bdev::ram_disk & { return *loading[k]; };
	mngt_result lr;
	c.lock();
	zuq_mngt_cache_load(c.cache, &cfg, mngt_result::end, &lr);
	int load_cuts = 0;
	while (!lr.calls.load() && c.step() && !HasFatalFailure()) {
		if (rng() % 8 == 0) {
			cut(*device, loading_core);
			load_cuts++;
		}
	}
	zuq_mngt_cache_unlock(c.cache);
	zuq_volume_destroy(volume);
	ASSERT_EQ(lr.calls.load(), 1);
	ASSERT_EQ(lr.error.load(), 0);
	cut(*device, loading_core);
	EXPECT_GT(load_cuts, 0);
	EXPECT_GT(cuts_done, std::max(2, total / 2) - reserve);
}

INSTANTIATE_TEST_SUITE_P(
        Modes, PowerCut,
        ::testing::Values(cut_case{zuq_cache_mode_wt, false}, cut_case{zuq_cache_mode_wb, false},
                          cut_case{zuq_cache_mode_wt, true}, cut_case{zuq_cache_mode_wb, true}),
        [](const ::testing::TestParamInfo<cut_case> &info) {
	        return std::string(info.param.mode == zuq_cache_mode_wt ? "wt" : "wb") +
	               (info.param.atomic ? "_atomic" : "");
        });

} // namespace
