/* A RAM volume with atomic writes for the metadata tests: the data lives on
 * a cache_bdev RAM disk, and beside every 512-byte sector it keeps one
 * 8-byte metadata entry that the test sets and the engine reads back through
 * submit_metadata. */
#ifndef TESTS_METADATA_ATOMIC_VOLUME_H
#define TESTS_METADATA_ATOMIC_VOLUME_H

#include <cstdint>

#include "bdev_ram_volume.h"

namespace metadata_test
{

constexpr uint8_t atomic_volume_type_id = 2;

const zuq_volume_properties &atomic_volume_properties();

/* The per-sector entries of a disk, by absolute sector; created on first
 * use, all zero. */
void atomic_set_entry(cache_bdev::ram_disk *disk, uint64_t sector, uint64_t entry);
uint64_t atomic_get_entry(cache_bdev::ram_disk *disk, uint64_t sector);
void atomic_forget(cache_bdev::ram_disk *disk);

/* The n-th (1 = next) metadata read of the disk fails with error. */
void atomic_fail_metadata(cache_bdev::ram_disk *disk, unsigned n, int error);

} // namespace metadata_test

#endif /* TESTS_METADATA_ATOMIC_VOLUME_H */
