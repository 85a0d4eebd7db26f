/* Write-around: a write that finds all its data cached is written through,
 * any other goes past the cache to the core. */
#ifndef ENGINE_WA_H
#define ENGINE_WA_H

struct zuq_request;

/* Always 0. */
int zuq_write_wa(struct zuq_request *req);

#endif /* ENGINE_WA_H */
