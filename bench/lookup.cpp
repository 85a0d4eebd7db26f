/* What every cached 4 KiB hit pays before its data moves: hashing, the
 * request's shard and bucket, the lookup, the cache-line lock and the
 * recently-used check, then the release; on 1 and 8 threads, each thread
 * on a line of its own. Beside it, in the same run, an uncontended mutex
 * lock and unlock per thread. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "map_cache.h"

namespace
{

constexpr int max_threads = 8;

struct lookup_bench {
	lookup_bench()
	{
		mc = std::make_unique<test::map_cache>(test::map_cache_options{
		        .lines = 1024, .io_queues = max_threads, .cores = 1});
		for (int t = 0; t < max_threads; t++) {
			/* Own bucket, LRU list and line per thread, the lines' lock
			 * words on cache lines of their own. */
			const uint64_t core_line = 1000 + 37 * t;
			mc->place(17 * t + 1, core_line);
			/* A second line on the same LRU list, so that the first is
			 * in the hot half after its first hit, as on a busy list. */
			mc->place(17 * t + 65, 5000 + core_line);
			reqs[t] = mc->new_req(core_line * 4096, 4096, ZUQ_READ, 0, 0, t);
			/* The shard the thread's t-th request would have. */
			reqs[t]->lock_idx = t % 4;
		}
	}

	~lookup_bench()
	{
		for (auto *r : reqs)
			zuq_req_put(r);
	}

	std::unique_ptr<test::map_cache> mc;
	struct zuq_request *reqs[max_threads];
};

lookup_bench &bench()
{
	static lookup_bench b;
	return b;
}

std::atomic<double> one_thread_ops{0};
std::atomic<double> one_thread_mutex_ops{0};

void report(benchmark::State &state, std::chrono::duration<double, std::nano> d,
            std::atomic<double> &one)
{
	const double per_op = d.count() / double(state.iterations());
	const double ops = 1e9 / per_op;

	state.counters["ns/op"] = benchmark::Counter(per_op, benchmark::Counter::kAvgThreads);
	state.counters["ops/s"] = benchmark::Counter(ops);
	if (state.threads() == 1 && state.thread_index() == 0)
		one = ops;
	if (state.threads() > 1 && one > 0)
		state.counters["x 1 thread"] = benchmark::Counter(ops / one);
}

void BM_lookup_lock_unlock_4k_hit(benchmark::State &state)
{
	lookup_bench &b = bench();
	struct zuq_request *req = b.reqs[state.thread_index()];
	struct zuq_alock *c = zuq_cache_line_concurrency(b.mc->cache);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		int result = zuq_engine_prepare_clines(req);
		if (result != ZUQ_LOCK_ACQUIRED || !zuq_engine_is_hit(req)) {
			state.SkipWithError("not a locked hit");
			break;
		}
		zuq_req_unlock(c, req);
	}
	report(state, std::chrono::steady_clock::now() - start, one_thread_ops);
}

void BM_uncontended_mutex(benchmark::State &state)
{
	env_mutex m;
	env_mutex_init(&m);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		env_mutex_lock(&m);
		benchmark::ClobberMemory();
		env_mutex_unlock(&m);
	}
	report(state, std::chrono::steady_clock::now() - start, one_thread_mutex_ops);
	env_mutex_destroy(&m);
}

BENCHMARK(BM_uncontended_mutex)->Threads(1)->Threads(max_threads)->UseRealTime();
BENCHMARK(BM_lookup_lock_unlock_4k_hit)->Threads(1)->Threads(max_threads)->UseRealTime();

} // namespace
