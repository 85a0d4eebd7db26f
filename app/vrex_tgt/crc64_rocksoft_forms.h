/* The two forms behind crc64_rocksoft_refl, for the tests and the benchmark
 * to set side by side. Same convention as crc64_rocksoft_refl. */
#ifndef VREX_TGT_CRC64_ROCKSOFT_FORMS_H
#define VREX_TGT_CRC64_ROCKSOFT_FORMS_H

#include <cstdint>

namespace vrex_tgt
{

/* Slicing-by-8 tables: any x86-64 CPU. */
uint64_t crc64_rocksoft_table(uint64_t init_crc, const unsigned char *buf, uint64_t len);

/* Carry-less-multiply folding: only where crc64_rocksoft_has_clmul(). */
uint64_t crc64_rocksoft_clmul(uint64_t init_crc, const unsigned char *buf, uint64_t len);
bool crc64_rocksoft_has_clmul();

} // namespace vrex_tgt

#endif /* VREX_TGT_CRC64_ROCKSOFT_FORMS_H */
