/* Run-time check of the metadata lock order, for debug and test builds.
 *
 * With ZUQ_LOCK_CHECK defined every thread keeps a record of the blocking
 * metadata locks it holds, and each wait is checked against it before the
 * thread blocks, so an order that could deadlock fails at once, in whatever
 * test exercises it, instead of hanging once in a while. Without it every
 * call below is an empty inline.
 *
 * The order, outermost first: one global shard for read or all four for
 * write (exclusive access); hash buckets, ascending; one collision page; LRU
 * lists, ascending; the policies' own locks. A thread that holds a lock may
 * wait only for a lock of an inner class, or for a later bucket or LRU list
 * of the same lock set. Try-locks never wait and are only recorded. */
#ifndef ZUQ_LOCK_CHECK_H
#define ZUQ_LOCK_CHECK_H

#include "zuq_env.h"

enum zuq_lock_class {
	zuq_lock_class_shard = 0,
	zuq_lock_class_bucket,
	zuq_lock_class_collision,
	zuq_lock_class_lru,
	/* Cleaning and promotion policies' own locks; set is the lock itself. */
	zuq_lock_class_policy,
	zuq_lock_class_max,
};

#ifdef ZUQ_LOCK_CHECK

/* Indexes first..last (inclusive) of one class of the lock set 'set'. */
void zuq_lock_check_wait(enum zuq_lock_class cls, const void *set, uint32_t first, uint32_t last);

void zuq_lock_check_acquired(enum zuq_lock_class cls, const void *set, uint32_t first,
                             uint32_t last, int rw);

/* Exclusive access (shards 0..3 for write) may end on another thread than
 * the one that began it: management holds it across asynchronous steps.
 * Until it ends it stays on the record of the thread that began it, which
 * therefore may not wait for a shard meanwhile: if that thread also ran the
 * step that ends it, it would wait forever. Every other hold must be
 * released by the thread that took it. */
void zuq_lock_check_released(enum zuq_lock_class cls, const void *set, uint32_t first,
                             uint32_t last, int rw);

/* Before anything that may run a request inline in this thread. */
void zuq_lock_check_none_held(const char *what);

/* How many holds this thread has on index idx of the set's class. */
uint32_t zuq_lock_check_held(enum zuq_lock_class cls, const void *set, uint32_t idx);

#else

static inline void zuq_lock_check_wait(enum zuq_lock_class, const void *, uint32_t, uint32_t) {}

static inline void zuq_lock_check_acquired(enum zuq_lock_class, const void *, uint32_t, uint32_t,
                                           int)
{
}

static inline void zuq_lock_check_released(enum zuq_lock_class, const void *, uint32_t, uint32_t,
                                           int)
{
}

static inline void zuq_lock_check_none_held(const char *) {}

#endif

#endif /* ZUQ_LOCK_CHECK_H */
