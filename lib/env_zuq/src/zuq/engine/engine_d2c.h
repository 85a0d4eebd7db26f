/* Direct-to-core: a request served on its core's backing volume alone,
 * without touching the cache. */
#ifndef ENGINE_D2C_H
#define ENGINE_D2C_H

struct zuq_request;

/* A read or write of the request's range. Always 0. */
int zuq_io_d2c(struct zuq_request *req);

/* A host flush: a flush of the core. Always 0. */
int zuq_io_d2c_flush(struct zuq_request *req);

/* A host discard: one discard of the request's whole range on the core.
 * Always 0. */
int zuq_io_d2c_discard(struct zuq_request *req);

#endif /* ENGINE_D2C_H */
