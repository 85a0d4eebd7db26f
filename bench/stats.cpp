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

namespace
{

constexpr uint32_t io_size = 4096;
constexpr uint64_t device_size = 128ull << 20;
constexpr uint64_t hit_core_size = 64ull << 20;
constexpr uint64_t hit_lines = 4096;
constexpr int baseline_ops = 200000;
constexpr unsigned max_threads = 8;

void check(bool ok)
{
	if (!ok)
		abort();
}

struct mngt_done {
	int calls = 0;
	int error = 0;
	zuq_core_t core = nullptr;
	static void end(zuq_cache_t, void *priv, int error)
	{
		auto *d = static_cast<mngt_done *>(priv);
		d->calls++;
		d->error = error;
	}
	static void core_end(zuq_cache_t, zuq_core_t core, void *priv, int error)
	{
		auto *d = static_cast<mngt_done *>(priv);
		d->calls++;
		d->error = error;
		d->core = core;
	}
};

/* A write-through cache on RAM volumes with every core id in use; the
 * first core is large enough for the hits, the others hold no data. */
struct stats_bench {
	stats_bench()
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		check(!zuq_ctx_create(&ctx, &cfg));
		check(!cache_bdev::ctx_register_volume_types(ctx));

		zuq_mngt_cache_config cc;
		memset(&cc, 0, sizeof(cc));
		strcpy(cc.name, "bench");
		cc.cache_mode = zuq_cache_mode_wt;
		cc.promotion_policy = zuq_promotion_always;
		cc.cache_line_size = zuq_cache_line_size_4;
		cc.metadata_volatile = true;
		cc.backfill.max_queue_size = 65536;
		cc.backfill.queue_unblock_size = 60000;
		check(!zuq_mngt_cache_start(ctx, &cache, &cc, nullptr));
		check(!mngt.create(cache, cache_bdev::pump_queue::sync_mode::inline_));
		check(!zuq_mngt_cache_set_mngt_queue(cache, mngt.queue));
		check(!queue.create(cache, cache_bdev::pump_queue::sync_mode::inline_));

		cache_bdev::ram_options ro;
		ro.size = device_size;
		device_disk = std::make_unique<cache_bdev::ram_disk>(ro);
		zuq_volume_t volume = nullptr;
		check(!zuq_ctx_volume_create(ctx, &volume, &device_uuid,
		                             cache_bdev::ram_volume_type_id));
		zuq_mngt_cache_attach_config ac;
		memset(&ac, 0, sizeof(ac));
		ac.device.volume = volume;
		ac.device.volume_params = device_disk.get();
		ac.force = true;
		lock();
		mngt_done d;
		zuq_mngt_cache_attach(cache, &ac, mngt_done::end, &d);
		run(d);
		zuq_mngt_cache_unlock(cache);
		zuq_volume_destroy(volume);

		for (unsigned i = 0; i < ZUQ_CORE_MAX; i++)
			add_core(i);

		ro = {};
		ro.size = hit_lines * io_size;
		raw_disk = std::make_unique<cache_bdev::ram_disk>(ro);
		check(!zuq_ctx_volume_create(ctx, &raw, &raw_uuid, cache_bdev::ram_volume_type_id));
		check(!zuq_volume_open(raw, raw_disk.get()));

		data = ctx_data_alloc(ctx, io_size / 4096);
		check(data);
		for (uint64_t i = 0; i < hit_lines; i++)
			one_io(front(), i * io_size);
	}

	void add_core(unsigned i)
	{
		cache_bdev::ram_options ro;
		ro.size = i ? 1ull << 20 : hit_core_size;
		/* Nothing is read or written on the idle cores. */
		ro.backed = i ? 4096 : 0;
		std::string name = "bench-core-" + std::to_string(i);
		disks.push_back(cache_bdev::ram_disk_create(name, ro));
		names.push_back(name);

		zuq_mngt_core_config kc;
		memset(&kc, 0, sizeof(kc));
		snprintf(kc.name, sizeof(kc.name), "core%u", i);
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
		env_atomic_set(&k.core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
		cores.push_back(k.core);
	}

	void lock()
	{
		mngt_done d;
		zuq_mngt_cache_lock(cache, mngt_done::end, &d);
		run(d);
	}

	void run(const mngt_done &d)
	{
		while (!d.calls) {
			mngt.run();
			queue.run();
		}
		check(d.error == 0);
	}

	zuq_volume_t front() const { return zuq_core_get_front_volume(cores[0]); }

	static void end(zuq_io *io, int error) { *static_cast<int *>(io->priv1) = error; }

	void one_io(zuq_volume_t volume, uint64_t addr)
	{
		int error = 1;
		zuq_io *io = zuq_volume_new_io(volume, queue.queue, addr, io_size, ZUQ_READ, 0, 0);

		check(io);
		check(!zuq_io_set_data(io, data, 0));
		zuq_io_set_cmpl(io, &error, nullptr, end);
		zuq_volume_submit_io(io);
		queue.run();
		zuq_io_put(io);
		check(error == 0);
	}

	/* Nanoseconds per 4 KiB read straight on the RAM volume. */
	double baseline_ns()
	{
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < baseline_ops; i++)
			one_io(raw, uint64_t(i % hit_lines) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		return d.count() / baseline_ops;
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	cache_bdev::pump_queue mngt;
	cache_bdev::pump_queue queue;
	std::unique_ptr<cache_bdev::ram_disk> device_disk;
	std::vector<std::shared_ptr<cache_bdev::ram_disk>> disks;
	/* The uuids' bytes; reserved so that they never move. */
	std::vector<std::string> names = [] {
		std::vector<std::string> v;
		v.reserve(ZUQ_CORE_MAX);
		return v;
	}();
	std::unique_ptr<cache_bdev::ram_disk> raw_disk;
	char device_uuid_text[10] = "bench-dev";
	zuq_volume_uuid device_uuid{sizeof(device_uuid_text), device_uuid_text};
	char raw_uuid_text[4] = "raw";
	zuq_volume_uuid raw_uuid{sizeof(raw_uuid_text), raw_uuid_text};
	zuq_volume_t raw = nullptr;
	std::vector<zuq_core_t> cores;
	ctx_data_t *data = nullptr;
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
	state.counters["ns/core"] = ns / double(b.cores.size());
	state.counters["cores"] = double(b.cores.size());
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
	zuq_core_t core = bench().cores[1];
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
