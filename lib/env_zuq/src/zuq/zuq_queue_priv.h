/* The queue object. */
#ifndef ZUQ_QUEUE_PRIV_H
#define ZUQ_QUEUE_PRIV_H

#include "zuq/zuq_queue.h"
#include "zuq_env.h"

struct zuq_seq_cutoff;
struct zuq_io;

/* Copy buffers of the queue's read misses kept for reuse, so that a miss
 * in steady state makes no host buffer: up to this many, each of a power
 * of two pages up to the largest. */
#define ZUQ_QUEUE_COPIES_KEPT    4
#define ZUQ_QUEUE_COPY_PAGES_MAX 32

struct zuq_queue {
	zuq_cache_t cache;
	void *priv;
	/* Requests waiting to run, the next first; under io_list_lock. */
	struct list_head io_list;
	/* Rotating counters; only their low bits are used, so they are
	 * relaxed atomics (next_lock_idx, next_lru_idx), moved on without a
	 * locked add: an increment lost to a race only repeats an index. */
	uint32_t lock_idx;
	uint32_t lru_idx;
	struct zuq_seq_cutoff *seq_cutoff;
	struct list_head list; /* in the cache's io_queues */
	const struct zuq_queue_ops *ops;
	env_atomic64 trace_ref_cntr;
	env_atomic trace_stop;
	env_atomic io_no; /* length of io_list, changed under io_list_lock */
	env_atomic ref_count;
	env_spinlock io_list_lock;
	/* Locked (mlocked) buffers; under copies_lock, taken on the submit
	 * side and given back on the completion side. */
	env_spinlock copies_lock;
	uint32_t copies;
	struct {
		ctx_data_t *data;
		uint32_t pages;
	} copy[ZUQ_QUEUE_COPIES_KEPT];
};

/* The value before the increment. */
static inline uint32_t _zuq_queue_next_idx(uint32_t *idx)
{
	std::atomic_ref<uint32_t> ref(*idx);
	uint32_t value = ref.load(std::memory_order_relaxed);

	ref.store(value + 1, std::memory_order_relaxed);
	return value;
}

static inline uint32_t zuq_queue_next_lock_idx(struct zuq_queue *q)
{
	return _zuq_queue_next_idx(&q->lock_idx);
}

static inline uint32_t zuq_queue_next_lru_idx(struct zuq_queue *q)
{
	return _zuq_queue_next_idx(&q->lru_idx);
}

void zuq_queue_get(zuq_queue_t queue);

/* For walks of the cache's queue list: a queue whose count has reached 0 is
 * being unlinked and freed, and is not revived. True when a reference was
 * taken. */
bool zuq_queue_try_get(zuq_queue_t queue);

/* Drops a reference unless it is the last one, whose put stops the queue
 * and may have to come from another thread. True when it was dropped. */
bool zuq_queue_try_put(zuq_queue_t queue);

/* A locked copy buffer of at least pages pages, kept or new (NULL when none
 * can be made); *size gets its pages, for zuq_queue_copy_put. */
ctx_data_t *zuq_queue_copy_get(zuq_queue_t q, uint32_t pages, uint32_t *size);

/* Gives back a buffer of zuq_queue_copy_get, erased: it held host data. */
void zuq_queue_copy_put(zuq_queue_t q, ctx_data_t *data, uint32_t size);

/* Runs requests until none waits; not for the engine's own use. */
void zuq_queue_run(zuq_queue_t q);

/* Runs a popped request through its step; opaque is the request. */
void zuq_io_handle(struct zuq_io *io, void *opaque);

/* After every push: kick_sync when allowed and the host has one, else
 * kick. Exactly one of them is called. */
void zuq_queue_kick(zuq_queue_t queue, bool allow_sync);

#endif /* ZUQ_QUEUE_PRIV_H */
