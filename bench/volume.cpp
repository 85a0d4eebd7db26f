/* The cost of the volume layer itself: creating and releasing an I/O, and
 * a 4 KiB write and read through the host's RAM volume. Later benchmarks
 * measure the engine against these. */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bdev_ctx.h"
#include "bdev_data.h"
#include "bdev_ram_volume.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_volume.h"

namespace
{

constexpr uint32_t io_size = 4096;
constexpr uint64_t disk_size = 64ull << 20;

/* A context with one open RAM volume. */
struct ram_bench {
	ram_bench()
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		if (zuq_ctx_create(&ctx, &cfg) || cache_bdev::ctx_register_volume_types(ctx))
			abort();
		cache_bdev::ram_options o;
		o.size = disk_size;
		disk = std::make_unique<cache_bdev::ram_disk>(o);
		zuq_volume_uuid uuid{4, (void *)"ram"};
		if (zuq_ctx_volume_create(ctx, &volume, &uuid, cache_bdev::ram_volume_type_id) ||
		    zuq_volume_open(volume, disk.get()))
			abort();
	}
	~ram_bench()
	{
		zuq_volume_close(volume);
		zuq_volume_destroy(volume);
		zuq_ctx_put(ctx);
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	std::unique_ptr<cache_bdev::ram_disk> disk;
	zuq_volume_t volume = nullptr;
};

void count_ops(benchmark::State &state)
{
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	state.SetBytesProcessed(int64_t(state.iterations()) * io_size);
}

void BM_volume_new_io_put(benchmark::State &state)
{
	ram_bench b;
	for (auto _ : state) {
		zuq_io *io = zuq_volume_new_io(b.volume, nullptr, 0, io_size, ZUQ_WRITE, 0, 0);
		benchmark::DoNotOptimize(io);
		zuq_io_put(io);
	}
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_volume_new_io_put);

void io_end(zuq_io *io, int error)
{
	if (error)
		abort();
	zuq_io_put(io);
}

/* One I/O per operation, address walking the disk; the RAM volume completes
 * it inline and the end callback drops the creator's reference. */
void ram_io_4k(benchmark::State &state, uint32_t dir)
{
	ram_bench b;
	cache_bdev::data_buffer buf(io_size);
	uint64_t addr = 0;

	for (auto _ : state) {
		zuq_io *io = zuq_volume_new_io(b.volume, nullptr, addr, io_size, dir, 0, 0);
		zuq_io_set_data(io, buf.get(), 0);
		zuq_io_set_cmpl(io, nullptr, nullptr, io_end);
		zuq_volume_submit_io(io);
		addr = (addr + io_size) % disk_size;
	}
	count_ops(state);
}

void BM_ram_write_4k(benchmark::State &state)
{
	ram_io_4k(state, ZUQ_WRITE);
}
BENCHMARK(BM_ram_write_4k);

void BM_ram_read_4k(benchmark::State &state)
{
	ram_io_4k(state, ZUQ_READ);
}
BENCHMARK(BM_ram_read_4k);

} // namespace
