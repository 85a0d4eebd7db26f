/* Pipelines: scripted step tables run through the management queue, one
 * step per queue run, finishing exactly once. */
#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_cache.h"
#include "utils/utils_pipeline.h"

namespace
{

using test::engine_cache;
using test::engine_cache_options;

/* What the steps did, in order; the pipeline's private area points here. */
struct script {
	// Every step, predicate and finish appends here, so one comparison of this vector checks both
	// what ran and in what order.
	std::vector<std::string> log;
	int finishes = 0;
	// INT_MIN stands for "finish has not run"; 0 would look like a successful finish.
	int finish_error = INT_MIN;
	// No table here hands 0 to step_int, so the default makes no step fail.
	int fail_at = 0; /* the step number that finishes with fail_error */
	int fail_error = 0;
	// Counted after the failure check in step_int, so the failing step is left out and finish
	// undoes only completed ones.
	int steps_done = 0;
	bool destroy_in_finish = true;
};

// Holds a pointer rather than the script itself: finish destroys the pipeline, and the tests read
// the log after that.
struct pl_priv {
	script *s;
};

script *of(void *priv)
{
	return static_cast<pl_priv *>(priv)->s;
}

void step_int(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	script *s = of(priv);
	int v = zuq_pipeline_arg_get_int(arg);

	s->log.push_back("int:" + std::to_string(v));
	// A failing step returns here, before steps_done grows and before "queued" is logged.
	if (v == s->fail_at)
		ZUQ_PL_FINISH_RET(pipeline, s->fail_error);
	s->steps_done++;
	// If next ran the following step inline, the log would read "int:1", "int:10" instead of
	// "int:1", "queued".
	zuq_pipeline_next(pipeline);
	/* The next step has not run inside that call. */
	s->log.push_back("queued");
}

void step_ptr(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	of(priv)->log.push_back(std::string("ptr:") + static_cast<const char *>(arg->val.p));
	ZUQ_PL_NEXT_RET(pipeline);
}

void step_none(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	// The "?" exposes a step entered with an argument of another type, such as one left over from
	// the for-each before it.
	of(priv)->log.push_back(arg->type == zuq_pipeline_arg_none ? "none" : "?");
	// With error 0 this goes on to the next step, so the log continues after "none".
	ZUQ_PL_NEXT_ON_SUCCESS_RET(pipeline, 0);
}

bool pred_false(zuq_pipeline_t, void *priv, zuq_pipeline_arg_t)
{
	// Logging from the predicate shows in which queue run the condition was evaluated, even when
	// its step is skipped.
	of(priv)->log.push_back("pred:false");
	return false;
}

bool pred_true(zuq_pipeline_t, void *priv, zuq_pipeline_arg_t)
{
	of(priv)->log.push_back("pred:true");
	return true;
}

void finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	// Fetched before the destroy at the end, because priv belongs to the pipeline while the script
	// belongs to the test.
	script *s = of(priv);

	s->finishes++;
	s->finish_error = error;
	s->log.push_back("finish:" + std::to_string(error));
	/* Rolls back what the steps did, as an operation's finish does. */
	if (error) {
		// Newest first: with steps_done at 2 this logs "undo:2", then "undo:1".
		for (int i = s->steps_done; i > 0; i--)
			s->log.push_back("undo:" + std::to_string(i));
	}
	if (s->destroy_in_finish)
		zuq_pipeline_destroy(pipeline);
}

// The for-each macro gets no length; the terminator entry is what ends the list.
struct zuq_pipeline_arg three_args[] = {
        ZUQ_PL_ARG_INT(10),
        ZUQ_PL_ARG_INT(20),
        ZUQ_PL_ARG_INT(30),
        ZUQ_PL_ARG_TERMINATOR(),
};

// With the terminator in first place there is no argument to run for, so step_int is never called
// from this list.
struct zuq_pipeline_arg no_args[] = {
        ZUQ_PL_ARG_TERMINATOR(),
};

char hello[] = "hello";

