/* The cleaner service: the host's runs of a cache's cleaning policy, the
 * host's cleaner operations, and the table of policies. */
#include "cleaning/cleaning.h"

#include "cleaning/acp.h"
#include "cleaning/alru.h"
#include "cleaning/cleaning_ops.h"
#include "cleaning/cleaning_priv.h"
#include "cleaning/nop.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_queue_priv.h"

// Lets the host drive a cache's cleaning policy one run at a time. The start, stop and kick calls
// go to the host's operations through the cache's owner, while zuq_cleaner_run does the work on a
// queue the host hands in. A run passes its state checks, takes the management lock, stores the
// queue in the cleaner and enters the current policy through the ops table. The policy finishes
// through zuq_cleaner_run_complete, which undoes those steps and reports the next interval to the
// host's end callback. A run that is turned away reports SLEEP_TIME_MS to the same callback
// instead.
static_assert(sizeof(union cleaning_policy_meta) == ZUQ_CLEANING_POLICY_META_SIZE);
static_assert(sizeof(struct cleaning_policy) == ZUQ_CLEANING_POLICY_SIZE);

/* Indexed by zuq_cleaning_t. */
const struct cleaning_policy_ops cleaning_policy_ops[zuq_cleaning_max] = {
        /* zuq_cleaning_nop */
        {
                .setup = NULL,
                .initialize = NULL,
                .recovery = NULL,
                .deinitialize = NULL,
                .add_core = NULL,
                .remove_core = NULL,
                .init_cache_block = NULL,
                .purge_cache_block = NULL,
                .purge_range = NULL,
                .set_hot_cache_line = NULL,
                .set_cleaning_param = NULL,
                .get_cleaning_param = NULL,
                .perform_cleaning = cleaning_nop_perform_cleaning,
                .name = "nop",
        },
        /* zuq_cleaning_alru */
        {
                .setup = cleaning_policy_alru_setup,
                .initialize = cleaning_policy_alru_initialize,
                .recovery = cleaning_policy_alru_recovery,
                .deinitialize = cleaning_policy_alru_deinitialize,
                .add_core = NULL,
                .remove_core = NULL,
                .init_cache_block = cleaning_policy_alru_init_cache_block,
                .purge_cache_block = cleaning_policy_alru_purge_cache_block,
                .purge_range = cleaning_policy_alru_purge_range,
                .set_hot_cache_line = cleaning_policy_alru_set_hot_cache_line,
                .set_cleaning_param = cleaning_policy_alru_set_cleaning_param,
                .get_cleaning_param = cleaning_policy_alru_get_cleaning_param,
                .perform_cleaning = cleaning_alru_perform_cleaning,
                .name = "alru",
        },
        /* zuq_cleaning_acp */
        {
                .setup = cleaning_policy_acp_setup,
                .initialize = cleaning_policy_acp_initialize,
                .recovery = cleaning_policy_acp_recovery,
                .deinitialize = cleaning_policy_acp_deinitialize,
                .add_core = cleaning_policy_acp_add_core,
                .remove_core = cleaning_policy_acp_remove_core,
                .init_cache_block = cleaning_policy_acp_init_cache_block,
                .purge_cache_block = cleaning_policy_acp_purge_block,
                .purge_range = cleaning_policy_acp_purge_range,
                .set_hot_cache_line = cleaning_policy_acp_set_hot_cache_line,
                .set_cleaning_param = cleaning_policy_acp_set_cleaning_param,
                .get_cleaning_param = cleaning_policy_acp_get_cleaning_param,
                .perform_cleaning = cleaning_policy_acp_perform_cleaning,
                .name = "acp",
        },
};

// Only logs the accepted range; turning the value down is left to the caller.
void cleaning_policy_param_error(zuq_cache_t cache, const char *param_name, uint32_t min,
                                 uint32_t max)
{
	zuq_cache_log(cache, log_err,
	              "Refusing setting flush parameters because parameter %s is not within range "
	              "of <%d-%d>\n",
	              param_name, (int)min, (int)max);
}

int zuq_start_cleaner(zuq_cache_t cache)
{
	return ctx_cleaner_init(cache->owner, &cache->cleaner);
}

