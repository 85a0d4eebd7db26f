/* The framework stand-in's application part: options, command line, start
 * and stop, and the vhost socket directory. */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vrex/app.h"
#include "vrex/vhost.h"

// Drives option parsing, start and stop, and the vhost socket directory through their public
// calls. The parse tests hand in callbacks that record into file-level globals, so a test that
// compares those globals clears them before its call. The start tests pass a callback that signals
// the thread waiting in vrex_app_start, which is what lets that call return. The last test calls a
// function built as C, hence the C linkage here.
extern "C" int vrex_c_headers_usable(void);

namespace
{

std::vector<std::pair<int, std::string>> g_calls;
int g_usage_calls;
int g_reject; /* option character the callback rejects */

int record_arg(int ch, char *arg)
{
	// Recorded before the verdict, so a rejected option still shows up in g_calls. An option
	// without an argument may come with a null pointer, which std::string cannot be built from, so
	// it is stored as "".
	g_calls.emplace_back(ch, arg ? arg : "");
	return ch == g_reject ? -EINVAL : 0;
}

void record_usage(void)
{
	g_usage_calls++;
	// Goes to standard output, where the test captures it; puts adds the newline that the test's
	// search string ends with.
	puts(" -f <file>                 app line");
}

struct parse_case {
	std::vector<std::string> args;
	int result;
	std::vector<std::pair<int, std::string>> calls;
	const char *err; /* part of standard error, "" for none */
};

// GoogleTest finds this by argument-dependent lookup and prints the command line for a failing
// case instead of raw bytes.
void PrintTo(const parse_case &c, std::ostream *os)
{
	*os << "argv:";
	for (auto &a : c.args)
		*os << " " << a;
}

class VrexParseArgs : public ::testing::TestWithParam<parse_case>
{
};

TEST_P(VrexParseArgs, ResultsAndCallbacks)
{
	const parse_case &c = GetParam();
	std::vector<std::string> args = c.args;
	// Done before any pointer is taken: argv points into these strings, and a later insertion
	// could move them.
	args.insert(args.begin(), "prog");
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	// Keeps the C convention that argv[argc] is null; the count passed below comes from args and
	// so leaves this entry out.
	argv.push_back(nullptr);

	vrex_app_opts opts;
	vrex_app_opts_init(&opts, sizeof(opts));
	g_calls.clear();
	g_usage_calls = 0;
	g_reject = 'q';

	::testing::internal::CaptureStdout();
	::testing::internal::CaptureStderr();
	int rc = vrex_app_parse_args((int)args.size(), argv.data(), &opts, "f:S:q", nullptr,
	                             record_arg, record_usage);
	// Both captures end before the first expectation, so failure messages are not swallowed by
	// them.
	std::string out = ::testing::internal::GetCapturedStdout();
	std::string err = ::testing::internal::GetCapturedStderr();

	EXPECT_EQ(rc, c.result);
	EXPECT_EQ(g_calls, c.calls);
	if (c.result == VREX_APP_PARSE_ARGS_HELP) {
		EXPECT_EQ(g_usage_calls, 1);
		// rfind with position 0 can match only at the start, which makes this a prefix test.
		EXPECT_EQ(out.rfind("Usage: prog [options]\n", 0), 0u) << out;
		EXPECT_NE(out.find(" -h "), std::string::npos) << out;
		/* the framework's lines come before the application's */
		EXPECT_LT(out.find(" -h "), out.find(" -f <file>                 app line\n"));
	} else {
		EXPECT_EQ(g_usage_calls, 0);
		EXPECT_EQ(out, "");
	}
	// An empty c.err is found in any string, so for results other than failure the check below is
	// the one that demands silence.
	EXPECT_NE(err.find(c.err), std::string::npos) << err;
	if (c.result != VREX_APP_PARSE_ARGS_FAIL) {
		EXPECT_EQ(err, "");
	}
}

INSTANTIATE_TEST_SUITE_P(
        Table, VrexParseArgs,
        ::testing::Values(
                parse_case{{}, VREX_APP_PARSE_ARGS_SUCCESS, {}, ""},
                parse_case{{"-f", "pid"}, VREX_APP_PARSE_ARGS_SUCCESS, {{'f', "pid"}}, ""},
                parse_case{{"-fa", "-S", "dir", "-f", "b"},
                           VREX_APP_PARSE_ARGS_SUCCESS,
                           {{'f', "a"}, {'S', "dir"}, {'f', "b"}},
                           ""},
                parse_case{{"-h"}, VREX_APP_PARSE_ARGS_HELP, {}, ""},
                parse_case{{"-f", "a", "-h", "-x"}, VREX_APP_PARSE_ARGS_HELP, {{'f', "a"}}, ""},
                parse_case{{"-x"}, VREX_APP_PARSE_ARGS_FAIL, {}, "invalid option -- 'x'"},
                parse_case{{"-f"}, VREX_APP_PARSE_ARGS_FAIL, {}, "requires an argument -- 'f'"},
                parse_case{{"-q"}, VREX_APP_PARSE_ARGS_FAIL, {{'q', ""}}, "-q: Invalid argument"},
                parse_case{{"-f", "a", "extra"},
                           VREX_APP_PARSE_ARGS_FAIL,
                           {{'f', "a"}},
                           "unexpected argument 'extra'"},
                parse_case{{"--help"}, VREX_APP_PARSE_ARGS_FAIL, {}, "option"},
                parse_case{{"--", "-f", "a"}, VREX_APP_PARSE_ARGS_FAIL, {}, "unexpected argument"},
                parse_case{{"-f", "a", "--"}, VREX_APP_PARSE_ARGS_SUCCESS, {{'f', "a"}}, ""}));

TEST(VrexParseArgsMisc, ReservedOptionAndRejectingCallback)
{
	char prog[] = "prog", opt[] = "-S", arg[] = "/nowhere";
	char *argv[] = {prog, opt, arg, nullptr};
	vrex_app_opts opts;
	vrex_app_opts_init(&opts, sizeof(opts));

	::testing::internal::CaptureStderr();
	// The arguments themselves are fine here; the "h" in the application's option string is what
	// gets refused.
	EXPECT_EQ(vrex_app_parse_args(3, argv, &opts, "hS:", nullptr, record_arg, nullptr),
	          VREX_APP_PARSE_ARGS_FAIL);
	EXPECT_NE(::testing::internal::GetCapturedStderr().find("-h is reserved"),
	          std::string::npos);

	/* a callback's negative errno names the reason */
	::testing::internal::CaptureStderr();
	EXPECT_EQ(vrex_app_parse_args(
	                  3, argv, &opts, "S:", nullptr,
	                  [](int, char *a) { return vrex_vhost_set_socket_path(a); }, nullptr),
	          VREX_APP_PARSE_ARGS_FAIL);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
	          "prog: -S /nowhere: No such file or directory\n"
	          "Try 'prog -h' for more information.\n");