// Takes ten queue runs: one for the first step, three for the first for-each, one for the pointer
// step, three for the second for-each, one for step_none, and one that meets the false condition
// and the terminator.
const struct zuq_pipeline_properties scripted = {
        .priv_size = sizeof(pl_priv),
        .finish = finish,
        .steps =
                {
                        ZUQ_PL_STEP_ARG_INT(step_int, 1),
                        ZUQ_PL_STEP_FOREACH(step_int, three_args),
                        ZUQ_PL_STEP_FOREACH(step_int, no_args),
                        ZUQ_PL_STEP_COND_ARG_INT(pred_false, step_int, 99),
                        ZUQ_PL_STEP_COND_ARG_PTR(pred_true, step_ptr, hello),
                        ZUQ_PL_STEP_FOREACH(step_int, three_args),
                        ZUQ_PL_STEP(step_none),
                        ZUQ_PL_STEP_COND(pred_false, step_none),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

// Returns a pipeline that is created but not started; the caller picks zuq_pipeline_next or
// zuq_pipeline_finish. The script must be attached before either, since steps and finish all go
// through priv->s, and it must outlive the last run.
zuq_pipeline_t start(engine_cache &ec, const zuq_pipeline_properties *props, script &s)
{
	zuq_pipeline_t pipeline = nullptr;

	EXPECT_EQ(zuq_pipeline_create(&pipeline, ec.cache, props), 0);
	static_cast<pl_priv *>(zuq_pipeline_get_priv(pipeline))->s = &s;
	return pipeline;
}

engine_cache_options sync_host()
{
	engine_cache_options o;
	/* A host that runs kick_sync pushes at once must still not see a
	 * step run inside the call that queued it. */
	o.run_sync = true;
	return o;
}

TEST(Pipeline, ScriptedTableOneStepPerQueueRun)
{
	engine_cache ec(sync_host());
	script s;
	cache_bdev::pump_queue &mngt = ec.pump_of(ec.mngt_queue);

	zuq_pipeline_t pipeline = start(ec, &scripted, s);
	zuq_pipeline_next(pipeline);
	// Starting only queues: nothing has been logged, and one request waits on the management
	// queue.
	EXPECT_TRUE(s.log.empty());
	EXPECT_EQ(zuq_queue_pending_io(ec.mngt_queue), 1u);

	/* What each queue run adds to the log. */
	const std::vector<std::vector<std::string>> runs = {
	        {"int:1", "queued"},
	        {"int:10", "queued"},
	        {"int:20", "queued"},
	        {"int:30", "queued"},
	        /* The empty for-each and the false condition take no run. */
	        {"pred:false", "pred:true", "ptr:hello"},
	        /* The next for-each starts from its first argument again. */
	        {"int:10", "queued"},
	        {"int:20", "queued"},
	        {"int:30", "queued"},
	        {"none"},
	        {"pred:false", "finish:0"},
	};
	// Grows with each run, so the whole log is compared every time and a step that ran too early
	// fails at the run where it appeared.
	std::vector<std::string> expected;
	for (size_t i = 0; i < runs.size(); i++) {
		SCOPED_TRACE(i);
		ASSERT_TRUE(mngt.run_one());
		expected.insert(expected.end(), runs[i].begin(), runs[i].end());
		EXPECT_EQ(s.log, expected);
	}

	// Nothing may be queued after the finish.
	EXPECT_FALSE(mngt.run_one());
	EXPECT_EQ(s.finishes, 1);
	// The host would have honoured sync kicks, so 0 shows that none was asked for. The ten
	// ordinary kicks are the start plus one from each of the nine runs before the finishing one.
	EXPECT_EQ(mngt.counters.sync_kicks.load(), 0u);
	EXPECT_EQ(mngt.counters.kicks.load(), runs.size());
}

// The arguments equal the step numbers, so fail_at names a step directly.
const struct zuq_pipeline_properties four_steps = {
        .priv_size = sizeof(pl_priv),
        .finish = finish,
        .steps =
                {
                        ZUQ_PL_STEP_ARG_INT(step_int, 1),
                        ZUQ_PL_STEP_ARG_INT(step_int, 2),
                        ZUQ_PL_STEP_ARG_INT(step_int, 3),
                        ZUQ_PL_STEP_ARG_INT(step_int, 4),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

TEST(Pipeline, ErrorSkipsTheRestAndRollsBack)
{
	engine_cache ec;
	script s;

	// Steps 1 and 2 complete and step 3 fails, hence two undo lines and no trace of step 4.
	s.fail_at = 3;
	s.fail_error = -ZUQ_ERR_IO;
	zuq_pipeline_next(start(ec, &four_steps, s));
	ec.pump_all();

	EXPECT_EQ(s.finishes, 1);
	EXPECT_EQ(s.finish_error, -ZUQ_ERR_IO);
	EXPECT_EQ(s.log, (std::vector<std::string>{"int:1", "queued", "int:2", "queued", "int:3",
	                                           "finish:" + std::to_string(-ZUQ_ERR_IO),
	                                           "undo:2", "undo:1"}));
}

TEST(Pipeline, FinishBeforeAnyStep)
{
	engine_cache ec;
	script s;

	// Finishing goes through the queue as well: the callback has not run when this returns. The
	// error arrives unchanged, and with steps_done at 0 there is nothing to undo.
	zuq_pipeline_finish(start(ec, &four_steps, s), -5);
	EXPECT_EQ(s.finishes, 0);
	ec.pump_all();

	EXPECT_EQ(s.log, (std::vector<std::string>{"finish:-5"}));
}

const struct zuq_pipeline_properties only_terminator = {
        .priv_size = sizeof(pl_priv),
        .finish = finish,
        .steps = {ZUQ_PL_STEP_TERMINATOR()},
};

TEST(Pipeline, TerminatorOnlyFinishesOnTheFirstRun)
{
	engine_cache ec;
	script s;

	zuq_pipeline_next(start(ec, &only_terminator, s));
	// Even a table without steps takes one queue run, which meets the terminator and finishes with
	// 0.
	EXPECT_EQ(ec.pump_of(ec.mngt_queue).run(), 1u);

	EXPECT_EQ(s.log, (std::vector<std::string>{"finish:0"}));
}

TEST(Pipeline, PrivateArea)
{
	engine_cache ec;
	static const struct zuq_pipeline_properties none = {
	        .priv_size = 0, .finish = finish, .steps = {ZUQ_PL_STEP_TERMINATOR()}};
	static const struct zuq_pipeline_properties big = {
	        .priv_size = 100, .finish = finish, .steps = {ZUQ_PL_STEP_TERMINATOR()}};
	zuq_pipeline_t p1, p2;
	int mine;

	ASSERT_EQ(zuq_pipeline_create(&p1, ec.cache, &none), 0);
	EXPECT_EQ(zuq_pipeline_get_priv(p1), nullptr);
	// The address is only compared. finish would read it as a pl_priv, so this pipeline must not
	// be run.
	zuq_pipeline_set_priv(p1, &mine);
	EXPECT_EQ(zuq_pipeline_get_priv(p1), &mine);

	ASSERT_EQ(zuq_pipeline_create(&p2, ec.cache, &big), 0);
	auto *area = static_cast<uint8_t *>(zuq_pipeline_get_priv(p2));
	ASSERT_NE(area, nullptr);
	// The area has to start on a 64-byte boundary and be zero over all 100 requested bytes.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 64, 0u);
	EXPECT_TRUE(test::all_zero(area, 100));

	/* Never started: destroyed without a finish. */
	zuq_pipeline_destroy(p1);
	zuq_pipeline_destroy(p2);
}

TEST(Pipeline, RefusedWithoutAManagementQueue)
{
	engine_cache_options o;
	o.mngt_queue = false;
	engine_cache ec(o);
	zuq_pipeline_t pipeline = nullptr;

	// Refusal happens at creation and leaves the output pointer as it was.
	EXPECT_EQ(zuq_pipeline_create(&pipeline, ec.cache, &four_steps), -ZUQ_ERR_INVAL);
	EXPECT_EQ(pipeline, nullptr);
}

TEST(Pipeline, CreationFailuresLeaveNothing)
{
	engine_cache ec;
	zuq_pipeline_t pipeline = nullptr;
	const test::zone_usage before = test::zone_usage_now();

	/* The pipeline's memory. */
	test::alloc_fault_arm(1);
	EXPECT_EQ(zuq_pipeline_create(&pipeline, ec.cache, &four_steps), -ZUQ_ERR_NO_MEM);
	test::alloc_fault_disarm();
	EXPECT_EQ(test::zone_usage_now(), before);

	/* Its request: the one-line requests are all taken. */
	std::vector<struct zuq_request *> held;
	// Draining the requests lets creation get its memory and then fail on the request, so it has
	// to give the memory back.
	while (struct zuq_request *r = zuq_req_new(ec.mngt_queue, nullptr, 0, 0, ZUQ_READ))
		held.push_back(r);
	EXPECT_EQ(zuq_pipeline_create(&pipeline, ec.cache, &four_steps), -ZUQ_ERR_NO_MEM);
	// Returned before usage is compared, so only something creation itself left behind could make
	// a difference.
	for (auto *r : held)
		zuq_req_put(r);
	EXPECT_EQ(test::zone_usage_now(), before);
	EXPECT_EQ(pipeline, nullptr);
}

TEST(PipelineDeathTest, IntegerOfAnArgumentThatIsNone)
{
	// This style re-executes the test binary for each death check instead of only forking.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct zuq_pipeline_arg p = ZUQ_PL_ARG_PTR(hello);
	struct zuq_pipeline_arg n = ZUQ_PL_ARG_NONE();
	struct zuq_pipeline_arg i = ZUQ_PL_ARG_INT(-4);

	// A negative integer comes back intact, while pointer and empty arguments abort with a message
	// containing "BUG".
	EXPECT_EQ(zuq_pipeline_arg_get_int(&i), -4);
	EXPECT_DEATH(zuq_pipeline_arg_get_int(&p), "BUG");
	EXPECT_DEATH(zuq_pipeline_arg_get_int(&n), "BUG");
}

} // namespace
