/* The engine's private arithmetic helpers: unit conversions, rounding and
 * the yield of long loops. */
#ifndef ZUQ_DEF_PRIV_H
#define ZUQ_DEF_PRIV_H

#include "zuq_env.h"

#define BYTES_TO_SECTORS(x) ((x) >> ENV_SECTOR_SHIFT)
#define SECTORS_TO_BYTES(x) ((x) << ENV_SECTOR_SHIFT)

#define BYTES_TO_PAGES(x) ((((uint64_t)(x)) + 4095) / 4096)
#define PAGES_TO_BYTES(x) (((uint64_t)(x)) * 4096)

template <typename X, typename Y> constexpr auto _zuq_div_round_up(X x, Y y)
{
	return (x + y - 1) / y;
}

template <typename X, typename Y> constexpr std::common_type_t<X, Y> _zuq_min(X x, Y y)
{
	return x < y ? x : y;
}

template <typename X, typename Y> constexpr std::common_type_t<X, Y> _zuq_max(X x, Y y)
{
	return x > y ? x : y;
}

/* Functions underneath, so that each operand is evaluated once. */
#define ZUQ_DIV_ROUND_UP(x, y) _zuq_div_round_up((x), (y))
#define ZUQ_MIN(x, y)          _zuq_min((x), (y))
#define ZUQ_MAX(x, y)          _zuq_max((x), (y))

#define ZUQ_COND_RESCHED(cnt, iterations)                                                          \
	do {                                                                                       \
		if (++(cnt) >= (iterations)) {                                                     \
			env_cond_resched();                                                        \
			(cnt) = 0;                                                                 \
		}                                                                                  \
	} while (0)

#define ZUQ_COND_RESCHED_DEFAULT(cnt) ZUQ_COND_RESCHED(cnt, 1000000)

/* The low width bits of bits rotated right by shift; shift <= width <= 63,
 * and only the low width bits of bits may be set. */
static inline unsigned long long zuq_rotate_right(unsigned long long bits, unsigned int shift,
                                                  unsigned int width)
{
	return ((bits >> shift) | (bits << (width - shift))) & ((1ULL << width) - 1);
}

#endif /* ZUQ_DEF_PRIV_H */
