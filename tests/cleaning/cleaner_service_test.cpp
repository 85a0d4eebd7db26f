/* The policy table, its guarded hooks and the host's cleaner runs. */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cleaning/cleaning_ops.h"
#include "cleaning/cleaning_priv.h"
#include "engine_cache.h"
#include "zuq/zuq_cleaner.h"
#include "zuq/zuq_mngt.h"
#include "zuq_queue_priv.h"

namespace
{

using namespace test;

// Filled by the completion of a cleaner run. The queue has to be set before the first run, since
// end() reads its reference count.
struct run_result {
	int calls = 0;
	uint32_t interval = 0;
	/* What the host could see when its completion ran. */
	bool locked = false;
	int queue_refs = 0;
	zuq_queue_t queue = nullptr;

	static void end(zuq_cleaner_t cleaner, uint32_t interval)
	{
		auto *r = static_cast<run_result *>(zuq_cleaner_get_priv(cleaner));
		r->calls++;
		r->interval = interval;
		// Lock and reference count are sampled inside the completion; reading them after the run
		// could not tell whether they were released before or after it.
		r->locked = zuq_mngt_cache_is_locked(zuq_cleaner_get_cache(cleaner));
		r->queue_refs = env_atomic_read(&r->queue->ref_count);
	}
};

// Hooks run_result up as the cleaner's private data and completion, with the NOP policy, so a test
// can call run() and read the outcome from res straight away.
class CleanerService : public ::testing::Test
{
      protected:
	CleanerService()
	{
		res.queue = c.queue();
		zuq_cleaner_set_priv(&c.cache->cleaner, &res);
		zuq_cleaner_set_cmpl(&c.cache->cleaner, run_result::end);
		__set_cleaning_policy(c.cache, zuq_cleaning_nop);
	}

	int queue_refs() { return env_atomic_read(&c.queue()->ref_count); }
	int cache_refs() { return env_atomic_read(&c.cache->refcnt.cache.counter); }

	void run()
	{
		// Only the call count is reset; the other fields keep the previous run's values until the
		// completion overwrites them.
		res.calls = 0;
		zuq_cleaner_run(&c.cache->cleaner, c.queue());
	}

