/* vrex_tgt: the storage target daemon. The framework does the work; this
 * names the application, adds a pid file and a vhost socket directory to its
 * command line, and optionally dumps its memory zones once it is up. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "vrex/app.h"
#include "vrex/env.h"
#include "vrex/vhost.h"

namespace
{

const char *g_pid_path;
const char *g_vrex_tgt_get_opts_string = "f:S:";

int vrex_tgt_parse_arg(int ch, char *arg)
{
	switch (ch) {
	case 'f':
		g_pid_path = arg;
		return 0;
	case 'S':
		/* A directory that cannot hold the sockets is a bad command line. */
		return vrex_vhost_set_socket_path(arg);
	default:
		return -EINVAL;
	}
}

void vrex_tgt_usage(void)
{
	puts(" -f <file>                 pidfile save pid to file under given path");
	puts(" -S <path>                 directory where to create vhost sockets (default: pwd)");
}

[[noreturn]] void pid_file_failed(const char *pid_path, int err)
{
	fprintf(stderr, "Couldn't create pid file '%s': %s\n", pid_path, strerror(err));
	exit(1);
}

void vrex_tgt_save_pid(const char *pid_path)
{
	char buf[32];
	int len = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
	/* Never write through a symbolic link planted at the path. */
	int fd = open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);

	if (fd < 0)
		pid_file_failed(pid_path, errno);
	for (int done = 0; done < len;) {
		ssize_t n = write(fd, buf + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			int err = n < 0 ? errno : EIO;
			close(fd);
			pid_file_failed(pid_path, err);
		}
		done += (int)n;
	}
	if (close(fd))
		pid_file_failed(pid_path, errno);
}

void vrex_tgt_started(void *)
{
	if (g_pid_path)
		vrex_tgt_save_pid(g_pid_path);

	if (getenv("MEMZONE_DUMP")) {
		vrex_memzone_dump(stdout);
		fflush(stdout);
	}
}

} // namespace

int main(int argc, char **argv)
{
	struct vrex_app_opts opts;
	int rc;

	memset(&opts, 0, sizeof(opts));
	vrex_app_opts_init(&opts, sizeof(opts));
	opts.name = "vrex_tgt";

	rc = vrex_app_parse_args(argc, argv, &opts, g_vrex_tgt_get_opts_string, NULL,
	                         vrex_tgt_parse_arg, vrex_tgt_usage);
	if (rc != VREX_APP_PARSE_ARGS_SUCCESS)
		return rc;

	rc = vrex_app_start(&opts, vrex_tgt_started, NULL);
	vrex_app_fini();
	return rc;
}
