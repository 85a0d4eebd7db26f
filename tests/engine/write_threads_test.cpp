/* Random writes from several host threads on queues run by threads, in
 * every mode that writes, over more data than the cache holds: afterwards
 * every sector reads back as its last write, from the cache where the cache
 * holds it valid and from the core otherwise, and the core holds every
 * sector at once in the modes that write it. */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "road_cache.h"

namespace
{

using test::road_cache;
using test::road_cache_options;

constexpr uint32_t line = 4096;

struct threads_mode {
	const char *name;
	zuq_cache_mode_t mode;
	bool to_core;
};

class WriteThreads : public ::testing::TestWithParam<threads_mode>
{
};

/* One write from a host thread, waited for. */
int write_and_wait(road_cache &c, zuq_queue_t q, uint64_t addr, uint32_t bytes, uint64_t generation)
{
	test::host_buffer buf(c.host.ctx, bytes);
	std::vector<uint8_t> v(bytes);
	test::io_result r;

	test::stamp_sectors(v.data(), addr, bytes, generation);
	buf.fill(v.data(), bytes);
	zuq_io *io = zuq_volume_new_io(c.front(), q, addr, bytes, ZUQ_WRITE, 0, 0);
	if (!io || zuq_io_set_data(io, buf.data, 0))
		return INT_MIN;
	zuq_io_set_cmpl(io, &r, nullptr, test::io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.calls.load() == 1 ? r.error.load() : INT_MIN;
}

TEST_P(WriteThreads, EverySectorHoldsItsLastWrite)
{
	const threads_mode &m = GetParam();
	constexpr int threads = 4;
	constexpr int writes = 250;
	road_cache_options o;
	o.mode = m.mode;
	o.core_size = 64ull << 20;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	/* Each thread owns a region; together they are larger than the cache,
	 * so lines are evicted (or, dirty, left for pass-through). */
	const uint64_t region = o.core_size / threads;
	cache_bdev::thread_queue queues[2];
	for (auto &q : queues) {
		ASSERT_EQ(q.create(c.cache, 2), 0);
	}

	std::vector<std::map<uint64_t, uint64_t>> models(threads);
	std::vector<int> failures(threads, 0);
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			std::mt19937_64 rng(1234 + t);
			zuq_queue_t q = queues[t % 2].queue;
			/* A hot part of the region is written again and again,
			 * the rest spreads the writes over the whole region. */
			for (int i = 0; i < writes; i++) {
				uint64_t span = (i % 3) ? 64 * line : region;
				uint64_t sector = rng() % (span / 512 - 32);
				uint32_t sectors = 1 + uint32_t(rng() % 24);
				uint64_t addr = t * region + sector * 512;
				uint32_t bytes = sectors * 512;
				uint64_t generation = uint64_t(i + 1) * threads + t;

				if (write_and_wait(c, q, addr, bytes, generation)) {
					failures[t]++;
					continue;
				}
				for (uint64_t a = addr; a < addr + bytes; a += 512)
					models[t][a] = generation;
			}
		});
	}
	for (auto &w : workers)
		w.join();
	for (auto &q : queues)
		q.put();

	for (int t = 0; t < threads; t++) {
		EXPECT_EQ(failures[t], 0);
		for (const auto &[a, g] : models[t])
			c.record(a, 512, g);
	}

	/* A sector the cache holds valid reads from the cache; any other from
	 * the core. */
	uint32_t cached = 0, checked = 0;
	for (const auto &[a, g] : c.model) {
		auto s = c.lookup(a);
		std::map<uint64_t, uint64_t> one{{a, g}};
		checked++;
		if (s.valid) {
			cached++;
			ASSERT_TRUE(c.cache_holds(a, 512)) << a;
		} else {
			ASSERT_TRUE(c.core_holds(a, 512, one)) << a;
		}
		if (m.to_core) {
			ASSERT_TRUE(c.core_holds(a, 512, one)) << a;
		}
	}
	EXPECT_GT(checked, 0u);
	if (road_cache::can_read()) {
		for (int t = 0; t < threads; t++) {
			EXPECT_TRUE(c.front_holds(t * region, 64 * line));
		}
	}
	if (m.mode == zuq_cache_mode_wt || m.mode == zuq_cache_mode_wb) {
		EXPECT_GT(cached, 0u);
	}
	EXPECT_TRUE(c.running());
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteThreads,
                         ::testing::Values(threads_mode{"wt", zuq_cache_mode_wt, true},
                                           threads_mode{"wb", zuq_cache_mode_wb, false},
                                           threads_mode{"wa", zuq_cache_mode_wa, true},
                                           threads_mode{"wi", zuq_cache_mode_wi, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
