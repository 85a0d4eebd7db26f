/* Host flushes on an atomic cache device wait for the requests that write
 * lines taken from other core lines. Until such a write lands, the line's
 * sectors keep the records of what it held before; once a flush has told
 * the host that a write past the cache of that old core line is durable, a
 * crash must not bring the old copy back. */
#ifndef UTILS_REPLACING_H
#define UTILS_REPLACING_H

#include "zuq_env.h"

struct zuq_request;

struct zuq_replacing {
	env_atomic epoch;    /* the generation new requests are counted in */
	env_atomic count[2]; /* requests of the even and the odd generation */
	env_atomic64 parked; /* the flushes waiting, a stack of requests */
};

/* Counts the request in the current generation, once; before it takes a
 * line from another core line. */
void zuq_replacing_begin(struct zuq_request *req);

/* Once the engine is done with the request (its last reference but the
 * host's, or its last put): every write it made has ended. */
void zuq_replacing_end(struct zuq_request *req);

/* Whether every request counted before the flush began has ended. If not,
 * the flush is parked and pushed back to its queue once that may be so. */
bool zuq_replacing_flush_ready(struct zuq_request *flush);

#endif /* UTILS_REPLACING_H */
