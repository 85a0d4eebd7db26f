/* Discards racing writes and reads of the same sectors: one thread
 * discards ranges of a small region while another writes over them and a
 * third reads them, in every mode on plain and atomic devices. Whatever
 * order they land in, every sector reads zeros or data some write put
 * there, and once the threads are done the cache and the core agree: what
 * the front volume reads is what the cleaned core holds. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 1ull << 20;
/* The region the threads fight over: 16 lines. */
constexpr uint64_t region = 64 * 1024;
constexpr uint64_t region_sectors = region / sector_size;
constexpr uint32_t io_max = 16 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int rounds = 150;
#else
constexpr int rounds = 2000;
#endif

struct race_case {
	std::string name;
	zuq_cache_mode_t mode;
	bool atomic;
	unsigned runners = 1;
};

std::ostream &operator<<(std::ostream &os, const race_case &c)
{
	return os << c.name;
}

class DiscardRace : public ::testing::TestWithParam<race_case>
{
      protected:
	/* A sector's bytes are zeros or a stamp of some write to it. */
	bool written(const uint8_t *sector, uint64_t addr) const
	{
		if (all_zero(sector, sector_size))
			return true;
		int64_t g = sector_generation(sector, addr);
		return g >= 0 && (uint64_t)g < next_gen.load();
	}

	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};
};

TEST_P(DiscardRace, TheCacheAndTheCoreAgreeAfterRacingDiscards)
{
	const race_case &k = GetParam();
	attached_cache_options o;
	o.cache_mode = k.mode;
	o.atomic = k.atomic;
	o.threads = true;
	o.io_queues = 3;
	o.io_runners = k.runners;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	c.stamp_core(0, core_size);
	env_atomic_set(&c.cores[0]->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);

	auto range = [](std::mt19937_64 &rng, uint64_t &addr, uint32_t &len) {
		len = (1 + rng() % (io_max / sector_size)) * sector_size;
		if (rng() % 2)
			len = std::max(4096u, len & ~4095u);
		addr = (rng() % ((region - len) / sector_size + 1)) * sector_size;
		if (rng() % 2)
			addr &= ~4095ull;
	};
	auto discarder = [&]() {
		std::mt19937_64 rng(1 + k.mode);
		for (int n = 0; n < rounds && !failures.load(); n++) {
			uint64_t addr;
			uint32_t len;
			range(rng, addr, len);
			int e = host_discard_sync(c.front(0), c.queue(0), addr, len);
			if (e) {
				ADD_FAILURE() << "discard error " << e;
				failures++;
			}
		}
	};
	auto writer = [&]() {
		std::mt19937_64 rng(2 + k.mode);
		host_buffer buf(c.ctx, io_max);
		std::vector<uint8_t> bytes(io_max);
		for (int n = 0; n < rounds && !failures.load(); n++) {
			uint64_t addr;
			uint32_t len;
			range(rng, addr, len);
			uint64_t g = next_gen.fetch_add(1);
			stamp_sectors(bytes.data(), addr, len, g);
			buf.fill(bytes.data(), len);
			int e = host_io_sync(c.front(0), c.queue(1), ZUQ_WRITE, addr, len,
			                     buf.data);
			if (e) {
				ADD_FAILURE() << "write error " << e;
				failures++;
			}
		}
	};
	auto reader = [&]() {
		std::mt19937_64 rng(3 + k.mode);
		host_buffer buf(c.ctx, io_max);
		for (int n = 0; n < rounds && !failures.load(); n++) {
			uint64_t addr;
			uint32_t len;
			range(rng, addr, len);
			int e = host_io_sync(c.front(0), c.queue(2), ZUQ_READ, addr, len, buf.data);
			if (e) {
				ADD_FAILURE() << "read error " << e;
				failures++;
				return;
			}
			std::vector<uint8_t> got = buf.contents(len);
			for (uint32_t off = 0; off < len; off += sector_size) {
				if (!written(got.data() + off, addr + off)) {
					ADD_FAILURE() << "sector " << addr + off
					              << " reads data never written";
					failures++;
					return;
				}
			}
		}
	};
	std::thread d(discarder), w(writer), r(reader);
	d.join();
	w.join();
	r.join();
	ASSERT_EQ(failures.load(), 0);

	host_buffer whole(c.ctx, region);
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(0), ZUQ_READ, 0, region, whole.data), 0);
	std::vector<uint8_t> view = whole.contents(region);
	for (uint64_t s = 0; s < region_sectors; s++)
		ASSERT_TRUE(written(view.data() + s * sector_size, s * sector_size))
		        << "sector " << s * sector_size;
	ASSERT_TRUE(c.drain_dirty());
	ASSERT_TRUE(c.core_disk(0).raw(0, region) == view)
	        << "the core differs from what the cache read";
	/* Read once more: a clean line that disagrees with the core would
	 * still be served. */
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(0), ZUQ_READ, 0, region, whole.data), 0);
	ASSERT_TRUE(whole.contents(region) == view);
	ASSERT_EQ(c.stop(), 0);
	for (uint64_t s = 0; s < region_sectors; s++) {
		std::vector<uint8_t> raw = c.core_disk(0).raw(s * sector_size, sector_size);
		ASSERT_TRUE(raw == std::vector<uint8_t>(view.begin() + s * sector_size,
		                                        view.begin() + (s + 1) * sector_size))
		        << "sector " << s * sector_size << " changed in the stop";
	}
}

std::vector<race_case> race_cases(unsigned runners)
{
	static const char *names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};
	std::vector<race_case> v;
	for (int m = 0; m < zuq_cache_mode_max; m++) {
		for (bool atomic : {false, true})
			v.push_back({std::string(names[m]) + (atomic ? "_atomic" : "_plain"),
			             (zuq_cache_mode_t)m, atomic, runners});
	}
	return v;
}

std::string race_name(const ::testing::TestParamInfo<race_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscardRace, ::testing::ValuesIn(race_cases(1)), race_name);
/* A request queued on its lines may then be resumed on the other runner
 * while the one that queued it still holds the buckets. */
INSTANTIATE_TEST_SUITE_P(TwoRunners, DiscardRace, ::testing::ValuesIn(race_cases(2)), race_name);

} // namespace
