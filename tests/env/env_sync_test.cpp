/* Atomics, bits, locks, completions, execution contexts and time. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sched.h>
#include <thread>
#include <vector>

#include "zuq_env.h"

namespace
{

using namespace std::chrono_literals;

/* Polls `done` until it holds or the bound passes. */
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds bound = 10s)
{
	// The bound runs on the steady clock, so setting the wall clock can neither shorten nor
	// stretch it.
	auto end = std::chrono::steady_clock::now() + bound;
	while (!done()) {
		// Time is looked at only after `done` has failed, so even a zero bound tries the condition
		// once, and a condition met during the last sleep still counts.
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

/* Runs `take` on a thread of its own, keeps what it took until the
 * returned releaser is called, then runs `give_back` on that thread. */
class holder
{
      public:
	// Returns only once `take` has finished on the new thread, so the caller can rely on the lock
	// being held. A `take` that blocks for good would hang the constructor.
	holder(std::function<void()> take, std::function<void()> give_back)
	    : thread_([this, take, give_back] {
		      take();
		      held_ = true;
		      while (!release_)
			      std::this_thread::yield();
		      give_back();
	      })
	{
		while (!held_)
			std::this_thread::yield();
	}
	// Releasing happens here: the flag lets the thread run `give_back`, and the join makes sure it
	// is done before the caller's next statement.
	~holder()
	{
		release_ = true;
		thread_.join();
	}

      private:
	// Both flags must stay declared before `thread_`: members are initialised in this order, and
	// the thread reads the flags as soon as it starts.
	std::atomic<bool> held_{false}, release_{false};
	std::thread thread_;
};

} // namespace

/* ---- atomics ---- */

TEST(EnvAtomic, ReadModifyWriteResults)
{
	// One row per operation: `result` is what the call returns and `after` what is left in the
	// atomic. In "cmpxchg miss" 5 is compared with 4, so the old value 5 comes back and 5 stays;
	// in the hit row 5 comes back too, but 7 is stored.
	const struct {
		const char *what;
		int start;
		// Operations without a result are written as `op, 0`, which gives them the same signature
		// and an expected result of 0.
		std::function<int(env_atomic *)> op;
		int result;
		int after;
	} cases[] = {
	        {"cmpxchg miss", 5, [](env_atomic *a) { return env_atomic_cmpxchg(a, 4, 9); }, 5,
	         5},
	        {"cmpxchg hit", 5, [](env_atomic *a) { return env_atomic_cmpxchg(a, 5, 7); }, 5, 7},
	        {"add_unless at u", 0, [](env_atomic *a) { return env_atomic_add_unless(a, 1, 0); },
	         0, 0},
	        {"add_unless", 3, [](env_atomic *a) { return env_atomic_add_unless(a, 1, 0); }, 1,
	         4},
	        {"dec_and_test to 0", 1,
	         [](env_atomic *a) { return (int)env_atomic_dec_and_test(a); }, 1, 0},
	        {"dec_and_test to -1", 0,
	         [](env_atomic *a) { return (int)env_atomic_dec_and_test(a); }, 0, -1},
	        {"add_return", 10, [](env_atomic *a) { return env_atomic_add_return(-3, a); }, 7,
	         7},
	        {"sub_return", 10, [](env_atomic *a) { return env_atomic_sub_return(4, a); }, 6, 6},
	        {"inc_return", -1, [](env_atomic *a) { return env_atomic_inc_return(a); }, 0, 0},
	        {"dec_return", 0, [](env_atomic *a) { return env_atomic_dec_return(a); }, -1, -1},
	        {"add", 1, [](env_atomic *a) { return env_atomic_add(5, a), 0; }, 0, 6},
	        {"inc", 1, [](env_atomic *a) { return env_atomic_inc(a), 0; }, 0, 2},
	        {"dec", 1, [](env_atomic *a) { return env_atomic_dec(a), 0; }, 0, 0},
	        {"wraps", INT32_MAX, [](env_atomic *a) { return env_atomic_inc_return(a); },
	         INT32_MIN, INT32_MIN},
	        {"wraps back", INT32_MIN, [](env_atomic *a) { return env_atomic_sub_return(1, a); },
	         INT32_MAX, INT32_MAX},
	        {"add_unless wraps", INT32_MAX,
	         [](env_atomic *a) { return env_atomic_add_unless(a, 1, 0); }, 1, INT32_MIN},
	};
	for (auto &c : cases) {
		env_atomic a;
		env_atomic_set(&a, c.start);
		EXPECT_EQ(c.op(&a), c.result) << c.what;
		EXPECT_EQ(env_atomic_read(&a), c.after) << c.what;
	}
}

TEST(EnvAtomic, SixtyFourBits)
{
	env_atomic64 a;
	// A start value above 32 bits exposes truncation: 2^40 + 5 + 1 would shrink to 6 in a 32-bit
	// counter.
	env_atomic64_set(&a, 1l << 40);
	env_atomic64_add(5, &a);
	env_atomic64_inc(&a);
	EXPECT_EQ(env_atomic64_read(&a), (1l << 40) + 6);
	// A miss returns the current value and stores nothing, which the next read confirms.
	EXPECT_EQ(env_atomic64_cmpxchg(&a, 1, 2), (1l << 40) + 6);
	EXPECT_EQ(env_atomic64_read(&a), (1l << 40) + 6);
	// A hit returns the old value as well, so only the read after it shows the swap; the negative
	// number checks that the sign survives.
	EXPECT_EQ(env_atomic64_cmpxchg(&a, (1l << 40) + 6, -(1l << 50)), (1l << 40) + 6);
	EXPECT_EQ(env_atomic64_read(&a), -(1l << 50));
}

TEST(EnvAtomic, ConcurrentUpdatesAreExact)
{
	constexpr int threads = 8, rounds = 50000;
	env_atomic sum, guarded;
	env_atomic64 sum64;
	env_atomic_set(&sum, 0);
	// Starts at 1 and each thread drops only a reference it took, so the count cannot reach 0 and
	// must end at 1 again.
	env_atomic_set(&guarded, 1);
	env_atomic64_set(&sum64, 0);

	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&] {
			for (int i = 0; i < rounds; i++) {
				env_atomic_inc(&sum);
				env_atomic64_add(3, &sum64);
				/* a reference that never comes back from 0 */
				if (env_atomic_add_unless(&guarded, 1, 0))
					env_atomic_dec(&guarded);
				// The swap took place only if cmpxchg returns the value just read; otherwise
				// another thread changed the sum in between and the loop tries again with a fresh
				// value.
				int c;
				do
					c = env_atomic_read(&sum);
				while (env_atomic_cmpxchg(&sum, c, c + 1) != c);
			}
		});
	}
	for (auto &w : workers)
		w.join();
	// Each round adds 2, one by env_atomic_inc and one by the cmpxchg loop: 2 * 8 * 50000 =
	// 800000. A single lost update makes the sum fall short.
	EXPECT_EQ(env_atomic_read(&sum), 2 * threads * rounds);
	EXPECT_EQ(env_atomic64_read(&sum64), 3l * threads * rounds);
	EXPECT_EQ(env_atomic_read(&guarded), 1);
}

