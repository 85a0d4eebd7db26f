/*
 * Checks small arithmetic helpers against known values and against plain models. The bisect
 * generator is asked for whole runs, whose values are compared with the full range; bitreverse32
 * and zuq_rotate_right are checked by tables and then, on random input from a fixed seed, bit by
 * bit. The private macros are checked for rounding, width and single evaluation of their operands,
 * and the resched macros for when their counter returns to zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "utils/utils_generator.h"
#include "zuq_def_priv.h"

namespace
{

std::vector<uint32_t> take(uint32_t limit, uint32_t offset, size_t n)
{
	struct zuq_generator_bisect_state g;
	std::vector<uint32_t> out;

	zuq_generator_bisect_init(&g, limit, offset);
	for (size_t i = 0; i < n; i++)
		out.push_back(zuq_generator_bisect_next(&g));
	return out;
}

TEST(Generator, KnownSequences)
{
	// For limit 8 the values are 0, 1, 2, 3 and so on with their three bits reversed. For limit 5
	// the same order is used with 5, 6 and 7 left out: 0, 4, 2, 1, 3. An offset starts elsewhere
	// in that cycle, and may exceed the limit.
	struct {
		uint32_t limit, offset;
		std::vector<uint32_t> values;
	} cases[] = {
	        {8, 0, {0, 4, 2, 6, 1, 5, 3, 7, 0}},
	        {5, 0, {0, 4, 2, 1, 3, 0}},
	        {5, 2, {1, 3, 0, 4, 2, 1}},
	        {3, 0, {0, 2, 1, 0, 2, 1}},
	        {32, 0, {0, 16, 8, 24, 4, 20}},
	        {1, 0, {0, 0, 0}},
	        {1, 7, {0, 0}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(take(c.limit, c.offset, c.values.size()), c.values)
		        << "limit " << c.limit << " offset " << c.offset;
}

/* From any start, each run of limit values is every value once, and the
 * runs repeat. */
TEST(Generator, EveryRunCoversTheRangeOnce)
{
	std::vector<uint32_t> limits;
	for (uint32_t l = 1; l <= 70; l++)
		limits.push_back(l);
	for (uint32_t l : {127u, 128u, 129u, 1000u, 4097u, 65536u})
		limits.push_back(l);

	for (uint32_t limit : limits) {
		for (uint32_t offset : {0u, 1u, limit / 3, limit / 2, limit - 1}) {
			auto v = take(limit, offset, 2 * (size_t)limit);
			std::vector<uint32_t> first(v.begin(), v.begin() + limit);
			std::vector<uint32_t> second(v.begin() + limit, v.end());
			// Compared before sorting, while first still has the generated order.
			EXPECT_EQ(first, second) << "limit " << limit << " offset " << offset;
			std::sort(first.begin(), first.end());
			for (uint32_t i = 0; i < limit; i++)
				ASSERT_EQ(first[i], i) << "limit " << limit << " offset " << offset;
		}
	}
}

/* With a power of two, the first 2^k values are the multiples of
 * limit / 2^k: each step halves the gaps. */
TEST(Generator, PrefixesBisectTheRange)
{
	constexpr uint32_t limit = 1024;
	auto v = take(limit, 0, limit);
	// For k = 4 the prefix must be 0, 256, 512 and 768; k values that include k distinct multiples
	// can hold nothing else.
	for (uint32_t k = 1; k <= limit; k *= 2) {
		std::set<uint32_t> prefix(v.begin(), v.begin() + k);
		for (uint32_t j = 0; j < k; j++)
			EXPECT_TRUE(prefix.count(j * (limit / k))) << k << " " << j;
	}
}

TEST(Generator, LargestLimitStaysBelowIt)
{
	// A full run would be 2^31 values, so a sample is checked for range and repeats.
	auto v = take(1u << 31, 5, 64);
	for (uint32_t x : v)
		EXPECT_LT(x, 1u << 31);
	EXPECT_EQ(std::set<uint32_t>(v.begin(), v.end()).size(), v.size());
}

TEST(BitReverse, TableAndInvolution)
{
	struct {
		uint32_t in, out;
	} cases[] = {
	        {0, 0},
	        {1, 0x80000000u},
	        {0x80000000u, 1},
	        {0xFFFFFFFFu, 0xFFFFFFFFu},
	        {0x12345678u, 0x1E6A2C48u},
	        {0x0000FFFFu, 0xFFFF0000u},
	        {0x00000006u, 0x60000000u},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bitreverse32(c.in), c.out) << std::hex << c.in;

	std::mt19937 rng(1);
	for (int i = 0; i < 1000; i++) {
		uint32_t x = rng(), r = bitreverse32(x);
		ASSERT_EQ(bitreverse32(r), x);
		// Reversing twice would also hold for a function that returns its input, so each bit's new
		// place is checked.
		for (int b = 0; b < 32; b++)
			ASSERT_EQ((x >> b) & 1, (r >> (31 - b)) & 1);
	}
}

