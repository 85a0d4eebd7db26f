/* Costs of the engine's hot-path utilities: taking and dropping a reference,
 * and locking a request's entries, each beside the bare atomic operations it
 * is built from. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "utils/utils_refcnt.h"
#include "../tests/utils/alock_test_request.h"

namespace
{

/* ---- reference counter: one counter shared by every thread ---- */

struct zuq_refcnt g_refcnt;
// The 64-byte alignment starts the counter on a cache line boundary on common processors, so it
// never straddles two lines.
alignas(64) std::atomic<int> g_plain_counter;

void BM_refcnt_inc_dec(benchmark::State &state)
{
	for (auto _ : state) {
		benchmark::DoNotOptimize(zuq_refcnt_inc(&g_refcnt));
		benchmark::DoNotOptimize(zuq_refcnt_dec(&g_refcnt));
	}
	// One item is a whole increment and decrement pair, here and in the baseline, so the two rates
	// compare directly.
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_refcnt_inc_dec)->Threads(1)->Threads(8)->UseRealTime();

/* baseline: a bare locked increment and decrement */
void BM_baseline_atomic_inc_dec(benchmark::State &state)
{
	for (auto _ : state) {
		benchmark::DoNotOptimize(g_plain_counter.fetch_add(1));
		benchmark::DoNotOptimize(g_plain_counter.fetch_sub(1));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_atomic_inc_dec)->Threads(1)->Threads(8)->UseRealTime();

/* ---- entry lock: a user whose requests list their entries ---- */

struct BenchReq {
	// A zeroed request tied to its owner: priv leads the lock callbacks back to this object and
	// alock_status points into the status vector. The atomic member makes the type neither
	// copyable nor movable, which keeps both pointers valid for its lifetime.
	struct zuq_request *req;
	std::vector<uint32_t> entries;
	std::vector<uint8_t> status;
	std::atomic<bool> granted{false};

	explicit BenchReq(std::vector<uint32_t> e) : entries(std::move(e))
	{
		req = (struct zuq_request *)calloc(1, sizeof(*req));
		// Room for at least one bit per entry, all clear at the start: 4 entries take 4 / 8 + 1 =
		// 1 byte, 128 take 17.
		status.assign(entries.size() / 8 + 1, 0);
		req->alock_status = (decltype(req->alock_status))status.data();
		req->priv = this;
	}
	~BenchReq() { free(req); }
};

BenchReq *bench_req(struct zuq_request *req)
{
	return (BenchReq *)req->priv;
}

void bench_release(struct zuq_alock *alock, struct zuq_request *req, unsigned i, int rw)
{
	// The mark is cleared while the entry is still held, so it never claims an entry that has
	// already been given up.
	zuq_alock_mark_index_locked(alock, req, i, false);
	if (rw == ZUQ_WRITE)
		zuq_alock_unlock_one_wr(alock, bench_req(req)->entries[i]);
	else
		zuq_alock_unlock_one_rd(alock, bench_req(req)->entries[i]);
}

// All or nothing, without waiting: entries are tried in list order, and the first one refused
// makes the request give back those it already took.
int bench_fast(struct zuq_alock *alock, struct zuq_request *req, int rw)
{
	BenchReq *b = bench_req(req);

	for (unsigned i = 0; i < b->entries.size(); i++) {
		uint32_t e = b->entries[i];
		bool taken = rw == ZUQ_WRITE ? zuq_alock_trylock_entry_wr(alock, e)
		                             : zuq_alock_trylock_entry_rd_idle(alock, e);
		if (!taken) {
			// The entry at i was not taken, so the release starts one below it: a failure at 2
			// releases 1 and then 0, a failure at 0 releases nothing.
			while (i--)
				bench_release(alock, req, i, rw);
			return ZUQ_LOCK_NOT_ACQUIRED;
		}
		zuq_alock_mark_index_locked(alock, req, i, true);
	}
	return ZUQ_LOCK_ACQUIRED;
}

// Asks for each entry with the callback attached. Returning 0 means that every entry was accepted,
// not that all are held; the caller learns of the grant through cmpl.
int bench_slow(struct zuq_alock *alock, struct zuq_request *req, int rw, zuq_req_async_lock_cb cmpl)
{
	BenchReq *b = bench_req(req);

	for (unsigned i = 0; i < b->entries.size(); i++) {
		bool ok = rw == ZUQ_WRITE
		                  ? zuq_alock_lock_one_wr(alock, b->entries[i], cmpl, req, i)
		                  : zuq_alock_lock_one_rd(alock, b->entries[i], cmpl, req, i);
		if (!ok) {
			// Starting at i + 1 and testing before the decrement includes the failed index itself:
			// a failure at 2 visits 2, 1 and 0, and the unsigned j never wraps inside the body.
			for (unsigned j = i + 1; j-- > 0;)
				zuq_alock_waitlist_remove_entry(alock, req, b->entries[j], j, rw);
			return -ZUQ_ERR_NO_MEM;
		}
	}
	return 0;
}

uint32_t bench_count(struct zuq_alock *, struct zuq_request *req)
{
	return (uint32_t)bench_req(req)->entries.size();
}

const struct zuq_alock_lock_cbs bench_cbs = {bench_fast, bench_slow, bench_count};

void bench_cmpl(struct zuq_request *req)
{
	// The release store pairs with the acquire load in BM_alock_contended, so the waiting thread
	// sees what was written before the grant.
	bench_req(req)->granted.store(true, std::memory_order_release);
}

struct zuq_alock *bench_alock()
{
	static struct zuq_alock *alock;
	static std::once_flag once;

	// The first caller creates the lock and threads arriving meanwhile wait for it. Its 1 << 20
	// entries cover both ranges used below, 1000 to 1127 and 4096 to 4351.
	std::call_once(once, [] {
		if (zuq_alock_init(&alock, 1 << 20, "bench_alock", &bench_cbs, NULL))
			abort();
	});
	return alock;
}

void unlock_all(struct zuq_alock *alock, BenchReq &b)
{
	for (unsigned i = 0; i < b.entries.size(); i++) {
		// Only marked entries are released, in the mode recorded in the request, so the caller
		// need not pass read or write again.
		if (zuq_alock_is_index_locked(alock, b.req, i))
			bench_release(alock, b.req, i, (int)b.req->alock_rw);
	}
}

/* Consecutive cache lines, as a request over consecutive core lines maps. */
void BM_alock_uncontended(benchmark::State &state)
{
	struct zuq_alock *alock = bench_alock();
	std::vector<uint32_t> entries;
	for (int64_t i = 0; i < state.range(0); i++)
		entries.push_back((uint32_t)(1000 + i));
	BenchReq b(entries);

	for (auto _ : state) {
		// Each iteration releases everything before the next one locks, so the lock must be
		// granted at once; even a queued result aborts the run.
		if (zuq_alock_lock_wr(alock, b.req, bench_cmpl) != ZUQ_LOCK_ACQUIRED)
			abort();
		unlock_all(alock, b);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["entries"] = (double)state.range(0);
}
BENCHMARK(BM_alock_uncontended)->Arg(1)->Arg(8)->Arg(128);

/* baseline: one compare-and-exchange and one store per entry */
void BM_baseline_cas_per_entry(benchmark::State &state)
{
	std::vector<std::atomic<int>> words(state.range(0));

	for (auto _ : state) {
		for (auto &w : words) {
			// Reset for each word, because a failed exchange would overwrite it with the value
			// found. The words go from 0 to INT_MAX and are stored back to 0 below, ready for the
			// next iteration.
			int idle = 0;
			benchmark::DoNotOptimize(w.compare_exchange_strong(idle, INT_MAX));
		}
		for (auto &w : words)
			w.store(0);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_cas_per_entry)->Arg(1)->Arg(8)->Arg(128);

/* Every thread locks random sets of 4 out of 256 entries, 3 in 4 of them for
 * writing, waits for a queued grant and releases: grants per second. */
void BM_alock_contended(benchmark::State &state)
{
	struct zuq_alock *alock = bench_alock();
	// Seeding by thread index gives each thread its own sequence, the same in each run.
	std::mt19937 rng(1 + state.thread_index());
	int64_t queued = 0;

	for (auto _ : state) {
		std::vector<uint32_t> entries;
		while (entries.size() < 4) {
			uint32_t e = 4096 + rng() % 256;
			// Duplicates are drawn again: a request listing one entry twice would compete with
			// itself when writing.
			if (std::find(entries.begin(), entries.end(), e) == entries.end())
				entries.push_back(e);
		}
		BenchReq b(entries);
		int rw = rng() % 4 ? ZUQ_WRITE : ZUQ_READ;
		int r = rw == ZUQ_WRITE ? zuq_alock_lock_wr(alock, b.req, bench_cmpl)
		                        : zuq_alock_lock_rd(alock, b.req, bench_cmpl);
		if (r == ZUQ_LOCK_NOT_ACQUIRED) {
			queued++;
			// The request lives on this stack frame, so the thread must stay here until the grant
			// has arrived; yielding lets the holders run.
			while (!b.granted.load(std::memory_order_acquire))
				std::this_thread::yield();
		} else if (r != ZUQ_LOCK_ACQUIRED) {
			abort();
		}
		unlock_all(alock, b);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["queued"] =
	        benchmark::Counter((double)queued, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_alock_contended)->Threads(8)->UseRealTime();

} // namespace
