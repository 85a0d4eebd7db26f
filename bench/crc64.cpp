/* CRC-64/Rocksoft as the executable exports it, and its table form, each
 * beside ISA-L's own crc64_ecma_refl over the same 1 MiB in the same run. The
 * ratio is our speed over ISA-L's (1.0: as fast). */
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include <isa-l/crc64.h>

#include "crc64_rocksoft_forms.h"
#include "crc64_rocksoft_refl.h"

namespace
{

using crc_fn = uint64_t (*)(uint64_t, const unsigned char *, uint64_t);

const std::vector<unsigned char> &buffer()
{
	// Built on the first call, which run() and ns_per_buffer() both make before they start their
	// clocks, so filling it is never timed.
	static const std::vector<unsigned char> buf = [] {
		std::vector<unsigned char> v(1 << 20);
		std::mt19937 rng(1);
		for (auto &b : v)
			b = (unsigned char)rng();
		return v;
	}();
	return buf;
}

double ns_per_buffer(crc_fn fn, int rounds)
{
	const auto &buf = buffer();
	uint64_t crc = 0;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		crc = fn(crc, buf.data(), buf.size());
		benchmark::DoNotOptimize(crc);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	return d.count() / rounds;
}

void run(benchmark::State &state, crc_fn fn)
{
	const auto &buf = buffer();
	// Runs outside the state loop, so these 200 MiB do not count towards the benchmark's own
	// timing, though they are repeated each time the library calls the function again.
	const double baseline = ns_per_buffer(crc64_ecma_refl, 200);
	uint64_t crc = 0;

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		crc = fn(crc, buf.data(), buf.size());
		benchmark::DoNotOptimize(crc);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	const double per_buffer = d.count() / double(state.iterations());

	state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
	// Time per buffer equals time per MiB only because the buffer is exactly 1 MiB; another size
	// would need scaling here.
	state.counters["ns/MiB"] = per_buffer;
	state.counters["isal ns/MiB"] = baseline;
	state.counters["ratio"] = baseline / per_buffer;
}

void BM_crc64_rocksoft_refl_1MiB(benchmark::State &state)
{
	// Goes through the run-time choice of form: folding where the CPU has carry-less multiply,
	// otherwise the tables, in which case this and the table benchmark time the same code.
	run(state, crc64_rocksoft_refl);
}
BENCHMARK(BM_crc64_rocksoft_refl_1MiB);

void BM_crc64_rocksoft_table_1MiB(benchmark::State &state)
{
	// Calls the table form directly, whatever the CPU supports.
	run(state, vrex_tgt::crc64_rocksoft_table);
}
BENCHMARK(BM_crc64_rocksoft_table_1MiB);

/* baseline */
void BM_isal_crc64_ecma_refl_1MiB(benchmark::State &state)
{
	// ECMA uses a different polynomial from Rocksoft, so only the speeds can be compared, not the
	// checksums.
	run(state, crc64_ecma_refl);
}
BENCHMARK(BM_isal_crc64_ecma_refl_1MiB);

} // namespace