	engine_cache c{engine_cache_options{.metadata_frozen = false}};
	run_result res;
};

// NOP has no parameters, so setting or getting one is refused, while initialising and adding a
// core count as successful. Recovery must still call its completion, or its caller would wait for
// ever.
TEST_F(CleanerService, NamesAndSlotlessOperationsOfNop)
{
	EXPECT_STREQ(zuq_cleaning_get_name(zuq_cleaning_nop), "nop");
	EXPECT_STREQ(zuq_cleaning_get_name(zuq_cleaning_alru), "alru");
	EXPECT_STREQ(zuq_cleaning_get_name(zuq_cleaning_acp), "acp");

	// A starting value other than 0 shows that the refused get left the output alone.
	uint32_t value = 7;
	EXPECT_EQ(zuq_cleaning_set_param(c.cache, zuq_cleaning_nop, 0, 1), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_cleaning_get_param(c.cache, zuq_cleaning_nop, 0, &value), -ZUQ_ERR_INVAL);
	EXPECT_EQ(value, 7u);
	EXPECT_EQ(zuq_cleaning_initialize(c.cache, zuq_cleaning_nop, 1), 0);
	EXPECT_EQ(zuq_cleaning_add_core(c.cache, 0), 0);

	struct rec {
		int calls = 0;
		// INT_MIN tells a completion that never ran from one that reported 0.
		int error = INT_MIN;
	} r;
	zuq_cleaning_recovery(
	        c.cache, zuq_cleaning_nop,
	        [](void *priv, int error) {
		        auto *r = static_cast<rec *>(priv);
		        r->calls++;
		        r->error = error;
	        },
	        &r);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
}

// While the cleaner's counter is frozen, the dispatch answers in place of the policy: the add-core
// hook with an error, the run with a retry interval.
TEST_F(CleanerService, FrozenHooksStayOutOfThePolicy)
{
	zuq_refcnt_freeze(&c.cache->cleaner.refcnt);

	EXPECT_EQ(zuq_cleaning_add_core(c.cache, 0), -1000005);
	/* NOP would say "no further run"; frozen, the dispatch answers. */
	run();
	EXPECT_EQ(res.calls, 1);
	// NOP itself would give 0xffffffff, so 1000 proves that the policy was not reached.
	EXPECT_EQ(res.interval, 1000u);
	EXPECT_FALSE(res.locked);

	zuq_refcnt_unfreeze(&c.cache->cleaner.refcnt);
	// The refused calls must not leave a reference behind on the counter.
	EXPECT_EQ(env_atomic_read(&c.cache->cleaner.refcnt.counter), 0);
}

TEST_F(CleanerService, NopReleasesLockAndQueueBeforeTheHostHearsNoFurtherRun)
{
	// Taken before the run, so the checks below can show that the queue and cache references it
	// took were given back.
	const int queue_before = queue_refs(), cache_before = cache_refs();

	run();
	ASSERT_EQ(res.calls, 1);
	EXPECT_EQ(res.interval, 0xffffffffu);
	EXPECT_FALSE(res.locked);
	// This is the count seen inside the completion, so the run had put its queue reference before
	// it called the host.
	EXPECT_EQ(res.queue_refs, queue_before);
	EXPECT_EQ(cache_refs(), cache_before);
	EXPECT_EQ(c.cache->cleaner.io_queue, nullptr);
	EXPECT_EQ(env_atomic_read(&c.cache->cleaner.refcnt.counter), 0);
}

/* Each refusal: 1000 ms, the lock and the queue as they were. */
struct refusal_case {
	const char *name;
	// Brings the cache into the state that must refuse a run; undo has to reverse all of it,
	// because the test ends with a run that must succeed.
	void (*arrange)(engine_cache &c);
	void (*undo)(engine_cache &c);
	// What the completion should see of the management lock: true where arrange itself took it,
	// false where the run may have taken it and must have released it.
	bool lock_held_by_other;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const refusal_case &c, std::ostream *os)
{
	*os << c.name;
}

void read_lock(engine_cache &c)
{
	ASSERT_EQ(zuq_mngt_cache_read_trylock(c.cache), 0);
}

void read_unlock(engine_cache &c)
{
	zuq_mngt_cache_read_unlock(c.cache);
}

const refusal_case refusals[] = {
        {.name = "NotRunning",
         .arrange = [](engine_cache &c) { c.set_state(zuq_cache_state_running, false); },
         .undo = [](engine_cache &c) { c.set_state(zuq_cache_state_running, true); },
         .lock_held_by_other = false},
        {.name = "LockHeldForReading",
         .arrange = read_lock,
         .undo = read_unlock,
         .lock_held_by_other = true},
        {.name = "LockHeldForWriting",
         .arrange = [](engine_cache &c) { ASSERT_EQ(zuq_mngt_cache_trylock(c.cache), 0); },
         .undo = [](engine_cache &c) { zuq_mngt_cache_unlock(c.cache); },
         .lock_held_by_other = true},
        {.name = "Standby",
         .arrange = [](engine_cache &c) { c.set_state(zuq_cache_state_standby, true); },
         .undo = [](engine_cache &c) { c.set_state(zuq_cache_state_standby, false); },
         .lock_held_by_other = false},
        /* Stopping: the try-lock refuses the cache. */
        {.name = "Stopping",
         .arrange = [](engine_cache &c) { c.set_state(zuq_cache_state_stopping, true); },
         .undo = [](engine_cache &c) { c.set_state(zuq_cache_state_stopping, false); },
         .lock_held_by_other = false},
        /* Incomplete, and the only dirty core is absent. */
        {.name = "IncompleteWithoutOpenedDirtyCore",
         .arrange =
                 [](engine_cache &c) {
	                 c.set_state(zuq_cache_state_incomplete, true);
	                 // The dirty count alone would make the run worthwhile; with the core closed
	                 // there is nowhere to write the data.
	                 env_atomic_set(&c.core(0)->runtime_meta->dirty_clines, 3);
	                 c.core(0)->opened = 0;
                 },
         .undo =
                 [](engine_cache &c) {
	                 c.set_state(zuq_cache_state_incomplete, false);
	                 env_atomic_set(&c.core(0)->runtime_meta->dirty_clines, 0);
	                 c.core(0)->opened = 1;
                 },
         .lock_held_by_other = false},
};

// Uses WithParamInterface because CleanerService already derives from ::testing::Test, and
// TestWithParam would bring in a second copy of that base.
class CleanerRunRefusal : public CleanerService, public ::testing::WithParamInterface<refusal_case>
{
};

TEST_P(CleanerRunRefusal, EndsWithOneSecondAndTouchesNothing)
{
	const refusal_case &t = GetParam();
	const int queue_before = queue_refs(), cache_before = cache_refs();

	t.arrange(c);
	// Read again after arrange, since a lock taken there may hold a cache reference of its own;
	// the refused run is measured against this value, and cache_before is used once undo has run.
	const int cache_arranged = cache_refs();
	run();
	EXPECT_EQ(res.calls, 1);
	EXPECT_EQ(res.interval, 1000u);
	EXPECT_EQ(res.locked, t.lock_held_by_other);
	EXPECT_EQ(res.queue_refs, queue_before);
	EXPECT_EQ(cache_refs(), cache_arranged);
	EXPECT_EQ(c.cache->cleaner.io_queue, nullptr);
	t.undo(c);
	EXPECT_FALSE(zuq_mngt_cache_is_locked(c.cache));
	EXPECT_EQ(cache_refs(), cache_before);

	/* Nothing is left behind: the next run reaches the policy. */
	run();
	// 0xffffffff is NOP's own answer, so this run got past the checks that refused the one before.
	EXPECT_EQ(res.interval, 0xffffffffu);
}

INSTANTIATE_TEST_SUITE_P(Table, CleanerRunRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the IncompleteWithoutOpenedDirtyCore case: one dirty line on a core that is
// open is enough for the run to reach the policy.
TEST_F(CleanerService, IncompleteCacheWithAnOpenedDirtyCoreIsCleaned)
{
	c.set_state(zuq_cache_state_incomplete, true);
	env_atomic_set(&c.core(0)->runtime_meta->dirty_clines, 1);
	run();
	EXPECT_EQ(res.interval, 0xffffffffu);
	env_atomic_set(&c.core(0)->runtime_meta->dirty_clines, 0);
}

// Changes one condition at a time and restores it before the next, so each answer depends on a
// single change.
TEST_F(CleanerService, DirtyQueries)
{
	EXPECT_FALSE(zuq_mngt_cache_is_dirty(c.cache));
	EXPECT_FALSE(zuq_mngt_core_is_dirty(c.core(0)));

	env_atomic_set(&c.core(0)->runtime_meta->dirty_clines, 1);
	EXPECT_TRUE(zuq_mngt_core_is_dirty(c.core(0)));
	EXPECT_TRUE(zuq_mngt_cache_is_dirty(c.cache));

	/* A standby copy's counters are not its own dirty data. */
	c.set_state(zuq_cache_state_standby, true);
	EXPECT_FALSE(zuq_mngt_core_is_dirty(c.core(0)));
	EXPECT_FALSE(zuq_mngt_cache_is_dirty(c.cache));
	c.set_state(zuq_cache_state_standby, false);

	/* Only added cores count. */
	c.core(0)->added = 0;
	EXPECT_FALSE(zuq_mngt_cache_is_dirty(c.cache));
	c.core(0)->added = 1;
	env_atomic_set(&c.core(0)->runtime_meta->dirty_clines, 0);
}

TEST_F(CleanerService, ParameterRangeMessage)
{
	// The macro returns from the function it is used in when the value is out of range, so it
	// needs a function of its own that returns int.
	struct checker {
		static int set(zuq_cache_t cache, uint32_t v)
		{
			ZUQ_CLEANING_CHECK_PARAM(cache, v, 1, 3600, "stale_buffer_time");
			return 0;
		}
	};

	c.host.log.clear();
	// Both ends of the range are accepted, and the first value beyond each, 0 and 3601, is
	// refused.
	EXPECT_EQ(checker::set(c.cache, 1), 0);
	EXPECT_EQ(checker::set(c.cache, 3600), 0);
	EXPECT_EQ(checker::set(c.cache, 0), -ZUQ_ERR_INVAL);
	EXPECT_EQ(checker::set(c.cache, 3601), -ZUQ_ERR_INVAL);
	// Two lines are expected, one for each refused value.
	EXPECT_EQ(c.host.count_lines("cache1: Refusing setting flush parameters because parameter "
	                             "stale_buffer_time is not within range of <1-3600>\n"),
	          2);
}

using CleanerServiceDeath = CleanerService;

// EXPECT_DEATH runs its statement in a child process, so the aborts leave this process and its
// cache as they were; the output must contain BUG.
TEST_F(CleanerServiceDeath, BadHandlesAndPolicyIdsAreFatal)
{
	EXPECT_DEATH(zuq_cleaner_run(nullptr, c.queue()), "BUG");
	EXPECT_DEATH(zuq_cleaner_run(&c.cache->cleaner, nullptr), "BUG");
	EXPECT_DEATH(zuq_cleaner_get_priv(nullptr), "BUG");
	EXPECT_DEATH(zuq_cleaner_set_priv(nullptr, nullptr), "BUG");
	EXPECT_DEATH(zuq_cleaner_get_cache(nullptr), "BUG");
	EXPECT_DEATH(zuq_cleaning_setup(c.cache, zuq_cleaning_max), "BUG");
	EXPECT_DEATH(zuq_cleaning_get_param(c.cache, (zuq_cleaning_t)7, 0, nullptr), "BUG");
	// Set in the parent so that the child inherits the bad policy id, and put back afterwards
	// because the fixture still has to tear the cache down.
	c.cache->cleaner.policy = zuq_cleaning_max;
	EXPECT_DEATH(zuq_cleaning_set_hot_cache_line(c.cache, 0), "BUG");
	c.cache->cleaner.policy = zuq_cleaning_nop;
}

} // namespace
