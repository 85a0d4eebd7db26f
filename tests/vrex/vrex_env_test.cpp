/* The framework stand-in's environment and log libraries. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "memzone_usage.h"
#include "vrex/crc32.h"
#include "vrex/env.h"
#include "vrex/log.h"

TEST(VrexMalloc, AlignedBlocksOfEverySize)
{
	const size_t sizes[] = {0, 1, 7, 63, 64, 65, 4095, 4096, 1 << 20};
	const size_t aligns[] = {0, 1, 64, 4096};
	std::set<void *> seen;
	std::vector<void *> blocks;
	const auto before = test::zone_usage_now().blocks;

	for (size_t size : sizes) {
		for (size_t align : aligns) {
			for (bool zero : {false, true}) {
				uint64_t phys = 0;
				void *p =
				        zero ? vrex_zmalloc(size, align, &phys,
				                            VREX_ENV_SOCKET_ID_ANY, VREX_MALLOC_DMA)
				             : vrex_malloc(size, align, nullptr, 0,
				                           VREX_MALLOC_DMA);
				ASSERT_NE(p, nullptr) << size << "/" << align;
				size_t want = align > 64 ? align : 64;
				EXPECT_EQ((uintptr_t)p % want, 0u) << size << "/" << align;
				EXPECT_TRUE(seen.insert(p).second) << "block handed out twice";
				if (zero) {
					EXPECT_NE(phys, 0u);
					for (size_t i = 0; i < size; i++)
						ASSERT_EQ(((uint8_t *)p)[i], 0) << size;
				}
				if (size)
					memset(p, 0xcc, size);
				blocks.push_back(p);
			}
		}
	}
	EXPECT_EQ(test::zone_usage_now().blocks, before + (long long)blocks.size());
	for (void *p : blocks)
		vrex_free(p);
	EXPECT_EQ(test::zone_usage_now().blocks, before);
	vrex_free(nullptr);
	EXPECT_EQ(vrex_malloc(64, 48, nullptr, 0, 0), nullptr) << "alignment not a power of two";
	EXPECT_EQ(vrex_malloc(SIZE_MAX - 8, 0, nullptr, 0, 0), nullptr);
}

TEST(VrexMempool, CreatedFullAndCountedExactly)
{
	const struct {
		size_t count, ele_size;
	} cases[] = {{0, 16},    {1, 1},   {5, 100}, {64, 64}, {300, 65},
	             {16383, 8}, {7, 130}, {3, 300}, {9, 4097}};
	for (auto &c : cases) {
		vrex_mempool *mp = vrex_mempool_create("t", c.count, c.ele_size,
		                                       VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
		ASSERT_NE(mp, nullptr);
		EXPECT_EQ(vrex_mempool_count(mp), c.count);

		std::vector<void *> out;
		std::set<void *> distinct;
		for (size_t i = 0; i < c.count; i++) {
			void *o = vrex_mempool_get(mp);
			ASSERT_NE(o, nullptr);
			EXPECT_EQ((uintptr_t)o % VREX_MIN_ALIGN, 0u);
			memset(o, 0xab, c.ele_size);
			out.push_back(o);
			distinct.insert(o);
			ASSERT_EQ(vrex_mempool_count(mp), c.count - i - 1);
		}
		EXPECT_EQ(distinct.size(), c.count);
		EXPECT_EQ(vrex_mempool_get(mp), nullptr);
		EXPECT_EQ(vrex_mempool_count(mp), 0u);
		for (void *o : out)
			vrex_mempool_put(mp, o);
		EXPECT_EQ(vrex_mempool_count(mp), c.count);
		vrex_mempool_free(mp);
	}
	vrex_mempool_free(nullptr);
}

TEST(VrexMempool, ManyThreadsGetAndPut)
{
	/* a small pool without caches and a large one with them */
	for (size_t capacity : {16ul, 2048ul}) {
		constexpr int threads = 8, rounds = 20000;
		vrex_mempool *mp = vrex_mempool_create("threads", capacity, 64,
		                                       VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
		ASSERT_NE(mp, nullptr);
		std::atomic<int> faults{0};
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; t++) {
			workers.emplace_back([&, t] {
				void *mine[3];
				for (int i = 0; i < rounds; i++) {
					int n = 0;
					for (; n < 3; n++) {
						mine[n] = vrex_mempool_get(mp);
						if (!mine[n])
							break;
						*(int *)mine[n] = t;
					}
					for (int k = 0; k < n; k++) {
						if (*(int *)mine[k] != t)
							faults++;
						vrex_mempool_put(mp, mine[k]);
					}
				}
			});
		}
		for (auto &w : workers)
			w.join();
		EXPECT_EQ(faults.load(), 0);
		EXPECT_EQ(vrex_mempool_count(mp), capacity);
		vrex_mempool_free(mp);
	}
}

