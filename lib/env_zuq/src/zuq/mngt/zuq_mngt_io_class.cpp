#include "mngt/zuq_mngt_io_class.h"

#include "utils/utils_user_part.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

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

	name_len = env_strnlen(name, ZUQ_IO_CLASS_NAME_MAX);
	if (name_len >= ZUQ_IO_CLASS_NAME_MAX) {
		zuq_cache_log(cache, log_info, "Name of the partition is too long\n");
		return -ZUQ_ERR_INVAL;
	}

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

	zuq_lst_add(&cache->user_part_list, part_id);
	zuq_user_part_sort(cache);
	config->flags.added = 1;

	return 0;
}
