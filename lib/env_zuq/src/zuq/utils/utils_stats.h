/* Arithmetic of the statistics reports. */
#ifndef UTILS_STATS_H
#define UTILS_STATS_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_stats.h"

/* A line count in 4 KiB units. */
static inline uint64_t _lines4k(uint64_t lines, zuq_cache_line_size_t line_size)
{
	return lines * (line_size / 4096);
}

/* Bytes in 4 KiB units, a partial block counted whole. */
static inline uint64_t _bytes4k(uint64_t bytes)
{
	return bytes / 4096 + (bytes % 4096 != 0);
}

/* Hundredths of a percent; 0 of nothing. */
static inline uint64_t _fraction(uint64_t numerator, uint64_t denominator)
{
	return denominator ? numerator * 10000 / denominator : 0;
}

static inline void _set(struct zuq_stat *stat, uint64_t value, uint64_t denominator)
{
	stat->value = value;
	stat->fraction = _fraction(value, denominator);
}

#endif /* UTILS_STATS_H */
