#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "bdev_queue.h"
#include "mpool.h"
#include "started_cache.h"
#include "zuq/zuq_mngt.h"
#include "zuq_queue_priv.h"

namespace
{

using namespace test;

class CacheStop : public ::testing::Test
{
      protected:
	engine_ctx host;
	zuq_ctx_t ctx = host.ctx;
};

/* Every object of the context's request pools is back. */
::testing::AssertionResult request_pools_full(zuq_ctx_t ctx)
{
	struct env_mpool *pool = ctx->resources.req;

	if (!pool)
		return ::testing::AssertionFailure() << "no request pool";
	for (uint32_t i = 0; i < pool->mpool_max; i++) {
		env_allocator *a = pool->allocator[i];
		if (a && vrex_mempool_count(a->mempool) != a->element_count)
			return ::testing::AssertionFailure()
			       << "size class " << i << ": " << vrex_mempool_count(a->mempool)
			       << " of " << a->element_count << " objects in the pool";
	}
	return ::testing::AssertionSuccess();
}

TEST_F(CacheStop, CacheWithoutDeviceStopsInsideTheCall)
{
	int host_priv;
	zuq_mngt_cache_config cfg = cache_config("c9");
	zuq_cache_t cache = nullptr;
	ASSERT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, &host_priv), 0);

	struct seen {
		stop_result r;
		std::string name;
		void *priv = nullptr;
		uint32_t listed = 0;
	} s;

	host.log.clear();
	zuq_mngt_cache_stop(
	        cache,
	        [](zuq_cache_t cache, void *priv, int error) {
		        auto *s = static_cast<seen *>(priv);
		        stop_result::end(cache, &s->r, error);
		        /* The handle is still good inside the completion. */
		        s->name = zuq_cache_get_name(cache);
		        s->priv = zuq_cache_get_priv(cache);
		        s->listed = zuq_mngt_cache_get_count(zuq_cache_get_ctx(cache));
	        },
	        &s);

	EXPECT_EQ(s.r.calls, 1);
	EXPECT_EQ(s.r.error, 0);
	EXPECT_EQ(s.r.cache, cache);
	EXPECT_EQ(s.name, "c9");
	EXPECT_EQ(s.priv, &host_priv);
	EXPECT_EQ(s.listed, 0u);
	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 0u);
	ASSERT_EQ(host.log.lines().size(), 1u);
	EXPECT_EQ(host.log.lines()[0].text, "c9: Cache c9 successfully stopped\n");
	EXPECT_EQ(host.log.lines()[0].level, log_info);
}

TEST_F(CacheStop, StoppedCacheRefusesReferencesAndLookups)
{
	zuq_mngt_cache_config cfg = cache_config();
	cfg.locked = true;
	zuq_cache_t cache = nullptr;
	ASSERT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), 0);

	/* The host holds the write lock around the stop, and a lock request
	 * waits behind it. */
	struct grant {
		int calls = 0;
		int error = INT_MIN;
	} g;
	zuq_mngt_cache_lock(
	        cache,
	        [](zuq_cache_t, void *priv, int error) {
		        auto *r = static_cast<grant *>(priv);
		        r->calls++;
		        r->error = error;
	        },
	        &g);
	EXPECT_EQ(g.calls, 0);

	stop_result r;
	zuq_mngt_cache_stop(cache, stop_result::end, &r);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(g.calls, 1);
	EXPECT_EQ(g.error, -ZUQ_ERR_NO_LOCK);

	/* Only the lock's reference is left, so the cache is still there. */
	EXPECT_EQ(cache_refs(cache), 1);
	EXPECT_EQ(zuq_mngt_cache_get(cache), -ZUQ_ERR_CACHE_NOT_AVAIL);
	EXPECT_EQ(zuq_mngt_cache_trylock(cache), -ZUQ_ERR_CACHE_NOT_EXIST);
	zuq_cache_t found = nullptr;
	EXPECT_EQ(zuq_mngt_cache_get_by_name(ctx, "cache1", ZUQ_CACHE_NAME_SIZE, &found),
	          -ZUQ_ERR_CACHE_NOT_EXIST);

	zone_usage held = zone_usage_now();
	zuq_mngt_cache_unlock(cache);
	/* The last put freed the cache. */
	EXPECT_LT(zone_usage_now().blocks, held.blocks);
}

/* What a request does between taking its cache reference and its first
 * allocation (a lock request's waiter, a queue's object): a stop of the
 * cache by the holder of its write lock, and that holder's unlock. */
struct stop_in_window {
	zuq_cache_t cache;
	stop_result stop;

	static void run(void *priv)
	{
		auto *w = static_cast<stop_in_window *>(priv);

		zuq_mngt_cache_stop(w->cache, stop_result::end, &w->stop);
		zuq_mngt_cache_unlock(w->cache);
	}
};

