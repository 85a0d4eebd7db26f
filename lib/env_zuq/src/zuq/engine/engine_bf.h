/* Backfill: writes a miss's copy of the core data into the cache after the
 * submitter has been completed, with a throttle on how many may wait. */
#ifndef ENGINE_BF_H
#define ENGINE_BF_H

struct zuq_request;

/* The request holds the write locks of its lines and its copy buffer; it
 * has been completed. */
void zuq_engine_backfill(struct zuq_request *req);

#endif /* ENGINE_BF_H */
