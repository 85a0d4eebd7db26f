/* Randomized corruption of a saved cache device: single bit flips in any
 * metadata segment, a torn 4 KiB page, a truncated device, wild values in
 * the superblock under a valid checksum. A load either refuses the device
 * with an error and a message, or brings up a cache that reads back
 * exactly what was written; it never crashes or reads out of bounds
 * (this runs under AddressSanitizer in CI). LOAD_SEED replays a seed,
 * LOAD_CORRUPTIONS sets the count. */
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_superblock.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t line = 4096;
/* Lines 0, 4, 8, ... of the first 64 of each core are written. */
constexpr uint64_t span = 64 * line;

#if defined(__SANITIZE_ADDRESS__)
constexpr int default_corruptions = 24;
#else
constexpr int default_corruptions = 150;
#endif

attached_cache_options options(bool load)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = load ? 0 : 2;
	o.attach = !load;
	o.core_size = core_size;
	o.device_size = 40ull << 20;
	o.name = "ld-corrupt";
	return o;
}

void write_lines(attached_cache &a, uint64_t gen)
{
	std::vector<uint8_t> bytes(line);
	for (int k = 0; k < 2; k++) {
		for (uint64_t addr = 0; addr < span; addr += 4 * line) {
			stamp_sectors(bytes.data(), addr + k * core_size, line, gen);
			ASSERT_EQ(host_io_bytes(a, k, ZUQ_WRITE, addr, line, &bytes), 0);
		}
	}
}

/* Saved images of one cache device, and where its metadata lies. */
struct saved {
	/* After the first writes, saved clean; the next writes rewrite the
	 * same lines. */
	std::vector<uint8_t> older;
	/* After the second writes, saved with the shutdown status dirty. */
	std::vector<uint8_t> crashed;
	/* The second writes, stopped cleanly. */
	std::vector<uint8_t> stopped;
	struct region {
		uint64_t offset, bytes;
		int segment;
	};
	std::vector<region> segments;
	uint64_t metadata_end = 0;
};

void save(attached_cache &a, saved &s)
{
	auto *ctrl = static_cast<zuq_metadata_ctrl *>(a.cache->metadata.priv);
	for (int i = 0; i < metadata_segment_max; i++) {
		const zuq_metadata_raw &raw = ctrl->raw_desc[i];
		uint64_t bytes = raw.ssd_pages * 4096 * (raw.flapping ? 2 : 1);
		if (!bytes)
			continue;
		s.segments.push_back({raw.ssd_pages_offset * 4096, bytes, i});
		s.metadata_end = std::max(s.metadata_end, raw.ssd_pages_offset * 4096 + bytes);
	}

	write_lines(a, 1);
	ASSERT_EQ(a.run_metadata([&](zuq_metadata_end_t e, void *p) {
		zuq_metadata_flush_all(a.cache, e, p);
	}),
	          0);
	s.older = a.cache_disk->raw(0, a.cache_disk->size());
	ASSERT_EQ(a.run_metadata([&](zuq_metadata_end_t e, void *p) {
		zuq_metadata_set_shutdown_status(a.cache, zuq_metadata_dirty_shutdown, e, p);
	}),
	          0);
	write_lines(a, 2);
	ASSERT_EQ(a.save_as_crashed(), 0);
	s.crashed = a.cache_disk->raw(0, a.cache_disk->size());
	ASSERT_EQ(a.stop(), 0);
	s.stopped = a.cache_disk->raw(0, a.cache_disk->size());
}

struct field {
	uint32_t offset, bytes;
};

const field superblock_fields[] = {
        {offsetof(zuq_superblock_config, clean_shutdown), 1},
        {offsetof(zuq_superblock_config, dirty_flushed), 1},
        {offsetof(zuq_superblock_config, curr_core_seq_no), 2},
        {offsetof(zuq_superblock_config, flapping_idx), 4},
        {offsetof(zuq_superblock_config, cache_mode), 4},
        {offsetof(zuq_superblock_config, cachelines), 4},
        {offsetof(zuq_superblock_config, valid_parts_no), 4},
        {offsetof(zuq_superblock_config, line_size), 4},
        {offsetof(zuq_superblock_config, core_count), 4},
        {offsetof(zuq_superblock_config, valid_core_bitmap), 8},
        {offsetof(zuq_superblock_config, valid_core_bitmap) + 8 * (ZUQ_CORE_MAX / 64), 8},
        {offsetof(zuq_superblock_config, cleaner_disabled), 1},
        {offsetof(zuq_superblock_config, cleaning_policy_type), 4},
        {offsetof(zuq_superblock_config, promotion_policy_type), 4},
};

/* One corruption of a saved image; what it did, for the trace. */
struct corruption {
	std::vector<uint8_t> image;
	/* The generation every written line must read back as on a load. */
	uint64_t gen = 2;
	std::string what;
};

