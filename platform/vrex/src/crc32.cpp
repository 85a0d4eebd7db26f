#include "vrex/crc32.h"

#include <array>
#include <atomic>

#include <immintrin.h>
#include <isa-l/crc.h>

namespace
{

/* x^32 is implied. */
constexpr uint32_t poly = 0x04C11DB7u;

constexpr uint64_t reflect64(uint64_t v)
{
	uint64_t r = 0;
	for (int i = 0; i < 64; i++, v >>= 1)
		r = (r << 1) | (v & 1);
	return r;
}

/* x^n mod P. */
constexpr uint32_t xpow_mod(unsigned n)
{
	uint32_t r = 1;
	while (n--)
		r = (r << 1) ^ ((r >> 31) ? poly : 0);
	return r;
}

/* x^64 div P, of degree 32. */
constexpr uint64_t x64_div_p()
{
	const uint64_t p = (1ull << 32) | poly;
	uint64_t q = 1ull << 32;
	uint64_t rem = (uint64_t)poly << 32; /* x^64 - x^32 * P */
	for (int i = 63; i >= 32; i--)
		if ((rem >> i) & 1) {
			q |= 1ull << (i - 32);
			rem ^= p << (i - 32);
		}
	return q;
}

/*
 * Folding. An operand of the carry-less multiply is a polynomial of degree
 * < 64 with bit 0 as x^63, the reflected CRC's bit order; 16 bytes loaded
 * little-endian are one of degree < 128 with bit 0 as x^127: the low half H
 * carries x^127..x^64, the high half L x^63..x^0. A product comes out
 * multiplied by x. From register 0 the CRC of 16 bytes X is X * x^32 mod P,
 * so the loop keeps blocks congruent to the message read so far and the end
 * reduces one.
 *
 * Moving a block D bits on is H * x^(D+64) + L * x^D mod P: the constants
 * are x^(D+63) and x^(D-1) mod P. The end brings X * x^32 = H * x^96 +
 * L * x^32 below x^96 (H times x^95 mod P), then its part above x^64 below
 * x^64 (times x^63 mod P), and takes that W mod P by Barrett: with
 * mu = x^64 div P the quotient is (W div x^32) * mu div x^32, and the
 * remainder the low 32 bits of W plus those of the quotient times P - x^32.
 * mu and P - x^32 are shifted up to x^63 so that each product lands in a
 * whole 64-bit half.
 */
constexpr uint64_t operand(uint64_t p)
{
	return reflect64(p);
}

struct fold_keys {
	uint64_t for_high_degrees; /* multiplies the low half */
	uint64_t for_low_degrees;  /* multiplies the high half */
};

constexpr fold_keys keys_for(unsigned bits)
{
	return {operand(xpow_mod(bits + 63)), operand(xpow_mod(bits - 1))};
}

/* Four ymm accumulators already keep the multiplier busy (six and eight
 * were no faster here); fewer lanes cost less to merge on a 4 KiB page. */
constexpr unsigned lanes = 4;
constexpr size_t lane_bytes = 32;
using lane_keys = std::array<fold_keys, lanes>;

/* [i] moves a lane i + 1 lanes on. */
constexpr lane_keys make_lane_keys()
{
	lane_keys k{};
	for (unsigned i = 0; i < lanes; i++)
		k[i] = keys_for(256 * (i + 1));
	return k;
}

constexpr lane_keys keys_by_lanes = make_lane_keys();
constexpr fold_keys keys_one_block = keys_for(128);

constexpr uint64_t fold_h = operand(xpow_mod(95));
constexpr uint64_t fold_a = operand(xpow_mod(63));
constexpr uint64_t barrett_mu = operand(x64_div_p() << 31);
constexpr uint64_t barrett_p = operand((uint64_t)poly << 31);

/* Shorter buffers cannot fill the lanes: ISA-L takes them. */
constexpr size_t fold_min_len = lanes * lane_bytes;

#define FOLD_TARGET "avx2,pclmul,vpclmulqdq"

__attribute__((target(FOLD_TARGET))) inline __m128i keys128(const fold_keys &k)
{
	return _mm_set_epi64x((long long)k.for_low_degrees, (long long)k.for_high_degrees);
}

__attribute__((target(FOLD_TARGET))) inline __m256i keys256(const fold_keys &k)
{
	return _mm256_broadcastsi128_si256(keys128(k));
}

__attribute__((target(FOLD_TARGET))) inline __m128i fold128(__m128i x, __m128i k)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target(FOLD_TARGET))) inline __m256i fold256(__m256i x, __m256i k)
{
	return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
	                        _mm256_clmulepi64_epi128(x, k, 0x11));
}

