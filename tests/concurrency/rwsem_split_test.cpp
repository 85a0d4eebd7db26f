/* The split reader/writer semaphore of the global shards: exclusion,
 * writers under steady readers, read holds released on other threads. */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrency/zuq_rwsem_split.h"
#include "lock_probe.h"

namespace
{

struct RwsemSplit : ::testing::Test {
	RwsemSplit() { zuq_rwsem_split_init(&s); }
	~RwsemSplit() override { EXPECT_EQ(zuq_rwsem_split_destroy(&s), 0); }
	zuq_rwsem_split s;
};

TEST_F(RwsemSplit, WriterWaitsForAReadReleasedOnAnotherThread)
{
	zuq_rwsem_split_down_read(&s);
	EXPECT_EQ(zuq_rwsem_split_readers(&s), 1);

	Blocked writer([&] { zuq_rwsem_split_down_write(&s); },
	               [&] { zuq_rwsem_split_up_write(&s); });
	EXPECT_TRUE(writer.still_waiting());
	/* The raised flag holds new readers back. */
	EXPECT_TRUE(run_on_other_thread([&] { return zuq_rwsem_split_down_read_trylock(&s); }));

	run_on_other_thread([&] {
		zuq_rwsem_split_up_read(&s);
		return 0;
	});
	writer.wait_done();
	EXPECT_EQ(zuq_rwsem_split_readers(&s), 0);
}

TEST_F(RwsemSplit, ReadersWaitOutAWriterAndTrylocksFail)
{
	zuq_rwsem_split_down_write(&s);
	EXPECT_EQ(zuq_rwsem_split_down_write_trylock(&s), -ZUQ_ERR_NO_LOCK);

	Blocked reader([&] { zuq_rwsem_split_down_read(&s); },
	               [&] { zuq_rwsem_split_up_read(&s); });
	EXPECT_TRUE(reader.still_waiting());
	EXPECT_EQ(run_on_other_thread([&] { return zuq_rwsem_split_down_read_trylock(&s); }),
	          -ZUQ_ERR_NO_LOCK);
	/* Management may end exclusive access on another thread. */
	run_on_other_thread([&] {
		zuq_rwsem_split_up_write(&s);
		return 0;
	});
	reader.wait_done();

	/* A failed write try leaves nothing behind. */
	zuq_rwsem_split_down_read(&s);
	EXPECT_EQ(run_on_other_thread([&] { return zuq_rwsem_split_down_write_trylock(&s); }),
	          -ZUQ_ERR_NO_LOCK);
	EXPECT_EQ(zuq_rwsem_split_down_read_trylock(&s), 0);
	zuq_rwsem_split_up_read(&s);
	zuq_rwsem_split_up_read(&s);
	EXPECT_TRUE(rwsem_free_for_write(&s));
}

/* More readers than slots, half of their holds released by a thread of
 * their own; two writers, one by try. Writers
 * change a plain value that readers read, so that a hold that does not
 * exclude shows as a data race under ThreadSanitizer as well as a fault. */
TEST_F(RwsemSplit, WritersGetInUnderSteadyReadersAndExclude)
{
	constexpr int readers = ZUQ_RWSEM_SPLIT_SLOTS + 2, writes = 100;
	std::atomic<int> inside_read{0}, inside_write{0}, faults{0}, written{0};
	std::atomic<bool> stop{false}, joined{false};
	long value = 0;
	std::mutex handed_lock;
	std::deque<long> handed; /* holds waiting for another thread to end */

	std::vector<std::thread> threads;
	for (int t = 0; t < readers; t++)
		threads.emplace_back([&, t] {
			for (unsigned i = 0; !stop; i++) {
				if ((i + t) % 64 == 0) {
					if (zuq_rwsem_split_down_read_trylock(&s))
						continue;
				} else {
					zuq_rwsem_split_down_read(&s);
				}
				inside_read++;
				if (inside_write.load())
					faults++;
				long seen = value;
				inside_read--;
				if (i % 2) {
					zuq_rwsem_split_up_read(&s);
					continue;
				}
				std::lock_guard<std::mutex> g(handed_lock);
				handed.push_back(seen);
			}
		});
	std::thread releaser([&] {
		for (;;) {
			std::unique_lock<std::mutex> g(handed_lock);
			if (handed.empty()) {
				if (joined)
					return;
				g.unlock();
				std::this_thread::yield();
				continue;
			}
			handed.pop_front();
			zuq_rwsem_split_up_read(&s);
		}
	});
	for (int t = 0; t < 2; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < writes; i++) {
				if (!t || zuq_rwsem_split_down_write_trylock(&s))
					zuq_rwsem_split_down_write(&s);
				if (inside_write.fetch_add(1) || inside_read.load())
					faults++;
				value++;
				inside_write--;
				written++;
				zuq_rwsem_split_up_write(&s);
			}
		});

	auto deadline = std::chrono::steady_clock::now() + done_deadline;
	while (written.load() != 2 * writes && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(written.load(), 2 * writes);
	stop = true;
	for (auto &t : threads)
		t.join();
	joined = true;
	releaser.join();
	EXPECT_TRUE(handed.empty());
	EXPECT_EQ(faults.load(), 0);
	EXPECT_EQ(value, 2 * writes);
}

} // namespace