corruption corrupt(const saved &s, std::mt19937_64 &rng)
{
	corruption c;
	switch (rng() % 4) {
	case 0: {
		/* A recovery reads the collision segment without a checksum
		 * (it is written line by line as I/O goes): flips there are
		 * refused only where they make no sense, so they go to the
		 * clean image. */
		bool crashed = rng() % 3 == 0;
		const saved::region &r = s.segments[rng() % s.segments.size()];
		if (crashed && r.segment >= metadata_segment_variable_size_start)
			crashed = false;
		c.image = crashed ? s.crashed : s.stopped;
		uint64_t at = r.offset + rng() % r.bytes;
		unsigned bit = rng() % 8;
		c.image[at] ^= (uint8_t)(1u << bit);
		c.what = std::string(crashed ? "crashed" : "stopped") + " image, bit " +
		         std::to_string(bit) + " of byte " + std::to_string(at) + " (segment " +
		         std::to_string(r.segment) + ")";
		break;
	}
	case 1: {
		/* Some sectors of a page written, the rest still old. */
		c.image = s.stopped;
		uint64_t page = (rng() % (s.metadata_end / 4096)) * 4096;
		unsigned sectors = 1 + rng() % 7;
		bool old_tail = rng() % 2;
		uint64_t from = old_tail ? page + sectors * 512 : page;
		uint64_t to = old_tail ? page + 4096 : page + sectors * 512;
		std::copy(s.older.begin() + (long)from, s.older.begin() + (long)to,
		          c.image.begin() + (long)from);
		c.what = "torn page at " + std::to_string(page) + ", " + std::to_string(sectors) +
		         " sectors " + (old_tail ? "new" : "old");
		break;
	}
	case 2: {
		uint64_t pages = s.stopped.size() / 4096;
		uint64_t keep = 1 + rng() % (pages - 1);
		c.image.assign(s.stopped.begin(), s.stopped.begin() + (long)(keep * 4096));
		c.what = "device truncated to " + std::to_string(keep * 4096) + " bytes";
		break;
	}
	default: {
		bool crashed = rng() % 3 == 0;
		c.image = crashed ? s.crashed : s.stopped;
		const field &f = superblock_fields[rng() % std::size(superblock_fields)];
		uint64_t v = rng();
		/* Small values reach the range checks' edges. */
		if (rng() % 2)
			v %= 64;
		memcpy(c.image.data() + f.offset, &v, f.bytes);
		auto *sb = reinterpret_cast<zuq_superblock_config *>(c.image.data());
		sb->checksum[metadata_segment_sb_config] =
		        env_crc32(0, c.image.data(), ZUQ_SUPERBLOCK_CRC_BYTES);
		c.what = std::string(crashed ? "crashed" : "stopped") +
		         " image, superblock field at " + std::to_string(f.offset) + " = " +
		         std::to_string(v);
		break;
	}
	}
	return c;
}

bool logged_error(attached_cache &c)
{
	for (const auto &l : c.host.log.lines()) {
		if (l.level == log_err)
			return true;
	}
	return false;
}

TEST(CacheLoadCorruption, ACorruptedDeviceIsRefusedOrReadsBackWhatWasWritten)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "one thread pumps every queue: nothing for ThreadSanitizer to see";
#endif
	/* Each round copies the device and brings a cache up: keep the heap's
	 * pages instead of faulting in fresh ones. */
	mallopt(M_MMAP_THRESHOLD, 256 << 20);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);

	uint64_t seed = getenv("LOAD_SEED") ? strtoull(getenv("LOAD_SEED"), nullptr, 0)
	                                    : std::random_device{}();
	int count =
	        getenv("LOAD_CORRUPTIONS") ? atoi(getenv("LOAD_CORRUPTIONS")) : default_corruptions;

	attached_cache a(options(false));
	ASSERT_EQ(a.cores.size(), 2u);
	std::vector<uint8_t> zero(core_size);
	for (int k = 0; k < 2; k++) {
		stamp_sectors(zero.data(), k * core_size, core_size, 0);
		a.core_disk(k).write_raw(0, zero.data(), zero.size());
	}
	saved s;
	save(a, s);
	if (HasFatalFailure())
		return;

	int refused = 0;
	for (int i = 0; i < count; i++) {
		std::mt19937_64 rng(seed + i);
		corruption c = corrupt(s, rng);
		SCOPED_TRACE("LOAD_SEED=" + std::to_string(seed + i) + ": " + c.what);

		cache_bdev::ram_options ro;
		ro.size = c.image.size();
		auto disk = std::make_shared<cache_bdev::ram_disk>(ro);
		disk->write_raw(0, c.image.data(), c.image.size());
		c.image = {};
		attached_cache_options bo = options(true);
		bo.disk = disk;
		attached_cache b(bo);
		int error = b.load();
		if (error) {
			refused++;
			EXPECT_LT(error, 0);
			EXPECT_TRUE(logged_error(b))
			        << "refused with " << error << " but no message";
			EXPECT_FALSE(zuq_cache_is_running(b.cache));
			EXPECT_EQ(disk->opened(), 0u);
			EXPECT_EQ(a.core_disk(0).opened(), 0u);
			if (HasFailure())
				return;
			continue;
		}

		ASSERT_EQ(b.cores.size(), 2u);
		for (int k = 0; k < 2; k++) {
			std::vector<uint8_t> bytes;
			ASSERT_EQ(host_io_bytes(b, k, ZUQ_READ, 0, span, &bytes), 0);
			for (uint64_t sec = 0; sec < span / sector_size; sec++) {
				uint64_t addr = sec * sector_size;
				int64_t expected = (addr / line) % 4 ? 0 : (int64_t)c.gen;
				ASSERT_EQ(sector_generation(bytes.data() + addr,
				                            addr + k * core_size),
				          expected)
				        << "core " << k << " sector " << addr;
			}
		}
		ASSERT_EQ(b.stop(), 0);
	}
	printf("seed %llu: %d corruptions, %d refused\n", (unsigned long long)seed, count, refused);
	/* Many corruptions must be caught, not happen to land on spare bytes;
	 * about half are, so a small random round may fall just short of it. */
	EXPECT_GT(refused, count / 4);
}

} // namespace
