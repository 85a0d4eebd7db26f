/* Sequential streams per queue and per core, and when they are cut off. */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "map_cache.h"
#include "zuq/zuq_core.h"
#include "zuq_core_priv.h"
#include "zuq_queue_priv.h"
#include "zuq_seq_cutoff.h"

namespace
{

using namespace test;

struct stream_state {
	uint64_t last, bytes;
	unsigned rw, valid;
	bool operator==(const stream_state &) const = default;
};

std::ostream &operator<<(std::ostream &os, const stream_state &s)
{
	return os << "{last " << s.last << ", bytes " << s.bytes << ", rw " << s.rw << ", valid "
	          << s.valid << "}";
}

/* A table's streams, least recently used first. */
std::vector<stream_state> table(struct zuq_seq_cutoff *base)
{
	std::vector<stream_state> v;
	struct zuq_seq_cutoff_stream *s;

	list_for_each_entry(s, &base->lru, list) v.push_back({s->last, s->bytes, s->rw, s->valid});
	return v;
}

std::vector<stream_state> valid_streams(struct zuq_seq_cutoff *base)
{
	std::vector<stream_state> v;
	for (auto &s : table(base))
		if (s.valid)
			v.push_back(s);
	return v;
}

struct cutoff_settings {
	zuq_seq_cutoff_policy policy = zuq_seq_cutoff_policy_always;
	uint32_t threshold = 16 * 1024;
	uint32_t promotion_count = 8;
	bool promote_on_threshold = false;
};

class SeqCutoff : public ::testing::Test
{
      protected:
	explicit SeqCutoff(uint32_t lines = 1024, int queues = 1)
	    : mc(map_cache_options{.lines = lines, .io_queues = queues, .cores = 1})
	{
		set({});
	}

	void set(const cutoff_settings &s)
	{
		zuq_core_t core = mc.ec.core();
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, s.policy);
		env_atomic_set(&core->conf_meta->seq_cutoff_threshold, (int)s.threshold);
		env_atomic_set(&core->conf_meta->seq_cutoff_promo_count, (int)s.promotion_count);
		env_atomic_set(&core->conf_meta->seq_cutoff_promote_on_threshold,
		               s.promote_on_threshold);
	}

      public:
	struct outcome {
		bool cut, core;
	};

      protected:
	/* One host request as the submit path sees it: checked, then
	 * recorded. */
	outcome submit(uint64_t addr, uint32_t bytes, int rw = ZUQ_WRITE, int q = 0)
	{
		struct zuq_request *req = mc.new_req(addr, bytes, rw, 0, 0, q);
		outcome o;

		o.cut = zuq_core_seq_cutoff_check(core(), req);
		o.core = req->seq_cutoff_core;
		zuq_core_seq_cutoff_update(core(), req);
		zuq_req_put(req);
		return o;
	}

	zuq_core_t core() { return mc.ec.core(); }
	struct zuq_seq_cutoff *core_table() { return core()->seq_cutoff; }
	struct zuq_seq_cutoff *queue_table(int q = 0) { return mc.ec.queue(q)->seq_cutoff; }

	map_cache mc;
};

/* The stream of the Part's example, at two request sizes: the 4th request
 * reaches the threshold, the 8th moves the stream to the core's table, and
 * the requests after it continue it there. */
TEST_F(SeqCutoff, AStreamIsCutOffAtTheThresholdAndPromotedAfterTheCount)
{
	for (uint32_t len : {4u * 1024, 64u * 1024}) {
		SCOPED_TRACE(len);
		const uint64_t base = len * 1000ull;
		set({.threshold = 4 * len});

		for (int i = 0; i < 16; i++) {
			SCOPED_TRACE(i);
			outcome o = submit(base + (uint64_t)i * len, len);
			EXPECT_EQ(o.cut, i >= 3);
			EXPECT_EQ(o.core, i >= 8);
			if (i == 7) {
				EXPECT_EQ(valid_streams(queue_table()).size(), 0u);
				EXPECT_EQ(table(queue_table()).front().valid, 0u)
				        << "the promoted stream is the next one recycled";
			}
		}
		std::vector<stream_state> core_streams = valid_streams(core_table());
		ASSERT_FALSE(core_streams.empty());
		EXPECT_EQ(core_streams.back(),
		          (stream_state{base + 16ull * len, 16ull * len, ZUQ_WRITE, 1}));
	}
}

