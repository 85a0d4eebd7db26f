#include "metadata/metadata_collision.h"

#include "zuq_cache_priv.h"

/* Consecutive core lines of a core fall into consecutive buckets, which the
 * request-level bucket locks rely on. The hash segment is stored, so this
 * must stay exactly as it is, 32-bit wrap of the core's offset included. */
zuq_cache_line_t zuq_metadata_hash_func(zuq_cache_t cache, uint64_t core_line,
                                        zuq_core_id_t core_id)
{
	const uint32_t entries = cache->device->hash_table_entries;
	const uint32_t core_offset = (uint32_t)core_id * (entries / 32);

	return (zuq_cache_line_t)((core_line + core_offset) % entries);
}
