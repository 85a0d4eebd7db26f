/* Load through the host's road: write-back writes on several cores, a clean
 * stop or a power cut of the cache device, then a load by a fresh context.
 * Every write acknowledged before the stop (or before the last completed
 * host flush) must be what a host reads back through the loaded cache. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t chunk = 16 * 1024;
constexpr int cores = 2;

/* The generation of each sector of each core: what was acknowledged last,
 * and what was acknowledged before the last completed flush. */
struct model {
	std::vector<std::vector<uint64_t>> acked, durable;

	model()
	    : acked(cores, std::vector<uint64_t>(core_size / sector_size, 0)),
	      durable(cores, std::vector<uint64_t>(core_size / sector_size, 0))
	{
	}
};

attached_cache_options options(const std::string &name, bool volatile_cache)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = cores;
	o.core_size = core_size;
	o.name = name;
	o.volatile_cache = volatile_cache;
	o.device_size = 48ull << 20;
	return o;
}

void stamp_cores(attached_cache &c)
{
	for (int k = 0; k < cores; k++)
		c.stamp_core(k, core_size);
}

/* Random write-back writes; a host flush now and then when flushes is set. */
void write_some(attached_cache &c, model &m, std::mt19937_64 &rng, int ops, bool flushes)
{
	host_buffer buf(c.ctx, chunk);
	std::vector<uint8_t> bytes(chunk);
	static uint64_t next_gen = 1;

	for (int i = 0; i < ops; i++) {
		if (flushes && rng() % 16 == 0) {
			int k = (int)(rng() % cores);
			ASSERT_EQ(host_io_sync(c.front(k), c.queue(), ZUQ_WRITE, 0, 0, nullptr), 0);
			/* A flush of any core makes the cache device durable. */
			m.durable = m.acked;
			continue;
		}
		int k = (int)(rng() % cores);
		uint32_t sectors = 1 + (uint32_t)(rng() % (chunk / sector_size));
		uint64_t addr = (rng() % (core_size / sector_size - sectors)) * sector_size;
		uint32_t len = sectors * sector_size;
		uint64_t g = next_gen++;

		stamp_sectors(bytes.data(), addr, len, g);
		buf.fill(bytes.data(), len);
		ASSERT_EQ(host_io_sync(c.front(k), c.queue(), ZUQ_WRITE, addr, len, buf.data), 0);
		for (uint32_t s = 0; s < sectors; s++)
			m.acked[k][addr / sector_size + s] = g;
	}
}

/* Core k as a host reads it through the loaded cache's front volume. */
std::vector<uint8_t> host_view(attached_cache &loaded, int k)
{
	host_buffer buf(loaded.ctx, chunk);
	std::vector<uint8_t> view(core_size);

	for (uint64_t a = 0; a < core_size; a += chunk) {
		EXPECT_EQ(
		        host_io_sync(loaded.front(k), loaded.queue(), ZUQ_READ, a, chunk, buf.data),
		        0)
		        << "core " << k << " read at " << a;
		std::vector<uint8_t> got = buf.contents(chunk);
		std::copy(got.begin(), got.end(), view.begin() + (long)a);
	}
	return view;
}

/* Each sector of each core holds a generation written to it, at least the
 * durable one, and exactly the acknowledged one when exact is set. */
void expect_reads(attached_cache &loaded, const model &m, bool exact)
{
	for (int k = 0; k < cores; k++) {
		std::vector<uint8_t> raw = host_view(loaded, k);
		for (uint64_t s = 0; s < core_size / sector_size; s++) {
			int64_t g =
			        sector_generation(raw.data() + s * sector_size, s * sector_size);
			if (exact) {
				ASSERT_EQ(g, (int64_t)m.acked[k][s])
				        << "core " << k << " sector " << s * sector_size;
			} else {
				ASSERT_GE(g, (int64_t)m.durable[k][s])
				        << "core " << k << " sector " << s * sector_size;
				ASSERT_LE(g, (int64_t)m.acked[k][s])
				        << "core " << k << " sector " << s * sector_size;
			}
		}
	}
}

TEST(Load, AfterACleanStopEveryAcknowledgedWriteReadsBack)
{
	std::mt19937_64 rng(7);
	model m;
	std::vector<int> cached(cores), dirty(cores);
	attached_cache a(options("load-clean", false));
	ASSERT_EQ(a.cores.size(), (size_t)cores);
	stamp_cores(a);
	write_some(a, m, rng, 400, false);
	for (int k = 0; k < cores; k++) {
		cached[k] = env_atomic_read(&a.cores[k]->runtime_meta->cached_clines);
		dirty[k] = env_atomic_read(&a.cores[k]->runtime_meta->dirty_clines);
		ASSERT_GT(dirty[k], 0);
	}
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options o = options("load-clean", false);
	o.cores = 0;
	o.attach = false;
	o.disk = a.cache_disk;
	attached_cache b(o);
	ASSERT_EQ(b.load(), 0);
	ASSERT_TRUE(zuq_cache_is_running(b.cache));
	ASSERT_EQ(b.cores.size(), (size_t)cores);
	EXPECT_EQ(zuq_cache_get_mode(b.cache), zuq_cache_mode_wb);
	for (int k = 0; k < cores; k++) {
		EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->cached_clines), cached[k]);
		EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->dirty_clines), dirty[k]);
	}

	expect_reads(b, m, true);
	ASSERT_EQ(b.stop(), 0);
}

