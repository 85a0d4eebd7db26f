/*
 * Takes a cache from creation to a usable device and back. Start builds the object and lists it in
 * the context; attach formats a device for it, load takes over the state stored on one, and stop
 * saves the metadata and unlists the cache. Attach, load and the stop of an attached cache run as
 * pipelines: each step works on a shared private context and either goes to the next step or
 * finishes with an error. Flags in the attach context record what has been obtained, so one
 * handler undoes a partial attach or load. The stop pipeline is made at attach, so stopping needs
 * no allocation.
 */
#include "mngt/zuq_mngt_cache_priv.h"
#include "mngt/zuq_mngt_attach_priv.h"

#include <algorithm>
#include <cstring>

#include "cleaning/cleaning.h"
#include "cleaning/cleaning_ops.h"
#include "utils/utils_cleaner.h"
#include "concurrency/zuq_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "concurrency/zuq_pio_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_check.h"
#include "metadata/metadata_passive_update.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_common.h"
#include "mngt/zuq_mngt_core_priv.h"
#include "mngt/zuq_mngt_io_class.h"
#include "promotion/promotion.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "utils/utils_parallelize.h"
#include "utils/utils_pipeline.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_lru.h"
#include "zuq_queue_priv.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"
#include "zuq_volume_priv.h"

namespace
{

/* Indexed by zuq_cache_mode_t. */
constexpr const char *cache_mode_names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};

// The table is indexed by the mode's value, so a mode added or renumbered without its string has
// to break the build: with the first mode at 0 and the last at 5, six names cover the range.
static_assert(ARRAY_SIZE(cache_mode_names) == zuq_cache_mode_max && zuq_cache_mode_wt == 0 &&
              zuq_cache_mode_wo == 5);

// The none value is not listed, so a start configuration has to name a real size. The attach
// configuration may hold none, and its validation tests for that before it consults this table.
constexpr zuq_cache_line_size_t valid_line_sizes[] = {
        zuq_cache_line_size_4,  zuq_cache_line_size_8,  zuq_cache_line_size_16,
        zuq_cache_line_size_32, zuq_cache_line_size_64,
};

// Settings carried from the start configuration to the two places that use them: zuq_metadata_init
// takes the line size, and _zuq_mngt_cache_init writes the mode and the promotion policy into the
// superblock record.
struct zuq_metadata_init_params {
	zuq_cache_line_size_t line_size;
	zuq_cache_mode_t cache_mode;
	zuq_promotion_t promotion_policy;
};

/* One start: what exists so far, so that a failure undoes exactly that. */
struct zuq_cache_mngt_init_params {
	zuq_ctx_t ctx;
	zuq_cache_t cache;
	// When true, a successful start returns with the cache's management lock still held, and the
	// caller has to release it.
	bool locked;
	struct {
		// Gates the whole undo. _zuq_mngt_init_new_cache cleans up after its own failures and sets
		// this only at its end, so while it is clear the error handler has nothing to release.
		uint8_t cache_alloc : 1;
		uint8_t metadata_inited : 1;
		uint8_t added_to_list : 1;
	} flags;
	struct zuq_metadata_init_params metadata;
};

/* The host writes these fields from C, where any int is a value of the
 * enumeration: read them as the int they are. */
template <typename E> int32_t _zuq_enum_value(const E &field)
{
	int32_t value;

	// The copy below moves exactly four bytes, so an enumeration of another size must not compile.
	static_assert(sizeof(field) == sizeof(value));
	memcpy(&value, &field, sizeof(value));
	return value;
}

bool _zuq_cache_line_size_is_valid(zuq_cache_line_size_t line_size)
{
	// Exact match only: a size between two listed ones is refused, not rounded.
	for (zuq_cache_line_size_t valid : valid_line_sizes) {
		if (line_size == valid)
			return true;
	}

	return false;
}

int _zuq_mngt_cache_validate_cfg(const struct zuq_mngt_cache_config *cfg)
{
	// The length is bounded by the field, so a name without a terminator gives the full size
	// instead of a read past the end. The field has 32 bytes, so names of 1 to 31 characters pass.
	size_t name_len = env_strnlen(cfg->name, ZUQ_CACHE_NAME_SIZE);

	/* A name filling all its bytes would be stored unterminated, and the
	 * superblock of such a cache could not be loaded again. */
	if (name_len == 0 || name_len == ZUQ_CACHE_NAME_SIZE)
		return -ZUQ_ERR_INVAL;

	int32_t cache_mode = _zuq_enum_value(cfg->cache_mode);
	if (cache_mode < zuq_cache_mode_wt || cache_mode >= zuq_cache_mode_max)
		return -ZUQ_ERR_INVALID_CACHE_MODE;

	// The cast folds both ends of the range into one comparison: a negative value such as -1
	// becomes 4294967295 and fails the upper bound.
	if ((uint32_t)_zuq_enum_value(cfg->promotion_policy) >= zuq_promotion_max)
		return -ZUQ_ERR_INVAL;

	if (!_zuq_cache_line_size_is_valid(cfg->cache_line_size))
		return -ZUQ_ERR_INVALID_CACHE_LINE_SIZE;

	// Equal sizes are accepted: with a maximum of 100, an unblock size of 100 passes and 101 is
	// refused.
	if (cfg->backfill.queue_unblock_size > cfg->backfill.max_queue_size)
		return -ZUQ_ERR_INVAL;

	return 0;
}

// Makes the zeroed cache object with its lock, I/O queue state and reference counts, and returns
// with the management lock held. A failure undoes the earlier steps here and leaves the flags
// clear. Success sets cache_alloc, which hands the duty to undo over to
// _zuq_mngt_init_handle_error.
int _zuq_mngt_init_new_cache(struct zuq_cache_mngt_init_params *params)
{
	zuq_cache_t cache = (zuq_cache_t)env_vzalloc(sizeof(*cache));

	if (!cache)
		return -ZUQ_ERR_NO_MEM;

	if (zuq_mngt_cache_lock_init(cache)) {
		env_vfree(cache);
		return -ZUQ_ERR_NO_MEM;
	}

	/* The lock's reference is the cache's first. */
	ENV_BUG_ON(zuq_mngt_cache_trylock(cache));

	/* Ready before the cache is listed: queues may be created on it from
	 * then on. */
	if (zuq_cache_io_queues_init(cache)) {
		zuq_async_lock_deinit(&cache->lock);
		env_vfree(cache);
		return -ZUQ_ERR_NO_MEM;
	}

	/* The start reference, dropped by a successful stop. */
	ENV_BUG_ON(!zuq_refcnt_inc(&cache->refcnt.cache));

	/* No device yet: requests off the management queue go to the cores
	 * until an attach or load opens the metadata to them. */
	zuq_refcnt_split_freeze(&cache->refcnt.metadata);

	// The object was zeroed, so without this the last access would seem to date from tick zero.
	env_atomic_set(&cache->last_access_ms, (int)env_ticks_to_msecs(env_get_tick_count()));
	// Stays set while the cache has no device. _zuq_mngt_cache_set_valid clears it after an attach
	// or load, and _zuq_mngt_cache_set_standby when the cache becomes a standby.
	env_bit_set(zuq_cache_state_initializing, &cache->cache_state);

	params->cache = cache;
	params->flags.cache_alloc = 1;

	return 0;
}

/* Under the context lock. A cache being stopped stays listed, with its
 * counter frozen, until its stop ends: the lookup by name stops at the first
 * match, which may be such a cache while a live one of the name follows.
 * Every listed cache of the name is looked at. */
bool _zuq_mngt_cache_name_taken(zuq_ctx_t ctx, const char *name)
{
	zuq_cache_t iter;

	list_for_each_entry(iter, &ctx->caches, list)
	{
		if (!env_strncmp(zuq_cache_get_name(iter), ZUQ_CACHE_NAME_SIZE, name,
		                 ZUQ_CACHE_NAME_SIZE) &&
		    !zuq_refcnt_frozen(&iter->refcnt.cache))
			return true;
	}

	return false;
}

// Runs under the context lock. The name is checked before anything is allocated, so a duplicate
// costs no undo. The settings copied here live in the cache object itself. The mode and the
// promotion policy have to wait for _zuq_mngt_cache_init, which writes them through conf_meta once
// zuq_metadata_init has run.
int _zuq_mngt_init_prepare_cache(struct zuq_cache_mngt_init_params *params,
                                 const struct zuq_mngt_cache_config *cfg)
{
	zuq_cache_t cache;
	int result;

	if (_zuq_mngt_cache_name_taken(params->ctx, cfg->name))
		return -ZUQ_ERR_CACHE_EXIST;

	zuq_log(params->ctx, log_info, "Inserting cache %s\n", cfg->name);

	result = _zuq_mngt_init_new_cache(params);
	if (result)
		return result;

	cache = params->cache;
	cache->backfill.max_queue_size = cfg->backfill.max_queue_size;
	cache->backfill.queue_unblock_size = cfg->backfill.queue_unblock_size;
	cache->pt_unaligned_io = cfg->pt_unaligned_io;
	cache->use_submit_io_fast = cfg->use_submit_io_fast;
	cache->metadata.is_volatile = cfg->metadata_volatile;

	return 0;
}

void __init_free(zuq_cache_t cache)
{
	// The free list is handled as a partition with an id of its own. zuq_mngt_cline_reset_metadata
	// gives the same id to a line it puts there, so a line's partition id tells whether it is
	// free.
	cache->free.id = PARTITION_FREELIST;
}

void __init_cores(zuq_cache_t cache)
{
	struct zuq_superblock_config *sb = cache->conf_meta;

	// The count and the bitmap have to start out in agreement, because a load refuses a record
	// whose count differs from the number of valid cores.
	sb->core_count = 0;
	// Clears all 65 words (520 bytes), the last one included. A load refuses a superblock with any
	// bit set in that last word.
	ENV_BUG_ON(env_memset(sb->valid_core_bitmap, sizeof(sb->valid_core_bitmap), 0));
}

void __init_metadata_version(zuq_cache_t cache)
{
	// Also reached from init_attached_data_structures_recovery, so a recovered cache is written
	// back with the version this code uses.
	cache->conf_meta->metadata_version = METADATA_VERSION;
}

void __init_partitions(zuq_cache_t cache)
{
	// The default class is set up first and is the one class added with true. The loop below adds
	// each other id with false and skips this one, so no id is added twice.
	ENV_BUG_ON(zuq_mngt_add_partition_to_cache(cache, PARTITION_DEFAULT, "unclassified",
	                                           PARTITION_SIZE_MIN, PARTITION_SIZE_MAX,
	                                           ZUQ_IO_CLASS_PRIO_LOWEST, true));

	/* LRU-triggered cleaning waits until a device is there. */
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++) {
		// Done before the skip below, so the default class is frozen as well.
		// zuq_cleaner_refcnt_unfreeze goes over the same range of ids when a device is ready,
		// which pairs one unfreeze with each freeze.
		zuq_refcnt_freeze(&cache->user_parts[id].cleaning.counter);

		if (id == PARTITION_DEFAULT)
			continue;

		ENV_BUG_ON(zuq_mngt_add_partition_to_cache(cache, id, "Inactive",
		                                           PARTITION_SIZE_MIN, PARTITION_SIZE_MAX,
		                                           ZUQ_IO_CLASS_PRIO_LOWEST, false));
	}
}

// Fills the configuration records with the defaults of a cache that has no cores and no device. It
// has to follow zuq_metadata_init, since several of these calls write through conf_meta.
void _zuq_mngt_cache_init(zuq_cache_t cache, const struct zuq_cache_mngt_init_params *params)
{
	cache->conf_meta->cache_mode = params->metadata.cache_mode;
	cache->conf_meta->promotion_policy_type = params->metadata.promotion_policy;
	// ALRU is in force until something replaces it. An attach keeps it unless the cleaner is
	// disabled, and a load sets the policy found in the stored superblock.
	__set_cleaning_policy(cache, zuq_cleaning_alru);

	zuq_user_part_init(cache);
	__init_free(cache);
	__init_cores(cache);
	__init_metadata_version(cache);
	__init_partitions(cache);
}

/* Called with the context lock released. */
void _zuq_mngt_init_handle_error(struct zuq_cache_mngt_init_params *params)
{
	zuq_cache_t cache = params->cache;
	zuq_ctx_t ctx = params->ctx;

	if (!params->flags.cache_alloc)
		return;

	if (params->flags.metadata_inited)
		zuq_metadata_deinit(cache);

	if (params->flags.added_to_list) {
		env_rmutex_lock(&ctx->lock);
		list_del(&cache->list);
		env_rmutex_unlock(&ctx->lock);
	}

	// The object is freed directly and not by a reference put. The last put also drops a reference
	// to the context, and start takes that one only after its last step that can fail.
	zuq_async_lock_deinit(&cache->lock);
	env_rmutex_destroy(&cache->io_queues_lock);
	env_vfree(cache);
	params->cache = NULL;
}

