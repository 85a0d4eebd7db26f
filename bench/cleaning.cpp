/* Cleaning throughput: dirty 4 KiB lines written back by the cleaner engine
 * (read from the cache volume, written to the core, core flushed, lines
 * made clean, metadata written, cache flushed), beside a raw copy of the
 * same bytes from the cache RAM volume to the core RAM volume with one
 * flush of each at the end, in the same run. */
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "../tests/cleaning/cleaner_cache.h"

namespace
{

constexpr uint32_t lines = 4096;
constexpr uint32_t line_size = 4096;

void check(bool ok)
{
	if (!ok)
		abort();
}

struct copy_end {
	int calls = 0;
	int error = 0;

	static void end(struct zuq_io *io, int error)
	{
		auto *r = static_cast<copy_end *>(io->priv1);
		r->calls++;
		r->error |= error;
	}
};

void one_io(zuq_volume_t volume, uint32_t dir, uint64_t addr, ctx_data_t *data, bool flush)
{
	copy_end r;
	struct zuq_io *io =
	        zuq_volume_new_io(volume, nullptr, addr, flush ? 0 : line_size, dir, 0, 0);

	check(io);
	if (flush) {
		zuq_io_set_cmpl(io, &r, nullptr, copy_end::end);
		zuq_volume_submit_flush(io);
	} else {
		check(!zuq_io_set_data(io, data, 0));
		zuq_io_set_cmpl(io, &r, nullptr, copy_end::end);
		zuq_volume_submit_io(io);
	}
	zuq_io_put(io);
	check(r.calls == 1 && !r.error);
}

/* Nanoseconds to copy every line's bytes from the cache volume to the
 * core volume, then flush both. */
double raw_copy_ns(test::cleaner_cache &c)
{
	test::host_buffer buf(c.ctx, line_size);
	zuq_volume_t cache_volume = &c.cache->device->volume;
	zuq_volume_t core_volume = &c.core(0)->volume;
	auto start = std::chrono::steady_clock::now();

	for (uint32_t l = 0; l < lines; l++) {
		one_io(cache_volume, ZUQ_READ, c.cache_addr(l), buf.data, false);
		one_io(core_volume, ZUQ_WRITE, (uint64_t)l * line_size, buf.data, false);
	}
	one_io(core_volume, ZUQ_WRITE, 0, nullptr, true);
	one_io(cache_volume, ZUQ_WRITE, 0, nullptr, true);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	return d.count();
}

void BM_cleaning(benchmark::State &state)
{
	/* The host's data buffers come from its preallocated DMA memory; the
	 * stand-in's heap must not hand each batch fresh pages either. */
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	mallopt(M_TRIM_THRESHOLD, 256 << 20);

	test::cleaner_cache c({.lines = lines, .cores = 1, .core_size = 32ull << 20});
	std::vector<flush_data> flush;
	double cleaning_ns = 0, copy_ns = 0;

	for (uint32_t l = 0; l < lines; l++)
		c.place_dirty(l, 0, l);
	for (uint32_t l = 0; l < lines; l++)
		flush.push_back(c.item(l));
	c.cache_disk().set_logging(false);
	c.core_disk(0).set_logging(false);

	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		auto r = c.clean(flush);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		check(r.calls == 1 && r.error == 0);
		cleaning_ns += d.count();

		state.PauseTiming();
		copy_ns += raw_copy_ns(c);
		for (uint32_t l = 0; l < lines; l++)
			c.write(l, 0, l, {{0, 7}});
		state.ResumeTiming();
	}

	const double bytes = double(lines) * line_size * double(state.iterations());
	const double mib = 1024.0 * 1024.0;
	double clean_mibs = bytes / mib / (cleaning_ns / 1e9);
	double copy_mibs = bytes / mib / (copy_ns / 1e9);

	state.counters["lines/s"] =
	        double(lines) * double(state.iterations()) / (cleaning_ns / 1e9);
	state.counters["MiB/s"] = clean_mibs;
	state.counters["raw copy MiB/s"] = copy_mibs;
	state.counters["ratio"] = clean_mibs / copy_mibs;
}

BENCHMARK(BM_cleaning)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
