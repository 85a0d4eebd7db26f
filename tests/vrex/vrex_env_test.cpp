/* The framework stand-in's environment and log libraries. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
	} cases[] = {{0, 16}, {1, 1}, {5, 100}, {64, 64}, {300, 65}, {16383, 8}};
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

/* The coarse count runs on the same clock: never ahead of the fine one,
 * behind it by no more than its resolution, and frozen with it. */
TEST(VrexTicks, CoarseTrailsTheFineCount)
{
	const uint64_t slack = vrex_get_ticks_hz() / 10;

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

/* Reads for span_ms: never ahead of the fine count, never behind it by
 * more than slack, and moved on by at least half the span. */
void expect_coarse_follows_fine(unsigned span_ms)
{
	const uint64_t ms = vrex_get_ticks_hz() / 1000;
	const uint64_t slack = 100 * ms;
	const uint64_t first = vrex_get_ticks_coarse();
	const uint64_t end = vrex_get_ticks() + span_ms * ms;
	uint64_t coarse = first;

	for (uint64_t fine = vrex_get_ticks(); fine < end; fine = vrex_get_ticks()) {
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
	EXPECT_LE(vrex_get_ticks() - coarse, vrex_get_ticks_hz() / 10);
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