/* Policy full looks at streams only while free lines are at most the
 * request's lines + 512; never looks at nothing and records nothing. */
class SeqCutoffFull : public SeqCutoff
{
      protected:
	SeqCutoffFull() : SeqCutoff(521) {}
};

TEST_F(SeqCutoffFull, PoliciesDecideWhenStreamsAreConsulted)
{
	const uint32_t len = 8 * 4096;
	struct row {
		const char *name;
		zuq_seq_cutoff_policy policy;
		uint32_t used_lines; /* of 521 */
		bool cut;
	} rows[] = {
	        {"always, cache empty", zuq_seq_cutoff_policy_always, 0, true},
	        {"full, 521 free", zuq_seq_cutoff_policy_full, 0, false},
	        {"full, 520 free", zuq_seq_cutoff_policy_full, 1, true},
	        {"never, 520 free", zuq_seq_cutoff_policy_never, 0, false},
	        {"invalid policy", zuq_seq_cutoff_policy_max, 0, false},
	};
	uint32_t used = 0;
	uint64_t addr = 0;

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (; used < r.used_lines; used++)
			mc.place(used, 100000 + used);
		ASSERT_EQ(zuq_lru_num_free(mc.cache), 521 - used);

		/* A stream that has seen the threshold in the queue's table. */
		set({.threshold = 2 * len});
		addr += 1ull << 30;
		submit(addr, len);
		submit(addr + len, len);
		set({.policy = r.policy, .threshold = 2 * len});

		std::vector<stream_state> before = table(queue_table());
		EXPECT_EQ(submit(addr + 2 * len, len).cut, r.cut);
		if (r.policy == zuq_seq_cutoff_policy_never)
			EXPECT_EQ(table(queue_table()), before);
		else
			EXPECT_EQ(table(queue_table()).back().last, addr + 3 * len)
			        << "every policy but never records the request";
	}
}

TEST_F(SeqCutoff, TheQueueTableIsAskedBeforeTheCoreTable)
{
	const uint32_t len = 4096;
	const uint64_t end = 16 * len;

	/* A core stream far past the threshold ending at `end`. */
	set({.threshold = 4 * len, .promotion_count = 1});
	for (int i = 0; i < 16; i++)
		submit((uint64_t)i * len, len);
	ASSERT_EQ(valid_streams(queue_table()).size(), 0u);

	/* A short queue stream ending there too: it answers first. */
	set({.threshold = 4 * len});
	submit(end - len, len);
	outcome o = submit(end, len);
	EXPECT_FALSE(o.cut);
	EXPECT_FALSE(o.core);

	/* The queue's stream moved on: the core's stream answers. */
	o = submit(end, len);
	EXPECT_TRUE(o.cut);
	EXPECT_TRUE(o.core);
}