/* ---- several I/O queues: the load's checks and the rebuild are shared
 * out over them ---- */

constexpr int writers = 4;

/* Writer t writes through queue t on core t % cores, in the chunks of that
 * core that are its own, so that no two threads write one sector. */
void write_striped(attached_cache &c, model &m, int t, int ops, uint64_t gen_base)
{
	std::mt19937_64 rng(gen_base + (uint64_t)t);
	host_buffer buf(c.ctx, chunk);
	std::vector<uint8_t> bytes(chunk);
	const int k = t % cores;
	const uint64_t owners = writers / cores, chunks = core_size / chunk / owners;

	for (int i = 0; i < ops; i++) {
		uint64_t base = ((rng() % chunks) * owners + (uint64_t)(t / cores)) * chunk;
		uint32_t first = (uint32_t)(rng() % (chunk / sector_size));
		uint32_t sectors = 1 + (uint32_t)(rng() % (chunk / sector_size - first));
		uint64_t addr = base + first * sector_size;
		uint32_t len = sectors * sector_size;
		uint64_t g = gen_base + (uint64_t)t * ops + (uint64_t)i;

		stamp_sectors(bytes.data(), addr, len, g);
		buf.fill(bytes.data(), len);
		ASSERT_EQ(c.host_io(k, t, ZUQ_WRITE, addr, len, buf.data), 0);
		for (uint32_t s = 0; s < sectors; s++)
			m.acked[k][addr / sector_size + s] = g;
	}
}

void write_on_threads(attached_cache &c, model &m, int ops, uint64_t gen_base)
{
	std::vector<std::thread> threads;
	for (int t = 0; t < writers; t++)
		threads.emplace_back([&, t] { write_striped(c, m, t, ops, gen_base); });
	for (auto &th : threads)
		th.join();
}

attached_cache_options queued_options(const std::string &name)
{
	attached_cache_options o = options(name, false);
	o.io_queues = writers;
	o.cleaner = true;
	return o;
}

class LoadQueues : public ::testing::TestWithParam<bool>
{
};

/* After a clean stop (false) or a crash (true), with the writes of four
 * threads on four queues: the load reads every acknowledged write back,
 * the loaded lists serve more writes on all queues, and cleaning them
 * leaves each core equal to the model. */
TEST_P(LoadQueues, EveryAcknowledgedWriteReadsBackAndCleansToTheCores)
{
	const bool crash = GetParam();
	const std::string name = crash ? "load-queues-crash" : "load-queues-clean";
	model m;
	std::vector<int> dirty(cores);
	attached_cache a(queued_options(name));
	ASSERT_EQ(a.cores.size(), (size_t)cores);
	stamp_cores(a);
	write_on_threads(a, m, 300, 1);
	for (int k = 0; k < cores; k++) {
		dirty[k] = env_atomic_read(&a.cores[k]->runtime_meta->dirty_clines);
		ASSERT_GT(dirty[k], 0);
	}

	std::shared_ptr<cache_bdev::ram_disk> disk = a.cache_disk;
	if (crash) {
		/* The device as it is while the cache runs. */
		std::vector<uint8_t> image = a.cache_disk->raw(0, a.opts.device_size);
		cache_bdev::ram_options ro;
		ro.size = a.opts.device_size;
		disk = std::make_shared<cache_bdev::ram_disk>(ro);
		disk->write_raw(0, image.data(), image.size());
	}
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options o = queued_options(name);
	o.cores = 0;
	o.attach = false;
	o.disk = disk;
	attached_cache b(o);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), (size_t)cores);
	for (int k = 0; k < cores; k++)
		EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->dirty_clines), dirty[k]);
	expect_reads(b, m, true);

	write_on_threads(b, m, 300, 1 + writers * 300);
	expect_reads(b, m, true);
	ASSERT_TRUE(b.drain_dirty());
	for (int k = 0; k < cores; k++) {
		std::vector<uint8_t> raw = a.core_disk(k).raw(0, core_size);
		for (uint64_t s = 0; s < core_size / sector_size; s++)
			ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
			          (int64_t)m.acked[k][s])
			        << "core " << k << " sector " << s * sector_size;
	}
	ASSERT_EQ(b.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, LoadQueues, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
	                         return std::string(i.param ? "crash" : "clean_stop");
                         });

} // namespace
