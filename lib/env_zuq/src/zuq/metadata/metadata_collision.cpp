/* Collision table, list-info links and hash-bucket heads. A chain of a
 * bucket is linked through the list-info records; the collision-table size
 * is its end marker. */
#include "metadata/metadata_collision.h"

#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

/* A line's list-info record for writing; NULL (the cache marked failed) when
 * it cannot be had. */
struct zuq_metadata_list_info *_list_info_wr(zuq_cache_t cache, zuq_cache_line_t line)
{
	// Asked for in write mode, since the callers store into the record in place. A NULL result
	// marks the cache failed here, so the setters built on this merely return and need no error
	// path of their own.
	auto *info = (struct zuq_metadata_list_info *)zuq_metadata_raw_wr_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_list_info), line);

	if (!info)
		zuq_metadata_error(cache);
	return info;
}

} // namespace

// Touches no state and reads neither the head nor the lock, so it can run without the bucket being
// held. A bucket past the table is dropped instead of turned into an address.
void zuq_metadata_prefetch_bucket(zuq_cache_t cache, zuq_cache_line_t bucket)
{
	struct zuq_metadata_raw *raw = _zuq_metadata_raw(cache, metadata_segment_hash);

	if (bucket >= cache->device->hash_table_entries)
		return;
	// The address is computed straight from mem_pool, entry by entry, which a dynamic segment does
	// not allow; for that type the head is left out and just the lock is hinted. The trailing 1 in
	// both hints asks for the data in order to write it.
	if (raw->raw_type != metadata_raw_type_dynamic)
		__builtin_prefetch(
		        (const uint8_t *)raw->mem_pool + (size_t)bucket * raw->entry_size, 1);
	if (bucket < cache->metadata.lock.num_hash_entries)
		__builtin_prefetch(&cache->metadata.lock.hash[bucket], 1);
}

zuq_cache_line_t zuq_metadata_get_hash(zuq_cache_t cache, zuq_cache_line_t index)
{
	auto *entry = (const zuq_cache_line_t *)zuq_metadata_raw_rd_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_hash), index);

	return *entry;
}

void zuq_metadata_set_hash(zuq_cache_t cache, zuq_cache_line_t index, zuq_cache_line_t line)
{
	auto *entry = (zuq_cache_line_t *)zuq_metadata_raw_wr_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_hash), index);

	*entry = line;
}

void zuq_metadata_get_collision_info(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t *next, zuq_cache_line_t *prev)
{
	ENV_BUG_ON(!next && !prev);

	auto *info = (const struct zuq_metadata_list_info *)zuq_metadata_raw_rd_access(
	        cache, _zuq_metadata_raw(cache, metadata_segment_list_info), line);

	// The outputs are filled even on failure: with the end marker in them, a walk along the chain
	// stops here instead of going on with an uninitialised index.
	if (!info) {
		zuq_metadata_error(cache);
		if (next)
			*next = zuq_metadata_collision_table_entries(cache);
		if (prev)
			*prev = zuq_metadata_collision_table_entries(cache);
		return;
	}
	if (next)
		*next = info->next_col;
	if (prev)
		*prev = info->prev_col;
}

// Writes both links of this one line. The neighbours and the bucket head are not adjusted, so the
// caller has to keep them in agreement.
void zuq_metadata_set_collision_info(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t next, zuq_cache_line_t prev)
{
	struct zuq_metadata_list_info *info = _list_info_wr(cache, line);

	if (!info)
		return;
	info->next_col = next;
	info->prev_col = prev;
}

void zuq_metadata_set_collision_next(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t next)
{
	struct zuq_metadata_list_info *info = _list_info_wr(cache, line);

	if (!info)
		return;
	info->next_col = next;
}

void zuq_metadata_set_collision_prev(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t prev)
{
	struct zuq_metadata_list_info *info = _list_info_wr(cache, line);

	if (!info)
		return;
	info->prev_col = prev;
}

void zuq_metadata_add_to_collision(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t core_line,
                                   zuq_cache_line_t bucket, zuq_cache_line_t line)
{
	// The old head becomes the second line of the chain, so it has to be read before the head is
	// overwritten below.
	zuq_cache_line_t old = zuq_metadata_get_hash(cache, bucket);
	zuq_cache_line_t invalid = zuq_metadata_collision_table_entries(cache);

	ENV_BUG_ON(!(bucket < cache->device->hash_table_entries));
	ENV_BUG_ON(!(line < invalid));

	zuq_metadata_set_core_info(cache, line, core_id, core_line);
	zuq_metadata_set_collision_info(cache, line, old, invalid);
	// An empty bucket holds the end marker, which is no line and has no record to write a prev
	// link into.
	if (old != invalid)
		zuq_metadata_set_collision_prev(cache, old, line);
	zuq_metadata_set_hash(cache, bucket, line);
}

void zuq_metadata_remove_from_collision(zuq_cache_t cache, zuq_cache_line_t line,
                                        zuq_part_id_t part_id)
{
	zuq_cache_line_t invalid = zuq_metadata_collision_table_entries(cache);
	zuq_cache_line_t next, prev, bucket;
	zuq_core_id_t core_id;
	uint64_t core_line;

	(void)part_id;
	ENV_BUG_ON(!(line < invalid));

	zuq_metadata_get_collision_info(cache, line, &next, &prev);
	if (prev != invalid)
		zuq_metadata_set_collision_next(cache, prev, next);
	if (next != invalid)
		zuq_metadata_set_collision_prev(cache, next, prev);

	// The bucket is not stored with the line; it is recomputed from the mapping. This must happen
	// before the mapping is erased at the end, or the wrong bucket would be looked at.
	zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
	bucket = zuq_metadata_hash_func(cache, core_line, core_id);
	ENV_BUG_ON(!(bucket < cache->device->hash_table_entries));

	// The head moves on just when the line was first in its chain. If it was also the last, next
	// is the end marker and the bucket becomes empty.
	if (zuq_metadata_get_hash(cache, bucket) == line)
		zuq_metadata_set_hash(cache, bucket, next);

	zuq_metadata_set_collision_info(cache, line, invalid, invalid);
	zuq_metadata_set_core_info(cache, line, ZUQ_CORE_ID_INVALID, UINT64_MAX);
}

void zuq_metadata_start_collision_shared_access(zuq_cache_t cache, zuq_cache_line_t line)
{
	uint32_t page =
	        zuq_metadata_raw_page(_zuq_metadata_raw(cache, metadata_segment_collision), line);

	zuq_collision_start_shared_access(&cache->metadata.lock, page);
}

void zuq_metadata_end_collision_shared_access(zuq_cache_t cache, zuq_cache_line_t line)
{
	uint32_t page =
	        zuq_metadata_raw_page(_zuq_metadata_raw(cache, metadata_segment_collision), line);

	zuq_collision_end_shared_access(&cache->metadata.lock, page);
}
