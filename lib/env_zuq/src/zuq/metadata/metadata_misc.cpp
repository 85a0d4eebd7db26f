/* Per-line records of the LRU lists and the cleaning policies, and the
 * unlink of a line from the mapping. */
#include "metadata/metadata_misc.h"

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "utils/utils_cache_line.h"
#include "zuq_cache_priv.h"
#include "zuq_lru.h"

struct zuq_lru_meta *zuq_metadata_get_lru(zuq_cache_t cache, zuq_cache_line_t line)
{
	return (struct zuq_lru_meta *)zuq_metadata_raw_wr_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_lru), line);
}

union cleaning_policy_meta *zuq_metadata_get_cleaning_policy(zuq_cache_t cache,
                                                             zuq_cache_line_t line)
{
	ENV_BUG_ON(cache->conf_meta->cleaner_disabled);
	return (union cleaning_policy_meta *)zuq_metadata_raw_wr_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_cleaning), line);
}

void zuq_metadata_remove_cache_line(zuq_cache_t cache, zuq_cache_line_t line)
{
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, line);

	zuq_metadata_remove_from_collision(cache, line, part_id);
}

void zuq_metadata_sparse_cache_line(zuq_cache_t cache, zuq_cache_line_t line)
{
	uint8_t end = _zuq_line_end(cache);

	zuq_metadata_start_collision_shared_access(cache, line);
	/* Clearing the dirty bits alone would leave the line counted dirty and
	 * tracked by the cleaning policy. */
	set_cache_line_clean_no_flush(cache, 0, end, line);
	set_cache_line_invalid_no_flush(cache, 0, end, line);
	zuq_metadata_end_collision_shared_access(cache, line);
}

int zuq_metadata_sparse_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                              uint64_t end_byte)
{
	ENV_BUG_ON(core_id < 0 || core_id > ZUQ_CORE_ID_INVALID);
	return zuq_metadata_actor(cache, PARTITION_UNSPECIFIED, (zuq_core_id_t)core_id, start_byte,
	                          end_byte, zuq_metadata_sparse_cache_line);
}
