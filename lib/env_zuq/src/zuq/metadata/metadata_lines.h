/* The collision and list-info records of every line read in place, for the
 * passes of a load over all lines: there the accessors' checks on every
 * call cost more than the reads. */
#ifndef METADATA_LINES_H
#define METADATA_LINES_H

#include <cstddef>
#include <cstring>

#include "metadata/metadata_collision.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_raw.h"
#include "metadata/metadata_status.h"

struct zuq_metadata_lines {
	const uint8_t *map = nullptr, *info = nullptr;
	uint32_t map_size = 0, info_size = 0, status_bytes = 0;

	/* False when a container is not held in one piece. */
	bool init(zuq_cache_t cache)
	{
		const struct zuq_metadata_raw *m =
		        _zuq_metadata_raw(cache, metadata_segment_collision);
		const struct zuq_metadata_raw *i =
		        _zuq_metadata_raw(cache, metadata_segment_list_info);

		if (m->raw_type == metadata_raw_type_dynamic ||
		    i->raw_type == metadata_raw_type_dynamic || !m->mem_pool || !i->mem_pool ||
		    m->entry_size <= sizeof(struct zuq_metadata_map) ||
		    i->entry_size != sizeof(struct zuq_metadata_list_info))
			return false;
		map = (const uint8_t *)m->mem_pool;
		info = (const uint8_t *)i->mem_pool;
		map_size = m->entry_size;
		info_size = i->entry_size;
		status_bytes = (map_size - (uint32_t)sizeof(struct zuq_metadata_map)) / 2;
		/* A bit a sector, every bit a sector. */
		return status_bytes * 2 + sizeof(struct zuq_metadata_map) == map_size &&
		       status_bytes * 8 == zuq_line_sectors(cache);
	}

	const struct zuq_metadata_map *map_of(uint32_t line) const
	{
		return (const struct zuq_metadata_map *)(map + (size_t)line * map_size);
	}
	const struct zuq_metadata_list_info *info_of(uint32_t line) const
	{
		return (const struct zuq_metadata_list_info *)(info + (size_t)line * info_size);
	}
	zuq_core_id_t core_id(uint32_t line) const { return map_of(line)->core_id; }
	zuq_part_id_t partition(uint32_t line) const { return info_of(line)->partition_id; }

	/* Of all sectors of the line. */
	struct status {
		bool any_valid, any_dirty, dirty_not_valid;
	};
	struct status status_of(uint32_t line) const
	{
		const uint8_t *valid =
		        map + (size_t)line * map_size + sizeof(struct zuq_metadata_map);
		const uint8_t *dirty = valid + status_bytes;
		uint8_t v = 0, d = 0, bad = 0;

		for (uint32_t i = 0; i < status_bytes; i++) {
			v |= valid[i];
			d |= dirty[i];
			bad |= (uint8_t)(dirty[i] & ~valid[i]);
		}
		return {v != 0, d != 0, bad != 0};
	}
};

#endif /* METADATA_LINES_H */
