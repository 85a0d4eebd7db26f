/* The cost of the request machinery: a request pushed, popped and run
 * through an empty step, on one queue and on eight queues at once, and a
 * request allocated and released. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_queue.h"
#include "cache_fixture.h"
#include "engine/engine_common.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"

namespace
{

/* A context with its request pool and one cache. */
struct cache_bench {
	cache_bench()
	{
		// The logger is handed over by address, so it must outlive the context; as a member it is
		// destroyed only after the destructor body has dropped the context.
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		if (zuq_ctx_create(&ctx, &cfg))
			abort();
		// A request pool is set up here only when creating the context left none, and own_pool
		// remembers it so that the destructor releases just what this constructor made.
		if (!ctx->resources.req) {
			if (zuq_req_allocator_init(ctx))
				abort();
			own_pool = true;
		}
		if (test::cache_fixture_start(ctx, "bench", zuq_cache_line_size_4, &cache))
			abort();
	}
	~cache_bench()
	{
		// Teardown runs in reverse: the cache stops while its request pool still exists, and the
		// pool goes while the context is still held.
		test::cache_fixture_stop(cache);
		if (own_pool)
			zuq_req_allocator_deinit(ctx);
		zuq_ctx_put(ctx);
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	bool own_pool = false;
};

/* Shared by the threads of one run. */
std::mutex setup_mutex;
cache_bench *bench;
std::vector<std::unique_ptr<cache_bdev::pump_queue>> queues;
std::atomic<int> finished;

int empty_step(zuq_request *)
{
	return 0;
}

const zuq_io_if empty_io_if = {empty_step, empty_step, nullptr};

void BM_queue_push_pop_run(benchmark::State &state)
{
	if (state.thread_index() == 0) {
		std::lock_guard<std::mutex> lock(setup_mutex);
		bench = new cache_bench;
		finished = 0;
		for (int i = 0; i < state.threads(); i++) {
			queues.push_back(std::make_unique<cache_bdev::pump_queue>());
			if (queues.back()->create(bench->cache))
				abort();
		}
	}
	/* The benchmark library starts every thread's loop together. */
	zuq_queue_t q = nullptr;
	zuq_request *req = nullptr;
	for (auto _ : state) {
		// Set up inside the loop because a thread may enter this function before thread 0 has
		// filled queues; the common loop start guarantees they exist. Later iterations reuse the
		// same request and pay only for this null test.
		if (!req) {
			std::lock_guard<std::mutex> lock(setup_mutex);
			q = queues[state.thread_index()]->queue;
			req = zuq_req_new(q, nullptr, 0, 4096, ZUQ_READ);
			req->io_if = &empty_io_if;
			req->info.internal = 1;
		}
		zuq_engine_push_req_back(req, false);
		zuq_queue_run_single(q);
	}
	// Dropped before the thread counts itself finished, since thread 0 destroys the queues once
	// the count is complete.
	zuq_req_put(req);
	finished++;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	if (state.thread_index() == 0) {
		// Thread 0 counts too, so with 8 threads it spins until 8. The queues are then cleared
		// before the cache they were created on.
		while (finished < state.threads())
			;
		std::lock_guard<std::mutex> lock(setup_mutex);
		queues.clear();
		delete bench;
	}
}

BENCHMARK(BM_queue_push_pop_run)->Threads(1)->UseRealTime();
BENCHMARK(BM_queue_push_pop_run)->Threads(8)->UseRealTime();

void BM_req_new_put(benchmark::State &state)
{
	cache_bench b;
	cache_bdev::pump_queue p;
	// Request size in 4 KiB lines: an argument of 128 gives 128 * 4096 = 524288 bytes.
	uint32_t lines = uint32_t(state.range(0));

	if (p.create(b.cache))
		abort();
	zuq_cache_t cache = b.cache;
	env_bit_set(zuq_cache_state_running, &cache->cache_state);
	for (auto _ : state) {
		zuq_request *req = zuq_req_new(p.queue, nullptr, 0, lines * 4096, ZUQ_WRITE);
		benchmark::DoNotOptimize(req);
		zuq_req_put(req);
	}
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_req_new_put)->Arg(1)->Arg(128);

} // namespace
