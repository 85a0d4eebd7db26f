#include "utils_generator.h"

#include <bit>

namespace
{

/* Bits needed for limit - 1: the counter runs over 2^bits positions. */
unsigned _zuq_generator_bits(uint32_t limit)
{
	return 32 - std::countl_zero(limit - 1);
}

} // namespace

void zuq_generator_bisect_init(struct zuq_generator_bisect_state *generator, uint32_t limit,
                               uint32_t offset)
{
	uint64_t positions = 1ULL << _zuq_generator_bits(limit);

	generator->curr = (uint32_t)((uint64_t)offset * positions / limit);
	generator->limit = limit;
}

uint32_t zuq_generator_bisect_next(struct zuq_generator_bisect_state *generator)
{
	unsigned bits = _zuq_generator_bits(generator->limit);
	uint32_t mask = (uint32_t)((1ULL << bits) - 1);
	uint32_t value;

	/* Fewer than half of the positions are skipped, so this ends quickly. */
	do {
		/* A shift by 32 is undefined: with limit 1 only position 0 exists. */
		value = bits ? bitreverse32(generator->curr) >> (32 - bits) : generator->curr;
		generator->curr = (generator->curr + 1) & mask;
	} while (value >= generator->limit);

	return value;
}
