/* Memory, object pools, size-class pools, bounded operations, sort and CRC. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memzone_usage.h"
#include "zuq_env.h"

namespace
{

// Objects in the pool that can still be taken; the tests use it to see which pool a block came
// from and whether all came back.
size_t free_objects(env_allocator *allocator)
{
	return vrex_mempool_count(allocator->mempool);
}

// True for a length of 0, where p is not read.
bool all_bytes(const void *p, size_t len, uint8_t v)
{
	for (size_t i = 0; i < len; i++)
		if (((const uint8_t *)p)[i] != v)
			return false;
	return true;
}

/* Index of the class that served the block just taken, -1 for none. */
int class_taken(const env_mpool *mpool, const size_t before[ENV_MPOOL_MAX])
{
	// Finds the class by comparing free counts with an earlier snapshot. This works only if
	// exactly one block was taken since and no other thread uses the pool.
	int found = -1;
	for (int i = 0; i < ENV_MPOOL_MAX; i++) {
		if (mpool->allocator[i] && free_objects(mpool->allocator[i]) != before[i]) {
			EXPECT_EQ(found, -1) << "two classes changed";
			found = i;
		}
	}
	return found;
}

// Classes that were not created are stored as 0; class_taken skips them.
void snapshot(const env_mpool *mpool, size_t out[ENV_MPOOL_MAX])
{
	for (int i = 0; i < ENV_MPOOL_MAX; i++)
		out[i] = mpool->allocator[i] ? free_objects(mpool->allocator[i]) : 0;
}

} // namespace

/* ---- plain allocation ---- */

TEST(EnvMemory, AllocatorsAlignZeroAndFree)
{
	// A size of 0 must still give a block that can be freed. 63, 64 and 65 lie around the
	// alignment of 64.
	for (size_t size : {0ul, 1ul, 63ul, 64ul, 65ul, 4096ul, 1ul << 20}) {
		// The positions matter below: 1, 3 and 4 must come back zeroed, and each block goes to the
		// free function of its own allocator; the secure one also needs the size.
		void *blocks[] = {env_malloc(size, ENV_MEM_NORMAL), env_zalloc(size, ENV_MEM_NOIO),
		                  env_vmalloc(size), env_vzalloc(size), env_secure_alloc(size)};
		for (void *b : blocks) {
			ASSERT_NE(b, nullptr) << size;
			EXPECT_EQ((uintptr_t)b % 64, 0u) << size;
		}
		EXPECT_TRUE(all_bytes(blocks[1], size, 0));
		EXPECT_TRUE(all_bytes(blocks[3], size, 0));
		EXPECT_TRUE(all_bytes(blocks[4], size, 0));
		if (size)
			memset(blocks[0], 0xa5, size);
		env_free(blocks[0]);
		env_free(blocks[1]);
		env_vfree(blocks[2]);
		env_vfree(blocks[3]);
		env_secure_free(blocks[4], size);
	}
	// All three free functions accept a null pointer.
	env_free(nullptr);
	env_vfree(nullptr);
	env_secure_free(nullptr, 16);
	EXPECT_EQ(env_get_free_memory(), UINT64_MAX);
}

/* ---- fixed-size object pools ---- */

TEST(EnvAllocator, LimitedPoolExhaustsAtOnceAndRecovers)
{
	env_allocator *a = env_allocator_create_extended(100, "limited", 5, false);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->element_size, 100u);
	EXPECT_EQ(a->element_count, 5u);
	EXPECT_EQ(free_objects(a), 5u);

	std::vector<void *> objs;
	for (int i = 0; i < 5; i++) {
		void *o = env_allocator_new(a);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ((uintptr_t)o % 64, 0u);
		for (void *prev : objs)
			EXPECT_NE(prev, o);
		objs.push_back(o);
	}
	// An exhausted pool returns null instead of waiting or growing, and a refusal leaves it
	// usable: one object given back can be taken again.
	EXPECT_EQ(env_allocator_new(a), nullptr);
	EXPECT_EQ(env_allocator_new(a), nullptr);

	env_allocator_del(a, objs.back());
	objs.pop_back();
	void *again = env_allocator_new(a);
	EXPECT_NE(again, nullptr);
	objs.push_back(again);

	for (void *o : objs)
		env_allocator_del(a, o);
	EXPECT_EQ(free_objects(a), 5u);
	env_allocator_destroy(a);
}

