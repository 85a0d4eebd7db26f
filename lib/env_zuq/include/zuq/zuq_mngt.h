/* Cache management: references to caches, the management lock and the
 * registry of a context's caches.
 *
 * The host holds a cache's management lock around every management call,
 * the write side for changes and the read side for queries; management
 * operations never take it themselves. */
#ifndef ZUQ_MNGT_H
#define ZUQ_MNGT_H

#include "zuq_cfg.h"
#include "zuq_def.h"
#include "zuq_types.h"
#include "zuq_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -ZUQ_ERR_CACHE_NOT_AVAIL once the cache is being removed. */
int zuq_mngt_cache_get(zuq_cache_t cache);

/* The last put frees the cache and drops its context reference. */
void zuq_mngt_cache_put(zuq_cache_t cache);

/* With error 0 the caller holds the side asked for and a cache reference,
 * both given back by the matching unlock; otherwise it holds neither. */
typedef void (*zuq_mngt_cache_lock_end_t)(zuq_cache_t cache, void *priv, int error);

/* cmpl is called exactly once: before the call returns when the lock is
 * free, else from the thread that releases it. Requests are granted in
 * arrival order, consecutive readers together. -ZUQ_ERR_CACHE_NOT_EXIST
 * for a cache that is being removed or stopped, -ZUQ_ERR_NO_LOCK when the
 * lock is torn down while the request waits, -ZUQ_ERR_NO_MEM. */
void zuq_mngt_cache_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv);
void zuq_mngt_cache_read_lock(zuq_cache_t cache, zuq_mngt_cache_lock_end_t cmpl, void *priv);

/* Never wait: 0 with the side and a reference held; -ZUQ_ERR_NO_LOCK when
 * it is held (for the read side also while a request waits);
 * -ZUQ_ERR_CACHE_NOT_EXIST for a cache that is being removed or stopped. */
int zuq_mngt_cache_trylock(zuq_cache_t cache);
int zuq_mngt_cache_read_trylock(zuq_cache_t cache);

void zuq_mngt_cache_unlock(zuq_cache_t cache);
void zuq_mngt_cache_read_unlock(zuq_cache_t cache);

/* Whether a reader or the writer holds the lock now; waiting requests do
 * not count. */
bool zuq_mngt_cache_is_locked(zuq_cache_t cache);

/* Whether an added core of the cache holds dirty lines; false in standby. */
bool zuq_mngt_cache_is_dirty(zuq_cache_t cache);

/* Whether the core holds dirty lines; false in standby. */
bool zuq_mngt_core_is_dirty(zuq_core_t core);

/* The first listed cache whose name equals name over
 * min(name_len, ZUQ_CACHE_NAME_SIZE) bytes, with a reference for the
 * caller; -ZUQ_ERR_CACHE_NOT_EXIST. */
int zuq_mngt_cache_get_by_name(zuq_ctx_t ctx, const char *name, size_t name_len,
                               zuq_cache_t *cache);

uint32_t zuq_mngt_cache_get_count(zuq_ctx_t ctx);

/* A nonzero result stops a visit and is returned by it. */
typedef int (*zuq_mngt_cache_visitor_t)(zuq_cache_t cache, void *cntx);

/* Calls visitor, without any engine lock held, on every cache that could be
 * referenced when the visit began, first listed to last (last to first for
 * the reverse visit). -12 when the list cannot be copied. */
int zuq_mngt_cache_visit(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx);
int zuq_mngt_cache_visit_reverse(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx);

/* ---- the core pool: opened volumes of a context waiting to become cores ---- */

/* A nonzero result stops the walk and is returned by it. */
typedef int (*zuq_mngt_core_pool_visitor_t)(zuq_uuid_t uuid, void *visitor_ctx);

/* Creates a volume of host type `type` with a copy of uuid, opens it and
 * pools it. -ZUQ_ERR_INVAL when the id names no host type; else the
 * volume's create or open error. */
int zuq_mngt_core_pool_add(zuq_ctx_t ctx, zuq_uuid_t uuid, uint8_t type);

/* Unpools and destroys the volume. */
void zuq_mngt_core_pool_remove(zuq_ctx_t ctx, zuq_volume_t volume);

/* The first pooled volume of type whose uuid begins with the given one;
 * NULL for none or an empty uuid. Not locked: callers keep it apart from
 * add, remove and the context's teardown. */
zuq_volume_t zuq_mngt_core_pool_lookup(zuq_ctx_t ctx, zuq_uuid_t uuid, zuq_volume_type_t type);

/* Visitors run under the context lock, which is recursive. */
int zuq_mngt_core_pool_visit(zuq_ctx_t ctx, zuq_mngt_core_pool_visitor_t visitor,
                             void *visitor_ctx);

int zuq_mngt_core_pool_get_count(zuq_ctx_t ctx);

/* ---- the life of a cache: start and stop ----
 * Start is the one management call made before the cache exists, so no
 * management lock is held for it. */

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

#endif /* ZUQ_MNGT_H */
