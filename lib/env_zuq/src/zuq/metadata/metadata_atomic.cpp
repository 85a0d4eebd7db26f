/* The per-sector records of an atomic cache device, as its volume type asks
 * for them while it writes. The address comes from the volume type, so
 * every address is checked against the cache lines before it names one. */
#include "metadata/metadata.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_metadata.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_def_priv.h"

namespace
{

/* The line holding device byte addr and the sector's place in it; false
 * for the metadata area, an address past the last line, or no device. */
bool zuq_atomic_addr2line(zuq_cache_t cache, uint64_t addr, zuq_cache_line_t *line, uint8_t *pos)
{
	struct zuq_cache_device *device = cache->device;
	uint64_t offset, index;

	if (!device || addr < device->metadata_offset)
		return false;

	offset = addr - device->metadata_offset;
	index = offset / zuq_line_size(cache);
	if (index >= device->collision_table_entries)
		return false;

	*line = (zuq_cache_line_t)index;
	*pos = (uint8_t)((offset / ENV_SECTOR_SIZE) % zuq_line_sectors(cache));
	return true;
}

} // namespace

int zuq_metadata_get_atomic_entry(zuq_cache_t cache, uint64_t addr,
                                  struct zuq_atomic_metadata *entry)
{
	zuq_cache_line_t line;
	zuq_core_id_t core_id;
	uint64_t core_line;
	uint8_t pos;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!entry);

	if (!cache->device || addr > zuq_volume_get_length(&cache->device->volume))
		return -ZUQ_ERR_INVAL;

	ENV_BUG_ON(env_memset(entry, sizeof(*entry), 0));
	if (!zuq_atomic_addr2line(cache, addr, &line, &pos))
		return 0;

	zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
	/* No core to name: recovery must skip the sector. */
	if (core_id >= ZUQ_CORE_MAX || !cache->core[core_id].conf_meta->valid)
		return 0;

	entry->core_line = core_line;
	entry->core_seq_no = cache->core[core_id].conf_meta->seq_no;
	entry->valid = metadata_test_valid_one(cache, line, pos);
	entry->dirty = metadata_test_dirty_one(cache, line, pos);
	return 0;
}

int zuq_metadata_check_invalid_before(zuq_cache_t cache, uint64_t addr)
{
	zuq_cache_line_t line;
	uint8_t pos;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!zuq_atomic_addr2line(cache, addr, &line, &pos) || !pos)
		return 0;

	return zuq_metadata_test_valid(cache, line, 0, pos - 1, false) ? 0 : pos;
}

int zuq_metadata_check_invalid_after(zuq_cache_t cache, uint64_t addr, uint32_t bytes)
{
	uint64_t end = addr + bytes;
	uint32_t sectors;
	zuq_cache_line_t line;
	uint8_t pos;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	/* The start must name a line, and the end one too (a range that
	 * wraps names none). */
	if (end < addr || !zuq_atomic_addr2line(cache, addr, &line, &pos) ||
	    !zuq_atomic_addr2line(cache, end, &line, &pos) || !pos)
		return 0;

	sectors = (uint32_t)zuq_line_sectors(cache);
	return zuq_metadata_test_valid(cache, line, pos, (uint8_t)(sectors - 1), false)
	               ? 0
	               : (int)(sectors - pos);
}
