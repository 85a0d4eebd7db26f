/* The promotion policy of a cache: whether a request's misses may enter the
 * cache. One object per cache while a device is attached; its type is one
 * row of the policy table. */
#ifndef PROMOTION_H
#define PROMOTION_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

struct zuq_request;

typedef struct zuq_promotion_policy *zuq_promotion_policy_t;

struct zuq_promotion_policy {
	zuq_cache_t owner;
	zuq_promotion_t type;
	void *config; /* the type's parameter block in the superblock */
	void *ctx;    /* the type's private state */
};

/* The operations of one policy type. Every slot but the name may be empty;
 * the dispatch below then applies its default. */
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

/* Indexed by zuq_promotion_t. */
extern const struct promotion_policy_ops zuq_promotion_policies[zuq_promotion_max];

/* Creates the cache's policy object of a stored, valid type: 0, or
 * -ZUQ_ERR_NO_MEM or the type's error with the cache left without one. */
int zuq_promotion_init(zuq_cache_t cache, zuq_promotion_t type);

void zuq_promotion_deinit(zuq_promotion_policy_t policy);

/* Under exclusive metadata access. A type that fails to start leaves
 * "always" in force and stored, and its error is returned. */
int zuq_promotion_set_policy(zuq_promotion_policy_t policy, zuq_promotion_t type);

/* For the named type, in force or not; -ZUQ_ERR_INVAL for a type that has
 * no parameters or is out of range. */
int zuq_promotion_set_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                            uint32_t value);
int zuq_promotion_get_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                            uint32_t *value);

/* The request's lines were mapped. */
void zuq_promotion_req_purge(zuq_promotion_policy_t policy, struct zuq_request *req);

/* Whether the request's misses may be inserted; asked with the request's
 * buckets held. */
bool zuq_promotion_req_should_promote(zuq_promotion_policy_t policy, struct zuq_request *req);

#endif /* PROMOTION_H */
