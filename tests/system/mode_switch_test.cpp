/* The cache mode changes while data written back lazily is still dirty in
 * the cache, and while host I/O runs on several threads: every read returns
 * what was written last, and once the dirty data is cleaned the core holds
 * it all. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine/cache_engine.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

// 4 MiB is 64 chunks of 64 KiB, or 8192 sectors of 512 bytes.
constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t chunk = 64 * 1024;
constexpr int threads = 3;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int ops_per_thread = 100;
#else
constexpr int ops_per_thread = 400;
#endif

struct target {
	const char *name;
	zuq_cache_mode_t mode;
};

// gtest prints the parameter through this; without it a failure would show the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const target &t)
{
	return os << t.name;
}

class ModeSwitch : public ::testing::TestWithParam<target>
{
      protected:
	void SetUp() override
	{
		// Write-back is checked along with the target, since the test starts in it and keeps
		// returning to it.
		for (zuq_cache_mode_t m : {zuq_cache_mode_wb, GetParam().mode}) {
			const zuq_io_if *e = zuq_get_io_if((zuq_req_cache_mode_t)m);
			if (!(e && e->read && e->write))
				GTEST_SKIP() << "the engines of this mode are not built yet";
		}
	}

	/* Every sector read through the front volume is the model's. */
	void expect_model(attached_cache &c)
	{
		// Reads gen without a lock, so call it only while no worker runs. A failed ASSERT leaves
		// just this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
		host_buffer whole(c.ctx, chunk);
		for (uint64_t a = 0; a < core_size; a += chunk) {
			ASSERT_EQ(
			        host_io_sync(c.front(), c.queue(), ZUQ_READ, a, chunk, whole.data),
			        0);
			std::vector<uint8_t> got = whole.contents(chunk);
			for (uint32_t s = 0; s < chunk / sector_size; s++) {
				uint64_t sa = a + s * sector_size;
				ASSERT_EQ(sector_generation(got.data() + s * sector_size, sa),
				          (int64_t)gen[sa / sector_size])
				        << "sector " << sa;
			}
		}
	}

	// Also runs on the switcher thread, so the change is made under the management lock. EXPECT,
	// unlike ASSERT, goes on after a failure and still reaches the unlock.
	void set_mode(attached_cache &c, zuq_cache_mode_t mode)
	{
		c.lock();
		EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, mode), 0);
		zuq_mngt_cache_unlock(c.cache);
	}

	// Generation last written to each sector, indexed by address / sector_size. Workers update it
	// without a lock because they touch disjoint elements.
	std::vector<uint64_t> gen = std::vector<uint64_t>(core_size / sector_size, 0);
};

