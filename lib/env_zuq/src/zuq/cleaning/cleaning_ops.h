/* The table of cleaning policies and the only way the rest of the engine
 * reaches the current one. The hooks that the I/O path calls hold a
 * reference on the cleaner's counter while they are inside the policy, so
 * that a policy switch, which freezes the counter and waits for it to drain,
 * knows when no hook runs in the old policy any more. */
#ifndef CLEANING_OPS_H
#define CLEANING_OPS_H

#include "cleaning/cleaning.h"
#include "zuq_cache_priv.h"
#include "zuq_env.h"

struct cleaning_policy_ops {
	void (*setup)(zuq_cache_t cache);
	int (*initialize)(zuq_cache_t cache, int init_metadata);
	void (*recovery)(zuq_cache_t cache, zuq_cleaning_recovery_end_t cmpl, void *priv);
	void (*deinitialize)(zuq_cache_t cache);
	int (*add_core)(zuq_cache_t cache, zuq_core_id_t core_id);
	void (*remove_core)(zuq_cache_t cache, zuq_core_id_t core_id);
	void (*init_cache_block)(zuq_cache_t cache, uint32_t cache_line);
	void (*purge_cache_block)(zuq_cache_t cache, uint32_t cache_line);
	int (*purge_range)(zuq_cache_t cache, int core_id, uint64_t start_byte, uint64_t end_byte);
	void (*set_hot_cache_line)(zuq_cache_t cache, uint32_t cache_line);
	int (*set_cleaning_param)(zuq_cache_t cache, uint32_t param_id, uint32_t param_value);
	int (*get_cleaning_param)(zuq_cache_t cache, uint32_t param_id, uint32_t *param_value);
	void (*perform_cleaning)(zuq_cache_t cache, zuq_cleaner_end_t cmpl);
	const char *name;
};

extern const struct cleaning_policy_ops cleaning_policy_ops[zuq_cleaning_max];

static inline const struct cleaning_policy_ops *_zuq_cleaning_ops(zuq_cleaning_t policy)
{
	/* Read as the integer it is: the id may come from a device. */
	ENV_BUG_ON((uint32_t)policy >= zuq_cleaning_max);
	return &cleaning_policy_ops[policy];
}

/* Read only under a hooks reference (or by the switch itself): a switch
 * retires the policy once no reference is held. */
static inline const struct cleaning_policy_ops *_zuq_cleaning_current(zuq_cache_t cache)
{
	return _zuq_cleaning_ops(cache->cleaner.policy);
}

static inline bool _zuq_cleaning_hooks_get(zuq_cache_t cache)
{
	return zuq_refcnt_inc(&cache->cleaner.refcnt) != 0;
}

static inline void _zuq_cleaning_hooks_put(zuq_cache_t cache)
{
	zuq_refcnt_dec(&cache->cleaner.refcnt);
}

static inline void zuq_cleaning_setup(zuq_cache_t cache, zuq_cleaning_t policy)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_ops(policy);

	if (ops->setup)
		ops->setup(cache);
}

static inline int zuq_cleaning_initialize(zuq_cache_t cache, zuq_cleaning_t policy,
                                          int init_metadata)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_ops(policy);

	if (!ops->initialize)
		return 0;
	return ops->initialize(cache, init_metadata);
}

static inline void zuq_cleaning_recovery(zuq_cache_t cache, zuq_cleaning_t policy,
                                         zuq_cleaning_recovery_end_t cmpl, void *priv)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_ops(policy);

	if (!ops->recovery) {
		cmpl(priv, 0);
		return;
	}
	ops->recovery(cache, cmpl, priv);
}

static inline void zuq_cleaning_deinitialize(zuq_cache_t cache)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_current(cache);

	if (ops->deinitialize)
		ops->deinitialize(cache);
}

static inline int zuq_cleaning_add_core(zuq_cache_t cache, zuq_core_id_t core_id)
{
	const struct cleaning_policy_ops *ops;
	int result = 0;

	if (!_zuq_cleaning_hooks_get(cache))
		return -ZUQ_ERR_NO_LOCK;
	ops = _zuq_cleaning_current(cache);
	if (ops->add_core)
		result = ops->add_core(cache, core_id);
	_zuq_cleaning_hooks_put(cache);
	return result;
}

static inline void zuq_cleaning_remove_core(zuq_cache_t cache, zuq_core_id_t core_id)
{
	const struct cleaning_policy_ops *ops;

	if (!_zuq_cleaning_hooks_get(cache))
		return;
	ops = _zuq_cleaning_current(cache);
	if (ops->remove_core)
		ops->remove_core(cache, core_id);
	_zuq_cleaning_hooks_put(cache);
}

static inline void zuq_cleaning_init_cache_block(zuq_cache_t cache, zuq_cache_line_t line)
{
	const struct cleaning_policy_ops *ops;

	if (!_zuq_cleaning_hooks_get(cache))
		return;
	ops = _zuq_cleaning_current(cache);
	if (ops->init_cache_block)
		ops->init_cache_block(cache, line);
	_zuq_cleaning_hooks_put(cache);
}

static inline void zuq_cleaning_purge_cache_block(zuq_cache_t cache, zuq_cache_line_t line)
{
	const struct cleaning_policy_ops *ops;

	if (!_zuq_cleaning_hooks_get(cache))
		return;
	ops = _zuq_cleaning_current(cache);
	if (ops->purge_cache_block)
		ops->purge_cache_block(cache, line);
	_zuq_cleaning_hooks_put(cache);
}

static inline void zuq_cleaning_set_hot_cache_line(zuq_cache_t cache, zuq_cache_line_t line)
{
	const struct cleaning_policy_ops *ops;

	if (!_zuq_cleaning_hooks_get(cache))
		return;
	ops = _zuq_cleaning_current(cache);
	if (ops->set_hot_cache_line)
		ops->set_hot_cache_line(cache, line);
	_zuq_cleaning_hooks_put(cache);
}

static inline int zuq_cleaning_set_param(zuq_cache_t cache, zuq_cleaning_t policy,
                                         uint32_t param_id, uint32_t param_value)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_ops(policy);

	if (!ops->set_cleaning_param)
		return -ZUQ_ERR_INVAL;
	return ops->set_cleaning_param(cache, param_id, param_value);
}

static inline int zuq_cleaning_get_param(zuq_cache_t cache, zuq_cleaning_t policy,
                                         uint32_t param_id, uint32_t *param_value)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_ops(policy);

	if (!ops->get_cleaning_param)
		return -ZUQ_ERR_INVAL;
	return ops->get_cleaning_param(cache, param_id, param_value);
}

/* The reference covers only the policy's call; a completion it makes later
 * runs without it. */
static inline void zuq_cleaning_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl)
{
	const struct cleaning_policy_ops *ops;

	if (!_zuq_cleaning_hooks_get(cache)) {
		cmpl(&cache->cleaner, SLEEP_TIME_MS);
		return;
	}
	ops = _zuq_cleaning_current(cache);
	if (!ops->perform_cleaning) {
		_zuq_cleaning_hooks_put(cache);
		cmpl(&cache->cleaner, SLEEP_TIME_MS);
		return;
	}
	ops->perform_cleaning(cache, cmpl);
	_zuq_cleaning_hooks_put(cache);
}

static inline const char *zuq_cleaning_get_name(zuq_cleaning_t policy)
{
	const struct cleaning_policy_ops *ops = _zuq_cleaning_ops(policy);

	ENV_BUG_ON(!ops->name);
	return ops->name;
}

#endif /* CLEANING_OPS_H */
