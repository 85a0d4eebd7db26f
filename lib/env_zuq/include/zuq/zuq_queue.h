/* Request queues. The engine owns no thread: every request that cannot end
 * in the thread that started it waits on a queue, the queue asks its host to
 * come back (a kick), and the host runs it from a thread of its own with
 * zuq_queue_run_single. */
#ifndef ZUQ_QUEUE_H
#define ZUQ_QUEUE_H

#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host's side of a queue. The engine keeps a pointer to the table: it
 * must outlive the queue. */
struct zuq_queue_ops {
	/* Required. Run the queue later, on a thread of the host's choice;
	 * never inside this call. */
	void (*kick)(zuq_queue_t q);
	/* Optional. The host may run the queue at once, inside this call. */
	void (*kick_sync)(zuq_queue_t q);
	/* Required. Called once, at the last put, before the queue's memory is
	 * released. */
	void (*stop)(zuq_queue_t q);
};

/* A new queue of cache, holding a reference on it. -ZUQ_ERR_INVAL when
 * queue or ops is NULL or ops lacks kick or stop; -ZUQ_ERR_CACHE_NOT_AVAIL
 * when the cache is being removed; -ZUQ_ERR_NO_MEM. Nothing is left behind
 * on failure and *queue is then not written. */
int zuq_queue_create(zuq_cache_t cache, zuq_queue_t *queue, const struct zuq_queue_ops *ops);

/* Drops a reference; the last one calls the host's stop and frees it. */
void zuq_queue_put(zuq_queue_t queue);

/* Runs the first waiting request, if any. Several threads may run one
 * queue at once; each call takes a different request. */
void zuq_queue_run_single(zuq_queue_t q);

void zuq_queue_set_priv(zuq_queue_t q, void *priv);
void *zuq_queue_get_priv(zuq_queue_t q);

/* Requests waiting on the queue; may be stale by the time it returns. */
uint32_t zuq_queue_pending_io(zuq_queue_t q);

zuq_cache_t zuq_queue_get_cache(zuq_queue_t q);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_QUEUE_H */
