/* Host threads on one cache that share its lines: each thread owns some
 * half lines of the cores (two threads write the halves of one line) and
 * some whole stretches, writes and discards only what it owns, and reads
 * anywhere. Meanwhile a management thread flushes and purges cores and the
 * cache, and in some cases changes the mode; IO classes with small shares
 * make every write evict. Every read returns, for each sector, the owner's
 * last acknowledged write or one in flight (a sector under a discard in
 * flight holds no defined data); at the end the front volumes read the
 * model exactly and, once cleaned, so do the cores. ROAD_OPS sets the
 * operations of each thread. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq/zuq_io_class.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr int threads = 4;
constexpr int cores = 2;
constexpr uint64_t core_size = 4ull << 20;
constexpr uint64_t sectors = core_size / sector_size;
/* The first half of each core is owned in half lines, the rest in 32 KiB
 * stretches. */
constexpr uint64_t split = core_size / 2;
constexpr uint32_t half_line = 2048;
constexpr uint32_t stretch = 32 * 1024;
constexpr uint32_t read_max = 32 * 1024;
#if defined(__SANITIZE_THREAD__)
constexpr int ops_per_thread = 150;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int ops_per_thread = 300;
#else
constexpr int ops_per_thread = 3000;
#endif

struct road {
	std::string name;
	zuq_cache_mode_t mode;
	bool atomic;
	/* IO classes with small shares. */
	bool tight;
	/* The management thread also changes the mode. */
	bool switching;
	zuq_cache_line_size_t line = zuq_cache_line_size_4;
	unsigned runners = 1;
};

std::ostream &operator<<(std::ostream &os, const road &r)
{
	return os << r.name;
}

/* Per core and sector; written by the owner only. */
struct sector_state {
	std::atomic<uint64_t> acked{0}, submitted{0}, zeroed{0};
	/* Discards begun and ended. */
	std::atomic<uint32_t> discards_begun{0}, discards_ended{0};
};

int wait_io(zuq_io *io, io_result &r, int kind)
{
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	if (kind == 0)
		zuq_volume_submit_io(io);
	else
		zuq_volume_submit_discard(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

int host_io(zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr, uint32_t len,
            uint32_t io_class, ctx_data_t *data)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(front, q, addr, len, dir, io_class, 0);
	if (!io)
		return INT_MIN;
	if (data && zuq_io_set_data(io, data, 0)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	return wait_io(io, r, data ? 0 : 1);
}

class ContendedRoad : public ::testing::TestWithParam<road>
{
      protected:
	void configure_classes(attached_cache &c, uint32_t share)
	{
		zuq_mngt_io_classes_config cfg;
		for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
			cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
		cfg.config[0] = {0, share, "unclassified", zuq_cache_mode_max, 255};
		cfg.config[1] = {1, share / 2, "half", zuq_cache_mode_max, 1};
		cfg.config[2] = {2, share / 4, "quarter", zuq_cache_mode_max, 2};
		ASSERT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &cfg), 0);
	}

	std::vector<std::vector<sector_state>> state =
	        std::vector<std::vector<sector_state>>(cores);
	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};
};

