/* Write-back (also the writes of write-only mode): the data goes to the
 * cache alone and its lines become dirty; the cleaner takes it to the core
 * later. */
#ifndef ENGINE_WB_H
#define ENGINE_WB_H

struct zuq_request;

/* Always 0. */
int zuq_write_wb(struct zuq_request *req);

/* The data step, for a request whose lines are mapped and write-locked;
 * the fast path's write enters here. Always 0. */
int zuq_write_wb_do(struct zuq_request *req);

#endif /* ENGINE_WB_H */
