/* The quick proof of lists linked through per-line records, as a clean load
 * runs it over the LRU lists of 4 M lines (one list a residue modulo 32,
 * 9-byte records, split in 32 parts taken one after the other). Beside it,
 * in the same run, a raw baseline: the same lists followed from their heads,
 * all at once, each step prefetching the next record, with no check. The
 * lists are in a random order, or in row order (each 2048-line block's
 * first 32 lines, then each block's next 32, ...): a fresh cache hands out
 * its free lines in bisect order, whose low bits change slowest, and its
 * LRU lists keep much of that order. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "utils/utils_line_lists.h"

namespace
{

constexpr uint32_t lines = 4u << 20;
constexpr uint32_t residues = 32;
constexpr unsigned parts = 32;

struct record {
	uint32_t prev, next;
	uint8_t hot;
} __attribute__((packed));

struct residue_lists {
	static constexpr uint32_t end = UINT32_MAX;
	uint32_t entries = lines, count = residues;
	record *r = nullptr;
	std::vector<uint32_t> heads;

	uint32_t list(uint32_t line) const { return line % residues; }
	uint32_t next(uint32_t line) const { return r[line].next; }
	uint32_t prev(uint32_t line) const { return r[line].prev; }
	bool marked(uint32_t line) const { return r[line].hot; }
	void prefetch(uint32_t line) const
	{
		__builtin_prefetch(&r[line]);
		__builtin_prefetch((const uint8_t *)&r[line] + sizeof(record) - 1);
	}
	uint32_t head(uint32_t list) const { return heads[list]; }
};

/* Built once a shape, in memory from the platform's allocator, as the
 * metadata containers are. */
residue_lists &shaped(bool rows)
{
	static residue_lists made[2];
	residue_lists &f = made[rows];
	if (f.r)
		return f;

	f.r = (record *)env_vmalloc(sizeof(record) * lines);
	if (!f.r)
		abort();
	f.heads.assign(residues, f.end);
	std::mt19937 rng(5);
	for (uint32_t k = 0; k < residues; k++) {
		std::vector<uint32_t> l;
		for (uint32_t line = k; line < lines; line += residues)
			l.push_back(line);
		std::shuffle(l.begin(), l.end(), rng);
		if (rows)
			std::stable_sort(l.begin(), l.end(), [](uint32_t a, uint32_t b) {
				return ((a >> 5) & 63) < ((b >> 5) & 63);
			});
		for (size_t i = 0; i < l.size(); i++)
			f.r[l[i]] = {i ? l[i - 1] : f.end, i + 1 < l.size() ? l[i + 1] : f.end,
			             (uint8_t)(i < l.size() / 2)};
		f.heads[k] = l[0];
	}
	return f;
}

/* Every list at once from its head: what the memory allows. */
uint64_t raw_walk(const residue_lists &f)
{
	uint32_t at[residues];
	uint64_t steps = 0;
	unsigned active = 0;

	for (uint32_t k = 0; k < residues; k++)
		at[active++] = f.heads[k];
	while (active) {
		for (unsigned i = 0; i < active;) {
			uint32_t next = f.r[at[i]].next;

			steps++;
			if (next == f.end) {
				at[i] = at[--active];
				continue;
			}
			f.prefetch(next);
			at[i++] = next;
		}
	}
	return steps;
}

void BM_line_lists(benchmark::State &state)
{
	const residue_lists &f = shaped(state.range(0));
	std::vector<zuq_line_list_span> spans(residues);
	double proof_ns = 0, raw_ns = 0;

	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		zuq_line_lists_proof<residue_lists> proof(f);
		proof.mark(0, lines);
		for (unsigned p = 0; p < parts; p++)
			proof.walk(p, parts);
		if (!proof.finish(spans.data()))
			abort();
		auto mid = std::chrono::steady_clock::now();
		if (raw_walk(f) != lines)
			abort();
		auto stop = std::chrono::steady_clock::now();
		proof_ns += std::chrono::duration<double, std::nano>(mid - start).count();
		raw_ns += std::chrono::duration<double, std::nano>(stop - mid).count();
	}

	const double n = double(state.iterations());
	state.counters["proof ms"] = proof_ns / n / 1e6;
	state.counters["raw walk ms"] = raw_ns / n / 1e6;
	state.counters["ratio"] = raw_ns / proof_ns;
}

BENCHMARK(BM_line_lists)
        ->ArgNames({"rows"})
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);

} // namespace
