/* Enumerates 0 to limit - 1 in bisection order: each step halves the gaps
 * that the earlier steps left, so any prefix is spread over the range. */
#ifndef UTILS_GENERATOR_H
#define UTILS_GENERATOR_H

#include "zuq_env.h"

struct zuq_generator_bisect_state {
	uint32_t curr; /* position in the bit-reversed counter */
	uint32_t limit;
};

static inline uint32_t bitreverse32(uint32_t x)
{
	x = ((x & 0x55555555u) << 1) | ((x >> 1) & 0x55555555u);
	x = ((x & 0x33333333u) << 2) | ((x >> 2) & 0x33333333u);
	x = ((x & 0x0F0F0F0Fu) << 4) | ((x >> 4) & 0x0F0F0F0Fu);
	x = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
	return (x << 16) | (x >> 16);
}

/* 1 <= limit <= 2^31; offset picks the start as a share of the range. */
void zuq_generator_bisect_init(struct zuq_generator_bisect_state *generator, uint32_t limit,
                               uint32_t offset);

uint32_t zuq_generator_bisect_next(struct zuq_generator_bisect_state *generator);

#endif /* UTILS_GENERATOR_H */
