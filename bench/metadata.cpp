/* Metadata of a whole cache: flush all and load all of a cache of 4 KiB
 * lines on a RAM volume, beside the same bytes written and read straight to
 * the volume; and the per-line sector-map operations beside a plain bit
 * array. The cache size in GiB is the benchmark's argument: 4 by default,
 * ZUQ_BENCH_METADATA_GIB (for instance 16) to choose another. Only the
 * metadata area is backed by memory. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_data.h"
#include "bdev_ram_volume.h"
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_io.h"
#include "zuq/zuq_ctx.h"
#include "mngt/zuq_mngt_common.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

int64_t cache_gib()
{
	const char *s = getenv("ZUQ_BENCH_METADATA_GIB");
	long v = s ? atol(s) : 0;
	return v > 0 ? v : 4;
}

void die(const char *what)
{
	fprintf(stderr, "bench_metadata: %s\n", what);
	abort();
}

/* A cache with its per-line metadata on a RAM disk that holds the metadata
 * area (the cache lines behind it are never touched). */
class meta_bench
{
      public:
	explicit meta_bench(uint64_t device_size)
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		if (zuq_ctx_create(&ctx, &cfg) || cache_bdev::ctx_register_volume_types(ctx))
			die("context");

		/* 48 bytes of metadata a line is more than any line size takes. */
		cache_bdev::ram_options ro;
		ro.size = (device_size / 4096 * 48 + 64 * MiB) & ~4095ull;
		disk = std::make_unique<cache_bdev::ram_disk>(ro);

		cache = (zuq_cache_t)env_vzalloc(sizeof(*cache));
		cache->owner = ctx;
		zuq_ctx_get(ctx);
		zuq_refcnt_inc(&cache->refcnt.cache);
		if (zuq_cache_io_queues_init(cache) || zuq_mngt_cache_lock_init(cache) ||
		    zuq_metadata_init(cache, zuq_cache_line_size_4))
			die("fixed metadata");
		zuq_cache_set_name(cache, "bench", ZUQ_CACHE_NAME_SIZE);
		cache->conf_meta->metadata_version = METADATA_VERSION;
		cache->conf_meta->cleaning_policy_type = zuq_cleaning_alru;
		if (zuq_queue_create(cache, &cache->mngt_queue, &queue_ops))
			die("queue");

		cache->device = (struct zuq_cache_device *)env_vzalloc(sizeof(*cache->device));
		zuq_volume_uuid uuid{6, (void *)"bench"};
		if (zuq_volume_init(&cache->device->volume,
		                    zuq_ctx_get_volume_type(ctx, cache_bdev::ram_volume_type_id),
		                    &uuid, true) ||
		    zuq_volume_open(&cache->device->volume, disk.get()))
			die("device");
		cache->device->volume.cache = cache;
		if (zuq_metadata_init_variable_size(cache, device_size, zuq_cache_line_size_4,
		                                    false))
			die("per-line metadata");
		if (cache->device->metadata_offset > disk->size())
			die("metadata larger than the disk");
		zuq_metadata_init_hash_table(cache);
		zuq_metadata_init_collision(cache);
	}

	~meta_bench()
	{
		zuq_metadata_deinit_variable_size(cache);
		zuq_volume_close(&cache->device->volume);
		zuq_volume_deinit(&cache->device->volume);
		env_vfree(cache->device);
		cache->device = nullptr;
		zuq_queue_put(cache->mngt_queue);
		zuq_mngt_cache_put(cache);
		zuq_ctx_put(ctx);
	}

	/* Runs one metadata operation to its end on this thread. */
	int run(void (*start)(zuq_cache_t, zuq_metadata_end_t, void *))
	{
		struct result {
			bool done = false;
			int error = 0;
		} r;
		start(
		        cache,
		        [](void *priv, int error) {
			        auto *res = static_cast<result *>(priv);
			        res->done = true;
			        res->error = error;
		        },
		        &r);
		while (zuq_queue_pending_io(cache->mngt_queue))
			zuq_queue_run_single(cache->mngt_queue);
		if (!r.done)
			die("operation did not complete");
		return r.error;
	}

	/* Bytes that flush all writes: the segments it saves, then the
	 * superblock's own (the alternating copies and page 0). */
	uint64_t flush_bytes() const
	{
		return pages_of({1, 4, 6, 8, 9, 10, 11, 12, 0, 3, 5, 7}) * 4096;
	}

	/* Bytes that load all reads. */
	uint64_t load_bytes() const { return pages_of({6, 8, 9, 10, 11, 12}) * 4096; }

	uint64_t pages_of(std::initializer_list<int> ids) const
	{
		auto *ctrl = (struct zuq_metadata_ctrl *)cache->metadata.priv;
		uint64_t pages = 0;
		for (int id : ids)
			pages += ctrl->raw_desc[id].ssd_pages;
		return pages;
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	std::unique_ptr<cache_bdev::ram_disk> disk;
	zuq_cache_t cache = nullptr;

      private:
	static void kick(zuq_queue_t) {}
	static void stop(zuq_queue_t) {}
	static constexpr zuq_queue_ops queue_ops = {
	        .kick = kick, .kick_sync = nullptr, .stop = stop};
};