// Expects a validated configuration. The cache is created, named and listed under the context
// lock, and its defaults are written after that lock is released. A lookup may therefore find the
// cache before it is filled in, but the management lock, held since _zuq_mngt_init_new_cache,
// keeps others from operating on it until the unlock at the end.
int _zuq_mngt_cache_start(zuq_ctx_t ctx, zuq_cache_t *cache, struct zuq_mngt_cache_config *cfg,
                          void *priv)
{
	struct zuq_cache_mngt_init_params params = {};
	int result;

	params.ctx = ctx;
	params.metadata.line_size = cfg->cache_line_size;
	params.metadata.cache_mode = cfg->cache_mode;
	params.metadata.promotion_policy = cfg->promotion_policy;
	params.locked = cfg->locked;

	// An interrupted wait returns straight away: nothing exists yet, so there is nothing to undo.
	result = env_rmutex_lock_interruptible(&ctx->lock);
	if (result)
		return result;

	/* Held from the name check to the listing: two starts of one name
	 * cannot both succeed, and no listed cache lacks its name. */
	result = _zuq_mngt_init_prepare_cache(&params, cfg);
	if (result)
		goto err_unlock;

	// A plain pointer for now. The reference that keeps the context alive is taken by zuq_ctx_get
	// below, once start can no longer fail.
	params.cache->owner = ctx;
	params.cache->priv = priv;

	if (zuq_metadata_init(params.cache, params.metadata.line_size)) {
		result = -ZUQ_ERR_NO_MEM;
		goto err_unlock;
	}
	params.flags.metadata_inited = 1;

	if (zuq_cache_set_name(params.cache, cfg->name, ZUQ_CACHE_NAME_SIZE)) {
		result = -ZUQ_ERR_INVAL;
		goto err_unlock;
	}

	list_add_tail(&params.cache->list, &ctx->caches);
	params.flags.added_to_list = 1;

	env_rmutex_unlock(&ctx->lock);

	zuq_cache_log(params.cache, log_debug, "Metadata initialized\n");

	_zuq_mngt_cache_init(params.cache, &params);

	/* Dropped by the cache's last put. */
	zuq_ctx_get(ctx);

	if (!params.locked)
		zuq_mngt_cache_unlock(params.cache);

	*cache = params.cache;
	return 0;

err_unlock:
	// Released before the undo, because _zuq_mngt_init_handle_error takes this lock itself when it
	// has to unlist the cache.
	env_rmutex_unlock(&ctx->lock);
	_zuq_mngt_init_handle_error(&params);
	return result;
}

/* The cores leave the cache but stay in the stored configuration, so that
 * a later load finds them. */
void _zuq_mngt_cache_stop_remove_cores(zuq_cache_t cache, bool attached)
{
	// A local copy counts the walk down, so the loop can end at the last core instead of visiting
	// the remaining slots. core_count itself is not lowered, since the stored record must go on
	// naming these cores.
	uint32_t no = cache->conf_meta->core_count;
	zuq_core_t core;
	zuq_core_id_t core_id;

	if (no == 0)
		return;

	for_each_core(cache, core, core_id)
	{
		// Has to come before cache_mngt_core_deinit. This call reads opened to decide whether an
		// inactive core is leaving the count, and the deinit sets opened to false.
		cache_mngt_core_remove_from_cache(core);
		// Without a device no cleaning policy has been initialized, so there is no per-core state
		// to take out of it.
		if (attached)
			cache_mngt_core_remove_from_cleaning_pol(core);
		cache_mngt_core_deinit(core);

		if (--no == 0)
			break;
	}
}

void _zuq_mngt_cache_put_io_queues(zuq_cache_t cache)
{
	zuq_queue_t queue, next;

	/* A put may unlink and free the queue; the lock is recursive for
	 * that. */
	zuq_cache_io_queues_lock(cache);
	list_for_each_entry_safe(queue, next, &cache->io_queues, list)
	{
		zuq_queue_put(queue);
	}
	zuq_cache_io_queues_unlock(cache);
}

void zuq_mngt_cache_remove(zuq_ctx_t ctx, zuq_cache_t cache)
{
	/* Every later get, find and lock request fails from here on. */
	zuq_refcnt_freeze(&cache->refcnt.cache);
	zuq_mngt_cache_lock_deinit(cache);

	// The name check walks the list under the same lock. Between the freeze above and this removal
	// the cache is still listed, but its name can already be given to a new cache.
	env_rmutex_lock(&ctx->lock);
	list_del(&cache->list);
	env_rmutex_unlock(&ctx->lock);
}

// The stop of a cache without a device. There is no metadata to flush and no volume to close, so
// it needs no pipeline: the whole stop, completion included, has run when this returns.
void zuq_mngt_cache_stop_detached(zuq_cache_t cache, zuq_mngt_cache_stop_end_t cmpl, void *priv)
{
	/* From here on a lock request that took its reference before the
	 * freeze is refused when granted, and a late queue creation fails. */
	env_bit_set(zuq_cache_state_stopping, &cache->cache_state);
	env_bit_clear(zuq_cache_state_running, &cache->cache_state);

	_zuq_mngt_cache_stop_remove_cores(cache, false);
	_zuq_mngt_cache_put_io_queues(cache);
	zuq_mngt_cache_remove(cache->owner, cache);
	zuq_cache_log(cache, log_info, "Cache %s successfully stopped\n",
	              zuq_cache_get_name(cache));
	// The completion gets the cache while the start reference still holds it. The put after it
	// drops that reference and may free the object, so the two must not change places.
	cmpl(cache, priv, 0);
	zuq_mngt_cache_put(cache);
}

} // namespace

/* ---- stop ---- */

void __deinit_promotion_policy(zuq_cache_t cache)
{
	// With the pointer cleared at the end, a second call finds no policy and does nothing.
	if (!cache->promotion_policy)
		return;

	zuq_promotion_deinit(cache->promotion_policy);
	cache->promotion_policy = NULL;
}

void __deinit_cleaning_policy(zuq_cache_t cache)
{
	zuq_cleaning_deinitialize(cache);
}

void _zuq_mngt_cache_unplug_complete(void *priv, int error)
{
	auto *context = (struct _zuq_mngt_cache_unplug_context *)priv;

	// Whatever went wrong in the last metadata write is reported as one code. The stop step's
	// completion asserts that it gets this code or 0.
	context->cmpl(context->priv, error ? -ZUQ_ERR_WRITE_CACHE : 0);
}

// Takes the device away from the services that work on its metadata and then makes the last write.
// With stop true all metadata is flushed, so that a later load can use it. With false only the
// shutdown status changes, to detached, which makes a later load refuse the device.
void _zuq_mngt_cache_unplug(zuq_cache_t cache, bool stop,
                            struct _zuq_mngt_cache_unplug_context *context,
                            _zuq_mngt_cache_unplug_end_t cmpl, void *priv)
{
	context->cmpl = cmpl;
	context->priv = priv;
	context->cache = cache;

	// The cleaner goes first because it works through the policy that the next call tears down.
	// Both are gone before the metadata is written.
	zuq_stop_cleaner(cache);
	__deinit_cleaning_policy(cache);
	__deinit_promotion_policy(cache);

	if (stop)
		zuq_metadata_flush_all(cache, _zuq_mngt_cache_unplug_complete, context);
	else
		zuq_metadata_set_shutdown_status(cache, zuq_metadata_detached,
		                                 _zuq_mngt_cache_unplug_complete, context);
}

void _zuq_mngt_wait_metadata_io_finish(void *priv)
{
	zuq_pipeline_next((zuq_pipeline_t)priv);
}

void _zuq_mngt_wait_metadata_io(zuq_cache_t cache, zuq_pipeline_t pipeline)
{
	// The freeze has to come before the callback is registered: with new references still coming
	// in, the count might not fall to zero. Once it is frozen, only the requests already counted
	// are waited for.
	zuq_refcnt_split_freeze(&cache->refcnt.metadata);
	zuq_refcnt_split_register_zero_cb(&cache->refcnt.metadata,
	                                  _zuq_mngt_wait_metadata_io_finish, pipeline);
}

void zuq_mngt_cache_stop_wait_metadata_io(zuq_pipeline_t pipeline, void *priv,
                                          zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)pipeline;
	(void)arg;
	_zuq_mngt_wait_metadata_io(context->cache, context->pipeline);
}

void zuq_mngt_cache_stop_check_dirty(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	// Placed between two other steps on purpose. The metadata I/O has drained, so the dirty state
	// no longer changes under the check, and the unplug step has not yet written the superblock,
	// so the value set here reaches the device with that flush.
	if (zuq_mngt_cache_is_dirty(cache)) {
		cache->conf_meta->dirty_flushed = DIRTY_NOT_FLUSHED;
		zuq_cache_log(cache, log_warn,
		              "Cache is still dirty. DO NOT USE your core devices until flushing "
		              "dirty data!\n");
	} else {
		cache->conf_meta->dirty_flushed = DIRTY_FLUSHED;
	}

	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_stop_remove_cores(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)arg;
	_zuq_mngt_cache_stop_remove_cores(context->cache, true);
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_stop_unplug_complete(void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	ENV_BUG_ON(error && error != -ZUQ_ERR_WRITE_CACHE);
	// A failed write is remembered and the pipeline goes on, since the volume still has to be
	// closed and the memory released. zuq_mngt_cache_stop_finish hands the error to the host after
	// the cache is gone.
	if (error)
		context->cache_write_error = error;

	zuq_pipeline_next(context->pipeline);
}

void zuq_mngt_cache_stop_unplug(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)pipeline;
	_zuq_mngt_cache_unplug(context->cache, arg->val.i, &context->unplug_context,
	                       zuq_mngt_cache_stop_unplug_complete, context);
}

void zuq_mngt_cache_close_cache_volume(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)arg;
	/* Waits for the device I/O still in flight. */
	zuq_volume_close(&context->cache->device->volume);
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_deinit_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	// Runs after the volume was closed. The close waits for device I/O, which may still use the
	// metadata and the line locks freed here.
	zuq_metadata_deinit_variable_size(cache);
	zuq_concurrency_deinit(cache);
	// Errors counted against this device must not be held against the next one.
	env_atomic_set(&cache->fallback_pt_error_counter, 0);
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_deinit_cache_volume(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	zuq_volume_deinit(&cache->device->volume);
	/* An activated standby's front volume, open since its standby attach. */
	if (cache->device->front_volume.opened)
		zuq_volume_close(&cache->device->front_volume);
	// The device structure is allocated zeroed, so a front volume that was not initialized has no
	// type. That is how an ordinary attached cache skips both front volume calls.
	if (cache->device->front_volume.type)
		zuq_volume_deinit(&cache->device->front_volume);
	env_vfree(cache->device);
	cache->device = NULL;
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_stop_put_io_queues(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)arg;
	_zuq_mngt_cache_put_io_queues(context->cache);
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_stop_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	// These are copied out because the context is the pipeline's private area and goes away with
	// zuq_pipeline_destroy, while the completion and the final put still need them.
	zuq_cache_t cache = context->cache;
	zuq_ctx_t ctx = context->ctx;
	zuq_mngt_cache_stop_end_t cmpl = context->cmpl;
	void *cmpl_priv = context->priv;
	int write_error = context->cache_write_error;

	/* No step ends the pipeline with an error. */
	(void)error;

	zuq_mngt_cache_remove(ctx, cache);

	if (write_error)
		zuq_log(ctx, log_warn, "Stopped cache %.32s with errors\n", context->cache_name);
	else
		zuq_log(ctx, log_info, "Cache %.32s successfully stopped\n", context->cache_name);

	// The pipeline served this one stop. Clearing the pointer keeps the cache, which a host may
	// still hold by a reference, from pointing at freed memory.
	cache->stop_pipeline = NULL;
	zuq_pipeline_destroy(pipeline);
	cmpl(cache, cmpl_priv, write_error);

	zuq_mngt_cache_put(cache);
}

// The order carries the dependencies: the metadata I/O drains before the dirty check, the flush
// needs the volume open, and the metadata must outlive the close, which waits for I/O. The write
// error does not end the pipeline, so each step runs in each stop.
const struct zuq_pipeline_properties zuq_mngt_cache_stop_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_stop_context),
        .finish = zuq_mngt_cache_stop_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_mngt_cache_stop_wait_metadata_io),
                        ZUQ_PL_STEP(zuq_mngt_cache_stop_check_dirty),
                        ZUQ_PL_STEP(zuq_mngt_cache_stop_remove_cores),
                        ZUQ_PL_STEP_ARG_INT(zuq_mngt_cache_stop_unplug, true),
                        ZUQ_PL_STEP(zuq_mngt_cache_close_cache_volume),
                        ZUQ_PL_STEP(zuq_mngt_cache_deinit_metadata),
                        ZUQ_PL_STEP(zuq_mngt_cache_deinit_cache_volume),
                        ZUQ_PL_STEP(zuq_mngt_cache_stop_put_io_queues),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- attach ---- */

#define ZUQ_CACHE_SIZE_MIN (40ull * 1024 * 1024)
/* What the metadata needs beside its per-line part, and the margin. */
#define ZUQ_RAM_NEEDED_FIXED (100ull * 1024 * 1024)

// Length of both self-test buffers and of the discarded range. It has to match the amount that
// zuq_submit_cache_page transfers.
#define ZUQ_TEST_PAGE_SIZE 4096

// Estimates the memory an attach needs: a cost per line that grows with the line size, the fixed
// part, and a tenth on top. For 1 GiB with 4 KiB lines there are 262144 lines at 2 * (1 + 34) = 70
// bytes, which is 18350080 bytes; with the fixed 104857600 and the margin the result is 135528448.
// With 64 KiB lines the cost is 100 bytes a line, but for only 16384 lines.
uint64_t _zuq_mngt_calculate_ram_needed(uint64_t line_size, uint64_t volume_size)
{
	uint64_t lines = volume_size / line_size;
	uint64_t per_line = 2 * (line_size / 4096 + 34);

	// Multiplied before it is divided: in integers, 11 / 10 taken first would be 1 and the margin
	// would vanish.
	return (lines * per_line + ZUQ_RAM_NEEDED_FIXED) * 11 / 10;
}

int _zuq_mngt_cache_validate_attach_cfg(const struct zuq_mngt_cache_attach_config *cfg)
{
	if (!cfg->device.volume)
		return -ZUQ_ERR_INVAL;

	// The none value is allowed and means that the cache's own line size is kept;
	// _zuq_mngt_init_properties_from_cfg makes that choice. Anything else has to be one of the
	// listed sizes.
	if (cfg->cache_line_size != zuq_cache_line_size_none &&
	    !_zuq_cache_line_size_is_valid(cfg->cache_line_size))
		return -ZUQ_ERR_INVALID_CACHE_LINE_SIZE;

	return 0;
}

// Empties the LRU lists of the user classes and of the free list. An attach then puts the lines on
// the free list with zuq_lru_populate, and a rebuild places them one by one. A clean load does not
// come here, as it takes the lists as stored.
void __init_parts_attached(zuq_cache_t cache)
{
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++)
		zuq_lru_init(cache, &cache->user_parts[id].part);

	zuq_lru_init(cache, &cache->free);
}