TEST(EnvAllocator, CapacityByLimit)
{
	const struct {
		// A negative limit, whatever its value, gives the default capacity. 0 is a valid limit:
		// the pool is created but has nothing to hand out.
		int limit;
		size_t capacity;
	} cases[] = {
	        {-1, ENV_ALLOCATOR_NBUFS}, {-100, ENV_ALLOCATOR_NBUFS}, {0, 0}, {1, 1}, {16, 16}};
	for (auto &c : cases) {
		env_allocator *a = env_allocator_create_extended(8, "cap", c.limit, false);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a->element_count, c.capacity) << c.limit;
		EXPECT_EQ(free_objects(a), c.capacity) << c.limit;
		if (c.capacity == 0) {
			EXPECT_EQ(env_allocator_new(a), nullptr);
		}
		env_allocator_destroy(a);
	}
	env_allocator *a = env_allocator_create(8, "default", false);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->element_count, 16383u);
	env_allocator_destroy(a);
	// Destroying a null pool does nothing, so callers may clean up after a failed creation.
	env_allocator_destroy(nullptr);
}

// Each round takes all four objects, so rounds 1 and 2 get back memory filled with 0xff in the
// round before. Zeroing only at creation would fail there.
TEST(EnvAllocator, ZeroedAtEveryTake)
{
	constexpr int n = 4;
	env_allocator *a = env_allocator_create_extended(200, "zeroed", n, true);
	ASSERT_NE(a, nullptr);
	for (int round = 0; round < 3; round++) {
		void *objs[n];
		for (auto &o : objs) {
			o = env_allocator_new(a);
			ASSERT_NE(o, nullptr);
			EXPECT_TRUE(all_bytes(o, 200, 0)) << "round " << round;
			memset(o, 0xff, 200);
		}
		for (auto o : objs)
			env_allocator_del(a, o);
	}
	env_allocator_destroy(a);
}

// A pool name is made of a prefix with a number, a colon and the caller's name, cut to 23
// characters in all. With a one-digit number the prefix takes 10 characters, leaving 13 letters, a
// to m. The number keeps two pools of the same name apart.
TEST(EnvAllocator, NameNumberedAndCut)
{
	env_allocator *a = env_allocator_create(8, "abcdefghijklmnopqrstuvwxyz", false);
	env_allocator *b = env_allocator_create(8, "abcdefghijklmnopqrstuvwxyz", false);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);

	std::string dump = test::memzone_dump();
	std::vector<std::string> names;
	for (size_t pos = 0; (pos = dump.find("mempool <zuq_env_", pos)) != std::string::npos;) {
		// Moving past the match makes the next search find the next pool rather than this one
		// again.
		pos += strlen("mempool <");
		std::string name = dump.substr(pos, dump.find('>', pos) - pos);
		// Pools of other tests or of the environment may be in the dump too; the start of the name
		// selects the two made here.
		if (name.find(":abc") != std::string::npos)
			names.push_back(name);
	}
	ASSERT_EQ(names.size(), 2u);
	EXPECT_NE(names[0], names[1]);
	for (auto &name : names) {
		EXPECT_EQ(name.size(), 23u) << name;
		int n = 0, used = 0;
		// The %n conversion stores how many characters were read and is not counted in the result,
		// hence 1. Should the colon be missing, used stays 0 and the name comparison below fails.
		ASSERT_EQ(sscanf(name.c_str(), "zuq_env_%d:%n", &n, &used), 1) << name;
		EXPECT_GT(n, 0);
		EXPECT_EQ(name.substr(used),
		          std::string("abcdefghijklmnopqrstuvwxyz").substr(0, 23 - used));
	}
	env_allocator_destroy(a);
	env_allocator_destroy(b);
}

TEST(EnvAllocator, ManyThreadsNeverShareAnObject)
{
	// A thread holds at most one object at a time. It writes its own index into the object,
	// yields, and reads it back: another index there means that two threads were given the same
	// object.
	constexpr int threads = 8, rounds = 20000, capacity = 32;
	env_allocator *a = env_allocator_create_extended(64, "shared", capacity, false);
	ASSERT_NE(a, nullptr);
	std::atomic<int> faults{0};

	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			for (int i = 0; i < rounds; i++) {
				// The stamp is atomic so that a doubly handed out object shows as a wrong value,
				// not as a data race. Relaxed order is enough, since only this one value is
				// compared.
				auto *o = (std::atomic<int> *)env_allocator_new(a);
				if (!o)
					continue; /* every object out: the pool refuses at once */
				o->store(t, std::memory_order_relaxed);
				std::this_thread::yield();
				if (o->load(std::memory_order_relaxed) != t)
					faults++;
				env_allocator_del(a, o);
			}
		});
	}
	for (auto &w : workers)
		w.join();
	EXPECT_EQ(faults.load(), 0);
	// No object may be lost in the takes and returns of all threads.
	EXPECT_EQ(free_objects(a), (size_t)capacity);
	env_allocator_destroy(a);
}

