/* TEMPORARY, never committed: stand-ins until lru and clean land. */
#ifndef ZUQ_PENDING_H
#define ZUQ_PENDING_H
#include "zuq/zuq_types.h"
#include "zuq/zuq_def.h"
#include "promotion/promotion.h"
struct zuq_part;
void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache);
void zuq_lru_init(zuq_cache_t cache, struct zuq_part *part);
void zuq_lru_populate(zuq_cache_t cache, void (*cmpl)(void *priv, int error), void *priv);
int zuq_promotion_init(zuq_cache_t cache, zuq_promotion_t type);
void zuq_promotion_deinit(zuq_promotion_policy_t policy);
struct zuq_promotion_policy_ops {
	void (*setup)(zuq_cache_t cache);
};
extern const struct zuq_promotion_policy_ops zuq_promotion_policies[zuq_promotion_max];
#endif
