/*
 * Parses a command line with getopt_long and runs one application callback on a separate thread
 * until SIGINT or SIGTERM arrives. The starting thread waits for the signal itself, then sets a
 * stop flag under the lock of the single global record and joins the other thread. That record
 * moves from idle to running to stopped, and vrex_app_fini must bring it back to idle before
 * another start is accepted.
 */
#include "vrex/app.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

namespace
{

/* The framework's own options, parsed together with the application's. */
constexpr char framework_opts[] = "h";
constexpr char default_name[] = "vrex";

enum class app_state { idle, running, stopped };

struct app {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	app_state state = app_state::idle;
	bool stop = false;
	vrex_app_start_fn start_fn = nullptr;
	void *arg = nullptr;
};

app g_app;

void framework_usage(const char *prog, vrex_app_usage_fn usage_cb)
{
	printf("Usage: %s [options]\n\noptions:\n", prog);
	puts(" -h                        show this usage");
	if (usage_cb)
		usage_cb();
}

void bad_command_line(const char *prog)
{
	fprintf(stderr, "Try '%s -h' for more information.\n", prog);
}

// Runs the start callback first, then sleeps until the stop flag is set. A callback that is still
// running when a signal arrives therefore delays the shutdown until it returns.
void *framework_thread(void *)
{
	if (g_app.start_fn)
		g_app.start_fn(g_app.arg);

	pthread_mutex_lock(&g_app.lock);
	while (!g_app.stop)
		pthread_cond_wait(&g_app.cond, &g_app.lock);
	pthread_mutex_unlock(&g_app.lock);
	return nullptr;
}

} // namespace

