/* Pass-through read: from the core, after any dirty data in the range has
 * been written back to it. */
#ifndef ENGINE_PT_H
#define ENGINE_PT_H

struct zuq_request;

int zuq_read_pt(struct zuq_request *req);

/* The request holds read locks on its mapped lines, or has none mapped. */
int zuq_read_pt_do(struct zuq_request *req);

/* The retry of a read whose cache read failed, queued at the front with
 * its error cleared: it is read from the core under the locks it holds,
 * which keep its lines as they are meanwhile. */
void zuq_engine_push_req_front_pt(struct zuq_request *req);

#endif /* ENGINE_PT_H */