void report(benchmark::State &state, uint64_t bytes)
{
	state.SetBytesProcessed(int64_t(state.iterations() * bytes));
	state.counters["MiB"] = benchmark::Counter(double(bytes) / MiB,
	                                           benchmark::Counter::kIsIterationInvariantRate);
	state.counters["metadata_MiB"] = double(bytes) / MiB;
}

/* Seconds this thread has run: on a shared machine the wall clock also
 * counts the time others hold the CPU. */
double thread_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/* Seconds of the best of a few memcpy of bytes between two buffers already
 * faulted in: the memory speed the whole-metadata transfers are held to.
 * Wall time, and this thread's time. */
std::pair<double, double> memcpy_seconds(uint64_t bytes)
{
	std::vector<uint8_t> from(bytes, 0x5c), to(bytes, 0);
	double best = 1e9, best_cpu = 1e9;

	for (int i = 0; i < 5; i++) {
		auto start = std::chrono::steady_clock::now();
		double cpu = thread_seconds();
		memcpy(to.data(), from.data(), bytes);
		benchmark::DoNotOptimize(to.data());
		best_cpu = std::min(best_cpu, thread_seconds() - cpu);
		std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
		best = std::min(best, d.count());
	}
	return {best, best_cpu};
}

/* One whole-metadata operation per iteration, beside a memcpy of the same
 * bytes measured in the same run; ratio is memcpy time over ours (the goal
 * is at least 0.5), in this thread's time, which runs the whole operation
 * (ratio_wall in wall time). Host buffers made per operation are counted
 * too. */
void whole_metadata(benchmark::State &state, meta_bench &b,
                    void (*op)(zuq_cache_t, zuq_metadata_end_t, void *), uint64_t bytes)
{
	auto [base, base_cpu] = memcpy_seconds(bytes);
	long buffers = cache_bdev::data_alloc_count();
	auto start = std::chrono::steady_clock::now();
	double cpu = thread_seconds();

	for (auto _ : state) {
		if (b.run(op))
			die("whole-metadata operation");
	}
	double per_op_cpu = (thread_seconds() - cpu) / double(state.iterations());
	std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
	double per_op = d.count() / double(state.iterations());

	report(state, bytes);
	state.counters["memcpy_GiB/s"] = double(bytes) / base / GiB;
	state.counters["ratio"] = base_cpu / per_op_cpu;
	state.counters["ratio_wall"] = base / per_op;
	state.counters["buffers/op"] =
	        double(cache_bdev::data_alloc_count() - buffers) / double(state.iterations());
}

void BM_metadata_flush_all(benchmark::State &state)
{
	meta_bench b(uint64_t(state.range(0)) * GiB);
	/* Once first, so that the kept page buffers are warm as in steady use. */
	if (b.run(zuq_metadata_flush_all))
		die("flush all");
	whole_metadata(state, b, zuq_metadata_flush_all, b.flush_bytes());
}

void BM_metadata_load_all(benchmark::State &state)
{
	meta_bench b(uint64_t(state.range(0)) * GiB);
	if (b.run(zuq_metadata_flush_all))
		die("flush all");
	whole_metadata(state, b, zuq_metadata_load_all, b.load_bytes());
}

