/*
 * Backs a test volume whose sectors each carry an 8-byte entry beside the data. Tests set entries
 * by sector, and a metadata read of the volume reaches the submit callback, which copies the
 * covered entries into the I/O's buffer or ends it with an error. Entries and planned faults live
 * in maps keyed by disk pointer under one mutex, so a disk has to be forgotten before another may
 * reuse its address.
 */
#include "atomic_volume.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "bdev_data.h"
#include "zuq/zuq_err.h"

namespace metadata_test
{
namespace
{

std::mutex g_mutex;
std::map<cache_bdev::ram_disk *, std::vector<uint64_t>> g_entries;
struct metadata_fault {
	unsigned countdown;
	int error;
};
std::map<cache_bdev::ram_disk *, metadata_fault> g_faults;

// The caller holds g_mutex; the returned reference must not be used after releasing it.
std::vector<uint64_t> &entries_locked(cache_bdev::ram_disk *disk)
{
	auto &v = g_entries[disk];
	if (v.empty())
		v.resize(disk->size() / 512);
	return v;
}

/* Delivers the entries of the sectors the I/O covers into its buffer, 8
 * bytes a sector, instead of their data. */
void atomic_submit_metadata(zuq_io *io)
{
	cache_bdev::ram_disk *disk = cache_bdev::ram_volume_disk(zuq_io_get_volume(io));
	ctx_data_t *data = zuq_io_get_data(io);
	uint64_t first = io->addr / 512, count = io->bytes / 512;
	int error = 0;

	{
		std::lock_guard<std::mutex> g(g_mutex);
		auto f = g_faults.find(disk);

		// A countdown of 0 means spent: with n = 2 the first read passes, the second fails and
		// later ones pass again.
		if (f != g_faults.end() && f->second.countdown && --f->second.countdown == 0) {
			error = f->second.error;
		} else if (io->addr % 512 || io->bytes % 512 ||
		           io->addr + io->bytes > disk->size() || io->bytes > disk->max_io_size() ||
		           count * 8 > cache_bdev::data_size(data)) {
			error = -ZUQ_ERR_INVAL;
		} else {
			auto &v = entries_locked(disk);
			memcpy(cache_bdev::data_bytes(data), &v[first], count * 8);
		}
	}
	// Called after the lock is released, since a completion that submits the next read would lock
	// the same mutex again.
	zuq_io_end(io, error);
}

zuq_volume_properties make_properties()
{
	zuq_volume_properties p = cache_bdev::ram_volume_properties();

	p.name = "metadata test atomic RAM";
	p.caps.atomic_writes = 1;
	p.ops.submit_metadata = atomic_submit_metadata;
	return p;
}

const zuq_volume_properties g_properties = make_properties();

} // namespace

const zuq_volume_properties &atomic_volume_properties()
{
	return g_properties;
}

void atomic_set_entry(cache_bdev::ram_disk *disk, uint64_t sector, uint64_t entry)
{
	std::lock_guard<std::mutex> g(g_mutex);
	entries_locked(disk).at(sector) = entry;
}

uint64_t atomic_get_entry(cache_bdev::ram_disk *disk, uint64_t sector)
{
	std::lock_guard<std::mutex> g(g_mutex);
	return entries_locked(disk).at(sector);
}

void atomic_forget(cache_bdev::ram_disk *disk)
{
	std::lock_guard<std::mutex> g(g_mutex);
	g_entries.erase(disk);
	g_faults.erase(disk);
}

void atomic_fail_metadata(cache_bdev::ram_disk *disk, unsigned n, int error)
{
	std::lock_guard<std::mutex> g(g_mutex);
	g_faults[disk] = {n, error};
}

} // namespace metadata_test
