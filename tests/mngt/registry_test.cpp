/*
 * Checks how caches are counted, looked up, visited and locked within one context, and when a
 * cache is finally freed. The tests read the reference counters directly, because a hold that
 * leaks or is dropped twice shows up there first. A successful get, lookup, lock or try-lock keeps
 * a reference until the matching put or unlock, and a queued lock request holds one while it
 * waits. Lock results arrive through a callback that appends to a shared record, so tests can
 * compare the order of completions. Later fixtures build on the first by listing three caches
 * whose names overlap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata_cache.h"
#include "zuq/zuq_mngt.h"

namespace
{

using namespace test;

// A listed cache that nobody else holds reads 1. Freezing does not show in this number.
int cache_refs(zuq_cache_t cache)
{
	return env_atomic_read(&cache->refcnt.cache.counter);
}

/* Lock completions, in the order they came. */
struct grants {
	struct grant {
		int id;
		int error;
	};
	std::vector<grant> seen;

	// Passed as the private pointer of a lock call. The callback is static, so the request must
	// itself say which record to write to.
	struct request {
		grants *log;
		int id;
	};
	// Held by pointer, so that a request already handed to a lock call keeps its address when the
	// vector grows. The record must outlive requests still queued.
	std::vector<std::unique_ptr<request>> requests;

	void *make(int id)
	{
		requests.push_back(std::make_unique<request>(request{this, id}));
		return requests.back().get();
	}

	static void end(zuq_cache_t, void *priv, int error)
	{
		auto *r = static_cast<request *>(priv);
		r->log->seen.push_back({r->id, error});
	}

	// Selects the completions with one result, in order of arrival; the default of 0 gives the
	// granted ones.
	std::vector<int> ids(int error = 0) const
	{
		std::vector<int> out;
		for (auto &g : seen)
			if (g.error == error)
				out.push_back(g.id);
		return out;
	}
};

class Registry : public ::testing::Test
{
      protected:
	engine_ctx host;
};

TEST_F(Registry, GetAndPut)
{
	metadata_cache tc(host.ctx);
	zuq_cache_t cache = tc.cache;

	EXPECT_EQ(cache_refs(cache), 1);
	EXPECT_EQ(zuq_mngt_cache_get(cache), 0);
	EXPECT_EQ(cache_refs(cache), 2);
	zuq_mngt_cache_put(cache);
	EXPECT_EQ(cache_refs(cache), 1);

	// While frozen, a get is refused and leaves the count alone. The unfreeze comes before tc is
	// destroyed at the end of the test.
	zuq_refcnt_freeze(&cache->refcnt.cache);
	EXPECT_EQ(zuq_mngt_cache_get(cache), -ZUQ_ERR_CACHE_NOT_AVAIL);
	EXPECT_EQ(cache_refs(cache), 1);
	zuq_refcnt_unfreeze(&cache->refcnt.cache);
}

TEST_F(Registry, LastPutFreesTheCacheAndPutsTheContext)
{
	// Read before the cache exists, so the cache's own hold on the context shows as one more.
	int ctx_refs = env_atomic_read(&host.ctx->ref_count);
	auto tc = std::make_unique<metadata_cache>(host.ctx);
	zuq_cache_t cache = tc->cache;

	EXPECT_EQ(env_atomic_read(&host.ctx->ref_count), ctx_refs + 1);
	ASSERT_EQ(zuq_mngt_cache_get(cache), 0);
	tc->stop();
	/* Stopped and unlisted, but still held. */
	EXPECT_EQ(zuq_mngt_cache_get_count(host.ctx), 0u);
	EXPECT_EQ(env_atomic_read(&host.ctx->ref_count), ctx_refs + 1);
	// The stop dropped the cache's own reference, so this is the last one: it frees the cache,
	// which in turn releases the context.
	zuq_mngt_cache_put(cache);
	EXPECT_EQ(env_atomic_read(&host.ctx->ref_count), ctx_refs);
}

TEST_F(Registry, PutOfNullIsFatal)
{
	// This style runs the test program anew for each child instead of only forking, which matters
	// when threads may exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_mngt_cache_put(nullptr), "");
	EXPECT_DEATH(zuq_mngt_cache_lock(nullptr, grants::end, nullptr), "");
	EXPECT_DEATH(zuq_mngt_cache_trylock(nullptr), "");
}

