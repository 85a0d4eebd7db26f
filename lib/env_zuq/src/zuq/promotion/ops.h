/* The table of promotion policy types. Every slot but the name may be
 * empty; the dispatch then applies its default. */
#ifndef PROMOTION_OPS_H
#define PROMOTION_OPS_H

#include "promotion/promotion.h"

struct promotion_policy_ops {
	const char *name;
	/* Writes the type's default parameters into its block. */
	void (*setup)(zuq_cache_t cache);
	int (*init)(zuq_cache_t cache);
	void (*deinit)(zuq_promotion_policy_t policy);
	int (*set_param)(zuq_cache_t cache, uint8_t param_id, uint32_t value);
	int (*get_param)(zuq_cache_t cache, uint8_t param_id, uint32_t *value);
	void (*req_purge)(zuq_promotion_policy_t policy, struct zuq_request *req);
	bool (*req_should_promote)(zuq_promotion_policy_t policy, struct zuq_request *req);
};

extern const struct promotion_policy_ops zuq_promotion_policies[zuq_promotion_max];

#endif /* PROMOTION_OPS_H */