zuq_error_t __init_cleaning_policy(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache->device);

	zuq_refcnt_init(&cache->cleaner.refcnt);
	// Setup runs for each policy type, in force or not, while only the policy in force is
	// initialized below.
	for (int policy = 0; policy < zuq_cleaning_max; policy++)
		zuq_cleaning_setup(cache, (zuq_cleaning_t)policy);

	// The final 1 goes with metadata that was just created. The clean load makes the same call
	// with 0, for metadata taken over from the device.
	return (zuq_error_t)zuq_cleaning_initialize(cache, cache->cleaner.policy, 1);
}

void __setup_promotion_policy(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);

	// The setup hook is optional, so a type without one is skipped. The load pipeline has no such
	// step and keeps the parameters found in the stored superblock.
	for (int type = 0; type < zuq_promotion_max; type++) {
		if (zuq_promotion_policies[type].setup)
			zuq_promotion_policies[type].setup(cache);
	}
}

// The configuration as it was before a load. _zuq_mngt_load_superblock fills it and
// _zuq_mngt_load_restore_config copies it back. It goes on the heap because it holds a record for
// each possible core beside a superblock of 2200 bytes.
struct zuq_load_saved_config {
	struct zuq_superblock_config superblock;
	struct zuq_core_meta_config core[ZUQ_CORE_MAX];
	// One entry more than there are user classes: both copy loops run up to and including index
	// ZUQ_USER_IO_CLASS_MAX.
	struct zuq_user_part_config part[ZUQ_USER_IO_CLASS_MAX + 1];
};

void _zuq_mngt_cache_attach_launch(zuq_cache_t cache,
                                   const struct zuq_mngt_cache_attach_config *cfg,
                                   const struct zuq_pipeline_properties *properties,
                                   const struct zuq_pipeline_properties *stop_properties, bool load,
                                   _zuq_mngt_cache_attach_end_t cmpl, void *priv1, void *priv2)
{
	struct zuq_cache_attach_context *context;
	struct zuq_load_saved_config *saved = NULL;
	zuq_pipeline_t pipeline;

	// Allocated before the first step, so that saving the configuration in the middle of a load
	// cannot fail. An attach leaves the pointer NULL.
	if (load) {
		saved = (struct zuq_load_saved_config *)env_vmalloc(sizeof(*saved));
		if (!saved) {
			cmpl(cache, priv1, priv2, -ZUQ_ERR_NO_MEM);
			return;
		}
	}

	if (zuq_pipeline_create(&pipeline, cache, properties)) {
		env_vfree(saved);
		cmpl(cache, priv1, priv2, -ZUQ_ERR_NO_MEM);
		return;
	}

	/* Before any step can fail: a failed attach is torn down, and the
	 * attached cache stopped, without allocating. */
	if (stop_properties && zuq_pipeline_create(&cache->stop_pipeline, cache, stop_properties)) {
		// The cache must not keep whatever a failed create left in the pointer, since a stop takes
		// a set pointer as a usable pipeline.
		cache->stop_pipeline = NULL;
		zuq_pipeline_destroy(pipeline);
		env_vfree(saved);
		cmpl(cache, priv1, priv2, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_cache_attach_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv1 = priv1;
	context->priv2 = priv2;
	context->pipeline = pipeline;
	context->cache = cache;
	// The structure is copied, so the caller's own may go away while the steps run. The volume it
	// points to is not copied and has to stay valid until the attach takes it over.
	context->cfg = *cfg;
	context->cleaning_policy = cache->cleaner.policy;
	context->cleaner_disabled = cache->conf_meta->cleaner_disabled;
	context->saved_config = saved;

	zuq_pipeline_next(pipeline);
}

void _zuq_mngt_load_restore_config(struct zuq_cache_attach_context *context);

// Undoes a partial attach or load, users before what they use: first cores and cleaner, then the
// policies, the metadata with its locks, the volume and at last the device structure. Each part is
// guarded by the flag its step set on success, so the handler serves a failure at any step.
void _zuq_mngt_attach_handle_error(struct zuq_cache_attach_context *context)
{
	zuq_cache_t cache = context->cache;

	if (context->flags.cores_opened)
		_zuq_mngt_deinit_added_cores(context);

	if (context->flags.cleaner_started)
		zuq_stop_cleaner(cache);

	if (context->flags.promotion_initialized)
		__deinit_promotion_policy(cache);

	if (context->flags.cleaning_policy_inited)
		zuq_cleaning_deinitialize(cache);

	/* The next attach starts from the policy in force before this one. */
	__set_cleaning_policy(cache, context->cleaning_policy);
	cache->conf_meta->cleaner_disabled = context->cleaner_disabled;

	/* A standby's front volume waits here for the host I/O still on it. */
	if (context->flags.front_volume_opened)
		zuq_volume_close(&cache->device->front_volume);
	if (context->flags.front_volume_inited)
		zuq_volume_deinit(&cache->device->front_volume);

	if (context->flags.pio_concurrency)
		zuq_pio_concurrency_deinit(&cache->standby.concurrency);
	if (context->flags.pio_mpool)
		zuq_metadata_passive_io_ctx_deinit(cache);

	if (context->flags.attached_metadata_inited)
		zuq_metadata_deinit_variable_size(cache);

	if (context->flags.concurrency_inited)
		zuq_concurrency_deinit(cache);

	// Comes after the metadata was released, the reverse of the order in which the steps obtained
	// them. A volume whose open failed has volume_inited set but not this flag, so it is only
	// deinitialized.
	if (context->flags.volume_opened)
		zuq_volume_close(&cache->device->volume);

	// The flag tells where the volume is now. Once moved it sits in cache->device and is released
	// there; before that it is still the one in the configuration. Either way a failed attach uses
	// up the host's volume, unless the host has it open.
	if (context->flags.volume_inited)
		zuq_volume_deinit(&cache->device->volume);
	else if (!context->cfg.device.volume->opened)
		/* An open volume is the host's own: never ours to take. */
		zuq_volume_deinit(context->cfg.device.volume);

	if (context->flags.device_alloc) {
		env_vfree(cache->device);
		cache->device = NULL;
	}

	// Set only when the stored superblock was loaded. If that load itself fails, it leaves the
	// configuration segments as they were, and there is nothing to put back.
	if (context->flags.superblock_loaded)
		_zuq_mngt_load_restore_config(context);

	// The cache is again one without a device, and zuq_mngt_cache_stop handles such a cache
	// without a pipeline.
	zuq_pipeline_destroy(cache->stop_pipeline);
	cache->stop_pipeline = NULL;
}

void _zuq_mngt_cache_attach_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	if (error)
		_zuq_mngt_attach_handle_error(context);

	// Freed after the error handler, which may have copied the configuration back from it.
	env_vfree(context->saved_config);
	context->saved_config = NULL;

	// The completion and its arguments are read from the context, which is part of the pipeline,
	// so the pipeline can be destroyed only after this call.
	context->cmpl(context->cache, context->priv1, context->priv2, error);
	zuq_pipeline_destroy(pipeline);
}

void _zuq_mngt_init_attached_nonpersistent(zuq_pipeline_t pipeline, void *priv,
                                           zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	env_atomic_set(&context->cache->fallback_pt_error_counter, 0);
	ZUQ_PL_NEXT_RET(pipeline);
}

int _zuq_mngt_attach_open_device_volume(struct zuq_cache_attach_context *context)
{
	zuq_cache_t cache = context->cache;
	zuq_volume_t volume = context->cfg.device.volume;
	int result;

	/* Taking over a volume the host has open would close it under the
	 * host; refuse it as the open would. */
	if (volume->opened) {
		zuq_cache_log(cache, log_err, "ERROR: Cache not available\n");
		return -ZUQ_ERR_NOT_OPEN_EXC;
	}

	// From the move on the volume belongs to cache->device. The flag has to be set directly after
	// it, because the error handler goes by the flag when it picks the volume to release.
	zuq_volume_move(&cache->device->volume, volume);
	context->flags.volume_inited = 1;
	cache->device->volume.cache = cache;

	// A failure leaves volume_opened clear, so the undo deinitializes the volume without closing
	// it.
	result = zuq_volume_open(&cache->device->volume, context->cfg.device.volume_params);
	if (result) {
		zuq_cache_log(cache, log_err, "ERROR: Cache not available\n");
		return result;
	}
	context->flags.volume_opened = 1;
	context->volume_size = zuq_volume_get_length(&cache->device->volume);

	return 0;
}

void _zuq_mngt_attach_cache_device(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;

	cache->device = (struct zuq_cache_device *)env_vzalloc(sizeof(*cache->device));
	if (!cache->device)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_NO_MEM);
	// Set before the volume is tried, so that a failed open also frees the device structure.
	context->flags.device_alloc = 1;

	result = _zuq_mngt_attach_open_device_volume(context);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	// A volume of exactly 40 MiB, 41943040 bytes, is accepted. The length is known only once the
	// volume is open, so this refusal relies on the undo to close it again.
	if (context->volume_size < ZUQ_CACHE_SIZE_MIN) {
		zuq_cache_log(cache, log_err, "Cache device size must be at least %llu MiB\n",
		              ZUQ_CACHE_SIZE_MIN / (1024 * 1024));
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL_CACHE_DEV);
	}

	ZUQ_PL_NEXT_RET(pipeline);
}

void _zuq_mngt_init_properties_from_cfg(struct zuq_cache_attach_context *context)
{
	zuq_cache_t cache = context->cache;

	// In a load these values are provisional: _zuq_mngt_load_read_properties_end replaces the line
	// size and the cleaner setting with the stored ones before the metadata is sized.
	context->metadata.line_size = context->cfg.cache_line_size != zuq_cache_line_size_none
	                                      ? context->cfg.cache_line_size
	                                      : cache->metadata.line_size;
	context->metadata.cleaner_disabled = context->cfg.disable_cleaner;
}

void _zuq_mngt_init_properties(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	ENV_BUG_ON(!cache->device);

	// The values of a device with nothing stored on it. An attach keeps them, and a load
	// overwrites them with what it reads from the superblock.
	context->metadata.shutdown_status = zuq_metadata_clean_shutdown;
	context->metadata.dirty_flushed = DIRTY_FLUSHED;
	_zuq_mngt_init_properties_from_cfg(context);

	ZUQ_PL_NEXT_RET(pipeline);
}

void _zuq_mngt_attach_read_properties_end(void *priv, int error,
                                          struct zuq_metadata_load_properties *properties)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	// For an attach, missing metadata is the good outcome. A superblock that reads as valid ends
	// in -ZUQ_ERR_METADATA_FOUND below, so that a device still holding a cache is not overwritten
	// without force.
	if (error == -ZUQ_ERR_NO_METADATA)
		ZUQ_PL_NEXT_RET(context->pipeline);

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, error);

	/* A device given up by a running cache: its data was flushed, but it
	 * is still a cache's device and only force may reuse it. */
	if (properties->shutdown_status == zuq_metadata_detached) {
		zuq_cache_log(context->cache, log_err,
		              "Device holds metadata of cache %s, detached from it; "
		              "attach with force to reinitialize it\n",
		              properties->cache_name);
	}

	ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_METADATA_FOUND);
}

void _zuq_mngt_attach_read_properties(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	// With force the superblock is not even read. Whatever the device holds is overwritten by the
	// later steps.
	if (context->cfg.force)
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_metadata_load_properties(&context->cache->device->volume,
	                             _zuq_mngt_attach_read_properties_end, context);
}

void _zuq_mngt_attach_check_ram(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	uint64_t needed, free_ram;

	(void)arg;
	// The line size is the final one by now. In a load it came from the stored superblock in the
	// step before this one.
	needed = _zuq_mngt_calculate_ram_needed(context->metadata.line_size,
	                                        zuq_volume_get_length(&cache->device->volume));
	// Only a look at the memory free at this moment; nothing is reserved. The allocations in the
	// next step can still fail and are checked there as well.
	free_ram = env_get_free_memory();

	if (free_ram >= needed)
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_cache_log(cache, log_err, "Not enough free RAM for cache metadata to start cache\n");
	zuq_cache_log(cache, log_err, "Available RAM: %lu B\n", (unsigned long)free_ram);
	zuq_cache_log(cache, log_err, "Needed RAM: %lu B\n", (unsigned long)needed);
	ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_NO_FREE_RAM);
}

void _zuq_mngt_attach_prepare_metadata_cleared(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, error);
	ZUQ_PL_NEXT_RET(context->pipeline);
}

// Allocates the metadata sized for this device and then the locks that go with it. Each part sets
// its flag as soon as it exists, so a failure of the second releases the first. The pipeline goes
// on from the completion of the clearing, and no later step sees metadata that is not yet cleared.
void _zuq_mngt_attach_prepare_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	/* Cleared below over every queue, as hundreds of MiB can be, with the
	 * bucket and line locks. */
	result = zuq_metadata_init_variable_size(cache, context->volume_size,
	                                         context->metadata.line_size,
	                                         context->metadata.cleaner_disabled, true);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.attached_metadata_inited = 1;

	result = zuq_concurrency_init(cache, true);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.concurrency_inited = 1;

	zuq_metadata_clear_variable_size(cache, _zuq_mngt_attach_prepare_metadata_cleared, context);
}

/* ---- the device self-test ---- */

void _zuq_mngt_test_volume_initial_write_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->test.pipeline, error);
}

void _zuq_mngt_test_volume_initial_write(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	// A page of ones is the pattern that the first read has to give back.
	ENV_BUG_ON(env_memset(context->test.rw_buffer, ZUQ_TEST_PAGE_SIZE, 1));
	zuq_submit_cache_page(context->cache, context->test.reserved_lba_addr, ZUQ_WRITE,
	                      context->test.rw_buffer, _zuq_mngt_test_volume_initial_write_complete,
	                      context);
}

/* Whether the two test buffers hold the same bytes; a refused compare is
 * the error. */