TEST_F(Registry, GrantsInArrivalOrderReadersTogether)
{
	metadata_cache tc(host.ctx);
	zuq_cache_t cache = tc.cache;
	grants g;
	int refs = cache_refs(cache);

	ASSERT_EQ(zuq_mngt_cache_trylock(cache), 0);
	EXPECT_TRUE(zuq_mngt_cache_is_locked(cache));
	zuq_mngt_cache_read_lock(cache, grants::end, g.make(1));
	zuq_mngt_cache_read_lock(cache, grants::end, g.make(2));
	zuq_mngt_cache_lock(cache, grants::end, g.make(3));
	zuq_mngt_cache_read_lock(cache, grants::end, g.make(4));
	zuq_mngt_cache_lock(cache, grants::end, g.make(5));
	EXPECT_TRUE(g.seen.empty());
	/* A read try-lock does not jump the queue. */
	EXPECT_EQ(zuq_mngt_cache_read_trylock(cache), -ZUQ_ERR_NO_LOCK);
	// One reference for the write lock held and one for each of the five queued requests; the
	// refused try-lock left none.
	EXPECT_EQ(cache_refs(cache), refs + 1 + 5);

	// Grants readers 1 and 2 together and stops at writer 3. Reader 4 stays behind the writer,
	// although it could share with the first two.
	zuq_mngt_cache_unlock(cache);
	EXPECT_EQ(g.ids(), (std::vector<int>{1, 2}));
	zuq_mngt_cache_read_unlock(cache);
	// One reader is still in, so writer 3 has to wait for the second unlock.
	EXPECT_EQ(g.ids(), (std::vector<int>{1, 2}));
	zuq_mngt_cache_read_unlock(cache);
	EXPECT_EQ(g.ids(), (std::vector<int>{1, 2, 3}));
	zuq_mngt_cache_unlock(cache);
	EXPECT_EQ(g.ids(), (std::vector<int>{1, 2, 3, 4}));
	zuq_mngt_cache_read_unlock(cache);
	EXPECT_EQ(g.ids(), (std::vector<int>{1, 2, 3, 4, 5}));
	zuq_mngt_cache_unlock(cache);

	EXPECT_FALSE(zuq_mngt_cache_is_locked(cache));
	EXPECT_EQ(cache_refs(cache), refs);
}

TEST_F(Registry, FreeLockIsGrantedBeforeTheCallReturns)
{
	metadata_cache tc(host.ctx);
	zuq_cache_t cache = tc.cache;
	grants g;

	zuq_mngt_cache_read_lock(cache, grants::end, g.make(1));
	zuq_mngt_cache_read_lock(cache, grants::end, g.make(2));
	EXPECT_EQ(g.ids(), (std::vector<int>{1, 2}));
	EXPECT_EQ(zuq_mngt_cache_trylock(cache), -ZUQ_ERR_NO_LOCK);
	EXPECT_EQ(zuq_mngt_cache_read_trylock(cache), 0);
	// Three read holds: two from the lock calls and one from the try-lock.
	for (int i = 0; i < 3; i++)
		zuq_mngt_cache_read_unlock(cache);
	EXPECT_FALSE(zuq_mngt_cache_is_locked(cache));
	EXPECT_EQ(cache_refs(cache), 1);
}

TEST_F(Registry, GrantOnStoppingCacheIsUndone)
{
	metadata_cache tc(host.ctx);
	zuq_cache_t cache = tc.cache;
	grants g;
	int refs = cache_refs(cache);

	ASSERT_EQ(zuq_mngt_cache_trylock(cache), 0);
	zuq_mngt_cache_lock(cache, grants::end, g.make(1));
	zuq_mngt_cache_read_lock(cache, grants::end, g.make(2));

	// Set while both requests are queued, so they are granted on a cache that is already stopping.
	tc.set_state(zuq_cache_state_stopping, true);
	zuq_mngt_cache_unlock(cache);

	/* Undoing the first grant grants the second inside it. */
	EXPECT_EQ(g.ids(-ZUQ_ERR_CACHE_NOT_EXIST), (std::vector<int>{2, 1}));
	EXPECT_FALSE(zuq_mngt_cache_is_locked(cache));
	EXPECT_EQ(cache_refs(cache), refs);

	// The lock is free, so it is the state that refuses these, and no reference may stay behind.
	EXPECT_EQ(zuq_mngt_cache_trylock(cache), -ZUQ_ERR_CACHE_NOT_EXIST);
	EXPECT_EQ(zuq_mngt_cache_read_trylock(cache), -ZUQ_ERR_CACHE_NOT_EXIST);
	EXPECT_FALSE(zuq_mngt_cache_is_locked(cache));
	EXPECT_EQ(cache_refs(cache), refs);
	tc.set_state(zuq_cache_state_stopping, false);
}