TEST(EnvAllocatorDeath, DestroyWithObjectOutIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The pool is created inside the statement, so it exists only in the child process and nothing
	// is left behind in the parent.
	EXPECT_DEATH(
	        {
		        env_allocator *a = env_allocator_create_extended(32, "leaky", 4, false);
		        (void)env_allocator_new(a);
		        env_allocator_destroy(a);
	        },
	        "Not all objects deallocated\n");
}

/* ---- size-class pools ---- */

struct mpool_class_case {
	// Number of elements asked for, not bytes.
	uint32_t count;
	int cls; /* -1: no class */
};

class EnvMpoolClass : public ::testing::TestWithParam<bool>
{
};

// Class i holds up to 2^i elements, and a count goes to the smallest class that fits: 5 needs
// class 3 with room for 8, 64 still fits class 6, 65 moves to class 7. 0 uses class 0. Above 128
// there is no class, and the block comes from the fallback or not at all.
TEST_P(EnvMpoolClass, CountsMapToClasses)
{
	const bool fallback = GetParam();
	const mpool_class_case cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 2},  {4, 2},    {5, 3},
	                                  {8, 3},  {9, 4},  {64, 6}, {65, 7}, {128, 7},  {129, -1},
	                                  {16, 4}, {17, 5}, {32, 5}, {33, 6}, {1000, -1}};
	// A block is the header plus its elements: class 0 has 40 + 12 = 52 bytes, class 7 has 40 + 12
	// * 128 = 1576.
	constexpr uint32_t hdr = 40, elem = 12;
	env_mpool *mpool = env_mpool_create(hdr, elem, 0, 7, fallback, nullptr, "cls", true);
	ASSERT_NE(mpool, nullptr);
	for (int i = 0; i < ENV_MPOOL_MAX; i++) {
		ASSERT_NE(mpool->allocator[i], nullptr);
		EXPECT_EQ(mpool->allocator[i]->element_size, hdr + (elem << i));
		EXPECT_EQ(mpool->allocator[i]->element_count, 16383u);
	}

	for (auto &c : cases) {
		size_t before[ENV_MPOOL_MAX];
		snapshot(mpool, before);
		void *block = env_mpool_new(mpool, c.count);
		if (c.cls < 0 && !fallback) {
			EXPECT_EQ(block, nullptr) << c.count;
			// Giving back the null block of a refused request reports false rather than crashing.
			EXPECT_FALSE(env_mpool_del(mpool, block, c.count)) << c.count;
			continue;
		}
		ASSERT_NE(block, nullptr) << c.count;
		// For a fallback block the expected class is -1: no pool's free count may have changed.
		EXPECT_EQ(class_taken(mpool, before), c.cls) << c.count;
		EXPECT_EQ((uintptr_t)block % 64, 0u);
		/* the whole block is usable */
		memset(block, 0x5a, hdr + (size_t)c.count * elem);
		// The block is returned with the count it was taken with. The counts read afterwards show
		// that it went back to its own class.
		EXPECT_TRUE(env_mpool_del(mpool, block, c.count)) << c.count;
		snapshot(mpool, before);
		for (int i = 0; i < ENV_MPOOL_MAX; i++)
			EXPECT_EQ(before[i], 16383u);
	}
	env_mpool_destroy(mpool);
}

INSTANTIATE_TEST_SUITE_P(Fallback, EnvMpoolClass, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "with" : "without"; });

