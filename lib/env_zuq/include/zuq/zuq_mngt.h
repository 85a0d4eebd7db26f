/* Cache management: references to caches, the management lock and the
 * registry of a context's caches.
 *
 * The host holds a cache's management lock around every management call,
 * the write side for changes and the read side for queries; management
 * operations never take it themselves. */
#ifndef ZUQ_MNGT_H
#define ZUQ_MNGT_H

#include "zuq_types.h"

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

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_MNGT_H */