/* ---- bits ---- */

TEST(EnvBits, ByteAddressed)
{
	unsigned long map[2] = {0, 0};
	const uint8_t *bytes = (const uint8_t *)map;

	// Bit 9 is bit 1 of byte 1 (9 / 8 = 1, 9 % 8 = 1), hence 0x02 there.
	env_bit_set(9, map);
	EXPECT_EQ(bytes[1], 0x02);
	EXPECT_TRUE(env_bit_test(9, map));
	EXPECT_FALSE(env_bit_test(8, map));
	EXPECT_EQ(map[0], 1ul << 9); /* the same bit of a little-endian word */

	// The last bit of the map: byte 15, bit 7, which is bit 63 of the second word.
	env_bit_set(127, map);
	EXPECT_EQ(map[1], 1ul << 63);
	env_bit_set(0, map);
	env_bit_clear(9, map);
	EXPECT_FALSE(env_bit_test(9, map));
	EXPECT_TRUE(env_bit_test(0, map));
	EXPECT_TRUE(env_bit_test(127, map));
	env_bit_clear(9, map); /* clearing a clear bit changes nothing */
	EXPECT_EQ(map[0], 1ul);
}

TEST(EnvBits, ConcurrentSetsOfOneByteAllLand)
{
	// A lost update needs two threads to overlap, so the race is run many times on a fresh map.
	for (int round = 0; round < 200; round++) {
		unsigned long map[1] = {0};
		std::vector<std::thread> workers;
		for (int bit = 0; bit < 8; bit++)
			workers.emplace_back([&map, bit] { env_bit_set(bit + 16, map); });
		for (auto &w : workers)
			w.join();
		// Bits 16 to 23 share byte 2. If a set were a plain load, or and store, two threads could
		// overwrite each other and leave a bit clear.
		ASSERT_EQ(map[0], 0xfful << 16);
	}
}

