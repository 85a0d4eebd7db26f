/* Stand-in for the vrex utility library's CRC-32 (IEEE 802.3). */
#ifndef VREX_CRC32_H
#define VREX_CRC32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reflected CRC-32 continued from `crc`; 0 starts a new checksum and
 * crc(A||B) == update(B, update(A, 0)). */
uint32_t vrex_crc32_ieee_update(const void *buf, size_t len, uint32_t crc);

/* For tests: non-zero keeps every call on the portable path until called
 * again with 0. Returns whether calls fold with 256-bit carry-less
 * multiplies from now on. */
int vrex_test_crc32_portable(int on);

#ifdef __cplusplus
}
#endif

#endif /* VREX_CRC32_H */
