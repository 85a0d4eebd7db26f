/* The executable's ISA-L functions: the forwarders reach the library, and our
 * own CRC-64 gives the standard results. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <isa-l/raid.h>

#include "crc64_rocksoft_forms.h"
#include "crc64_rocksoft_refl.h"

namespace
{

// The array also holds a terminating zero, so callers pass a length of 9 and not its size.
const unsigned char check[] = "123456789";

// The slow reference: one bit at a time, lowest bit first, inverted on entry and on exit. The two
// inversions cancel between calls, so a result can be the seed for the next piece, and empty input
// returns the seed.
uint64_t crc64_bitwise(uint64_t crc, const unsigned char *p, size_t len)
{
	crc = ~crc;
	while (len--) {
		crc ^= *p++;
		// -(crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
		// applied only for a set bit.
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (0x9A6C9329AC4BC9B5ull & -(crc & 1));
	}
	return ~crc;
}

// The same seed gives the same bytes, so a failure can be repeated.
std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
	std::vector<unsigned char> v(n);
	std::mt19937 rng(seed);
	for (auto &b : v)
		b = (unsigned char)rng();
	return v;
}

struct crc64_form {
	const char *name;
	uint64_t (*fn)(uint64_t, const unsigned char *, uint64_t);
};

const crc64_form crc64_forms[] = {
        {.name = "exported", .fn = crc64_rocksoft_refl},
        {.name = "table", .fn = vrex_tgt::crc64_rocksoft_table},
        {.name = "clmul", .fn = vrex_tgt::crc64_rocksoft_clmul},
};

// Calling the carry-less multiply form on a CPU without that instruction would crash, so callers
// must ask here first.
bool runnable(const crc64_form &f)
{
	return f.fn != vrex_tgt::crc64_rocksoft_clmul || vrex_tgt::crc64_rocksoft_has_clmul();
}

} // namespace

TEST(Crc64Rocksoft, CheckValue)
{
	for (const crc64_form &f : crc64_forms) {
		if (!runnable(f))
			continue;
		SCOPED_TRACE(f.name);
		EXPECT_EQ(f.fn(0, check, 9), 0xAE8B14860A799888ull);
		// No bytes means the pointer is not needed: the seed comes back unchanged, here 0 and
		// below 0x1234.
		EXPECT_EQ(f.fn(0, nullptr, 0), 0u);
		EXPECT_EQ(f.fn(0x1234, check, 0), 0x1234u);
	}
}

TEST(Crc64Rocksoft, MatchesBitwiseAtEveryLengthAndChains)
{
	auto buf = random_bytes(300, 3);
	for (const crc64_form &f : crc64_forms) {
		if (!runnable(f))
			continue;
		SCOPED_TRACE(f.name);
		// `len` is where the range ends and `off` where it starts: len 10 with off 5 checks the
		// bytes 5 to 9.
		for (size_t len = 0; len <= buf.size(); len++) {
			/* unaligned starts too */
			for (size_t off : {0ul, 1ul, 5ul}) {
				if (off > len)
					continue;
				ASSERT_EQ(f.fn(0, buf.data() + off, len - off),
				          crc64_bitwise(0, buf.data() + off, len - off))
				        << len << "+" << off;
			}
		}
		const uint64_t whole = f.fn(0, buf.data(), buf.size());
		// Feeding the first part's result in as the seed of the second must give the same value as
		// one pass, including splits with an empty part.
		for (size_t split = 0; split <= buf.size(); split++)
			ASSERT_EQ(f.fn(f.fn(0, buf.data(), split), buf.data() + split,
			               buf.size() - split),
			          whole)
			        << split;
	}
}

/* The folding form against the tables past every stage of the folding:
 * several blocks of eight lanes, the one-block tail, the byte tail, from odd
 * starts and with seeds. */
