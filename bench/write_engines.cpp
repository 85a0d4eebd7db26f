/* 4 KiB host writes through a cached core's front volume in write-back and
 * write-through mode, beside raw 4 KiB writes of the same RAM disks in the
 * same run; and write-through writes over a working set four times the
 * cache, where nearly every write evicts a line. The queue runs each
 * request in the submitter's thread. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bdev_ctx.h"
#include "bdev_logger.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "mngt_road.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

constexpr uint32_t io_size = 4096;
/* About 29 MiB of it hold cache data; the rest is metadata. */
constexpr uint64_t cache_size = 64ull << 20;
/* Lines the steady-state runs write over: well within the cache. */
constexpr uint64_t hot_lines = 2048;
constexpr int baseline_ops = 100000;

void check(bool ok)
{
	if (!ok)
		abort();
}

struct write_bench {
	write_bench(zuq_cache_mode_t mode, uint64_t core_size)
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		check(!zuq_ctx_create(&ctx, &cfg));
		check(!cache_bdev::ctx_register_volume_types(ctx));

		test::road_options o;
		o.mode = mode;
		o.cache_size = cache_size;
		o.core_size = core_size;
		o.name = "bench";
		/* The engine's own cost: no cleaner competes with the writes. */
		o.disable_cleaner = true;
		road = std::make_unique<test::mngt_road>(ctx, o);
		check(!road->bring_up());
		check(!queue.create(road->cache, cache_bdev::pump_queue::sync_mode::inline_));
		cachelines = road->cache->conf_meta->cachelines;
		check(cachelines >= 2 * hot_lines);

		/* The same disks, reached without the engine. */
		raw_cache = open_raw(road->cache_disk.get(), "bench-raw-cache");
		raw_core = open_raw(road->core_disk.get(), "bench-raw-core");

		data = ctx_data_alloc(ctx, io_size / 4096);
		check(data);
	}

	~write_bench()
	{
		ctx_data_free(ctx, data);
		close_raw(raw_cache);
		close_raw(raw_core);
		queue.put();
		check(!road->stop());
		road.reset();
		zuq_ctx_put(ctx);
	}

	zuq_volume_t open_raw(cache_bdev::ram_disk *disk, const char *name)
	{
		zuq_volume_t v = nullptr;
		zuq_volume_uuid uuid{strlen(name) + 1, const_cast<char *>(name)};

		check(!zuq_ctx_volume_create(ctx, &v, &uuid, cache_bdev::ram_volume_type_id));
		check(!zuq_volume_open(v, disk));
		return v;
	}

	static void close_raw(zuq_volume_t v)
	{
		zuq_volume_close(v);
		zuq_volume_destroy(v);
	}

	static void end(zuq_io *io, int error) { *static_cast<int *>(io->priv1) = error; }

	/* One write, completed before it returns. */
	void one_write(zuq_volume_t volume, zuq_queue_t q, uint64_t addr)
	{
		int error = 1;
		zuq_io *io = zuq_volume_new_io(volume, q, addr, io_size, ZUQ_WRITE, 0, 0);

		check(io);
		check(!zuq_io_set_data(io, data, 0));
		zuq_io_set_cmpl(io, &error, nullptr, end);
		zuq_volume_submit_io(io);
		zuq_io_put(io);
		check(error == 0);
	}

	/* Nanoseconds per raw write on a volume of the same disks. */
	double raw_ns(zuq_volume_t volume)
	{
		/* The disk's pages touched once first, as the engine's are. */
		for (uint64_t l = 0; l < hot_lines; l++)
			one_write(volume, nullptr, l * io_size);

		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < baseline_ops; i++)
			one_write(volume, nullptr, uint64_t(i % hot_lines) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		return d.count() / baseline_ops;
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	std::unique_ptr<test::mngt_road> road;
	cache_bdev::pump_queue queue;
	zuq_volume_t raw_cache = nullptr;
	zuq_volume_t raw_core = nullptr;
	uint64_t cachelines = 0;
	ctx_data_t *data = nullptr;
};

void report(benchmark::State &state, double elapsed_ns, double baseline_ns)
{
	double per_op = elapsed_ns / double(state.iterations());

	state.counters["ns/op"] = per_op;
	state.counters["baseline ns/op"] = baseline_ns;
	state.counters["ratio"] = per_op / baseline_ns;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

/* Write-back: the baseline is one raw write of the cache disk. */
void BM_write_back_4k(benchmark::State &state)
{
	write_bench b(zuq_cache_mode_wb, 64ull << 20);
	const double baseline = b.raw_ns(b.raw_cache);
	uint64_t i = 0;

	/* Every line of the working set mapped and dirty first. */
	for (uint64_t l = 0; l < hot_lines; l++)
		b.one_write(b.road->front(), b.queue.queue, l * io_size);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_write(b.road->front(), b.queue.queue, (i++ % hot_lines) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	report(state, d.count(), baseline);
}

/* Write-through: the baseline is a raw write of each disk. */
void BM_write_through_4k(benchmark::State &state)
{
	write_bench b(zuq_cache_mode_wt, 64ull << 20);
	const double baseline = b.raw_ns(b.raw_cache) + b.raw_ns(b.raw_core);
	uint64_t i = 0;

	for (uint64_t l = 0; l < hot_lines; l++)
		b.one_write(b.road->front(), b.queue.queue, l * io_size);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_write(b.road->front(), b.queue.queue, (i++ % hot_lines) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	report(state, d.count(), baseline);
}

/* Write-through over four times the cache: a line is evicted for nearly
 * every write. */
void BM_write_through_evicting_4k(benchmark::State &state)
{
	write_bench b(zuq_cache_mode_wt, 4 * cache_size);
	const double baseline = b.raw_ns(b.raw_cache) + b.raw_ns(b.raw_core);
	const uint64_t working_set = 4 * b.cachelines;
	uint64_t i = 0;

	/* Fill the cache so that the measured writes evict. */
	for (uint64_t l = 0; l < b.cachelines; l++)
		b.one_write(b.road->front(), b.queue.queue, l * io_size);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		/* A stride that walks the whole set before coming back. */
		uint64_t l = (i++ * 7919) % working_set;
		b.one_write(b.road->front(), b.queue.queue, l * io_size);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	report(state, d.count(), baseline);
}

BENCHMARK(BM_write_back_4k);
BENCHMARK(BM_write_through_4k);
BENCHMARK(BM_write_through_evicting_4k);

} // namespace
