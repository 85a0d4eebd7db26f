/* Many requests on several threads lock random overlapping core-line ranges
 * (their hash buckets) and random overlapping cache-line sets, as lookup and
 * mapping do, while management takes exclusive access now and then. Checks:
 * no deadlock within a bounded time, no two writers and no reader beside a
 * writer on a bucket or a line, every queued request resumed exactly once,
 * nothing left held or waiting at the end. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "cache_object.h"
#include "zuq_queue_priv.h"

namespace
{

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int requests_per_thread = 3000;
#else
constexpr int requests_per_thread = 8000;
#endif
constexpr int threads = 4;
constexpr uint32_t lines = 96;
constexpr uint32_t buckets = 24;
constexpr uint32_t max_req_lines = 8;
/* Per thread; bounds the waiter records in use far below the pool's. */
constexpr int max_outstanding = 16;
constexpr auto deadline = std::chrono::seconds(60);

/* Holders of one bucket or line: -1 a writer, n > 0 readers. */
struct Occupancy {
	std::atomic<int> state{0};

	void enter(int rw)
	{
		if (rw) {
			int idle = 0;
			ASSERT_TRUE(state.compare_exchange_strong(idle, -1)) << "held: " << idle;
			return;
		}
		int s = state.load();
		do {
			ASSERT_GE(s, 0) << "reader beside a writer";
		} while (!state.compare_exchange_weak(s, s + 1));
	}

	void leave(int rw) { rw ? state.store(0) : (void)state.fetch_sub(1); }
};

struct Worker;

struct StressRequest {
	std::unique_ptr<test::cache_request> req;
	Worker *owner;
	int rw;
	std::atomic<int> resumed{0};
	bool queued = false;
	bool remap[max_req_lines] = {};
};

/* Cores own half the lines each; core lines that share a cache line share
 * their bucket too (48 is a multiple of the bucket count), as the bucket
 * lock is what orders everyone who finds one line. */
constexpr uint32_t lines_per_core = lines / 2;
static_assert(lines_per_core % buckets == 0);

zuq_cache_line_t line_of(zuq_core_id_t core, uint64_t core_line)
{
	return (zuq_cache_line_t)(core * lines_per_core +
	                          (core_line % lines_per_core) * 7 % lines_per_core);
}

struct Stress {
	test::cache_object cache{lines, buckets};
	Occupancy bucket[buckets];
	Occupancy line[lines];
	std::atomic<int> shard_holders{0};
	std::atomic<bool> stop{false};
	std::atomic<long> queued{0}, at_once{0}, remapped{0};
};

struct Worker {
	Stress *s;
	struct zuq_queue queue;
	std::mt19937 rng;
	std::mutex m;
	std::condition_variable cv;
	std::deque<StressRequest *> ready;
	std::vector<std::unique_ptr<StressRequest>> issued;

	Worker(Stress *stress, unsigned seed) : s(stress), rng(seed)
	{
		memset(&queue, 0, sizeof(queue));
	}

	/* The resume callback: runs on whichever thread made the last grant,
	 * inside a waiter-list spinlock; it only queues the request again. */
	static void resume(struct zuq_request *req)
	{
		auto *sr = static_cast<StressRequest *>(req->priv);
		Worker *w = sr->owner;

		sr->resumed++;
		{
			std::lock_guard<std::mutex> g(w->m);
			w->ready.push_back(sr);
		}
		w->cv.notify_one();
	}

	uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

	std::unique_ptr<StressRequest> make()
	{
		auto sr = std::make_unique<StressRequest>();
		const uint32_t count = 1 + pick(max_req_lines);
		const zuq_core_id_t core = (zuq_core_id_t)pick(2);

		sr->owner = this;
		sr->rw = (int)pick(2);
		sr->req = std::make_unique<test::cache_request>(
		        s->cache, count, pick(4 * buckets), core,
		        zuq_metadata_concurrency_next_idx(&queue));
		sr->req->get()->priv = sr.get();

		/* A mapped core line always sits on the same cache line, so two
		 * requests share a line only if they share the core line and with
		 * it the bucket. Remapped lines are found while locking. */
		for (uint32_t i = 0; i < count; i++) {
			const struct zuq_map_info &m = sr->req->map(i);
			const uint32_t kind = pick(10);

			sr->req->set(i, line_of(m.core_id, m.core_line),
			             kind < 7 ? LOOKUP_HIT : LOOKUP_MISS);
			sr->remap[i] = kind == 9 && sr->rw;
		}
		return sr;
	}