	/* without a callback an application option cannot be taken */
	::testing::internal::CaptureStderr();
	EXPECT_EQ(vrex_app_parse_args(3, argv, &opts, "S:", nullptr, nullptr, nullptr),
	          VREX_APP_PARSE_ARGS_FAIL);
	::testing::internal::GetCapturedStderr();
}

TEST(VrexParseArgsMisc, LongOptionsReachTheCallback)
{
	// With a null flag, getopt_long reports the last member, so --pid arrives as 'f', just like
	// the short option. The all-zero entry ends the table.
	static const struct option long_opts[] = {{"pid", required_argument, nullptr, 'f'},
	                                          {nullptr, 0, nullptr, 0}};
	char prog[] = "prog", opt[] = "--pid=/run/x";
	char *argv[] = {prog, opt, nullptr};
	vrex_app_opts opts;
	vrex_app_opts_init(&opts, sizeof(opts));
	g_calls.clear();
	EXPECT_EQ(vrex_app_parse_args(2, argv, &opts, "f:", long_opts, record_arg, nullptr),
	          VREX_APP_PARSE_ARGS_SUCCESS);
	EXPECT_EQ(g_calls, (std::vector<std::pair<int, std::string>>{{'f', "/run/x"}}));
}

TEST(VrexAppOpts, InitFillsDefaultsWithinTheGivenSize)
{
	vrex_app_opts opts;
	// Filling with ones first tells a field that init wrote from one it left alone.
	memset(&opts, 0xff, sizeof(opts));
	vrex_app_opts_init(&opts, sizeof(opts));
	EXPECT_EQ(opts.opts_size, sizeof(opts));
	ASSERT_NE(opts.name, nullptr);
	EXPECT_STREQ(opts.name, "vrex");

	/* a record that knows only its size field */
	memset(&opts, 0xff, sizeof(opts));
	// The size covers only opts_size, so name must keep its fill and read back as UINTPTR_MAX.
	vrex_app_opts_init(&opts, sizeof(opts.opts_size));
	EXPECT_EQ(opts.opts_size, sizeof(opts.opts_size));
	EXPECT_EQ((uintptr_t)opts.name, UINTPTR_MAX);
	// Passes by returning: a null record must be tolerated.
	vrex_app_opts_init(nullptr, sizeof(opts));
}