// With the largest class at 6, 64 elements are the most a class serves, so 65 depends on the
// fallback alone.
TEST(EnvMpool, SmallerMaxLeavesLargerCountsToFallback)
{
	for (bool fallback : {false, true}) {
		env_mpool *mpool = env_mpool_create(0, 8, 0, 6, fallback, nullptr, "max6", false);
		ASSERT_NE(mpool, nullptr);
		EXPECT_EQ(mpool->allocator[7], nullptr);
		EXPECT_NE(mpool->allocator[6], nullptr);

		size_t before[ENV_MPOOL_MAX];
		snapshot(mpool, before);
		void *block = env_mpool_new(mpool, 65);
		EXPECT_EQ(class_taken(mpool, before), -1);
		EXPECT_EQ(block != nullptr, fallback);
		// The result of the return follows the fallback as well: true for a real fallback block,
		// false for the null one.
		EXPECT_EQ(env_mpool_del(mpool, block, 65), fallback);

		block = env_mpool_new(mpool, 64);
		EXPECT_NE(block, nullptr);
		EXPECT_TRUE(env_mpool_del(mpool, block, 64));
		env_mpool_destroy(mpool);
	}
}

// A maximum of -1 is valid and leaves the pool without classes, so it works only through its
// fallback.
TEST(EnvMpool, NegativeMaxCreatesNoClass)
{
	env_mpool *mpool = env_mpool_create(16, 8, 0, -1, true, nullptr, "none", true);
	ASSERT_NE(mpool, nullptr);
	for (auto *a : mpool->allocator)
		EXPECT_EQ(a, nullptr);
	/* every count, 0 included, goes to the fallback */
	for (uint32_t count : {0u, 1u, 4u}) {
		void *block = env_mpool_new(mpool, count);
		ASSERT_NE(block, nullptr);
		EXPECT_TRUE(env_mpool_del(mpool, block, count));
	}
	env_mpool_destroy(mpool);
}

// The fallback serves counts that have no class. It does not step in when a class is exhausted, so
// a limit on a class stays a real limit.
TEST(EnvMpool, LimitedClassRefusesAlsoWithFallback)
{
	const uint32_t no_limit = (uint32_t)-1;
	// Indexed by class; the value -1 keeps the default capacity, as classes 0 to 3 show.
	const uint32_t limits[] = {no_limit, no_limit, no_limit, no_limit, 16, 16, 16};
	env_mpool *mpool = env_mpool_create(64, 32, 0, 6, true, limits, "mio", true);
	ASSERT_NE(mpool, nullptr);
	EXPECT_EQ(mpool->allocator[3]->element_count, 16383u);
	for (int i = 4; i <= 6; i++)
		EXPECT_EQ(mpool->allocator[i]->element_count, 16u);

	std::vector<void *> out;
	for (int i = 0; i < 16; i++) {
		void *b = env_mpool_new(mpool, 10); /* class 4 */
		ASSERT_NE(b, nullptr);
		out.push_back(b);
	}
	// Counts 10 and 16 share class 4, so the sixteen blocks taken with 10 exhaust it for both.
	EXPECT_EQ(env_mpool_new(mpool, 10), nullptr);
	EXPECT_EQ(env_mpool_new(mpool, 16), nullptr);
	/* the neighbouring classes are untouched */
	void *b5 = env_mpool_new(mpool, 17);
	EXPECT_NE(b5, nullptr);
	EXPECT_TRUE(env_mpool_del(mpool, b5, 17));

	EXPECT_TRUE(env_mpool_del(mpool, out.back(), 10));
	out.pop_back();
	// Taken with 12 and returned below with 10: both counts lead to class 4, so the block still
	// goes back to the right pool.
	void *again = env_mpool_new(mpool, 12);
	EXPECT_NE(again, nullptr);
	out.push_back(again);
	for (void *b : out)
		EXPECT_TRUE(env_mpool_del(mpool, b, 10));
	env_mpool_destroy(mpool);
}

TEST(EnvMpool, ZeroingPoolZeroesClassAndFallbackBlocks)
{
	constexpr uint32_t hdr = 24, elem = 16;
	env_mpool *mpool = env_mpool_create(hdr, elem, 0, 3, true, nullptr, "zero", true);
	ASSERT_NE(mpool, nullptr);
	// Classes end at 8 elements: 1 and 8 are served by classes, 9 and 300 by the fallback.
	for (uint32_t count : {1u, 8u, 9u, 300u}) {
		size_t len = hdr + (size_t)count * elem;
		// The second round may get the memory the first one filled with 0xee, which must then be
		// zero again.
		for (int round = 0; round < 2; round++) {
			void *b = env_mpool_new(mpool, count);
			ASSERT_NE(b, nullptr);
			EXPECT_TRUE(all_bytes(b, len, 0)) << count;
			memset(b, 0xee, len);
			EXPECT_TRUE(env_mpool_del(mpool, b, count));
		}
	}
	env_mpool_destroy(mpool);
}

