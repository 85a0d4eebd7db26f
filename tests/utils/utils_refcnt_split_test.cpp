#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "utils/utils_refcnt_split.h"

namespace
{

struct Fired {
	std::atomic<int> calls{0};
	struct zuq_refcnt_split *rc = nullptr;
	int count_seen = -1;
};

void on_zero(void *priv)
{
	auto *f = (Fired *)priv;

	f->count_seen = zuq_refcnt_split_count(f->rc);
	f->calls.fetch_add(1);
}

class RefcntSplit : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		memset(rc.get(), 0, sizeof(*rc));
		fired.rc = rc.get();
	}

	std::unique_ptr<zuq_refcnt_split> rc{new zuq_refcnt_split};
	Fired fired;
};

TEST_F(RefcntSplit, ZeroFilledCounterIsOpenAndFreezesNest)
{
	EXPECT_FALSE(zuq_refcnt_split_frozen(rc.get()));
	EXPECT_TRUE(zuq_refcnt_split_inc(rc.get()));
	zuq_refcnt_split_freeze(rc.get());
	zuq_refcnt_split_freeze(rc.get());
	EXPECT_FALSE(zuq_refcnt_split_inc(rc.get()));
	EXPECT_EQ(zuq_refcnt_split_count(rc.get()), 1);

	zuq_refcnt_split_unfreeze(rc.get());
	EXPECT_FALSE(zuq_refcnt_split_inc(rc.get()));
	zuq_refcnt_split_unfreeze(rc.get());
	EXPECT_TRUE(zuq_refcnt_split_inc(rc.get()));
	EXPECT_EQ(zuq_refcnt_split_count(rc.get()), 2);
}

TEST_F(RefcntSplit, CallbackOnDrainedCounterFiresBeforeRegistrationReturns)
{
	zuq_refcnt_split_freeze(rc.get());
	zuq_refcnt_split_register_zero_cb(rc.get(), on_zero, &fired);

	EXPECT_EQ(fired.calls.load(), 1);
	EXPECT_EQ(fired.count_seen, 0);
}

/* References taken on one thread and dropped on others leave slots that
 * are not 0 one by one: only their sum reaching 0 fires, once. */
TEST_F(RefcntSplit, ReferencesDroppedOnOtherThreadsFireOnceAtTheLast)
{
	constexpr int refs = 6;

	for (int i = 0; i < refs; i++)
		ASSERT_TRUE(zuq_refcnt_split_inc(rc.get()));
	zuq_refcnt_split_freeze(rc.get());
	zuq_refcnt_split_register_zero_cb(rc.get(), on_zero, &fired);

	for (int i = 0; i < refs; i++) {
		EXPECT_EQ(fired.calls.load(), 0) << "after " << i << " drops";
		std::thread([&] { zuq_refcnt_split_dec(rc.get()); }).join();
	}
	EXPECT_EQ(fired.calls.load(), 1);
	EXPECT_EQ(fired.count_seen, 0);

	zuq_refcnt_split_unfreeze(rc.get());
	EXPECT_TRUE(zuq_refcnt_split_inc(rc.get()));
	zuq_refcnt_split_dec(rc.get());
	EXPECT_EQ(fired.calls.load(), 1);
}

TEST_F(RefcntSplit, MisuseIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_refcnt_split_unfreeze(rc.get()), "BUG");
	EXPECT_DEATH(zuq_refcnt_split_register_zero_cb(rc.get(), on_zero, &fired), "BUG");

	ASSERT_TRUE(zuq_refcnt_split_inc(rc.get()));
	zuq_refcnt_split_freeze(rc.get());
	zuq_refcnt_split_register_zero_cb(rc.get(), on_zero, &fired);
	EXPECT_DEATH(zuq_refcnt_split_register_zero_cb(rc.get(), on_zero, &fired), "BUG");
	/* Open again, the callback could fire on a stale sum. */
	EXPECT_DEATH(zuq_refcnt_split_unfreeze(rc.get()), "BUG");
	zuq_refcnt_split_dec(rc.get());
	EXPECT_EQ(fired.calls.load(), 1);
}

/* Users take references on several threads and hand each to another
 * thread to drop, while a drainer freezes, arms, waits for the callback
 * and unfreezes, over and over. A reference granted after a drain
 * completed, a second call, a missed call or references held at the
 * callback all fail the test. */
