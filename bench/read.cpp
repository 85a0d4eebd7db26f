/* The read engine's headline figures: a 4 KiB read hit through a core's
 * front volume (fast path, and queued through the generic read), a read
 * served direct-to-core and one passed through, a read miss with its
 * backfill, and hits and direct-to-core reads at 1 to 8 threads, each
 * thread on its own core, each beside the same read straight on a RAM
 * volume in the same run. Heap allocations per read are counted and
 * printed: none should be made in steady state. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "metadata/metadata_superblock.h"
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

uint64_t thread_cpu_ns()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

/* Nanoseconds of a run, on the wall and of this thread's CPU time: on a
 * machine that runs other work too, the wall time shows the machine as
 * much as the code. */
struct times {
	double wall;
	double cpu;
};

template <typename F> times timed(F run)
{
	uint64_t cpu = thread_cpu_ns();
	auto start = std::chrono::steady_clock::now();
	run();
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	return {d.count(), double(thread_cpu_ns() - cpu)};
}

/* Per read straight on thread 0's RAM volume. */
times baseline()
{
	read_bench &b = bench();
	times t = timed([&] {
		for (int i = 0; i < baseline_ops; i++)
			b.one_io(b.raw, 0, uint64_t(i) % hit_lines * io_size);
	});
	return {t.wall / baseline_ops, t.cpu / baseline_ops};
}

void report(benchmark::State &state, times elapsed, times baseline, uint64_t allocs)
{
	const double n = double(state.iterations());
	const times per_op{elapsed.wall / n, elapsed.cpu / n};

	state.counters["ns/op"] = per_op.wall;
	state.counters["baseline ns/op"] = baseline.wall;
	state.counters["ratio"] = per_op.wall / baseline.wall;
	state.counters["added ns"] = per_op.wall - baseline.wall;
	state.counters["cpu ns/op"] = per_op.cpu;
	state.counters["cpu ratio"] = per_op.cpu / baseline.cpu;
	state.counters["cpu added ns"] = per_op.cpu - baseline.cpu;
	state.counters["allocs/op"] = double(allocs) / n;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

/* Reads of thread t's lines on a volume; the time they took. */
template <typename State> times reads(State &state, zuq_volume_t volume, unsigned t)
{
	read_bench &b = bench();
	uint64_t i = 0;

	return timed([&] {
		for (auto _ : state) {
			(void)_;
			b.one_io(volume, t, i++ % hit_lines * io_size);
		}
	});
}

void BM_raw_ram_read(benchmark::State &state)
{
	uint64_t allocs = heap_allocs.load();
	times t = reads(state, bench().raw, 0);
	const double n = double(state.iterations());
	report(state, t, {t.wall / n, t.cpu / n}, heap_allocs.load() - allocs);
}

/* state.range(0): 1 queued (the fast path declines: the partition holds
 * more than its share, so no hit may be taken on the submitter's thread
 * and the generic read serves it from the queue), 0 fast path. */
void BM_read_hit(benchmark::State &state)
{
	read_bench &b = bench();
	const bool queued = state.range(0);
	const times base = baseline();
	auto *config = b.cache->user_parts[PARTITION_DEFAULT].config;
	uint32_t max_size = config->max_size;

	if (queued)
		config->max_size = 1;

	uint64_t allocs = heap_allocs.load();
	times t = reads(state, b.front(), 0);
	allocs = heap_allocs.load() - allocs;

	config->max_size = max_size;
	report(state, t, base, allocs);
}

/* Reads that bypass the cache: direct-to-core (the metadata counter frozen,
 * as while the cache has no device) and passed through (pt mode). */
enum class bypass { d2c, pt };

/* While alive, every read of the front volumes bypasses the cache. */
struct bypassing {
	bypassing(read_bench &b, bypass how) : b(b), how(how)
	{
		if (how == bypass::d2c) {
			zuq_refcnt_split_freeze(&b.cache->refcnt.metadata);
		} else {
			mode = __atomic_load_n(&b.cache->conf_meta->cache_mode, __ATOMIC_RELAXED);
			__atomic_store_n(&b.cache->conf_meta->cache_mode, zuq_cache_mode_pt,
			                 __ATOMIC_RELAXED);
		}
	}
	~bypassing()
	{
		if (how == bypass::d2c)
			zuq_refcnt_split_unfreeze(&b.cache->refcnt.metadata);
		else
			__atomic_store_n(&b.cache->conf_meta->cache_mode, mode, __ATOMIC_RELAXED);
	}
	read_bench &b;
	bypass how;
	zuq_cache_mode_t mode = zuq_cache_mode_wt;
};

void BM_read_bypass(benchmark::State &state)
{
	read_bench &b = bench();
	const times base = baseline();
	bypassing by(b, bypass(state.range(0)));

	uint64_t allocs = heap_allocs.load();
	times t = reads(state, b.front(), 0);
	report(state, t, base, heap_allocs.load() - allocs);
}

/* While alive, thread 0's core runs the policy a core is created with
 * (full) in place of never: on this full cache every read is checked
 * against, and updates, the stream tables. */
struct default_seq_cutoff {
	explicit default_seq_cutoff(read_bench &b) : core(b.cores[0])
	{
		policy = env_atomic_read(&core->conf_meta->seq_cutoff_policy);
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_full);
	}
	~default_seq_cutoff() { env_atomic_set(&core->conf_meta->seq_cutoff_policy, policy); }
	zuq_core_t core;
	int policy;
};

