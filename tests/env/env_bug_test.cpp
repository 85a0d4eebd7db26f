/* Fatal checks and warnings. */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zuq_env.h"

namespace
{

/* file:line function: text, as the framework log writes it */
std::string at(int line, const char *func, const char *text)
{
	// The result is used as a regular expression, so the dot of the file name is escaped; func and
	// text go in unescaped and must hold no special characters.
	return std::string("env_bug_test\\.cpp:") + std::to_string(line) + " " + func + ": " + text;
}

// The offset ties the constant to the check three lines below: a line added or removed between
// them makes the expected location wrong. The other constants here work alike.
constexpr int bug_on_line = __LINE__ + 3;
void check_not_null(const void *p)
{
	ENV_BUG_ON(!p);
}

constexpr int bug_line = __LINE__ + 3;
void always_fails()
{
	ENV_BUG();
}

constexpr int warn_line = __LINE__ + 3;
void warn_if(bool cond, int value)
{
	ENV_WARN(cond, "value %d\n", value);
}

constexpr int warn_on_line = __LINE__ + 3;
void warn_on(bool cond)
{
	ENV_WARN_ON(cond);
}

// Evaluated while compiling, outside any function: a false condition has to compile to nothing.
ENV_BUILD_BUG_ON(sizeof(u64) != 8);

} // namespace

TEST(EnvBugDeath, FatalCheckLogsWhereAndAborts)
{
	// This style runs the death statement in a freshly started copy of the test program instead of
	// a bare fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(check_not_null(nullptr), at(bug_on_line, "check_not_null", "BUG\n"));
	EXPECT_DEATH(always_fails(), at(bug_line, "always_fails", "BUG\n"));
	/* a pointer is a condition too */
	int x = 0;
	EXPECT_DEATH(ENV_BUG_ON(&x), "BUG\n");
	// EXPECT_DEATH accepts any failing exit; this one requires death by SIGABRT.
	EXPECT_EXIT(ENV_BUG_ON(1), ::testing::KilledBySignal(SIGABRT), "BUG\n");
}

TEST(EnvBug, FalseConditionGoesOn)
{
	int x = 0;
	check_not_null(&x);
	ENV_BUG_ON(0);
	ENV_BUG_ON(nullptr);
	ENV_BUG_ON(x);
}

TEST(EnvWarn, LogsAndGoesOn)
{
	const struct {
		std::function<void()> op;
		std::string expected; /* regex; empty: nothing logged */
	} cases[] = {
	        {[] { warn_if(true, 42); }, at(warn_line, "warn_if", "value 42\n")},
	        {[] { warn_if(false, 42); }, ""},
	        {[] { warn_on(true); }, at(warn_on_line, "warn_on", "\n")},
	        {[] { warn_on(false); }, ""},
	};
	for (auto &c : cases) {
		::testing::internal::CaptureStderr();
		c.op();
		std::string err = ::testing::internal::GetCapturedStderr();
		// An empty pattern would match any output, so silence is compared exactly.
		if (c.expected.empty())
			EXPECT_EQ(err, "");
		else
			EXPECT_TRUE(::testing::internal::RE::PartialMatch(err, c.expected.c_str()))
			        << err;
	}
}