TEST(Crc64Rocksoft, FoldingMatchesTables)
{
	if (!vrex_tgt::crc64_rocksoft_has_clmul())
		GTEST_SKIP() << "no carry-less multiply on this CPU";
	// The 64 spare bytes cover the largest start offset, 63, at the full length of 6144.
	auto buf = random_bytes(6 * 1024 + 64, 7);
	std::mt19937_64 rng(11);
	// Every length up to 1100, then steps of 37, an odd number that keeps the tail sizes varying.
	for (size_t len = 0; len <= 6 * 1024; len += (len < 1100 ? 1 : 37)) {
		const size_t off = rng() % 64;
		const uint64_t seed = (len % 3) ? rng() : 0;
		ASSERT_EQ(vrex_tgt::crc64_rocksoft_clmul(seed, buf.data() + off, len),
		          vrex_tgt::crc64_rocksoft_table(seed, buf.data() + off, len))
		        << len << "+" << off << " seed " << seed;
	}
	/* a long one, against the bit-by-bit definition */
	auto big = random_bytes(1 << 20, 13);
	EXPECT_EQ(vrex_tgt::crc64_rocksoft_clmul(0, big.data() + 3, big.size() - 3),
	          crc64_bitwise(0, big.data() + 3, big.size() - 3));
}

TEST(IsalForwarders, Crcs)
{
	// crc32_iscsi takes a non-const pointer, hence the copy. It also leaves both inversions to the
	// caller, so the seed is all ones and the result is inverted.
	unsigned char buf[9];
	memcpy(buf, check, 9);
	/* CRC-32C and CRC-16/T10-DIF check values */
	EXPECT_EQ(~crc32_iscsi(buf, 9, 0xffffffffu), 0xE3069283u);
	EXPECT_EQ(crc16_t10dif(0, check, 9), 0xD0DB);
	unsigned char copy[9] = {};
	EXPECT_EQ(crc16_t10dif_copy(0, copy, buf, 9), 0xD0DB);
	EXPECT_EQ(memcmp(copy, check, 9), 0);
}

TEST(IsalForwarders, DeflateInflateRoundTrip)
{
	std::vector<unsigned char> in(64 * 1024);
	// A 15-character pattern, shifted by one every 4096 bytes, compresses well enough for the
	// quarter-size limit below.
	for (size_t i = 0; i < in.size(); i++)
		in[i] = (unsigned char)("storage target "[i % 15] + (i / 4096));
	std::vector<unsigned char> packed(in.size() + 1024), out(in.size());

	isal_zstream zs;
	isal_deflate_init(&zs);
	isal_deflate_reset(&zs);
	// All the input is handed over in one call and marked as the last, so the compressor has to
	// reach ZSTATE_END in that call.
	zs.end_of_stream = 1;
	zs.flush = NO_FLUSH;
	zs.next_in = in.data();
	zs.avail_in = (uint32_t)in.size();
	zs.next_out = packed.data();
	zs.avail_out = (uint32_t)packed.size();
	ASSERT_EQ(isal_deflate(&zs), COMP_OK);
	ASSERT_EQ(zs.internal_state.state, ZSTATE_END);
	const size_t packed_len = zs.total_out;
	EXPECT_LT(packed_len, in.size() / 4);

	inflate_state is;
	isal_inflate_init(&is);
	isal_inflate_reset(&is);
	is.next_in = packed.data();
	// Only the bytes the compressor wrote are passed on, not the whole buffer.
	is.avail_in = (uint32_t)packed_len;
	is.next_out = out.data();
	is.avail_out = (uint32_t)out.size();
	ASSERT_EQ(isal_inflate(&is), ISAL_DECOMP_OK);
	EXPECT_EQ(is.total_out, in.size());
	EXPECT_EQ(out, in);
}

TEST(IsalForwarders, XorParity)
{
	/* the library wants 32-byte aligned vectors of a multiple of 32 bytes */
	constexpr int vects = 4, len = 4096;
	struct alignas(64) vect {
		unsigned char b[len];
	};
	std::vector<vect> data(vects);
	// The last pointer is the destination: xor_gen overwrites data[3] with the XOR of the first
	// three. It starts out random, so a call that did nothing would not pass.
	void *ptrs[vects];
	for (int v = 0; v < vects; v++) {
		auto bytes = random_bytes(len, v);
		memcpy(data[v].b, bytes.data(), len);
		ptrs[v] = data[v].b;
	}
	ASSERT_EQ(xor_gen(vects, len, ptrs), 0);
	for (int i = 0; i < len; i++)
		ASSERT_EQ(data[3].b[i], data[0].b[i] ^ data[1].b[i] ^ data[2].b[i]) << i;
}
