/*
 * Exercises a grow-only buffer described by a pointer and its size in bytes, which every call
 * takes and updates together. The fixture sets the pair up as (NULL, 0) before each test and
 * releases it afterwards with a 0 by 0 request, so a test must leave a consistent pair behind. The
 * tests cover which bytes survive or are zeroed, refusals that leave the pair alone, and misuse
 * that ends the process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "utils/utils_realloc.h"

#include "alloc_fault.h"

namespace
{

// The range is half open and an empty one passes, which the table needs when all bytes or none are
// kept.
bool all_bytes(const void *mem, size_t from, size_t to, uint8_t value)
{
	for (size_t i = from; i < to; i++) {
		if (((const uint8_t *)mem)[i] != value)
			return false;
	}
	return true;
}

class Realloc : public ::testing::Test
{
      protected:
	void SetUp() override { zuq_realloc_init(&mem, &limit); }
	void TearDown() override
	{
		EXPECT_EQ(zuq_realloc(&mem, 0, 0, &limit), 0);
		EXPECT_EQ(mem, nullptr);
		EXPECT_EQ(limit, 0u);
	}

	// Deliberately not an empty pair, so the init call has to write both fields.
	void *mem = (void *)1;
	size_t limit = 1;
};

/* One call on the buffer left by the rows before it. */
struct Row {
	bool cp;
	size_t size, count;
	size_t limit;   /* after the call */
	bool new_block; /* whether the buffer moved */
	size_t kept;    /* bytes of the old pattern still there */
};

TEST_F(Realloc, GrowsOnlyAndKeepsWhatItIsAskedTo)
{
	EXPECT_EQ(mem, nullptr);
	EXPECT_EQ(limit, 0u);

	// Order matters, as each row starts from the limit the previous one left: 16 x 10 gives 160,
	// which then covers 16 x 5 = 80 without moving.
	const Row rows[] = {
	        {false, 16, 10, 160, true, 0},
	        {false, 16, 5, 160, false, 160}, /* smaller: same buffer, untouched */
	        {false, 16, 20, 320, true, 0},   /* growth without copy: zeroed */
	        {true, 16, 20, 320, false, 320}, /* equal size: nothing touched */
	        {true, 64, 10, 640, true, 320},  /* copying growth keeps the old bytes */
	        {true, 8, 8, 640, false, 64},    /* smaller: the tail is zeroed */
	        {true, 1, 131072, 131072, true, 640},
	        {true, 1, 131073, 131073, true, 131072},  /* across the allocator switch */
	        {true, 4096, 256, 1048576, true, 131073}, /* beyond one bounded copy */
	        {false, 4096, 256, 1048576, false, 1048576},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message()
		             << r.size << " x " << r.count << (r.cp ? " cp" : ""));
		void *old = mem;
		size_t old_limit = limit;
		// Marks every old byte with a nonzero value, so kept bytes can be told from zeroed ones.
		if (mem)
			memset(mem, 0xC3, old_limit);

		int ret = r.cp ? zuq_realloc_cp(&mem, r.size, r.count, &limit)
		               : zuq_realloc(&mem, r.size, r.count, &limit);
		ASSERT_EQ(ret, 0);
		ASSERT_NE(mem, nullptr);
		EXPECT_EQ(limit, r.limit);
		EXPECT_EQ(mem != old, r.new_block);
		// Together the two checks cover the whole buffer. For the copying 8 x 8 row, bytes 0 to 63
		// keep the pattern and 64 to 639 are zero.
		EXPECT_TRUE(all_bytes(mem, 0, r.kept, 0xC3));
		EXPECT_TRUE(all_bytes(mem, r.kept, limit, 0));
	}
}

TEST_F(Realloc, SizeThatDoesNotFitIsRefused)
{
	ASSERT_EQ(zuq_realloc(&mem, 16, 4, &limit), 0);
	void *old = mem;

	// The product wraps to exactly 0, so a plain multiplication would make this look like a
	// release.
	EXPECT_EQ(zuq_realloc(&mem, SIZE_MAX / 2 + 1, 2, &limit), -1);
	EXPECT_EQ(zuq_realloc_cp(&mem, 3, SIZE_MAX / 2, &limit), -1);
	EXPECT_EQ(mem, old);
	EXPECT_EQ(limit, 64u);
}

TEST_F(Realloc, ShortMemoryKeepsTheOldBuffer)
{
	// One size on each side of the allocator switch that the table above crosses at 131072 bytes.
	for (size_t wanted : {1024u, 1u << 20}) {
		ASSERT_EQ(zuq_realloc(&mem, 16, 4, &limit), 0);
		memset(mem, 0x77, limit);
		void *old = mem;

		test::alloc_fault_arm(1);
		EXPECT_EQ(zuq_realloc_cp(&mem, 1, wanted, &limit), -1) << wanted;
		// Armed anew so that the plain call meets a failure as well as the copying one.
		test::alloc_fault_arm(1);
		EXPECT_EQ(zuq_realloc(&mem, wanted, 1, &limit), -1) << wanted;
		test::alloc_fault_disarm();

		EXPECT_EQ(mem, old);
		EXPECT_EQ(limit, 64u);
		EXPECT_TRUE(all_bytes(mem, 0, 64, 0x77));
		ASSERT_EQ(zuq_realloc(&mem, 0, 0, &limit), 0);
	}
}

TEST_F(Realloc, ReleaseOfNothingIsFine)
{
	EXPECT_EQ(zuq_realloc(&mem, 0, 0, &limit), 0);
	EXPECT_EQ(zuq_realloc_cp(&mem, 0, 0, &limit), 0);
	EXPECT_EQ(mem, nullptr);
}

TEST_F(Realloc, MisuseIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Only both factors being 0 means release; a single 0 is fatal. The deaths happen in child
	// processes, so the fixture's pair stays intact for TearDown.
	EXPECT_DEATH(zuq_realloc(&mem, 0, 3, &limit), "BUG");
	EXPECT_DEATH(zuq_realloc(&mem, 3, 0, &limit), "BUG");
	EXPECT_DEATH(zuq_realloc(NULL, 1, 1, &limit), "BUG");
	EXPECT_DEATH(zuq_realloc(&mem, 1, 1, NULL), "BUG");
	EXPECT_DEATH(zuq_realloc_init(NULL, &limit), "BUG");
	EXPECT_DEATH(zuq_realloc_init(&mem, NULL), "BUG");

	/* a pair that is neither (NULL, 0) nor (buffer, size) */
	size_t bad_limit = 8;
	EXPECT_DEATH(zuq_realloc(&mem, 0, 0, &bad_limit), "BUG");
	char byte;
	void *bad_mem = &byte;
	size_t zero = 0;
	// The pair has to be rejected before anything is freed, because this pointer refers to a stack
	// byte.
	EXPECT_DEATH(zuq_realloc(&bad_mem, 0, 0, &zero), "BUG");
}

} // namespace
