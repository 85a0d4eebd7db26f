/*
 * Registers the user partitions (IO classes) of a cache and later reconfigures them in one batch.
 * Adding fills the record of a partition, links it into the cache's list and sorts that list. A
 * batch call first validates its entries without touching the cache, then takes exclusive metadata
 * access, saves the current records and applies the entries in order. An entry with a name
 * configures its class, and one with a null name removes it. If an entry fails to apply, the saved
 * records and the valid count are put back before the lock is released, so a batch takes effect as
 * a whole or not at all.
 */
#include "mngt/zuq_mngt_io_class.h"

#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_io_class.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

// Returns 0, or -ZUQ_ERR_INVAL for a bad argument or a partition that is already valid or listed.
// The checks come before the first write, so a refused call leaves the existing record as it was.
int zuq_mngt_add_partition_to_cache(zuq_cache_t cache, zuq_part_id_t part_id, const char *name,
                                    uint32_t min_size, uint32_t max_size, uint8_t priority,
                                    bool valid)
{
	struct zuq_user_part *user_part;
	struct zuq_user_part_config *config;
	size_t name_len;

	if (!name || part_id >= ZUQ_USER_IO_CLASS_MAX)
		return -ZUQ_ERR_INVAL;

	user_part = &cache->user_parts[part_id];
	config = user_part->config;

	if (config->flags.valid || max_size < min_size || max_size > PARTITION_SIZE_MAX)
		return -ZUQ_ERR_INVAL;

	// The scan is bounded, so a name without a terminator in the first ZUQ_IO_CLASS_NAME_MAX
	// characters yields the limit itself and is refused. That leaves room for the terminator in
	// the name_len + 1 copied below.
	name_len = env_strnlen(name, ZUQ_IO_CLASS_NAME_MAX);
	if (name_len >= ZUQ_IO_CLASS_NAME_MAX) {
		zuq_cache_log(cache, log_info, "Name of the partition is too long\n");
		return -ZUQ_ERR_INVAL;
	}

	// A partition has a single list node, so it must not be linked a second time.
	if (zuq_lst_is_entry(&cache->user_part_list, &user_part->lst_valid)) {
		zuq_cache_log(cache, log_err, "Part with id %hu already exists\n", part_id);
		return -ZUQ_ERR_INVAL;
	}

	/* The stored record holds the name and zeros only. */
	ENV_BUG_ON(env_memset(config->name, sizeof(config->name), 0));
	if (env_strncpy(config->name, sizeof(config->name), name, name_len + 1))
		return -ZUQ_ERR_INVAL;

	config->min_size = min_size;
	config->max_size = max_size;
	config->priority = priority;
	config->cache_mode = zuq_cache_mode_max;
	zuq_user_part_set_valid(cache, part_id, valid);

	// Priority is already in the record at this point, so the sort sees the final values.
	zuq_lst_add(&cache->user_part_list, part_id);
	zuq_user_part_sort(cache);
	config->flags.added = 1;

	return 0;
}

