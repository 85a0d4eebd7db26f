/* User partitions. */
#include "utils/utils_user_part.h"

#include "zuq_cache_priv.h"

bool zuq_user_part_is_valid(struct zuq_user_part *user_part)
{
	return user_part->config->flags.valid;
}

zuq_part_id_t zuq_user_part_class2id(zuq_cache_t cache, uint64_t class_id)
{
	if (class_id < ZUQ_USER_IO_CLASS_MAX &&
	    zuq_user_part_is_valid(&cache->user_parts[class_id]))
		return static_cast<zuq_part_id_t>(class_id);

	return PARTITION_DEFAULT;
}

zuq_cache_mode_t zuq_user_part_get_cache_mode(zuq_cache_t cache, zuq_part_id_t part_id)
{
	if (part_id < ZUQ_USER_IO_CLASS_MAX)
		return cache->user_parts[part_id].config->cache_mode;

	return zuq_cache_mode_none;
}
