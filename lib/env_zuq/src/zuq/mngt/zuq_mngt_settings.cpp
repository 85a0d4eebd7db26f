/* Settings of a running cache and of its cores, changed at once in memory;
 * those of the superblock and the core records reach the device with the
 * next superblock write. */
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "metadata/metadata_superblock.h"
#include "promotion/promotion.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_seq_cutoff.h"

namespace
{

// Indexed by the policy value, so the order of the names has to follow the order of the policies;
// the assertion below checks only their number.
constexpr const char *_zuq_seq_cutoff_policy_names[] = {"always", "full", "never"};

static_assert(ARRAY_SIZE(_zuq_seq_cutoff_policy_names) == zuq_seq_cutoff_policy_max);

// NULL for a value beyond the last policy, so that the table is not read out of bounds.
const char *_cache_mngt_seq_cutoff_policy_get_name(uint32_t policy)
{
	if (policy >= zuq_seq_cutoff_policy_max)
		return NULL;

	return _zuq_seq_cutoff_policy_names[policy];
}

const char *_bool_name(bool value)
{
	return value ? "true" : "false";
}

/* ---- cache mode ---- */

void _cache_mngt_update_initial_dirty_clines(zuq_cache_t cache)
{
	zuq_core_t core;
	zuq_core_id_t core_id;

	// Takes a snapshot of each core's dirty line count as it stands when lazy writing ends. The
	// live counter goes on changing after this, the snapshot stays until the next such switch.
	for_each_core(cache, core, core_id)
	{
		env_atomic_set(&core->runtime_meta->initial_dirty_clines,
		               env_atomic_read(&core->runtime_meta->dirty_clines));
	}
}

int _cache_mngt_set_cache_mode(zuq_cache_t cache, zuq_cache_mode_t mode)
{
	zuq_cache_mode_t old = cache->conf_meta->cache_mode;

	// Setting the mode already in force succeeds without touching the snapshots of the dirty
	// counts.
	if (mode == old) {
		zuq_cache_log(cache, log_info, "Cache mode '%s' is already set\n",
		              zuq_get_io_iface_name(mode));
		return 0;
	}

	/* Requests read the mode without a lock while it changes. */
	__atomic_store_n(&cache->conf_meta->cache_mode, mode, __ATOMIC_RELAXED);

	// Only a switch away from lazy writes takes the snapshot. From wb to wo both modes have lazy
	// writes, so the recorded counts stay as they were. It runs after the store, so the counts are
	// read with the new mode already set.
	if (zuq_mngt_cache_mode_has_lazy_write(old) && !zuq_mngt_cache_mode_has_lazy_write(mode))
		_cache_mngt_update_initial_dirty_clines(cache);

	zuq_cache_log(cache, log_info, "Changing cache mode from '%s' to '%s' successful\n",
	              zuq_get_io_iface_name(old), zuq_get_io_iface_name(mode));
	return 0;
}

/* ---- sequential cutoff of one core ---- */

int _cache_mngt_set_core_seq_cutoff_threshold(zuq_core_t core, void *cntx)
{
	// The value comes through a void pointer because this function has the visitor's signature:
	// the same code serves a single core and the walk over all cores.
	uint32_t threshold = *(uint32_t *)cntx;
	uint32_t old = zuq_core_get_seq_cutoff_threshold(core);

	// Both bounds are accepted values. The check comes before the comparison with the current
	// value, so an out of range threshold is refused whatever the core holds now.
	if (threshold < ZUQ_SEQ_CUTOFF_MIN_THRESHOLD || threshold > ZUQ_SEQ_CUTOFF_MAX_THRESHOLD) {
		zuq_core_log(core, log_info, "Invalid sequential cutoff threshold!\n");
		return -ZUQ_ERR_INVAL;
	}

	if (threshold == old) {
		zuq_core_log(core, log_info,
		             "Sequential cutoff threshold %u bytes is already set\n", threshold);
		return 0;
	}

	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, (int)threshold);
	zuq_core_log(core, log_info,
	             "Changing sequential cutoff threshold from %u to %u bytes successful\n", old,
	             threshold);
	return 0;
}

