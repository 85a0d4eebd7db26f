/* The launcher, run as the built executable. */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the built vrex_tgt executable as a child process and judges it by exit status, captured
// output and the files it leaves. The Launcher fixture makes a temporary directory per test, and a
// launcher object spawns the child there with stdout and stderr redirected into two files in it. A
// test then waits either for the exit or for a sign of readiness, such as the pid file or the
// memzone dump, before it signals the child. The parameterized suites send tables of bad
// arguments, signals, pid file failures and MEMZONE_DUMP values along that same path.
extern char **environ;

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto bound = 20s; /* generous: sanitizer builds start slowly */

const char help_lines[] =
        " -f <file>                 pidfile save pid to file under given path\n"
        " -S <path>                 directory where to create vhost sockets (default: pwd)\n";

std::string slurp(const fs::path &p)
{
	std::ifstream f(p, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

/* One run of vrex_tgt in a directory of its own, its output in files there. */
class launcher
{
      public:
	launcher(const fs::path &dir, const std::vector<std::string> &args,
	         std::optional<std::string> memzone_dump = std::nullopt)
	    : out_(dir / "stdout"), err_(dir / "stderr")
	{
		std::vector<std::string> env;
		// An inherited MEMZONE_DUMP is dropped, so nullopt means unset in the child whatever the
		// test's own environment holds. The 13 characters compared include the '=', so a longer
		// name with this prefix is kept.
		for (char **e = environ; *e; e++)
			if (strncmp(*e, "MEMZONE_DUMP=", 13))
				env.emplace_back(*e);
		if (memzone_dump)
			env.push_back("MEMZONE_DUMP=" + *memzone_dump);

		std::vector<std::string> argv_s = {VREX_TGT_PATH};
		argv_s.insert(argv_s.end(), args.begin(), args.end());
		// These vectors only point into argv_s and env, so both must be complete first: a later
		// push_back could move the strings and leave dangling pointers.
		std::vector<char *> argv, envp;
		for (auto &a : argv_s)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);

		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
		                                 0644);
		posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
		                                 0644);
		posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
		int rc = posix_spawn(&pid_, VREX_TGT_PATH, &fa, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&fa);
		// posix_spawn returns the error number instead of setting errno, hence strerror(rc).
		// ASSERT macros cannot be used in a constructor, so a failure is recorded here and pid_
		// becomes -1, which exited() treats as already ended.
		EXPECT_EQ(rc, 0) << strerror(rc);
		if (rc)
			pid_ = -1;
	}

	~launcher()
	{
		// A set status_ means the pid was reaped and may belong to another process by now, so it
		// must not be signalled. Otherwise the child is killed and reaped here, before TearDown
		// removes the directory it runs in.
		if (pid_ > 0 && !status_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}

	pid_t pid() const { return pid_; }

	/* Waits, within the bound, until `ready` holds; false if it exits first. */
	template <typename Pred> bool wait_for(Pred ready)
	{
		auto end = std::chrono::steady_clock::now() + bound;
		// The condition is tested before the exit, so one that already holds counts even if the
		// child has ended since.
		while (!ready()) {
			if (exited() || std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::sleep_for(2ms);
		}
		return true;
	}

	/* Waits until the pid file holds this run's pid and a newline. */
	bool wait_for_pid_file(const fs::path &p)
	{
		// The whole content is compared, so an empty or half-written file does not match and
		// polling goes on.
		const std::string line = std::to_string(pid_) + "\n";
		return wait_for([&] { return slurp(p) == line; });
	}

	/* Exit status, or -1 after a signal or when it does not end in time. */
	int wait_exit()
	{
		auto end = std::chrono::steady_clock::now() + bound;
		while (!exited()) {
			// After a timeout the child is still running; the destructor kills it.
			if (std::chrono::steady_clock::now() > end) {
				ADD_FAILURE() << "vrex_tgt did not end";
				return -1;
			}
			std::this_thread::sleep_for(2ms);
		}
		return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
	}

	// Call it after a successful wait_for, which shows that the child was spawned and has come far
	// enough for the signal to test an orderly stop.
	int stop(int sig)
	{
		EXPECT_EQ(kill(pid_, sig), 0);
		return wait_exit();
	}

	std::string out() const { return slurp(out_); }
	std::string err() const { return slurp(err_); }

      private:
	// Polls without blocking. waitpid hands out a child's status once, so it is kept in status_
	// for later calls and for the destructor.
	bool exited()
	{
		if (status_)
			return true;
		int st;
		// With WNOHANG, waitpid returns 0 while the child runs, which gives false here. A failed
		// spawn gives true, so wait_for gives up at once.
		if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_)
			return pid_ <= 0;
		status_ = st;
		return true;
	}

	pid_t pid_ = -1;
	std::optional<int> status_;
	fs::path out_, err_;
};

