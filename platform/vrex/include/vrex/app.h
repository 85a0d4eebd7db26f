/* Stand-in for the vrex application framework: options, command line,
 * start and stop. One application runs per process. */
#ifndef VREX_APP_H
#define VREX_APP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct option;

struct vrex_app_opts {
	/* Bytes of the record the application knows of; set by vrex_app_opts_init. */
	size_t opts_size;
	const char *name;
};

enum vrex_app_parse_args_rvals {
	VREX_APP_PARSE_ARGS_HELP = 0,
	VREX_APP_PARSE_ARGS_SUCCESS = 1,
	VREX_APP_PARSE_ARGS_FAIL = 2,
};

/* Called once per application option with the option character (or a long
 * option's value) and its argument; nonzero rejects the command line, a
 * negative errno also names the reason. */
typedef int (*vrex_app_parse_arg_fn)(int ch, char *arg);
/* Prints the application's own lines of the help text. */
typedef void (*vrex_app_usage_fn)(void);
typedef void (*vrex_app_start_fn)(void *arg);

/* Fills the first `opts_size` bytes of `opts` with the defaults. */
void vrex_app_opts_init(struct vrex_app_opts *opts, size_t opts_size);

/* Parses the framework's options (-h) together with the application's
 * `getopt_str` and `long_opts` (may be NULL). Returns SUCCESS when the
 * application is to run, HELP after printing the help text, FAIL on a bad
 * command line (after saying why on standard error). */
int vrex_app_parse_args(int argc, char **argv, struct vrex_app_opts *opts, const char *getopt_str,
                        const struct option *long_opts, vrex_app_parse_arg_fn parse_cb,
                        vrex_app_usage_fn usage_cb);

/* Brings the framework up, calls `start_fn(arg)` on the framework's thread,
 * and blocks until SIGINT or SIGTERM stops the framework. Returns 0 after a
 * stop, 1 when the framework could not be started. */
int vrex_app_start(struct vrex_app_opts *opts, vrex_app_start_fn start_fn, void *arg);

/* Releases what the framework holds once vrex_app_start has returned. */
void vrex_app_fini(void);

#ifdef __cplusplus
}
#endif

#endif /* VREX_APP_H */