extern "C" {

void vrex_app_opts_init(struct vrex_app_opts *opts, size_t opts_size)
{
	if (!opts)
		return;
	/* An application built against a shorter record gets only what it knows of. */
	size_t n = opts_size < sizeof(*opts) ? opts_size : sizeof(*opts);
	memset(opts, 0, n);
	// A field is set only when it fits whole in the caller's record. With 8-byte sizes and
	// pointers, an opts_size of 8 fills the size field and leaves name untouched.
	if (n >= offsetof(vrex_app_opts, opts_size) + sizeof(opts->opts_size))
		opts->opts_size = opts_size;
	if (n >= offsetof(vrex_app_opts, name) + sizeof(opts->name))
		opts->name = default_name;
}

int vrex_app_parse_args(int argc, char **argv, struct vrex_app_opts *opts, const char *getopt_str,
                        const struct option *long_opts, vrex_app_parse_arg_fn parse_cb,
                        vrex_app_usage_fn usage_cb)
{
	const char *prog = argc > 0 && argv && argv[0] ? argv[0]
	                   : opts && opts->name        ? opts->name
	                                               : default_name;

	if (!getopt_str)
		getopt_str = "";
	/* Our own prefix decides the parsing mode. */
	while (*getopt_str == '+' || *getopt_str == '-' || *getopt_str == ':')
		getopt_str++;
	// Colons only mark arguments, so they are skipped; an application's own 'h' would clash with
	// the help option and is refused.
	for (const char *c = getopt_str; *c; c++) {
		if (*c != ':' && strchr(framework_opts, *c)) {
			fprintf(stderr, "%s: option -%c is reserved by the framework\n", prog, *c);
			return VREX_APP_PARSE_ARGS_FAIL;
		}
	}
	/* '+': stop at the first non-option; ':': report a missing argument as ':'. */
	char optstr[256];
	// For example, "c:v" becomes "+:c:vh". The buffer takes up to 252 application characters
	// beside the prefix, the 'h' and the terminator; longer strings are refused rather than cut.
	int len = snprintf(optstr, sizeof(optstr), "+:%s%s", getopt_str, framework_opts);
	if (len < 0 || (size_t)len >= sizeof(optstr)) {
		fprintf(stderr, "%s: too many options\n", prog);
		return VREX_APP_PARSE_ARGS_FAIL;
	}

	optind = 0; /* a full reset, also of a cluster left half-parsed */
	// Keeps getopt quiet, since the cases below print their own messages.
	opterr = 0;
	for (;;) {
		int ch = getopt_long(argc, argv, optstr, long_opts, nullptr);
		if (ch == -1)
			break;
		switch (ch) {
		case 'h':
			framework_usage(prog, usage_cb);
			return VREX_APP_PARSE_ARGS_HELP;
		case '?':
			if (optopt)
				fprintf(stderr, "%s: invalid option -- '%c'\n", prog, optopt);
			else
				fprintf(stderr, "%s: unrecognized option '%s'\n", prog,
				        argv[optind - 1]);
			bad_command_line(prog);
			return VREX_APP_PARSE_ARGS_FAIL;
		case ':':
			fprintf(stderr, "%s: option requires an argument -- '%c'\n", prog, optopt);
			bad_command_line(prog);
			return VREX_APP_PARSE_ARGS_FAIL;
		case 0:
			/* a long option that set its flag itself */
			break;
		default: {
			// Without a callback every application option is rejected as -EINVAL.
			int rc = parse_cb ? parse_cb(ch, optarg) : -EINVAL;
			if (rc) {
				const char *why = rc < 0 ? strerror(-rc) : "invalid argument";
				char opt[3] = {'-', isprint(ch) ? (char)ch : '?', '\0'};
				if (optarg)
					fprintf(stderr, "%s: %s %s: %s\n", prog, opt, optarg, why);
				else
					fprintf(stderr, "%s: %s: %s\n", prog, opt, why);
				bad_command_line(prog);
				return VREX_APP_PARSE_ARGS_FAIL;
			}
			break;
		}
		}
	}
	// Parsing stopped at the first non-option, so anything left over is an error.
	if (optind < argc) {
		fprintf(stderr, "%s: unexpected argument '%s'\n", prog, argv[optind]);
		bad_command_line(prog);
		return VREX_APP_PARSE_ARGS_FAIL;
	}
	return VREX_APP_PARSE_ARGS_SUCCESS;
}

int vrex_app_start(struct vrex_app_opts *opts, vrex_app_start_fn start_fn, void *arg)
{
	sigset_t stop_sigs, old_sigs;
	pthread_t thread;
	int sig, rc;

	pthread_mutex_lock(&g_app.lock);
	if (g_app.state != app_state::idle) {
		pthread_mutex_unlock(&g_app.lock);
		fprintf(stderr, "vrex: the framework has already been started\n");
		return 1;
	}
	g_app.state = app_state::running;
	g_app.stop = false;
	g_app.start_fn = start_fn;
	g_app.arg = arg;
	pthread_mutex_unlock(&g_app.lock);

	/* Blocked before the framework thread exists, so it inherits the mask and
	 * a stop signal can only ever be taken by the sigwait below. */
	sigemptyset(&stop_sigs);
	sigaddset(&stop_sigs, SIGINT);
	sigaddset(&stop_sigs, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_sigs, &old_sigs);

	// The start function and its argument are stored before this call, so the new thread can read
	// them without the lock.
	rc = pthread_create(&thread, nullptr, framework_thread, nullptr);
	if (rc) {
		pthread_sigmask(SIG_SETMASK, &old_sigs, nullptr);
		pthread_mutex_lock(&g_app.lock);
		// Back to idle, so that a failed start can be tried again without vrex_app_fini.
		g_app.state = app_state::idle;
		pthread_mutex_unlock(&g_app.lock);
		fprintf(stderr, "vrex: cannot start the framework thread: %s\n", strerror(rc));
		return 1;
	}
	if (opts && opts->name) {
		char name[16]; /* the kernel's limit for a thread name */
		// Cuts longer names to 15 characters plus the terminator, as pthread_setname_np refuses
		// anything longer.
		snprintf(name, sizeof(name), "%s", opts->name);
		pthread_setname_np(thread, name);
	}

	while (sigwait(&stop_sigs, &sig))
		;

	pthread_mutex_lock(&g_app.lock);
	// Set under the lock, so the thread cannot miss the wakeup between testing the flag and going
	// to sleep.
	g_app.stop = true;
	pthread_cond_signal(&g_app.cond);
	pthread_mutex_unlock(&g_app.lock);
	pthread_join(thread, nullptr);

	pthread_sigmask(SIG_SETMASK, &old_sigs, nullptr);
	pthread_mutex_lock(&g_app.lock);
	g_app.state = app_state::stopped;
	pthread_mutex_unlock(&g_app.lock);
	return 0;
}

void vrex_app_fini(void)
{
	pthread_mutex_lock(&g_app.lock);
	// Does nothing while the framework is idle or running.
	if (g_app.state == app_state::stopped) {
		g_app.state = app_state::idle;
		g_app.start_fn = nullptr;
		g_app.arg = nullptr;
	}
	pthread_mutex_unlock(&g_app.lock);
}

} /* extern "C" */
