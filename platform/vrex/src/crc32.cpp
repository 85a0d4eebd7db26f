#include "vrex/crc32.h"

#include <isa-l/crc.h>

extern "C" uint32_t vrex_crc32_ieee_update(const void *buf, size_t len, uint32_t crc)
{
	return crc32_gzip_refl(crc, static_cast<const unsigned char *>(buf), len);
}