/* ---- locks ---- */

TEST(EnvLocks, TrylockResults)
{
	env_mutex m;
	env_rmutex rm;
	env_rwsem s;
	ASSERT_EQ(env_mutex_init(&m), 0);
	ASSERT_EQ(env_rmutex_init(&rm), 0);
	ASSERT_EQ(env_rwsem_init(&s), 0);

	// `take` and `give_back` run on the holder's thread, `attempt` and `undo` on this one. `undo`
	// must match what a successful `attempt` took, a read or a write hold.
	const struct {
		const char *what;
		std::function<void()> take, give_back;
		std::function<int()> attempt;
		std::function<void()> undo;
		int while_held; /* result while the other thread holds */
	} cases[] = {
	        {"mutex", [&] { env_mutex_lock(&m); }, [&] { env_mutex_unlock(&m); },
	         [&] { return env_mutex_trylock(&m); }, [&] { env_mutex_unlock(&m); },
	         -ZUQ_ERR_NO_LOCK},
	        {"rmutex", [&] { env_rmutex_lock(&rm); }, [&] { env_rmutex_unlock(&rm); },
	         [&] { return env_mutex_trylock(&rm); }, [&] { env_rmutex_unlock(&rm); },
	         -ZUQ_ERR_NO_LOCK},
	        {"read, writer holds", [&] { env_rwsem_down_write(&s); },
	         [&] { env_rwsem_up_write(&s); }, [&] { return env_rwsem_down_read_trylock(&s); },
	         [&] { env_rwsem_up_read(&s); }, -ZUQ_ERR_NO_LOCK},
	        {"write, writer holds", [&] { env_rwsem_down_write(&s); },
	         [&] { env_rwsem_up_write(&s); }, [&] { return env_rwsem_down_write_trylock(&s); },
	         [&] { env_rwsem_up_write(&s); }, -ZUQ_ERR_NO_LOCK},
	        {"write, reader holds", [&] { env_rwsem_down_read(&s); },
	         [&] { env_rwsem_up_read(&s); }, [&] { return env_rwsem_down_write_trylock(&s); },
	         [&] { env_rwsem_up_write(&s); }, -ZUQ_ERR_NO_LOCK},
	        {"read, reader holds", [&] { env_rwsem_down_read(&s); },
	         [&] { env_rwsem_up_read(&s); }, [&] { return env_rwsem_down_read_trylock(&s); },
	         [&] { env_rwsem_up_read(&s); }, 0},
	};
	for (auto &c : cases) {
		{
			// The inner scope ends the holder, and with it the other thread's hold, before the
			// second attempt below.
			holder h(c.take, c.give_back);
			int rc = c.attempt();
			EXPECT_EQ(rc, c.while_held) << c.what;
			// Only the shared read case succeeds here; undoing a refused attempt would release a
			// lock this thread does not hold.
			if (rc == 0)
				c.undo();
		}
		EXPECT_EQ(c.attempt(), 0) << c.what << " once free";
		c.undo();
	}

	EXPECT_EQ(env_mutex_destroy(&m), 0);
	EXPECT_EQ(env_rmutex_destroy(&rm), 0);
	EXPECT_EQ(env_rwsem_destroy(&s), 0);
}