class Launcher : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so this has to be a writable array, not a
		// pointer to a literal.
		char tmpl[] = "/tmp/vrex_tgt_test_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { fs::remove_all(dir); }

	/* Files the run left in its directory, besides its output. */
	std::vector<std::string> files_left()
	{
		std::vector<std::string> names;
		for (auto &e : fs::directory_iterator(dir)) {
			auto n = e.path().filename().string();
			if (n != "stdout" && n != "stderr")
				names.push_back(n);
		}
		// Directory iteration has no defined order; sorting lets callers compare with a fixed
		// list.
		std::sort(names.begin(), names.end());
		return names;
	}

	fs::path dir;
};

std::string pid_line(pid_t pid)
{
	return std::to_string(pid) + "\n";
}

} // namespace

TEST_F(Launcher, HelpPrintsTheLauncherLinesAndStartsNothing)
{
	// The empty third argument sets MEMZONE_DUMP, which makes a started run print its memzones.
	// That gives the check for a missing dump below its meaning.
	launcher l(dir, {"-f", "pid", "-h"}, "");
	EXPECT_EQ(l.wait_exit(), 0);
	std::string out = l.out();
	EXPECT_NE(out.find(std::string("\n") + help_lines), std::string::npos) << out;
	EXPECT_EQ(out.find("memzones"), std::string::npos);
	EXPECT_EQ(l.err(), "");
	EXPECT_TRUE(files_left().empty());
}

// `what` becomes the test's name suffix, so it must be unique in the table and made of letters,
// digits and underscores. `err` needs to be only a part of stderr.
struct bad_case {
	const char *what;
	std::vector<std::string> args;
	const char *err;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const bad_case &c, std::ostream *os)
{
	*os << c.what;
}

class LauncherBadCommandLine : public Launcher, public ::testing::WithParamInterface<bad_case>
{
};