// Expects cntx to point at a uint32_t, not at the enum, so callers first copy the policy into a
// variable of that type. Setting the current policy again changes nothing and returns 0.
int _cache_mngt_set_core_seq_cutoff_policy(zuq_core_t core, void *cntx)
{
	uint32_t policy = *(uint32_t *)cntx;
	uint32_t old = zuq_core_get_seq_cutoff_policy(core);

	if (policy == old) {
		zuq_core_log(core, log_info, "Sequential cutoff policy %s is already set\n",
		             _cache_mngt_seq_cutoff_policy_get_name(policy));
		return 0;
	}

	// Policies count from 0, so the first refused value is zuq_seq_cutoff_policy_max itself. A
	// refused value leaves the core's policy as it was.
	if (policy >= zuq_seq_cutoff_policy_max) {
		zuq_core_log(core, log_info, "Wrong sequential cutoff policy!\n");
		return -ZUQ_ERR_INVAL;
	}

	env_atomic_set(&core->conf_meta->seq_cutoff_policy, (int)policy);
	zuq_core_log(core, log_info, "Changing sequential cutoff policy from %s to %s\n",
	             _cache_mngt_seq_cutoff_policy_get_name(old),
	             _cache_mngt_seq_cutoff_policy_get_name(policy));
	return 0;
}

// Works like the threshold setter: the range first, with both bounds accepted, then a quiet
// success when the count is already set, and only then the store.
int _cache_mngt_set_core_seq_cutoff_promo_count(zuq_core_t core, void *cntx)
{
	uint32_t count = *(uint32_t *)cntx;
	uint32_t old = zuq_core_get_seq_cutoff_promotion_count(core);

	if (count < ZUQ_SEQ_CUTOFF_MIN_PROMOTION_COUNT ||
	    count > ZUQ_SEQ_CUTOFF_MAX_PROMOTION_COUNT) {
		zuq_core_log(core, log_info, "Invalid sequential cutoff promotion count!\n");
		return -ZUQ_ERR_INVAL;
	}

	if (count == old) {
		zuq_core_log(core, log_info,
		             "Sequential cutoff promotion count %u is already set\n", count);
		return 0;
	}

	env_atomic_set(&core->conf_meta->seq_cutoff_promo_count, (int)count);
	zuq_core_log(core, log_info,
	             "Changing sequential cutoff promotion count from %u to %u successful\n", old,
	             count);
	return 0;
}

// Here cntx points at a bool, unlike in the other three setters, which read a uint32_t. Passing a
// pointer of the wrong type compiles without a warning, as it goes through void.
int _cache_mngt_set_core_seq_cutoff_promote_on_threshold(zuq_core_t core, void *cntx)
{
	bool promote = *(bool *)cntx;
	bool old = zuq_core_get_seq_cutoff_promote_on_threshold(core);

	if (promote == old) {
		zuq_core_log(core, log_info,
		             "Sequential cutoff promote on threshold is already set to %s\n",
		             _bool_name(promote));
		return 0;
	}

	// Kept as an integer atomic, so the flag is stored as exactly 1 or 0.
	env_atomic_set(&core->conf_meta->seq_cutoff_promote_on_threshold, promote ? 1 : 0);
	zuq_core_log(core, log_info,
	             "Changing sequential cutoff promote on threshold from %s to %s successful\n",
	             _bool_name(old), _bool_name(promote));
	return 0;
}

// Way to a single core: standby is refused before the setter runs, so the setters themselves need
// no state check. The setter's result goes back to the caller unchanged.
int _cache_mngt_set_core(zuq_core_t core, zuq_core_visitor_t setter, void *value)
{
	ENV_BUG_ON(!core);

	if (zuq_cache_is_standby(zuq_core_get_cache(core)))
		return -ZUQ_ERR_CACHE_STANDBY;

	return setter(core, value);
}

/* Opened cores in id order; the first refusal ends the walk, leaving the
 * cores before it changed. Inactive cores are left alone. */
int _cache_mngt_set_all(zuq_cache_t cache, zuq_core_visitor_t setter, void *value)
{
	ENV_BUG_ON(!cache);

	return zuq_core_visit(cache, setter, value, true);
}

/* Checks of every getter; then the value may be read. */
int _cache_mngt_core_get_check(zuq_core_t core, const void *out)
{
	ENV_BUG_ON(!core);
	ENV_BUG_ON(!out);

	// On an error the getters return without writing to out, so the caller's variable keeps its
	// old value.
	return zuq_cache_is_standby(zuq_core_get_cache(core)) ? -ZUQ_ERR_CACHE_STANDBY : 0;
}

} // namespace