void zuq_stop_cleaner(zuq_cache_t cache)
{
	ctx_cleaner_stop(cache->owner, &cache->cleaner);
}

void zuq_kick_cleaner(zuq_cache_t cache)
{
	ctx_cleaner_kick(cache->owner, &cache->cleaner);
}

// Must be set before the first run: zuq_cleaner_run calls it without a null check, even when it
// does no cleaning.
void zuq_cleaner_set_cmpl(zuq_cleaner_t cleaner, zuq_cleaner_end_t fn)
{
	ENV_BUG_ON(!cleaner);
	cleaner->end = fn;
}

void zuq_cleaner_set_priv(zuq_cleaner_t cleaner, void *priv)
{
	ENV_BUG_ON(!cleaner);
	cleaner->priv = priv;
}

void *zuq_cleaner_get_priv(zuq_cleaner_t cleaner)
{
	ENV_BUG_ON(!cleaner);
	return cleaner->priv;
}

// Works only because the cleaner is embedded in struct zuq_cache; a cleaner held anywhere else
// would give a bogus cache pointer.
zuq_cache_t zuq_cleaner_get_cache(zuq_cleaner_t cleaner)
{
	ENV_BUG_ON(!cleaner);
	return container_of(cleaner, struct zuq_cache, cleaner);
}

namespace
{

/* An incomplete cache (a core missing) is cleaned only while an opened
 * core still has dirty data. */
bool _zuq_cleaner_run_check_dirty_inactive(zuq_cache_t cache)
{
	zuq_core_t core;
	zuq_core_id_t id;

	if (!zuq_cache_is_state(cache, zuq_cache_state_incomplete))
		return false;

	// Dirty data on a core that is not opened does not count, so an incomplete cache whose only
	// dirty core is closed is skipped.
	for_each_core(cache, core, id)
	{
		if (core->opened && zuq_mngt_core_is_dirty(core))
			return false;
	}
	return true;
}

void zuq_cleaner_run_complete(zuq_cleaner_t cleaner, uint32_t interval)
{
	zuq_cache_t cache = zuq_cleaner_get_cache(cleaner);
	zuq_queue_t queue = cleaner->io_queue;

	// Cleared while the lock is still held: once it is released, another run may store its own
	// queue here, and a later clear would wipe that.
	cleaner->io_queue = NULL;
	zuq_mngt_cache_unlock(cache);
	zuq_queue_put(queue);
	// Comes last, so the callback finds the lock free and the queue reference dropped.
	cleaner->end(cleaner, interval);
}

} // namespace

void zuq_cleaner_run(zuq_cleaner_t cleaner, zuq_queue_t queue)
{
	zuq_cache_t cache;

	ENV_BUG_ON(!cleaner || !queue);

	cache = zuq_cleaner_get_cache(cleaner);

	// No lock or queue reference is held yet, so these early exits have nothing to undo. The lock
	// test is just a shortcut, as the lock can still be taken before the trylock below.
	if (!zuq_cache_is_state(cache, zuq_cache_state_running) ||
	    zuq_mngt_cache_is_locked(cache)) {
		cleaner->end(cleaner, SLEEP_TIME_MS);
		return;
	}

	if (zuq_cache_is_state(cache, zuq_cache_state_standby)) {
		cleaner->end(cleaner, SLEEP_TIME_MS);
		return;
	}

	// Nonzero means the lock was not obtained. On success it stays held past this function's
	// return if the policy completes later.
	if (zuq_mngt_cache_trylock(cache)) {
		cleaner->end(cleaner, SLEEP_TIME_MS);
		return;
	}

	// The cores are walked under the lock, which has to be dropped by hand here because
	// zuq_cleaner_run_complete is not reached.
	if (_zuq_cleaner_run_check_dirty_inactive(cache)) {
		zuq_mngt_cache_unlock(cache);
		cleaner->end(cleaner, SLEEP_TIME_MS);
		return;
	}

	// Keeps the queue alive until the completion, which drops this reference. Both steps must
	// precede the policy call, since the completion may run inside it, as when the hooks reference
	// is refused.
	zuq_queue_get(queue);
	cleaner->io_queue = queue;
	zuq_cleaning_perform_cleaning(cache, zuq_cleaner_run_complete);
}
