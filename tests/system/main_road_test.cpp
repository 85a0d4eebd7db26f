/* The main road: a host starts a cache, attaches a device, adds two cores
 * and runs mixed random I/O on several threads, each with its own queue and
 * runner thread; every read must return what the model says was written
 * last, and after the stop (or once the cleaner drained the dirty data of
 * the lazy modes) the cores hold the model's data. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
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

constexpr uint64_t core_size = 8ull << 20;
constexpr uint32_t chunk = 64 * 1024;
constexpr int threads = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int ops_per_thread = 150;
#else
constexpr int ops_per_thread = 600;
#endif

struct road {
	const char *name;
	zuq_cache_mode_t mode;
	bool files;
	/* Requests bypass the cache, as while an attach or detach runs. */
	bool direct = false;
};

std::ostream &operator<<(std::ostream &os, const road &r)
{
	return os << r.name;
}

/* The generation last written to each sector of each core; every sector
 * starts stamped with generation 0. Each thread owns the chunks whose
 * index is its own modulo the thread count, so the model is exact. */
struct model {
	std::vector<std::vector<uint64_t>> gen;

	explicit model(int cores) : gen(cores, std::vector<uint64_t>(core_size / sector_size, 0)) {}
};

class MainRoad : public ::testing::TestWithParam<road>
{
      protected:
	void SetUp() override
	{
		const road &r = GetParam();
		const zuq_io_if *engines = zuq_get_io_if((zuq_req_cache_mode_t)r.mode);
		if (!r.direct && !(engines && engines->read && engines->write))
			GTEST_SKIP() << "the engines of this mode are not built yet";
		if (r.files) {
			char tmpl[] = "/tmp/main_road_XXXXXX";
			ASSERT_NE(mkdtemp(tmpl), nullptr);
			dir = tmpl;
		}
	}

	void TearDown() override
	{
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}

	/* Raw bytes of core k, as the core volume holds them. */
	std::vector<uint8_t> core_bytes(attached_cache &c, int k, uint64_t addr, uint64_t len)
	{
		if (c.core_disks[k])
			return c.core_disk(k).raw(addr, len);
		std::vector<uint8_t> v(len);
		int fd = ::open(c.core_files[k].c_str(), O_RDONLY);
		EXPECT_EQ(::pread(fd, v.data(), len, (off_t)addr), (ssize_t)len);
		::close(fd);
		return v;
	}

	void stamp_core(attached_cache &c, int k)
	{
		std::vector<uint8_t> buf(core_size);
		stamp_sectors(buf.data(), 0, core_size, 0);
		if (c.core_disks[k]) {
			c.core_disk(k).write_raw(0, buf.data(), buf.size());
			return;
		}
		int fd = ::open(c.core_files[k].c_str(), O_WRONLY);
		ASSERT_EQ(::pwrite(fd, buf.data(), buf.size(), 0), (ssize_t)buf.size());
		::close(fd);
	}

	std::string dir;
};

