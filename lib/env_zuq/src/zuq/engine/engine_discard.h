/* Discard of a range on a core's front volume: the cached lines of the
 * range are purged window by window, the cache volume is flushed and the
 * core discards the whole range. */
#ifndef ENGINE_DISCARD_H
#define ENGINE_DISCARD_H

struct zuq_request;

/* Always 0. A read request ends with -ZUQ_ERR_INVAL. */
int zuq_discard(struct zuq_request *req);

#endif /* ENGINE_DISCARD_H */
