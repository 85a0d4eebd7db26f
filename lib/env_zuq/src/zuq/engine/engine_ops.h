/* The ops engine: a host flush of a cached core. */
#ifndef ENGINE_OPS_H
#define ENGINE_OPS_H

struct zuq_request;

/* Flushes the core and the cache volume. Always 0. */
int zuq_engine_ops(struct zuq_request *req);

#endif /* ENGINE_OPS_H */