TEST_F(Registry, DeinitFailsQueuedRequests)
{
	auto tc = std::make_unique<metadata_cache>(host.ctx);
	zuq_cache_t cache = tc->cache;
	grants g;

	/* The host holds the write lock around the stop. */
	ASSERT_EQ(zuq_mngt_cache_trylock(cache), 0);
	zuq_mngt_cache_read_lock(cache, grants::end, g.make(1));
	zuq_mngt_cache_lock(cache, grants::end, g.make(2));

	tc->stop();
	EXPECT_EQ(g.ids(-ZUQ_ERR_NO_LOCK), (std::vector<int>{1, 2}));
	// Before the stop there were four: the cache's own, the write hold and two queued requests.
	// Only the write hold is left.
	EXPECT_EQ(cache_refs(cache), 1);

	/* After the stop every new request fails at once. */
	zuq_mngt_cache_lock(cache, grants::end, g.make(3));
	EXPECT_EQ(g.ids(-ZUQ_ERR_CACHE_NOT_EXIST), (std::vector<int>{3}));
	EXPECT_EQ(zuq_mngt_cache_trylock(cache), -ZUQ_ERR_CACHE_NOT_EXIST);

	/* The hold still releases, and its put frees the cache. */
	zuq_mngt_cache_unlock(cache);
}

TEST_F(Registry, FailedTrylockKeepsNoReference)
{
	auto tc = std::make_unique<metadata_cache>(host.ctx);
	zuq_cache_t cache = tc->cache;
	// Taken with the cache alive, so unlike in the test of the last put it already includes the
	// cache's hold on the context.
	int ctx_refs = env_atomic_read(&host.ctx->ref_count);
	grants g;

	zuq_mngt_cache_read_lock(cache, grants::end, g.make(1));
	EXPECT_EQ(g.ids(), (std::vector<int>{1}));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(zuq_mngt_cache_trylock(cache), -ZUQ_ERR_NO_LOCK);
	// The cache's own reference and the read hold; three failed attempts added nothing.
	EXPECT_EQ(cache_refs(cache), 2);

	tc->stop();
	EXPECT_EQ(env_atomic_read(&host.ctx->ref_count), ctx_refs);
	zuq_mngt_cache_read_unlock(cache);
	EXPECT_EQ(env_atomic_read(&host.ctx->ref_count), ctx_refs - 1);
	// The last unlock freed the cache, so the pointer kept in tc would dangle.
	tc->cache = nullptr;
}

TEST_F(Registry, EmptyContext)
{
	static int calls;
	// Reset because a static keeps its value if the test is repeated in the same process.
	calls = 0;
	auto visitor = [](zuq_cache_t, void *) {
		calls++;
		// Nonzero, so even a single unwanted call would also change the result of the visit.
		return 1;
	};
	zone_usage before = zone_usage_now();
	zuq_cache_t found = nullptr;

	EXPECT_EQ(zuq_mngt_cache_get_count(host.ctx), 0u);
	EXPECT_EQ(zuq_mngt_cache_visit(host.ctx, visitor, nullptr), 0);
	EXPECT_EQ(zuq_mngt_cache_visit_reverse(host.ctx, visitor, nullptr), 0);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(zone_usage_now(), before);
	EXPECT_EQ(zuq_mngt_cache_get_by_name(host.ctx, "a", 32, &found), -ZUQ_ERR_CACHE_NOT_EXIST);
	EXPECT_EQ(found, nullptr);
}

// The members are built in this order, which is also the order of the list. "alpha" is a prefix of
// "alphabet" and listed first, which the lookup tests rely on.
class ThreeCaches : public Registry
{
      protected:
	metadata_cache a{host.ctx, "alpha"};
	metadata_cache b{host.ctx, "beta"};
	metadata_cache c{host.ctx, "alphabet"};

	struct visit_log {
		std::vector<std::string> names;
		// Never equals an index, so by default the walk is not stopped.
		int stop_at = -1;
		int result = 0;
	};

	static int record(zuq_cache_t cache, void *cntx)
	{
		auto *log = static_cast<visit_log *>(cntx);
		log->names.push_back(zuq_cache_get_name(cache));
		// Compares the index of the current call: with stop_at 1, the second call makes the size
		// 2, and 2 - 1 matches, so the result is returned.
		return int(log->names.size()) - 1 == log->stop_at ? log->result : 0;
	}
};