namespace
{

/* What a failed configuration puts back. */
struct io_class_save_area {
	struct zuq_user_part_config config[ZUQ_USER_IO_CLASS_MAX];
	uint32_t valid_parts_no;
};

// Sums in 64 bits, so adding up 32-bit minimums cannot wrap. Classes that are not valid do not
// count, even if their record holds a minimum.
uint64_t _zuq_mngt_count_user_parts_min_size(zuq_cache_t cache)
{
	struct zuq_user_part *user_part;
	zuq_part_id_t id;
	uint64_t count = 0;

	for_each_user_part(cache, user_part, id)
	{
		if (zuq_user_part_is_valid(user_part))
			count += user_part->config->min_size;
	}

	return count;
}

// Checks both limits before writing either, so a refused size leaves the record unchanged. With
// valid minimums of 10 and 20 and a new min of 5, the value compared with PARTITION_SIZE_MAX is
// 35. A max above PARTITION_SIZE_MAX is lowered to it rather than refused.
int _zuq_mngt_set_partition_size(zuq_cache_t cache, zuq_part_id_t part_id, uint32_t min,
                                 uint32_t max)
{
	struct zuq_user_part *user_part = &cache->user_parts[part_id];

	if (min > max)
		return -ZUQ_ERR_INVAL;

	if (_zuq_mngt_count_user_parts_min_size(cache) + min > PARTITION_SIZE_MAX)
		return -ZUQ_ERR_INVAL;

	zuq_part_cfg_set(user_part->config->min_size, min);
	zuq_part_cfg_set(user_part->config->max_size,
	                 max > PARTITION_SIZE_MAX ? (uint32_t)PARTITION_SIZE_MAX : max);

	return 0;
}

// Expects an entry that passed validation, with a non-null name and class_id in range, since the
// id is used as an index unchecked. It may return an error after the name has been overwritten,
// and relies on the caller to restore the record. The default class takes a separate path that
// updates its size, priority and cache mode but leaves its name and validity alone.
int _zuq_mngt_io_class_configure(zuq_cache_t cache, const struct zuq_mngt_io_class_config *cfg)
{
	const zuq_part_id_t part_id = (zuq_part_id_t)cfg->class_id;
	struct zuq_user_part *user_part = &cache->user_parts[part_id];
	struct zuq_user_part_config *config = user_part->config;
	const char *name = cfg->name;
	uint32_t max = cfg->max_size;

	ENV_BUG_ON(!zuq_cache_is_device_attached(cache));

	// Configuration only changes classes that were added beforehand; it does not create them.
	if (!zuq_user_part_is_added(user_part)) {
		zuq_cache_log(cache, log_info, "Setting IO class, id: %u, name: '%s' [ ERROR ]\n",
		              part_id, config->name);
		return -ZUQ_ERR_INVAL;
	}

	if (!name[0])
		return -ZUQ_ERR_INVAL;

	if (part_id == PARTITION_DEFAULT) {
		/* The default class keeps its name. */
		if (env_strncmp(name, ZUQ_IO_CLASS_NAME_MAX, config->name, ZUQ_IO_CLASS_NAME_MAX)) {
			zuq_cache_log(cache, log_err,
			              "Can't change classification rule of the default IO class "
			              "[ ERROR ]\n");
			return -ZUQ_ERR_INVAL;
		}

		if (_zuq_mngt_set_partition_size(cache, part_id, 0, max)) {
			zuq_cache_log(cache, log_err,
			              "Setting IO class size, id: %u, name: '%s', max size: %u%% "
			              "[ ERROR ]\n",
			              part_id, config->name, max);
			return -ZUQ_ERR_INVAL;
		}
		zuq_user_part_set_prio(cache, user_part, cfg->prio);
		zuq_part_cfg_set_mode(config, cfg->cache_mode);

		zuq_cache_log(cache, log_info,
		              "Updating unclassified IO class, id: %u, name :'%s',max size: %u%% "
		              "[ OK ]\n",
		              part_id, config->name, max);
		return 0;
	}

	/* Validated: at most ZUQ_IO_CLASS_NAME_MAX - 1 characters. The record
	 * holds the name and zeros only. */
	ENV_BUG_ON(env_memset(config->name, sizeof(config->name), 0));
	if (env_strncpy(config->name, sizeof(config->name), name,
	                env_strnlen(name, ZUQ_IO_CLASS_NAME_MAX) + 1))
		return -ZUQ_ERR_INVAL;

	if (_zuq_mngt_set_partition_size(cache, part_id, 0, max)) {
		zuq_cache_log(cache, log_err,
		              "Setting IO class size, id: %u, name: '%s', max size %u%%[ ERROR ]\n",
		              part_id, config->name, max);
		return -ZUQ_ERR_INVAL;
	}

	// Validity is set only on the change from not valid to valid; an update of a valid class
	// leaves it as it is.
	if (zuq_user_part_is_valid(user_part)) {
		zuq_cache_log(cache, log_info,
		              "Updating existing IO class, id: %u, name: '%s', max size %u%% "
		              "[ OK ]\n",
		              part_id, config->name, max);
	} else {
		zuq_user_part_set_valid(cache, part_id, true);
		zuq_cache_log(cache, log_info,
		              "Adding new IO class, id: %u, name: '%s', max size %u%% [ OK ]\n",
		              part_id, config->name, max);
	}

	zuq_user_part_set_prio(cache, user_part, cfg->prio);
	zuq_part_cfg_set_mode(config, cfg->cache_mode);

	return 0;
}

/* Always applies: the default class cannot be removed, and removing it is
 * reported but does not fail the configuration. */
void _zuq_mngt_io_class_remove(zuq_cache_t cache, const struct zuq_mngt_io_class_config *cfg)
{
	const zuq_part_id_t part_id = (zuq_part_id_t)cfg->class_id;
	struct zuq_user_part *user_part = &cache->user_parts[part_id];

	ENV_BUG_ON(!zuq_cache_is_device_attached(cache));

	if (part_id == PARTITION_DEFAULT) {
		zuq_cache_log(cache, log_info,
		              "Cannot remove unclassified IO class, id: %u [ ERROR ]\n", part_id);
		return;
	}

	// Removing a class that is not valid does nothing, so repeating a removal is harmless.
	if (!zuq_user_part_is_valid(user_part))
		return;

	zuq_user_part_set_valid(cache, part_id, false);
	zuq_cache_log(cache, log_info, "Removing IO class, id: %u [ OK ]\n", part_id);
}

int _zuq_mngt_io_class_edit(zuq_cache_t cache, const struct zuq_mngt_io_class_config *cfg)
{
	if (cfg->name)
		return _zuq_mngt_io_class_configure(cache, cfg);

	_zuq_mngt_io_class_remove(cache, cfg);
	return 0;
}

// Reads the entry alone and changes nothing. The id is checked for removals too, because both edit
// paths index user_parts with it. The remaining fields are ignored when the name is null.
int _zuq_mngt_io_class_validate_cfg(zuq_cache_t cache, const struct zuq_mngt_io_class_config *cfg)
{
	if (cfg->class_id >= ZUQ_USER_IO_CLASS_MAX)
		return -ZUQ_ERR_INVAL;

	/* Removal. */
	if (!cfg->name)
		return 0;

	/* As the integer a host may pass, whatever the enumeration's range. */
	const int64_t mode = (int64_t)cfg->cache_mode;
	if (mode < zuq_cache_mode_none || mode > zuq_cache_mode_max)
		return -ZUQ_ERR_INVAL;

	if (!zuq_user_part_is_name_valid(cfg->name)) {
		zuq_cache_log(cache, log_info, "The name of the partition is not valid\n");
		return -ZUQ_ERR_INVAL;
	}

	if (!zuq_user_part_is_prio_valid(cfg->prio)) {
		zuq_cache_log(cache, log_info, "Invalid value of the partition priority\n");
		return -ZUQ_ERR_INVAL;
	}

	if (cfg->max_size > PARTITION_SIZE_MAX) {
		zuq_cache_log(cache, log_info, "Invalid value of the partition max size\n");
		return -ZUQ_ERR_INVAL;
	}

	return 0;
}

} // namespace

