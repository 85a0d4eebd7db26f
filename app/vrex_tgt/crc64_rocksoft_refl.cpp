#include "crc64_rocksoft_refl.h"

#include <array>
#include <cstring>

#include <immintrin.h>

#include "crc64_rocksoft_forms.h"

namespace
{

/* x^64 is implied. */
constexpr uint64_t poly = 0xAD93D23594C93659ull;

constexpr uint64_t reflect64(uint64_t v)
{
	uint64_t r = 0;
	for (int i = 0; i < 64; i++, v >>= 1)
		r = (r << 1) | (v & 1);
	return r;
}

using crc_tables = std::array<std::array<uint64_t, 256>, 8>;

/* Slicing-by-8: tables[k][b] is the CRC of byte b followed by k zero bytes. */
constexpr crc_tables make_tables()
{
	constexpr uint64_t rpoly = reflect64(poly);
	crc_tables t{};

	for (unsigned b = 0; b < 256; b++) {
		uint64_t c = b;
		for (int i = 0; i < 8; i++)
			c = (c & 1) ? (c >> 1) ^ rpoly : c >> 1;
		t[0][b] = c;
	}
	for (unsigned k = 1; k < 8; k++)
		for (unsigned b = 0; b < 256; b++)
			t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
	return t;
}

constexpr crc_tables tables = make_tables();

/* The running register, not inverted: from 0, the 16 bytes of a folded
 * remainder X give X * x^64 mod P, the register of the message X stands for. */
uint64_t table_update(uint64_t crc, const unsigned char *buf, uint64_t len)
{
	for (; len >= 8; buf += 8, len -= 8) {
		uint64_t w;
		memcpy(&w, buf, sizeof(w)); /* little-endian, like the reflected bit order */
		crc ^= w;
		crc = tables[7][crc & 0xff] ^ tables[6][(crc >> 8) & 0xff] ^
		      tables[5][(crc >> 16) & 0xff] ^ tables[4][(crc >> 24) & 0xff] ^
		      tables[3][(crc >> 32) & 0xff] ^ tables[2][(crc >> 40) & 0xff] ^
		      tables[1][(crc >> 48) & 0xff] ^ tables[0][crc >> 56];
	}
	while (len--)
		crc = tables[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
	return crc;
}

/* x^n mod P, reflected. */
constexpr uint64_t xpow_mod(unsigned n)
{
	uint64_t r = 1;
	while (n--)
		r = (r << 1) ^ ((r >> 63) ? poly : 0);
	return reflect64(r);
}

/*
 * Folding. Sixteen bytes loaded little-endian hold a polynomial of degree
 * < 128 with the first byte's bit 0 as x^127: the low half H carries
 * x^127..x^64, the high half L x^63..x^0, each reflected. Moving the block
 * D bits further on is H * x^(D+64) + L * x^D mod P. A reflected carry-less
 * product of two 64-bit halves comes out multiplied by x, so the constants
 * are x^(D+63) and x^(D-1) mod P.
 */
struct fold_keys {
	uint64_t for_high_degrees; /* multiplies the low half */
	uint64_t for_low_degrees;  /* multiplies the high half */
};

constexpr fold_keys keys_for(unsigned bits)
{
	return {xpow_mod(bits + 63), xpow_mod(bits - 1)};
}

constexpr unsigned lanes = 8;
constexpr fold_keys keys_by_lanes[lanes] = {
        keys_for(128 * 1), keys_for(128 * 2), keys_for(128 * 3), keys_for(128 * 4),
        keys_for(128 * 5), keys_for(128 * 6), keys_for(128 * 7), keys_for(128 * 8),
};

/* Below this the set-up and the final merge cost more than the tables. */
constexpr uint64_t clmul_min_len = 2 * 16 * lanes;

__attribute__((target("sse2,pclmul"))) inline __m128i keys(const fold_keys &k)
{
	return _mm_set_epi64x((long long)k.for_low_degrees, (long long)k.for_high_degrees);
}

__attribute__((target("sse2,pclmul"))) inline __m128i fold(__m128i x, __m128i k)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("sse2,pclmul"))) inline __m128i load(const unsigned char *p)
{
	return _mm_loadu_si128((const __m128i *)p);
}

__attribute__((target("sse2,pclmul"))) uint64_t clmul_update(uint64_t crc, const unsigned char *buf,
                                                             uint64_t len)
{
	if (len < clmul_min_len)
		return table_update(crc, buf, len);

	__m128i x[lanes];
	for (unsigned i = 0; i < lanes; i++)
		x[i] = load(buf + 16 * i);
	x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128((long long)crc));
	buf += 16 * lanes;
	len -= 16 * lanes;

	const __m128i k_all = keys(keys_by_lanes[lanes - 1]);
	for (; len >= 16 * lanes; buf += 16 * lanes, len -= 16 * lanes)
		for (unsigned i = 0; i < lanes; i++)
			x[i] = _mm_xor_si128(fold(x[i], k_all), load(buf + 16 * i));

	/* Lane i stands lanes - 1 - i blocks before the last one. */
	__m128i acc = x[lanes - 1];
	for (unsigned i = 0; i < lanes - 1; i++)
		acc = _mm_xor_si128(acc, fold(x[i], keys(keys_by_lanes[lanes - 2 - i])));

	const __m128i k_one = keys(keys_by_lanes[0]);
	for (; len >= 16; buf += 16, len -= 16)
		acc = _mm_xor_si128(fold(acc, k_one), load(buf));

	unsigned char rest[16];
	_mm_storeu_si128((__m128i *)rest, acc);
	return table_update(table_update(0, rest, sizeof(rest)), buf, len);
}

bool detect_clmul()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

const bool has_clmul = detect_clmul();

} // namespace

namespace vrex_tgt
{

uint64_t crc64_rocksoft_table(uint64_t init_crc, const unsigned char *buf, uint64_t len)
{
	return ~table_update(~init_crc, buf, len);
}

uint64_t crc64_rocksoft_clmul(uint64_t init_crc, const unsigned char *buf, uint64_t len)
{
	return ~clmul_update(~init_crc, buf, len);
}

bool crc64_rocksoft_has_clmul()
{
	return has_clmul;
}

} // namespace vrex_tgt

extern "C" uint64_t crc64_rocksoft_refl(uint64_t init_crc, const unsigned char *buf, uint64_t len)
{
	return has_clmul ? vrex_tgt::crc64_rocksoft_clmul(init_crc, buf, len)
	                 : vrex_tgt::crc64_rocksoft_table(init_crc, buf, len);
}