TEST_F(SeqCutoff, StreamsAreKeyedByDirectionAndExactEnd)
{
	const uint32_t len = 4096;

	submit(0, len, ZUQ_WRITE);
	submit(0, len, ZUQ_READ);
	std::vector<stream_state> v = valid_streams(queue_table());
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0], (stream_state{len, len, ZUQ_WRITE, 1}));
	EXPECT_EQ(v[1], (stream_state{len, len, ZUQ_READ, 1}));

	/* One byte past the end continues nothing: the oldest stream, never
	 * used, is recycled. */
	stream_state oldest = table(queue_table()).front();
	EXPECT_EQ(oldest.valid, 0u);
	submit(len + 1, len, ZUQ_WRITE);
	EXPECT_EQ(valid_streams(queue_table()).size(), 3u);
	EXPECT_NE(table(queue_table()).front(), oldest);
	EXPECT_EQ(table(queue_table()).back(), (stream_state{2 * len + 1, len, ZUQ_WRITE, 1}));

	/* The write stream continues in place; the read one is untouched. */
	submit(len, len, ZUQ_WRITE);
	v = valid_streams(queue_table());
	EXPECT_EQ(v.back(), (stream_state{2 * len, 2 * len, ZUQ_WRITE, 1}));
	EXPECT_EQ(v[0], (stream_state{len, len, ZUQ_READ, 1}));

	/* Sixty-four new streams recycle every one of the queue's. */
	for (int i = 0; i < ZUQ_SEQ_CUTOFF_PERQUEUE_STREAMS; i++)
		submit(1000000ull * (i + 1), len);
	EXPECT_EQ(submit(2 * len, len, ZUQ_WRITE).cut, false);
	EXPECT_EQ(valid_streams(queue_table()).size(), (size_t)ZUQ_SEQ_CUTOFF_PERQUEUE_STREAMS);
}

TEST_F(SeqCutoff, PromotionCountOneAndPromoteOnThresholdGoStraightToTheCore)
{
	const uint32_t len = 64 * 1024;

	set({.threshold = 4 * len, .promotion_count = 1});
	for (int i = 0; i < 3; i++)
		submit((uint64_t)i * len, len);
	EXPECT_TRUE(valid_streams(queue_table()).empty());
	EXPECT_EQ(valid_streams(core_table()).size(), 1u);

	/* A single request as large as the threshold starts a core stream;
	 * it continued nothing, so it is not cut off itself. */
	set({.threshold = len, .promote_on_threshold = true});
	outcome o = submit(100ull * len, len);
	EXPECT_FALSE(o.cut);
	EXPECT_TRUE(valid_streams(queue_table()).empty());
	EXPECT_EQ(valid_streams(core_table()).back(), (stream_state{101ull * len, len, 1, 1}));
	o = submit(101ull * len, 4096);
	EXPECT_TRUE(o.cut);
	EXPECT_TRUE(o.core);

	/* Smaller requests reach the threshold in the queue's table first. */
	set({.threshold = 2 * len, .promote_on_threshold = true});
	submit(200ull * len, len);
	EXPECT_EQ(valid_streams(queue_table()).size(), 1u);
	submit(201ull * len, len);
	EXPECT_TRUE(valid_streams(queue_table()).empty());
	EXPECT_EQ(valid_streams(core_table()).back().last, 202ull * len);
}

TEST_F(SeqCutoff, TheDebugSnapshotListsEveryCoreStreamOldestFirst)
{
	struct zuq_dbg_seq_cutoff_status st;

	set({.threshold = 8192, .promotion_count = 1});
	submit(0, 4096);
	submit(4096, 4096, ZUQ_WRITE);
	submit(1 << 20, 4096, ZUQ_READ);
	zuq_dbg_get_seq_cutoff_status(core(), &st);

	for (int i = 0; i < ZUQ_SEQ_CUTOFF_PERCORE_STREAMS - 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(st.streams[i].last, 4096ull * (i + 2));
		EXPECT_EQ(st.streams[i].bytes, 0u);
		EXPECT_EQ(st.streams[i].active, 0u);
	}
	auto &w = st.streams[ZUQ_SEQ_CUTOFF_PERCORE_STREAMS - 2];
	auto &r = st.streams[ZUQ_SEQ_CUTOFF_PERCORE_STREAMS - 1];
	EXPECT_EQ(w.last, 8192u);
	EXPECT_EQ(w.bytes, 8192u);
	EXPECT_EQ(w.rw, 1u);
	EXPECT_EQ(w.active, 1u);
	EXPECT_EQ(r.last, (1u << 20) + 4096);
	EXPECT_EQ(r.rw, 0u);
	EXPECT_EQ(r.active, 0u);

	EXPECT_DEATH(zuq_dbg_get_seq_cutoff_status(core(), nullptr), "BUG");
	EXPECT_DEATH(zuq_dbg_get_seq_cutoff_status(nullptr, &st), "BUG");
}

