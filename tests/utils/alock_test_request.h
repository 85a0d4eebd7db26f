/* The request record as the entry-lock tests see it. */
#ifndef ALOCK_TEST_REQUEST_H
#define ALOCK_TEST_REQUEST_H

#include "utils/utils_alock.h"
#include "zuq_request.h"

#endif /* ALOCK_TEST_REQUEST_H */