/* state.range(0): 0 the fast read hit, 1 direct-to-core, each under the
 * default sequential-cutoff policy. */
void BM_read_seq_cutoff_full(benchmark::State &state)
{
	read_bench &b = bench();
	const times base = baseline();
	default_seq_cutoff full(b);
	std::unique_ptr<bypassing> by;

	if (state.range(0))
		by = std::make_unique<bypassing>(b, bypass::d2c);

	uint64_t allocs = heap_allocs.load();
	times t = reads(state, b.front(), 0);
	report(state, t, base, heap_allocs.load() - allocs);
}

/* Every read a line not in the cache: the core read, the copy and the
 * backfill's cache write; once the cache is full every miss evicts. */
void BM_read_miss_backfill(benchmark::State &state)
{
	read_bench &b = bench();
	const times base = baseline();
	const uint64_t core_lines = core_size / io_size;
	static uint64_t next = hit_lines + b.fill_lines;

	uint64_t allocs = heap_allocs.load();
	times t = timed([&] {
		for (auto _ : state) {
			(void)_;
			b.one_io(b.front(), 0, next * io_size);
			next = next + 1 < core_lines ? next + 1 : hit_lines;
		}
	});
	report(state, t, base, heap_allocs.load() - allocs);
}

/* ---- scaling: each thread its own queue, core and raw volume ---- */

enum class road { raw, hit, d2c, count };

struct rates {
	double wall; /* reads per second of all threads */
	double cpu;  /* reads per second of CPU time */
};

/* Of each road by thread count, from this run. */
rates g_rates[size_t(road::count)][max_threads + 1];

/* CPU time of the threads of the run going on, and how many have told. */
std::atomic<uint64_t> g_cpu_ns;
std::atomic<unsigned> g_told;

/* Thread 0 reports for all: the aggregate rate and its scaling over one
 * thread, in wall time and in CPU time (what the threads would reach, each
 * on a core of its own: on a machine that runs other work too, the wall
 * figure shows the machine as much as the code), and beside them the raw
 * volumes' own scaling at as many threads. */
void report_threads(benchmark::State &state, road r, double ns)
{
	const unsigned threads = unsigned(state.threads());
	const double ops = double(state.iterations()) * threads;

	while (g_told.load() != threads)
		;
	rates &now = g_rates[size_t(r)][threads];
	now = {ops / ns * 1e9, ops / double(g_cpu_ns.load()) * 1e9 * threads};
	const rates &one = g_rates[size_t(r)][1];
	const rates &raw = g_rates[size_t(road::raw)][threads];
	const rates &raw_one = g_rates[size_t(road::raw)][1];

	state.counters["ns/op"] = ns / double(state.iterations());
	state.counters["aggregate ops/s"] = now.wall;
	state.counters["scaling"] = now.wall / one.wall;
	state.counters["cpu scaling"] = now.cpu / one.cpu;
	if (r != road::raw && raw_one.wall && raw.wall) {
		state.counters["raw scaling"] = raw.wall / raw_one.wall;
		state.counters["raw cpu scaling"] = raw.cpu / raw_one.cpu;
	}
}

void BM_threads(benchmark::State &state, road r)
{
	read_bench &b = bench();
	const unsigned t = unsigned(state.thread_index());
	std::unique_ptr<bypassing> by;

	/* Before the loop, which no thread enters before thread 0. */
	if (t == 0) {
		g_cpu_ns = 0;
		g_told = 0;
		if (r == road::d2c)
			by = std::make_unique<bypassing>(b, bypass::d2c);
	}
	times ns = reads(state, r == road::raw ? b.raws[t] : b.front(t), t);
	g_cpu_ns += uint64_t(ns.cpu);
	g_told++;
	if (t == 0)
		report_threads(state, r, ns.wall);
}

void BM_raw_ram_read_threads(benchmark::State &state)
{
	BM_threads(state, road::raw);
}

void BM_read_hit_threads(benchmark::State &state)
{
	BM_threads(state, road::hit);
}

void BM_read_d2c_threads(benchmark::State &state)
{
	BM_threads(state, road::d2c);
}

BENCHMARK(BM_raw_ram_read);
BENCHMARK(BM_read_hit)->ArgName("queued")->Arg(0)->Arg(1);
BENCHMARK(BM_read_bypass)->ArgName("pt")->Arg(int(bypass::d2c))->Arg(int(bypass::pt));
BENCHMARK(BM_read_seq_cutoff_full)->ArgName("d2c")->Arg(0)->Arg(1);
BENCHMARK(BM_read_miss_backfill);
BENCHMARK(BM_raw_ram_read_threads)->ThreadRange(1, max_threads)->UseRealTime();
BENCHMARK(BM_read_hit_threads)->ThreadRange(1, max_threads)->UseRealTime();
BENCHMARK(BM_read_d2c_threads)->ThreadRange(1, max_threads)->UseRealTime();

} // namespace