// Each class is named by the prefix, an underscore and its element count, and a name may have 23
// characters. The longest suffix therefore decides: a prefix of 20 works up to class 6 but not 7.
// The last prefix has 23 already, which leaves no room even for class 0.
TEST(EnvMpool, ClassNamesTooLongFailAndLeaveNothing)
{
	const struct {
		const char *prefix;
		int mpool_max;
		bool created;
	} cases[] = {
	        {"abcdefghijklmnopqrs", 7, true},   /* "_128" makes 23 characters */
	        {"abcdefghijklmnopqrst", 6, true},  /* "_64" makes 23 */
	        {"abcdefghijklmnopqrst", 7, false}, /* "_128" would make 24 */
	        {"abcdefghijklmnopqrstuvw", 0, false},
	};
	for (auto &c : cases) {
		// Taken anew for each case and compared after the destroy: a creation that fails at a late
		// class must release the classes made before it.
		auto live = test::zone_usage_now();
		env_mpool *mpool =
		        env_mpool_create(8, 8, 0, c.mpool_max, false, nullptr, c.prefix, false);
		EXPECT_EQ(mpool != nullptr, c.created) << c.prefix << " " << c.mpool_max;
		// Also called with null after a failed creation, which must be accepted.
		env_mpool_destroy(mpool);
		EXPECT_EQ(test::zone_usage_now(), live) << c.prefix;
	}
}

TEST(EnvMpool, ObjectSizeBeyond32BitsIsRefused)
{
	auto live = test::zone_usage_now();
	/* class 1 would hold 2^32 + 64 bytes; class 0 is kept empty */
	const uint32_t limits[] = {0, 0};
	// Class 1 needs 64 + 2 * 0x80000000 bytes. Cut to 32 bits that is 64, so a size computed in 32
	// bits would pass as a tiny object; the creation has to notice the overflow and leave nothing
	// allocated.
	EXPECT_EQ(env_mpool_create(64, 0x80000000u, 0, 1, false, limits, "huge", false), nullptr);
	EXPECT_EQ(test::zone_usage_now(), live);
}

TEST(EnvMpoolDeath, DestroyWithBlockOutIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Count 3 takes a block of class 2. Destroying the size-class pool ends in the same fatal
	// check as destroying a single pool.
	EXPECT_DEATH(
	        {
		        env_mpool *mpool =
		                env_mpool_create(8, 8, 0, 2, false, nullptr, "leak", false);
		        (void)env_mpool_new(mpool, 3);
		        env_mpool_destroy(mpool);
	        },
	        "Not all objects deallocated\n");
}

/* ---- bounded memory and string operations ---- */