// Entries are matched to classes by class_id, not by their position in the array. If two named
// entries carry the same id, the later one wins.
int zuq_mngt_cache_io_classes_configure(zuq_cache_t cache,
                                        const struct zuq_mngt_io_classes_config *cfg)
{
	struct io_class_save_area *old;
	int result = 0;
	int i;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	/* Partitions hold lines only with a device; a host call must not stop
	 * the process. */
	if (!zuq_cache_is_device_attached(cache))
		return -ZUQ_ERR_INVAL;

	// The whole array is checked first, so a bad last entry fails the call before the first one is
	// applied.
	for (i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
		result = _zuq_mngt_io_class_validate_cfg(cache, &cfg->config[i]);
		if (result)
			return result;
	}

	// Allocated before the lock is taken, so a failure here has nothing to undo.
	old = static_cast<struct io_class_save_area *>(env_vmalloc(sizeof(*old)));
	if (!old)
		return -ZUQ_ERR_NO_MEM;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);

	// Saved under the same lock hold as the edits, so the restored state is exactly the one the
	// edits started from.
	for (i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		old->config[i] = *cache->user_parts[i].config;
	old->valid_parts_no = cache->conf_meta->valid_parts_no;

	for (i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
		result = _zuq_mngt_io_class_edit(cache, &cfg->config[i]);
		if (result) {
			zuq_cache_log(cache, log_err, "Failed to set new io class config\n");
			break;
		}
	}

	if (!result) {
		// Priorities may have changed, so the list is put in order again while access is still
		// exclusive.
		zuq_user_part_sort(cache);
	} else {
		/* The list was not sorted since: it matches the old records. */
		for (i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
			zuq_user_part_config_copy(cache->user_parts[i].config, &old->config[i]);
		// The count lives outside the per-class records, so copying those back does not restore
		// it.
		cache->conf_meta->valid_parts_no = old->valid_parts_no;
	}

	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	env_vfree(old);

	return result;
}
