/* Statistics: the report of a cache with every core slot taken (4096 cores,
 * each summed over its 33 IO classes), one core's report, one class over
 * all cores, and what the counting costs a 4 KiB read hit: the hit, the
 * hooks the hit calls on their own, and the hooks from several threads on
 * one core, where their counters are shared. Beside them, in the same run,
 * the same 4 KiB read straight on a RAM volume. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "zuq/zuq_stats.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_stats_priv.h"
#include "hit_bench.h"

namespace
{

using namespace bench;
constexpr unsigned max_threads = 8;

/* The hit fixture with every core id in use: core 0 serves the hits, the
 * others hold no data. */
struct stats_bench : hit_bench<1> {
	stats_bench() : hit_bench<1>(true)
	{
		all.push_back(cores[0]);
		for (unsigned i = 1; i < ZUQ_CORE_MAX; i++)
			add_idle_core(i);
	}

	void add_idle_core(unsigned i)
	{
		cache_bdev::ram_options ro;
		ro.size = 1ull << 20;
		/* Nothing is read or written on the idle cores. */
		ro.backed = 4096;
		std::string name = "bench-idle-" + std::to_string(i);
		disks.push_back(cache_bdev::ram_disk_create(name, ro));
		names.push_back(name);

		zuq_mngt_core_config kc;
		memset(&kc, 0, sizeof(kc));
		snprintf(kc.name, sizeof(kc.name), "idle%u", i);
		kc.uuid.size = uint32_t(names.back().size() + 1);
		kc.uuid.data = names.back().data();
		kc.volume_type = cache_bdev::ram_volume_type_id;
		kc.seq_cutoff_threshold = 1024 * 1024;
		kc.seq_cutoff_promotion_count = 8;
		lock();
		mngt_done k;
		zuq_mngt_cache_add_core(cache, &kc, mngt_done::core_end, &k);
		run(k);
		zuq_mngt_cache_unlock(cache);
		all.push_back(k.core);
	}

	void one_io(zuq_volume_t volume, uint64_t addr) { hit_bench<1>::one_io(volume, 0, addr); }

	std::vector<std::shared_ptr<cache_bdev::ram_disk>> disks;
	/* The uuids' bytes; reserved so that they never move. */
	std::vector<std::string> names = [] {
		std::vector<std::string> v;
		v.reserve(ZUQ_CORE_MAX);
		return v;
	}();
	std::vector<zuq_core_t> all;
};

/* One cache for the whole run; never torn down. */
stats_bench &bench()
{
	static stats_bench *b = new stats_bench;
	return *b;
}

void report(benchmark::State &state, double per_op_ns, double baseline)
{
	state.counters["ns/op"] = per_op_ns;
	state.counters["baseline ns/op"] = baseline;
	state.counters["ratio"] = per_op_ns / baseline;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

template <typename F> double time_ns(benchmark::State &state, F &&f)
{
	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		f();
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	return d.count() / double(state.iterations());
}

void BM_raw_ram_read(benchmark::State &state)
{
	stats_bench &b = bench();
	uint64_t i = 0;
	double ns = time_ns(state, [&] { b.one_io(b.raw, (i++ % hit_lines) * io_size); });
	report(state, ns, ns);
}

/* Usage, request, block and error reports of the whole cache. */
void BM_report_cache(benchmark::State &state)
{
	stats_bench &b = bench();
	const double baseline = b.baseline_ns();
	zuq_stats_usage usage;
	zuq_stats_requests req;
	zuq_stats_blocks blocks;
	zuq_stats_errors errors;

	double ns = time_ns(state, [&] {
		check(!zuq_stats_collect_cache(b.cache, &usage, &req, &blocks, &errors));
		benchmark::DoNotOptimize(&usage);
	});
	report(state, ns, baseline);
	state.counters["us/report"] = ns / 1000;
	state.counters["ns/core"] = ns / double(b.all.size());
	state.counters["cores"] = double(b.all.size());
}

/* One IO class summed over every core. */
void BM_report_part_cache(benchmark::State &state)
{
	stats_bench &b = bench();
	const double baseline = b.baseline_ns();
	zuq_stats_usage usage;
	zuq_stats_requests req;
	zuq_stats_blocks blocks;

	double ns = time_ns(state, [&] {
		check(!zuq_stats_collect_part_cache(b.cache, 0, &usage, &req, &blocks));
		benchmark::DoNotOptimize(&usage);
	});
	report(state, ns, baseline);
	state.counters["us/report"] = ns / 1000;
}

/* The exported report of one core: its 33 classes summed. */
void BM_report_core(benchmark::State &state)
{
	stats_bench &b = bench();
	const double baseline = b.baseline_ns();
	zuq_stats_usage usage;
	zuq_stats_requests req;
	zuq_stats_blocks blocks;
	zuq_stats_errors errors;

	double ns = time_ns(state, [&] {
		check(!zuq_stats_collect_core(b.cores[0], &usage, &req, &blocks, &errors));
		benchmark::DoNotOptimize(&usage);
	});
	report(state, ns, baseline);
}

/* A 4 KiB read hit through the front volume, counted by the hooks. */
void BM_read_hit(benchmark::State &state)
{
	stats_bench &b = bench();
	const double baseline = b.baseline_ns();
	uint64_t i = 0;
	double ns = time_ns(state, [&] { b.one_io(b.front(), (i++ % hit_lines) * io_size); });
	report(state, ns, baseline);
}

/* What a 4 KiB hit calls of the statistics: its request and its front
 * volume bytes, and the bytes it reads from the cache. There is no build of
 * the hit without them, so they are timed alone; "share of hit" is their
 * part of BM_read_hit measured here in the same way. */
void hit_hooks(zuq_core_t core)
{
	zuq_core_stats_request_update(core, 0, ZUQ_READ, 1, 1);
	zuq_core_stats_vol_block_update(core, 0, ZUQ_READ, io_size);
	zuq_core_stats_cache_block_update(core, 0, ZUQ_READ, io_size);
}

void BM_hit_hooks(benchmark::State &state)
{
	stats_bench &b = bench();
	const double baseline = b.baseline_ns();
	uint64_t i = 0;
	double hit = 0;
	{
		constexpr int hits = 100000;
		auto start = std::chrono::steady_clock::now();
		for (int n = 0; n < hits; n++)
			b.one_io(b.front(), (i++ % hit_lines) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		hit = d.count() / hits;
	}
	double ns = time_ns(state, [&] { hit_hooks(b.cores[0]); });
	report(state, ns, baseline);
	state.counters["hit ns/op"] = hit;
	state.counters["share of hit"] = ns / hit;
	state.counters["hit without hooks ns"] = hit - ns;
}

/* The hooks from several threads on one core and class: every thread adds
 * to the same counters, as the queues of one busy core do. */
void BM_hit_hooks_threads(benchmark::State &state)
{
	zuq_core_t core = bench().all[1];
	for (auto _ : state)
		hit_hooks(core);
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["ns/op per thread"] =
	        benchmark::Counter(double(state.iterations()),
	                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_raw_ram_read);
BENCHMARK(BM_report_cache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_report_part_cache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_report_core);
BENCHMARK(BM_read_hit);
BENCHMARK(BM_hit_hooks);
BENCHMARK(BM_hit_hooks_threads)->ThreadRange(1, max_threads)->UseRealTime();

} // namespace
