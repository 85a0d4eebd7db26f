/* Write-through: the data goes to the cache and the core together; the
 * submitter hears the core's result. */
#ifndef ENGINE_WT_H
#define ENGINE_WT_H

struct zuq_request;

/* Always 0; the result reaches the submitter through the completion. */
int zuq_write_wt(struct zuq_request *req);

#endif /* ENGINE_WT_H */