TEST(EnvLocks, RecursiveMutexReentersForItsOwner)
{
	env_rmutex rm;
	ASSERT_EQ(env_rmutex_init(&rm), 0);
	// The depth goes 1, 2, 3 with the three locks and back to 1 with the two unlocks, so one more
	// unlock is needed to free it.
	env_rmutex_lock(&rm);
	EXPECT_EQ(env_rmutex_lock_interruptible(&rm), 0);
	env_rmutex_lock(&rm);
	env_rmutex_unlock(&rm);
	env_rmutex_unlock(&rm);
	/* still held once: another thread must not get it */
	std::thread([&] { EXPECT_EQ(env_mutex_trylock(&rm), -ZUQ_ERR_NO_LOCK); }).join();
	env_rmutex_unlock(&rm);
	// The attempt has to come from another thread, since the owner could re-enter whether or not
	// the mutex was free. The thread that gets it also unlocks it.
	std::thread([&] {
		EXPECT_EQ(env_mutex_trylock(&rm), 0);
		env_rmutex_unlock(&rm);
	}).join();
	EXPECT_EQ(env_rmutex_destroy(&rm), 0);

	env_mutex m;
	ASSERT_EQ(env_mutex_init(&m), 0);
	EXPECT_EQ(env_mutex_lock_interruptible(&m), 0);
	env_mutex_unlock(&m);
	EXPECT_EQ(env_mutex_destroy(&m), 0);
}

TEST(EnvRwsem, ReleasedOnAnotherThread)
{
	env_rwsem s;
	ASSERT_EQ(env_rwsem_init(&s), 0);

	// The threads have ended when join returns, yet their read holds remain: a hold belongs to the
	// semaphore and not to a thread. Two holds are taken, and one is released here and one on a
	// third thread.
	std::thread([&] { env_rwsem_down_read(&s); }).join();
	std::thread([&] { env_rwsem_down_read(&s); }).join();
	EXPECT_EQ(env_rwsem_down_write_trylock(&s), -ZUQ_ERR_NO_LOCK);
	env_rwsem_up_read(&s);
	std::thread([&] { env_rwsem_up_read(&s); }).join();

	// The same for a write hold: its taker is gone, it still keeps readers out, and this thread
	// releases it.
	std::thread([&] { env_rwsem_down_write(&s); }).join();
	EXPECT_EQ(env_rwsem_down_read_trylock(&s), -ZUQ_ERR_NO_LOCK);
	env_rwsem_up_write(&s);

	// Now the other way round, taken here and released elsewhere; the read trylock after it proves
	// that the release took effect.
	EXPECT_EQ(env_rwsem_down_write_trylock(&s), 0);
	std::thread([&] { env_rwsem_up_write(&s); }).join();
	EXPECT_EQ(env_rwsem_down_read_trylock(&s), 0);
	env_rwsem_up_read(&s);
	EXPECT_EQ(env_rwsem_destroy(&s), 0);
}

