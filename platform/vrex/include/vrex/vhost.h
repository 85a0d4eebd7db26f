/* Stand-in for the vrex vhost target: where its sockets are created. */
#ifndef VREX_VHOST_H
#define VREX_VHOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Records the directory in which vhost sockets are created. Returns 0, or
 * a negative errno: -EINVAL for NULL or an empty path, -ENAMETOOLONG, the
 * error of looking the path up, or -ENOTDIR when it is not a directory. */
int vrex_vhost_set_socket_path(const char *basename);

/* The recorded directory, "" (the working directory) when none is set. */
const char *vrex_vhost_get_socket_path(void);

#ifdef __cplusplus
}
#endif

#endif /* VREX_VHOST_H */
