/*
 * Gives access to a cache's name, state, mode, volumes and cores, and gathers its statistics into
 * one report. Values come from three places: the run-time object, the configuration metadata, and
 * the counters each core keeps. What depends on the device has a fallback for a detached cache,
 * such as NULL or 0xff. zuq_cache_get_info does the main work: it fills what holds in any state,
 * returns early for a standby cache, then sums the cores and derives the shares.
 */
#include "zuq_cache_priv.h"

#include "engine/cache_engine.h"
#include "metadata/metadata.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_stats.h"
#include "zuq_ctx_priv.h"

// The result is that of the lock alone, as setting up the list head cannot fail.
int zuq_cache_io_queues_init(zuq_cache_t cache)
{
	INIT_LIST_HEAD(&cache->io_queues);
	return env_rmutex_init(&cache->io_queues_lock);
}

const char *zuq_cache_get_name(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return cache->name;
}

// The name is kept twice, in the run-time object that zuq_cache_get_name reads and in the
// configuration metadata. If the first copy fails, the metadata's name is left untouched.
int zuq_cache_set_name(zuq_cache_t cache, const char *src, size_t src_size)
{
	int result;

	ENV_BUG_ON(!cache);

	result = env_strncpy(cache->name, ZUQ_CACHE_NAME_SIZE, src, src_size);
	if (result)
		return result;

	return env_strncpy(cache->conf_meta->name, ZUQ_CACHE_NAME_SIZE, src, src_size);
}

zuq_ctx_t zuq_cache_get_ctx(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return cache->owner;
}

// NULL while no device is attached, so callers have to test the result.
zuq_volume_t zuq_cache_get_volume(zuq_cache_t cache)
{
	return cache->device ? &cache->device->volume : NULL;
}

zuq_volume_t zuq_cache_get_front_volume(zuq_cache_t cache)
{
	return cache->device ? &cache->device->front_volume : NULL;
}

bool zuq_cache_is_running(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return zuq_cache_is_state(cache, zuq_cache_state_running);
}

bool zuq_cache_is_initializing(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return zuq_cache_is_state(cache, zuq_cache_state_initializing);
}

bool zuq_cache_is_incomplete(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return zuq_cache_is_state(cache, zuq_cache_state_incomplete);
}

bool zuq_cache_is_standby(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return zuq_cache_is_state(cache, zuq_cache_state_standby);
}

bool zuq_cache_is_device_attached(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return cache->device != NULL;
}

zuq_cache_mode_t zuq_cache_get_mode(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	// Relaxed: the mode is read whole, but the load orders no other access around it.
	return __atomic_load_n(&cache->conf_meta->cache_mode, __ATOMIC_RELAXED);
}

bool zuq_cache_mode_is_valid(zuq_cache_mode_t mode)
{
	// zuq_cache_mode_max is excluded: for an IO class it means following the cache's mode, which a
	// cache itself cannot do.
	return mode >= zuq_cache_mode_wt && mode < zuq_cache_mode_max;
}

const struct zuq_volume_uuid *zuq_cache_get_uuid(zuq_cache_t cache)
{
	zuq_volume_t volume;

	ENV_BUG_ON(!cache);

	volume = zuq_cache_get_volume(cache);
	return volume ? zuq_volume_get_uuid(volume) : NULL;
}

uint8_t zuq_cache_get_type_id(zuq_cache_t cache)
{
	zuq_volume_t volume;

	ENV_BUG_ON(!cache);

	volume = zuq_cache_get_volume(cache);
	if (!volume)
		return 0xff;

	/* An unregistered type's -1 reads 255 too. */
	return (uint8_t)zuq_ctx_get_volume_type_id(cache->owner, zuq_volume_get_type(volume));
}

zuq_cache_line_size_t zuq_cache_get_line_size(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return zuq_line_size(cache);
}

uint64_t zuq_cache_bytes_2_lines(zuq_cache_t cache, uint64_t bytes)
{
	ENV_BUG_ON(!cache);
	return zuq_bytes_2_lines(cache, bytes);
}

uint32_t zuq_cache_get_core_count(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return cache->conf_meta->core_count;
}

void zuq_cache_set_priv(zuq_cache_t cache, void *priv)
{
	ENV_BUG_ON(!cache);
	cache->priv = priv;
}

void *zuq_cache_get_priv(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);
	return cache->priv;
}

zuq_core_t zuq_cache_get_core(zuq_cache_t cache, zuq_core_id_t core_id)
{
	// Only the range is checked. An id within it yields its slot's address even if no core was
	// added there, so a non-NULL result does not prove that the core exists.
	if (core_id > ZUQ_CORE_ID_MAX)
		return NULL;

	return &cache->core[core_id];
}

// The counters are read one after another without a lock here, so under running I/O the sum need
// not match any single moment.
uint64_t zuq_get_cache_occupancy(zuq_cache_t cache)
{
	uint64_t result = 0;
	zuq_core_t core;
	zuq_core_id_t core_id;

	for_each_core(cache, core, core_id)
	{
		result += env_atomic_read(&core->runtime_meta->cached_clines);
	}

	return result;
}