TEST(EnvRwsem, WriterWaitsForReadersAndHoldsNewOnesBack)
{
	env_rwsem s;
	ASSERT_EQ(env_rwsem_init(&s), 0);
	// Two read holds, so that releasing one of them can be shown not to let the writer in.
	env_rwsem_down_read(&s);
	env_rwsem_down_read(&s);

	std::atomic<bool> writing{false}, readers_out{false};
	std::thread writer([&] {
		env_rwsem_down_write(&s);
		// Holds because `readers_out` is set before the last read hold is given up.
		EXPECT_TRUE(readers_out.load());
		writing = true;
		env_rwsem_up_write(&s);
	});

	/* Once the writer waits, a new reader is refused. */
	ASSERT_TRUE(eventually([&] {
		// A trylock that succeeds means the writer is not waiting yet. The hold must be given back
		// before the next poll, or the extra reader would keep the writer out for good.
		if (env_rwsem_down_read_trylock(&s))
			return true;
		env_rwsem_up_read(&s);
		return false;
	}));
	EXPECT_FALSE(writing.load());

	std::atomic<bool> late_reader_in{false};
	std::thread late_reader([&] {
		env_rwsem_down_read(&s);
		EXPECT_TRUE(writing.load()); /* only after the waiting writer */
		late_reader_in = true;
		env_rwsem_up_read(&s);
	});

	env_rwsem_up_read(&s);
	// One of the two read holds is left, so the writer must still be waiting.
	EXPECT_FALSE(writing.load());
	// Must come before the release below, as the writer may run and check the flag the moment the
	// last reader leaves.
	readers_out = true;
	env_rwsem_up_read(&s);

	writer.join();
	late_reader.join();
	EXPECT_TRUE(writing.load());
	EXPECT_TRUE(late_reader_in.load());
	EXPECT_EQ(env_rwsem_destroy(&s), 0);
}

/* Readers that overlap without a pause never leave the word free, yet
 * writers get in (a waiting writer holds new readers back); while anyone
 * writes nobody else is inside. Trylocks mix in on both sides. */
TEST(EnvRwsem, WritersGetInUnderSteadyReadersAndExclude)
{
	env_rwsem s;
	ASSERT_EQ(env_rwsem_init(&s), 0);

	constexpr int readers = 6, writes = 200;
	std::atomic<int> inside_read{0}, inside_write{0}, faults{0};
	std::atomic<bool> stop{false};
	std::atomic<int> written{0};

	// Each side raises its own counter before it looks at the other's, so of two checks that both
	// look before either leaves, at least one sees the other and counts a fault.
	auto check_read = [&] {
		inside_read++;
		if (inside_write.load())
			faults++;
		inside_read--;
	};
	auto check_write = [&] {
		// fetch_add returns the earlier count, so anything but 0 means a second writer is inside.
		if (inside_write.fetch_add(1) || inside_read.load())
			faults++;
		inside_write--;
	};

	std::vector<std::thread> threads;
	for (int t = 0; t < readers; t++)
		threads.emplace_back([&, t] {
			for (unsigned i = 0; !stop; i++) {
				// One round in 64 uses the trylock, shifted by `t` so that the readers do not all
				// do it in the same round. A refusal is normal and just moves on.
				if ((i + t) % 64 == 0) {
					if (env_rwsem_down_read_trylock(&s) == 0) {
						check_read();
						env_rwsem_up_read(&s);
					}
					continue;
				}
				env_rwsem_down_read(&s);
				check_read();
				env_rwsem_up_read(&s);
			}
		});
	for (int t = 0; t < 2; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < writes; i++) {
				// Writer 0 always blocks; writer 1 tries first and blocks only when refused.
				// Either way the write hold is owned from here on.
				if (!t || env_rwsem_down_write_trylock(&s))
					env_rwsem_down_write(&s);
				check_write();
				written++;
				env_rwsem_up_write(&s);
			}
		});

	// All 2 * 200 = 400 writes must land while the readers are still running, so `stop` is set
	// only afterwards. A starved writer shows up as a passed bound, and once the readers stop it
	// can finish and be joined.
	EXPECT_TRUE(eventually([&] { return written.load() == 2 * writes; }));
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(faults.load(), 0);
	EXPECT_EQ(env_rwsem_destroy(&s), 0);
}