int _zuq_mngt_test_volume_compare(struct zuq_cache_attach_context *context, bool *same)
{
	// Starts out as different, so that a compare that is refused and leaves diff alone is not
	// reported as a match.
	int diff = 1;
	int result = env_memcmp(context->test.rw_buffer, ZUQ_TEST_PAGE_SIZE,
	                        context->test.cmp_buffer, ZUQ_TEST_PAGE_SIZE, &diff);

	*same = !diff;
	return result;
}

void _zuq_mngt_test_volume_first_read_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	bool same;

	if (error)
		ZUQ_PL_FINISH_RET(context->test.pipeline, error);

	error = _zuq_mngt_test_volume_compare(context, &same);
	if (error)
		ZUQ_PL_FINISH_RET(context->test.pipeline, error);

	/* The device does not give back what was written to it. */
	if (!same)
		ZUQ_PL_FINISH_RET(context->test.pipeline, -ZUQ_ERR_IO);

	/* Only an atomic device's discard need read back as zeros. */
	if (!zuq_volume_is_atomic(&context->cache->device->volume))
		ZUQ_PL_FINISH_RET(context->test.pipeline, 0);

	// Only an atomic device gets this far. Its discard is tested by the two steps that follow,
	// while the finish with 0 above ends the test of any other device as passed.
	ZUQ_PL_NEXT_RET(context->test.pipeline);
}

void _zuq_mngt_test_volume_first_read(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	// The buffer still holds the written ones, so it is filled with zeros before the read, and the
	// reference page gets the expected ones. A read that reports success without delivering data
	// then fails the compare.
	ENV_BUG_ON(env_memset(context->test.rw_buffer, ZUQ_TEST_PAGE_SIZE, 0));
	ENV_BUG_ON(env_memset(context->test.cmp_buffer, ZUQ_TEST_PAGE_SIZE, 1));
	zuq_submit_cache_page(context->cache, context->test.reserved_lba_addr, ZUQ_READ,
	                      context->test.rw_buffer, _zuq_mngt_test_volume_first_read_complete,
	                      context);
}

void _zuq_mngt_test_volume_discard_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->test.pipeline, error);
}

void _zuq_mngt_test_volume_discard(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	// Covers just the test page, so nothing else on the device is discarded. In a load the device
	// holds the data to be taken over.
	zuq_submit_volume_discard(&context->cache->device->volume, context->test.reserved_lba_addr,
	                          ZUQ_TEST_PAGE_SIZE, _zuq_mngt_test_volume_discard_complete,
	                          context);
}

void _zuq_mngt_test_volume_second_read_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	bool same;

	if (error)
		ZUQ_PL_FINISH_RET(context->test.pipeline, error);

	error = _zuq_mngt_test_volume_compare(context, &same);
	if (error)
		ZUQ_PL_FINISH_RET(context->test.pipeline, error);

	// Not a failure of the device. Clearing the feature makes _zuq_mngt_attach_zeroes_needed true
	// for this atomic device, and an attach then writes zeros where it would have discarded.
	if (!same)
		context->cache->device->volume.features.discard_zeroes = 0;

	ZUQ_PL_NEXT_RET(context->test.pipeline);
}

void _zuq_mngt_test_volume_second_read(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	// The fill is the opposite of the first read's: ones in the buffer and zeros as the reference.
	// A read that delivers nothing therefore cannot pass for a discard that zeroes.
	ENV_BUG_ON(env_memset(context->test.rw_buffer, ZUQ_TEST_PAGE_SIZE, 1));
	ENV_BUG_ON(env_memset(context->test.cmp_buffer, ZUQ_TEST_PAGE_SIZE, 0));
	zuq_submit_cache_page(context->cache, context->test.reserved_lba_addr, ZUQ_READ,
	                      context->test.rw_buffer, _zuq_mngt_test_volume_second_read_complete,
	                      context);
}

void _zuq_mngt_test_volume_free_buffers(struct zuq_cache_attach_context *context)
{
	env_free(context->test.rw_buffer);
	env_free(context->test.cmp_buffer);
	context->test.rw_buffer = NULL;
	context->test.cmp_buffer = NULL;
}

void _zuq_mngt_test_volume_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	_zuq_mngt_test_volume_free_buffers(context);
	zuq_pipeline_destroy(pipeline);
	context->test.pipeline = NULL;

	// The outer pipeline has been waiting since _zuq_mngt_test_volume started the inner one. It
	// goes on here, or ends with the test's error.
	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

// No private area of its own: the steps work on the attach context, which _zuq_mngt_test_volume
// sets as the private data before it starts the pipeline.
const struct zuq_pipeline_properties _zuq_mngt_test_volume_pipeline_properties = {
        .priv_size = 0,
        .finish = _zuq_mngt_test_volume_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_test_volume_initial_write),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume_first_read),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume_discard),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume_second_read),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

void _zuq_mngt_test_volume(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_pipeline_t test_pipeline;

	(void)arg;
	/* Without a test every device is taken to read zeros after a discard. */
	cache->device->volume.features.discard_zeroes = 1;

	if (!context->cfg.device.perform_test)
		ZUQ_PL_NEXT_RET(pipeline);

	// The address comes from the metadata layout, so this step has to run after
	// _zuq_mngt_attach_prepare_metadata. It has to be a page that holds nothing of value, as a
	// load runs the same test on a device with stored data.
	context->test.reserved_lba_addr = zuq_metadata_get_reserved_lba(cache);
	context->test.rw_buffer = env_malloc(ZUQ_TEST_PAGE_SIZE, ENV_MEM_NORMAL);
	context->test.cmp_buffer = env_malloc(ZUQ_TEST_PAGE_SIZE, ENV_MEM_NORMAL);
	if (!context->test.rw_buffer || !context->test.cmp_buffer ||
	    zuq_pipeline_create(&test_pipeline, cache,
	                        &_zuq_mngt_test_volume_pipeline_properties)) {
		_zuq_mngt_test_volume_free_buffers(context);
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_NO_MEM);
	}

	zuq_pipeline_set_priv(test_pipeline, context);
	context->test.pipeline = test_pipeline;
	zuq_pipeline_next(test_pipeline);
}

/* ---- the attach steps after the test ---- */

void _zuq_mngt_init_cleaner(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	int result;

	(void)arg;
	// A failed start sets no flag, so the undo does not stop a cleaner that is not running.
	result = zuq_start_cleaner(context->cache);
	if (result) {
		zuq_cache_log(context->cache, log_err, "Error while starting cleaner\n");
		ZUQ_PL_FINISH_RET(pipeline, result);
	}
	context->flags.cleaner_started = 1;

	ZUQ_PL_NEXT_RET(pipeline);
}

void _zuq_mngt_init_promotion(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	// In a load this step comes after the superblock was loaded, so the type is the stored one. In
	// an attach it is the one given at start.
	result = zuq_promotion_init(cache, cache->conf_meta->promotion_policy_type);
	if (result) {
		zuq_cache_log(cache, log_err, "Cannot initialize promotion policy\n");
		ZUQ_PL_FINISH_RET(pipeline, result);
	}
	context->flags.promotion_initialized = 1;

	ZUQ_PL_NEXT_RET(pipeline);
}

/* Cores kept across a detach carry the sequence numbers of the device they
 * were added on: an atomic device tags each sector with its core's number,
 * so its cores need one each, and a plain device's cores have none. */
int _zuq_mngt_attach_core_seq_nos(zuq_cache_t cache)
{
	bool atomic = zuq_volume_is_atomic(&cache->device->volume);

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		struct zuq_core_meta_config *conf = cache->core[id].conf_meta;

		if (!conf || !conf->valid)
			continue;
		// A plain device's cores must carry no number: a later load compares the two and refuses
		// such a device if one is set. A number left from an earlier atomic device is therefore
		// erased.
		if (!atomic) {
			conf->seq_no = ZUQ_SEQ_NO_INVALID;
		} else if (conf->seq_no == ZUQ_SEQ_NO_INVALID) {
			// Only a core without a number gets one; a number the core already has is kept. When
			// there is none left to give, the attach fails.
			conf->seq_no = _zuq_mngt_get_core_seq_no(cache);
			if (conf->seq_no == ZUQ_SEQ_NO_INVALID)
				return -ZUQ_ERR_TOO_MANY_CORES;
		}
	}
	return 0;
}

void _zuq_mngt_attach_init_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	int result;

	(void)arg;
	result = _zuq_mngt_attach_core_seq_nos(context->cache);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	// The hash table, the collision table and the LRU lists have to be in their empty state before
	// the next step puts the lines on the free list.
	zuq_metadata_init_hash_table(context->cache);
	zuq_metadata_init_collision(context->cache);
	__init_parts_attached(context->cache);

	ZUQ_PL_NEXT_RET(pipeline);
}

void _zuq_mngt_attach_populate_free_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

void _zuq_mngt_attach_populate_free(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	zuq_lru_populate(context->cache, _zuq_mngt_attach_populate_free_complete, context);
}

void _zuq_mngt_attach_init_services(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	/* Set either way: a nop left by an earlier attach is not this one's. */
	__set_cleaning_policy(cache, context->metadata.cleaner_disabled ? zuq_cleaning_nop
	                                                                : context->cleaning_policy);

	// Has to follow the choice above, since it initializes whichever policy is in force at this
	// point.
	result = __init_cleaning_policy(cache);
	if (result) {
		zuq_cache_log(cache, log_err, "Cannot initialize cleaning policy\n");
		ZUQ_PL_FINISH_RET(pipeline, result);
	}
	context->flags.cleaning_policy_inited = 1;

	__setup_promotion_policy(cache);
	// A cache just formatted holds no dirty line. The value goes to the device with the metadata
	// flush that follows.
	cache->conf_meta->dirty_flushed = DIRTY_FLUSHED;

	ZUQ_PL_NEXT_RET(pipeline);
}

/* A metadata write the attach cannot go on without: its failure is the
 * cache's write error. */
void _zuq_mngt_attach_write_end(struct zuq_cache_attach_context *context, int error,
                                const char *msg)
{
	if (error) {
		zuq_cache_log(context->cache, log_err, "%s", msg);
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_WRITE_CACHE);
	}

	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_zero_superblock_complete(void *priv, int error)
{
	_zuq_mngt_attach_write_end((struct zuq_cache_attach_context *)priv, error,
	                           "ERROR: Failed to clear superblock\n");
}

void _zuq_mngt_zero_superblock(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	// The old superblock goes before the new metadata is written. A crash during the flush then
	// leaves a device without a superblock, not one whose old superblock describes segments
	// already overwritten.
	zuq_metadata_zero_superblock(context->cache, _zuq_mngt_zero_superblock_complete, context);
}

void _zuq_mngt_attach_flush_metadata_complete(void *priv, int error)
{
	_zuq_mngt_attach_write_end((struct zuq_cache_attach_context *)priv, error,
	                           "ERROR: Cannot save cache state\n");
}

void _zuq_mngt_attach_flush_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	zuq_metadata_flush_all(context->cache, _zuq_mngt_attach_flush_metadata_complete, context);
}

/* Atomic devices whose discard does not read back zeros are zeroed. */
bool _zuq_mngt_attach_zeroes_needed(zuq_cache_t cache)
{
	zuq_volume_t volume = &cache->device->volume;

	// The self-test is what clears discard_zeroes in this pipeline. With the test not requested
	// the flag stays at 1 and the result is false, even for an atomic device.
	return !volume->features.discard_zeroes && zuq_volume_is_atomic(volume);
}

void _zuq_mngt_attach_discard_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	bool zeroes = _zuq_mngt_attach_zeroes_needed(cache);

	if (!error)
		ZUQ_PL_NEXT_RET(context->pipeline);

	zuq_cache_log(cache, log_warn, "%s failed\n",
	              zeroes ? "Overwriting cache with zeroes" : "Discarding whole cache device");

	// An atomic device keeps each sector's core mapping beside the data, so sectors left from
	// earlier use could be taken for cached data in a later recovery. On any other device the
	// failure is only logged and the attach goes on.
	if (zuq_volume_is_atomic(&cache->device->volume)) {
		zuq_cache_log(cache, log_err, "This step is required for atomic mode!\n");
		ZUQ_PL_FINISH_RET(context->pipeline, error);
	}

	zuq_cache_log(cache, log_warn, "This may impact cache performance!\n");
	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_attach_discard(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_volume_t volume = &cache->device->volume;
	// The data lines begin at metadata_offset: line n lies at metadata_offset + n * line size. The
	// metadata that the previous step flushed is outside this range and survives the discard.
	uint64_t start = cache->device->metadata_offset;
	uint64_t length = zuq_volume_get_length(volume) - start;

	(void)arg;
	if (!context->cfg.discard_on_start)
		ZUQ_PL_NEXT_RET(pipeline);

	if (_zuq_mngt_attach_zeroes_needed(cache))
		zuq_submit_write_zeros(volume, start, length, _zuq_mngt_attach_discard_complete,
		                       context);
	else
		zuq_submit_volume_discard(volume, start, length, _zuq_mngt_attach_discard_complete,
		                          context);
}

void _zuq_mngt_attach_flush_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

void _zuq_mngt_attach_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	// Only a device that may have been overwritten with zeros is flushed, so that the zeros are
	// durable before the shutdown status is written. The others go straight on.
	if (!_zuq_mngt_attach_zeroes_needed(context->cache))
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_submit_volume_flush(&context->cache->device->volume, _zuq_mngt_attach_flush_complete,
	                        context);
}

void _zuq_mngt_attach_shutdown_status_complete(void *priv, int error)
{
	_zuq_mngt_attach_write_end((struct zuq_cache_attach_context *)priv, error,
	                           "Cannot flush shutdown status\n");
}

void _zuq_mngt_attach_shutdown_status(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	/* From here a crash leaves a device that a load rebuilds. */
	zuq_metadata_set_shutdown_status(context->cache, zuq_metadata_dirty_shutdown,
	                                 _zuq_mngt_attach_shutdown_status_complete, context);
}

