/* Flush internals shared with the tests. */
#ifndef ZUQ_MNGT_FLUSH_H
#define ZUQ_MNGT_FLUSH_H

#include <stdint.h>

/* Lines of one flush portion, 4 MiB and 100 MiB worth at most. */
static inline uint64_t zuq_mngt_flush_min(uint32_t line_size)
{
	return (4ull << 20) / line_size;
}

static inline uint64_t zuq_mngt_flush_max(uint32_t line_size)
{
	return (100ull << 20) / line_size;
}

/* The next portion after one of prev lines that took elapsed_ms: about a
 * second's worth at that rate, a multiple of 1024 lines, within the
 * bounds. */
uint64_t zuq_mngt_flush_portion_size(uint64_t prev, uint64_t elapsed_ms, uint32_t line_size);

#endif /* ZUQ_MNGT_FLUSH_H */