TEST(VrexMempool, ObjectsCachedByOtherThreadsAreStillHandedOut)
{
	constexpr size_t capacity = 4096;
	vrex_mempool *mp =
	        vrex_mempool_create("parked", capacity, 64, VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
	ASSERT_NE(mp, nullptr);
	/* each thread leaves objects in the cache of the processor it ran on */
	std::vector<std::thread> workers;
	for (int t = 0; t < 8; t++) {
		workers.emplace_back([mp] {
			std::vector<void *> mine;
			for (int i = 0; i < 100; i++)
				mine.push_back(vrex_mempool_get(mp));
			for (void *o : mine)
				vrex_mempool_put(mp, o);
		});
	}
	for (auto &w : workers)
		w.join();
	EXPECT_EQ(vrex_mempool_count(mp), capacity);

	std::set<void *> all;
	for (void *o; (o = vrex_mempool_get(mp));)
		EXPECT_TRUE(all.insert(o).second);
	EXPECT_EQ(all.size(), capacity);
	EXPECT_EQ(vrex_mempool_count(mp), 0u);
	for (void *o : all)
		vrex_mempool_put(mp, o);
	EXPECT_EQ(vrex_mempool_count(mp), capacity);
	vrex_mempool_free(mp);
}

/* Objects in the magazine of a thread that is still running are handed out
 * when the pool has none left elsewhere, and that thread's magazine works
 * on afterwards; objects taken on one thread and put on another count. */
TEST(VrexMempool, ObjectsInALiveThreadsMagazineAreHandedOut)
{
	constexpr size_t capacity = 4096;
	vrex_mempool *mp =
	        vrex_mempool_create("live", capacity, 64, VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
	ASSERT_NE(mp, nullptr);
	std::mutex m;
	std::condition_variable cv;
	int stage = 0;
	auto wait_for = [&](int s) {
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return stage >= s; });
	};
	auto go = [&](int s) {
		std::lock_guard<std::mutex> l(m);
		stage = s;
		cv.notify_all();
	};
	std::vector<void *> handed;
	std::thread keeper([&] {
		std::vector<void *> mine;
		for (int i = 0; i < 10; i++)
			mine.push_back(vrex_mempool_get(mp));
		for (void *o : mine)
			vrex_mempool_put(mp, o);
		go(1);
		wait_for(2);
		/* put here what the main thread took */
		for (void *o : handed)
			vrex_mempool_put(mp, o);
		for (int i = 0; i < 100; i++)
			vrex_mempool_put(mp, vrex_mempool_get(mp));
		go(3);
		wait_for(4);
	});
	wait_for(1);
	EXPECT_EQ(vrex_mempool_count(mp), capacity);
	std::set<void *> all;
	for (void *o; (o = vrex_mempool_get(mp));) {
		EXPECT_TRUE(all.insert(o).second);
		handed.push_back(o);
	}
	EXPECT_EQ(all.size(), capacity);
	EXPECT_EQ(vrex_mempool_count(mp), 0u);
	go(2);
	wait_for(3);
	EXPECT_EQ(vrex_mempool_count(mp), capacity) << "while the keeper still runs";
	go(4);
	keeper.join();
	EXPECT_EQ(vrex_mempool_count(mp), capacity);
	vrex_mempool_free(mp);
}

/* Threads that take a small pool dry in every round, so gets go looking in
 * the others' magazines while those work in them, and counts are taken
 * meanwhile: no object is ever handed to two holders at once, and none is
 * lost. */
TEST(VrexMempool, ExhaustedPoolUnderContentionHandsEachObjectOnce)
{
	constexpr size_t capacity = 64;
	constexpr int threads = 8, hold = 16, rounds = 10000;
	vrex_mempool *mp =
	        vrex_mempool_create("dry", capacity, 64, VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
	ASSERT_NE(mp, nullptr);
	/* eight left to share: every round runs dry */
	std::vector<void *> held;
	for (size_t i = 0; i < capacity - 8; i++)
		held.push_back(vrex_mempool_get(mp));
	std::atomic<int> faults{0}, misses{0}, ready{0};
	std::atomic<bool> done{false};
	std::thread counter([&] {
		while (!done.load())
			if (vrex_mempool_count(mp) > capacity)
				faults++;
	});
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			void *mine[hold];
			for (ready++; ready.load() < threads;)
				std::this_thread::yield();
			for (int i = 0; i < rounds; i++) {
				int n = 0;
				for (; n < hold; n++) {
					mine[n] = vrex_mempool_get(mp);
					if (!mine[n])
						break;
					*(volatile int *)mine[n] = t;
				}
				if (n < hold)
					misses++;
				for (int k = n; k-- > 0;) {
					if (*(volatile int *)mine[k] != t)
						faults++;
					vrex_mempool_put(mp, mine[k]);
				}
			}
		});
	}
	for (auto &w : workers)
		w.join();
	done = true;
	counter.join();
	EXPECT_EQ(faults.load(), 0);
	EXPECT_EQ(misses.load(), threads * rounds);
	EXPECT_EQ(vrex_mempool_count(mp), 8u);
	for (void *o : held)
		vrex_mempool_put(mp, o);
	EXPECT_EQ(vrex_mempool_count(mp), capacity);
	vrex_mempool_free(mp);
}

