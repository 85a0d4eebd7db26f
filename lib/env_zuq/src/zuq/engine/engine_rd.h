/* Generic read: full hits from the cache, misses from the core with a
 * backfill of the cache afterwards. The read engine of write-through,
 * write-back, write-around and write-invalidate modes. */
#ifndef ENGINE_RD_H
#define ENGINE_RD_H

struct zuq_request;

int zuq_read_generic(struct zuq_request *req);

/* The cache reads of a full hit; on a failure the request is read again
 * from the core. The request holds its lines' locks. */
void zuq_read_generic_submit_hit(struct zuq_request *req);

#endif /* ENGINE_RD_H */
