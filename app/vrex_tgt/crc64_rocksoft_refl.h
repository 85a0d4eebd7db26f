/* CRC-64/Rocksoft (the NVMe protection-information CRC), in ISA-L's
 * convention: reflected, the running value inverted on entry and on exit, so
 * a seed of 0 starts a checksum and results chain from one buffer to the
 * next. Debian's ISA-L lacks it; the executable exports ours in its place. */
#ifndef VREX_TGT_CRC64_ROCKSOFT_REFL_H
#define VREX_TGT_CRC64_ROCKSOFT_REFL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t crc64_rocksoft_refl(uint64_t init_crc, const unsigned char *buf, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif /* VREX_TGT_CRC64_ROCKSOFT_REFL_H */
