/* libFuzzer over the superblock and metadata load: each input patches a
 * saved cache device (cleanly stopped, or left dirty by a crash) and the
 * patched device is loaded. A load must refuse it or bring up a cache
 * that reads back what was written; anything else aborts.
 * Input: a flags byte (bit 0: the crashed image; bit 1: the superblock's
 * checksum recomputed after patching, so that patches reach the checks
 * behind it), then patches of [4-byte offset][1-byte length][bytes],
 * offsets taken modulo the metadata's size. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_superblock.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 1ull << 20;
constexpr uint32_t line = 4096;

void check(bool ok)
{
	if (!ok)
		abort();
}

attached_cache_options options(bool load)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = load ? 0 : 1;
	o.attach = !load;
	o.core_size = core_size;
	o.device_size = 40ull << 20;
	o.name = "fuzz-load";
	return o;
}

int front_io(attached_cache &c, uint32_t dir, uint64_t addr, uint32_t len, host_buffer &buf)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(c.front(0), c.queue(), addr, len, dir, 0, 0);
	check(io && !zuq_io_set_data(io, buf.data, 0));
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load() && c.step())
		;
	zuq_io_put(io);
	return r.error.load();
}

struct saved {
	/* Owns the core's disk, which every load opens by its uuid. */
	std::unique_ptr<attached_cache> a;
	std::vector<uint8_t> stopped, crashed;
	uint64_t metadata_bytes = 0;
};

saved &images()
{
	static saved s;
	if (s.a)
		return s;
	s.a = std::make_unique<attached_cache>(options(false));
	attached_cache &a = *s.a;
	check(a.cores.size() == 1);

	std::vector<uint8_t> bytes(core_size);
	stamp_sectors(bytes.data(), 0, core_size, 0);
	a.core_disk(0).write_raw(0, bytes.data(), bytes.size());
	host_buffer buf(a.ctx, line);
	for (uint64_t addr = 0; addr < core_size; addr += 2 * line) {
		stamp_sectors(bytes.data(), addr, line, 1);
		buf.fill(bytes.data(), line);
		check(front_io(a, ZUQ_WRITE, addr, line, buf) == 0);
	}

	auto *ctrl = static_cast<zuq_metadata_ctrl *>(a.cache->metadata.priv);
	for (const zuq_metadata_raw &raw : ctrl->raw_desc) {
		uint64_t end =
		        (raw.ssd_pages_offset + raw.ssd_pages * (raw.flapping ? 2 : 1)) * 4096;
		s.metadata_bytes = std::max(s.metadata_bytes, end);
	}
	check(a.save_as_crashed() == 0);
	s.crashed = a.cache_disk->raw(0, a.cache_disk->size());
	check(a.stop() == 0);
	s.stopped = a.cache_disk->raw(0, a.cache_disk->size());
	return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	saved &s = images();
	if (size < 1)
		return 0;
	uint8_t flags = data[0];
	std::vector<uint8_t> image = flags & 1 ? s.crashed : s.stopped;

	for (size_t at = 1; at + 5 <= size;) {
		uint32_t offset;
		memcpy(&offset, data + at, 4);
		size_t len = std::min<size_t>(data[at + 4], size - at - 5);
		at += 5;
		uint64_t to = offset % s.metadata_bytes;
		len = std::min<uint64_t>(len, s.metadata_bytes - to);
		memcpy(image.data() + to, data + at, len);
		at += len;
	}
	if (flags & 2) {
		auto *sb = reinterpret_cast<zuq_superblock_config *>(image.data());
		sb->checksum[metadata_segment_sb_config] =
		        env_crc32(0, image.data(), ZUQ_SUPERBLOCK_CRC_BYTES);
	}

	cache_bdev::ram_options ro;
	ro.size = image.size();
	auto disk = std::make_shared<cache_bdev::ram_disk>(ro);
	disk->write_raw(0, image.data(), image.size());
	attached_cache b(options(true));
	b.cache_disk = disk;
	if (b.load())
		return 0;

	/* Loaded: every sector reads back as written. */
	check(b.cores.size() == 1);
	host_buffer buf(b.ctx, line);
	for (uint64_t addr = 0; addr < core_size; addr += line) {
		check(front_io(b, ZUQ_READ, addr, line, buf) == 0);
		std::vector<uint8_t> got = buf.contents(line);
		int64_t expected = (addr / line) % 2 ? 0 : 1;
		for (uint32_t sec = 0; sec < line; sec += sector_size)
			check(sector_generation(got.data() + sec, addr + sec) == expected);
	}
	check(b.stop() == 0);
	return 0;
}
