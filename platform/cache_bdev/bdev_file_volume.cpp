/*
 * Serves reads, writes and flushes of a zuq volume with blocking system calls on one file
 * descriptor. file_open puts the descriptor and the usable length in the volume's private area;
 * file_set_data leaves the buffer and offset in the I/O's private area, and file_submit_io brings
 * the two together. Both submit functions end their I/O in the calling thread before they return,
 * with 0 or a negative errno.
 */
#include "bdev_file_volume.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bdev_data.h"

namespace cache_bdev
{

namespace
{

struct file_volume {
	int fd;
	uint64_t length;
};

struct file_io {
	ctx_data_t *data;
	uint32_t offset;
};

file_volume *volume_priv(zuq_volume_t volume)
{
	return static_cast<file_volume *>(zuq_volume_get_priv(volume));
}

file_io *io_priv(zuq_io *io)
{
	return static_cast<file_io *>(zuq_io_get_priv(io));
}

// The private area is filled in only after every check has passed, and each failure after the open
// closes the descriptor, so a failed open leaves nothing to undo.
int file_open(zuq_volume_t volume, void *)
{
	const zuq_volume_uuid *uuid = zuq_volume_get_uuid(volume);
	file_volume *v = volume_priv(volume);
	struct stat st;
	uint64_t length;

	/* The uuid is the path, terminator included. */
	const char *path = static_cast<const char *>(uuid->data);
	if (!path || !uuid->size || path[uuid->size - 1] != '\0')
		return -EINVAL;

	int fd = ::open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -errno;

	if (fstat(fd, &st)) {
		// Saved first, because close may overwrite errno.
		int err = -errno;
		::close(fd);
		return err;
	}

	if (S_ISREG(st.st_mode)) {
		length = uint64_t(st.st_size);
	} else if (S_ISBLK(st.st_mode)) {
		// st_size does not give a block device's capacity, so the kernel is asked for it in bytes.
		if (ioctl(fd, BLKGETSIZE64, &length)) {
			int err = -errno;
			::close(fd);
			return err;
		}
	} else {
		::close(fd);
		return -EINVAL;
	}

	v->fd = fd;
	/* A partial last sector cannot be addressed. */
	v->length = length & ~uint64_t(511);
	return 0;
}

void file_close(zuq_volume_t volume)
{
	file_volume *v = volume_priv(volume);
	::close(v->fd);
	v->fd = -1;
}

uint64_t file_get_length(zuq_volume_t volume)
{
	return volume_priv(volume)->length;
}

unsigned int file_get_max_io_size(zuq_volume_t)
{
	return file_volume_max_io_size;
}

// Loops because one call may move fewer bytes than asked: if 40960 of 65536 bytes go through, the
// next round starts at addr + 40960 with 24576 left.
int transfer(int fd, zuq_io *io, uint8_t *buf)
{
	uint64_t done = 0;

	while (done < io->bytes) {
		off_t pos = off_t(io->addr + done);
		size_t left = io->bytes - done;
		ssize_t n = io->dir == ZUQ_WRITE ? pwrite(fd, buf + done, left, pos)
		                                 : pread(fd, buf + done, left, pos);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (n == 0)
			return -EIO; /* the file shrank under us */
		done += uint64_t(n);
	}
	return 0;
}

void file_submit_io(zuq_io *io)
{
	file_volume *v = volume_priv(zuq_io_get_volume(io));
	file_io *fio = io_priv(io);
	int result;

	// Written as a subtraction so that addr + bytes cannot wrap. With a length of 8192, 1024 bytes
	// at 7680 are refused, since only 512 remain.
	if (io->addr > v->length || io->bytes > v->length - io->addr)
		result = -EINVAL;
	else if (io->bytes && (!fio->data || fio->offset > data_size(fio->data) ||
	                       io->bytes > data_size(fio->data) - fio->offset))
		result = -EINVAL;
	else
		result = io->bytes ? transfer(v->fd, io, data_bytes(fio->data) + fio->offset) : 0;

	zuq_io_end(io, result);
}

void file_submit_flush(zuq_io *io)
{
	file_volume *v = volume_priv(zuq_io_get_volume(io));
	int result = fdatasync(v->fd) ? -errno : 0;

	zuq_io_end(io, result);
}

int file_set_data(zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	file_io *fio = io_priv(io);
	// Only the pointer is kept, so the buffer must stay alive until the I/O ends.
	fio->data = data;
	fio->offset = offset;
	return 0;
}

ctx_data_t *file_get_data(zuq_io *io)
{
	return io_priv(io)->data;
}

constexpr zuq_volume_properties g_file_properties = {
        .name = "cache_bdev file",
        .io_priv_size = sizeof(file_io),
        .volume_priv_size = sizeof(file_volume),
        .caps = {.atomic_writes = 0},
        .io_ops = {.set_data = file_set_data, .get_data = file_get_data},
        .deinit = nullptr,
        .ops =
                {
                        .submit_io = file_submit_io,
                        .submit_flush = file_submit_flush,
                        .submit_metadata = nullptr,
                        .submit_discard = nullptr,
                        .submit_write_zeroes = nullptr,
                        .on_init = nullptr,
                        .on_deinit = nullptr,
                        .open = file_open,
                        .close = file_close,
                        .get_length = file_get_length,
                        .get_max_io_size = file_get_max_io_size,
                },
};

} // namespace

const zuq_volume_properties &file_volume_properties()
{
	return g_file_properties;
}

} // namespace cache_bdev
