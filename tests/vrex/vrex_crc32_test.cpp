/* The stand-in's CRC-32 gives ISA-L's crc32_gzip_refl values on both of its
 * paths: the carry-less-multiply folding the CPU may offer and the portable
 * one. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <isa-l/crc.h>

#include "vrex/crc32.h"

namespace
{

enum class Path { cpu_choice, portable };

void PrintTo(Path p, std::ostream *os)
{
	*os << (p == Path::portable ? "portable" : "cpu_choice");
}

class Crc32 : public ::testing::TestWithParam<Path>
{
      protected:
	void SetUp() override
	{
		folds = vrex_test_crc32_portable(GetParam() == Path::portable);
		if (GetParam() == Path::portable) {
			ASSERT_FALSE(folds);
		}
		RecordProperty("folds", folds ? "yes" : "no");
	}
	void TearDown() override { vrex_test_crc32_portable(0); }

	/* 64 bytes of slack on each side, so every alignment and some bytes
	 * that must not be read are in it. */
	std::vector<unsigned char> random_bytes(size_t len)
	{
		std::vector<unsigned char> v(len + 128);
		for (auto &b : v)
			b = (unsigned char)rng();
		return v;
	}

	uint32_t random_crc()
	{
		const uint32_t fixed[] = {0, 0xFFFFFFFFu};
		uint32_t r = (uint32_t)rng();
		return (r & 7) < 2 ? fixed[r & 1] : r;
	}

	std::mt19937_64 rng{(uint64_t)GTEST_FLAG_GET(random_seed) + 1};
	bool folds = false;
};

TEST_P(Crc32, EveryLengthTo10KiBFromARandomCrc)
{
	const size_t max = 10 * 1024 + 64;
	auto buf = random_bytes(max);

	for (size_t len = 0; len <= max; len++) {
		const unsigned char *p = buf.data() + 64 + len % 64;
		const uint32_t crc = random_crc();
		ASSERT_EQ(vrex_crc32_ieee_update(p, len, crc), crc32_gzip_refl(crc, p, len))
		        << "len " << len << " crc " << crc;
	}
}

TEST_P(Crc32, EveryAlignmentOfShortPagesAndLargeBuffers)
{
	const size_t lens[] = {1,    15,   16,   17,      31,      32,           127,
	                       128,  129,  255,  256,     257,     4095,         4096,
	                       4097, 4111, 4112, 1 << 20, 1 << 21, (1 << 20) + 7};
	auto buf = random_bytes(lens[std::size(lens) - 2] + 64);

	for (size_t len : lens)
		for (size_t align = 0; align < 64; align++) {
			const unsigned char *p = buf.data() + 64 + align;
			const uint32_t crc = random_crc();
			ASSERT_EQ(vrex_crc32_ieee_update(p, len, crc), crc32_gzip_refl(crc, p, len))
			        << "len " << len << " align " << align << " crc " << crc;
		}
}

/* Data that makes the folded remainders all zeros or all ones. */
TEST_P(Crc32, UniformBytes)
{
	for (unsigned char fill : {0x00, 0xFF, 0x80, 0x01})
		for (size_t len : {128, 4096, 65536 + 48}) {
			std::vector<unsigned char> v(len, fill);
			for (uint32_t crc : {0u, 0xFFFFFFFFu, 0x80000000u, 1u})
				ASSERT_EQ(vrex_crc32_ieee_update(v.data(), len, crc),
				          crc32_gzip_refl(crc, v.data(), len))
				        << "fill " << int(fill) << " len " << len << " crc " << crc;
		}
}

/* A checksum carried from piece to piece, the way metadata pages chain,
 * equals the one over the whole buffer, for cuts anywhere. */
TEST_P(Crc32, ChainedPiecesGiveTheWholeBuffersCrc)
{
	const size_t len = 3 << 20;
	auto buf = random_bytes(len);
	const unsigned char *p = buf.data() + 64 + 5;

	for (int round = 0; round < 20; round++) {
		const uint32_t init = random_crc();
		const size_t max_piece = size_t(1) << (rng() % 16 + 1);
		uint32_t crc = init;
		size_t off = 0;
		while (off < len) {
			const size_t piece = std::min<size_t>(rng() % max_piece, len - off);
			crc = vrex_crc32_ieee_update(p + off, piece, crc);
			off += piece;
		}
		ASSERT_EQ(crc, crc32_gzip_refl(init, p, len)) << "round " << round;
	}
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32, ::testing::Values(Path::cpu_choice, Path::portable),
                         [](const auto &info) {
	                         return info.param == Path::portable ? "portable" : "cpu_choice";
                         });

} // namespace