// Counts wb and wo as lazy. The mode change asks this for both the old and the new mode to notice
// when lazy writing ends.
bool zuq_mngt_cache_mode_has_lazy_write(zuq_cache_mode_t mode)
{
	return mode == zuq_cache_mode_wb || mode == zuq_cache_mode_wo;
}

int zuq_mngt_cache_set_mode(zuq_cache_t cache, zuq_cache_mode_t mode)
{
	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	// The cast lets one comparison refuse both ends of the range: a value of -1 becomes 4294967295
	// and is over the limit too.
	if ((unsigned)mode >= zuq_cache_mode_max) {
		zuq_cache_log(cache, log_err, "Cache mode %u is invalid\n", (unsigned)mode);
		return -ZUQ_ERR_INVAL;
	}

	return _cache_mngt_set_cache_mode(cache, mode);
}

/* ---- promotion ---- */

int zuq_mngt_cache_promotion_set_policy(zuq_cache_t cache, zuq_promotion_t type)
{
	int result;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	/* The policy object lives with the device; without one there is no
	 * policy to switch, and recording the type alone would let a later
	 * attach start a policy nobody asked of it. */
	if (!cache->promotion_policy)
		return -ZUQ_ERR_INVAL;

	// Exclusive access keeps the switch apart from the getters below, which read the policy type
	// and its parameters under shared access to the same lock.
	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	result = zuq_promotion_set_policy(cache->promotion_policy, type);
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	return result;
}

// Reads the type from the configuration and not from the policy object, so it needs no check that
// the object exists.
int zuq_mngt_cache_promotion_get_policy(zuq_cache_t cache, zuq_promotion_t *type)
{
	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!type);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	zuq_metadata_start_shared_access(&cache->metadata.lock, 0);
	*type = cache->conf_meta->promotion_policy_type;
	zuq_metadata_end_shared_access(&cache->metadata.lock, 0);

	return 0;
}

// Goes by the cache and a policy type rather than by the policy object, so unlike the policy
// switch it does not ask for one. The type, the parameter id and the value are passed on
// unchecked; the answer of the promotion code is what the caller gets.
int zuq_mngt_cache_promotion_set_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                                       uint32_t param_value)
{
	int result;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	result = zuq_promotion_set_param(cache, type, param_id, param_value);
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	return result;
}

int zuq_mngt_cache_promotion_get_param(zuq_cache_t cache, zuq_promotion_t type, uint8_t param_id,
                                       uint32_t *param_value)
{
	int result;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!param_value);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	// Shared access is enough for reading, yet still keeps out a parameter change, which takes the
	// lock exclusively.
	zuq_metadata_start_shared_access(&cache->metadata.lock, 0);
	result = zuq_promotion_get_param(cache, type, param_id, param_value);
	zuq_metadata_end_shared_access(&cache->metadata.lock, 0);

	return result;
}

/* ---- fallback pass-through ---- */

int zuq_mngt_cache_reset_fallback_pt_error_counter(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	// Asked while the counter still has its old value, so that the message is logged only if the
	// pass-through was on before the reset.
	if (zuq_fallback_pt_is_on(cache))
		zuq_cache_log(cache, log_info, "Fallback Pass Through inactive\n");

	env_atomic_set(&cache->fallback_pt_error_counter, 0);
	return 0;
}

int zuq_mngt_cache_set_fallback_pt_error_threshold(zuq_cache_t cache, uint32_t new_threshold)
{
	bool old_status, new_status;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	// The maximum itself is allowed. A refused threshold leaves the old one in force and logs
	// nothing.
	if (new_threshold > ZUQ_CACHE_FALLBACK_PT_MAX_ERROR_THRESHOLD)
		return -ZUQ_ERR_INVAL;

	// The status is asked on both sides of the assignment, because a new threshold can switch the
	// pass-through on or off while the error counter stays the same. A message appears only when
	// the two answers differ.
	old_status = zuq_fallback_pt_is_on(cache);
	cache->fallback_pt_error_threshold = new_threshold;
	new_status = zuq_fallback_pt_is_on(cache);

	if (old_status != new_status) {
		if (new_status)
			zuq_cache_log(cache, log_info,
			              "Error threshold reached. Fallback Pass Through activated\n");
		else
			zuq_cache_log(cache, log_info, "Fallback Pass Through inactive\n");
	}

	return 0;
}