/* ---- start and stop ---- */

struct start_state {
	pthread_t starter;
	std::atomic<int> calls{0};
	std::atomic<bool> other_thread{false};
	int sig;
};

// Runs as the start callback on a thread other than the starter, so the signal has to be directed
// at the starter explicitly.
void started(void *arg)
{
	auto *s = static_cast<start_state *>(arg);
	s->calls++;
	s->other_thread = !pthread_equal(pthread_self(), s->starter);
	/* the stop request, aimed at the thread that waits for it */
	pthread_kill(s->starter, s->sig);
}

class VrexAppStart : public ::testing::TestWithParam<int>
{
};

TEST_P(VrexAppStart, CallsStartOnceAndStopsOnSignal)
{
	vrex_app_opts opts;
	vrex_app_opts_init(&opts, sizeof(opts));
	opts.name = "test_app";

	// The second round shows that start works again after fini; each round has its own state, so
	// the count is 1 both times.
	for (int run = 0; run < 2; run++) {
		start_state s;
		s.starter = pthread_self();
		s.sig = GetParam();
		EXPECT_EQ(vrex_app_start(&opts, started, &s), 0);
		EXPECT_EQ(s.calls.load(), 1);
		EXPECT_TRUE(s.other_thread.load());
		vrex_app_fini();
	}

	/* the stop signals are ours again afterwards */
	sigset_t mask;
	// With a null set this changes nothing and just reads the current mask.
	pthread_sigmask(SIG_BLOCK, nullptr, &mask);
	EXPECT_FALSE(sigismember(&mask, SIGINT));
	EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Signals, VrexAppStart, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return info.param == SIGINT ? "int" : "term"; });

/* ---- vhost socket directory ---- */

TEST(VrexVhost, SocketPathMustBeAnExistingDirectory)
{
	namespace fs = std::filesystem;
	// A writable array, because mkdtemp replaces the X's in place.
	char tmpl[] = "/tmp/vrex_vhost_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const fs::path dir = tmpl;
	const std::string file = dir / "file", link = dir / "link";
	// The temporary stream closes at the end of the statement, so the file exists before the cases
	// run.
	std::ofstream(file) << "x";
	fs::create_directory_symlink(dir, link);
	// Longer than Linux's PATH_MAX of 4096.
	const std::string too_long(5000, 'a');

	const struct {
		const char *path;
		int result;
	} cases[] = {
	        {tmpl, 0},
	        {link.c_str(), 0}, /* a link to a directory is a directory */
	        {file.c_str(), -ENOTDIR},
	        {"/nonexistent/dir", -ENOENT},
	        {"", -EINVAL},
	        {nullptr, -EINVAL},
	        {too_long.c_str(), -ENAMETOOLONG},
	};
	for (auto &c : cases) {
		// Starts each case from a known path; otherwise a refused path would be compared with
		// whatever the case before it had set.
		ASSERT_EQ(vrex_vhost_set_socket_path("/"), 0);
		EXPECT_EQ(vrex_vhost_set_socket_path(c.path), c.result)
		        << (c.path ? c.path : "NULL");
		/* a refused path leaves the previous one */
		EXPECT_STREQ(vrex_vhost_get_socket_path(), c.result ? "/" : c.path);
	}
	// Removes the link itself without following it, so its pointing back at this directory does no
	// harm. The last case is a refused one, so the path left set is "/" and not the deleted
	// directory.
	fs::remove_all(dir);
}

TEST(VrexHeaders, UsableFromC)
{
	// Gives 1 only if init, called from C, recorded the full size and set a name.
	EXPECT_EQ(vrex_c_headers_usable(), 1);
}

} // namespace