/* Threads on queues of their own run streams of one core through both
 * tables at once, promotions included (core lock before queue lock); each
 * stream is its thread's own, and the rounds keep the live streams fewer
 * than the core's table holds, so every thread sees the exact cutoffs. */
class SeqCutoffThreads : public SeqCutoff
{
      protected:
	static constexpr int nthreads = 8;
	SeqCutoffThreads() : SeqCutoff(1024, nthreads) {}
};

TEST_F(SeqCutoffThreads, ManyQueuesShareTheCoreTableWithoutDeadlock)
{
	const uint32_t len = 4096;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	const int rounds = 40;
#else
	const int rounds = 400;
#endif
	std::atomic<int> wrong{0};
	std::vector<std::thread> t;
	std::barrier round_end(nthreads);

	set({.threshold = 4 * len, .promotion_count = 3});
	for (int k = 0; k < nthreads; k++) {
		t.emplace_back([&, k] {
			for (int r = 0; r < rounds; r++) {
				round_end.arrive_and_wait();
				/* A new stream of 8 requests per round. */
				uint64_t base = ((uint64_t)k << 40) + (uint64_t)r * (1 << 20);
				for (int i = 0; i < 8; i++) {
					int rw = (r & 1) ? ZUQ_READ : ZUQ_WRITE;
					outcome o = submit(base + (uint64_t)i * len, len, rw, k);
					if (o.cut != (i >= 3) || o.core != (i >= 3))
						wrong.fetch_add(1);
				}
			}
		});
	}
	for (auto &th : t)
		th.join();
	EXPECT_EQ(wrong.load(), 0);
}

/* ---- decisions and tables against a model, on several queues and threads ---- */

/* The tables as plain lists searched end to end. */
struct model_table {
	struct stream {
		uint64_t last = 0, bytes = 0;
		unsigned rw = 0, valid = 0, req_count = 0;
	};
	std::vector<stream> lru; /* least recently used first */

	explicit model_table(int n)
	{
		for (int i = 0; i < n; i++)
			lru.push_back({.last = 4096ull * (uint64_t)i});
	}

	int find(uint64_t last, unsigned rw) const
	{
		for (size_t i = 0; i < lru.size(); i++)
			if (lru[i].valid && lru[i].rw == rw && lru[i].last == last)
				return (int)i;
		return -1;
	}

	/* Moves stream i to the most recently used end; its new index. */
	int to_back(int i)
	{
		stream s = lru[i];
		lru.erase(lru.begin() + i);
		lru.push_back(s);
		return (int)lru.size() - 1;
	}

	int update(uint64_t p, uint32_t n, unsigned rw, bool insert)
	{
		int i = find(p, rw);
		if (i >= 0) {
			lru[i].last = p + n;
			lru[i].bytes += n;
			lru[i].req_count = (lru[i].req_count + 1) & 0xffff;
			return to_back(i);
		}
		if (!insert)
			return -1;
		lru[0] = {.last = p + n, .bytes = n, .rw = rw, .valid = 1, .req_count = 1};
		return to_back(0);
	}

	std::vector<stream_state> states() const
	{
		std::vector<stream_state> v;
		for (auto &s : lru)
			v.push_back({s.last, s.bytes, s.rw, s.valid});
		return v;
	}
};

struct model_cutoff {
	cutoff_settings set;
	model_table core{128};
	std::vector<model_table> queues;
	int promotions = 0;

