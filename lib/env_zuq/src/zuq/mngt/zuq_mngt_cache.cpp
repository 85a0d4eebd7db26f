#include "mngt/zuq_mngt_cache_priv.h"

#include "metadata/metadata.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_common.h"
#include "mngt/zuq_mngt_io_class.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"
#include "zuq_volume_priv.h"

namespace
{

/* Indexed by zuq_cache_mode_t. */
constexpr const char *cache_mode_names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};

static_assert(ARRAY_SIZE(cache_mode_names) == zuq_cache_mode_max && zuq_cache_mode_wt == 0 &&
              zuq_cache_mode_wo == 5);

constexpr zuq_cache_line_size_t valid_line_sizes[] = {
        zuq_cache_line_size_4,  zuq_cache_line_size_8,  zuq_cache_line_size_16,
        zuq_cache_line_size_32, zuq_cache_line_size_64,
};

struct zuq_metadata_init_params {
	zuq_cache_line_size_t line_size;
	zuq_cache_mode_t cache_mode;
	zuq_promotion_t promotion_policy;
};

/* One start: what exists so far, so that a failure undoes exactly that. */
struct zuq_cache_mngt_init_params {
	zuq_ctx_t ctx;
	zuq_cache_t cache;
	bool locked;
	struct {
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

	static_assert(sizeof(field) == sizeof(value));
	memcpy(&value, &field, sizeof(value));
	return value;
}

bool _zuq_cache_line_size_is_valid(zuq_cache_line_size_t line_size)
{
	for (zuq_cache_line_size_t valid : valid_line_sizes) {
		if (line_size == valid)
			return true;
	}

	return false;
}

int _zuq_mngt_cache_validate_cfg(const struct zuq_mngt_cache_config *cfg)
{
	size_t name_len = env_strnlen(cfg->name, ZUQ_CACHE_NAME_SIZE);

	/* A name filling all its bytes would be stored unterminated, and the
	 * superblock of such a cache could not be loaded again. */
	if (name_len == 0 || name_len == ZUQ_CACHE_NAME_SIZE)
		return -ZUQ_ERR_INVAL;

	int32_t cache_mode = _zuq_enum_value(cfg->cache_mode);
	if (cache_mode < zuq_cache_mode_wt || cache_mode >= zuq_cache_mode_max)
		return -ZUQ_ERR_INVALID_CACHE_MODE;

	if ((uint32_t)_zuq_enum_value(cfg->promotion_policy) >= zuq_promotion_max)
		return -ZUQ_ERR_INVAL;

	if (!_zuq_cache_line_size_is_valid(cfg->cache_line_size))
		return -ZUQ_ERR_INVALID_CACHE_LINE_SIZE;

	if (cfg->backfill.queue_unblock_size > cfg->backfill.max_queue_size)
		return -ZUQ_ERR_INVAL;

	return 0;
}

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

	if (env_mutex_init(&cache->flush_mutex)) {
		zuq_async_lock_deinit(&cache->lock);
		env_vfree(cache);
		return -ZUQ_ERR_NO_MEM;
	}

	/* Ready before the cache is listed: queues may be created on it from
	 * then on. */
	if (zuq_cache_io_queues_init(cache)) {
		env_mutex_destroy(&cache->flush_mutex);
		zuq_async_lock_deinit(&cache->lock);
		env_vfree(cache);
		return -ZUQ_ERR_NO_MEM;
	}

	/* The start reference, dropped by a successful stop. */
	ENV_BUG_ON(!zuq_refcnt_inc(&cache->refcnt.cache));

	/* No device yet: requests off the management queue go to the cores
	 * until an attach or load opens the metadata to them. */
	zuq_refcnt_freeze(&cache->refcnt.metadata);

	env_atomic_set(&cache->last_access_ms, (int)env_ticks_to_msecs(env_get_tick_count()));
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
	cache->free.id = PARTITION_FREELIST;
}

void __init_cores(zuq_cache_t cache)
{
	struct zuq_superblock_config *sb = cache->conf_meta;

	sb->core_count = 0;
	ENV_BUG_ON(env_memset(sb->valid_core_bitmap, sizeof(sb->valid_core_bitmap), 0));
}

void __init_metadata_version(zuq_cache_t cache)
{
	cache->conf_meta->metadata_version = METADATA_VERSION;
}

