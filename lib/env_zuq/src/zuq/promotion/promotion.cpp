/* The promotion policy table and its dispatch. */
#include "promotion/promotion.h"

#include "metadata/metadata_superblock.h"
#include "promotion/nhit/nhit.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"

namespace
{

/* A type stored in the superblock or in the object was checked when it
 * was stored. */
const struct promotion_policy_ops *_ops(zuq_promotion_t type)
{
	// The unsigned cast lets one compare catch both ends of the range: a type of -1 becomes
	// 4294967295 and stops here instead of indexing before the table.
	ENV_BUG_ON((uint32_t)type >= zuq_promotion_max);
	return &zuq_promotion_policies[type];
}

/* A type from the host. */
bool _type_is_valid(zuq_promotion_t type)
{
	// Host input must pass this test before it reaches _ops, which treats a bad type as fatal;
	// callers turn false into -ZUQ_ERR_INVAL.
	return (uint32_t)type < zuq_promotion_max;
}

} // namespace

/* Indexed by zuq_promotion_t. */
const struct promotion_policy_ops zuq_promotion_policies[zuq_promotion_max] = {
        {
                .name = "always",
                .setup = NULL,
                .init = NULL,
                .deinit = NULL,
                .set_param = NULL,
                .get_param = NULL,
                .req_purge = NULL,
                .req_should_promote = NULL,
        },
        {
                .name = "nhit",
                .setup = nhit_setup,
                .init = nhit_init,
                .deinit = nhit_deinit,
                .set_param = nhit_set_param,
                .get_param = nhit_get_param,
                .req_purge = nhit_req_purge,
                .req_should_promote = nhit_req_should_promote,
        },
};

int zuq_promotion_init(zuq_cache_t cache, zuq_promotion_t type)
{
	const struct promotion_policy_ops *ops = _ops(type);
	zuq_promotion_policy_t policy;
	int result = 0;

	policy = static_cast<zuq_promotion_policy_t>(env_vmalloc(sizeof(*policy)));
	if (!policy)
		return -ZUQ_ERR_NO_MEM;

	// The allocation is not cleared, so every field is set by hand; a new field needs its own line
	// here.
	policy->type = type;
	policy->owner = cache;
	policy->config = cache->conf_meta->promotion[type];
	policy->ctx = NULL;
	// Published before the type's init runs, because init receives only the cache and can reach
	// the object through this pointer alone.
	cache->promotion_policy = policy;

	if (ops->init)
		result = ops->init(cache);

	// The type's deinit is not called on this path, so an init that fails has to release whatever
	// it took itself.
	if (result) {
		env_vfree(policy);
		cache->promotion_policy = NULL;
		zuq_cache_log(cache, log_info, "Policy '%s' failed to initialize\n", ops->name);
		return result;
	}

	zuq_cache_log(cache, log_info, "Policy '%s' initialized successfully\n", ops->name);
	return 0;
}

void zuq_promotion_deinit(zuq_promotion_policy_t policy)
{
	const struct promotion_policy_ops *ops = _ops(policy->type);

	// The type goes first, while the object it is handed still exists.
	if (ops->deinit)
		ops->deinit(policy);
	env_vfree(policy);
}

int zuq_promotion_set_policy(zuq_promotion_policy_t policy, zuq_promotion_t type)
{
	zuq_cache_t cache = policy->owner;
	const struct promotion_policy_ops *old_ops, *new_ops;
	int result = 0;

	// Checked before anything changes, so a bad type leaves the current policy running.
	if (!_type_is_valid(type))
		return -ZUQ_ERR_INVAL;

	new_ops = _ops(type);
	// Returning before the teardown keeps the state the running policy has gathered.
	if (type == cache->conf_meta->promotion_policy_type) {
		zuq_cache_log(cache, log_info, "Promotion policy '%s' is already set\n",
		              new_ops->name);
		return 0;
	}

	old_ops = _ops(policy->type);
	// From here the old type cannot be resumed, which is why a later failure falls back to
	// "always" and not to it.
	if (old_ops->deinit)
		old_ops->deinit(policy);

	cache->conf_meta->promotion_policy_type = type;
	policy->type = type;

	if (new_ops->init)
		result = new_ops->init(cache);

	// The "always" row has no init, so the fallback cannot fail. If nhit_init returns an error,
	// both type fields end as zuq_promotion_always and the caller still gets that error.
	if (result) {
		zuq_cache_log(cache, log_err, "Error switching to new promotion policy\n");
		zuq_cache_log(cache, log_err, "Falling back to 'always' promotion policy\n");
		cache->conf_meta->promotion_policy_type = zuq_promotion_always;
		policy->type = zuq_promotion_always;
		return result;
	}

	zuq_cache_log(cache, log_info, "Switched to '%s' promotion policy\n", new_ops->name);
	return 0;
}

int zuq_promotion_set_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                            uint32_t value)
{
	const struct promotion_policy_ops *ops;

	if (!_type_is_valid(type))
		return -ZUQ_ERR_INVAL;
	ops = _ops(type);
	if (!ops->set_param)
		return -ZUQ_ERR_INVAL;
	// Passes the cache and not a policy object, so parameters can be set for a type that is not in
	// force.
	return ops->set_param(cache, param_id, value);
}

int zuq_promotion_get_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                            uint32_t *value)
{
	const struct promotion_policy_ops *ops;

	if (!_type_is_valid(type))
		return -ZUQ_ERR_INVAL;
	ops = _ops(type);
	// On either error *value is left unwritten.
	if (!ops->get_param)
		return -ZUQ_ERR_INVAL;
	return ops->get_param(cache, param_id, value);
}

void zuq_promotion_req_purge(zuq_promotion_policy_t policy, struct zuq_request *req)
{
	const struct promotion_policy_ops *ops = _ops(policy->type);

	if (ops->req_purge)
		ops->req_purge(policy, req);
}

bool zuq_promotion_req_should_promote(zuq_promotion_policy_t policy, struct zuq_request *req)
{
	const struct promotion_policy_ops *ops = _ops(policy->type);

	// An empty slot admits every request; this is all that "always" consists of.
	if (!ops->req_should_promote)
		return true;
	return ops->req_should_promote(policy, req);
}
