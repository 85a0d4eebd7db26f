/* A request that has to wait for a cache line another request holds is
 * queued on the line and, once the holder lets go, resumed through its
 * queue, possibly on another thread than the one that queued it. From the
 * moment it is queued, the thread that queued it must not look at it: the
 * resumed request rewrites its map and its lookup summary.
 *
 * Here the queueing thread is held just after the place where a request
 * taking the read path through the buckets queues itself (the LRU lock that
 * marking its lines hot needs), the resumed request runs on a third thread
 * up to the point where it needs those buckets for writing, and only then
 * is the first thread let go. Nothing orders the two threads' work, so
 * under ThreadSanitizer any look the first thread takes at the request
 * after queueing it shows up as a race. */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "live_cache.h"
#include "metadata/metadata_collision.h"
#include "utils/utils_alock.h"

namespace
{

using test::front_io;
using test::live_cache;
using test::live_options;

constexpr uint32_t LINE = 4096;

std::vector<uint8_t> stamped(uint64_t addr, uint32_t bytes, uint64_t gen)
{
	std::vector<uint8_t> v(bytes);
	test::stamp_sectors(v.data(), addr, bytes, gen);
	return v;
}

/* Whether the thread is asleep (blocked on a lock). */
bool sleeping(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t p = s.rfind(')');
	return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'S';
}

TEST(LineWait, TheThreadThatQueuedARequestLeavesItToTheResumedOne)
{
	live_options o;
	o.mode = zuq_cache_mode_wt;
	live_cache lc(o);
	zuq_queue_t q = lc.queue();
	cache_bdev::pump_queue &pump = *lc.pumps[0];
	struct zuq_alock *lines = zuq_cache_line_concurrency(lc.cache);
	struct zuq_metadata_lock *mlock = &lc.cache->metadata.lock;
	auto io = [&](uint32_t dir, uint64_t addr, uint32_t bytes, uint64_t gen) {
		front_io w(lc.ctx, lc.front(), q, dir, addr, bytes);
		if (dir == ZUQ_WRITE)
			w.fill(stamped(addr, bytes, gen));
		w.submit();
		lc.pump();
		EXPECT_EQ(w.error(), 0);
	};

	/* Lines 0 and 1 in the cache, then enough others after them that they
	 * are no longer hot: marking them hot takes their LRU lists' locks. */
	io(ZUQ_WRITE, 0, 2 * LINE, 1);
	for (uint64_t a = 16 * LINE; a < (16 + 512) * LINE; a += 64 * LINE)
		io(ZUQ_WRITE, a, 64 * LINE, 1);

	/* A read of line 0 whose cache I/O does not complete holds the line. */
	lc.cache_disk().set_deferred(true);
	front_io holder(lc.ctx, lc.front(), q, ZUQ_READ, 0, LINE);
	holder.submit();
	lc.pump();
	ASSERT_FALSE(holder.done());

	/* The waiter finds both lines mapped: it keeps the buckets for reading
	 * while it queues itself on line 0. */
	front_io waiter(lc.ctx, lc.front(), q, ZUQ_WRITE, 0, 2 * LINE);
	waiter.fill(stamped(0, 2 * LINE, 2));

	zuq_metadata_lru_wr_lock_all(mlock);
	bool lru_held = true;
	std::atomic<pid_t> first_tid{0};
	std::atomic<bool> first_done{false};
	std::thread first([&] {
		first_tid.store((pid_t)syscall(SYS_gettid), std::memory_order_relaxed);
		waiter.submit();
		pump.run_one();
		first_done.store(true, std::memory_order_relaxed);
	});

	/* Queued (false if the first thread ended without queueing), or, with
	 * asleep, asleep on the LRU lock before queueing. */
	auto queued = [&](bool asleep) {
		for (;;) {
			if (zuq_alock_waitlist_count(lines))
				return true;
			if (first_done.load(std::memory_order_relaxed))
				return false;
			pid_t t = first_tid.load(std::memory_order_relaxed);
			if (asleep && t && sleeping(t))
				return true;
			std::this_thread::yield();
		}
	};
	bool ok = queued(true);
	if (ok && !zuq_alock_waitlist_count(lines)) {
		zuq_metadata_lru_wr_unlock_all(mlock);
		lru_held = false;
		ok = queued(false);
	}
	if (!ok) {
		if (lru_held)
			zuq_metadata_lru_wr_unlock_all(mlock);
		first.join();
		lc.cache_disk().set_deferred(false);
		lc.cache_disk().complete_all();
		FAIL() << "the waiter did not wait for line 0";
	}

	/* The holder ends: the waiter gets line 0 and is queued again. */
	lc.cache_disk().complete_all();
	ASSERT_TRUE(holder.done());

	std::atomic<bool> second_done{false};
	std::thread second([&] {
		pump.run();
		second_done.store(true, std::memory_order_relaxed);
	});

	/* The resumed waiter waits for the buckets the first thread holds. */
	zuq_core_id_t core_id = zuq_core_get_id(lc.core());
	auto writer_waits = [&] {
		for (uint64_t l : {0, 1}) {
			zuq_cache_line_t b = zuq_metadata_hash_func(lc.cache, l, core_id);
			if (_env_rwsem_state(&mlock->hash[b]).load(std::memory_order_relaxed) &
			    ENV_RWSEM_WAITERS)
				return true;
		}
		return false;
	};
	if (lru_held) {
		while (!writer_waits() && !second_done.load(std::memory_order_relaxed))
			std::this_thread::yield();
		zuq_metadata_lru_wr_unlock_all(mlock);
	}
	first.join();
	second.join();

	lc.cache_disk().set_deferred(false);
	while (!waiter.done()) {
		lc.cache_disk().complete_all();
		lc.core_disk().complete_all();
		lc.pump();
	}
	ASSERT_EQ(waiter.error(), 0);

	front_io check(lc.ctx, lc.front(), q, ZUQ_READ, 0, 2 * LINE);
	check.submit();
	lc.pump();
	ASSERT_EQ(check.error(), 0);
	EXPECT_TRUE(check.contents() == stamped(0, 2 * LINE, 2));
	EXPECT_TRUE(lc.core_disk().raw(0, 2 * LINE) == stamped(0, 2 * LINE, 2));
}

} // namespace
