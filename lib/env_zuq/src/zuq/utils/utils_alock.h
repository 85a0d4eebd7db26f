/* Asynchronous reader/writer lock over numbered entries that never blocks
 * its caller: a request asks for all its entries at once and either gets
 * them now or is queued on the busy ones; the thread that grants its last
 * entry calls its completion. Which entries a request needs, and in which
 * order, is the user's, through a table of callbacks. */
#ifndef UTILS_ALOCK_H
#define UTILS_ALOCK_H

#include "zuq_env.h"
#include "zuq/zuq_def.h"

struct zuq_request;
struct zuq_alock;

/* Lock call results; a negative error means nothing is held or queued. */
#define ZUQ_LOCK_ACQUIRED     0
#define ZUQ_LOCK_NOT_ACQUIRED 1

/* Runs on the thread that grants the last entry, inside a waiter-list
 * spinlock, possibly before the lock call has returned: it must only hand
 * the request on (queue it), never run the granted work or touch this lock. */
typedef void (*zuq_req_async_lock_cb)(struct zuq_request *req);

/* Lock-free: take every needed entry or none; ZUQ_LOCK_ACQUIRED or
 * ZUQ_LOCK_NOT_ACQUIRED. */
typedef int (*zuq_cl_lock_fast)(struct zuq_alock *alock, struct zuq_request *req, int rw);

/* Under the lock's mutex: zuq_alock_lock_one_* every needed entry; 0, or
 * -ZUQ_ERR_NO_MEM after undoing every index with
 * zuq_alock_waitlist_remove_entry. */
typedef int (*zuq_cl_lock_slow)(struct zuq_alock *alock, struct zuq_request *req, int rw,
                                zuq_req_async_lock_cb cmpl);

/* The indexes the slow path accounts for: one grant for each it locks, one
 * decrement of its own for each it skips but counts. */
typedef uint32_t (*zuq_cl_lock_get_count)(struct zuq_alock *alock, struct zuq_request *req);

/* The entry that index i of req takes, or ZUQ_ALOCK_NO_ENTRY for an index
 * that takes none. */
#define ZUQ_ALOCK_NO_ENTRY ((zuq_cache_line_t)~0u)
typedef zuq_cache_line_t (*zuq_alock_entry_of_t)(struct zuq_alock *alock, struct zuq_request *req,
                                                 unsigned i);

struct zuq_alock_lock_cbs {
	zuq_cl_lock_fast lock_entries_fast;
	zuq_cl_lock_slow lock_entries_slow;
	zuq_cl_lock_get_count get_entries_count;
};

/* Size of the lock object; a user's own data may follow it at this offset. */
size_t zuq_alock_obj_size(void);

/* Memory taken by a lock of that many entries. */
size_t zuq_alock_size(zuq_cache_line_t num_entries);

/* alock: zero-filled, at least zuq_alock_obj_size() bytes, from
 * env_vzalloc (deinit frees it). 0, or -1 after logging the failure.
 * With uncleared the entries' memory is left as it came (first touched
 * wherever the set-up runs): zuq_alock_init_part for every part, from any
 * threads, then zuq_alock_init_end, before any other use. */
int zuq_alock_init_inplace(struct zuq_alock *alock, zuq_cache_line_t num_entries, const char *name,
                           const struct zuq_alock_lock_cbs *cbs, zuq_cache_t cache,
                           bool uncleared = false);

/* 0, -ZUQ_ERR_NO_MEM, or -1 (nothing is left allocated). */
int zuq_alock_init(struct zuq_alock **self, zuq_cache_line_t num_entries, const char *name,
                   const struct zuq_alock_lock_cbs *cbs, zuq_cache_t cache, bool uncleared = false);

#define ZUQ_ALOCK_PARTS 64

/* Part part (below ZUQ_ALOCK_PARTS) of an uncleared lock's entries. */
void zuq_alock_init_part(struct zuq_alock *alock, unsigned part);

/* Made uncleared, and not yet ended. */
bool zuq_alock_is_uncleared(const struct zuq_alock *alock);

/* After every part: 0, or -1 after logging when a part failed (the lock
 * is then only fit for deinit). Nothing for a lock made cleared. */
int zuq_alock_init_end(struct zuq_alock *alock);

/* Nothing may hold or wait for an entry. NULL does nothing. */
void zuq_alock_deinit(struct zuq_alock **self);

int zuq_alock_lock_rd(struct zuq_alock *alock, struct zuq_request *req, zuq_req_async_lock_cb cmpl);
int zuq_alock_lock_wr(struct zuq_alock *alock, struct zuq_request *req, zuq_req_async_lock_cb cmpl);

/* Lock-free tries of one entry; true when taken. A reader try takes an idle
 * entry only and never joins other readers. */
bool zuq_alock_trylock_entry_wr(struct zuq_alock *alock, zuq_cache_line_t entry);
bool zuq_alock_trylock_entry_rd_idle(struct zuq_alock *alock, zuq_cache_line_t entry);
bool zuq_alock_trylock_one_rd(struct zuq_alock *alock, zuq_cache_line_t entry);

/* For the user's slow path: grants the entry to index idx of req or queues a
 * waiter; false only when no waiter record could be had. */
bool zuq_alock_lock_one_wr(struct zuq_alock *alock, const zuq_cache_line_t entry,
                           zuq_req_async_lock_cb cmpl, struct zuq_request *req, unsigned idx);
bool zuq_alock_lock_one_rd(struct zuq_alock *alock, const zuq_cache_line_t entry,
                           zuq_req_async_lock_cb cmpl, struct zuq_request *req, unsigned idx);

/* The users' fast and slow paths over the entries that entry_of names, in
 * index order, each taking every entry or undoing what it took: the fast
 * path lock-free (ZUQ_LOCK_ACQUIRED or ZUQ_LOCK_NOT_ACQUIRED), the slow
 * path under the lock's mutex (0 or -ZUQ_ERR_NO_MEM). skips_counted: the
 * user's get_entries_count counts the indexes without an entry too. */
int zuq_alock_lock_entries_fast(struct zuq_alock *alock, struct zuq_request *req, int rw,
                                zuq_alock_entry_of_t entry_of);
int zuq_alock_lock_entries_slow(struct zuq_alock *alock, struct zuq_request *req, int rw,
                                zuq_req_async_lock_cb cmpl, zuq_alock_entry_of_t entry_of,
                                bool skips_counted);

/* Release one writer or reader of the entry, handing it over to waiters. */
void zuq_alock_unlock_one_wr(struct zuq_alock *alock, const zuq_cache_line_t entry);
void zuq_alock_unlock_one_rd(struct zuq_alock *alock, const zuq_cache_line_t entry);

/* Undoes index i of req on the entry: releases it if held, else drops the
 * request's queued waiter. */
void zuq_alock_waitlist_remove_entry(struct zuq_alock *alock, struct zuq_request *req,
                                     zuq_cache_line_t entry, unsigned i, int rw);

void zuq_alock_mark_index_locked(struct zuq_alock *alock, struct zuq_request *req, unsigned index,
                                 bool locked);
bool zuq_alock_is_index_locked(struct zuq_alock *alock, struct zuq_request *req, unsigned index);

/* Whether the entry is held or awaited. */
bool zuq_cache_line_is_used(struct zuq_alock *alock, zuq_cache_line_t entry);

bool zuq_alock_waitlist_is_empty(struct zuq_alock *alock, zuq_cache_line_t entry);

/* Requests currently waiting on this lock. */
uint32_t zuq_alock_waitlist_count(struct zuq_alock *alock);

#endif /* UTILS_ALOCK_H */
