/* The framework stand-in's CRC-32, which every metadata page goes through,
 * beside ISA-L's crc32_gzip_refl over the same buffer in the same run. The
 * ratio is our speed over ISA-L's (1.0: as fast). */
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include <isa-l/crc.h>

#include "vrex/crc32.h"

namespace
{

using crc_fn = uint32_t (*)(uint32_t, const unsigned char *, size_t);

// Adapts vrex_crc32_ieee_update, which takes the running CRC last, to the crc_fn order, so that
// run() can time either implementation through the same pointer type.
uint32_t stand_in(uint32_t crc, const unsigned char *buf, size_t len)
{
	return vrex_crc32_ieee_update(buf, len, crc);
}

uint32_t isal(uint32_t crc, const unsigned char *buf, size_t len)
{
	return crc32_gzip_refl(crc, buf, len);
}

const std::vector<unsigned char> &buffer()
{
	// Filled once, on the first call. The fixed seed gives every run the same bytes, and 1 MiB is
	// the most a benchmark may pass as its length, since nothing checks len against the size.
	static const std::vector<unsigned char> buf = [] {
		std::vector<unsigned char> v(1 << 20);
		std::mt19937 rng(1);
		for (auto &b : v)
			b = (unsigned char)rng();
		return v;
	}();
	return buf;
}

double ns_per_buffer(crc_fn fn, size_t len, int64_t rounds)
{
	const unsigned char *p = buffer().data();
	uint32_t crc = 0;
	auto start = std::chrono::steady_clock::now();
	for (int64_t i = 0; i < rounds; i++) {
		// Feeding each result into the next call makes the rounds depend on one another, so they
		// cannot overlap or be hoisted out of the loop.
		crc = fn(crc, p, len);
		benchmark::DoNotOptimize(crc);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	return d.count() / double(rounds);
}

/* The baseline runs just before and just after, over about 64 MiB each. */
void run(benchmark::State &state, crc_fn fn)
{
	const size_t len = (size_t)state.range(0);
	// For 4096 bytes this gives 67108864 / 4096 = 16384 rounds, for 1 MiB exactly the minimum of
	// 64.
	const int64_t baseline_rounds = std::max<int64_t>(64, (64 << 20) / (int64_t)len);
	const unsigned char *p = buffer().data();
	double baseline = ns_per_buffer(isal, len, baseline_rounds);
	uint32_t crc = 0;

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		crc = fn(crc, p, len);
		benchmark::DoNotOptimize(crc);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	const double per_buffer = d.count() / double(state.iterations());
	// Averaging the passes on either side evens out a steady drift in machine speed during the
	// measured loop.
	baseline = (baseline + ns_per_buffer(isal, len, baseline_rounds)) / 2;

	state.SetBytesProcessed(state.iterations() * (int64_t)len);
	state.counters["ns/buffer"] = per_buffer;
	state.counters["isal ns/buffer"] = baseline;
	state.counters["ratio"] = baseline / per_buffer;
}

void BM_vrex_crc32_ieee_update(benchmark::State &state)
{
	run(state, stand_in);
}
BENCHMARK(BM_vrex_crc32_ieee_update)->Arg(4096)->Arg(1 << 20);

/* baseline */
void BM_isal_crc32_gzip_refl(benchmark::State &state)
{
	// ISA-L against itself: how far the ratio strays from 1.0 shows the noise of the measurement.
	run(state, isal);
}
BENCHMARK(BM_isal_crc32_gzip_refl)->Arg(4096)->Arg(1 << 20);

} // namespace
