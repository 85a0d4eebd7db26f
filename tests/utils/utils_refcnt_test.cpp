#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "utils/utils_refcnt.h"

namespace
{

struct Fired {
	std::atomic<int> calls{0};
	struct zuq_refcnt *rc = nullptr;
	int count_seen = -1;
};

void on_zero(void *priv)
{
	auto *f = (Fired *)priv;

	f->count_seen = env_atomic_read(&f->rc->counter);
	f->calls.fetch_add(1);
}

class Refcnt : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		memset(&rc, 0, sizeof(rc));
		fired.rc = &rc;
	}

	struct zuq_refcnt rc;
	Fired fired;
};

TEST_F(Refcnt, ZeroFilledCounterIsOpen)
{
	EXPECT_FALSE(zuq_refcnt_frozen(&rc));
	EXPECT_EQ(zuq_refcnt_inc(&rc), 1);
	EXPECT_EQ(zuq_refcnt_inc(&rc), 2);
	EXPECT_EQ(zuq_refcnt_dec(&rc), 1);
	EXPECT_EQ(zuq_refcnt_dec(&rc), 0);
}

TEST_F(Refcnt, InitResetsAllButPriv)
{
	int token;

	env_atomic_set(&rc.counter, 5);
	env_atomic_set(&rc.freeze, 2);
	env_atomic_set(&rc.callback, 1);
	rc.cb = on_zero;
	rc.priv = &token;
	zuq_refcnt_init(&rc);

	EXPECT_EQ(env_atomic_read(&rc.counter), 0);
	EXPECT_EQ(env_atomic_read(&rc.freeze), 0);
	EXPECT_EQ(env_atomic_read(&rc.callback), 0);
	EXPECT_EQ(rc.cb, nullptr);
	EXPECT_EQ(rc.priv, &token);
}

TEST_F(Refcnt, FrozenCounterRefusesUntilEveryFreezeIsUndone)
{
	EXPECT_EQ(zuq_refcnt_inc(&rc), 1);
	zuq_refcnt_freeze(&rc);
	zuq_refcnt_freeze(&rc);
	EXPECT_EQ(zuq_refcnt_inc(&rc), 0);
	EXPECT_EQ(env_atomic_read(&rc.counter), 1);

	zuq_refcnt_unfreeze(&rc);
	EXPECT_TRUE(zuq_refcnt_frozen(&rc));
	EXPECT_EQ(zuq_refcnt_inc(&rc), 0);

	zuq_refcnt_unfreeze(&rc);
	EXPECT_FALSE(zuq_refcnt_frozen(&rc));
	EXPECT_EQ(zuq_refcnt_inc(&rc), 2);
}

TEST_F(Refcnt, CallbackOnDrainedCounterFiresOnceBeforeRegistrationReturns)
{
	zuq_refcnt_freeze(&rc);
	zuq_refcnt_register_zero_cb(&rc, on_zero, &fired);

	EXPECT_EQ(fired.calls.load(), 1);
	EXPECT_EQ(fired.count_seen, 0);
	EXPECT_EQ(env_atomic_read(&rc.callback), 0);
	EXPECT_EQ(env_atomic_read(&rc.counter), 0);
}

TEST_F(Refcnt, CallbackFiresOnceAtTheLastDecrement)
{
	zuq_refcnt_inc(&rc);
	zuq_refcnt_inc(&rc);
	zuq_refcnt_freeze(&rc);
	zuq_refcnt_register_zero_cb(&rc, on_zero, &fired);
	EXPECT_EQ(fired.calls.load(), 0);

	EXPECT_EQ(zuq_refcnt_dec(&rc), 1);
	EXPECT_EQ(fired.calls.load(), 0);
	EXPECT_EQ(zuq_refcnt_dec(&rc), 0);
	EXPECT_EQ(fired.calls.load(), 1);

	/* the count touching 0 again does not fire a consumed callback */
	zuq_refcnt_unfreeze(&rc);
	EXPECT_EQ(zuq_refcnt_inc(&rc), 1);
	EXPECT_EQ(zuq_refcnt_dec(&rc), 0);
	EXPECT_EQ(fired.calls.load(), 1);
}

TEST_F(Refcnt, UnfreezeNeitherFiresNorCancelsAnArmedCallback)
{
	zuq_refcnt_inc(&rc);
	zuq_refcnt_freeze(&rc);
	zuq_refcnt_register_zero_cb(&rc, on_zero, &fired);
	zuq_refcnt_unfreeze(&rc);
	EXPECT_EQ(fired.calls.load(), 0);
	EXPECT_EQ(env_atomic_read(&rc.callback), 1);

	EXPECT_EQ(zuq_refcnt_inc(&rc), 2);
	zuq_refcnt_dec(&rc);
	EXPECT_EQ(fired.calls.load(), 0);
	zuq_refcnt_dec(&rc);
	EXPECT_EQ(fired.calls.load(), 1);
}

TEST_F(Refcnt, CounterCanBeArmedAgainAfterItFired)
{
	Fired second;
	second.rc = &rc;

	zuq_refcnt_freeze(&rc);
	zuq_refcnt_register_zero_cb(&rc, on_zero, &fired);
	zuq_refcnt_register_zero_cb(&rc, on_zero, &second);
	EXPECT_EQ(fired.calls.load(), 1);
	EXPECT_EQ(second.calls.load(), 1);
}

