/* Layer 4 of the cache fixtures (see cache_fixtures.h): a cache started and
 * stopped through the management interface, without a device, and the
 * configuration it is started from. The attached cache with cores (layer 5)
 * builds on it: attach a device and add cores through the management
 * interface, and stop with the device. */
#ifndef STARTED_CACHE_H
#define STARTED_CACHE_H

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "metadata_cache.h"
#include "zuq/zuq_mngt.h"

namespace test
{

/* Every field set, as the engine takes none as a default. */
inline zuq_mngt_cache_config cache_config(const char *name = "cache1",
                                          zuq_cache_mode_t mode = zuq_cache_mode_wt)
{
	zuq_mngt_cache_config cfg;

	memset(&cfg, 0, sizeof(cfg));
	strncpy(cfg.name, name, sizeof(cfg.name));
	cfg.cache_mode = mode;
	cfg.promotion_policy = zuq_promotion_always;
	cfg.cache_line_size = zuq_cache_line_size_4;
	cfg.metadata_volatile = true;
	cfg.locked = false;
	cfg.pt_unaligned_io = false;
	cfg.use_submit_io_fast = false;
	cfg.backfill.max_queue_size = 65536;
	cfg.backfill.queue_unblock_size = 60000;
	return cfg;
}

/* The completion of a stop whose priv points at it. */
struct stop_result {
	int calls = 0;
	int error = INT_MIN;
	zuq_cache_t cache = nullptr;

	static void end(zuq_cache_t cache, void *priv, int error)
	{
		auto *r = static_cast<stop_result *>(priv);

		r->calls++;
		r->error = error;
		r->cache = cache;
	}
};

/* The cache references held now. */
inline int cache_refs(zuq_cache_t cache)
{
	return env_atomic_read(&cache->refcnt.cache.counter);
}

class started_cache
{
      public:
	explicit started_cache(zuq_ctx_t ctx, zuq_mngt_cache_config cfg = cache_config())
	{
		EXPECT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, this), 0);
	}
	~started_cache() { stop(); }
	started_cache(const started_cache &) = delete;
	started_cache &operator=(const started_cache &) = delete;

	/* A cache without a device stops inside the call. */
	void stop()
	{
		if (!cache || result.calls)
			return;
		zuq_mngt_cache_stop(cache, stop_result::end, &result);
		EXPECT_EQ(result.calls, 1);
		EXPECT_EQ(result.error, 0);
	}

	zuq_cache_t cache = nullptr;
	stop_result result;
};

} // namespace test

#endif /* STARTED_CACHE_H */
