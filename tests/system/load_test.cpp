/* Load through the host's road: write-back writes on several cores, a clean
 * stop or a power cut of the cache device, then a load by a fresh context.
 * Every write acknowledged before the stop (or before the last completed
 * host flush) must be what the loaded cache would return: from the cache
 * device where its metadata maps the sector, else from the core. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_status.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t chunk = 16 * 1024;
constexpr int cores = 2;

int host_io_sync(zuq_volume_t front, zuq_queue_t q, uint32_t dir, uint64_t addr, uint32_t bytes,
                 ctx_data_t *data)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(front, q, addr, bytes, dir, 0, 0);
	if (!io)
		return INT_MIN;
	if (data && zuq_io_set_data(io, data, 0)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	if (data)
		zuq_volume_submit_io(io);
	else
		zuq_volume_submit_flush(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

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
	std::vector<uint8_t> buf(core_size);
	stamp_sectors(buf.data(), 0, core_size, 0);
	for (int k = 0; k < cores; k++)
		c.core_disk(k).write_raw(0, buf.data(), buf.size());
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

/* What a read of the sector would return from the loaded cache: the cache
 * line mapping it when that sector is valid there, else the core. */
std::vector<uint8_t> host_view(attached_cache &loaded, attached_cache &old, int k)
{
	zuq_cache_t cache = loaded.cache;
	zuq_core_id_t core_id = zuq_core_get_id(loaded.cores[k]);
	uint64_t ls = zuq_line_size(cache);
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	std::vector<uint8_t> view = old.core_disk(k).raw(0, core_size);

	for (uint64_t core_line = 0; core_line < core_size / ls; core_line++) {
		zuq_cache_line_t bucket = zuq_metadata_hash_func(cache, core_line, core_id);
		for (zuq_cache_line_t line = zuq_metadata_get_hash(cache, bucket); line < entries;
		     line = zuq_metadata_get_collision_next(cache, line)) {
			zuq_core_id_t id;
			uint64_t cl;
			zuq_metadata_get_core_info(cache, line, &id, &cl);
			if (id != core_id || cl != core_line)
				continue;
			for (uint8_t sec = 0; sec < ls / sector_size; sec++) {
				if (!metadata_test_valid_one(cache, line, sec))
					continue;
				loaded.cache_disk->read_raw(
				        line * ls + cache->device->metadata_offset +
				                sec * sector_size,
				        view.data() + core_line * ls + sec * sector_size,
				        sector_size);
			}
			break;
		}
	}
	return view;
}

/* Each sector of each core holds a generation written to it, at least the
 * durable one, and exactly the acknowledged one when exact is set. */
void expect_reads(attached_cache &loaded, attached_cache &old, const model &m, bool exact)
{
	for (int k = 0; k < cores; k++) {
		std::vector<uint8_t> raw = host_view(loaded, old, k);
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

	expect_reads(b, a, m, true);
	ASSERT_EQ(b.stop(), 0);
}

/* Power cuts of the cache device at random points of a write-back run; the
 * seed is printed and LOAD_SEED replays one, LOAD_CUTS sets the count. */
TEST(Load, AfterAPowerCutEveryFlushedWriteReadsBack)
{
	uint64_t seed = getenv("LOAD_SEED") ? strtoull(getenv("LOAD_SEED"), nullptr, 0)
	                                    : std::random_device{}();
	int cuts = getenv("LOAD_CUTS") ? atoi(getenv("LOAD_CUTS")) : 4;

	for (int cut = 0; cut < cuts; cut++) {
		uint64_t s = seed + cut;
		SCOPED_TRACE("LOAD_SEED=" + std::to_string(s));
		std::mt19937_64 rng(s);
		model m;
		std::string name = "load-cut";
		attached_cache a(options(name, true));
		ASSERT_EQ(a.cores.size(), (size_t)cores);
		stamp_cores(a);
		/* What attach and the cores wrote is durable. */
		ASSERT_EQ(host_io_sync(a.front(0), a.queue(), ZUQ_WRITE, 0, 0, nullptr), 0);
		write_some(a, m, rng, 50 + (int)(rng() % 300), true);
		a.cache_disk->power_cut();

		attached_cache_options o = options(name, true);
		o.cores = 0;
		o.attach = false;
		o.disk = a.cache_disk;
		attached_cache b(o);
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), (size_t)cores);
		for (int k = 0; k < cores; k++) {
			EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->cached_clines),
			          env_atomic_read(&b.cores[k]->runtime_meta->dirty_clines));
		}
		expect_reads(b, a, m, false);
		ASSERT_EQ(b.stop(), 0);
	}
}

} // namespace