/* More threads at once than have magazines: the others use the shared
 * stack, and every object comes back. */
TEST(VrexMempool, ThreadsBeyondTheMagazinesShareTheStack)
{
	constexpr size_t capacity = 8192;
	constexpr int threads = 300;
	vrex_mempool *mp =
	        vrex_mempool_create("crowd", capacity, 64, VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
	ASSERT_NE(mp, nullptr);
	std::mutex m;
	std::condition_variable cv;
	int arrived = 0;
	std::atomic<int> faults{0};
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			void *a = vrex_mempool_get(mp);
			if (!a) {
				faults++;
				return;
			}
			*(int *)a = t;
			{
				/* all alive together */
				std::unique_lock<std::mutex> l(m);
				arrived++;
				cv.notify_all();
				cv.wait(l, [&] { return arrived == threads; });
			}
			for (int i = 0; i < 50; i++)
				vrex_mempool_put(mp, vrex_mempool_get(mp));
			if (*(int *)a != t)
				faults++;
			vrex_mempool_put(mp, a);
		});
	}
	for (auto &w : workers)
		w.join();
	EXPECT_EQ(faults.load(), 0);
	EXPECT_EQ(vrex_mempool_count(mp), capacity);
	vrex_mempool_free(mp);
}

#if defined(__SANITIZE_ADDRESS__)
/* An object put back sits poisoned in the putter's magazine. */
TEST(VrexMempoolDeath, UseOfAnObjectAfterItsPutIsCaught)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	vrex_mempool *mp =
	        vrex_mempool_create("poisoned", 1024, 64, VREX_MEMPOOL_DEFAULT_CACHE_SIZE, -1);
	ASSERT_NE(mp, nullptr);
	auto *o = (volatile char *)vrex_mempool_get(mp);
	o[0] = 1;
	vrex_mempool_put(mp, (void *)o);
	EXPECT_DEATH(o[0] = 2, "use-after-poison");
	vrex_mempool_free(mp);
}
#endif

TEST(VrexMempoolDeath, ForeignObjectIsRefused)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	vrex_mempool *mp = vrex_mempool_create("foreign", 2, 64, 0, -1);
	ASSERT_NE(mp, nullptr);
	alignas(64) static char outside[64];
	EXPECT_EXIT(vrex_mempool_put(mp, outside), ::testing::KilledBySignal(SIGABRT), "");
	void *o = vrex_mempool_get(mp);
	EXPECT_EXIT(vrex_mempool_put(mp, (char *)o + 8), ::testing::KilledBySignal(SIGABRT), "");
	vrex_mempool_put(mp, o);
	EXPECT_EXIT(vrex_mempool_put(mp, o), ::testing::KilledBySignal(SIGABRT), "")
	        << "more puts than gets";
	vrex_mempool_free(mp);
}

/* Strides that are not powers of two (192, 320, 4160) as well as ones that
 * are: a 64-byte aligned address inside an object is not an object. */
TEST(VrexMempoolDeath, AnAddressInsideAnObjectIsRefused)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const struct {
		size_t ele_size, stride;
	} cases[] = {{65, 128}, {130, 192}, {300, 320}, {4097, 4160}, {4096, 4096}};
	for (auto &c : cases) {
		vrex_mempool *mp = vrex_mempool_create("inside", 4, c.ele_size, 0, -1);
		ASSERT_NE(mp, nullptr);
		char *first = (char *)vrex_mempool_get(mp);
		char *second = (char *)vrex_mempool_get(mp);
		ASSERT_EQ(second - first, (ptrdiff_t)c.stride) << c.ele_size;
		for (size_t offset = 64; offset < c.stride; offset += 64) {
			if (offset != 64 && offset != c.stride / 2 && offset + 64 != c.stride)
				continue;
			EXPECT_EXIT(vrex_mempool_put(mp, second + offset),
			            ::testing::KilledBySignal(SIGABRT), "")
			        << c.ele_size << " at " << offset;
		}
		vrex_mempool_put(mp, second);
		vrex_mempool_put(mp, first);
		EXPECT_EQ(vrex_mempool_count(mp), 4u);
		vrex_mempool_free(mp);
	}
}