TEST(EnvBounded, MemoryOperationsRefuseAtTheirLimits)
{
	// One byte longer than the limit, so that a write past the limit lands in the array and can be
	// seen. Static, to keep both off the stack.
	static uint8_t src[ENV_MAX_MEM + 1], dst[ENV_MAX_MEM + 1];
	memset(src, 0x11, sizeof(src));
	// A marker: a refused comparison must leave it as it is.
	int diff = 12345;

	const struct {
		const char *what;
		std::function<int()> op;
		int result;
	} cases[] = {
	        {"memset NULL", [] { return env_memset(nullptr, 1, 0); }, 1},
	        {"memset len 0", [&] { return env_memset(dst, 0, 7); }, 1},
	        {"memcpy dmax max", [&] { return env_memcpy(dst, ENV_MAX_MEM, src, ENV_MAX_MEM); },
	         0},
	        {"memcpy dmax above max", [&] { return env_memcpy(dst, ENV_MAX_MEM + 1, src, 1); },
	         1},
	        {"memcpy dmax 0", [&] { return env_memcpy(dst, 0, src, 0); }, 1},
	        {"memcpy len 0", [&] { return env_memcpy(dst, 8, src, 0); }, 1},
	        {"memcpy len above dmax", [&] { return env_memcpy(dst, 8, src, 9); }, 1},
	        {"memcpy NULL dest", [&] { return env_memcpy(nullptr, 8, src, 8); }, 1},
	        {"memcpy NULL src", [&] { return env_memcpy(dst, 8, nullptr, 8); }, 1},
	        {"memcmp NULL diff", [&] { return env_memcmp(dst, 8, src, 8, nullptr); }, 1},
	        {"memcmp NULL a", [&] { return env_memcmp(nullptr, 8, src, 8, &diff); }, 1},
	        {"memcmp dmax above max",
	         [&] { return env_memcmp(dst, ENV_MAX_MEM + 1, src, 8, &diff); }, 1},
	        {"memcmp len above dmax", [&] { return env_memcmp(dst, 8, src, 9, &diff); }, 1},
	        {"memcmp len 0", [&] { return env_memcmp(dst, 8, src, 0, &diff); }, 1},
	};
	for (auto &c : cases) {
		// Filled again for each case, because the accepted copy changes the destination.
		memset(dst, 0x77, sizeof(dst));
		EXPECT_EQ(c.op(), c.result) << c.what;
		if (c.result) {
			EXPECT_TRUE(all_bytes(dst, sizeof(dst), 0x77))
			        << c.what << " touched memory";
			EXPECT_EQ(diff, 12345) << c.what << " stored a result";
		}
	}

	memset(dst, 0x77, sizeof(dst));
	ASSERT_EQ(env_memcpy(dst, ENV_MAX_MEM, src, ENV_MAX_MEM), 0);
	EXPECT_TRUE(all_bytes(dst, ENV_MAX_MEM, 0x11));
	// The byte just past the copied range keeps its fill.
	EXPECT_EQ(dst[ENV_MAX_MEM], 0x77);

	ASSERT_EQ(env_memset(dst, 3, 0x22), 0);
	EXPECT_TRUE(all_bytes(dst, 3, 0x22));
	// This is still the 0x11 of the copy above, so the order of these steps matters.
	EXPECT_EQ(dst[3], 0x11);

	const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
	const struct {
		size_t len;
		int sign;
	} cmp[] = {{2, 0}, {3, -1}};
	for (auto &c : cmp) {
		ASSERT_EQ(env_memcmp(a, 3, b, c.len, &diff), 0);
		// Only the sign of the difference is part of the contract, so it is reduced to -1, 0 or 1.
		// The arrays differ in the third byte: length 2 compares equal, length 3 gives a negative
		// result.
		EXPECT_EQ((diff > 0) - (diff < 0), c.sign) << c.len;
	}
	ASSERT_EQ(env_memcmp(b, 3, a, 3, &diff), 0);
	EXPECT_GT(diff, 0);
}

// The smaller of dmax and len bounds what is written: characters up to the end of the source, then
// zeros to the bound. With dmax 8 and len 100, "abc" gives 3 characters and 5 zeros. A source as
// long as the bound or longer is cut without a terminating zero, yet this counts as success.
TEST(EnvBounded, Strncpy)
{
	const std::string forty(40, 'x');
	const struct {
		const char *what;
		const char *src;
		size_t dmax, len;
		int result;
		size_t copied; /* characters of src written */
		size_t zeros;  /* zero bytes written after them */
	} cases[] = {
	        {"short source", "abc", 32, 32, 0, 3, 29},
	        {"long source", forty.c_str(), 32, 32, 0, 32, 0},
	        {"len above dmax", "abc", 8, 100, 0, 3, 5},
	        {"len below dmax", forty.c_str(), 32, 10, 0, 10, 0},
	        {"dmax max", "abc", ENV_MAX_STR, ENV_MAX_STR, 0, 3, ENV_MAX_STR - 3},
	        {"dmax above max", "abc", ENV_MAX_STR + 1, 4, 1, 0, 0},
	        {"dmax 0", "abc", 0, 4, 1, 0, 0},
	        {"len 0", "abc", 8, 0, 1, 0, 0},
	        {"NULL src", nullptr, 8, 8, 1, 0, 0},
	};
	// The extra bytes keep the marker check after the largest case inside the array.
	static char dst[ENV_MAX_STR + 64];
	for (auto &c : cases) {
		memset(dst, '#', sizeof(dst));
		EXPECT_EQ(env_strncpy(dst, c.dmax, c.src, c.len), c.result) << c.what;
		// memcmp may not be given a null pointer even for length 0, hence the substitute.
		EXPECT_EQ(memcmp(dst, c.src ? c.src : "", c.copied), 0) << c.what;
		EXPECT_TRUE(all_bytes(dst + c.copied, c.zeros, 0)) << c.what;
		// The first byte after the written part is untouched. In refused cases both counts are 0,
		// so this checks that nothing was written at all.
		EXPECT_EQ(dst[c.copied + c.zeros], '#') << c.what;
	}
	EXPECT_EQ(env_strncpy(nullptr, 8, "abc", 3), 1);
	EXPECT_EQ(env_strnlen("abcdef", 4), 4u);
	EXPECT_EQ(env_strnlen("ab", 4), 2u);
	// Either size can end the comparison: dmax 3 stops before the letters that differ and dmax 4
	// reaches them, while in the last call it is the len of 2 that stops.
	EXPECT_EQ(env_strncmp("abcdef", 3, "abcxyz", 6), 0);
	EXPECT_NE(env_strncmp("abcdef", 4, "abcxyz", 6), 0);
	EXPECT_EQ(env_strncmp("abc", 6, "abd", 2), 0);
}

