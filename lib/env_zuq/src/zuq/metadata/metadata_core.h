/* Which core and core line a cache line holds, and the stored UUID of each
 * core. */
#ifndef ZUQ_METADATA_CORE_H
#define ZUQ_METADATA_CORE_H

#include "zuq/zuq_types.h"

struct zuq_metadata_uuid;

/* A NULL output is skipped. */
void zuq_metadata_get_core_info(zuq_cache_t cache, zuq_cache_line_t line, zuq_core_id_t *core_id,
                                uint64_t *core_line);

void zuq_metadata_set_core_info(zuq_cache_t cache, zuq_cache_line_t line, zuq_core_id_t core_id,
                                uint64_t core_line);

zuq_core_id_t zuq_metadata_get_core_id(zuq_cache_t cache, zuq_cache_line_t line);

/* Either output may be NULL. */
void zuq_metadata_get_core_and_part_id(zuq_cache_t cache, zuq_cache_line_t line,
                                       zuq_core_id_t *core_id, zuq_part_id_t *part_id);

/* The record in memory, or NULL (metadata error latched) when its page
 * cannot be had. */
struct zuq_metadata_uuid *zuq_metadata_get_core_uuid(zuq_cache_t cache, zuq_core_id_t core_id);

#endif /* ZUQ_METADATA_CORE_H */
