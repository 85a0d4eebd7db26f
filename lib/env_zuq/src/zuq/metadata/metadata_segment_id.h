/* The metadata segments of a cache, in their order on the cache device. */
#ifndef METADATA_SEGMENT_ID_H
#define METADATA_SEGMENT_ID_H

enum zuq_metadata_segment_id {
	metadata_segment_sb_config = 0,
	metadata_segment_sb_runtime,
	metadata_segment_reserved,
	metadata_segment_part_config,
	metadata_segment_part_runtime,
	metadata_segment_core_config,
	metadata_segment_core_runtime,
	metadata_segment_core_uuid,
	metadata_segment_fixed_size_max,
	/* From here on one record per cache line (per four for the hash). */
	metadata_segment_variable_size_start = metadata_segment_fixed_size_max,
	metadata_segment_cleaning = metadata_segment_variable_size_start,
	metadata_segment_lru,
	metadata_segment_collision,
	metadata_segment_list_info,
	metadata_segment_hash,
	metadata_segment_max,
};

static_assert(metadata_segment_collision == 10 && metadata_segment_max == 13, "on-disk order");

#endif /* METADATA_SEGMENT_ID_H */
