/* Management of a cache's cleaning policy: switching it while the cache
 * runs, and reading it and the policies' parameters.
 *
 * The switch first freezes the cleaner's counter and waits, off any lock,
 * until no hook is inside the old policy; its second step then retires the
 * old policy and starts the new one under one hold of exclusive metadata
 * access. No shard is held across the hop between the steps: a host that
 * runs I/O and management on one thread would otherwise wait forever for
 * its own I/O, which needs a shard to finish. Lines dirtied between the
 * steps pass the frozen hooks by; the new policy's rebuild, made under
 * exclusive access, finds them. */
#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_common.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"

struct zuq_mngt_cache_set_cleaning_context {
	zuq_pipeline_t pipeline;
	zuq_cache_t cache;
	zuq_cleaning_t new_policy;
	zuq_cleaning_t old_policy;
	zuq_mngt_cache_set_cleaning_policy_end_t cmpl;
	void *priv;
};

namespace
{

bool _zuq_cleaning_id_valid(zuq_cleaning_t type)
{
	return (uint32_t)type < zuq_cleaning_max;
}

void _zuq_mngt_cleaning_deinit_complete(void *priv)
{
	auto *context = static_cast<struct zuq_mngt_cache_set_cleaning_context *>(priv);

	zuq_pipeline_next(context->pipeline);
}

void _zuq_mngt_deinit_clean_policy(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = static_cast<struct zuq_mngt_cache_set_cleaning_context *>(priv);
	zuq_cache_t cache = context->cache;

	(void)pipeline;
	(void)arg;

	/* Every hook skips the policy from here on. */
	zuq_refcnt_freeze(&cache->cleaner.refcnt);
	zuq_refcnt_register_zero_cb(&cache->cleaner.refcnt, _zuq_mngt_cleaning_deinit_complete,
	                            context);
}

void _zuq_mngt_init_clean_policy(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = static_cast<struct zuq_mngt_cache_set_cleaning_context *>(priv);
	zuq_cache_t cache = context->cache;
	zuq_cleaning_t policy = context->new_policy;
	int result;

	(void)arg;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);

	zuq_cleaning_deinitialize(cache);

	result = zuq_cleaning_initialize(cache, policy, 1);
	if (result) {
		zuq_cache_log(cache, log_info,
		              "Failed to initialize %s cleaning policy. Setting %s "
		              "instead\n",
		              zuq_cleaning_get_name(policy),
		              zuq_cleaning_get_name(zuq_cleaning_nop));
		policy = zuq_cleaning_nop;
	} else {
		zuq_cache_log(cache, log_info, "Changing cleaning policy from %s to %s\n",
		              zuq_cleaning_get_name(context->old_policy),
		              zuq_cleaning_get_name(policy));
	}

	__set_cleaning_policy(cache, policy);

	zuq_refcnt_unfreeze(&cache->cleaner.refcnt);
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	ZUQ_PL_NEXT_ON_SUCCESS_RET(pipeline, result);
}

void _zuq_mngt_set_cleaning_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = static_cast<struct zuq_mngt_cache_set_cleaning_context *>(priv);

	context->cmpl(context->priv, error);
	zuq_pipeline_destroy(pipeline);
}

const struct zuq_pipeline_properties _zuq_mngt_cache_set_cleaning_policy = {
        .priv_size = sizeof(struct zuq_mngt_cache_set_cleaning_context),
        .finish = _zuq_mngt_set_cleaning_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_deinit_clean_policy),
                        ZUQ_PL_STEP(_zuq_mngt_init_clean_policy),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

} // namespace

void zuq_mngt_cache_cleaning_set_policy(zuq_cache_t cache, zuq_cleaning_t new_policy,
                                        zuq_mngt_cache_set_cleaning_policy_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_set_cleaning_context *context;
	zuq_pipeline_t pipeline;
	int result;

	ENV_BUG_ON(!cache);

	if (!_zuq_cleaning_id_valid(new_policy)) {
		cmpl(priv, -ZUQ_ERR_INVAL);
		return;
	}

	if (zuq_cache_is_state(cache, zuq_cache_state_standby)) {
		cmpl(priv, -ZUQ_ERR_CACHE_STANDBY);
		return;
	}

	/* A policy lives on the lines of a cache device. */
	if (!zuq_cache_is_device_attached(cache)) {
		cmpl(priv, -ZUQ_ERR_INVAL);
		return;
	}

	if (new_policy == cache->cleaner.policy) {
		zuq_cache_log(cache, log_info, "Cleaning policy %s is already set\n",
		              zuq_cleaning_get_name(new_policy));
		cmpl(priv, 0);
		return;
	}

	if (cache->conf_meta->cleaner_disabled) {
		cmpl(priv, -ZUQ_ERR_CLEANER_DISABLED);
		return;
	}

	result = zuq_pipeline_create(&pipeline, cache, &_zuq_mngt_cache_set_cleaning_policy);
	if (result) {
		cmpl(priv, result);
		return;
	}

	context = static_cast<struct zuq_mngt_cache_set_cleaning_context *>(
	        zuq_pipeline_get_priv(pipeline));
	context->cmpl = cmpl;
	context->cache = cache;
	context->pipeline = pipeline;
	context->new_policy = new_policy;
	context->old_policy = cache->cleaner.policy;
	context->priv = priv;

	zuq_pipeline_next(pipeline);
}

int zuq_mngt_cache_cleaning_get_policy(zuq_cache_t cache, zuq_cleaning_t *type)
{
	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!type);

	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return -ZUQ_ERR_CACHE_STANDBY;

	*type = cache->cleaner.policy;
	return 0;
}

int zuq_mngt_cache_cleaning_set_param(zuq_cache_t cache, zuq_cleaning_t type, uint32_t param_id,
                                      uint32_t param_value)
{
	int result;

	ENV_BUG_ON(!cache);

	if (!_zuq_cleaning_id_valid(type))
		return -ZUQ_ERR_INVAL;

	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return -ZUQ_ERR_CACHE_STANDBY;

	/* Attaching sets every policy's defaults: a value set before would be
	 * lost, and the change kicks a cleaner the host has not started. */
	if (!zuq_cache_is_device_attached(cache))
		return -ZUQ_ERR_INVAL;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	result = zuq_cleaning_set_param(cache, type, param_id, param_value);
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	return result;
}

int zuq_mngt_cache_cleaning_get_param(zuq_cache_t cache, zuq_cleaning_t type, uint32_t param_id,
                                      uint32_t *param_value)
{
	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!param_value);

	if (!_zuq_cleaning_id_valid(type))
		return -ZUQ_ERR_INVAL;

	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return -ZUQ_ERR_CACHE_STANDBY;

	return zuq_cleaning_get_param(cache, type, param_id, param_value);
}
