/* File volumes: a volume type over a regular file or a block device, named
 * by its path as the volume's uuid. Reads and writes are positional and
 * complete in the submitting thread; a flush is an fdatasync. */
#ifndef CACHE_BDEV_FILE_VOLUME_H
#define CACHE_BDEV_FILE_VOLUME_H

#include <cstdint>

#include "zuq/zuq_volume.h"

namespace cache_bdev
{

/* The largest I/O the type reports. */
constexpr uint32_t file_volume_max_io_size = 1u << 20;

const zuq_volume_properties &file_volume_properties();

} // namespace cache_bdev

#endif /* CACHE_BDEV_FILE_VOLUME_H */
