/* Builds the entry lock over the tests' request record while the engine has
 * none of its own; once it has, the engine library carries the lock. */
#if !__has_include("zuq_request.h")
#define ZUQ_ALOCK_REQUEST_STANDIN 1
#include "alock_test_request.h"
#include "utils/utils_alock.cpp"
#endif