TEST_P(MainRoad, ReadsMatchTheModelAndTheCoresHoldItAtTheEnd)
{
	const road &r = GetParam();
	attached_cache_options o;
	o.cache_mode = r.mode;
	o.threads = true;
	o.io_queues = threads;
	o.cores = 2;
	o.core_size = core_size;
	o.files_dir = dir;
	o.cleaner = true;
	attached_cache c(o);
	ASSERT_TRUE(zuq_cache_is_running(c.cache));
	ASSERT_EQ(c.cores.size(), 2u);
	for (int k = 0; k < 2; k++)
		stamp_core(c, k);
	if (r.direct)
		zuq_refcnt_split_freeze(&c.cache->refcnt.metadata);

	model m(2);
	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};

	auto worker = [&](int t) {
		std::mt19937_64 rng(1000 + t);
		host_buffer buf(c.ctx, chunk);
		std::vector<uint8_t> bytes(chunk);
		const uint64_t chunks = core_size / chunk;

		for (int i = 0; i < ops_per_thread && !failures.load(); i++) {
			int k = rng() % 2;
			uint64_t ci = (rng() % (chunks / threads)) * threads + t;
			uint32_t first = rng() % (chunk / sector_size);
			uint32_t sectors = 1 + rng() % (chunk / sector_size - first);
			/* Mostly whole pages, as hosts do; some odd sectors. */
			if (rng() % 4) {
				first &= ~7u;
				sectors = std::max(8u, sectors & ~7u);
				if (first + sectors > chunk / sector_size)
					sectors = chunk / sector_size - first;
			}
			uint64_t addr = ci * chunk + first * sector_size;
			uint32_t len = sectors * sector_size;
			std::vector<uint64_t> &gen = m.gen[k];
			bool write = rng() % 10 < 6;

			if (write) {
				uint64_t g = next_gen.fetch_add(1);
				stamp_sectors(bytes.data(), addr, len, g);
				buf.fill(bytes.data(), len);
				int e = host_io_sync(c.front(k), c.queue(t), ZUQ_WRITE, addr, len,
				                     buf.data);
				if (e) {
					ADD_FAILURE() << "write error " << e;
					failures++;
					return;
				}
				for (uint32_t s = 0; s < sectors; s++)
					gen[addr / sector_size + s] = g;
				continue;
			}

			int e = host_io_sync(c.front(k), c.queue(t), ZUQ_READ, addr, len, buf.data);
			if (e) {
				ADD_FAILURE() << "read error " << e;
				failures++;
				return;
			}
			std::vector<uint8_t> got = buf.contents(len);
			for (uint32_t s = 0; s < sectors; s++) {
				uint64_t a = addr + s * sector_size;
				int64_t g = sector_generation(got.data() + s * sector_size, a);
				if (g != (int64_t)gen[a / sector_size]) {
					ADD_FAILURE()
					        << "core " << k << " sector " << a << ": read " << g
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
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);

	/* What a host reads back at the end, through the cache. */
	host_buffer whole(c.ctx, chunk);
	for (int k = 0; k < 2; k++) {
		for (uint64_t a = 0; a < core_size; a += chunk) {
			ASSERT_EQ(host_io_sync(c.front(k), c.queue(0), ZUQ_READ, a, chunk,
			                       whole.data),
			          0);
			std::vector<uint8_t> got = whole.contents(chunk);
			for (uint32_t s = 0; s < chunk / sector_size; s++) {
				uint64_t sa = a + s * sector_size;
				ASSERT_EQ(sector_generation(got.data() + s * sector_size, sa),
				          (int64_t)m.gen[k][sa / sector_size])
				        << "core " << k << " sector " << sa;
			}
		}
	}

	if (r.direct)
		zuq_refcnt_split_unfreeze(&c.cache->refcnt.metadata);
	/* The lazy modes keep their data on the cache device until the
	 * cleaner has written it back. */
	if (zuq_req_cache_mode_has_lazy_write((zuq_req_cache_mode_t)r.mode) && !r.direct) {
		ASSERT_TRUE(c.drain_dirty());
	}
	ASSERT_EQ(c.stop(), 0);

	for (int k = 0; k < 2; k++) {
		std::vector<uint8_t> raw = core_bytes(c, k, 0, core_size);
		for (uint64_t s = 0; s < core_size / sector_size; s++) {
			ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
			          (int64_t)m.gen[k][s])
			        << "core " << k << " sector " << s * sector_size;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
        Modes, MainRoad,
        ::testing::Values(
                road{"wt", zuq_cache_mode_wt, false}, road{"wb", zuq_cache_mode_wb, false},
                road{"wa", zuq_cache_mode_wa, false}, road{"wi", zuq_cache_mode_wi, false},
                road{"pt", zuq_cache_mode_pt, false}, road{"wo", zuq_cache_mode_wo, false},
                road{"wt_files", zuq_cache_mode_wt, true},
                road{"wb_files", zuq_cache_mode_wb, true},
                road{"direct_to_core", zuq_cache_mode_wt, false, true},
                road{"direct_to_core_files", zuq_cache_mode_wt, true, true}),
        [](const ::testing::TestParamInfo<road> &info) { return std::string(info.param.name); });

} // namespace
