#include "crc64_rocksoft_refl.h"

#include <array>
#include <cstring>

namespace
{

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

} // namespace

extern "C" uint64_t crc64_rocksoft_refl(uint64_t init_crc, const unsigned char *buf, uint64_t len)
{
	uint64_t crc = ~init_crc;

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
	return ~crc;
}