void _zuq_mngt_attach_post_init(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	/* Last, once everything is on the device: only now may host I/O and
	 * LRU-triggered cleaning see the metadata. */
	zuq_cleaner_refcnt_unfreeze(cache);
	// Lifts the freeze set in _zuq_mngt_init_new_cache. From here on requests can take the
	// metadata reference that a later stop waits for.
	zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);

	zuq_cache_log(cache, log_debug, "Cache attached\n");
	ZUQ_PL_NEXT_RET(pipeline);
}

// The stored properties are read before the first write, so an attach refused for want of force
// leaves the device as it was. The metadata is complete in memory before it is flushed, the status
// is written after the flush, and requests are admitted last.
const struct zuq_pipeline_properties _zuq_mngt_cache_attach_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_attach_context),
        .finish = _zuq_mngt_cache_attach_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_init_attached_nonpersistent),
                        ZUQ_PL_STEP(_zuq_mngt_attach_cache_device),
                        ZUQ_PL_STEP(_zuq_mngt_init_properties),
                        ZUQ_PL_STEP(_zuq_mngt_attach_read_properties),
                        ZUQ_PL_STEP(_zuq_mngt_attach_check_ram),
                        ZUQ_PL_STEP(_zuq_mngt_attach_prepare_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume),
                        ZUQ_PL_STEP(_zuq_mngt_init_cleaner),
                        ZUQ_PL_STEP(_zuq_mngt_init_promotion),
                        ZUQ_PL_STEP(_zuq_mngt_attach_init_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_attach_populate_free),
                        ZUQ_PL_STEP(_zuq_mngt_attach_init_services),
                        ZUQ_PL_STEP(_zuq_mngt_zero_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_attach_flush_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_attach_discard),
                        ZUQ_PL_STEP(_zuq_mngt_attach_flush),
                        ZUQ_PL_STEP(_zuq_mngt_attach_shutdown_status),
                        ZUQ_PL_STEP(_zuq_mngt_attach_post_init),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

void _zuq_mngt_cache_attach_complete(zuq_cache_t cache, void *priv1, void *priv2, int error)
{
	// The launcher knows only the internal completion type, so the host's function travels as
	// priv1 and its private pointer as priv2. The cast has to name the type that
	// zuq_mngt_cache_attach was given.
	auto cmpl = (zuq_mngt_cache_attach_end_t)priv1;

	if (error) {
		zuq_cache_log(cache, log_err, "Attaching cache device failed\n");
	} else {
		// Marked running before the host's completion is called, so the host finds the cache ready
		// for use inside it.
		_zuq_mngt_cache_set_valid(cache);
		zuq_cache_log(cache, log_info, "Successfully attached\n");
	}

	cmpl(cache, priv2, error);
}

/* ---- load ---- */

void _zuq_mngt_load_restore_config(struct zuq_cache_attach_context *context)
{
	zuq_cache_t cache = context->cache;
	struct zuq_load_saved_config *saved = context->saved_config;

	// The record is copied as one block of bytes, so the bitmap, the counts and the policy
	// parameters return together and agree with each other.
	ENV_BUG_ON(env_memcpy(cache->conf_meta, sizeof(*cache->conf_meta), &saved->superblock,
	                      sizeof(saved->superblock)));
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		ENV_BUG_ON(env_memcpy(cache->core[id].conf_meta, sizeof(*cache->core[id].conf_meta),
		                      &saved->core[id], sizeof(saved->core[id])));
	}
	for (zuq_part_id_t id = 0; id <= ZUQ_USER_IO_CLASS_MAX; id++)
		*cache->user_parts[id].config = saved->part[id];
	// The order of the classes depends on their configuration, which has just changed, so the list
	// is sorted again.
	zuq_user_part_sort(cache);
}

/* Every core the load added leaves the cache whole: its volumes, pooled
 * ones included, are closed and released, so that no core outlives the
 * failed load. */
void _zuq_mngt_deinit_added_cores(struct zuq_cache_attach_context *context)
{
	zuq_cache_t cache = context->cache;

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		zuq_core_t core = &cache->core[id];

		// _zuq_mngt_load_add_core sets added once the core's volume is in place, so slots the load
		// did not reach are passed over.
		if (!core->added)
			continue;

		// The add may have failed before this state was made, so it is released only if present.
		if (core->seq_cutoff)
			zuq_core_seq_cutoff_deinit(core);
		env_free(core->counters);
		core->counters = NULL;

		// Reads opened and has_volume to find out what to close and release, so has_volume may be
		// cleared only afterwards.
		cache_mngt_core_deinit(core);
		core->has_volume = false;
		core->added = false;
	}

	cache->zuq_core_inactive_count = 0;
	env_bit_clear(zuq_cache_state_incomplete, &cache->cache_state);
	// The failing step calls this function itself and then ends the pipeline with an error. With
	// the flag cleared, _zuq_mngt_attach_handle_error does not do the same undo again.
	context->flags.cores_opened = 0;
}

void _zuq_mngt_load_read_properties_end(void *priv, int error,
                                        struct zuq_metadata_load_properties *properties)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	// Here missing metadata is an error like the others, while an attach takes it as the sign to
	// go on.
	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, error);

	/* Its dirty lines went to the cores when it was detached; what it still
	 * holds belongs to no running cache and must not be served again. */
	if (properties->shutdown_status == zuq_metadata_detached) {
		zuq_cache_log(cache, log_err,
		              "Cache device was detached from cache %s; "
		              "it cannot be loaded, attach it with force to reuse it\n",
		              properties->cache_name);
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_INVAL);
	}

	// The cache was started under a name of its own, and the device has to hold the cache of that
	// name. The name in properties is gone after this completion, so it is compared now.
	if (env_strncmp(properties->cache_name, ZUQ_CACHE_NAME_SIZE, zuq_cache_get_name(cache),
	                ZUQ_CACHE_NAME_SIZE))
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_CACHE_NAME_MISMATCH);

	context->metadata.shutdown_status = properties->shutdown_status;
	context->metadata.dirty_flushed = properties->dirty_flushed;
	// The stored line size wins over a configured one, because the metadata allocated in a later
	// step must have the layout that is on the device.
	context->metadata.line_size = properties->line_size;
	context->metadata.cleaner_disabled = properties->cleaner_disabled;
	cache->conf_meta->cache_mode = properties->cache_mode;

	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_load_read_properties(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	zuq_metadata_load_properties(&context->cache->device->volume,
	                             _zuq_mngt_load_read_properties_end, context);
}

bool _zuq_mngt_load_clean(struct zuq_cache_attach_context *context)
{
	// Any status but a clean shutdown leads to a rebuild. The detached status does not get here in
	// a load, since reading the properties has already refused it.
	return context->metadata.shutdown_status == zuq_metadata_clean_shutdown;
}

/* Core add refuses a second core of one name or of one volume: a stored
 * pair would make lookups by name ambiguous, or let two cores serve one
 * volume, each from its own lines. ids holds the valid cores. */
int _zuq_mngt_load_check_cores_unique(zuq_cache_t cache, zuq_core_id_t *ids, uint32_t count)
{
	auto name = [cache](zuq_core_id_t id) { return cache->core[id].conf_meta->name; };
	auto uuid = [cache](zuq_core_id_t id) { return zuq_metadata_get_core_uuid(cache, id); };
	auto uuid_cmp = [&](zuq_core_id_t a, zuq_core_id_t b) {
		const struct zuq_metadata_uuid *x = uuid(a), *y = uuid(b);

		// The size is compared first, so memcmp reads only bytes that both identifiers have.
		// _zuq_mngt_load_check_config has already bounded the sizes by the field.
		if (x->size != y->size)
			return x->size < y->size ? -1 : 1;
		return memcmp(x->data, y->data, x->size);
	};

	// Sorting puts equal names next to each other, so count - 1 comparisons find any pair. With
	// names b, a, b for ids 2, 5, 9 the order is 5 and then 2 and 9 in either order; the
	// neighbours 2 and 9 match, and min and max print them in ascending order. No ids or one id
	// pass without a comparison.
	std::sort(ids, ids + count, [&](zuq_core_id_t a, zuq_core_id_t b) {
		return strncmp(name(a), name(b), ZUQ_CORE_NAME_SIZE) < 0;
	});
	for (uint32_t i = 1; i < count; i++) {
		if (!strncmp(name(ids[i - 1]), name(ids[i]), ZUQ_CORE_NAME_SIZE)) {
			zuq_cache_log(cache, log_err, "ERROR: Cores %u and %u have one name\n",
			              std::min(ids[i - 1], ids[i]), std::max(ids[i - 1], ids[i]));
			return -ZUQ_ERR_INVAL;
		}
	}

	// The same method on the volume identifiers. The array is sorted anew, since neighbours by
	// name tell nothing about identifiers.
	std::sort(ids, ids + count,
	          [&](zuq_core_id_t a, zuq_core_id_t b) { return uuid_cmp(a, b) < 0; });
	for (uint32_t i = 1; i < count; i++) {
		if (!uuid_cmp(ids[i - 1], ids[i])) {
			zuq_cache_log(cache, log_err, "ERROR: Cores %u and %u name one volume\n",
			              std::min(ids[i - 1], ids[i]), std::max(ids[i - 1], ids[i]));
			return -ZUQ_ERR_INVAL;
		}
	}
	return 0;
}

/* What the configuration segments' checksums cannot tell: the stored
 * records must agree with each other before anything uses them. */
int _zuq_mngt_load_check_config(zuq_cache_t cache)
{
	struct zuq_superblock_config *sb = cache->conf_meta;
	// One bit for each value the type can hold, so a stored number cannot index outside the array.
	// Number 70 is bit 6 of word 1; a 16-bit type takes 1024 words.
	uint64_t seq_seen[(1u << (8 * sizeof(zuq_seq_no_t))) / 64] = {};
	bool atomic = zuq_volume_is_atomic(&cache->device->volume);
	zuq_core_id_t ids[ZUQ_CORE_MAX];
	zuq_seq_no_t seq_no;
	uint32_t valid = 0, classes = 0;

	if (sb->valid_core_bitmap[ZUQ_CORE_MAX / 64]) {
		zuq_cache_log(cache, log_err, "ERROR: Core bitmap names cores above %u\n",
		              ZUQ_CORE_MAX - 1);
		return -ZUQ_ERR_INVAL;
	}

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		struct zuq_core_meta_config *conf = cache->core[id].conf_meta;
		bool in_bitmap = env_bit_test(id, sb->valid_core_bitmap);
		struct zuq_metadata_uuid *muuid;

		// The same fact is stored in two records. The load adds cores by the valid flag, so a bit
		// without its flag would name a core that does not get added.
		if (in_bitmap != (bool)conf->valid) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Core %u: bitmap and core configuration disagree\n",
			              id);
			return -ZUQ_ERR_INVAL;
		}
		if (!conf->valid)
			continue;
		// At most one entry is added for each slot, so the array of ZUQ_CORE_MAX ids cannot
		// overflow.
		ids[valid++] = id;

		size_t name_len = env_strnlen(conf->name, sizeof(conf->name));
		if (!name_len) {
			zuq_cache_log(cache, log_err, "ERROR: Core %u has no name\n", id);
			return -ZUQ_ERR_INVAL;
		}
		if (name_len == sizeof(conf->name)) {
			zuq_cache_log(cache, log_err, "ERROR: Core %u: name is not terminated\n",
			              id);
			return -ZUQ_ERR_INVAL;
		}

		/* Sequence numbers name a core's sectors on an atomic device
		 * (elsewhere they are all unset): two cores with one would share
		 * them. */
		seq_no = conf->seq_no;
		// The first test asks for a number on an atomic device and for none on any other. The
		// others refuse a number above the last one given out, or one already seen. On an atomic
		// device whose last number is 5, a core with 6 is refused, and so is the second of two
		// cores with 3.
		if ((seq_no == ZUQ_SEQ_NO_INVALID) != !atomic || seq_no > sb->curr_core_seq_no ||
		    (seq_seen[seq_no / 64] & (1ull << (seq_no % 64)))) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Core %u: sequence number %u is invalid or taken\n",
			              id, seq_no);
			return -ZUQ_ERR_INVAL;
		}
		if (atomic)
			seq_seen[seq_no / 64] |= 1ull << (seq_no % 64);

		// Looked up in advance, because _zuq_mngt_load_add_core needs the type to create the
		// core's volume.
		if (!zuq_ctx_get_volume_type(cache->owner, conf->type)) {
			zuq_cache_log(cache, log_err, "ERROR: Core %u: unknown volume type %u\n",
			              id, conf->type);
			return -ZUQ_ERR_INVAL;
		}

		muuid = zuq_metadata_get_core_uuid(cache, id);
		// The size is used as a length into data, both for the comparison of identifiers and for
		// the core's volume, so it must not exceed the field. An empty identifier would name no
		// volume.
		if (!muuid || muuid->size == 0 || muuid->size > sizeof(muuid->data)) {
			zuq_cache_log(cache, log_err, "ERROR: Core %u: invalid uuid size\n", id);
			return -ZUQ_ERR_INVAL;
		}

		auto policy = (uint32_t)env_atomic_read(&conf->seq_cutoff_policy);
		// Read as unsigned, so a negative stored value fails the same upper bound.
		if (policy >= zuq_seq_cutoff_policy_max) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Core %u: invalid sequential cutoff policy %u\n", id,
			              policy);
			return -ZUQ_ERR_INVAL;
		}
	}

	// Stop counts core_count down to end its walk over the cores. Too low a count would end the
	// walk early and leave cores attached.
	if (valid != sb->core_count) {
		zuq_cache_log(cache, log_err,
		              "ERROR: Core count %u does not match the %u cores in the bitmap\n",
		              sb->core_count, valid);
		return -ZUQ_ERR_INVAL;
	}

	// Comes after the loop because it relies on what the loop established: terminated names and
	// identifier sizes within the field.
	if (_zuq_mngt_load_check_cores_unique(cache, ids, valid))
		return -ZUQ_ERR_INVAL;

	/* Adding and removing classes counts on it. */
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++)
		classes += zuq_user_part_is_valid(&cache->user_parts[id]);
	if (classes != sb->valid_parts_no) {
		zuq_cache_log(cache, log_err,
		              "ERROR: Class count %u does not match the %u valid classes\n",
		              sb->valid_parts_no, classes);
		return -ZUQ_ERR_INVAL;
	}

	return 0;
}

