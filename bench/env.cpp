/* The environment's hot operations: object pools, size-class pools and CRC-32. */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zuq_env.h"

namespace
{

/* Shared by every thread of a run, as the engine's pools are. */
env_allocator *request_sized_pool()
{
	static env_allocator *a = env_allocator_create(256, "bench_alloc", true);
	return a;
}

env_mpool *request_like_mpool()
{
	/* a header and one map entry per line, classes for 1 to 128 lines, zeroed */
	static env_mpool *m = env_mpool_create(512, 72, 0, 7, false, nullptr, "bench_req", true);
	return m;
}

void BM_allocator_new_del(benchmark::State &state)
{
	env_allocator *a = request_sized_pool();
	for (auto _ : state) {
		void *o = env_allocator_new(a);
		benchmark::DoNotOptimize(o);
		env_allocator_del(a, o);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_allocator_new_del)->Threads(1)->Threads(8)->UseRealTime();

void BM_mpool_new_del(benchmark::State &state)
{
	env_mpool *m = request_like_mpool();
	const uint32_t count = (uint32_t)state.range(0);
	for (auto _ : state) {
		void *o = env_mpool_new(m, count);
		benchmark::DoNotOptimize(o);
		env_mpool_del(m, o, count);
	}
	state.SetItemsProcessed(state.iterations());
}
/* 1 line (a 4 KiB I/O on 4 KiB lines) and 32 lines (128 KiB) */
BENCHMARK(BM_mpool_new_del)->Arg(1)->Arg(32)->Threads(1)->Threads(8)->UseRealTime();

void BM_crc32_1MiB(benchmark::State &state)
{
	std::vector<uint8_t> buf(1 << 20);
	std::mt19937 rng(1);
	for (auto &b : buf)
		b = (uint8_t)rng();
	uint32_t crc = 0;
	for (auto _ : state) {
		crc = env_crc32(crc, buf.data(), buf.size());
		benchmark::DoNotOptimize(crc);
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_crc32_1MiB);

} // namespace