__attribute__((target(FOLD_TARGET))) inline __m256i load256(const unsigned char *p)
{
	return _mm256_loadu_si256((const __m256i *)p);
}

__attribute__((target(FOLD_TARGET))) inline uint32_t reduce(__m128i x)
{
	const __m128i k = _mm_set_epi64x((long long)fold_a, (long long)fold_h);
	const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
	                                _mm_slli_si128(_mm_srli_si128(x, 8), 4));
	/* W is the high half. */
	const __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(t, k, 0x10), t);

	/* The quotient, then its product with P - x^32: the remainder's
	 * terms are the high 32 bits. */
	const __m128i b = _mm_set_epi64x((long long)barrett_p, (long long)barrett_mu);
	__m128i q = _mm_clmulepi64_si128(_mm_slli_epi64(w, 32), b, 0x01);
	q = _mm_srli_epi64(q, 32);
	const __m128i r = _mm_clmulepi64_si128(q, b, 0x10);
	return (uint32_t)(((uint64_t)_mm_cvtsi128_si64(r) ^ (uint64_t)_mm_extract_epi64(w, 1)) >>
	                  32);
}

/* The register, not inverted, over len bytes: a multiple of 16, at least
 * fold_min_len. */
__attribute__((target(FOLD_TARGET))) uint32_t fold_update(uint32_t reg, const unsigned char *buf,
                                                          size_t len)
{
	__m256i x[lanes];
#pragma GCC unroll 16
	for (unsigned i = 0; i < lanes; i++)
		x[i] = load256(buf + lane_bytes * i);
	x[0] = _mm256_xor_si256(x[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128((int)reg)));
	buf += lane_bytes * lanes;
	len -= lane_bytes * lanes;

	const __m256i k_all = keys256(keys_by_lanes[lanes - 1]);
	for (; len >= lane_bytes * lanes; buf += lane_bytes * lanes, len -= lane_bytes * lanes)
#pragma GCC unroll 16
		for (unsigned i = 0; i < lanes; i++)
			x[i] = _mm256_xor_si256(fold256(x[i], k_all),
			                        load256(buf + lane_bytes * i));

	/* Lane i stands lanes - 1 - i lanes before the last one. */
	__m256i acc = x[lanes - 1];
#pragma GCC unroll 16
	for (unsigned i = 0; i < lanes - 1; i++)
		acc = _mm256_xor_si256(acc, fold256(x[i], keys256(keys_by_lanes[lanes - 2 - i])));

	const __m256i k_lane = keys256(keys_by_lanes[0]);
	for (; len >= lane_bytes; buf += lane_bytes, len -= lane_bytes)
		acc = _mm256_xor_si256(fold256(acc, k_lane), load256(buf));

	const __m128i k_one = keys128(keys_one_block);
	__m128i x1 = _mm_xor_si128(_mm256_extracti128_si256(acc, 1),
	                           fold128(_mm256_castsi256_si128(acc), k_one));
	if (len)
		x1 = _mm_xor_si128(fold128(x1, k_one), _mm_loadu_si128((const __m128i *)buf));
	return reduce(x1);
}

bool detect_fold()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
	       __builtin_cpu_supports("vpclmulqdq");
}

const bool cpu_folds = detect_fold();
std::atomic<bool> use_fold{cpu_folds};

} // namespace

extern "C" uint32_t vrex_crc32_ieee_update(const void *buf, size_t len, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(buf);
	if (len < fold_min_len || !use_fold.load(std::memory_order_relaxed))
		return crc32_gzip_refl(crc, p, len);

	const size_t whole = len & ~(size_t)15;
	const uint32_t reg = fold_update(~crc, p, whole);
	return whole == len ? ~reg : crc32_gzip_refl(~reg, p + whole, len - whole);
}

extern "C" int vrex_test_crc32_portable(int on)
{
	use_fold.store(cpu_folds && !on, std::memory_order_relaxed);
	return use_fold.load(std::memory_order_relaxed);
}
