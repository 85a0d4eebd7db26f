/* The read engine's headline figures: a 4 KiB read hit through a core's
 * front volume (fast path, and queued through the generic read), a 4 KiB
 * read miss with its backfill, and hits at 1 to 8 threads, each beside the
 * same read straight on a RAM volume in the same run. Heap allocations per
 * read are counted and printed: a hit should make none. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_logger.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_io.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "hit_bench.h"
#include "utils/utils_user_part.h"

/* ---- every heap allocation of the process, counted ---- */

namespace
{
std::atomic<uint64_t> heap_allocs{0};
}

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);

void *malloc(size_t size)
{
	heap_allocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
	heap_allocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
	heap_allocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(p, size);
}

int posix_memalign(void **out, size_t align, size_t size)
{
	heap_allocs.fetch_add(1, std::memory_order_relaxed);
	*out = __libc_memalign(align, size);
	return *out ? 0 : ENOMEM;
}

void *aligned_alloc(size_t align, size_t size)
{
	heap_allocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_memalign(align, size);
}

void *memalign(size_t align, size_t size)
{
	heap_allocs.fetch_add(1, std::memory_order_relaxed);
	return __libc_memalign(align, size);
}
}

namespace
{

constexpr unsigned max_threads = 8;
using read_bench = bench::hit_bench<max_threads>;
using namespace bench;

/* One cache for the whole run, threads included. Never torn down: the
 * process ends with it. */
read_bench &bench()
{
	static read_bench *b = new read_bench;
	return *b;
}

void report(benchmark::State &state, double elapsed_ns, double baseline, uint64_t allocs)
{
	double per_op = elapsed_ns / double(state.iterations());

	state.counters["ns/op"] = per_op;
	state.counters["baseline ns/op"] = baseline;
	state.counters["ratio"] = per_op / baseline;
	state.counters["added ns"] = per_op - baseline;
	state.counters["allocs/op"] = double(allocs) / double(state.iterations());
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_raw_ram_read(benchmark::State &state)
{
	read_bench &b = bench();
	uint64_t i = 0;

	uint64_t allocs = heap_allocs.load();
	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(b.raw, 0, (i++ % hit_lines) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	report(state, d.count(), d.count() / double(state.iterations()),
	       heap_allocs.load() - allocs);
}

/* state.range(0): 1 queued (the fast path declines: the partition holds
 * more than its share, so no hit may be taken on the submitter's thread
 * and the generic read serves it from the queue), 0 fast path. */
void BM_read_hit(benchmark::State &state)
{
	read_bench &b = bench();
	const bool queued = state.range(0);
	const double baseline = b.baseline_ns();
	auto *config = b.cache->user_parts[PARTITION_DEFAULT].config;
	uint32_t max_size = config->max_size;
	uint64_t i = 0;

	if (queued)
		config->max_size = 1;

	uint64_t allocs = heap_allocs.load();
	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(b.front(), 0, (i++ % hit_lines) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	allocs = heap_allocs.load() - allocs;

	config->max_size = max_size;
	report(state, d.count(), baseline, allocs);
}

/* Every read a line not in the cache: the core read, the copy and the
 * backfill's cache write; once the cache is full every miss evicts. */
void BM_read_miss_backfill(benchmark::State &state)
{
	read_bench &b = bench();
	const double baseline = b.baseline_ns();
	const uint64_t core_lines = core_size / io_size;
	static uint64_t next = hit_lines;

	uint64_t allocs = heap_allocs.load();
	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		b.one_io(b.front(), 0, next * io_size);
		next = next + 1 < core_lines ? next + 1 : hit_lines;
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	report(state, d.count(), baseline, heap_allocs.load() - allocs);
}

/* Hits from several threads, each with its own queue and its own stretch
 * of lines. Real time, so ops/s is the throughput of all threads. */
void BM_read_hit_threads(benchmark::State &state)
{
	read_bench &b = bench();
	const unsigned t = unsigned(state.thread_index());
	const uint64_t per_thread = hit_lines / max_threads;
	uint64_t i = 0;

	for (auto _ : state)
		b.one_io(b.front(), t, (t * per_thread + i++ % per_thread) * io_size);
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

/* The same on the RAM volume, for the scaling of the baseline itself. */
void BM_raw_ram_read_threads(benchmark::State &state)
{
	read_bench &b = bench();
	const unsigned t = unsigned(state.thread_index());
	const uint64_t per_thread = hit_lines / max_threads;
	uint64_t i = 0;

	for (auto _ : state)
		b.one_io(b.raw, t, (t * per_thread + i++ % per_thread) * io_size);
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_raw_ram_read);
BENCHMARK(BM_read_hit)->ArgName("queued")->Arg(0)->Arg(1);
BENCHMARK(BM_read_miss_backfill);
BENCHMARK(BM_raw_ram_read_threads)->ThreadRange(1, max_threads)->UseRealTime();
BENCHMARK(BM_read_hit_threads)->ThreadRange(1, max_threads)->UseRealTime();

} // namespace