void _zuq_mngt_load_superblock_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_cleaning_t policy;

	if (error) {
		zuq_cache_log(cache, log_err, "ERROR: Cannot load cache state\n");
		ZUQ_PL_FINISH_RET(context->pipeline, error);
	}
	// Set before the checks below. From here on the loaded records have replaced the cache's own,
	// so each refusal has to bring the saved ones back.
	context->flags.superblock_loaded = 1;

	// The count in memory was derived from the volume's size now and the stored line size. A
	// device that has grown or shrunk gives a different count, and the stored lines would no
	// longer fit the layout.
	if (cache->conf_meta->cachelines != zuq_metadata_get_cachelines_count(cache)) {
		zuq_cache_log(cache, log_err, "ERROR: Cache device size mismatch!\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_START_CACHE_FAIL);
	}

	policy = cache->conf_meta->cleaning_policy_type;
	if ((unsigned)policy >= zuq_cleaning_max) {
		zuq_cache_log(cache, log_err, "ERROR: Invalid cleaning policy!\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_START_CACHE_FAIL);
	}

	if (_zuq_mngt_load_check_config(cache)) {
		zuq_cache_log(cache, log_err, "ERROR: Cannot load cache state\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_START_CACHE_FAIL);
	}

	// Only a policy that passed the range check is put in force. If a later step fails, the error
	// handler sets the earlier one again.
	__set_cleaning_policy(cache, policy);
	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_load_superblock(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	struct zuq_load_saved_config *saved = context->saved_config;

	(void)pipeline;
	(void)arg;
	// The copies are taken before the load starts, since it overwrites these records in place. The
	// room for them was allocated at launch.
	ENV_BUG_ON(env_memcpy(&saved->superblock, sizeof(saved->superblock), cache->conf_meta,
	                      sizeof(*cache->conf_meta)));
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		ENV_BUG_ON(env_memcpy(&saved->core[id], sizeof(saved->core[id]),
		                      cache->core[id].conf_meta,
		                      sizeof(*cache->core[id].conf_meta)));
	}
	for (zuq_part_id_t id = 0; id <= ZUQ_USER_IO_CLASS_MAX; id++)
		saved->part[id] = *cache->user_parts[id].config;

	zuq_cache_log(cache, log_info, "Loading cache state...\n");
	if (_zuq_mngt_load_clean(context))
		zuq_metadata_load_superblock(cache, _zuq_mngt_load_superblock_complete, context);
	else
		zuq_metadata_load_superblock_recovery(cache, _zuq_mngt_load_superblock_complete,
		                                      context);
}

/* 0, -ZUQ_ERR_CORE_SIZE_MISMATCH, or 1 for any other failure. */
int _zuq_mngt_load_add_core(struct zuq_cache_attach_context *context, zuq_core_id_t id)
{
	zuq_cache_t cache = context->cache;
	zuq_core_t core = &cache->core[id];
	struct zuq_metadata_uuid *muuid = zuq_metadata_get_core_uuid(cache, id);
	// Points into the stored metadata; the bytes are not copied here.
	struct zuq_volume_uuid uuid = {.size = muuid->size, .data = muuid->data};
	zuq_volume_type_t type = zuq_ctx_get_volume_type(cache->owner, core->conf_meta->type);
	zuq_volume_t pooled;
	uint64_t length, lines;
	int result;

	if (!type || zuq_volume_init(&core->volume, type, &uuid, false))
		return 1;
	// Set right after the volume exists, because cache_mngt_core_deinit releases the volume only
	// when this is true.
	core->has_volume = true;

	pooled = zuq_mngt_core_pool_lookup(cache->owner, &uuid, type);
	// A volume waiting in the pool is already open, so it is moved into the core and marked opened
	// without another open. It also leaves the pool, so that no other core can pick it up.
	if (pooled) {
		zuq_volume_move(&core->volume, pooled);
		zuq_mngt_core_pool_remove(cache->owner, pooled);
		core->opened = true;
		zuq_cache_log(cache, log_info, "Attached core %u from pool\n", id);
	} else if (context->cfg.open_cores) {
		// A failed open does not fail the load. The core stays added without an open volume and is
		// counted as inactive further down.
		result = zuq_volume_open(&core->volume, NULL);
		if (result == -ZUQ_ERR_NOT_OPEN_EXC)
			zuq_cache_log(cache, log_warn, "Cannot open core %u. Cache is busy", id);
		else if (result)
			zuq_cache_log(cache, log_warn, "Cannot open core %u", id);
		else
			core->opened = true;
	}

	// Set before the calls below that can fail, since _zuq_mngt_deinit_added_cores skips a core
	// without it and would leave its volume behind.
	core->added = true;
	core->volume.cache = cache;

	if (zuq_mngt_core_init_front_volume(core))
		return 1;

	core->counters =
	        (struct zuq_counters_core *)env_zalloc(sizeof(*core->counters), ENV_MEM_NORMAL);
	if (!core->counters)
		return 1;
	zuq_core_stats_initialize(core);

	if (zuq_core_seq_cutoff_init(core) < 0)
		return 1;

	// An inactive core ends here with success. It marks the cache incomplete, and its length
	// cannot be compared while its volume is not open.
	if (!core->opened) {
		env_bit_set(zuq_cache_state_incomplete, &cache->cache_state);
		cache->zuq_core_inactive_count++;
		zuq_cache_log(cache, log_warn,
		              "Cannot find core %u in pool, core added as inactive\n", id);
		return 0;
	}

	length = zuq_volume_get_length(&core->volume);
	// The stored lines were mapped for the stored length. On a volume that has become shorter some
	// of them could lie past its end. This failure keeps its own code so that the caller can tell
	// it from the rest.
	if (length != core->conf_meta->length) {
		zuq_core_log(core, log_err,
		             "Size of core volume doesn't match with the size stored in cache "
		             "metadata!");
		return -ZUQ_ERR_CORE_SIZE_MISMATCH;
	}

	lines = zuq_bytes_2_lines(cache, length);
	if (lines)
		zuq_cache_log(cache, log_info, "Disk lines = %lu\n", (unsigned long)lines);

	return 0;
}

void _zuq_mngt_load_add_cores(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	ENV_BUG_ON(!cache->device);

	/* Set first: the undo releases whatever a failing core got so far. */
	context->flags.cores_opened = 1;
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		// The flag alone decides, which is enough because the configuration check has already
		// compared it with the bitmap.
		if (!cache->core[id].conf_meta->valid)
			continue;

		result = _zuq_mngt_load_add_core(context, id);
		if (result) {
			_zuq_mngt_deinit_added_cores(context);
			ZUQ_PL_FINISH_RET(pipeline, result == -ZUQ_ERR_CORE_SIZE_MISMATCH
			                                    ? -ZUQ_ERR_CORE_SIZE_MISMATCH
			                                    : -ZUQ_ERR_START_CACHE_FAIL);
		}
	}

	ZUQ_PL_NEXT_RET(pipeline);
}

void __reset_stats(zuq_cache_t cache)
{
	// Goes over each core slot, configured or not. After a dirty shutdown the stored counts may
	// not match the lines, so they start at zero, and zuq_mngt_rebuild_metadata_finish sets them
	// from the lines it counted.
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		struct zuq_core_meta_runtime *runtime = cache->core[id].runtime_meta;

		env_atomic_set(&runtime->cached_clines, 0);
		env_atomic_set(&runtime->dirty_clines, 0);
		env_atomic64_set(&runtime->dirty_since, 0);
		for (auto &part : runtime->part_counters) {
			env_atomic_set(&part.cached_clines, 0);
			env_atomic_set(&part.dirty_clines, 0);
		}
	}
}

void init_attached_data_structures_recovery(zuq_cache_t cache, bool init_collision)
{
	zuq_metadata_init_hash_table(cache);
	if (init_collision)
		zuq_metadata_init_collision(cache);
	__init_parts_attached(cache);
	__reset_stats(cache);
	__init_metadata_version(cache);
}

void _zuq_mngt_load_check_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	if (error) {
		zuq_cache_log(context->cache, log_err, "ERROR: Cannot load cache state\n");
		// Lack of memory says nothing about the device, so it is passed on and the host may try
		// again. Other failures mean that the stored state cannot be used.
		ZUQ_PL_FINISH_RET(context->pipeline, error == -ZUQ_ERR_NO_MEM
		                                             ? -ZUQ_ERR_NO_MEM
		                                             : -ZUQ_ERR_START_CACHE_FAIL);
	}

	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_load_metadata_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	if (error) {
		zuq_cache_log(context->cache, log_err, "Cannot read cache metadata\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_START_CACHE_FAIL);
	}

	/* A recovery rebuilds chains and lists and checks each line as it goes;
	 * a clean load takes them as stored, so they are checked first. */
	if (_zuq_mngt_load_clean(context)) {
		zuq_metadata_loaded_as_on_device(context->cache);
		zuq_metadata_check_loaded(context->cache, _zuq_mngt_load_check_complete, context);
		return;
	}

	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_load_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)pipeline;
	(void)arg;
	// After a clean shutdown the chains and lists on the device are complete and can be read as
	// they are. Otherwise they are rebuilt from the lines.
	if (_zuq_mngt_load_clean(context)) {
		zuq_metadata_load_all(cache, _zuq_mngt_load_metadata_complete, context);
		return;
	}

	zuq_cache_log(cache, log_warn, "ERROR: Cache device did not shut down properly!\n");
	zuq_cache_log(cache, log_info, "Initiating recovery sequence...\n");
	// Called as a plain function: the recovery step ends this step too, since its completion moves
	// the pipeline on.
	_zuq_mngt_load_metadata_recovery(pipeline, priv, arg);
}

/* A standby load always rebuilds, whatever the shutdown status says, and
 * says nothing of a dirty shutdown. */
void _zuq_mngt_load_metadata_recovery(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)pipeline;
	(void)arg;
	/* The collision segment is read whole over what an init would write,
	 * and the rebuild sets every line's chain links; an atomic device's
	 * records fill only the sectors they name. */
	init_attached_data_structures_recovery(
	        context->cache, zuq_volume_is_atomic(zuq_cache_get_volume(context->cache)));
	zuq_metadata_load_recovery(context->cache, _zuq_mngt_load_metadata_complete, context);
}

/* ---- the rebuild after a dirty shutdown ---- */

#define ZUQ_MNGT_REBUILD_METADATA_SHARDS_CNT ZUQ_NUM_LRU_LISTS

typedef void (*zuq_mngt_rebuild_metadata_end_t)(void *priv, int error);

// Shared state of both rebuild passes: the first classifies and counts the lines, the second links
// the chains. It lives in the first pass's job, which is therefore kept until the second has
// finished.
struct zuq_mngt_rebuild_metadata_context {
	zuq_cache_t cache;
	struct {
		// Totals over the shards. Each shard adds its share once, after its last line.
		env_atomic lines;
	} core[ZUQ_CORE_MAX];
	struct {
		struct {
			// Counted by one shard alone, so the loop over the lines needs no atomic operation for
			// them.
			uint32_t lines;
		} core[ZUQ_CORE_MAX];
	} shard[ZUQ_MNGT_REBUILD_METADATA_SHARDS_CNT];
	env_atomic free_lines;
	zuq_mngt_rebuild_metadata_end_t cmpl;
	void *priv;
	/* Each line's hash bucket, or the bucket count for a free line: the
	 * chains are linked after all lines, each bucket by one shard. */
	zuq_cache_line_t *buckets;
	/* The job of the lines pass, whose private area this is. */
	zuq_parallelize_t lines_job;
};

void zuq_mngt_cline_reset_metadata(zuq_cache_t cache, zuq_cache_line_t cline)
{
	// A free line maps to no core: the invalid core id and the largest line number are stored
	// together. The line goes on the free list as the last step, when its record already describes
	// a free line.
	zuq_metadata_set_core_info(cache, cline, ZUQ_CORE_ID_INVALID, ULLONG_MAX);
	metadata_init_status_bits(cache, cline);
	zuq_metadata_set_partition_id(cache, cline, PARTITION_FREELIST);
	zuq_lru_add_free(cache, cline);
}

/* The line's partition and LRU place; its chain comes later. */
void zuq_mngt_cline_rebuild_metadata(zuq_cache_t cache, zuq_cache_line_t cline)
{
	// The class a line had before the crash is not kept. Recovered lines go to the default class,
	// which is why the finish of this pass fills in that class's counters only.
	zuq_metadata_set_partition_id(cache, cline, PARTITION_DEFAULT);
	zuq_lru_init_cline(cache, cline);
	zuq_lru_add(cache, cline);
}

