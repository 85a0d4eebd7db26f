/* The life of a cache: start and stop.
 *
 * Start is the one management call made before the cache exists, so no
 * management lock is held for it; for every other call here the host holds
 * the cache's management lock (write side). */
#ifndef ZUQ_MNGT_CACHE_H
#define ZUQ_MNGT_CACHE_H

#include "zuq_cfg.h"
#include "zuq_def.h"
#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a cache is started. The engine has no defaults: every field is used
 * as given. */
struct zuq_mngt_cache_config {
	/* Unique in the context; 1 to ZUQ_CACHE_NAME_SIZE - 1 characters, so
	 * that it is stored terminated. */
	char name[ZUQ_CACHE_NAME_SIZE];
	zuq_cache_mode_t cache_mode;
	/* The policy object itself is set up when a device is attached. */
	zuq_promotion_t promotion_policy;
	/* A valid line size; none (0) is refused here. */
	zuq_cache_line_size_t cache_line_size;
	/* The metadata is kept in memory only. */
	bool metadata_volatile;
	/* Start returns with the management write lock held by the caller. */
	bool locked;
	/* Host requests not aligned to 4 KiB in position or length are served
	 * pass-through. */
	bool pt_unaligned_io;
	/* The fast path is tried also for writes in modes other than
	 * write-back and write-only. */
	bool use_submit_io_fast;
	struct {
		/* Pending read-miss backfills at which new ones are blocked. */
		uint32_t max_queue_size;
		/* Below this many they are allowed again; at most
		 * max_queue_size. */
		uint32_t queue_unblock_size;
	} backfill;
};

/* Creates a cache in ctx, listed and initializing, with no device: it takes
 * a management queue next, then a device. priv becomes the cache's private
 * pointer. 0 with *cache set; -ZUQ_ERR_INVAL (a NULL argument, an empty or
 * unterminated name, a promotion policy out of range, an unblock size above
 * the maximum), -ZUQ_ERR_INVALID_CACHE_MODE,
 * -ZUQ_ERR_INVALID_CACHE_LINE_SIZE, -ZUQ_ERR_CACHE_EXIST for a name in use,
 * or -ZUQ_ERR_NO_MEM; on these *cache is NULL, except that it is left
 * untouched when an argument is NULL or the configuration is refused. */
int zuq_mngt_cache_start(zuq_ctx_t ctx, zuq_cache_t *cache, struct zuq_mngt_cache_config *cfg,
                         void *priv);

/* Makes queue the cache's management queue, taking a reference on it that
 * is the host's to drop after stop. Set once, before any other management
 * call: -ZUQ_ERR_INVAL when one is set already. NULL arguments are fatal. */
int zuq_mngt_cache_set_mngt_queue(zuq_cache_t cache, zuq_queue_t queue);

/* error is 0, or a negative engine error; cache is still valid here. */
typedef void (*zuq_mngt_cache_stop_end_t)(zuq_cache_t cache, void *priv, int error);

/* Takes the cache out of service for good: its cores are released, every
 * queue still listed in it is put once (the creation reference) and it is
 * unlisted; the start reference is dropped after cmpl. A cache without a
 * device is stopped at once, cmpl being called before the call returns.
 * A NULL cache is fatal. */
void zuq_mngt_cache_stop(zuq_cache_t cache, zuq_mngt_cache_stop_end_t cmpl, void *priv);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_MNGT_CACHE_H */
