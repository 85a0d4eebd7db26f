/* A cache taken apart while host I/O is in flight: a stop, a core's
 * removal or detach, or the cache device's detach, started while every
 * host thread has a burst of writes and reads under way (and, where the
 * front volumes stay, while the threads go on with more I/O). Every I/O
 * ends exactly once; an acknowledged write is then found where the
 * operation leaves the data (loaded from the stopped device, on the
 * removed core, back through a re-added core, on the cores of a detached
 * cache), a failed one leaves the old data or the new. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata.h"
#include "test_host.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;

constexpr int threads = 4;
constexpr int cores = 2;
constexpr uint64_t core_size = 4ull << 20;
constexpr uint64_t sectors = core_size / sector_size;
constexpr uint32_t chunk = 64 * 1024;
constexpr uint64_t chunks = core_size / chunk;
constexpr int burst = 24;
#if defined(__SANITIZE_THREAD__)
constexpr int warm_ops = 40;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int warm_ops = 100;
#else
constexpr int warm_ops = 600;
#endif

enum class teardown { stop, remove_core, detach_core, detach_cache };

struct teardown_case {
	std::string name;
	teardown op;
	zuq_cache_mode_t mode;
	bool atomic;
};

std::ostream &operator<<(std::ostream &os, const teardown_case &c)
{
	return os << c.name;
}

uint64_t stamp_addr(int k, uint64_t addr)
{
	return k * core_size + addr;
}

void core_end(void *priv, int error)
{
	mngt_result::end(nullptr, priv, error);
}

/* One I/O of a burst, left in flight; put at its end, as a host does: a
 * stop waits for the I/O it still holds. */
struct flying {
	int core;
	bool write;
	uint64_t addr;
	uint32_t len;
	uint64_t gen;
	std::unique_ptr<host_buffer> buf;
	io_result r;

	static void end(zuq_io *io, int error)
	{
		auto *f = static_cast<flying *>(io->priv1);
		zuq_io_put(io);
		f->r.error.store(error);
		f->r.calls.fetch_add(1);
	}
};

