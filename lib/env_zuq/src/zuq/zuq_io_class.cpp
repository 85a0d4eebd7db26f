/* What a host may ask of the IO classes, beside the I/O path: the values
 * are read as they are at that moment, without a lock. */
#include "zuq/zuq_io_class.h"

#include "utils/utils_user_part.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"

int zuq_cache_io_class_get_info(zuq_cache_t cache, uint32_t io_class,
                                struct zuq_io_class_info *info)
{
	struct zuq_user_part *user_part;
	size_t name_len;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!info || io_class >= ZUQ_USER_IO_CLASS_MAX)
		return -ZUQ_ERR_INVAL;

	user_part = &cache->user_parts[io_class];
	if (!zuq_user_part_is_valid(user_part))
		return -ZUQ_ERR_IO_CLASS_NOT_EXIST;

	/* The stored name is terminated within its field; a record that is not
	 * is cut, so the copy always is. */
	name_len = env_strnlen(user_part->config->name, sizeof(info->name) - 1);
	ENV_BUG_ON(env_memset(info->name, sizeof(info->name), 0));
	if (name_len)
		ENV_BUG_ON(env_memcpy(info->name, sizeof(info->name), user_part->config->name,
		                      name_len));

	info->priority = zuq_part_cfg_get(user_part->config->priority);
	info->curr_size =
	        zuq_cache_is_device_attached(cache) ? zuq_part_get_occupancy(&user_part->part) : 0;
	info->min_size = zuq_part_cfg_get(user_part->config->min_size);
	info->max_size = zuq_part_cfg_get(user_part->config->max_size);
	info->cleaning_policy_type = cache->cleaner.policy;
	info->cache_mode = (zuq_cache_mode_t)zuq_part_cfg_get_mode(user_part->config);

	return 0;
}

int zuq_io_class_visit(zuq_cache_t cache, zuq_io_class_visitor_t visitor, void *cntx)
{
	struct zuq_user_part *user_part;
	zuq_part_id_t id;
	int result;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!visitor)
		return -ZUQ_ERR_INVAL;

	for_each_user_part(cache, user_part, id)
	{
		if (!zuq_user_part_is_valid(user_part))
			continue;

		result = visitor(cache, id, cntx);
		if (result)
			return result;
	}

	return 0;
}