	std::vector<uint32_t> request_buckets(struct zuq_request *req)
	{
		std::vector<uint32_t> v;
		for (uint32_t b = 0; b < buckets; b++) {
			if (zuq_req_hash_in_range(req, 0, b))
				v.push_back(b);
		}
		return v;
	}

	/* Lookup and mapping: shard and buckets for read, for a write an
	 * upgrade and space management's try-locks of new lines, then the
	 * cache-line lock request, then the buckets and shard go. */
	void lock_request(StressRequest *sr)
	{
		struct zuq_request *req = sr->req->get();
		struct zuq_alock *cl = s->cache.cl();
		const auto held = request_buckets(req);
		std::vector<uint32_t> victim_buckets;

		zuq_hb_req_prot_lock_rd(req);
		s->shard_holders++;
		for (uint32_t b : held)
			s->bucket[b].enter(0);
		if (sr->rw) {
			for (uint32_t b : held)
				s->bucket[b].leave(0);
			zuq_hb_req_prot_lock_upgrade(req);
			for (uint32_t b : held)
				s->bucket[b].enter(1);
			for (uint32_t i = 0; i < req->core_line_count; i++) {
				if (sr->remap[i])
					remap_one(sr, i, victim_buckets);
			}
		}

		int ret = sr->rw ? zuq_req_async_lock_wr(cl, req, resume)
		                 : zuq_req_async_lock_rd(cl, req, resume);
		if (ret < 0) {
			ADD_FAILURE() << "lock request failed: " << ret;
			std::abort();
		}
		sr->queued = ret == ZUQ_LOCK_NOT_ACQUIRED;

		for (uint32_t b : victim_buckets) {
			s->bucket[b].leave(1);
			zuq_hb_id_naked_unlock_wr(s->cache.ml(), b);
		}
		for (uint32_t b : held)
			s->bucket[b].leave(sr->rw);
		s->shard_holders--;
		sr->rw ? zuq_hb_req_prot_unlock_wr(req) : zuq_hb_req_prot_unlock_rd(req);

		if (ret == ZUQ_LOCK_ACQUIRED) {
			s->at_once++;
			run_locked(sr);
		} else {
			s->queued++;
		}
	}

	/* Space management's eviction: try a victim line and then its bucket
	 * (unless the request holds it already), never waiting; the victim is
	 * held for writing and marked for the request. */
	void remap_one(StressRequest *sr, uint32_t i, std::vector<uint32_t> &victim_buckets)
	{
		struct zuq_request *req = sr->req->get();
		struct zuq_alock *cl = s->cache.cl();
		const zuq_core_id_t core = (zuq_core_id_t)pick(2);
		const uint64_t core_line = pick(4 * buckets);
		const zuq_cache_line_t victim = line_of(core, core_line);

		for (uint32_t j = 0; j < req->core_line_count; j++) {
			if (req->map[j].status != LOOKUP_MISS && req->map[j].coll_idx == victim)
				return;
		}
		if (!zuq_cache_line_try_lock_wr(cl, victim))
			return;
		const zuq_cache_line_t b = zuq_metadata_hash_func(s->cache.get(), core_line, core);
		if (!zuq_req_hash_in_range(req, core, core_line)) {
			bool mine = std::find(victim_buckets.begin(), victim_buckets.end(), b) !=
			            victim_buckets.end();
			if (!mine &&
			    !zuq_hb_cline_naked_trylock_wr(s->cache.ml(), core, core_line)) {
				zuq_cache_line_unlock_wr(cl, victim);
				return;
			}
			if (!mine) {
				s->bucket[b].enter(1);
				victim_buckets.push_back(b);
			}
		}
		sr->req->set(i, victim, LOOKUP_REMAPPED);
		zuq_alock_mark_index_locked(cl, req, i, true);
		s->remapped++;
	}

	/* Every mapped line is held; use it and let go. */
	void run_locked(StressRequest *sr)
	{
		struct zuq_request *req = sr->req->get();

		for (uint32_t i = 0; i < req->core_line_count; i++) {
			if (sr->req->map(i).status == LOOKUP_MISS)
				continue;
			ASSERT_TRUE(sr->req->marked(i));
			s->line[sr->req->map(i).coll_idx].enter(sr->rw);
		}
		std::this_thread::yield();
		for (uint32_t i = 0; i < req->core_line_count; i++) {
			if (sr->req->map(i).status != LOOKUP_MISS)
				s->line[sr->req->map(i).coll_idx].leave(sr->rw);
		}
		zuq_req_unlock(s->cache.cl(), req);
		ASSERT_EQ(sr->req->marked_count(), 0u);
	}

