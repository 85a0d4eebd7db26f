/* Cache-line locks: one asynchronous entry lock per attached cache device,
 * one entry per cache line. Requests lock all their lines at once and are
 * resumed later when one is busy; eviction, cleaning and core removal only
 * try single lines. Nothing here waits, so these locks stand outside the
 * metadata lock order and may be requested under any metadata lock. */
#ifndef ZUQ_CACHE_LINE_CONCURRENCY_H
#define ZUQ_CACHE_LINE_CONCURRENCY_H

#include "utils/utils_alock.h"
#include "zuq_cache_priv.h"

struct zuq_request;

static inline struct zuq_alock *zuq_cache_line_concurrency(zuq_cache_t cache)
{
	return cache->device->concurrency.cache_line;
}

/* 0; the name's formatting error; -ENOSPC when the waiter pool's name does
 * not fit; or zuq_alock_init's error. uncleared as zuq_alock_init's. */
int zuq_cache_line_concurrency_init(struct zuq_alock **self, uint32_t num_clines, zuq_cache_t cache,
                                    bool uncleared = false);

void zuq_cache_line_concurrency_deinit(struct zuq_alock **self);

/* Memory of the lock for the attached device's lines. */
size_t zuq_cache_line_concurrency_size_of(zuq_cache_t cache);

/* Every map entry that is not a miss; remapped lines are already held for
 * writing by space management. ZUQ_LOCK_ACQUIRED, ZUQ_LOCK_NOT_ACQUIRED
 * (cmpl follows, on the granting thread) or -ZUQ_ERR_NO_MEM with nothing
 * held or queued. */
int zuq_req_async_lock_rd(struct zuq_alock *c, struct zuq_request *req, zuq_req_async_lock_cb cmpl);
int zuq_req_async_lock_wr(struct zuq_alock *c, struct zuq_request *req, zuq_req_async_lock_cb cmpl);

/* Release every line the request holds (marked), remapped ones included. */
void zuq_req_unlock_rd(struct zuq_alock *c, struct zuq_request *req);
void zuq_req_unlock_wr(struct zuq_alock *c, struct zuq_request *req);
void zuq_req_unlock(struct zuq_alock *c, struct zuq_request *req);

/* Single lines; they touch no request's marks. The read try takes an idle
 * line only. */
bool zuq_cache_line_try_lock_rd(struct zuq_alock *c, zuq_cache_line_t line);
bool zuq_cache_line_try_lock_wr(struct zuq_alock *c, zuq_cache_line_t line);
void zuq_cache_line_unlock_rd(struct zuq_alock *c, zuq_cache_line_t line);
void zuq_cache_line_unlock_wr(struct zuq_alock *c, zuq_cache_line_t line);

bool zuq_cache_line_are_waiters(struct zuq_alock *c, zuq_cache_line_t line);

/* Requests currently waiting for cache lines. */
uint32_t zuq_cache_line_concurrency_suspended_no(struct zuq_alock *c);

#endif /* ZUQ_CACHE_LINE_CONCURRENCY_H */
