/* The partition a cache line belongs to, kept in 8 bits of its list-info
 * record. */
#ifndef ZUQ_METADATA_PARTITION_H
#define ZUQ_METADATA_PARTITION_H

#include "zuq_lru.h"
#include "zuq/zuq_types.h"

/* Bytes of a partition's cleaning-policy state, which the cleaning policies
 * keep behind its runtime record. */
#define ZUQ_CLEANING_POLICY_SIZE 12

/* The record of the partition-runtime segment: 0 .. 33 for the user
 * partitions, 34 for the free partition. */
struct zuq_part_runtime_meta {
	struct zuq_part_runtime runtime;
	uint8_t clean_pol[ZUQ_CLEANING_POLICY_SIZE];
};

static_assert(sizeof(struct zuq_part_runtime_meta) == 1552);
static_assert(offsetof(struct zuq_part_runtime_meta, runtime) == 0);
static_assert(offsetof(struct zuq_part_runtime_meta, clean_pol) == 1540);

zuq_part_id_t zuq_metadata_get_partition_id(zuq_cache_t cache, zuq_cache_line_t line);

void zuq_metadata_set_partition_id(zuq_cache_t cache, zuq_cache_line_t line, zuq_part_id_t part_id);

#endif /* ZUQ_METADATA_PARTITION_H */
