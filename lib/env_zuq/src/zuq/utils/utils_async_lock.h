/* Reader/writer lock that never blocks a thread: a request is granted at
 * once or queued, and learns the outcome through its waiter's completion.
 * Waiters are served strictly in arrival order. */
#ifndef UTILS_ASYNC_LOCK_H
#define UTILS_ASYNC_LOCK_H

#include "zuq_env.h"

struct zuq_async_lock {
	struct list_head waiters; /* oldest at the head */
	env_spinlock waiters_lock;
	uint32_t rd;
	uint32_t wr;
	uint32_t waiter_priv_size;
};

typedef struct zuq_async_lock *zuq_async_lock_t;

typedef struct zuq_async_lock_waiter *zuq_async_lock_waiter_t;

/* error is 0 when the lock is now held, -ZUQ_ERR_NO_LOCK when the lock was
 * torn down meanwhile (then the lock must not be touched). The completion
 * must not free the waiter nor use it after returning. */
typedef void (*zuq_async_lock_end_t)(zuq_async_lock_waiter_t waiter, int error);

/* 0, or the spinlock initialisation's non-zero result. */
int zuq_async_lock_init(struct zuq_async_lock *lock, uint32_t waiter_priv_size);

/* Fails every queued waiter; holders are not examined. */
void zuq_async_lock_deinit(struct zuq_async_lock *lock);

/* Fails every waiter queued now, with -ZUQ_ERR_NO_LOCK, and leaves the lock
 * working for its holders and for later requests. */
void zuq_async_lock_fail_waiters(struct zuq_async_lock *lock);

/* NULL when memory is short. The private area is not zero-filled. */
zuq_async_lock_waiter_t zuq_async_lock_new_waiter(struct zuq_async_lock *lock,
                                                  zuq_async_lock_end_t cmpl);

zuq_async_lock_t zuq_async_lock_waiter_get_lock(zuq_async_lock_waiter_t waiter);

void *zuq_async_lock_waiter_get_priv(zuq_async_lock_waiter_t waiter);

/* The waiter belongs to the lock from here on; an immediate grant runs the
 * completion before these return. */
void zuq_async_lock(zuq_async_lock_waiter_t waiter);
void zuq_async_read_lock(zuq_async_lock_waiter_t waiter);

/* 0, or -ZUQ_ERR_NO_LOCK when the lock cannot be taken at once. */
int zuq_async_trylock(struct zuq_async_lock *lock);
int zuq_async_read_trylock(struct zuq_async_lock *lock);

void zuq_async_unlock(struct zuq_async_lock *lock);
void zuq_async_read_unlock(struct zuq_async_lock *lock);

bool zuq_async_is_locked(struct zuq_async_lock *lock);

#endif /* UTILS_ASYNC_LOCK_H */