int zuq_mngt_rebuild_metadata_handle(zuq_parallelize_t parallelize, void *priv,
                                     unsigned int shard_id, unsigned int shards_cnt)
{
	auto *context = (struct zuq_mngt_rebuild_metadata_context *)priv;
	zuq_cache_t cache = context->cache;
	uint64_t entries = zuq_metadata_collision_table_entries(cache);
	auto *counts = context->shard[shard_id].core;
	uint32_t free_lines = 0, step = 0;
	// The bucket count is one past the last bucket, so it falls in no shard's range in the second
	// pass, and a free line is linked nowhere.
	const zuq_cache_line_t no_bucket = cache->device->hash_table_entries;
	const zuq_cache_line_t no_line = (zuq_cache_line_t)entries;

	(void)parallelize;
	// Shard s takes lines s, s + n, s + 2n and so on: of 4 shards, shard 1 handles 1, 5, 9. The
	// counter has 64 bits because a 32-bit line number could wrap when the shard count is added
	// near the top of its range.
	for (uint64_t line = shard_id; line < entries; line += shards_cnt) {
		auto cline = (zuq_cache_line_t)line;
		zuq_core_id_t core_id;
		uint64_t core_line;
		bool any_valid;

		// Yields once in 128 lines, so that a shard of a large cache does not hold its processor
		// for the whole pass.
		if (++step % 128 == 0)
			env_cond_resched();

		// Each line counts as free until it proves to be mapped; the early continue below relies
		// on this value being set.
		context->buckets[cline] = no_bucket;
		zuq_metadata_get_core_info(cache, cline, &core_id, &core_line);
		// The invalid id itself passes, since it marks a line without a mapping and is handled
		// below. A larger one is refused before the id is used as an index into the cores.
		if (!zuq_metadata_check(cache, cline) || core_id > ZUQ_CORE_ID_INVALID) {
			zuq_cache_log(cache, log_err,
			              "Inconsistent mapping detected in on-disk metadata - "
			              "refusing to recover cache.\n");
			return -ZUQ_ERR_INVAL;
		}

		// Only dirty data is worth recovering, as the core already has what was clean. Clean
		// sectors lose their valid bits, and a line with nothing valid left becomes free. Each
		// line that stays is therefore dirty.
		any_valid = metadata_clear_valid_if_clean(cache, cline);
		if (!any_valid || core_id == ZUQ_CORE_ID_INVALID) {
			zuq_mngt_cline_reset_metadata(cache, cline);
			zuq_metadata_set_collision_info(cache, cline, no_line, no_line);
			free_lines++;
			continue;
		}

		// The line names a slot that holds no configured core, so its dirty data has nowhere to
		// go.
		if (!cache->core[core_id].conf_meta->valid) {
			zuq_cache_log(
			        cache, log_err,
			        "Stale mapping in on-disk metadata - refusing to recover cache.\n");
			return -ZUQ_ERR_INVAL;
		}
		/* The cleaner would write it past the core's end. */
		if (core_line >=
		    zuq_bytes_2_lines_round_up(cache, cache->core[core_id].conf_meta->length)) {
			zuq_cache_log(cache, log_err,
			              "Inconsistent mapping detected in on-disk metadata - "
			              "refusing to recover cache.\n");
			return -ZUQ_ERR_INVAL;
		}

		zuq_mngt_cline_rebuild_metadata(cache, cline);
		context->buckets[cline] = zuq_metadata_hash_func(cache, core_line, core_id);
		counts[core_id].lines++;
	}

	// The shard's private counts are added to the shared totals once, for the cores that were
	// added and have lines in this shard.
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (cache->core[id].added && counts[id].lines)
			env_atomic_add((int)counts[id].lines, &context->core[id].lines);
	}
	env_atomic_add((int)free_lines, &context->free_lines);

	return 0;
}

/* Shard s of n links the lines of buckets [s * B / n, (s + 1) * B / n),
 * in line order, each at its chain's head: no other shard writes those
 * chains, nor the links of their lines, so no bucket lock is taken. */
int zuq_mngt_rebuild_chains_handle(zuq_parallelize_t parallelize, void *priv, unsigned int shard_id,
                                   unsigned int shards_cnt)
{
	auto *context = (struct zuq_mngt_rebuild_metadata_context *)priv;
	zuq_cache_t cache = context->cache;
	const zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	const uint64_t buckets = cache->device->hash_table_entries;
	// One shard's end is the next one's start, so the ranges leave no gap and do not overlap. With
	// 10 buckets and 4 shards they are 0 to 1, 2 to 4, 5 to 6 and 7 to 9. The product is taken in
	// 64 bits and cannot overflow.
	const auto first = (zuq_cache_line_t)(buckets * shard_id / shards_cnt);
	const auto last = (zuq_cache_line_t)(buckets * (shard_id + 1) / shards_cnt);
	const zuq_cache_line_t *bucket = context->buckets;

	(void)parallelize;
	for (zuq_cache_line_t line = 0; line < entries; line++) {
		zuq_core_id_t core_id;
		uint64_t core_line;

		// Yields far less often than the first pass, once in 131072 lines, because most lines cost
		// a shard only the comparison below.
		if ((line + 1) % (128 * 1024) == 0)
			env_cond_resched();
		// Also drops the free lines: their marker equals the bucket count, which is not below the
		// end of the last shard's range.
		if (bucket[line] < first || bucket[line] >= last)
			continue;
		zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
		zuq_metadata_add_to_collision(cache, core_id, core_line, bucket[line], line);
	}
	return 0;
}

/* Destroys the chains' job, if any, and the lines' job with the context. */
void zuq_mngt_rebuild_metadata_end(struct zuq_mngt_rebuild_metadata_context *context,
                                   zuq_parallelize_t chains, int error)
{
	zuq_mngt_rebuild_metadata_end_t cmpl = context->cmpl;
	void *cmpl_priv = context->priv;

	env_vfree(context->buckets);
	if (chains)
		zuq_parallelize_destroy(chains);
	/* The context lives in the job: nothing of it is read after this. */
	zuq_parallelize_destroy(context->lines_job);
	cmpl(cmpl_priv, error);
}

void zuq_mngt_rebuild_chains_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	zuq_mngt_rebuild_metadata_end((struct zuq_mngt_rebuild_metadata_context *)priv, parallelize,
	                              error);
}

void zuq_mngt_rebuild_metadata_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	auto *context = (struct zuq_mngt_rebuild_metadata_context *)priv;
	zuq_cache_t cache = context->cache;
	uint64_t now = env_ticks_to_secs(env_get_tick_count());
	zuq_parallelize_t chains;
	int cached = 0;

	// Kept so that the job, and with it this context, can be destroyed after the second pass,
	// which still works on the context.
	context->lines_job = parallelize;
	if (error) {
		zuq_mngt_rebuild_metadata_end(context, NULL, error);
		return;
	}

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		zuq_core_t core = &cache->core[id];
		struct zuq_core_meta_runtime *runtime = core->runtime_meta;
		int lines = env_atomic_read(&context->core[id].lines);

		if (!core->added)
			continue;

		env_atomic_set(&runtime->cached_clines, lines);
		// The same number as the cached lines, since the first pass kept only lines with dirty
		// data.
		env_atomic_set(&runtime->dirty_clines, lines);
		env_atomic_set(&runtime->part_counters[PARTITION_DEFAULT].cached_clines, lines);
		env_atomic_set(&runtime->part_counters[PARTITION_DEFAULT].dirty_clines, lines);
		// When the lines really became dirty is not known after a crash, so the time of the
		// recovery stands in. A core without lines keeps the zero that __reset_stats set.
		if (lines)
			env_atomic64_set(&runtime->dirty_since, (long)now);
		cached += lines;
	}

	// The cores' counts add up to the size of the default class, as it received each recovered
	// line.
	env_atomic_set(&cache->user_parts[PARTITION_DEFAULT].part.runtime->curr_size, cached);
	env_atomic_set(&cache->free.runtime->curr_size, env_atomic_read(&context->free_lines));

	/* One shard a queue: each reads every line's bucket. */
	error = zuq_parallelize_create(&chains, cache, 0, 0, zuq_mngt_rebuild_chains_handle,
	                               zuq_mngt_rebuild_chains_finish);
	if (error) {
		zuq_mngt_rebuild_metadata_end(context, NULL, error);
		return;
	}
	zuq_parallelize_set_priv(chains, context);
	/* The chains' finish may end both jobs on another queue before this
	 * returns: nothing of them is read after this. */
	zuq_parallelize_run(chains);
}

// Starts the two-pass rebuild. The lines pass runs first, its finish starts the chains pass, and
// cmpl is called once when both are done or one has failed. A failure before the first pass starts
// is reported from inside this call.
void zuq_mngt_rebuild_metadata(zuq_cache_t cache, zuq_mngt_rebuild_metadata_end_t cmpl, void *priv)
{
	struct zuq_mngt_rebuild_metadata_context *context;
	zuq_parallelize_t parallelize;
	int result;

	result = zuq_parallelize_create(&parallelize, cache, ZUQ_MNGT_REBUILD_METADATA_SHARDS_CNT,
	                                sizeof(*context), zuq_mngt_rebuild_metadata_handle,
	                                zuq_mngt_rebuild_metadata_finish);
	if (result) {
		cmpl(priv, result);
		return;
	}

	context = (struct zuq_mngt_rebuild_metadata_context *)zuq_parallelize_get_priv(parallelize);
	// Indices run up to entries - 1; the extra element keeps the size above zero for an empty
	// table. With 4 bytes a line, a million lines take 4000004 bytes.
	context->buckets = (zuq_cache_line_t *)env_vmalloc(
	        sizeof(zuq_cache_line_t) *
	        ((size_t)zuq_metadata_collision_table_entries(cache) + 1));
	if (!context->buckets) {
		zuq_parallelize_destroy(parallelize);
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}
	context->cache = cache;
	context->cmpl = cmpl;
	context->priv = priv;

	zuq_parallelize_run(parallelize);
}

void _zuq_mngt_load_chains_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	// Only this code stands for two lines that claim one core line. Another error, such as a lack
	// of memory, goes on without the message.
	if (error == -ZUQ_ERR_INVAL)
		zuq_cache_log(context->cache, log_err,
		              "Inconsistent mapping detected in on-disk metadata - "
		              "refusing to recover cache.\n");

	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

void _zuq_mngt_load_chains_complete(void *priv, int error);

/* The dropped lines of a rebuild, whose sectors are being cleared. */
struct _zuq_mngt_drop_copies {
	struct zuq_cache_attach_context *context;
	// Clears still in flight, plus one held by the walk over the chains until it has ended.
	env_atomic remaining;
	// Zero as long as no clear has failed.
	env_atomic error;
};

void _zuq_mngt_drop_cleared(void *priv, int error)
{
	auto *d = (struct _zuq_mngt_drop_copies *)priv;
	struct zuq_cache_attach_context *context = d->context;

	// A later error may replace an earlier one. That loses nothing, since the pipeline is ended
	// with one fixed code whichever it was.
	if (error)
		env_atomic_set(&d->error, error);
	// Whoever brings the count to zero reads the result and frees the structure. The others must
	// not touch it after their own decrement.
	if (env_atomic_dec_return(&d->remaining))
		return;

	error = env_atomic_read(&d->error);
	env_free(d);
	if (error) {
		zuq_cache_log(context->cache, log_err, "Cannot clear dropped cache lines\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_START_CACHE_FAIL);
	}
	zuq_metadata_check_chains_unique(context->cache, _zuq_mngt_load_chains_complete, context);
}

/* A rebuilt line given back to the free lines, its counts undone; its
 * records would bring it back at the next crash, so they are cleared. */
void _zuq_mngt_rebuild_drop_line(zuq_cache_t cache, zuq_cache_line_t cline, void *priv)
{
	auto *d = (struct _zuq_mngt_drop_copies *)priv;
	const uint64_t line_size = zuq_line_size(cache);
	zuq_core_id_t core_id;
	uint64_t core_line;

	// Read before the line is unlinked, as the core's counters below still need to know which core
	// the line belonged to.
	zuq_metadata_get_core_info(cache, cline, &core_id, &core_line);
	zuq_lru_rm_cline(cache, cline);
	zuq_metadata_remove_from_collision(cache, cline, PARTITION_DEFAULT);
	metadata_init_status_bits(cache, cline);

	zuq_core_t core = &cache->core[core_id];
	// Mirrors zuq_mngt_rebuild_metadata_finish, which set these counters for added cores only. For
	// any other core there is nothing to take back.
	if (core->added) {
		struct zuq_core_meta_runtime *runtime = core->runtime_meta;

		env_atomic_dec(&runtime->cached_clines);
		env_atomic_dec(&runtime->dirty_clines);
		env_atomic_dec(&runtime->part_counters[PARTITION_DEFAULT].cached_clines);
		env_atomic_dec(&runtime->part_counters[PARTITION_DEFAULT].dirty_clines);
		// With its last line dropped the core has no dirty data left, so the time since when it is
		// dirty goes back to zero.
		if (!env_atomic_read(&runtime->cached_clines))
			env_atomic64_set(&runtime->dirty_since, 0);
	}

	/* Last: the clear may end inline. */
	env_atomic_inc(&d->remaining);
	zuq_submit_volume_clear(zuq_cache_get_volume(cache),
	                        cache->device->metadata_offset + cline * line_size, line_size,
	                        _zuq_mngt_drop_cleared, d);
}

void _zuq_mngt_load_rebuild_metadata_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	/* On an atomic device a line taken from another core line names that
	 * core line until its new owner's write lands, and a write of the old
	 * core line may reach the device first: a crash between leaves two
	 * copies. The line was clean when taken, and every host flush since
	 * waits for that write: no flush has covered either copy, and the core
	 * holds all that one did. Both go. */
	if (!error && zuq_volume_is_atomic(zuq_cache_get_volume(cache))) {
		auto *d = (struct _zuq_mngt_drop_copies *)env_zalloc(
		        sizeof(struct _zuq_mngt_drop_copies), ENV_MEM_NORMAL);

		if (!d)
			ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_NO_MEM);
		d->context = context;
		/* The walk's own count: clears may end inline. */
		env_atomic_set(&d->remaining, 1);
		uint32_t dropped = zuq_metadata_drop_copies(cache, _zuq_mngt_rebuild_drop_line, d);

		if (dropped)
			zuq_cache_log(
			        cache, log_warn,
			        "%u cache lines dropped: their core lines were on two lines\n",
			        dropped);
		// Gives up the count held by the walk. If no clear is outstanding, this call itself goes
		// on to check the chains; otherwise the last clear to end does.
		_zuq_mngt_drop_cleared(d, 0);
		return;
	}

	/* Each line was checked alone; two of one core line only show on
	 * the chains. */
	if (!error) {
		zuq_metadata_check_chains_unique(context->cache, _zuq_mngt_load_chains_complete,
		                                 context);
		return;
	}

	// Reached only with an error, as both branches for success have returned.
	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

void _zuq_mngt_load_rebuild_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	// A clean load has read its chains and lists and had them checked, so there is nothing to
	// rebuild.
	if (_zuq_mngt_load_clean(context))
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_mngt_rebuild_metadata(context->cache, _zuq_mngt_load_rebuild_metadata_complete,
	                          context);
}

