/* Cache references and the management lock, for the engine's own use. */
#ifndef ZUQ_MNGT_COMMON_H
#define ZUQ_MNGT_COMMON_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_types.h"

struct zuq_async_lock;

typedef void (*zuq_lock_fn_t)(struct zuq_async_lock_waiter *waiter);
typedef int (*zuq_trylock_fn_t)(struct zuq_async_lock *lock);
typedef void (*zuq_unlock_fn_t)(struct zuq_async_lock *lock);

/* The private area of every management-lock waiter. */
struct zuq_mngt_cache_lock_context {
	zuq_cache_t cache;
	zuq_unlock_fn_t unlock_fn; /* undoes the side granted */
	zuq_mngt_cache_lock_end_t cmpl;
	void *priv;
};

/* Whether a reference was taken. */
bool _zuq_mngt_cache_try_get(zuq_cache_t cache);

/* 0 or the lock's initialisation error. */
int zuq_mngt_cache_lock_init(zuq_cache_t cache);

/* Requests still waiting complete with -ZUQ_ERR_NO_LOCK; the lock is
 * destroyed by the cache's last put. */
void zuq_mngt_cache_lock_deinit(zuq_cache_t cache);

/* Records the policy in the superblock and the cleaner; nothing more. */
void __set_cleaning_policy(zuq_cache_t cache, zuq_cleaning_t policy);

#endif /* ZUQ_MNGT_COMMON_H */