TEST(EnvLocks, RwlockAndSpinlockExclude)
{
	env_rwlock l;
	env_spinlock sl;
	env_rwlock_init(&l);
	ASSERT_EQ(env_spinlock_init(&sl), 0);

	constexpr int threads = 8, rounds = 20000;
	// Plain longs on purpose: without exclusion, increments would get lost and the totals would
	// miss 8 * 20000 = 160000.
	long plain = 0, plain2 = 0;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&] {
			unsigned long flags = 0;
			for (int i = 0; i < rounds; i++) {
				env_rwlock_write_lock(&l);
				plain++;
				env_rwlock_write_unlock(&l);
				env_rwlock_read_lock(&l);
				(void)*(volatile long *)&plain;
				env_rwlock_read_unlock(&l);
				env_spinlock_lock_irqsave(&sl, flags);
				plain2++;
				env_spinlock_unlock_irqrestore(&sl, flags);
			}
		});
	}
	for (auto &w : workers)
		w.join();
	EXPECT_EQ(plain, (long)threads * rounds);
	EXPECT_EQ(plain2, (long)threads * rounds);
	env_rwlock_destroy(&l);
	env_spinlock_destroy(&sl);
}

/* ---- completions ---- */

TEST(EnvCompletion, CountsCompletes)
{
	env_completion c;
	env_completion_init(&c);
	// Completes are counted and not merged: two made before anyone waits let exactly the two waits
	// below through.
	env_completion_complete(&c);
	env_completion_complete(&c);
	env_completion_wait(&c); /* neither blocks */
	env_completion_wait(&c);
	env_completion_destroy(&c);
}

TEST(EnvCompletion, WaitEndsOnlyAfterCompleteFromAnotherThread)
{
	constexpr int waiters = 4;
	env_completion c;
	env_completion_init(&c);
	std::atomic<int> completed{0}, woken{0};

	std::vector<std::thread> threads;
	for (int i = 0; i < waiters; i++) {
		threads.emplace_back([&] {
			env_completion_wait(&c);
			EXPECT_GT(completed.load(), woken.load());
			woken++;
		});
	}
	for (int i = 0; i < waiters; i++) {
		// Counted before the call that can let a waiter through, so the number is never behind the
		// completes made.
		completed++;
		env_completion_complete(&c);
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(woken.load(), waiters);
	env_completion_destroy(&c);
}

namespace
{
// Global because a signal handler gets no context argument through which to reach a local.
std::atomic<int> g_signals_seen;
void count_signal(int)
{
	g_signals_seen++;
}
} // namespace

TEST(EnvCompletion, SignalDoesNotEndTheWait)
{
	struct sigaction sa = {}, old = {};
	sa.sa_handler = count_signal; /* no SA_RESTART: the wait sees EINTR */
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
	g_signals_seen = 0;

	env_completion c;
	env_completion_init(&c);
	std::atomic<bool> completed{false}, woken{false};
	std::thread waiter([&] {
		env_completion_wait(&c);
		EXPECT_TRUE(completed.load());
		woken = true;
	});
	for (int i = 0; i < 20; i++) {
		// Sent to the waiter's thread and not to the process, where any thread might handle it.
		pthread_kill(waiter.native_handle(), SIGUSR1);
		// Each signal must be seen before the next is sent: a standard signal that is already
		// pending is not queued again, so signals sent in a burst could merge into one.
		ASSERT_TRUE(eventually([&] { return g_signals_seen.load() > i; }));
	}
	EXPECT_FALSE(woken.load());
	// Set before the complete, since the waiter checks it as soon as it wakes.
	completed = true;
	env_completion_complete(&c);
	waiter.join();
	EXPECT_TRUE(woken.load());
	env_completion_destroy(&c);
	sigaction(SIGUSR1, &old, nullptr);
}

/* ---- execution contexts ---- */

TEST(EnvExecutionContext, IndexWithinTheStartUpCount)
{
	// Valid indexes run from 0 to count - 1, and the count must equal the number of processors
	// online.
	const unsigned count = env_get_execution_context_count();
	ASSERT_GT(count, 0u);
	EXPECT_EQ(count, (unsigned)sysconf(_SC_NPROCESSORS_ONLN));

	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([count] {
			for (int i = 0; i < 1000; i++) {
				// A context stays held until it is put back, so each get is paired with a put,
				// even within this short loop.
				unsigned ctx = env_get_execution_context();
				EXPECT_LT(ctx, count);
				env_put_execution_context(ctx);
			}
		});
	}
	for (auto &t : threads)
		t.join();
}

