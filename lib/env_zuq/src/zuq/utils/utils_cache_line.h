/* Conversions between bytes and cache lines. */
#ifndef UTILS_CACHE_LINE_H
#define UTILS_CACHE_LINE_H

#include "metadata/metadata_status.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

/* The line holding a byte address, or the whole lines in a length. */
static inline uint64_t zuq_bytes_2_lines(zuq_cache_t cache, uint64_t bytes)
{
	return bytes / zuq_line_size(cache);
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

#endif /* UTILS_CACHE_LINE_H */