void _zuq_mngt_cleaning_recovery_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	if (error) {
		zuq_cache_log(context->cache, log_err, "ERROR: Cannot load cache state\n");
		ZUQ_PL_FINISH_RET(context->pipeline, error);
	}
	// Set only on success; the error handler deinitializes the policy only when it sees this.
	context->flags.cleaning_policy_inited = 1;

	ZUQ_PL_NEXT_RET(context->pipeline);
}

void _zuq_mngt_load_init_cleaning(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	/* The stored classes' priorities and the lines they now hold give the
	 * eviction order; the list still has the start-time order. */
	zuq_user_part_sort(cache);

	if (!_zuq_mngt_load_clean(context)) {
		zuq_cleaning_recovery(cache, cache->cleaner.policy,
		                      _zuq_mngt_cleaning_recovery_complete, context);
		return;
	}

	// The final 0 goes with metadata loaded from the device, in contrast to the 1 of a fresh
	// attach. This path ends within the call, while the recovery above ends in its completion.
	result = zuq_cleaning_initialize(cache, cache->cleaner.policy, 0);
	if (result) {
		zuq_cache_log(cache, log_err, "ERROR: Cannot load cache state\n");
		ZUQ_PL_FINISH_RET(pipeline, result == -ZUQ_ERR_NO_MEM ? -ZUQ_ERR_NO_MEM
		                                                      : -ZUQ_ERR_START_CACHE_FAIL);
	}
	context->flags.cleaning_policy_inited = 1;

	ZUQ_PL_NEXT_RET(pipeline);
}

// The superblock is loaded before the cores, which are made from its records, and the cores before
// the metadata, whose rebuild checks lines against them. The dirty status is written twice. The
// first write makes a crash during the flush lead to a rebuild. The flush is the same one that
// stop relies on to leave a clean device, so the status has to be set to dirty again before
// requests are admitted.
const struct zuq_pipeline_properties _zuq_mngt_cache_load_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_attach_context),
        .finish = _zuq_mngt_cache_attach_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_init_attached_nonpersistent),
                        ZUQ_PL_STEP(_zuq_mngt_attach_cache_device),
                        ZUQ_PL_STEP(_zuq_mngt_init_properties),
                        ZUQ_PL_STEP(_zuq_mngt_load_read_properties),
                        ZUQ_PL_STEP(_zuq_mngt_attach_check_ram),
                        ZUQ_PL_STEP(_zuq_mngt_attach_prepare_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume),
                        ZUQ_PL_STEP(_zuq_mngt_load_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_init_cleaner),
                        ZUQ_PL_STEP(_zuq_mngt_init_promotion),
                        ZUQ_PL_STEP(_zuq_mngt_load_add_cores),
                        ZUQ_PL_STEP(_zuq_mngt_load_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_load_rebuild_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_load_init_cleaning),
                        ZUQ_PL_STEP(_zuq_mngt_attach_shutdown_status),
                        ZUQ_PL_STEP(_zuq_mngt_attach_flush_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_attach_shutdown_status),
                        ZUQ_PL_STEP(_zuq_mngt_attach_post_init),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

int _zuq_mngt_cache_load_core_log(zuq_core_t core, void *cntx)
{
	(void)cntx;
	// A core may be part of a successful load without an open volume; it is the inactive core that
	// gets the warning.
	if (core->opened)
		zuq_core_log(core, log_info, "Successfully added\n");
	else
		zuq_core_log(core, log_warn, "Failed to initialize\n");

	return 0;
}

void _zuq_mngt_cache_load_log(zuq_cache_t cache)
{
	zuq_cache_mode_t mode = zuq_cache_get_mode(cache);
	zuq_promotion_t promotion = cache->conf_meta->promotion_policy_type;

	zuq_cache_log(cache, log_info, "Successfully loaded\n");
	zuq_cache_log(cache, log_info, "Cache mode : %s\n", _zuq_cache_mode_get_name(mode));
	zuq_cache_log(cache, log_info, "Cleaning policy : %s\n",
	              zuq_cleaning_get_name(cache->cleaner.policy));
	zuq_cache_log(cache, log_info, "Promotion policy : %s\n",
	              zuq_promotion_policies[promotion].name);
	zuq_core_visit(cache, _zuq_mngt_cache_load_core_log, NULL, false);
}

void _zuq_mngt_cache_load_complete(zuq_cache_t cache, void *priv1, void *priv2, int error)
{
	auto cmpl = (zuq_mngt_cache_load_end_t)priv1;

	if (!error) {
		_zuq_mngt_cache_set_valid(cache);
		_zuq_mngt_cache_load_log(cache);
	}

	cmpl(cache, priv2, error);
}

const char *_zuq_cache_mode_get_name(zuq_cache_mode_t cache_mode)
{
	// An invalid mode gives NULL and does not index past the table, so a caller that prints the
	// result needs a valid mode.
	if (!zuq_cache_mode_is_valid(cache_mode))
		return NULL;

	return cache_mode_names[cache_mode];
}

void _zuq_mngt_cache_set_valid(zuq_cache_t cache)
{
	// The two bits are changed one after the other, so for a moment neither is set. Called after a
	// successful attach or load, before the host's completion.
	env_bit_clear(zuq_cache_state_initializing, &cache->cache_state);
	env_bit_set(zuq_cache_state_running, &cache->cache_state);
}

void _zuq_mngt_cache_set_standby(zuq_cache_t cache)
{
	env_bit_clear(zuq_cache_state_initializing, &cache->cache_state);
	env_bit_set(zuq_cache_state_standby, &cache->cache_state);
}

void _zuq_mngt_cache_set_active(zuq_cache_t cache)
{
	// The initializing bit needs no change here, since it was cleared when the cache became a
	// standby.
	env_bit_clear(zuq_cache_state_standby, &cache->cache_state);
	env_bit_set(zuq_cache_state_running, &cache->cache_state);
}

int zuq_mngt_cache_start(zuq_ctx_t ctx, zuq_cache_t *cache, struct zuq_mngt_cache_config *cfg,
                         void *priv)
{
	int result;

	if (!ctx || !cache || !cfg)
		return -ZUQ_ERR_INVAL;

	result = _zuq_mngt_cache_validate_cfg(cfg);
	if (result)
		return result;

	result = _zuq_mngt_cache_start(ctx, cache, cfg, priv);
	// Arguments that fail validation return earlier and leave *cache untouched. From this point a
	// failure sets it to NULL, so the caller holds no pointer to a freed cache.
	if (result) {
		zuq_log(ctx, log_err, "%s: Inserting cache failed\n", cfg->name);
		*cache = NULL;
		return result;
	}

	zuq_cache_log(*cache, log_info, "Successfully added\n");
	zuq_cache_log(*cache, log_info, "Cache mode : %s\n",
	              _zuq_cache_mode_get_name(zuq_cache_get_mode(*cache)));

	return 0;
}

int zuq_mngt_cache_set_mngt_queue(zuq_cache_t cache, zuq_queue_t queue)
{
	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!queue);

	// The queue can be set once; a second call is refused, even for the same queue. Attach and
	// load refuse a cache without one.
	if (cache->mngt_queue)
		return -ZUQ_ERR_INVAL;

	// The reference keeps the queue alive for as long as the cache points to it.
	zuq_queue_get(queue);
	cache->mngt_queue = queue;

	return 0;
}

// Closes and releases a core's two volumes, the front one before the volume under it. It goes by
// the state of each, so it can also run on a core whose setup stopped halfway.
void cache_mngt_core_deinit(zuq_core_t core)
{
	/* A loaded inactive core has a front volume too. */
	if (core->front_volume.opened)
		zuq_volume_close(&core->front_volume);
	if (core->front_volume.type)
		zuq_volume_deinit(&core->front_volume);
	// Two separate facts: opened says the volume is open, has_volume that it was initialized. An
	// inactive core has only the second, so it is released without a close.
	if (core->opened)
		zuq_volume_close(&core->volume);

	if (core->has_volume)
		zuq_volume_deinit(&core->volume);

	core->opened = false;
}

// Takes the core out of the cache's memory only; its stored configuration is left to
// cache_mngt_core_remove_from_meta. It has to run while opened still tells whether the core was
// active.
void cache_mngt_core_remove_from_cache(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);

	zuq_core_seq_cutoff_deinit(core);
	env_free(core->counters);
	core->counters = NULL;
	core->added = false;

	// The decrement happens only for an inactive core, because the second operand is skipped when
	// the first is false. With two inactive cores, removing one leaves the count at 1 and the bit
	// set; removing the other brings it to 0 and clears the bit.
	if (!core->opened && --cache->zuq_core_inactive_count == 0)
		env_bit_clear(zuq_cache_state_incomplete, &cache->cache_state);
}

namespace
{

/* Whether a device may come to the cache now: 0 or the error. */
int _zuq_mngt_attach_check_entry(zuq_cache_t cache)
{
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	/* A second device would take the place of the first one, whose
	 * metadata and I/O are in use. */
	if (!cache->mngt_queue || zuq_cache_is_device_attached(cache))
		return -ZUQ_ERR_INVAL;

	return 0;
}

} // namespace

void zuq_mngt_cache_attach(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                           zuq_mngt_cache_attach_end_t cmpl, void *priv)
{
	int result;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);

	result = _zuq_mngt_attach_check_entry(cache);
	if (!result)
		result = _zuq_mngt_cache_validate_attach_cfg(cfg);
	// A refused request is also reported through the completion, which then runs before this
	// function returns. The host must be ready for that, for example in the locks it holds.
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	_zuq_mngt_cache_attach_launch(cache, cfg, &_zuq_mngt_cache_attach_pipeline_properties,
	                              &zuq_mngt_cache_stop_pipeline_properties, false,
	                              _zuq_mngt_cache_attach_complete, (void *)cmpl, priv);
}

int zuq_mngt_get_ram_needed(zuq_cache_t cache, struct zuq_mngt_cache_device_config *cfg,
                            uint64_t *ram_needed)
{
	int result;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);
	ENV_BUG_ON(!ram_needed);

	// The volume is opened just to learn its length and closed again below. If the open fails,
	// *ram_needed is left as it was.
	result = zuq_volume_open(cfg->volume, cfg->volume_params);
	if (result)
		return result;

	*ram_needed = _zuq_mngt_calculate_ram_needed(zuq_line_size(cache),
	                                             zuq_volume_get_length(cfg->volume));
	zuq_volume_close(cfg->volume);

	return 0;
}

void zuq_mngt_cache_stop(zuq_cache_t cache, zuq_mngt_cache_stop_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_stop_context *context;

	ENV_BUG_ON(!cache);

	// A cache without a device has no metadata to save, and its stop pipeline may not exist, so it
	// takes the short path.
	if (!zuq_cache_is_device_attached(cache)) {
		zuq_mngt_cache_stop_detached(cache, cmpl, priv);
		return;
	}

	ENV_BUG_ON(!cache->mngt_queue);
	ENV_BUG_ON(!cache->stop_pipeline);

	// The context was allocated with the pipeline at attach, so a stop cannot fail for lack of
	// memory.
	context = (struct zuq_mngt_cache_stop_context *)zuq_pipeline_get_priv(cache->stop_pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->pipeline = cache->stop_pipeline;
	context->cache = cache;
	context->ctx = cache->owner;
	// zuq_mngt_cache_stop_finish logs through the context after the cache was removed and prints
	// this copy. The whole field is copied, terminator included.
	ENV_BUG_ON(env_memcpy(context->cache_name, sizeof(context->cache_name),
	                      zuq_cache_get_name(cache), sizeof(context->cache_name)));

	zuq_cache_log(cache, log_info, "Stopping cache\n");

	/* Host I/O is refused and later grants of the management lock fail
	 * from here on. */
	env_bit_set(zuq_cache_state_stopping, &cache->cache_state);
	env_bit_clear(zuq_cache_state_running, &cache->cache_state);

	zuq_pipeline_next(cache->stop_pipeline);
}

void cache_mngt_core_remove_from_cleaning_pol(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);

	// Exclusive access keeps users of the metadata out while the policy drops what it holds for
	// this core.
	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	zuq_cleaning_remove_core(cache, zuq_core_get_id(core));
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
}

void cache_mngt_core_remove_from_meta(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);
	zuq_core_id_t core_id = zuq_core_get_id(core);

	// The flag, the sequence number, the bitmap bit and the count change under one exclusive
	// section, because a load refuses a superblock in which they disagree. Stop leaves these
	// records alone so that its cores are found again; this function is for a core that leaves the
	// configuration.
	zuq_metadata_start_exclusive_access(&cache->metadata.lock);

	core->conf_meta->valid = false;
	core->conf_meta->seq_no = ZUQ_SEQ_NO_INVALID;
	env_bit_clear(core_id, (unsigned long *)cache->conf_meta->valid_core_bitmap);
	cache->conf_meta->core_count--;

	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
}

void zuq_mngt_cache_load(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                         zuq_mngt_cache_load_end_t cmpl, void *priv)
{
	int result;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);

	result = _zuq_mngt_attach_check_entry(cache);
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	// A cache with volatile metadata does not count on what is stored on the device, so there is
	// nothing to load it from.
	if (cache->metadata.is_volatile) {
		cmpl(cache, priv, -ZUQ_ERR_INVAL);
		return;
	}

	// Force tells an attach to skip reading the stored superblock, which is the very thing a load
	// depends on.
	if (cfg->force) {
		zuq_cache_log(cache, log_err,
		              "Using 'force' flag is forbidden for load operation.");
		cmpl(cache, priv, -ZUQ_ERR_INVAL);
		return;
	}

	result = _zuq_mngt_cache_validate_attach_cfg(cfg);
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	// The launcher is the one attach uses. The true asks it for the room to save the configuration
	// that the load replaces. The stop pipeline is the same too, since a loaded cache is stopped
	// like an attached one.
	_zuq_mngt_cache_attach_launch(cache, cfg, &_zuq_mngt_cache_load_pipeline_properties,
	                              &zuq_mngt_cache_stop_pipeline_properties, true,
	                              _zuq_mngt_cache_load_complete, (void *)cmpl, priv);
}
