#include "vrex/vhost.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace
{
/* Set while the command line is parsed, before any thread reads it. */
char g_socket_path[PATH_MAX];
} // namespace

extern "C" {

int vrex_vhost_set_socket_path(const char *basename)
{
	struct stat st;

	if (!basename || !*basename)
		return -EINVAL;
	size_t len = strnlen(basename, sizeof(g_socket_path));
	if (len == sizeof(g_socket_path))
		return -ENAMETOOLONG;
	if (stat(basename, &st))
		return -errno;
	if (!S_ISDIR(st.st_mode))
		return -ENOTDIR;
	memcpy(g_socket_path, basename, len + 1);
	return 0;
}

const char *vrex_vhost_get_socket_path(void)
{
	return g_socket_path;
}

} /* extern "C" */
