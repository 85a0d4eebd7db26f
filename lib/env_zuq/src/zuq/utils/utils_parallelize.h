/* Parallel jobs: one pass split into shards, each an internal request on
 * one of the cache's queues, so that the host's queue threads share it. The
 * finish callback runs once, after every shard's handler has returned, with
 * the first non-zero shard result. */
#ifndef UTILS_PARALLELIZE_H
#define UTILS_PARALLELIZE_H

#include "zuq/zuq_types.h"

#define ZUQ_PARALLELIZE_ALIGNMENT 64

typedef struct zuq_parallelize *zuq_parallelize_t;

/* Does the whole work of one shard before returning: 0 or a negative
 * error. Shards may run at the same time on different threads. */
typedef int (*zuq_parallelize_handle_t)(zuq_parallelize_t parallelize, void *priv,
                                        unsigned int shard_id, unsigned int shards_cnt);

typedef void (*zuq_parallelize_finish_t)(zuq_parallelize_t parallelize, void *priv, int error);

/* shards_cnt 0 means one shard per queue. 0, -ZUQ_ERR_NO_MEM, or
 * -ZUQ_ERR_INVAL on a cache without a management queue or without queues;
 * on failure nothing is left allocated. */
int zuq_parallelize_create(zuq_parallelize_t *parallelize, zuq_cache_t cache,
                           unsigned int shards_cnt, uint32_t priv_size,
                           zuq_parallelize_handle_t handle, zuq_parallelize_finish_t finish);

/* Queues every shard; none runs inside the call. A job is run once. */
void zuq_parallelize_run(zuq_parallelize_t parallelize);

void zuq_parallelize_destroy(zuq_parallelize_t parallelize);

void *zuq_parallelize_get_priv(zuq_parallelize_t parallelize);

void zuq_parallelize_set_priv(zuq_parallelize_t parallelize, void *priv);

#endif /* UTILS_PARALLELIZE_H */