int zuq_cache_get_info(zuq_cache_t cache, struct zuq_cache_info *info)
{
	uint32_t cache_occupancy_total = 0;
	uint32_t dirty_blocks_total = 0;
	uint32_t initial_dirty_blocks_total = 0;
	uint32_t flushed_total = 0;
	uint32_t inactive_occupancy = 0;
	uint32_t inactive_dirty = 0;
	uint64_t dirty_since = 0;
	zuq_core_t core;
	zuq_core_id_t core_id;

	ENV_BUG_ON(!cache);

	// A missing info is reported as an error, while a missing cache is a bug in the caller.
	if (!info)
		return -ZUQ_ERR_INVAL;

	// Cleared first because the paths below skip fields; whatever they skip reads as 0.
	ENV_BUG_ON(env_memset(info, sizeof(*info), 0));

	info->attached = zuq_cache_is_device_attached(cache);
	// A standby cache counts as detached once its metadata references are frozen, even though the
	// device pointer may still be set. Volume type and size are then left at 0.
	info->standby_detached =
	        zuq_cache_is_standby(cache) && zuq_refcnt_split_frozen(&cache->refcnt.metadata);

	if (info->attached && !info->standby_detached) {
		info->volume_type = (uint8_t)zuq_ctx_get_volume_type_id(
		        cache->owner, zuq_volume_get_type(&cache->device->volume));
		info->size = cache->conf_meta->cachelines;
	}
	info->state = (uint8_t)cache->cache_state;
	info->cache_line_size = zuq_line_size(cache);

	// Bytes to 4 KiB units: an offset of 1 MiB becomes 256.
	info->metadata_end_offset =
	        info->attached ? (uint32_t)(cache->device->metadata_offset >> 12) : 0;
	info->metadata_footprint = info->attached ? zuq_metadata_size_of(cache) : 0;

	// Still a success: a standby cache reports no core count, mode, policies or usage, and those
	// fields stay 0.
	if (zuq_cache_is_standby(cache))
		return 0;

	info->core_count = cache->conf_meta->core_count;
	info->cache_mode = zuq_cache_get_mode(cache);

	for_each_core(cache, core, core_id)
	{
		struct zuq_core_meta_runtime *runtime = core->runtime_meta;
		int current_dirty = env_atomic_read(&runtime->dirty_clines);
		int initial_dirty = env_atomic_read(&runtime->initial_dirty_clines);
		uint64_t core_dirty_since;

		// This query also writes: a nonzero initial count below the current one is raised to it,
		// so 10 initial and 15 current lines become 15. An initial count of 0 stays 0.
		if (initial_dirty && initial_dirty < current_dirty) {
			env_atomic_set(&runtime->initial_dirty_clines,
			               env_atomic_read(&runtime->dirty_clines));
		}

		cache_occupancy_total += env_atomic_read(&runtime->cached_clines);
		dirty_blocks_total += env_atomic_read(&runtime->dirty_clines);
		initial_dirty_blocks_total += env_atomic_read(&runtime->initial_dirty_clines);

		// Lines of a core that is not open are part of the totals above and are counted again here
		// as the inactive share.
		if (!core->opened) {
			inactive_occupancy += env_atomic_read(&runtime->cached_clines);
			inactive_dirty += env_atomic_read(&runtime->dirty_clines);
		}

		core_dirty_since = (uint64_t)env_atomic64_read(&runtime->dirty_since);
		// 0 means no time is recorded and must not win the minimum: cores with 0, 500 and 300 give
		// 300.
		if (core_dirty_since) {
			dirty_since =
			        dirty_since ? min(dirty_since, core_dirty_since) : core_dirty_since;
		}

		flushed_total += env_atomic_read(&core->flushed);
	}

	info->dirty = dirty_blocks_total;
	info->dirty_initial = initial_dirty_blocks_total;
	info->occupancy = cache_occupancy_total;
	info->dirty_for = _calc_dirty_for(dirty_since);

	if (info->attached) {
		zuq_cache_line_size_t line_size = info->cache_line_size;

		// Shares are in hundredths of a percent: with 8 KiB lines, 250 inactive lines of 1000 are
		// 500 of 2000 blocks, giving 2500, or 25 %. Occupancy is measured against the cache's
		// size, but clean and dirty against the lines in use; an empty cache gives 0 instead of
		// dividing by zero.
		_set(&info->inactive.occupancy, _lines4k(inactive_occupancy, line_size),
		     _lines4k(info->size, line_size));
		_set(&info->inactive.clean,
		     _lines4k(inactive_occupancy - inactive_dirty, line_size),
		     _lines4k(cache_occupancy_total, line_size));
		_set(&info->inactive.dirty, _lines4k(inactive_dirty, line_size),
		     _lines4k(cache_occupancy_total, line_size));
	}

	// The cores' flushed counts matter only during a flush; outside one, 0 is reported whatever
	// they still hold.
	info->flushed = env_atomic_read(&cache->flush_in_progress) ? flushed_total : 0;

	info->fallback_pt.status = zuq_fallback_pt_is_on(cache);
	info->fallback_pt.error_counter = env_atomic_read(&cache->fallback_pt_error_counter);

	// The cleaning policy is taken from the run-time cleaner, the promotion policy from the
	// configuration metadata.
	info->cleaning_policy = cache->cleaner.policy;
	info->promotion_policy = cache->conf_meta->promotion_policy_type;

	return 0;
}
