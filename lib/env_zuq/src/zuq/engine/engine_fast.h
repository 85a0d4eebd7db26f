/* Fast path: a request already in the cache is served from the
 * submitter's thread without queueing. */
#ifndef ENGINE_FAST_H
#define ENGINE_FAST_H

struct zuq_request;

/* ZUQ_FAST_PATH_YES when the request was taken (also when it then failed,
 * or waits for its locks), ZUQ_FAST_PATH_NO with nothing started. The read
 * takes no request reference: the caller holds the engine's reference on
 * the host I/O, which its completion drops. The write is given a request
 * reference by its caller, as every queued engine is. */
int zuq_read_fast(struct zuq_request *req);
int zuq_write_fast(struct zuq_request *req);

#endif /* ENGINE_FAST_H */
