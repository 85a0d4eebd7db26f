/* The request record as the entry-lock tests see it: the engine's own once
 * it exists, until then a record with just the fields the lock uses (and
 * priv, which the tests use to find their own state). */
#ifndef ALOCK_TEST_REQUEST_H
#define ALOCK_TEST_REQUEST_H

#include "utils/utils_alock.h"

#if __has_include("zuq_request.h")
#include "zuq_request.h"
#else
struct zuq_request {
	env_atomic lock_remaining;
	uint32_t alock_rw;
	uint8_t *alock_status;
	void *priv;
};
#endif

#endif /* ALOCK_TEST_REQUEST_H */