TEST_P(LauncherBadCommandLine, ExitsTwoAndStartsNothing)
{
	const bad_case &c = GetParam();
	// Serves the socket_path_a_file case but is made for each case, so files_left() must return
	// exactly this name; a "pid" entry would show that the run got too far.
	std::ofstream(dir / "regular") << "x";
	std::vector<std::string> args = {"-f", "pid"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	launcher l(dir, args, "");
	EXPECT_EQ(l.wait_exit(), 2);
	EXPECT_EQ(files_left(), std::vector<std::string>{"regular"});
	EXPECT_EQ(l.out(), "") << "no dump: nothing was started";
	EXPECT_NE(l.err().find(c.err), std::string::npos) << l.err();
}

INSTANTIATE_TEST_SUITE_P(
        Table, LauncherBadCommandLine,
        ::testing::Values(
                bad_case{"unknown", {"-x"}, "invalid option -- 'x'"},
                bad_case{"missing_argument", {"-S"}, "requires an argument -- 'S'"},
                bad_case{"stray_argument", {"extra"}, "unexpected argument 'extra'"},
                bad_case{"long_option", {"--pid=x"}, "'-'"},
                bad_case{"socket_path_missing",
                         {"-S", "nowhere"},
                         "-S nowhere: No such file or directory"},
                bad_case{"socket_path_a_file", {"-S", "regular"}, "-S regular: Not a directory"}),
        [](const auto &info) { return info.param.what; });

class LauncherStops : public Launcher, public ::testing::WithParamInterface<int>
{
};

TEST_P(LauncherStops, WritesThePidOnceUpAndStopsWithZero)
{
	// MEMZONE_DUMP is left unset here, so stdout must stay empty through start and stop.
	launcher l(dir, {"-f", "pid", "-S", dir.string()});
	ASSERT_TRUE(l.wait_for_pid_file(dir / "pid")) << l.err();
	EXPECT_EQ(slurp(dir / "pid"), pid_line(l.pid()));
	EXPECT_EQ(l.stop(GetParam()), 0) << l.err();
	EXPECT_EQ(slurp(dir / "pid"), pid_line(l.pid())) << "left in place";
	EXPECT_EQ(l.out(), "");
	EXPECT_EQ(l.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherStops, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGINT ? "int" : "term"; });

TEST_F(Launcher, LastPidFileWinsAndOldContentIsReplaced)
{
	// The old content is longer than a pid line, so overwriting without truncation would leave a
	// tail behind and fail the comparison.
	std::ofstream(dir / "b") << "123456789\nstale content that is longer\n";
	launcher l(dir, {"-f", "a", "-f", "b"});
	ASSERT_TRUE(l.wait_for_pid_file(dir / "b")) << l.err();
	EXPECT_EQ(l.stop(SIGTERM), 0);
	EXPECT_EQ(slurp(dir / "b"), pid_line(l.pid()));
	EXPECT_EQ(files_left(), std::vector<std::string>{"b"});
}

TEST_F(Launcher, NoOptionsRunsWithoutPidFile)
{
	launcher l(dir, {}, "");
	// With no pid file to wait for, the dump on stdout serves as the sign that the run is up.
	ASSERT_TRUE(l.wait_for([&] { return l.out().find("memzones:") != std::string::npos; }));
	EXPECT_EQ(l.stop(SIGTERM), 0);
	EXPECT_TRUE(files_left().empty());
}

struct pid_failure_case {
	const char *what;
	const char *path; /* inside the test's directory */
	int err;
};

void PrintTo(const pid_failure_case &c, std::ostream *os)
{
	*os << c.what;
}

class LauncherPidFileFails : public Launcher, public ::testing::WithParamInterface<pid_failure_case>
{
};

TEST_P(LauncherPidFileFails, PrintsWhyAndExitsOne)
{
	const pid_failure_case &c = GetParam();
	std::ofstream(dir / "target") << "keep";
	// The link points at an existing file, so following it would succeed and overwrite "keep".
	// ELOOP and the unchanged target together show that it was not followed.
	fs::create_symlink(dir / "target", dir / "link");
	fs::create_directory(dir / "subdir");
	const std::string path = (dir / c.path).string();

	launcher l(dir, {"-f", path}, "");
	EXPECT_EQ(l.wait_exit(), 1);
	EXPECT_EQ(l.err(), "Couldn't create pid file '" + path + "': " + strerror(c.err) + "\n");
	/* the framework was up: the dump would follow the pid file, it never came */
	EXPECT_EQ(l.out(), "");
	EXPECT_EQ(slurp(dir / "target"), "keep");
}

INSTANTIATE_TEST_SUITE_P(Table, LauncherPidFileFails,
                         ::testing::Values(pid_failure_case{"missing_directory", "missing/pid",
                                                            ENOENT},
                                           pid_failure_case{"symbolic_link", "link", ELOOP},
                                           pid_failure_case{"directory", "subdir", EISDIR}),
                         [](const auto &info) { return info.param.what; });

TEST_F(Launcher, PidFileOnAFullDeviceIsReported)
{
	if (!fs::exists("/dev/full"))
		GTEST_SKIP() << "no /dev/full";
	// /dev/full can be opened but fails writes with ENOSPC, so this covers an error after the
	// open, unlike the table above.
	launcher l(dir, {"-f", "/dev/full"});
	EXPECT_EQ(l.wait_exit(), 1);
	EXPECT_EQ(l.err(),
	          std::string("Couldn't create pid file '/dev/full': ") + strerror(ENOSPC) + "\n");
}

struct dump_case {
	const char *what;
	std::optional<std::string> value;
	bool dumps;
};

void PrintTo(const dump_case &c, std::ostream *os)
{
	*os << c.what;
}

class LauncherMemzoneDump : public Launcher, public ::testing::WithParamInterface<dump_case>
{
};

TEST_P(LauncherMemzoneDump, DumpsWhenSetEvenEmpty)
{
	const dump_case &c = GetParam();
	launcher l(dir, {"-f", "pid"}, c.value);
	ASSERT_TRUE(l.wait_for_pid_file(dir / "pid")) << l.err();
	EXPECT_EQ(l.stop(SIGTERM), 0);
	std::string out = l.out();
	// rfind with position 0 can match only at the start, so this is a prefix test. Comparing it
	// with c.dumps checks both the presence and the absence of the dump.
	EXPECT_EQ(out.rfind("memzones: ", 0) == 0, c.dumps) << out;
	if (!c.dumps) {
		EXPECT_EQ(out, "");
	}
}

INSTANTIATE_TEST_SUITE_P(Table, LauncherMemzoneDump,
                         ::testing::Values(dump_case{"unset", std::nullopt, false},
                                           dump_case{"empty", "", true},
                                           dump_case{"set", "1", true}),
                         [](const auto &info) { return info.param.what; });
