/* Flush throughput: a write-back cache full of dirty 4 KiB lines of two
 * cores, flushed through the management interface, beside a raw copy of the
 * same bytes from the cache RAM volume to the core RAM volumes (4 KiB at a
 * time, one flush of each volume at the end), in the same run. */
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdlib>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "zuq_cache_priv.h"

namespace
{

constexpr uint32_t line_size = 4096;
constexpr int cores = 2;
constexpr uint64_t core_size = 40ull << 20;
constexpr uint32_t write_size = 64 * 1024;

#define check(ok)                                                                                  \
	do {                                                                                       \
		if (!(ok)) {                                                                       \
			fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #ok);                   \
			abort();                                                                   \
		}                                                                                  \
	} while (0)

struct io_end {
	int calls = 0;
	int error = 0;

	static void end(struct zuq_io *io, int error)
	{
		auto *r = static_cast<io_end *>(io->priv1);
		r->calls++;
		r->error |= error;
	}
};

/* The RAM volumes complete inline. */
void one_io(zuq_volume_t volume, uint32_t dir, uint64_t addr, uint32_t bytes, ctx_data_t *data)
{
	io_end r;
	struct zuq_io *io = zuq_volume_new_io(volume, nullptr, addr, bytes, dir, 0, 0);

	check(io);
	zuq_io_set_cmpl(io, &r, nullptr, io_end::end);
	if (!bytes) {
		zuq_volume_submit_flush(io);
	} else {
		check(!zuq_io_set_data(io, data, 0));
		zuq_volume_submit_io(io);
	}
	zuq_io_put(io);
	check(r.calls == 1 && !r.error);
}

/* Nanoseconds to copy `lines` lines' bytes from the cache volume to the
 * cores, then flush every volume. */
double raw_copy_ns(test::attached_cache &c, uint64_t lines)
{
	test::host_buffer buf(c.ctx, line_size);
	zuq_volume_t cache_volume = &c.cache->device->volume;
	const uint64_t offset = c.cache->device->metadata_offset;
	const uint64_t per_core = lines / cores;
	auto start = std::chrono::steady_clock::now();

	for (uint64_t l = 0; l < lines; l++) {
		one_io(cache_volume, ZUQ_READ, offset + l * line_size, line_size, buf.data);
		one_io(&c.cores[l / per_core % cores]->volume, ZUQ_WRITE,
		       (l % per_core) * line_size, line_size, buf.data);
	}
	for (int k = 0; k < cores; k++)
		one_io(&c.cores[k]->volume, ZUQ_WRITE, 0, 0, nullptr);
	one_io(cache_volume, ZUQ_WRITE, 0, 0, nullptr);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	return d.count();
}

/* Every line of both cores written once, in write-back: all dirty. */
void dirty_everything(test::attached_cache &c)
{
	test::host_buffer buf(c.ctx, write_size);
	std::vector<uint8_t> bytes(write_size, 0x5a);

	buf.fill(bytes.data(), write_size);
	/* Out of order, or the sequential cutoff sends them to the core. */
	std::vector<uint64_t> order;
	for (uint64_t i = 0; i < cores * core_size / write_size; i++)
		order.push_back(i);
	std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
	for (uint64_t i : order) {
		uint64_t per_core = core_size / write_size;
		check(c.host_io((int)(i / per_core), 0, ZUQ_WRITE, i % per_core * write_size,
		                write_size, buf.data) == 0);
	}
}

struct flush_end {
	std::atomic<int> calls{0};
	std::atomic<int> error{0};

	static void end(zuq_cache_t, void *priv, int error)
	{
		auto *r = static_cast<flush_end *>(priv);
		r->error = error;
		r->calls++;
	}
};

void BM_flush(benchmark::State &state)
{
	/* The host's data buffers come from its preallocated DMA memory; the
	 * stand-in's heap must not hand each batch fresh pages either. */
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	mallopt(M_TRIM_THRESHOLD, 256 << 20);

	test::attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = cores;
	o.core_size = core_size;
	o.device_size = 192ull << 20;
	test::attached_cache c(o);
	check(c.cores.size() == cores);
	const uint64_t lines = cores * core_size / line_size;
	/* The cache holds every line of the cores: nothing is evicted. */
	check(zuq_metadata_collision_table_entries(c.cache) >= lines);

	double flush_ns = 0, copy_ns = 0;
	uint64_t flushed = 0;

	for (auto _ : state) {
		state.PauseTiming();
		dirty_everything(c);
		uint64_t dirty = 0;
		for (zuq_core_t core : c.cores)
			dirty += env_atomic_read(&core->runtime_meta->dirty_clines);
		check(dirty == lines);
		state.ResumeTiming();

		flush_end r;
		auto start = std::chrono::steady_clock::now();
		c.lock();
		zuq_mngt_cache_flush(c.cache, flush_end::end, &r);
		while (!r.calls.load())
			check(c.pump_once() != 0);
		zuq_mngt_cache_unlock(c.cache);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		check(r.error == 0 && !zuq_mngt_cache_is_dirty(c.cache));
		flush_ns += d.count();
		flushed += dirty;

		state.PauseTiming();
		copy_ns += raw_copy_ns(c, lines);
		state.ResumeTiming();
	}

	const double mib = 1024.0 * 1024.0;
	const double bytes = double(flushed) * line_size;
	const double copied = double(lines) * line_size * double(state.iterations());
	double flush_mibs = bytes / mib / (flush_ns / 1e9);
	double copy_mibs = copied / mib / (copy_ns / 1e9);

	state.counters["lines/s"] = double(flushed) / (flush_ns / 1e9);
	state.counters["MiB/s"] = flush_mibs;
	state.counters["raw copy MiB/s"] = copy_mibs;
	state.counters["ratio"] = flush_mibs / copy_mibs;
}

BENCHMARK(BM_flush)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