TEST(EnvExecutionContext, SameProcessorIsSerialised)
{
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	int cpu = 0;
	// Picks the first processor this process may use, as CPU 0 can be outside its affinity mask.
	// With {2, 3} allowed, `cpu` ends at 2.
	while (!CPU_ISSET(cpu, &allowed))
		cpu++;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);

	std::atomic<bool> first_holds{false}, second_in{false}, release{false};
	// The thread pins itself before it runs `body`, so both bodies ask for a context on the same
	// processor. `one` is captured by reference and has to outlive the threads.
	auto pinned = [&](std::function<void()> body) {
		return std::thread([&one, body] {
			ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
			body();
		});
	};
	std::thread first = pinned([&] {
		unsigned ctx = env_get_execution_context();
		first_holds = true;
		// Both threads share one processor, so yielding is what gives the second a chance to run
		// while the context is held.
		while (!release)
			std::this_thread::yield();
		env_put_execution_context(ctx);
	});
	ASSERT_TRUE(eventually([&] { return first_holds.load(); }));
	std::thread second = pinned([&] {
		unsigned ctx = env_get_execution_context();
		// `release` is set before the first thread puts the context back, so getting it any
		// earlier would fail here.
		EXPECT_TRUE(release.load());
		second_in = true;
		env_put_execution_context(ctx);
	});
	/* give the second thread a moment to reach the held context */
	std::this_thread::sleep_for(20ms);
	// A slow second thread also leaves this false, so the pause can miss an early entry but not
	// report one that did not happen.
	EXPECT_FALSE(second_in.load());
	release = true;
	first.join();
	second.join();
	EXPECT_TRUE(second_in.load());
}

TEST(EnvExecutionContextDeath, PutOfAContextBeyondTheArrayIsFatal)
{
	// This style starts the test program afresh for the dying child instead of only forking, which
	// is the dependable choice when threads may exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The count itself is the first index past the end. The child must die and write the message
	// to stderr.
	EXPECT_DEATH(env_put_execution_context(env_get_execution_context_count()), "BUG\n");
}

/* ---- time ---- */

TEST(EnvTime, TicksAndConversions)
{
	const uint64_t hz = env_secs_to_ticks(1);
	// Below 1000 ticks per second, hz / 1000 in the millisecond check would be 0.
	ASSERT_GE(hz, 1000u);
	// Conversions round down: one tick short of 3 seconds is still 2.
	EXPECT_EQ(env_ticks_to_secs(hz * 3 - 1), 2u);
	EXPECT_EQ(env_ticks_to_secs(env_secs_to_ticks(7)), 7u);
	EXPECT_EQ(env_ticks_to_msecs(hz), 1000u);
	// Five milliseconds plus all but one tick of the sixth: at 1000000 ticks per second that is
	// 5999 ticks, which must give 5.
	EXPECT_EQ(env_ticks_to_msecs(hz / 1000 * 5 + hz / 1000 - 1), 5u);

	uint64_t t0 = env_get_tick_count();
	env_msleep(20);
	uint64_t t1 = env_get_tick_count();
	EXPECT_GE(env_ticks_to_msecs(t1 - t0), 20u);
	for (int i = 0; i < 1000; i++) {
		uint64_t t = env_get_tick_count();
		// Equal readings are fine, but a later one must never be smaller.
		ASSERT_GE(t, t1);
		t1 = t;
	}
	env_schedule();
	env_cond_resched();
	EXPECT_EQ(env_in_interrupt(), 0);
}
