/* Costs of the locks every cached request takes: the cache-line lock of a
 * whole request (1 and 128 lines; alone, on 8 threads over lines of their
 * own, and on 8 threads fighting for the same lines), the bucket locks of a
 * request, and one shard's shared access. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_collision.h"
#include "zuq_cache_priv.h"
#include "zuq_request.h"

namespace
{

constexpr uint32_t lines = 1u << 16;
constexpr int max_threads = 8;

template <typename T> T *zalloc_aligned(size_t size = sizeof(T))
{
	size = (size + 63) & ~size_t(63);
	void *p = std::aligned_alloc(64, size);
	std::memset(p, 0, size);
	return static_cast<T *>(p);
}

/* One cache with its lock set and cache-line lock, shared by every run. */
struct BenchCache {
	struct zuq_cache *cache;

	BenchCache()
	{
		cache = zalloc_aligned<struct zuq_cache>();
		cache->device = zalloc_aligned<struct zuq_cache_device>();
		std::memcpy(cache->name, "bench", 6);
		cache->device->collision_table_entries = lines;
		cache->device->hash_table_entries = lines / 4;
		if (zuq_metadata_concurrency_init(&cache->metadata.lock) ||
		    zuq_metadata_concurrency_attached_init(&cache->metadata.lock, cache, lines / 4,
		                                           16) ||
		    zuq_cache_line_concurrency_init(&cache->device->concurrency.cache_line, lines,
		                                    cache))
			std::abort();
	}
};

BenchCache &bench_cache()
{
	static BenchCache c;
	return c;
}

struct BenchRequest {
	struct zuq_request *req;
	std::vector<struct zuq_map_info> map;
	std::vector<uint8_t> status;
	std::atomic<bool> resumed{false};

	BenchRequest(uint32_t count, zuq_cache_line_t first_line, unsigned shard)
	    : map(count), status((count + 7) / 8)
	{
		zuq_cache_t cache = bench_cache().cache;

		req = zalloc_aligned<struct zuq_request>();
		req->cache = cache;
		req->core_line_count = count;
		req->lock_idx = shard & 3;
		req->map = map.data();
		req->alock_status = status.data();
		req->priv = this;
		for (uint32_t i = 0; i < count; i++) {
			map[i].core_line = first_line + i;
			map[i].hash = zuq_metadata_hash_func(cache, first_line + i, 0);
			map[i].coll_idx = first_line + i;
			map[i].status = LOOKUP_HIT;
		}
	}

	~BenchRequest() { std::free(req); }
};

void on_resume(struct zuq_request *req)
{
	static_cast<BenchRequest *>(req->priv)->resumed.store(true, std::memory_order_release);
}

/* A whole request locked and released. With contended, all threads use the
 * same lines for writing and a queued request waits for its resume. */
void BM_req_line_lock(benchmark::State &state, bool contended)
{
	const uint32_t count = (uint32_t)state.range(0);
	const zuq_cache_line_t first =
	        contended ? 0 : (zuq_cache_line_t)state.thread_index() * 1024;
	BenchRequest r(count, first, state.thread_index());
	struct zuq_alock *cl = zuq_cache_line_concurrency(bench_cache().cache);
	long queued = 0;

	for (auto _ : state) {
		int ret = contended ? zuq_req_async_lock_wr(cl, r.req, on_resume)
		                    : zuq_req_async_lock_rd(cl, r.req, on_resume);
		if (ret == ZUQ_LOCK_NOT_ACQUIRED) {
			queued++;
			while (!r.resumed.load(std::memory_order_acquire))
				;
			r.resumed.store(false, std::memory_order_relaxed);
		} else if (ret < 0) {
			state.SkipWithError("lock request failed");
			break;
		}
		zuq_req_unlock(cl, r.req);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["queued"] =
	        benchmark::Counter((double)queued, benchmark::Counter::kAvgThreads);
}

BENCHMARK_CAPTURE(BM_req_line_lock, own_lines, false)
        ->Arg(1)
        ->Arg(128)
        ->Threads(1)
        ->Threads(max_threads)
        ->UseRealTime();
BENCHMARK_CAPTURE(BM_req_line_lock, same_lines, true)
        ->Arg(1)
        ->Arg(128)
        ->Threads(max_threads)
        ->UseRealTime();

/* The request's shard and buckets for read, then released: the metadata
 * locks of every lookup. */
void BM_req_bucket_lock(benchmark::State &state)
{
	BenchRequest r((uint32_t)state.range(0), (zuq_cache_line_t)state.thread_index() * 1024,
	               state.thread_index());

	for (auto _ : state) {
		zuq_hb_req_prot_lock_rd(r.req);
		zuq_hb_req_prot_unlock_rd(r.req);
	}
	state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_req_bucket_lock)->Arg(1)->Arg(128)->Threads(1)->Threads(max_threads)->UseRealTime();

/* Aggregate throughput over the one-thread run of the same benchmark (run
 * first), printed as "scaling": 8 threads that do not interfere score 8.
 * Thread 0 times its own loop; every thread runs as many iterations. */
template <typename Body> void run_scaled(benchmark::State &state, double &single_rate, Body body)
{
	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		body();
	std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;

	state.SetItemsProcessed(state.iterations());
	if (state.thread_index() != 0)
		return;
	double rate = double(state.iterations()) * state.threads() / d.count();
	if (state.threads() == 1)
		single_rate = rate;
	if (single_rate > 0)
		state.counters["scaling"] = rate / single_rate;
}

/* Shared access to a shard, as every request takes it: a queue's requests
 * go round the shards, so at 8 threads two share each of the 4. */
void BM_shared_access(benchmark::State &state)
{
	static double single;
	struct zuq_metadata_lock *ml = &bench_cache().cache->metadata.lock;
	const unsigned shard = (unsigned)state.thread_index() % ZUQ_NUM_GLOBAL_META_LOCKS;

	run_scaled(state, single, [&] {
		zuq_metadata_start_shared_access(ml, shard);
		zuq_metadata_end_shared_access(ml, shard);
	});
}

BENCHMARK(BM_shared_access)->Threads(1)->Threads(4)->Threads(max_threads)->UseRealTime();

/* The baseline: the same two locked operations on a word each thread has to
 * itself, for what the machine scales to in the same run. */
void BM_baseline_own_word(benchmark::State &state)
{
	static double single;
	struct alignas(64) word {
		std::atomic<uint64_t> v;
	};
	static word words[max_threads];
	std::atomic<uint64_t> &w = words[state.thread_index()].v;

	run_scaled(state, single, [&] {
		w.fetch_add(1);
		w.fetch_sub(1);
	});
}

BENCHMARK(BM_baseline_own_word)->Threads(1)->Threads(4)->Threads(max_threads)->UseRealTime();

} // namespace
