/* Names shared by every unit of the metadata: the segments in their on-disk
 * order and the completion of the asynchronous metadata operations. */
#ifndef ZUQ_METADATA_COMMON_H
#define ZUQ_METADATA_COMMON_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

/* Completion of flush, load, zero and the superblock operations. */
typedef void (*zuq_metadata_end_t)(void *priv, int error);

/* The segments, in the order they lie on the cache device from page 0. The
 * values are stored (checksum slots of the superblock): never renumber. */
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
	metadata_segment_variable_size_start = metadata_segment_fixed_size_max,
	metadata_segment_cleaning = metadata_segment_variable_size_start,
	metadata_segment_lru,
	metadata_segment_collision,
	metadata_segment_list_info,
	metadata_segment_hash,
	metadata_segment_max,
};

static_assert(metadata_segment_fixed_size_max == 8 && metadata_segment_max == 13,
              "the segment count is part of the on-disk format");

/* Display names for log messages, indexed by segment id. */
extern const char *const zuq_metadata_segment_names[metadata_segment_max];

#endif /* ZUQ_METADATA_COMMON_H */
