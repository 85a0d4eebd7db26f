/* The partition of a line, in 8 bits of its list-info record. */
#include "metadata/metadata_partition.h"

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"

namespace
{

inline struct zuq_metadata_raw *_list_info(zuq_cache_t cache)
{
	return _zuq_metadata_raw(cache, metadata_segment_list_info);
}

} // namespace

zuq_part_id_t zuq_metadata_get_partition_id(zuq_cache_t cache, zuq_cache_line_t line)
{
	auto *info = (const struct zuq_metadata_list_info *)zuq_metadata_raw_rd_access(
	        cache, _list_info(cache), line);

	ENV_BUG_ON(!info);
	return info->partition_id;
}

void zuq_metadata_set_partition_id(zuq_cache_t cache, zuq_cache_line_t line, zuq_part_id_t part_id)
{
	auto *info = (struct zuq_metadata_list_info *)zuq_metadata_raw_wr_access(
	        cache, _list_info(cache), line);

	if (!info) {
		zuq_metadata_error(cache);
		return;
	}
	info->partition_id = part_id;
}
