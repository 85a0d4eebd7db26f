/* Write-invalidate (also pass-through writes, and the writes the caching
 * engines cannot map): the data goes to the core, then the cache's copies
 * of the range are taken out. */
#ifndef ENGINE_WI_H
#define ENGINE_WI_H

struct zuq_request;

/* Always 0; re-entered for the second pass. */
int zuq_write_wi(struct zuq_request *req);

#endif /* ENGINE_WI_H */