TEST_P(ModeSwitch, DirtyDataAndRunningIoSurviveTheSwitch)
{
	const zuq_cache_mode_t to = GetParam().mode;
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	// One queue for each worker, which submits on queue(t).
	o.io_queues = threads;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	c.stamp_core(0, core_size);

	/* Dirty data in write-back: every other page of the first half. */
	host_buffer page(c.ctx, 4096);
	std::vector<uint8_t> bytes(chunk);
	uint64_t g = 1;
	// 256 pages get generations 1 to 256: a = 8192 is written with g = 2 and covers sectors 16 to
	// 23. The loop leaves g at 257, the first generation the workers hand out.
	for (uint64_t a = 0; a < core_size / 2; a += 8192, g++) {
		stamp_sectors(bytes.data(), a, 4096, g);
		page.fill(bytes.data(), 4096);
		ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_WRITE, a, 4096, page.data), 0);
		for (uint32_t s = 0; s < 8; s++)
			gen[a / sector_size + s] = g;
	}
	// Taken before the switch to compare with afterwards; with nothing dirty the test would prove
	// nothing.
	const int dirty = env_atomic_read(&c.cores[0]->runtime_meta->dirty_clines);
	ASSERT_GT(dirty, 0);

	set_mode(c, to);
	// A target without lazy write must record the dirty lines it inherits as its initial count;
	// one with lazy write is expected to show 0.
	EXPECT_EQ(env_atomic_read(&c.cores[0]->runtime_meta->initial_dirty_clines),
	          zuq_mngt_cache_mode_has_lazy_write(to) ? 0 : dirty);
	ASSERT_NO_FATAL_FAILURE(expect_model(c));

	/* Mixed I/O on several threads while the mode goes back and forth;
	 * each thread owns the chunks of its index, so the model is exact. */
	std::atomic<uint64_t> next_gen{g};
	std::atomic<int> failures{0};
	std::atomic<bool> done{false};
	auto worker = [&](int t) {
		std::mt19937_64 rng(77 + t);
		host_buffer buf(c.ctx, chunk);
		std::vector<uint8_t> b(chunk);
		const uint64_t chunks = core_size / chunk;
		for (int i = 0; i < ops_per_thread && !failures.load(); i++) {
			// 64 chunks / 3 threads gives draws of 0 to 20, so thread 2 reaches at most chunk 20 *
			// 3 + 2 = 62. Chunk 63 is left to no worker.
			uint64_t ci = (rng() % (chunks / threads)) * threads + t;
			uint32_t first = (rng() % (chunk / 4096)) * 8;
			// Whole pages that never run past the chunk: first = 120 leaves (128 - 120) / 8 = 1
			// page, so 8 sectors, while first = 0 allows up to 128.
			uint32_t sectors = 8 * (1 + rng() % ((chunk / sector_size - first) / 8));
			uint64_t addr = ci * chunk + first * sector_size;
			uint32_t len = sectors * sector_size;
			if (rng() % 2) {
				uint64_t w = next_gen.fetch_add(1);
				stamp_sectors(b.data(), addr, len, w);
				buf.fill(b.data(), len);
				if (host_io_sync(c.front(), c.queue(t), ZUQ_WRITE, addr, len,
				                 buf.data)) {
					ADD_FAILURE() << "write failed";
					failures++;
					return;
				}
				// Recorded only after the write has completed; no other thread reads or writes
				// these sectors meanwhile.
				for (uint32_t s = 0; s < sectors; s++)
					gen[addr / sector_size + s] = w;
				continue;
			}
			if (host_io_sync(c.front(), c.queue(t), ZUQ_READ, addr, len, buf.data)) {
				ADD_FAILURE() << "read failed";
				failures++;
				return;
			}
			std::vector<uint8_t> got = buf.contents(len);
			for (uint32_t s = 0; s < sectors; s++) {
				uint64_t a = addr + s * sector_size;
				int64_t rg = sector_generation(got.data() + s * sector_size, a);
				if (rg != (int64_t)gen[a / sector_size]) {
					ADD_FAILURE() << "sector " << a << ": read " << rg
					              << ", wrote " << gen[a / sector_size];
					failures++;
					return;
				}
			}
		}
	};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	// Even rounds set write-back and odd ones the target, so new dirty data can appear between
	// switches.
	std::thread switcher([&] {
		for (int i = 0; !done.load(); i++) {
			set_mode(c, i % 2 ? to : zuq_cache_mode_wb);
			std::this_thread::yield();
		}
	});
	for (auto &t : ts)
		t.join();
	// Set only once the workers are joined, so switching spans all their I/O. Both joins come
	// before the ASSERT, because returning with a joinable std::thread would terminate the
	// process.
	done = true;
	switcher.join();
	ASSERT_EQ(failures.load(), 0);

	// The switcher may have stopped in either mode.
	set_mode(c, to);
	ASSERT_NO_FATAL_FAILURE(expect_model(c));

	// Needed for every target, as lines dirtied in write-back can outlive the switch. The raw
	// comparison below bypasses the cache and would see old data on the core.
	ASSERT_TRUE(c.drain_dirty());
	ASSERT_EQ(c.stop(), 0);
	std::vector<uint8_t> raw = c.core_disk().raw(0, core_size);
	for (uint64_t s = 0; s < core_size / sector_size; s++)
		ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
		          (int64_t)gen[s])
		        << "sector " << s * sector_size;
}

// Write-back is the starting mode and so is not a target.
INSTANTIATE_TEST_SUITE_P(
        Targets, ModeSwitch,
        ::testing::Values(target{"pt", zuq_cache_mode_pt}, target{"wt", zuq_cache_mode_wt},
                          target{"wa", zuq_cache_mode_wa}, target{"wi", zuq_cache_mode_wi},
                          target{"wo", zuq_cache_mode_wo}),
        [](const ::testing::TestParamInfo<target> &info) { return std::string(info.param.name); });

} // namespace
