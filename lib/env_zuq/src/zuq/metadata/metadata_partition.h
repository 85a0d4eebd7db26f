/* The partition a cache line belongs to, kept in 8 bits of its list-info
 * record. */
#ifndef ZUQ_METADATA_PARTITION_H
#define ZUQ_METADATA_PARTITION_H

#include "zuq/zuq_types.h"

zuq_part_id_t zuq_metadata_get_partition_id(zuq_cache_t cache, zuq_cache_line_t line);

void zuq_metadata_set_partition_id(zuq_cache_t cache, zuq_cache_line_t line, zuq_part_id_t part_id);

#endif /* ZUQ_METADATA_PARTITION_H */
