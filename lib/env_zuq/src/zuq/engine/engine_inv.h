/* Invalidation: the tail of a request whose cache or core I/O failed after
 * its lines were mapped or made valid. */
#ifndef ENGINE_INV_H
#define ENGINE_INV_H

struct zuq_request;

/* Purges the request's mapped lines, writes the changed metadata, releases
 * the line locks and drops the engine's reference. The caller holds the
 * request's line locks and has completed it already: nothing here calls
 * the completion. */
void zuq_engine_invalidate(struct zuq_request *req);

#endif /* ENGINE_INV_H */