TEST_F(ThreeCaches, VisitInBothDirections)
{
	visit_log fwd, rev;

	EXPECT_EQ(zuq_mngt_cache_get_count(host.ctx), 3u);
	EXPECT_EQ(zuq_mngt_cache_visit(host.ctx, record, &fwd), 0);
	EXPECT_EQ(fwd.names, (std::vector<std::string>{"alpha", "beta", "alphabet"}));
	EXPECT_EQ(zuq_mngt_cache_visit_reverse(host.ctx, record, &rev), 0);
	EXPECT_EQ(rev.names, (std::vector<std::string>{"alphabet", "beta", "alpha"}));
	for (auto *t : {&a, &b, &c})
		EXPECT_EQ(cache_refs(t->cache), 1);
}

TEST_F(ThreeCaches, VisitStopsAtFirstNonZeroAndDropsEveryReference)
{
	visit_log log;
	log.stop_at = 1;
	log.result = 5;

	EXPECT_EQ(zuq_mngt_cache_visit(host.ctx, record, &log), 5);
	EXPECT_EQ(log.names, (std::vector<std::string>{"alpha", "beta"}));
	// The cache at which the walk stopped must be released too, as must the one it never reached.
	for (auto *t : {&a, &b, &c})
		EXPECT_EQ(cache_refs(t->cache), 1);
}

TEST_F(ThreeCaches, FrozenCacheIsCountedButNotFoundNorVisited)
{
	visit_log log;
	zuq_cache_t found = nullptr;
	grants g;

	zuq_refcnt_freeze(&b.cache->refcnt.cache);
	EXPECT_EQ(zuq_mngt_cache_get_count(host.ctx), 3u);
	EXPECT_EQ(zuq_mngt_cache_get_by_name(host.ctx, "beta", 32, &found),
	          -ZUQ_ERR_CACHE_NOT_EXIST);
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(zuq_mngt_cache_visit(host.ctx, record, &log), 0);
	EXPECT_EQ(log.names, (std::vector<std::string>{"alpha", "alphabet"}));
	// A plain get reports that the cache is not available, while the lock calls report that it
	// does not exist, the queued form through its callback.
	EXPECT_EQ(zuq_mngt_cache_get(b.cache), -ZUQ_ERR_CACHE_NOT_AVAIL);
	zuq_mngt_cache_lock(b.cache, grants::end, g.make(1));
	EXPECT_EQ(g.ids(-ZUQ_ERR_CACHE_NOT_EXIST), (std::vector<int>{1}));
	EXPECT_EQ(zuq_mngt_cache_trylock(b.cache), -ZUQ_ERR_CACHE_NOT_EXIST);
	zuq_refcnt_unfreeze(&b.cache->refcnt.cache);
}

struct by_name_case {
	const char *name;
	// At most this many bytes are compared. "alphabet" with 5 compares only "alpha" and finds that
	// cache, while "alph" with 32 reaches its terminator and matches nothing.
	size_t name_len;
	const char *found; /* NULL: not found */
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const by_name_case &c, std::ostream *os)
{
	*os << c.name << " (" << c.name_len << " bytes): " << (c.found ? c.found : "none");
}

class CacheByName : public ThreeCaches, public ::testing::WithParamInterface<by_name_case>
{
};

TEST_P(CacheByName, FirstListedMatch)
{
	const by_name_case &p = GetParam();
	zuq_cache_t found = nullptr;
	int result = zuq_mngt_cache_get_by_name(host.ctx, p.name, p.name_len, &found);

	if (!p.found) {
		EXPECT_EQ(result, -ZUQ_ERR_CACHE_NOT_EXIST);
		EXPECT_EQ(found, nullptr);
		return;
	}
	ASSERT_EQ(result, 0);
	EXPECT_STREQ(zuq_cache_get_name(found), p.found);
	// The lookup took a reference of its own, which the put below gives back.
	EXPECT_EQ(cache_refs(found), 2);
	zuq_mngt_cache_put(found);
}

INSTANTIATE_TEST_SUITE_P(
        Table, CacheByName,
        ::testing::Values(by_name_case{.name = "alp", .name_len = 3, .found = "alpha"},
                          by_name_case{.name = "alphabet", .name_len = 32, .found = "alphabet"},
                          by_name_case{.name = "alpha", .name_len = 32, .found = "alpha"},
                          by_name_case{.name = "alphabet", .name_len = 5, .found = "alpha"},
                          by_name_case{.name = "bet", .name_len = 32, .found = nullptr},
                          by_name_case{.name = "alph", .name_len = 32, .found = nullptr}));

} // namespace