TEST(EnvSort, AscendingWithoutCallingSwap)
{
	std::vector<int> v(1000);
	std::mt19937 rng(7);
	// A thousand values from a range of 100 guarantee many duplicates, so equal elements are
	// sorted too.
	for (auto &x : v)
		x = (int)(rng() % 100);
	auto cmp = [](const void *a, const void *b) {
		int x = *(const int *)a, y = *(const int *)b;
		return (x > y) - (x < y);
	};
	// The swap argument is accepted but must not be used; a call fails the test.
	auto swap = [](void *, void *, int) { ADD_FAILURE() << "swap called"; };
	env_sort(v.data(), v.size(), sizeof(int), cmp, swap);
	EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
	// No elements with a null array, and a single element, are valid input; the swap function may
	// be null.
	env_sort(nullptr, 0, sizeof(int), cmp, nullptr);
	env_sort(v.data(), 1, sizeof(int), cmp, nullptr);
}

/* ---- CRC-32 ---- */

namespace
{
// Slow reference that handles one bit at a time, to check env_crc32 on data without a known
// result. The negated low bit is a mask of all zeros or all ones, so the polynomial is applied
// only when the bit shifted out was 1.
uint32_t crc32_bitwise(uint32_t crc, const uint8_t *p, size_t len)
{
	// Undoes the inversion at the end of an earlier call, which is what lets a result be passed in
	// as the start of the next piece.
	crc = ~crc;
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
	}
	return ~crc;
}
} // namespace

TEST(EnvCrc32, CheckValueAndEmptyInput)
{
	EXPECT_EQ(env_crc32(0, (const uint8_t *)"123456789", 9), 0xCBF43926u);
	// With length 0 the given value comes back unchanged and the data pointer is not needed.
	EXPECT_EQ(env_crc32(0, nullptr, 0), 0u);
	EXPECT_EQ(env_crc32(0xdeadbeef, (const uint8_t *)"x", 0), 0xdeadbeefu);
}

TEST(EnvCrc32, ChainsAcrossEverySplit)
{
	std::vector<uint8_t> buf(777);
	std::mt19937 rng(1);
	for (auto &b : buf)
		b = (uint8_t)rng();
	const uint32_t whole = env_crc32(0, buf.data(), buf.size());
	EXPECT_EQ(whole, crc32_bitwise(0, buf.data(), buf.size()));
	// Both ends are included, so the first or the second piece is empty once. The splits in
	// between start the second piece at every alignment.
	for (size_t split = 0; split <= buf.size(); split++) {
		uint32_t a = env_crc32(0, buf.data(), split);
		ASSERT_EQ(env_crc32(a, buf.data() + split, buf.size() - split), whole) << split;
	}
}

TEST(EnvCrc32, PageByPageEqualsWhole)
{
	std::vector<uint8_t> buf(16 * 4096);
	std::mt19937 rng(2);
	for (auto &b : buf)
		b = (uint8_t)rng();
	// The running value of one page is the start for the next, so a large area can be summed
	// without being contiguous in memory.
	uint32_t crc = 0;
	for (size_t off = 0; off < buf.size(); off += 4096)
		crc = env_crc32(crc, buf.data() + off, 4096);
	EXPECT_EQ(crc, env_crc32(0, buf.data(), buf.size()));
	EXPECT_EQ(crc, crc32_bitwise(0, buf.data(), buf.size()));
}
