/*
 * Gives access to the cores of a cache: finding one by id or name, visiting them, and reading
 * their state, settings and statistics. A core is a slot in its cache's array, and its
 * configuration and counters live in metadata records it points to. Lookup by name, visiting and
 * the info query refuse a standby cache, while lookup by id does not.
 */
#include "zuq_core_priv.h"

#include "metadata/metadata_superblock.h"
#include "utils/utils_cache_line.h"
#include "zuq_cache_priv.h"

zuq_cache_t zuq_core_get_cache(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return core->volume.cache;
}

zuq_volume_t zuq_core_get_volume(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return &core->volume;
}

zuq_volume_t zuq_core_get_front_volume(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return &core->front_volume;
}

// The id is not stored but is the slot's index in the cache's array, so core must point into that
// array and its volume must already carry the cache.
zuq_core_id_t zuq_core_get_id(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return (zuq_core_id_t)(core - zuq_core_get_cache(core)->core);
}

// Points into the stored record, which may fill all of its space without a terminator; bound any
// use by ZUQ_CORE_NAME_SIZE.
const char *zuq_core_get_name(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return core->conf_meta->name;
}

zuq_core_state_t zuq_core_get_state(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return core->opened ? zuq_core_state_active : zuq_core_state_inactive;
}

void zuq_core_set_priv(zuq_core_t core, void *priv)
{
	ENV_BUG_ON(!core);
	core->priv = priv;
}

void *zuq_core_get_priv(zuq_core_t core)
{
	ENV_BUG_ON(!core);
	return core->priv;
}

bool zuq_core_is_valid(zuq_cache_t cache, zuq_core_id_t id)
{
	ENV_BUG_ON(!cache);

	// Checked before the bitmap, which has no bit to read for a larger id.
	if (id > ZUQ_CORE_ID_MAX)
		return false;

	return env_bit_test(id, (unsigned long *)cache->conf_meta->valid_core_bitmap);
}

int zuq_core_get(zuq_cache_t cache, zuq_core_id_t id, zuq_core_t *core)
{
	ENV_BUG_ON(!cache);

	if (!zuq_core_is_valid(cache, id))
		return -ZUQ_ERR_CORE_NOT_AVAIL;

	*core = &cache->core[id];
	return 0;
}

// Slots are searched by ascending id, so if two cores shared a name the lower id would be found.
int zuq_core_get_by_name(zuq_cache_t cache, const char *name, size_t name_len, zuq_core_t *core)
{
	zuq_core_t i_core;
	zuq_core_id_t i_core_id;

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	for_each_core(cache, i_core, i_core_id)
	{
		if (!env_strncmp(zuq_core_get_name(i_core), ZUQ_CORE_NAME_SIZE, name, name_len)) {
			*core = i_core;
			return 0;
		}
	}

	return -ZUQ_ERR_CORE_NOT_EXIST;
}

uint32_t zuq_core_get_seq_cutoff_threshold(zuq_core_t core)
{
	return env_atomic_read(&core->conf_meta->seq_cutoff_threshold);
}

zuq_seq_cutoff_policy zuq_core_get_seq_cutoff_policy(zuq_core_t core)
{
	return (zuq_seq_cutoff_policy)env_atomic_read(&core->conf_meta->seq_cutoff_policy);
}

uint32_t zuq_core_get_seq_cutoff_promotion_count(zuq_core_t core)
{
	return env_atomic_read(&core->conf_meta->seq_cutoff_promo_count);
}

bool zuq_core_get_seq_cutoff_promote_on_threshold(zuq_core_t core)
{
	return env_atomic_read(&core->conf_meta->seq_cutoff_promote_on_threshold);
}

// Calls the visitor by ascending id and stops at its first nonzero result, which is returned as it
// is. With no core to visit the result is 0.
int zuq_core_visit(zuq_cache_t cache, zuq_core_visitor_t visitor, void *cntx, bool only_opened)
{
	int result = 0;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!visitor)
		return -ZUQ_ERR_INVAL;

	for (uint32_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (!env_bit_test(id, (unsigned long *)cache->conf_meta->valid_core_bitmap))
			continue;

		if (only_opened && !cache->core[id].opened)
			continue;

		result = visitor(&cache->core[id], cntx);
		if (result)
			break;
	}

	return result;
}

int zuq_core_get_info(zuq_core_t core, struct zuq_core_info *info)
{
	zuq_cache_t cache;

	ENV_BUG_ON(!core);

	cache = zuq_core_get_cache(core);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!info)
		return -ZUQ_ERR_INVAL;

	ENV_BUG_ON(env_memset(info, sizeof(*info), 0));

	/* A core that is not open may have no volume object at all. */
	info->core_size_bytes = core->opened ? zuq_volume_get_length(&core->volume) : 0;
	// A partly filled last line counts as a whole one.
	info->core_size = zuq_bytes_2_lines_round_up(cache, info->core_size_bytes);
	info->seq_cutoff_threshold = zuq_core_get_seq_cutoff_threshold(core);
	info->seq_cutoff_policy = zuq_core_get_seq_cutoff_policy(core);
	info->flushed = env_atomic_read(&core->flushed);
	info->dirty = env_atomic_read(&core->runtime_meta->dirty_clines);
	info->dirty_for =
	        _calc_dirty_for((uint64_t)env_atomic64_read(&core->runtime_meta->dirty_since));

	return 0;
}
