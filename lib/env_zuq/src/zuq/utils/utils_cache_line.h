/* Conversions between bytes and cache lines, and the state changes of a
 * cache line's sectors with everything that follows from them: the core's
 * and partition's line counters, the core's dirty time, the line's LRU list,
 * the cleaning policy's tracking, the metadata flush marks, and the return
 * of a line that holds nothing to the free partition.
 *
 * Callers hold the line's hash bucket for writing and own the line (its
 * cache-line lock, or the write lock space management took for it); the
 * per-request loops also take each line's collision page. */
#ifndef UTILS_CACHE_LINE_H
#define UTILS_CACHE_LINE_H

#include <bit>

#include "metadata/metadata_status.h"
#include "zuq_request.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

/* The line holding a byte address, or the whole lines in a length. Line
 * sizes are powers of two: a shift, not a division on every request. */
static inline uint64_t zuq_bytes_2_lines(zuq_cache_t cache, uint64_t bytes)
{
	uint64_t line_size = zuq_line_size(cache);

	ENV_BUG_ON(!line_size || (line_size & (line_size - 1)));
	return bytes >> std::countr_zero(line_size);
}

/* The lines covering a length. */
static inline uint64_t zuq_bytes_2_lines_round_up(zuq_cache_t cache, uint64_t bytes)
{
	zuq_cache_line_size_t line_size = zuq_line_size(cache);

	return (bytes + line_size - 1) / line_size;
}

static inline bool zuq_cache_line_size_is_valid(uint64_t size)
{
	switch (size) {
	case zuq_cache_line_size_4:
	case zuq_cache_line_size_8:
	case zuq_cache_line_size_16:
	case zuq_cache_line_size_32:
	case zuq_cache_line_size_64:
		return true;
	default:
		return false;
	}
}

/* The first and last sector that the request covers in the line of map
 * entry i: whole lines but at the request's two ends. */
static inline uint8_t zuq_map_line_start_sector(struct zuq_request *req, uint32_t i)
{
	if (i)
		return 0;
	/* Lines are a power of two of sectors: a mask, not a division. */
	return (uint8_t)((req->byte_position >> 9) & (zuq_line_sectors(req->cache) - 1));
}

static inline uint8_t zuq_map_line_end_sector(struct zuq_request *req, uint32_t i)
{
	if (i != req->core_line_count - 1)
		return (uint8_t)zuq_line_end_sector(req->cache);
	return (uint8_t)(((req->byte_position + req->byte_length - 1) >> 9) &
	                 (zuq_line_sectors(req->cache) - 1));
}

/* ---- one line: the line of map entry map_idx, or a line given directly ---- */

void set_cache_line_valid(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                          struct zuq_request *req, uint32_t map_idx);

void set_cache_line_invalid(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                            struct zuq_request *req, uint32_t map_idx);

/* Without a request, so without a flush mark; core and partition from the
 * line's metadata. */
void set_cache_line_invalid_no_flush(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                                     zuq_cache_line_t line);

void set_cache_line_clean(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                          struct zuq_request *req, uint32_t map_idx);

/* The same without a request (no flush mark), for a line that a request
 * does not hold. */
void set_cache_line_clean_no_flush(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                                   zuq_cache_line_t line);

void set_cache_line_dirty(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                          struct zuq_request *req, uint32_t map_idx);

void zuq_purge_cleaning_policy(zuq_cache_t cache, zuq_cache_line_t line);

/* ---- every map entry, over the range the request covers in its line ---- */

/* A miss entry is a broken invariant. */
void zuq_set_valid_map_info(struct zuq_request *req);

/* Every entry must be mapped. */
void zuq_set_dirty_map_info(struct zuq_request *req);
void zuq_set_clean_map_info(struct zuq_request *req);

/* Cleans, then invalidates, every entry that is not a miss. */
void zuq_purge_map_info(struct zuq_request *req);
/* The same, keeping dirty sectors: a second look after a write past the
 * cache finds them written by a request concurrent with it. */
void zuq_purge_clean_map_info(struct zuq_request *req);

#endif /* UTILS_CACHE_LINE_H */
