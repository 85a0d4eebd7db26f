/* The framework's libraries expect ISA-L's functions in the executable.
 * Debian ships ISA-L only as a shared library, so each exported name is
 * defined here and forwards to the library's own function, looked up once
 * past this executable in the symbol search order. */
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <isa-l/raid.h>

namespace
{

template <typename Fn> Fn isal_resolve(const char *name)
{
	void *fn = dlsym(RTLD_NEXT, name);

	if (!fn) {
		const char *err = dlerror();
		fprintf(stderr, "ISA-L function %s not found: %s\n", name, err ? err : "no error");
		abort();
	}
	return reinterpret_cast<Fn>(fn);
}

} // namespace

/* The declarations of the ISA-L headers check each signature. */
#define ISAL_FORWARD(ret, name, params, args)                                                      \
	extern "C" ret name params                                                                 \
	{                                                                                          \
		static const auto fn = isal_resolve<decltype(&::name)>(#name);                     \
		return fn args;                                                                    \
	}

ISAL_FORWARD(uint16_t, crc16_t10dif, (uint16_t init_crc, const unsigned char *buf, uint64_t len),
             (init_crc, buf, len))
ISAL_FORWARD(uint16_t, crc16_t10dif_copy,
             (uint16_t init_crc, uint8_t *dst, uint8_t *src, uint64_t len),
             (init_crc, dst, src, len))
ISAL_FORWARD(unsigned int, crc32_iscsi, (unsigned char *buffer, int len, unsigned int init_crc),
             (buffer, len, init_crc))
ISAL_FORWARD(void, isal_deflate_init, (struct isal_zstream * stream), (stream))
ISAL_FORWARD(void, isal_deflate_reset, (struct isal_zstream * stream), (stream))
ISAL_FORWARD(int, isal_deflate, (struct isal_zstream * stream), (stream))
ISAL_FORWARD(void, isal_inflate_init, (struct inflate_state * state), (state))
ISAL_FORWARD(void, isal_inflate_reset, (struct inflate_state * state), (state))
ISAL_FORWARD(int, isal_inflate, (struct inflate_state * state), (state))
ISAL_FORWARD(int, xor_gen, (int vects, int len, void **array), (vects, len, array))
