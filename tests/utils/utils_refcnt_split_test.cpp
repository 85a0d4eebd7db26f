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

} // namespace