class TeardownUnderIo : public ::testing::TestWithParam<teardown_case>
{
      protected:
	/* Per core and sector: the generations it may hold (one, or the old
	 * and the new of a failed write). */
	struct sector_model {
		uint64_t gen = 0, alt = 0;
	};
	std::vector<std::vector<sector_model>> model =
	        std::vector<std::vector<sector_model>>(cores, std::vector<sector_model>(sectors));
	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};

	bool matches(int k, uint64_t s, const uint8_t *sector) const
	{
		int64_t g = sector_generation(sector, stamp_addr(k, s * sector_size));
		const sector_model &m = model[k][s];
		return g == (int64_t)m.gen || (m.alt && g == (int64_t)m.alt);
	}

	::testing::AssertionResult holds_model(int k, const std::vector<uint8_t> &bytes) const
	{
		for (uint64_t s = 0; s < sectors; s++) {
			if (!matches(k, s, bytes.data() + s * sector_size))
				return ::testing::AssertionFailure()
				       << "core " << k << " sector " << s * sector_size << " reads "
				       << sector_generation(bytes.data() + s * sector_size,
				                            stamp_addr(k, s * sector_size))
				       << ", model " << model[k][s].gen << " or "
				       << model[k][s].alt;
		}
		return ::testing::AssertionSuccess();
	}

	static std::vector<uint8_t> read_front(attached_cache &c, int k)
	{
		std::vector<uint8_t> all;
		host_buffer b(c.ctx, chunk);
		for (uint64_t addr = 0; addr < core_size; addr += chunk) {
			host_io io(c.front(k), c.queue(0), addr, chunk, ZUQ_READ);
			EXPECT_EQ(zuq_io_set_data(io.io, b.data, 0), 0);
			zuq_volume_submit_io(io.io);
			while (!io.calls())
				std::this_thread::yield();
			EXPECT_EQ(io.error(), 0);
			std::vector<uint8_t> got = b.contents(chunk);
			all.insert(all.end(), got.begin(), got.end());
		}
		return all;
	}

	/* Synchronous random I/O of thread t on the chunks it owns of the
	 * cores in [k0, k1), in the upper half of each core with upper; reads
	 * are checked. */
	void run_ops(attached_cache &c, int t, int k0, int k1, int ops, std::mt19937_64 &rng,
	             bool upper = false)
	{
		host_buffer buf(c.ctx, chunk);
		std::vector<uint8_t> bytes(chunk);
		for (int n = 0; n < ops && !failures.load(); n++) {
			int k = k0 + (int)(rng() % (k1 - k0));
			uint64_t ci = (rng() % (chunks / threads / (upper ? 2 : 1))) * threads + t;
			if (upper)
				ci += chunks / 2;
			uint32_t first = rng() % (chunk / sector_size);
			uint32_t len = (1 + rng() % (chunk / sector_size - first)) * sector_size;
			uint64_t addr = ci * chunk + first * sector_size;
			bool write = rng() % 10 < 6;
			uint64_t g = write ? next_gen.fetch_add(1) : 0;
			if (write) {
				stamp_sectors(bytes.data(), stamp_addr(k, addr), len, g);
				buf.fill(bytes.data(), len);
			}
			host_io io(c.front(k), c.queue(t), addr, len, write ? ZUQ_WRITE : ZUQ_READ);
			if (!io.io || zuq_io_set_data(io.io, buf.data, 0)) {
				ADD_FAILURE() << "no I/O";
				failures++;
				return;
			}
			zuq_volume_submit_io(io.io);
			while (!io.calls())
				std::this_thread::yield();
			if (io.error()) {
				ADD_FAILURE()
				        << (write ? "write" : "read") << " error " << io.error();
				failures++;
				return;
			}
			std::vector<uint8_t> got = write ? bytes : buf.contents(len);
			for (uint32_t off = 0; off < len; off += sector_size) {
				uint64_t s = (addr + off) / sector_size;
				if (write) {
					model[k][s] = {g, 0};
				} else if (!matches(k, s, got.data() + off)) {
					ADD_FAILURE()
					        << "core " << k << " sector " << addr + off
					        << " reads "
					        << sector_generation(got.data() + off,
					                             stamp_addr(k, addr + off))
					        << ", wrote " << model[k][s].gen;
					failures++;
					return;
				}
			}
		}
	}

	/* Starts a burst of thread t on core k: distinct chunks of the lower
	 * half, so the model stays exact whatever order they end in and
	 * whatever runs in the upper half meanwhile. */
	void start_burst(attached_cache &c, int t, int k, std::mt19937_64 &rng,
	                 std::vector<std::unique_ptr<flying>> &out)
	{
		std::vector<uint64_t> mine;
		for (uint64_t ci = t; ci < chunks / 2; ci += threads)
			mine.push_back(ci);
		std::shuffle(mine.begin(), mine.end(), rng);
		for (int n = 0; n < burst && n < (int)mine.size(); n++) {
			auto f = std::make_unique<flying>();
			f->core = k;
			f->write = rng() % 3 != 0;
			uint32_t first = rng() % (chunk / sector_size);
			f->len = (1 + rng() % (chunk / sector_size - first)) * sector_size;
			f->addr = mine[n] * chunk + first * sector_size;
			f->buf = std::make_unique<host_buffer>(c.ctx, chunk);
			if (f->write) {
				f->gen = next_gen.fetch_add(1);
				std::vector<uint8_t> bytes(f->len);
				stamp_sectors(bytes.data(), stamp_addr(k, f->addr), f->len, f->gen);
				f->buf->fill(bytes.data(), f->len);
			}
			zuq_io *io = zuq_volume_new_io(c.front(k), c.queue(t), f->addr, f->len,
			                               f->write ? ZUQ_WRITE : ZUQ_READ, 0, 0);
			ASSERT_NE(io, nullptr);
			ASSERT_EQ(zuq_io_set_data(io, f->buf->data, 0), 0);
			zuq_io_set_cmpl(io, f.get(), nullptr, flying::end);
			zuq_volume_submit_io(io);
			out.push_back(std::move(f));
		}
	}

	/* Every I/O of the bursts ended once: writes go into the model (both
	 * generations for a failed one), reads are checked when they
	 * succeeded. */
	void end_bursts(std::vector<std::unique_ptr<flying>> &all)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		for (auto &f : all) {
			while (!f->r.calls.load() && std::chrono::steady_clock::now() < deadline)
				std::this_thread::yield();
			ASSERT_EQ(f->r.calls.load(), 1) << "an I/O in flight never ended";
		}
		for (auto &f : all) {
			int k = f->core;
			std::vector<uint8_t> got = f->buf->contents(f->len);
			for (uint32_t off = 0; off < f->len; off += sector_size) {
				uint64_t s = (f->addr + off) / sector_size;
				if (f->write) {
					model[k][s] =
					        f->r.error.load()
					                ? sector_model{model[k][s].gen, f->gen}
					                : sector_model{f->gen, 0};
				} else if (!f->r.error.load()) {
					EXPECT_TRUE(matches(k, s, got.data() + off))
					        << "read in flight, core " << k << " sector "
					        << f->addr + off;
				}
			}
		}
	}
};

