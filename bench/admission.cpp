/* What admission adds to a request: the sequential-cutoff check and
 * update, and the nhit decision on a miss, each in nanoseconds per request,
 * beside a 4 KiB read hit through the front volume and the same read on the
 * RAM volume, all measured in the same run. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_logger.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "promotion/promotion.h"
#include "zuq/promotion/nhit.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_io.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "hit_bench.h"
#include "zuq_request.h"
#include "zuq_seq_cutoff.h"

namespace
{

using namespace bench;

/* The hit fixture on one queue, read in an order that continues no stream. */
struct admission_bench : hit_bench<1> {
	double baseline_ns() { return reads_ns(raw); }

	/* Nanoseconds per 4 KiB read hit through the front volume, with the
	 * sequential-cutoff policy in force. */
	double hit_ns() { return reads_ns(front()); }

	/* Lines in an order that continues no stream. */
	static uint64_t scattered(uint64_t i) { return (i * 2053) % hit_lines; }

	double reads_ns(zuq_volume_t volume)
	{
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < baseline_ops; i++)
			one_io(volume, 0, scattered((uint64_t)i) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		return d.count() / baseline_ops;
	}

	void set_cutoff(zuq_seq_cutoff_policy policy)
	{
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, policy);
	}

	/* As management switches it. */
	void set_promotion(zuq_promotion_t type)
	{
		lock();
		zuq_metadata_start_exclusive_access(&cache->metadata.lock);
		check(!zuq_promotion_set_policy(cache->promotion_policy, type));
		if (type == zuq_promotion_nhit)
			check(!zuq_promotion_set_param(cache, type, zuq_nhit_trigger_threshold, 0));
		zuq_metadata_end_exclusive_access(&cache->metadata.lock);
		zuq_mngt_cache_unlock(cache);
	}
};

/* One cache for the whole run, threads included. Never torn down: the
 * process ends with it. */
admission_bench &bench()
{
	static admission_bench *b = new admission_bench;
	return *b;
}

/* ns/op with the hit and the raw read beside it. */
void report(benchmark::State &state, double elapsed_ns, double hit, double raw)
{
	double per_op = elapsed_ns / double(state.iterations());

	state.counters["ns/op"] = per_op;
	state.counters["hit ns/op"] = hit;
	state.counters["raw ns/op"] = raw;
	state.counters["ratio to hit"] = per_op / hit;
	state.counters["ratio to raw"] = per_op / raw;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_raw_ram_read(benchmark::State &state)
{
	admission_bench &b = bench();
	uint64_t i = 0;

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(b.raw, 0, admission_bench::scattered(i++) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	double per_op = d.count() / double(state.iterations());
	report(state, d.count(), per_op, per_op);
}

/* 4 KiB hits with the cutoff off ("never") and checked on every request
 * ("always"; no request continues a stream, so every one is still a hit). */
void BM_read_hit(benchmark::State &state)
{
	admission_bench &b = bench();
	const zuq_seq_cutoff_policy policy = (zuq_seq_cutoff_policy)state.range(0);
	uint64_t i = 0;

	b.set_cutoff(zuq_seq_cutoff_policy_never);
	const double hit = b.hit_ns();
	const double raw = b.baseline_ns();
	b.set_cutoff(policy);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(b.front(), 0, admission_bench::scattered(i++) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	b.set_cutoff(zuq_seq_cutoff_policy_never);
	report(state, d.count(), hit, raw);
}

/* The check and the update of a 4 KiB request alone, as the submit path
 * calls them: a new stream each (recycling the oldest), or one long stream
 * that is cut off and lives in the core's table. */
void BM_seq_cutoff_check_update(benchmark::State &state)
{
	admission_bench &b = bench();
	const bool stream = state.range(0);
	uint64_t i = 0;

	b.set_cutoff(zuq_seq_cutoff_policy_never);
	const double hit = b.hit_ns();
	const double raw = b.baseline_ns();
	b.set_cutoff(zuq_seq_cutoff_policy_always);
	struct zuq_request *req = zuq_req_new(b.queues[0].queue, b.core, 0, io_size, ZUQ_READ);
	check(req);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		req->byte_position = (stream ? i : admission_bench::scattered(i)) * io_size;
		req->seq_cutoff_core = 0;
		i++;
		benchmark::DoNotOptimize(zuq_core_seq_cutoff_check(b.core, req));
		zuq_core_seq_cutoff_update(b.core, req);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	zuq_req_put(req);
	b.set_cutoff(zuq_seq_cutoff_policy_never);
	report(state, d.count(), hit, raw);
}

/* The promotion decision for a missed 4 KiB request: "always", and nhit
 * counting from the first request (a sighting of a recorded line: one
 * bucket read lock and an increment) or seeing new lines only (each an
 * insertion into the ring). */
void BM_promotion_decision(benchmark::State &state)
{
	admission_bench &b = bench();
	const zuq_promotion_t type = (zuq_promotion_t)state.range(0);
	const bool new_lines = state.range(1);
	constexpr uint64_t nreqs = 4096;
	std::vector<struct zuq_request *> reqs;
	uint64_t i = 0;

	b.set_cutoff(zuq_seq_cutoff_policy_never);
	const double hit = b.hit_ns();
	const double raw = b.baseline_ns();
	b.set_promotion(type);
	for (uint64_t r = 0; r < nreqs; r++) {
		struct zuq_request *req = zuq_req_new(b.queues[0].queue, b.core,
		                                      (hit_lines + r) * io_size, io_size, ZUQ_READ);
		check(req && req->map);
		zuq_req_hash(req);
		zuq_engine_traverse(req);
		reqs.push_back(req);
	}

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		struct zuq_request *req = reqs[i % nreqs];
		if (new_lines)
			req->map[0].core_line = hit_lines + nreqs + i;
		i++;
		benchmark::DoNotOptimize(
		        zuq_promotion_req_should_promote(b.cache->promotion_policy, req));
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	for (auto *req : reqs)
		zuq_req_put(req);
	b.set_promotion(zuq_promotion_always);
	report(state, d.count(), hit, raw);
}

BENCHMARK(BM_raw_ram_read);
BENCHMARK(BM_read_hit)
        ->ArgName("cutoff")
        ->Arg(zuq_seq_cutoff_policy_never)
        ->Arg(zuq_seq_cutoff_policy_always);
BENCHMARK(BM_seq_cutoff_check_update)->ArgName("stream")->Arg(0)->Arg(1);
BENCHMARK(BM_promotion_decision)
        ->ArgNames({"nhit", "new_lines"})
        ->Args({zuq_promotion_always, 0})
        ->Args({zuq_promotion_nhit, 0})
        ->Args({zuq_promotion_nhit, 1});

} // namespace
