/* What every engine uses: the queue operations of requests, the error
 * report of a failed request and its statistics. */
#ifndef ENGINE_COMMON_H
#define ENGINE_COMMON_H

#include "zuq/zuq_types.h"

struct zuq_request;
struct zuq_io_if;

/* With allow_sync the host may run the request inside the push: whoever
 * still needs the request afterwards holds a reference of its own. */
void zuq_engine_push_req_back(struct zuq_request *req, bool allow_sync);
void zuq_engine_push_req_front(struct zuq_request *req, bool allow_sync);

/* Clears the request's error and sets its next step, then pushes it to the
 * front. */
void zuq_engine_push_req_front_if(struct zuq_request *req, const struct zuq_io_if *io_if,
                                  bool allow_sync);

/* The first request of the queue, or NULL. */
struct zuq_request *zuq_engine_pop_req(zuq_queue_t queue);

/* ORs error into the request's error; sub-I/O completions of one request
 * may do so on different threads at once. */
void zuq_engine_req_error_or(struct zuq_request *req, int error);

/* The request's error while its sub-I/Os may still OR into it. */
int zuq_engine_req_error(struct zuq_request *req);

/* Logs the failed request (rate limited); with stop_cache the cache stops
 * serving I/O. */
void zuq_engine_error(struct zuq_request *req, bool stop_cache, const char *msg);

/* The request's bytes in its core's front-volume counters. */
void zuq_engine_update_block_stats(struct zuq_request *req);

#endif /* ENGINE_COMMON_H */