TEST(VrexMemzone, DumpDescribesLivePools)
{
	vrex_mempool *mp = vrex_mempool_create("dump_me", 10, 100, 0, -1);
	ASSERT_NE(mp, nullptr);
	void *a = vrex_mempool_get(mp);
	void *b = vrex_mempool_get(mp);
	std::string dump = test::memzone_dump();
	EXPECT_NE(dump.find("mempool <dump_me>: size=10 elt_size=100 free=8 in_use=2\n"),
	          std::string::npos)
	        << dump;
	vrex_mempool_put(mp, a);
	vrex_mempool_put(mp, b);
	vrex_mempool_free(mp);
	EXPECT_EQ(test::memzone_dump().find("dump_me"), std::string::npos);
}

TEST(VrexTicks, MonotonicAtAKnownRate)
{
	EXPECT_GE(vrex_get_ticks_hz(), 1000u);
	uint64_t prev = vrex_get_ticks();
	for (int i = 0; i < 1000; i++) {
		uint64_t t = vrex_get_ticks();
		ASSERT_GE(t, prev);
		prev = t;
	}
}

/* How far the coarse count may trail the fine one: wide, because a loaded
 * machine may not run the renewing thread for a while. */
static uint64_t coarse_slack()
{
	return 2 * vrex_get_ticks_hz();
}

/* The coarse count runs on the same clock: never ahead of the fine one,
 * behind it by no more than the slack, and frozen with it. */
TEST(VrexTicks, CoarseTrailsTheFineCount)
{
	const uint64_t slack = coarse_slack();

	for (int i = 0; i < 1000; i++) {
		uint64_t coarse = vrex_get_ticks_coarse();
		uint64_t fine = vrex_get_ticks();
		ASSERT_LE(coarse, fine);
		ASSERT_LE(fine - coarse, slack);
	}
	vrex_test_freeze_ticks(12345);
	EXPECT_EQ(vrex_get_ticks_coarse(), 12345u);
	vrex_test_release_ticks();
}

/* Read on and on, the coarse count moves with the fine one, the way the
 * last-access time of every host push needs it; and it does so again after
 * it has not been read for long, and in a child of fork. */
namespace
{

/* Reads for span_ms, and on until it has moved by half the span: never
 * ahead of the fine count, never behind it by more than the slack. The
 * deadline is wide for the same reason as the slack; a count that stops
 * stays behind for good. */
void expect_coarse_follows_fine(unsigned span_ms)
{
	const uint64_t ms = vrex_get_ticks_hz() / 1000;
	const uint64_t slack = coarse_slack();
	const uint64_t first = vrex_get_ticks_coarse();
	const uint64_t end = vrex_get_ticks() + span_ms * ms;
	const uint64_t deadline = end + 20000 * ms;
	uint64_t coarse = first;

	for (uint64_t fine = vrex_get_ticks();
	     fine < end || (coarse - first < span_ms / 2 * ms && fine < deadline);
	     fine = vrex_get_ticks()) {
		coarse = vrex_get_ticks_coarse();
		const uint64_t after = vrex_get_ticks();
		ASSERT_LE(coarse, after);
		ASSERT_LE(fine - std::min(fine, coarse), slack);
	}
	EXPECT_GE(coarse - first, span_ms / 2 * ms);
}

} // namespace

TEST(VrexTicks, CoarseMovesWhileReadAndAfterAPause)
{
	expect_coarse_follows_fine(300);
	/* Long enough unread for a renewing reader to stop. */
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	const uint64_t coarse = vrex_get_ticks_coarse();
	EXPECT_LE(vrex_get_ticks() - coarse, coarse_slack());
	expect_coarse_follows_fine(300);
}

TEST(VrexTicks, CoarseMovesInAChildOfFork)
{
	expect_coarse_follows_fine(50);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (!child) {
		expect_coarse_follows_fine(300);
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VrexCrc32, StandardCheckValueAndChaining)
{
	EXPECT_EQ(vrex_crc32_ieee_update("123456789", 9, 0), 0xCBF43926u);
	EXPECT_EQ(vrex_crc32_ieee_update("56789", 5, vrex_crc32_ieee_update("1234", 4, 0)),
	          0xCBF43926u);
}

TEST(VrexLog, OneLineWithLevelPlaceAndText)
{
	const struct {
		vrex_log_level level;
		const char *name;
	} cases[] = {{VREX_LOG_ERROR, "ERROR"},
	             {VREX_LOG_WARN, "WARNING"},
	             {VREX_LOG_NOTICE, "NOTICE"},
	             {VREX_LOG_INFO, "INFO"},
	             {VREX_LOG_DEBUG, "DEBUG"}};
	for (auto &c : cases) {
		::testing::internal::CaptureStderr();
		vrex_log(c.level, "file.cpp", 12, "func", "hello %d %s\n", 7, "x");
		EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		          std::string("[") + c.name + "] file.cpp:12 func: hello 7 x\n");
	}
}
