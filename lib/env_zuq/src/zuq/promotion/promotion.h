/* The promotion policy of a cache: whether a request's misses may enter the
 * cache. */
#ifndef PROMOTION_H
#define PROMOTION_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

typedef struct zuq_promotion_policy *zuq_promotion_policy_t;

struct zuq_promotion_policy {
	zuq_cache_t owner;
	zuq_promotion_t type;
	void *config; /* the type's parameter block in the superblock */
	void *ctx;    /* the type's private state */
};

#endif /* PROMOTION_H */