	model_cutoff(const cutoff_settings &s, int nqueues)
	    : set(s), queues(nqueues, model_table(64))
	{
	}

	/* The cache is never nearly full here, so full checks nothing. */
	SeqCutoff::outcome submit(uint64_t p, uint32_t n, unsigned rw, int q)
	{
		model_table &qt = queues[q];
		SeqCutoff::outcome o{false, false};

		if (set.policy == zuq_seq_cutoff_policy_always) {
			int i = qt.find(p, rw);
			if (i >= 0) {
				o.cut = qt.lru[i].bytes + n >= set.threshold;
			} else if ((i = core.find(p, rw)) >= 0) {
				o.core = true;
				o.cut = core.lru[i].bytes + n >= set.threshold;
			}
		}
		if (set.policy == zuq_seq_cutoff_policy_never)
			return o;

		bool promote = (n >= set.threshold && set.promote_on_threshold) ||
		               set.promotion_count == 1;
		if (o.core || promote) {
			bool had = core.find(p, rw) >= 0;
			if (core.update(p, n, rw, promote) >= 0) {
				promotions += !had;
				return o;
			}
		}
		int i = qt.update(p, n, rw, true);
		if ((set.promote_on_threshold && qt.lru[i].bytes >= set.threshold) ||
		    qt.lru[i].req_count >= set.promotion_count)
			promote = true;
		if (!promote)
			return o;
		model_table::stream s = qt.lru[i];
		core.lru[0] = s;
		core.lru[0].valid = 1;
		core.to_back(0);
		promotions++;
		qt.lru[i].valid = 0;
		qt.lru.insert(qt.lru.begin(), qt.lru[i]);
		qt.lru.erase(qt.lru.begin() + i + 1);
		return o;
	}
};

struct host_req {
	uint64_t addr;
	uint32_t len;
	unsigned rw;
	int queue;
};

/* Interleaved streams that overtake one another, so that updates both
 * keep a stream in its place in the tree and move it past its neighbours.
 * Stream g's ends are all g * 512 modulo 8 KiB and only move forward, so
 * no two live streams share a key. A stream goes on, sometimes on another
 * of the thread's queues, or starts again further on in either direction;
 * requests of several sizes cross the threshold at different counts. */
std::vector<host_req> host_requests(unsigned seed, int thread, int queues, int first_queue,
                                    int count)
{
	std::mt19937 rng(seed);
	const uint32_t lens[] = {8192, 16384, 24576, 65536};
	struct gen {
		uint64_t pos;
		unsigned rw;
		int queue;
	};
	std::vector<gen> gens;
	for (unsigned g = 0; g < 12; g++)
		gens.push_back({((uint64_t)thread << 44) + g * 512 + 8192 * (rng() % 16),
		                (unsigned)(rng() & 1u),
		                first_queue + (int)(rng() % (unsigned)queues)});

	std::vector<host_req> v;
	for (int i = 0; i < count; i++) {
		gen &g = gens[rng() % gens.size()];
		unsigned r = rng() % 32;
		if (r < 3) {
			g.pos += 8192 * (1 + rng() % 64);
			g.rw = (unsigned)(rng() & 1u);
		} else if (r < 4) {
			g.queue = first_queue + (int)(rng() % (unsigned)queues);
		}
		uint32_t len = lens[rng() % 4];
		v.push_back({g.pos, len, g.rw, g.queue});
		g.pos += len;
	}
	return v;
}

struct model_case {
	const char *name;
	cutoff_settings set;
};

const model_case model_cases[] = {
        {"always", {.threshold = 128 * 1024, .promotion_count = 8}},
        {"always, promote on threshold",
         {.threshold = 32 * 1024, .promotion_count = 8, .promote_on_threshold = true}},
        {"always, count 1", {.threshold = 128 * 1024, .promotion_count = 1}},
        {"always, count 3, small threshold", {.threshold = 24 * 1024, .promotion_count = 3}},
        {"full, cache not nearly full", {.policy = zuq_seq_cutoff_policy_full}},
        {"never", {.policy = zuq_seq_cutoff_policy_never}},
};