TEST_F(CacheStop, LockRequestOvertakenByTheStopIsRefused)
{
	zuq_mngt_cache_config cfg = cache_config();
	cfg.locked = true;
	zuq_cache_t cache = nullptr;
	ASSERT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), 0);
	const int ctx_refs = env_atomic_read(&ctx->ref_count);

	struct grant {
		int calls = 0;
		int error = INT_MIN;
		static void end(zuq_cache_t, void *priv, int error)
		{
			auto *g = static_cast<grant *>(priv);
			g->calls++;
			g->error = error;
		}
	} g;
	stop_in_window w{cache, {}};
	alloc_hook_arm(1, stop_in_window::run, &w);
	zuq_mngt_cache_lock(cache, grant::end, &g);

	EXPECT_EQ(w.stop.calls, 1);
	EXPECT_EQ(w.stop.error, 0);
	EXPECT_EQ(g.calls, 1);
	EXPECT_EQ(g.error, -ZUQ_ERR_CACHE_NOT_EXIST);
	/* The request's reference was the last: the cache is gone, and with it
	 * its context reference. */
	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 0u);
	EXPECT_EQ(env_atomic_read(&ctx->ref_count), ctx_refs - 1);
}

TEST_F(CacheStop, QueueCreationOvertakenByTheStopFails)
{
	static const zuq_queue_ops ops = {[](zuq_queue_t) {}, nullptr, [](zuq_queue_t) {}};
	zuq_mngt_cache_config cfg = cache_config();
	cfg.locked = true;
	zuq_cache_t cache = nullptr;
	ASSERT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), 0);
	const int ctx_refs = env_atomic_read(&ctx->ref_count);
	zuq_queue_t q = nullptr;

	stop_in_window w{cache, {}};
	alloc_hook_arm(1, stop_in_window::run, &w);
	EXPECT_EQ(zuq_queue_create(cache, &q, &ops), -ZUQ_ERR_CACHE_NOT_AVAIL);

	EXPECT_EQ(w.stop.calls, 1);
	EXPECT_EQ(q, nullptr);
	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 0u);
	EXPECT_EQ(env_atomic_read(&ctx->ref_count), ctx_refs - 1);
}

TEST_F(CacheStop, QueuesLoseTheirCreationReference)
{
	started_cache c(ctx);
	cache_bdev::pump_queue mngt, io, gone;

	ASSERT_EQ(mngt.create(c.cache), 0);
	ASSERT_EQ(io.create(c.cache), 0);
	ASSERT_EQ(gone.create(c.cache), 0);
	ASSERT_EQ(zuq_mngt_cache_set_mngt_queue(c.cache, mngt.queue), 0);
	/* The host keeps io; it has already dropped gone. */
	zuq_queue_get(io.queue);
	gone.put();
	EXPECT_EQ(gone.counters.stops, 1u);

	int refs = cache_refs(c.cache);
	c.stop();
	EXPECT_EQ(mngt.counters.stops, 0u);
	EXPECT_EQ(io.counters.stops, 0u);
	EXPECT_EQ(env_atomic_read(&mngt.queue->ref_count), 1);
	EXPECT_EQ(env_atomic_read(&io.queue->ref_count), 1);
	/* The start reference went, the queues' stay until their last put. */
	EXPECT_EQ(cache_refs(c.cache), refs - 1);

	io.put();
	EXPECT_EQ(io.counters.stops, 1u);
	mngt.put();
	EXPECT_EQ(mngt.counters.stops, 1u);
}

TEST_F(CacheStop, QueueWithOnlyItsCreationReferenceIsStoppedByTheStop)
{
	started_cache c(ctx);
	zuq_queue_t q;
	static int stops;
	static const zuq_queue_ops ops = {[](zuq_queue_t) {}, nullptr,
	                                  [](zuq_queue_t) { stops++; }};

	stops = 0;
	ASSERT_EQ(zuq_queue_create(c.cache, &q, &ops), 0);
	c.stop();
	EXPECT_EQ(stops, 1);
}

TEST_F(CacheStop, ThousandStartStopCyclesLeavePoolsFullAndNoMemory)
{
	/* A first cycle, so that what stays for the life of the process
	 * (named pools of the platform) is counted before the measure. */
	{
		started_cache c(ctx);
	}
	zone_usage before = zone_usage_now();
#ifdef __SANITIZE_THREAD__
	/* Races show in a few cycles; what is left behind is counted by the
	 * other builds. */
	constexpr int cycles = 50;
#else
	constexpr int cycles = 1000;
#endif

	for (int i = 0; i < cycles; i++) {
		zuq_mngt_cache_config cfg = cache_config(i % 2 ? "odd" : "even");
		cfg.locked = i % 3 == 0;
		/* Volatile metadata holds every core uuid in memory: a few suffice. */
		cfg.metadata_volatile = i % 40 == 1;
		zuq_cache_t cache = nullptr;

		ASSERT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), 0) << i;
		{
			cache_bdev::pump_queue mngt, io;
			ASSERT_EQ(mngt.create(cache), 0);
			ASSERT_EQ(io.create(cache), 0);
			ASSERT_EQ(zuq_mngt_cache_set_mngt_queue(cache, mngt.queue), 0);
			zuq_queue_get(io.queue);

			stop_result r;
			zuq_mngt_cache_stop(cache, stop_result::end, &r);
			ASSERT_EQ(r.calls, 1);
			ASSERT_EQ(r.error, 0);
			if (cfg.locked)
				zuq_mngt_cache_unlock(cache);
		}
		ASSERT_EQ(zuq_mngt_cache_get_count(ctx), 0u);
	}

	EXPECT_EQ(zone_usage_now(), before);
	EXPECT_TRUE(request_pools_full(ctx));
}

} // namespace
