/* Write-only read: writes stay in the cache only, so a read that is not a
 * full hit reads the core and then lays the cache's valid sectors over it. */
#ifndef ENGINE_WO_H
#define ENGINE_WO_H

struct zuq_request;

int zuq_read_wo(struct zuq_request *req);

#endif /* ENGINE_WO_H */
