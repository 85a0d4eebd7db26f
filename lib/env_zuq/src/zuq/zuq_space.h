/* Space for a request's missing lines: which partitions give up lines and
 * how many. */
#ifndef ZUQ_SPACE_H
#define ZUQ_SPACE_H

struct zuq_request;

/* Maps a line to every unmapped entry of the request, each left write-locked
 * for it: LOOKUP_REMAPPED when all got one, else LOOKUP_MISS with those that
 * did still mapped and locked. The caller holds the request's shard and
 * buckets for writing; nothing here waits. */
int zuq_space_managment_remap_do(struct zuq_request *req);

#endif /* ZUQ_SPACE_H */