void __init_partitions(zuq_cache_t cache)
{
	ENV_BUG_ON(zuq_mngt_add_partition_to_cache(cache, PARTITION_DEFAULT, "unclassified",
	                                           PARTITION_SIZE_MIN, PARTITION_SIZE_MAX,
	                                           ZUQ_IO_CLASS_PRIO_LOWEST, true));

	/* LRU-triggered cleaning waits until a device is there. */
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++) {
		zuq_refcnt_freeze(&cache->user_parts[id].cleaning.counter);

		if (id == PARTITION_DEFAULT)
			continue;

		ENV_BUG_ON(zuq_mngt_add_partition_to_cache(cache, id, "Inactive",
		                                           PARTITION_SIZE_MIN, PARTITION_SIZE_MAX,
		                                           ZUQ_IO_CLASS_PRIO_LOWEST, false));
	}
}

void _zuq_mngt_cache_init(zuq_cache_t cache, const struct zuq_cache_mngt_init_params *params)
{
	cache->conf_meta->cache_mode = params->metadata.cache_mode;
	cache->conf_meta->promotion_policy_type = params->metadata.promotion_policy;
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

	zuq_async_lock_deinit(&cache->lock);
	env_rmutex_destroy(&cache->io_queues_lock);
	env_mutex_destroy(&cache->flush_mutex);
	env_vfree(cache);
	params->cache = NULL;
}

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

	result = env_rmutex_lock_interruptible(&ctx->lock);
	if (result)
		return result;

	/* Held from the name check to the listing: two starts of one name
	 * cannot both succeed, and no listed cache lacks its name. */
	result = _zuq_mngt_init_prepare_cache(&params, cfg);
	if (result)
		goto err_unlock;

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
	env_rmutex_unlock(&ctx->lock);
	_zuq_mngt_init_handle_error(&params);
	return result;
}

/* The cores of a cache without a device: they stay in the stored
 * configuration. */
void _zuq_mngt_cache_stop_remove_cores(zuq_cache_t cache)
{
	uint32_t no = cache->conf_meta->core_count;
	zuq_core_t core;
	zuq_core_id_t core_id;

	for_each_core(cache, core, core_id)
	{
		cache_mngt_core_remove_from_cache(core);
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
	env_mutex_destroy(&cache->flush_mutex);

	env_rmutex_lock(&ctx->lock);
	list_del(&cache->list);
	env_rmutex_unlock(&ctx->lock);
}

void zuq_mngt_cache_stop_detached(zuq_cache_t cache, zuq_mngt_cache_stop_end_t cmpl, void *priv)
{
	/* From here on a lock request that took its reference before the
	 * freeze is refused when granted, and a late queue creation fails. */
	env_bit_set(zuq_cache_state_stopping, &cache->cache_state);
	env_bit_clear(zuq_cache_state_running, &cache->cache_state);

	_zuq_mngt_cache_stop_remove_cores(cache);
	_zuq_mngt_cache_put_io_queues(cache);
	zuq_mngt_cache_remove(cache->owner, cache);
	zuq_cache_log(cache, log_info, "Cache %s successfully stopped\n",
	              zuq_cache_get_name(cache));
	cmpl(cache, priv, 0);
	zuq_mngt_cache_put(cache);
}

} // namespace

const char *_zuq_cache_mode_get_name(zuq_cache_mode_t cache_mode)
{
	if (!zuq_cache_mode_is_valid(cache_mode))
		return NULL;

	return cache_mode_names[cache_mode];
}

void _zuq_mngt_cache_set_valid(zuq_cache_t cache)
{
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

	if (cache->mngt_queue)
		return -ZUQ_ERR_INVAL;

	zuq_queue_get(queue);
	cache->mngt_queue = queue;

	return 0;
}

void zuq_mngt_cache_stop(zuq_cache_t cache, zuq_mngt_cache_stop_end_t cmpl, void *priv)
{
	ENV_BUG_ON(!cache);

	if (!zuq_cache_is_device_attached(cache)) {
		zuq_mngt_cache_stop_detached(cache, cmpl, priv);
		return;
	}

	ENV_BUG_ON(!cache->mngt_queue);

	/* Stopping an attached cache runs the stop pipeline that attach
	 * prepares; no device can be attached before that exists. */
	cmpl(cache, priv, -ZUQ_ERR_NOT_SUPP);
}

void cache_mngt_core_deinit(zuq_core_t core)
{
	if (core->opened) {
		zuq_volume_close(&core->front_volume);
		zuq_volume_deinit(&core->front_volume);
		zuq_volume_close(&core->volume);
	}

	if (core->has_volume)
		zuq_volume_deinit(&core->volume);

	core->opened = false;
}

void cache_mngt_core_remove_from_cache(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);

	zuq_core_seq_cutoff_deinit(core);
	env_free(core->counters);
	core->counters = NULL;
	core->added = false;

	if (!core->opened && --cache->zuq_core_inactive_count == 0)
		env_bit_clear(zuq_cache_state_incomplete, &cache->cache_state);
}