TEST(RefcntSplitStress, DrainsRacingUsersFireExactlyOnce)
{
#if defined(__SANITIZE_THREAD__)
	constexpr int kRounds = 3000;
#else
	constexpr int kRounds = 20000;
#endif
	constexpr int kPairs = 3;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

	struct Drain {
		std::atomic<int> calls{0};
		std::atomic<bool> drained{false};
		std::atomic<int> *holding = nullptr;
		std::atomic<int> held_at_zero{0};
	};
	/* One reference in flight from a taker to its dropper. */
	struct Handoff {
		std::atomic<int> pending{0};
		std::atomic<bool> taker_done{false};
	};

	std::unique_ptr<zuq_refcnt_split> rc(new zuq_refcnt_split);
	std::unique_ptr<Drain[]> drains(new Drain[kRounds]);
	std::unique_ptr<Handoff[]> handoffs(new Handoff[kPairs]);
	std::atomic<int> holding{0}, violations{0}, granted{0}, refused{0};
	std::atomic<bool> stop{false};
	std::atomic<Drain *> current{nullptr};

	zuq_refcnt_split_init(rc.get());

	auto on_drained = [](void *priv) {
		auto *d = (Drain *)priv;

		d->held_at_zero.store(d->holding->load());
		d->drained.store(true);
		d->calls.fetch_add(1);
	};

	std::atomic<int> started{0};
	auto taker = [&](Handoff &h) {
		started++;
		while (!stop.load()) {
			if (h.pending.load() > 8) {
				std::this_thread::yield();
				continue;
			}
			if (!zuq_refcnt_split_inc(rc.get())) {
				refused++;
				continue;
			}
			holding++;
			Drain *d = current.load();
			if (d && d->drained.load())
				violations++;
			granted++;
			h.pending++;
		}
		h.taker_done = true;
	};
	auto dropper = [&](Handoff &h) {
		started++;
		/* Until the taker has handed over its last reference. */
		while (!h.taker_done.load() || h.pending.load()) {
			if (!h.pending.load()) {
				std::this_thread::yield();
				continue;
			}
			h.pending--;
			holding--;
			zuq_refcnt_split_dec(rc.get());
		}
	};

	std::vector<std::thread> users;
	for (int i = 0; i < kPairs; i++) {
		users.emplace_back(taker, std::ref(handoffs[i]));
		users.emplace_back(dropper, std::ref(handoffs[i]));
	}
	while (started.load() < 2 * kPairs)
		std::this_thread::yield();

	int rounds = 0;
	const auto hard_deadline = deadline + std::chrono::seconds(20);
	auto more = [&] {
		auto now = std::chrono::steady_clock::now();
		return now < deadline ||
		       ((!granted.load() || !refused.load()) && now < hard_deadline);
	};
	for (; rounds < kRounds && more(); rounds++) {
		Drain &d = drains[rounds];
		d.holding = &holding;
		current.store(&d);

		zuq_refcnt_split_freeze(rc.get());
		zuq_refcnt_split_register_zero_cb(rc.get(), on_drained, &d);
		auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!d.drained.load() && std::chrono::steady_clock::now() < limit)
			std::this_thread::yield();
		ASSERT_TRUE(d.drained.load()) << "callback missed in round " << rounds;

		/* Kept frozen until some taker has met a freeze: on a busy
		 * machine the rounds may otherwise all pass between two takes. */
		auto meet = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
		while (!refused.load() && std::chrono::steady_clock::now() < meet)
			std::this_thread::yield();

		current.store(nullptr);
		zuq_refcnt_split_unfreeze(rc.get());
	}

	stop = true;
	for (auto &t : users)
		t.join();

	for (int i = 0; i < rounds; i++) {
		EXPECT_EQ(drains[i].calls.load(), 1) << "round " << i;
		EXPECT_EQ(drains[i].held_at_zero.load(), 0) << "round " << i;
	}
	EXPECT_EQ(violations.load(), 0);
	EXPECT_EQ(zuq_refcnt_split_count(rc.get()), 0);
	EXPECT_FALSE(zuq_refcnt_split_frozen(rc.get()));
	EXPECT_GT(rounds, 0);
	EXPECT_GT(granted.load(), 0);
	EXPECT_GT(refused.load(), 0);
}

/* The slot this thread takes and drops on. */
int own_slot()
{
	zuq_refcnt_split probe;
	zuq_refcnt_split_init(&probe);
	EXPECT_TRUE(zuq_refcnt_split_inc(&probe));
	for (int i = 0; i < ZUQ_REFCNT_SPLIT_SLOTS; i++) {
		if (env_atomic_read(&probe.slot[i].count))
			return i;
	}
	return -1;
}

/* A freeze with no callback (a core removal, a detach) ends while a drop
 * made during it still sums the slots; references taken after it, on a
 * slot the sum has passed, and dropped on one it has not reached yet make
 * that sum fall below the count. Nobody waits for 0 then: the drop must
 * neither stop the process nor fire anything. */
TEST(RefcntSplitStress, AFreezeWithNoCallbackEndingDuringADropsSumIsHarmless)
{
	std::unique_ptr<zuq_refcnt_split> rc(new zuq_refcnt_split);
	std::atomic<bool> stop{false}, taker_done{false};
	std::atomic<int> pending{0}, ready{0}, slots[3] = {-1, -1, -1};
	std::atomic<int> role[3] = {-1, -1, -1};

	zuq_refcnt_split_init(rc.get());

	/* The thread on the lowest slot takes, the one on the highest drops
	 * what it took, the third drops its own references under freezes. */
	auto worker = [&](int i) {
		slots[i] = own_slot();
		ready++;
		while (role[i].load() < 0)
			std::this_thread::yield();
		switch (role[i].load()) {
		case 0:
			while (!stop.load()) {
				if (pending.load() < 4 && zuq_refcnt_split_inc(rc.get()))
					pending++;
			}
			taker_done = true;
			break;
		case 1:
			while (!taker_done.load() || pending.load()) {
				if (pending.load()) {
					pending--;
					zuq_refcnt_split_dec(rc.get());
				}
			}
			break;
		case 2:
			while (!stop.load()) {
				if (zuq_refcnt_split_inc(rc.get()))
					zuq_refcnt_split_dec(rc.get());
			}
			break;
		}
	};

	std::vector<std::thread> threads;
	for (int i = 0; i < 3; i++)
		threads.emplace_back(worker, i);
	while (ready.load() < 3)
		std::this_thread::yield();
	int low = 0, high = 0;
	for (int i = 1; i < 3; i++) {
		low = slots[i] < slots[low] ? i : low;
		high = slots[i] > slots[high] ? i : high;
	}
	ASSERT_NE(low, high);
	for (int i = 0; i < 3; i++)
		role[i] = i == low ? 0 : i == high ? 1 : 2;

	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (std::chrono::steady_clock::now() < deadline) {
		zuq_refcnt_split_freeze(rc.get());
		for (int spin = 0; spin < 200; spin++)
			std::atomic_signal_fence(std::memory_order_seq_cst);
		zuq_refcnt_split_unfreeze(rc.get());
	}
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(zuq_refcnt_split_count(rc.get()), 0);
}

} // namespace