TEST(RotateRight, TableAndModel)
{
	struct {
		unsigned long long bits;
		unsigned shift, width;
		unsigned long long out;
	} cases[] = {
	        {1, 1, 32, 0x80000000ull}, {0xF0, 4, 8, 0x0F},           {0xB, 1, 4, 0xD},
	        {0xABCD, 0, 16, 0xABCD},   {0xABCD, 16, 16, 0xABCD}, /* shift equal to width */
	        {0x1, 1, 63, 1ull << 62},  {0x80000001ull, 31, 32, 0x3},
	};
	for (const auto &c : cases)
		EXPECT_EQ(zuq_rotate_right(c.bits, c.shift, c.width), c.out)
		        << std::hex << c.bits << " by " << std::dec << c.shift << " in " << c.width;

	std::mt19937_64 rng(3);
	for (int i = 0; i < 2000; i++) {
		// Width stops at 63 because 1ull << 64 is undefined; shift runs up to and including width.
		unsigned width = 1 + rng() % 63, shift = rng() % (width + 1);
		unsigned long long mask = (1ull << width) - 1, bits = rng() & mask, want = 0;
		for (unsigned b = 0; b < width; b++) {
			// Bit b moves down by shift, wrapping at width. Width is added first so the unsigned
			// difference can't go below zero: b 0, shift 1, width 4 gives 3.
			if (bits >> b & 1)
				want |= 1ull << ((b + width - shift) % width);
		}
		ASSERT_EQ(zuq_rotate_right(bits, shift, width), want)
		        << bits << " by " << shift << " in " << width;
	}
}

TEST(PrivateMacros, ConversionsAndRounding)
{
	EXPECT_EQ(BYTES_TO_SECTORS(4096u), 8u);
	EXPECT_EQ(BYTES_TO_SECTORS(511u), 0u);
	EXPECT_EQ(SECTORS_TO_BYTES(8ull), 4096ull);
	EXPECT_EQ(SECTORS_TO_BYTES(1ull << 40), 1ull << 49);

	EXPECT_EQ(BYTES_TO_PAGES(0), 0u);
	EXPECT_EQ(BYTES_TO_PAGES(1), 1u);
	EXPECT_EQ(BYTES_TO_PAGES(4096), 1u);
	EXPECT_EQ(BYTES_TO_PAGES(4097), 2u);
	/* computed in 64 bits: no wrap for a 32-bit argument */
	EXPECT_EQ(BYTES_TO_PAGES(UINT32_MAX), 1048576u);
	EXPECT_EQ(PAGES_TO_BYTES(0x100000u), 1ull << 32);

	EXPECT_EQ(ZUQ_DIV_ROUND_UP(10, 3), 4);
	EXPECT_EQ(ZUQ_DIV_ROUND_UP(9, 3), 3);
	EXPECT_EQ(ZUQ_DIV_ROUND_UP(0u, 7u), 0u);
	// A 64-bit operand must not be narrowed by a 32-bit one.
	static_assert(std::is_same_v<decltype(ZUQ_DIV_ROUND_UP(uint64_t(1), 2u)), uint64_t>);

	EXPECT_EQ(ZUQ_MIN(3, 7), 3);
	EXPECT_EQ(ZUQ_MAX(3, 7), 7);
	EXPECT_EQ(ZUQ_MIN(-1, 2), -1);

	/* each operand once */
	int a = 1, b = 5, c = 10, d = 3;
	// An increment would show twice in the sum below if a macro evaluated its operand twice.
	EXPECT_EQ(ZUQ_MIN(a++, b++), 1);
	EXPECT_EQ(ZUQ_MAX(c++, d++), 10);
	EXPECT_EQ(ZUQ_DIV_ROUND_UP(c++, d++), 3); /* 11 / 4 rounded up */
	EXPECT_EQ(a + b + c + d, 2 + 6 + 12 + 5);
}

TEST(PrivateMacros, CondReschedYieldsEveryIterations)
{
	// The counter returns to 0 on the call that reaches the limit, which is how the test sees a
	// yield; 2500000 calls leave 500000 over.
	unsigned cnt = 0;
	std::vector<unsigned> resets;

	for (unsigned call = 1; call <= 2500000; call++) {
		ZUQ_COND_RESCHED_DEFAULT(cnt);
		if (cnt == 0)
			resets.push_back(call);
	}
	EXPECT_EQ(resets, (std::vector<unsigned>{1000000, 2000000}));
	EXPECT_EQ(cnt, 500000u);

	cnt = 0;
	resets.clear();
	for (unsigned call = 1; call <= 7; call++) {
		ZUQ_COND_RESCHED(cnt, 3);
		if (cnt == 0)
			resets.push_back(call);
	}
	EXPECT_EQ(resets, (std::vector<unsigned>{3, 6}));
}

} // namespace