TEST_F(Refcnt, MisuseIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_refcnt_dec(&rc), "BUG");
	EXPECT_DEATH(zuq_refcnt_unfreeze(&rc), "BUG");
	EXPECT_DEATH(zuq_refcnt_register_zero_cb(&rc, on_zero, &fired), "BUG");

	zuq_refcnt_inc(&rc);
	zuq_refcnt_freeze(&rc);
	zuq_refcnt_register_zero_cb(&rc, on_zero, &fired);
	EXPECT_DEATH(zuq_refcnt_register_zero_cb(&rc, on_zero, &fired), "BUG");
	zuq_refcnt_dec(&rc);
}

/* Users take and drop references on several threads while a drainer
 * freezes, arms, waits for the callback and unfreezes, over and over. A
 * reference granted after a drain completed, a second call, a missed call
 * or a negative count all fail the test. */
TEST(RefcntStress, DrainsRacingUsersFireExactlyOnce)
{
#if defined(__SANITIZE_THREAD__)
	constexpr int kRounds = 5000;
#else
	constexpr int kRounds = 20000;
#endif
	constexpr int kUsers = 6;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

	struct Drain {
		std::atomic<int> calls{0};
		std::atomic<bool> drained{false};
		std::atomic<int> *holding = nullptr;
		std::atomic<int> held_at_zero{0};
	};

	struct zuq_refcnt rc;
	std::unique_ptr<Drain[]> drains(new Drain[kRounds]);
	std::atomic<int> holding{0}, violations{0}, granted{0}, refused{0};
	std::atomic<bool> stop{false};
	/* the round in progress, for the users' check */
	std::atomic<Drain *> current{nullptr};

	zuq_refcnt_init(&rc);

	auto on_drained = [](void *priv) {
		auto *d = (Drain *)priv;

		/* at 0 nobody holds a granted reference */
		d->held_at_zero.store(d->holding->load());
		d->drained.store(true);
		d->calls.fetch_add(1);
	};

	std::atomic<int> started{0};
	auto user = [&] {
		started++;
		while (!stop.load()) {
			if (!zuq_refcnt_inc(&rc)) {
				refused++;
				continue;
			}
			holding++;
			Drain *d = current.load();
			if (d && d->drained.load())
				violations++;
			granted++;
			holding--;
			zuq_refcnt_dec(&rc);
		}
	};

	std::vector<std::thread> users;
	for (int i = 0; i < kUsers; i++)
		users.emplace_back(user);

	/* The drains must race with running users, not with threads not yet up. */
	while (started.load() < kUsers)
		std::this_thread::yield();

	int rounds = 0;
	/* Past the deadline, go on (bounded) until both outcomes were seen: on a
	 * loaded machine the users may barely have run. */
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

		zuq_refcnt_freeze(&rc);
		zuq_refcnt_register_zero_cb(&rc, on_drained, &d);
		auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!d.drained.load() && std::chrono::steady_clock::now() < limit)
			std::this_thread::yield();
		ASSERT_TRUE(d.drained.load()) << "callback missed in round " << rounds;

		/* users admitted after the unfreeze must not see this drain */
		current.store(nullptr);
		zuq_refcnt_unfreeze(&rc);
	}

	stop = true;
	for (auto &t : users)
		t.join();

	for (int i = 0; i < rounds; i++) {
		EXPECT_EQ(drains[i].calls.load(), 1) << "round " << i;
		EXPECT_EQ(drains[i].held_at_zero.load(), 0) << "round " << i;
	}
	EXPECT_EQ(violations.load(), 0);
	EXPECT_EQ(env_atomic_read(&rc.counter), 0);
	EXPECT_EQ(env_atomic_read(&rc.callback), 0);
	EXPECT_FALSE(zuq_refcnt_frozen(&rc));
	EXPECT_GT(rounds, 0);
	EXPECT_GT(granted.load(), 0);
	EXPECT_GT(refused.load(), 0);
}

TEST_F(Refcnt, TryIncTakesOrRefusesLikeInc)
{
	EXPECT_EQ(zuq_refcnt_try_inc(&rc), 1);
	EXPECT_EQ(zuq_refcnt_try_inc(&rc), 2);
	zuq_refcnt_freeze(&rc);
	EXPECT_EQ(zuq_refcnt_try_inc(&rc), 0);
	EXPECT_EQ(env_atomic_read(&rc.counter), 2);
}

/* A freeze that lands between a take's increment and its re-check: the
 * take reports -1 and leaves its increment for the taker's own put (for a
 * cache, the put that frees it when it is the last). A thread that freezes
 * and unfreezes without pause makes the overtaking frequent. */
TEST(RefcntStress, OvertakenTryIncLeavesItsIncrementToTheCaller)
{
	zuq_refcnt rc;
	std::atomic<bool> stop{false};
	int overtaken = 0, refused = 0, taken = 0;

	zuq_refcnt_init(&rc);
	std::thread toggler([&] {
		while (!stop.load()) {
			zuq_refcnt_freeze(&rc);
			zuq_refcnt_unfreeze(&rc);
		}
	});

	/* The window is a few instructions wide: on a loaded machine the two
	 * threads may interleave rarely, so the bound is generous and the loop
	 * ends as soon as both outcomes were seen. */
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while ((overtaken < 1 || taken < 1) && std::chrono::steady_clock::now() < deadline) {
		int ret = zuq_refcnt_try_inc(&rc);

		if (ret == 0) {
			refused++;
			ASSERT_EQ(env_atomic_read(&rc.counter), 0);
			continue;
		}
		ASSERT_EQ(env_atomic_read(&rc.counter), 1) << "the increment is the caller's";
		overtaken += ret < 0;
		taken += ret > 0;
		ASSERT_EQ(zuq_refcnt_dec(&rc), 0);
	}
	stop = true;
	toggler.join();

	EXPECT_GT(overtaken, 0);
	EXPECT_GT(taken, 0);
}

} // namespace