	void run()
	{
		int outstanding = 0;

		while (!s->stop) {
			StressRequest *next = nullptr;
			{
				std::unique_lock<std::mutex> g(m);
				if (ready.empty() &&
				    (issued.size() == (size_t)requests_per_thread ||
				     outstanding >= max_outstanding)) {
					if (!outstanding)
						break;
					cv.wait_for(g, std::chrono::milliseconds(10));
					continue;
				}
				if (!ready.empty()) {
					next = ready.front();
					ready.pop_front();
				}
			}
			if (next) {
				outstanding--;
				run_locked(next);
				continue;
			}
			issued.push_back(make());
			lock_request(issued.back().get());
			if (issued.back()->queued)
				outstanding++;
		}
	}
};

/* What the requests still waiting hold (+) and wait for (?); read racily,
 * only once the run is stuck. */
void dump_waiting(const std::vector<std::unique_ptr<Worker>> &workers)
{
	int shown = 0;

	for (auto &w : workers) {
		for (auto &sr : w->issued) {
			if (!sr->queued || sr->resumed || shown++ >= 20)
				continue;
			fprintf(stderr, "waiting %s:", sr->rw ? "wr" : "rd");
			for (uint32_t i = 0; i < sr->req->get()->core_line_count; i++) {
				if (sr->req->map(i).status != LOOKUP_MISS)
					fprintf(stderr, " %u%s", sr->req->map(i).coll_idx,
					        sr->req->marked(i) ? "+" : "?");
			}
			fprintf(stderr, "\n");
		}
	}
}

TEST(LockStress, RandomOverlappingRequestsNeverDeadlockAndExclude)
{
	Stress s;
	ASSERT_EQ(s.cache.init_line_lock(), 0);
	std::vector<std::unique_ptr<Worker>> workers;
	std::vector<std::thread> runners;
	std::atomic<int> finished{0};

	for (int t = 0; t < threads; t++)
		workers.push_back(std::make_unique<Worker>(&s, 1234u + t));
	for (auto &w : workers) {
		runners.emplace_back([&, w = w.get()] {
			w->run();
			finished++;
		});
	}

	/* Management's exclusive access meanwhile: no request holds a shard. */
	std::thread mngt([&] {
		while (finished < threads) {
			zuq_metadata_start_exclusive_access(s.cache.ml());
			EXPECT_EQ(s.shard_holders.load(), 0);
			zuq_metadata_end_exclusive_access(s.cache.ml());
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	});

	auto start = std::chrono::steady_clock::now();
	while (finished < threads) {
		if (std::chrono::steady_clock::now() - start > deadline) {
			dump_waiting(workers);
			ADD_FAILURE() << "requests still waiting after the deadline: deadlock";
			std::abort();
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	for (auto &r : runners)
		r.join();
	mngt.join();

	long total = 0;
	for (auto &w : workers) {
		for (auto &sr : w->issued) {
			EXPECT_EQ(sr->resumed.load(), sr->queued ? 1 : 0);
			total++;
		}
	}
	EXPECT_EQ(total, (long)threads * requests_per_thread);
	/* Contention really happened. */
	EXPECT_GT(s.queued.load(), 0);
	EXPECT_GT(s.at_once.load(), 0);
	EXPECT_GT(s.remapped.load(), 0);

	EXPECT_EQ(zuq_cache_line_concurrency_suspended_no(s.cache.cl()), 0u);
	for (zuq_cache_line_t l = 0; l < lines; l++)
		EXPECT_FALSE(zuq_cache_line_is_used(s.cache.cl(), l)) << l;
	EXPECT_EQ(zuq_metadata_try_start_exclusive_access(s.cache.ml()), 0);
	for (uint32_t b = 0; b < buckets; b++) {
		zuq_hb_id_naked_lock_wr(s.cache.ml(), b);
		zuq_hb_id_naked_unlock_wr(s.cache.ml(), b);
	}
	zuq_metadata_end_exclusive_access(s.cache.ml());
}

} // namespace