TEST_P(ContendedRoad, ReadsSeeTheOwnersWritesAndTheEndMatchesTheModel)
{
	const road &k = GetParam();
	attached_cache_options o;
	o.cache_mode = k.mode;
	o.atomic = k.atomic;
	o.threads = true;
	o.io_queues = threads;
	o.io_runners = k.runners;
	o.cores = cores;
	o.core_size = core_size;
	o.cleaner = true;
	o.line_size = k.line;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), (size_t)cores);
	for (auto &s : state)
		s = std::vector<sector_state>(sectors);
	std::vector<uint8_t> bytes(core_size);
	for (int i = 0; i < cores; i++) {
		stamp_sectors(bytes.data(), i * core_size, core_size, 0);
		c.core_disk(i).write_raw(0, bytes.data(), bytes.size());
		/* Streams of a few requests go past the cache. */
		ASSERT_EQ(zuq_mngt_core_set_seq_cutoff_policy(c.cores[i],
		                                              zuq_seq_cutoff_policy_always),
		          0);
		ASSERT_EQ(zuq_mngt_core_set_seq_cutoff_threshold(c.cores[i], 16384), 0);
	}
	if (k.tight) {
		c.lock();
		configure_classes(c, 20);
		zuq_mngt_cache_unlock(c.cache);
	}

	const int ops = getenv("ROAD_OPS") ? atoi(getenv("ROAD_OPS")) : ops_per_thread;
	std::vector<std::unique_ptr<host_buffer>> bufs;
	std::vector<std::vector<uint8_t>> datas(threads, std::vector<uint8_t>(read_max));
	for (int t = 0; t < threads; t++)
		bufs.push_back(std::make_unique<host_buffer>(c.ctx, read_max));
	/* A write (or a discard) by thread t of what it owns. */
	auto change = [&](int t, int i, uint64_t addr, uint32_t len, uint32_t io_class,
	                  bool discard) {
		host_buffer &buf = *bufs[t];
		std::vector<uint8_t> &data = datas[t];
		uint64_t g = next_gen.fetch_add(1);
		uint64_t s0 = addr / sector_size, s1 = (addr + len) / sector_size;
		for (uint64_t s = s0; s < s1; s++) {
			sector_state &m = state[i][s];
			/* Before zeroed: a reader that sees the new zeroed then
			 * sees this too. */
			m.submitted.store(g);
			if (discard) {
				m.zeroed.store(g);
				m.discards_begun.fetch_add(1);
			}
		}
		int e;
		if (discard) {
			e = host_io(c.front(i), c.queue(t), ZUQ_WRITE, addr, len, 0, nullptr);
		} else {
			stamp_sectors(data.data(), i * core_size + addr, len, g);
			buf.fill(data.data(), len);
			e = host_io(c.front(i), c.queue(t), ZUQ_WRITE, addr, len, io_class,
			            buf.data);
		}
		if (e) {
			ADD_FAILURE() << (discard ? "discard" : "write") << " error " << e;
			failures++;
			return;
		}
		for (uint64_t s = s0; s < s1; s++) {
			sector_state &m = state[i][s];
			m.acked.store(g);
			if (discard)
				m.discards_ended.fetch_add(1);
		}
	};
	auto worker = [&](int t) {
		std::mt19937_64 rng(77 + t * 1000 + k.mode);
		host_buffer &buf = *bufs[t];
		for (int op = 0; op < ops && !failures.load(); op++) {
			int i = (int)(rng() % cores);
			uint32_t io_class = k.tight ? (uint32_t)(rng() % 3) : 0;
			uint32_t r = rng() % 100;
			if (r < 60) {
				/* A write or a discard of something this thread owns. */
				uint64_t addr;
				uint32_t len;
				if (rng() % 2) {
					uint64_t units = split / half_line / threads;
					uint64_t u = (rng() % units) * threads + t;
					uint32_t first = rng() % (half_line / sector_size);
					len = (1 + rng() % (half_line / sector_size - first)) *
					      sector_size;
					addr = u * half_line + first * sector_size;
				} else {
					uint64_t units = (core_size - split) / stretch / threads;
					uint64_t u = (rng() % units) * threads + t;
					uint32_t first = rng() % (stretch / sector_size);
					len = (1 + rng() % (stretch / sector_size - first)) *
					      sector_size;
					if (rng() % 2) {
						first &= ~7u;
						len = std::max(4096u, len & ~4095u);
						if (first * sector_size + len > stretch)
							len = stretch - first * sector_size;
					}
					addr = split + u * stretch + first * sector_size;
				}
				bool discard = r < 8;
				if (!discard && addr >= split && rng() % 4 == 0) {
					/* A stream over the whole stretch, in pages. */
					addr -= (addr - split) % stretch;
					for (uint32_t p = 0; p < stretch / 4096 && !failures.load();
					     p++)
						change(t, i, addr + p * 4096, 4096, io_class,
						       false);
				} else {
					change(t, i, addr, len, io_class, discard);
				}
				continue;
			}

			/* A read of anything. */
			uint32_t len = (1 + rng() % (read_max / sector_size)) * sector_size;
			uint64_t addr =
			        (rng() % ((core_size - len) / sector_size + 1)) * sector_size;
			if (rng() % 2)
				addr &= ~4095ull;
			uint64_t s0 = addr / sector_size, n = len / sector_size;
			std::vector<uint64_t> lo(n);
			std::vector<uint32_t> ended(n);
			for (uint64_t j = 0; j < n; j++) {
				lo[j] = state[i][s0 + j].acked.load();
				ended[j] = state[i][s0 + j].discards_ended.load();
			}
			int e = host_io(c.front(i), c.queue(t), ZUQ_READ, addr, len, io_class,
			                buf.data);
			if (e) {
				ADD_FAILURE() << "read error " << e;
				failures++;
				return;
			}
			std::vector<uint8_t> got = buf.contents(len);
			for (uint64_t j = 0; j < n; j++) {
				sector_state &m = state[i][s0 + j];
				/* The owner stores submitted before zeroed, so z <= hi. */
				uint64_t z = m.zeroed.load();
				uint64_t hi = m.submitted.load();
				bool discarded = m.discards_begun.load() != ended[j];
				const uint8_t *sector = got.data() + j * sector_size;
				int64_t g =
				        all_zero(sector, sector_size)
				                ? (z >= lo[j] || discarded ? (int64_t)z : -1)
				                : sector_generation(sector,
				                                    i * core_size +
				                                            (s0 + j) * sector_size);
				bool ok = g >= 0 && (uint64_t)g <= hi &&
				          ((uint64_t)g >= lo[j] || discarded);
				if (!ok) {
					ADD_FAILURE() << "core " << i << " sector "
					              << (s0 + j) * sector_size << " reads " << g
					              << ", owner's " << lo[j] << "-" << hi
					              << (discarded ? " under a discard" : "");
					failures++;
					return;
				}
			}
		}
	};

	std::atomic<bool> done{false};
	std::atomic<int> mngt_ops{0};
	auto manager = [&]() {
		std::mt19937_64 rng(5 + k.mode);
		while (!done.load() && !failures.load()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			mngt_result r;
			zuq_mngt_cache_lock(c.cache, mngt_result::end, &r);
			while (!r.calls.load())
				std::this_thread::yield();
			int i = (int)(rng() % cores);
			mngt_result m;
			uint32_t op = rng() % 8;
			switch (op) {
			case 0:
				zuq_mngt_cache_flush(c.cache, mngt_result::end, &m);
				break;
			case 1:
				zuq_mngt_core_flush(
				        c.cores[i],
				        [](zuq_core_t, void *p, int e) {
					        mngt_result::end(nullptr, p, e);
				        },
				        &m);
				break;
			case 2:
				zuq_mngt_core_purge(
				        c.cores[i],
				        [](zuq_core_t, void *p, int e) {
					        mngt_result::end(nullptr, p, e);
				        },
				        &m);
				break;
			case 3:
				zuq_mngt_cache_purge(c.cache, mngt_result::end, &m);
				break;
			case 4:
				if (k.tight)
					configure_classes(c, 10 + rng() % 30);
				mngt_result::end(nullptr, &m, 0);
				break;
			default:
				if (k.switching) {
					EXPECT_EQ(zuq_mngt_cache_set_mode(
					                  c.cache,
					                  (zuq_cache_mode_t)(rng() %
					                                     zuq_cache_mode_max)),
					          0);
				}
				mngt_result::end(nullptr, &m, 0);
				break;
			}
			while (!m.calls.load())
				std::this_thread::yield();
			zuq_mngt_cache_unlock(c.cache);
			/* A purge keeps the lines that requests hold. */
			int e = m.error.load();
			if (e && !(e == -ZUQ_ERR_AGAIN && (op == 2 || op == 3))) {
				ADD_FAILURE() << "management operation " << op << " error " << e;
				failures++;
			}
			mngt_ops++;
		}
	};

	std::thread mt(manager);
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	for (auto &t : ts)
		t.join();
	done = true;
	mt.join();
	ASSERT_EQ(failures.load(), 0);
	EXPECT_GT(mngt_ops.load(), 0);

	/* The front volumes, then the cores once cleaned, hold the model. */
	std::vector<std::vector<uint8_t>> view(cores);
	host_buffer whole(c.ctx, read_max);
	for (int i = 0; i < cores; i++) {
		for (uint64_t addr = 0; addr < core_size; addr += read_max) {
			ASSERT_EQ(host_io(c.front(i), c.queue(0), ZUQ_READ, addr, read_max, 0,
			                  whole.data),
			          0);
			std::vector<uint8_t> got = whole.contents(read_max);
			view[i].insert(view[i].end(), got.begin(), got.end());
		}
		for (uint64_t s = 0; s < sectors; s++) {
			const uint8_t *sector = view[i].data() + s * sector_size;
			uint64_t want = state[i][s].acked.load();
			if (want && want == state[i][s].zeroed.load()) {
				ASSERT_TRUE(all_zero(sector, sector_size))
				        << "core " << i << " sector " << s * sector_size;
			} else {
				ASSERT_EQ(
				        sector_generation(sector, i * core_size + s * sector_size),
				        (int64_t)want)
				        << "core " << i << " sector " << s * sector_size;
			}
		}
	}
	ASSERT_TRUE(c.drain_dirty());
	ASSERT_EQ(c.stop(), 0);
	for (int i = 0; i < cores; i++) {
		ASSERT_TRUE(c.core_disk(i).raw(0, core_size) == view[i])
		        << "core " << i << " differs from what the cache read";
	}
}