int zuq_mngt_cache_get_fallback_pt_error_threshold(zuq_cache_t cache, uint32_t *threshold)
{
	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!threshold);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	*threshold = cache->fallback_pt_error_threshold;
	return 0;
}

/* ---- sequential cutoff ---- */

int zuq_mngt_core_set_seq_cutoff_threshold(zuq_core_t core, uint32_t thresh)
{
	// The setter reads the value before this call returns, so a pointer to the parameter is good
	// enough.
	return _cache_mngt_set_core(core, _cache_mngt_set_core_seq_cutoff_threshold, &thresh);
}

int zuq_mngt_core_set_seq_cutoff_threshold_all(zuq_cache_t cache, uint32_t thresh)
{
	// The range is checked in the setter, once per core. An invalid threshold is therefore refused
	// by the first core visited, and no core is changed.
	return _cache_mngt_set_all(cache, _cache_mngt_set_core_seq_cutoff_threshold, &thresh);
}

int zuq_mngt_core_get_seq_cutoff_threshold(zuq_core_t core, uint32_t *thresh)
{
	// The check also covers the output pointer, so it has to come before the value is written.
	int result = _cache_mngt_core_get_check(core, thresh);

	if (!result)
		*thresh = zuq_core_get_seq_cutoff_threshold(core);
	return result;
}

int zuq_mngt_core_set_seq_cutoff_policy(zuq_core_t core, zuq_seq_cutoff_policy policy)
{
	// The setter reads a uint32_t, hence the copy. A negative policy becomes a large number here
	// and fails the range check.
	uint32_t value = (uint32_t)policy;

	return _cache_mngt_set_core(core, _cache_mngt_set_core_seq_cutoff_policy, &value);
}

int zuq_mngt_core_set_seq_cutoff_policy_all(zuq_cache_t cache, zuq_seq_cutoff_policy policy)
{
	// Copied for the same reason as in the single core call; the one variable serves the whole
	// walk.
	uint32_t value = (uint32_t)policy;

	return _cache_mngt_set_all(cache, _cache_mngt_set_core_seq_cutoff_policy, &value);
}

int zuq_mngt_core_get_seq_cutoff_policy(zuq_core_t core, zuq_seq_cutoff_policy *policy)
{
	int result = _cache_mngt_core_get_check(core, policy);

	if (!result)
		*policy = zuq_core_get_seq_cutoff_policy(core);
	return result;
}

int zuq_mngt_core_set_seq_cutoff_promotion_count(zuq_core_t core, uint32_t count)
{
	// The range is not checked here but in the setter, after the standby check, so a standby cache
	// reports its state even for an invalid count.
	return _cache_mngt_set_core(core, _cache_mngt_set_core_seq_cutoff_promo_count, &count);
}

int zuq_mngt_core_set_seq_cutoff_promotion_count_all(zuq_cache_t cache, uint32_t count)
{
	return _cache_mngt_set_all(cache, _cache_mngt_set_core_seq_cutoff_promo_count, &count);
}

int zuq_mngt_core_get_seq_cutoff_promotion_count(zuq_core_t core, uint32_t *count)
{
	int result = _cache_mngt_core_get_check(core, count);

	if (!result)
		*count = zuq_core_get_seq_cutoff_promotion_count(core);
	return result;
}

int zuq_mngt_core_set_seq_cutoff_promote_on_threshold(zuq_core_t core, bool promote)
{
	// The setter reads a bool, so the parameter is passed by its address without a copy into a
	// uint32_t.
	return _cache_mngt_set_core(core, _cache_mngt_set_core_seq_cutoff_promote_on_threshold,
	                            &promote);
}

int zuq_mngt_core_set_seq_cutoff_promote_on_threshold_all(zuq_cache_t cache, bool promote)
{
	// No value of a bool can be refused, so the setter returns 0 for each core it is called on.
	return _cache_mngt_set_all(cache, _cache_mngt_set_core_seq_cutoff_promote_on_threshold,
	                           &promote);
}

int zuq_mngt_core_get_seq_cutoff_promote_on_threshold(zuq_core_t core, bool *promote)
{
	int result = _cache_mngt_core_get_check(core, promote);

	if (!result)
		*promote = zuq_core_get_seq_cutoff_promote_on_threshold(core);
	return result;
}