/* The baseline: the same bytes in 256 KiB I/Os straight to the volume. */
void raw_transfer(zuq_volume_t volume, uint64_t bytes, uint32_t dir, ctx_data_t *data)
{
	constexpr uint32_t chunk = 256 * 1024;
	for (uint64_t at = 0; at < bytes; at += chunk) {
		uint32_t len = uint32_t(std::min<uint64_t>(chunk, bytes - at));
		struct zuq_io *io = zuq_volume_new_io(volume, nullptr, at, len, dir, 0, 0);
		int done = 0;
		if (!io || zuq_io_set_data(io, data, 0))
			die("raw io");
		zuq_io_set_cmpl(io, &done, nullptr, [](struct zuq_io *i, int error) {
			if (error)
				die("raw io failed");
			*static_cast<int *>(i->priv1) = 1;
		});
		zuq_volume_submit_io(io);
		zuq_io_put(io);
		if (!done)
			die("raw io did not complete inline");
	}
}

void BM_baseline_raw_write(benchmark::State &state)
{
	meta_bench b(uint64_t(state.range(0)) * GiB);
	cache_bdev::data_buffer buf(256 * 1024);
	uint64_t bytes = b.flush_bytes();
	for (auto _ : state)
		raw_transfer(&b.cache->device->volume, bytes, ZUQ_WRITE, buf.get());
	report(state, bytes);
}

void BM_baseline_raw_read(benchmark::State &state)
{
	meta_bench b(uint64_t(state.range(0)) * GiB);
	cache_bdev::data_buffer buf(256 * 1024);
	uint64_t bytes = b.load_bytes();
	for (auto _ : state)
		raw_transfer(&b.cache->device->volume, bytes, ZUQ_READ, buf.get());
	report(state, bytes);
}

BENCHMARK(BM_metadata_flush_all)->Arg(cache_gib())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_raw_write)->Arg(cache_gib())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_metadata_load_all)->Arg(cache_gib())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_raw_read)->Arg(cache_gib())->Unit(benchmark::kMillisecond);

/* ---- per-line sector maps ---- */

struct op_args {
	zuq_cache_line_t line;
	uint8_t start, stop;
};

std::vector<op_args> random_ops(zuq_cache_line_t lines, unsigned sectors)
{
	std::mt19937 rng(1);
	std::vector<op_args> ops(1 << 16);
	for (auto &o : ops) {
		o.line = zuq_cache_line_t(rng() % lines);
		o.start = uint8_t(rng() % sectors);
		o.stop = uint8_t(o.start + rng() % (sectors - o.start));
	}
	return ops;
}

/* Set, test and clear of a random range on a random line: three
 * operations an iteration. */
void BM_status_set_test_clear(benchmark::State &state)
{
	meta_bench b(GiB);
	zuq_cache_t cache = b.cache;
	auto ops = random_ops(zuq_metadata_collision_table_entries(cache), 8);
	size_t i = 0;
	for (auto _ : state) {
		const op_args &o = ops[i++ & (ops.size() - 1)];
		benchmark::DoNotOptimize(zuq_metadata_set_valid(cache, o.line, o.start, o.stop));
		benchmark::DoNotOptimize(
		        zuq_metadata_test_dirty(cache, o.line, o.start, o.stop, false));
		benchmark::DoNotOptimize(zuq_metadata_clear_valid(cache, o.line, o.start, o.stop));
	}
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()) * 3, benchmark::Counter::kIsRate);
}

/* The same on a plain array of 8-bit maps. */
void BM_baseline_bit_array(benchmark::State &state)
{
	const zuq_cache_line_t lines = 250496;
	std::vector<uint8_t> valid(lines), dirty(lines);
	auto ops = random_ops(lines, 8);
	size_t i = 0;
	for (auto _ : state) {
		const op_args &o = ops[i++ & (ops.size() - 1)];
		uint8_t m = uint8_t((0xFFu >> (7 - (o.stop - o.start))) << o.start);
		benchmark::DoNotOptimize(valid[o.line] != 0);
		valid[o.line] |= m;
		benchmark::DoNotOptimize((dirty[o.line] & m) != 0);
		valid[o.line] &= uint8_t(~m);
		benchmark::DoNotOptimize(valid[o.line] != 0);
	}
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()) * 3, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_status_set_test_clear);
BENCHMARK(BM_baseline_bit_array);

} // namespace