std::vector<road> roads()
{
	static const char *names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};
	std::vector<road> v;
	for (int m = 0; m < zuq_cache_mode_max; m++) {
		for (bool atomic : {false, true})
			v.push_back({std::string(names[m]) + (atomic ? "_atomic" : "_plain"),
			             (zuq_cache_mode_t)m, atomic, false, false});
	}
	for (int m : {zuq_cache_mode_wt, zuq_cache_mode_wb, zuq_cache_mode_wo}) {
		for (bool atomic : {false, true})
			v.push_back(
			        {std::string(names[m]) + (atomic ? "_atomic" : "_plain") + "_tight",
			         (zuq_cache_mode_t)m, atomic, true, false});
	}
	for (bool atomic : {false, true}) {
		for (bool tight : {false, true})
			v.push_back({std::string("switching") + (atomic ? "_atomic" : "_plain") +
			                     (tight ? "_tight" : ""),
			             zuq_cache_mode_wb, atomic, tight, true});
	}
	/* Several threads' pages in one line. */
	v.push_back({"switching_atomic_tight_64k", zuq_cache_mode_wb, true, true, true,
	             zuq_cache_line_size_64});
	v.push_back({"switching_plain_16k", zuq_cache_mode_wb, false, false, true,
	             zuq_cache_line_size_16});
	return v;
}

/* The roads that go through every mode, each I/O queue run by two threads:
 * a request queued on its lines may then be resumed on the other runner
 * while the one that queued it still holds the buckets. */
std::vector<road> two_runner_roads()
{
	std::vector<road> v;
	for (road r : roads()) {
		if (!r.switching)
			continue;
		r.runners = 2;
		v.push_back(r);
	}
	return v;
}

std::string road_name(const ::testing::TestParamInfo<road> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Roads, ContendedRoad, ::testing::ValuesIn(roads()), road_name);
INSTANTIATE_TEST_SUITE_P(TwoRunners, ContendedRoad, ::testing::ValuesIn(two_runner_roads()),
                         road_name);

} // namespace