class SeqCutoffModel : public SeqCutoff, public ::testing::WithParamInterface<model_case>
{
      protected:
	static constexpr int nqueues = 8;
	SeqCutoffModel() : SeqCutoff(1024, nqueues) { set(GetParam().set); }
};

/* One thread over four queues: every decision, and every stream of every
 * table in recency order, as the model has them. */
TEST_P(SeqCutoffModel, OneThreadMatchesTheModelInEveryTable)
{
	const int queues = 4;
	model_cutoff m(GetParam().set, queues);

	int i = 0;
	for (const host_req &r : host_requests(7, 0, queues, 0, 4000)) {
		outcome want = m.submit(r.addr, r.len, r.rw, r.queue);
		outcome got = submit(r.addr, r.len, (int)r.rw, r.queue);
		ASSERT_EQ(got.cut, want.cut) << "request " << i;
		ASSERT_EQ(got.core, want.core) << "request " << i;
		i++;
	}
	for (int q = 0; q < queues; q++)
		EXPECT_EQ(table(queue_table(q)), m.queues[q].states()) << "queue " << q;
	EXPECT_EQ(table(core_table()), m.core.states());
}

/* Four threads, two queues each, one core: each thread's decisions and
 * queue tables as its own model has them. The requests are few enough
 * that the core never recycles a stream still in use, so what one thread
 * promotes does not change what another one is told. */
TEST_P(SeqCutoffModel, ThreadsSharingTheCoreMatchTheirModels)
{
	const int threads = 4, per_thread = 2;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	const int count = 150;
#else
	const int count = 600;
#endif
	std::vector<std::vector<host_req>> reqs;
	std::vector<model_cutoff> models;
	std::vector<std::vector<outcome>> want(threads);
	int promotions = 0;

	for (int k = 0; k < threads; k++) {
		reqs.push_back(
		        host_requests(100 + (unsigned)k, k, per_thread, k * per_thread, count));
		models.emplace_back(GetParam().set, nqueues);
		/* Each thread's share of the core's 128 streams. */
		size_t n = 0;
		while (n < reqs[k].size() && models[k].promotions < 128 / threads) {
			const host_req &r = reqs[k][n++];
			want[k].push_back(models[k].submit(r.addr, r.len, r.rw, r.queue));
		}
		reqs[k].resize(n);
		promotions += models[k].promotions;
	}
	ASSERT_LE(promotions, 128) << "a core stream in use would be recycled";

	std::atomic<int> wrong{0};
	std::barrier start(threads);
	std::vector<std::thread> t;
	for (int k = 0; k < threads; k++) {
		t.emplace_back([&, k] {
			start.arrive_and_wait();
			for (size_t i = 0; i < reqs[k].size(); i++) {
				const host_req &r = reqs[k][i];
				outcome got = submit(r.addr, r.len, (int)r.rw, r.queue);
				if (got.cut != want[k][i].cut || got.core != want[k][i].core)
					wrong.fetch_add(1);
			}
		});
	}
	for (auto &th : t)
		th.join();
	EXPECT_EQ(wrong.load(), 0);
	for (int k = 0; k < threads; k++)
		for (int q = k * per_thread; q < (k + 1) * per_thread; q++)
			EXPECT_EQ(table(queue_table(q)), models[k].queues[q].states())
			        << "queue " << q;
}

INSTANTIATE_TEST_SUITE_P(Cases, SeqCutoffModel, ::testing::ValuesIn(model_cases),
                         [](const auto &info) {
	                         std::string n;
	                         for (const char *c = info.param.name; *c; c++)
		                         n += isalnum((unsigned char)*c) ? *c : '_';
	                         return n;
                         });

} // namespace
