/* Per-line records of the LRU lists and the cleaning policies, and the
 * unlink of a line from the mapping. */
#include "metadata/metadata_misc.h"

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"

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