TEST_P(TeardownUnderIo, InFlightIoEndsAndAcknowledgedWritesStay)
{
	const teardown_case &k = GetParam();
	attached_cache_options o;
	o.cache_mode = k.mode;
	o.atomic = k.atomic;
	o.threads = true;
	o.io_queues = threads;
	o.cores = cores;
	o.core_size = core_size;
	o.cleaner = true;
	o.name = "teardown";
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), (size_t)cores);
	std::vector<uint8_t> bytes(core_size);
	for (int i = 0; i < cores; i++) {
		stamp_sectors(bytes.data(), stamp_addr(i, 0), core_size, 0);
		c.core_disk(i).write_raw(0, bytes.data(), bytes.size());
	}

	/* The bursts are on core 0, or on both cores when the fronts stay;
	 * the other threads' I/O goes on meanwhile where it can. */
	bool fronts_stay = k.op == teardown::detach_cache;
	int burst_cores = fronts_stay ? cores : 1;
	std::vector<std::vector<std::unique_ptr<flying>>> bursts(threads);
	std::atomic<int> started{0};
	std::atomic<bool> op_done{false};
	auto worker = [&](int t) {
		std::mt19937_64 rng(31 * t + (int)k.op * 7 + k.mode);
		run_ops(c, t, 0, cores, warm_ops, rng);
		for (int i = 0; i < burst_cores && !failures.load(); i++)
			start_burst(c, t, i, rng, bursts[t]);
		started++;
		if (k.op == teardown::stop)
			return;
		/* Core 1 stays in every case but the stop. */
		int k0 = fronts_stay ? 0 : 1;
		while (!op_done.load() && !failures.load())
			run_ops(c, t, k0, cores, 1, rng, true);
		run_ops(c, t, k0, cores, warm_ops / 4, rng, true);
	};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	while (started.load() < threads)
		std::this_thread::yield();

	mngt_result r;
	zuq_core_t core0 = c.cores[0];
	std::string core0_name = zuq_core_get_name(core0);
	c.lock();
	switch (k.op) {
	case teardown::stop:
		zuq_mngt_cache_stop(c.cache, mngt_result::end, &r);
		break;
	case teardown::remove_core:
		zuq_mngt_cache_remove_core(core0, core_end, &r);
		break;
	case teardown::detach_core:
		zuq_mngt_cache_detach_core(core0, core_end, &r);
		break;
	case teardown::detach_cache:
		zuq_mngt_cache_detach(c.cache, mngt_result::end, &r);
		break;
	}
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	c.stopped = k.op == teardown::stop;
	op_done = true;
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(r.calls.load(), 1);
	ASSERT_EQ(r.error.load(), 0);
	ASSERT_EQ(failures.load(), 0);
	std::vector<std::unique_ptr<flying>> all;
	for (auto &b : bursts) {
		for (auto &f : b)
			all.push_back(std::move(f));
	}
	end_bursts(all);
	if (HasFatalFailure())
		return;

	switch (k.op) {
	case teardown::stop: {
		/* Loaded again, the device and the cores hold every write. */
		attached_cache_options lo = o;
		lo.cores = 0;
		lo.attach = false;
		lo.disk = c.cache_disk;
		attached_cache b(lo);
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), (size_t)cores);
		for (int i = 0; i < cores; i++)
			EXPECT_TRUE(holds_model(i, read_front(b, i)));
		ASSERT_TRUE(b.drain_dirty());
		for (int i = 0; i < cores; i++)
			EXPECT_TRUE(holds_model(i, c.core_disk(i).raw(0, core_size)));
		break;
	}
	case teardown::remove_core:
		/* Flushed before it left. */
		EXPECT_TRUE(holds_model(0, c.core_disk(0).raw(0, core_size)));
		EXPECT_TRUE(holds_model(1, read_front(c, 1)));
		ASSERT_TRUE(c.drain_dirty());
		EXPECT_TRUE(holds_model(1, c.core_disk(1).raw(0, core_size)));
		break;
	case teardown::detach_core: {
		/* Back with its lines. */
		const zuq_metadata_uuid *stored =
		        zuq_metadata_get_core_uuid(c.cache, zuq_core_get_id(core0));
		ASSERT_NE(stored, nullptr);
		std::string uuid((const char *)stored->data, stored->size);
		zuq_mngt_core_config cfg = c.core_config(core0_name, "");
		cfg.uuid.data = uuid.data();
		cfg.uuid.size = uuid.size();
		cfg.try_add = true;
		mngt_result a;
		c.lock();
		zuq_mngt_cache_add_core(c.cache, &cfg, mngt_result::core_end, &a);
		c.wait(a);
		zuq_mngt_cache_unlock(c.cache);
		ASSERT_EQ(a.error.load(), 0) << "try-add";
		ASSERT_EQ(a.core, core0);
		for (int i = 0; i < cores; i++)
			EXPECT_TRUE(holds_model(i, read_front(c, i)));
		ASSERT_TRUE(c.drain_dirty());
		for (int i = 0; i < cores; i++)
			EXPECT_TRUE(holds_model(i, c.core_disk(i).raw(0, core_size)));
		break;
	}
	case teardown::detach_cache:
		for (int i = 0; i < cores; i++) {
			EXPECT_TRUE(holds_model(i, c.core_disk(i).raw(0, core_size)));
			EXPECT_TRUE(holds_model(i, read_front(c, i)));
		}
		break;
	}
}

std::vector<teardown_case> teardown_cases()
{
	struct {
		const char *name;
		teardown op;
	} ops[] = {{"stop", teardown::stop},
	           {"remove_core", teardown::remove_core},
	           {"detach_core", teardown::detach_core},
	           {"detach_cache", teardown::detach_cache}};
	std::vector<teardown_case> v;
	for (auto &op : ops) {
		for (zuq_cache_mode_t m :
		     {zuq_cache_mode_wt, zuq_cache_mode_wb, zuq_cache_mode_wo}) {
			for (bool atomic : {false, true}) {
				const char *mode = m == zuq_cache_mode_wt   ? "wt"
				                   : m == zuq_cache_mode_wb ? "wb"
				                                            : "wo";
				v.push_back({std::string(op.name) + "_" + mode +
				                     (atomic ? "_atomic" : "_plain"),
				             op.op, m, atomic});
			}
		}
	}
	return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, TeardownUnderIo, ::testing::ValuesIn(teardown_cases()),
                         [](const ::testing::TestParamInfo<teardown_case> &info) {
	                         return info.param.name;
                         });

} // namespace
