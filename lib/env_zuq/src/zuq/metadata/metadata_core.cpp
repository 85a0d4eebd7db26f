/* Core information of a line (collision record) and the stored UUID of a
 * core (core UUID segment). */
#include "metadata/metadata_core.h"

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"

// A record that cannot be had stops at the assertion, unlike in zuq_metadata_get_core_id, which
// reports the failure through its return value. For an unmapped line the core id reads
// ZUQ_CORE_ID_INVALID.
void zuq_metadata_get_core_info(zuq_cache_t cache, zuq_cache_line_t line, zuq_core_id_t *core_id,
                                uint64_t *core_line)
{
	auto *map = (const struct zuq_metadata_map *)zuq_metadata_raw_rd_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_collision), line);

	ENV_BUG_ON(!map);
	if (core_id)
		*core_id = map->core_id;
	if (core_line)
		*core_line = map->core_line;
}

void zuq_metadata_set_core_info(zuq_cache_t cache, zuq_cache_line_t line, zuq_core_id_t core_id,
                                uint64_t core_line)
{
	auto *map = (struct zuq_metadata_map *)zuq_metadata_raw_wr_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_collision), line);

	// On failure the mapping stays as it was and the caller is not told directly; the trace left
	// is the metadata error on the cache.
	if (!map) {
		zuq_metadata_error(cache);
		return;
	}
	map->core_id = core_id;
	map->core_line = core_line;
}

zuq_core_id_t zuq_metadata_get_core_id(zuq_cache_t cache, zuq_cache_line_t line)
{
	auto *map = (const struct zuq_metadata_map *)zuq_metadata_raw_rd_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_collision), line);

	// The failure value is the same as for a line that maps nothing, so a caller cannot tell the
	// two apart from the result alone.
	if (!map) {
		zuq_metadata_error(cache);
		return ZUQ_CORE_ID_INVALID;
	}
	return map->core_id;
}

// The two answers come from different segments: the core id from the collision record, the
// partition from the list-info record. Both records must be available, even when one output is
// NULL.
void zuq_metadata_get_core_and_part_id(zuq_cache_t cache, zuq_cache_line_t line,
                                       zuq_core_id_t *core_id, zuq_part_id_t *part_id)
{
	auto *map = (const struct zuq_metadata_map *)zuq_metadata_raw_rd_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_collision), line);
	auto *info = (const struct zuq_metadata_list_info *)zuq_metadata_raw_rd_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_list_info), line);

	ENV_BUG_ON(!map || !info);
	if (core_id)
		*core_id = map->core_id;
	if (part_id)
		*part_id = info->partition_id;
}

// Fetched for writing because the pointer is handed out as mutable: a caller may fill in the
// record in place.
struct zuq_metadata_uuid *zuq_metadata_get_core_uuid(zuq_cache_t cache, zuq_core_id_t core_id)
{
	auto *uuid = (struct zuq_metadata_uuid *)zuq_metadata_raw_wr_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_core_uuid), core_id);

	if (!uuid)
		zuq_metadata_error(cache);
	return uuid;
}
