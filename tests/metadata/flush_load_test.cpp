/* Saving and loading all metadata: round trips, checksum refusals, the
 * cleaner-disabled and volatile variants, recovery from the collision
 * segment after a power cut, and from per-sector entries of an atomic
 * device. */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "metadata_env.h"
#include "zuq_request.h"

namespace metadata_test
{
namespace
{

constexpr uint64_t page = 4096;

// The superblock configuration is not listed: random bytes there would overwrite settings such as
// cleaner_disabled, which decide what a flush writes.
const enum zuq_metadata_segment_id per_line_and_runtime[] = {
        metadata_segment_sb_runtime, metadata_segment_part_runtime, metadata_segment_core_runtime,
        metadata_segment_cleaning,   metadata_segment_lru,          metadata_segment_collision,
        metadata_segment_list_info,  metadata_segment_hash};

/* Random records in every segment that flush all writes; the zero tail
 * past the records stays zero, as the engine keeps it. */
void fill_random(meta_cache &mc, uint32_t seed)
{
	std::mt19937 rng(seed);
	for (auto id : per_line_and_runtime) {
		struct zuq_metadata_raw *raw = mc.raw(id);
		if (raw->disabled)
			continue;
		// Counts the records themselves, not the segment's memory size, so the padding behind them
		// keeps its zeros.
		size_t bytes = raw->entries * raw->entry_size;
		for (size_t i = 0; i < bytes; i++)
			mc.mem(id)[i] = uint8_t(rng());
	}
}

std::vector<uint8_t> image(const meta_cache &mc, enum zuq_metadata_segment_id id)
{
	return std::vector<uint8_t>(mc.mem(id), mc.mem(id) + mc.mem_size(id));
}

/* The next start of a saved cache, its superblock loaded. */
std::unique_ptr<meta_cache> restart(zuq_ctx_t ctx, const meta_cache &prev, bool recovery = false)
{
	// Same options and same RAM disk but fresh memory, so whatever the new cache knows must have
	// come from the device.
	meta_options o = prev.options;
	o.disk = prev.disk;
	auto next = std::make_unique<meta_cache>(ctx, o);
	EXPECT_EQ(next->attach(), 0);
	EXPECT_EQ(recovery ? next->load_superblock_recovery() : next->load_superblock(), 0);
	return next;
}

// The parameter is the cache line size. The plain tests named flush_load further down do not use
// this fixture; the parameterised ones are registered under the line_sizes prefix, which keeps the
// two groups apart.
class flush_load : public ::testing::TestWithParam<zuq_cache_line_size_t>
{
};

TEST_P(flush_load, round_trip_restores_memory_and_checksums)
{
	meta_host host;
	meta_options o;
	o.line_size = GetParam();
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);
	fill_random(a, 5);
	host.log.clear();
	ASSERT_EQ(a.flush_all(), 0);
	EXPECT_EQ(host.count_lines("cache1: Done saving cache state!\n"), 1);
	EXPECT_EQ(a.cache->conf_meta->clean_shutdown, zuq_metadata_clean_shutdown);
	EXPECT_EQ(a.cache->conf_meta->magic_number, uint32_t(CACHE_MAGIC_NUMBER));
	// The checksums kept in the superblock must equal those recomputed from memory, because a
	// later load compares against them.
	for (auto id : per_line_and_runtime)
		EXPECT_EQ(a.cache->conf_meta->checksum[id],
		          zuq_metadata_raw_checksum(a.cache, a.raw(id)))
		        << id;

	auto b = restart(host.ctx, a);
	host.log.clear();
	ASSERT_EQ(b->load_all(), 0);
	EXPECT_EQ(host.count_lines("cache1: Done loading cache state\n"), 1);
	for (int id = 0; id < metadata_segment_max; id++) {
		// The core UUIDs sit in a dynamic container and are not compared as one block of bytes;
		// small_largest_io_saves_and_loads follows one of them through a save and load.
		if (id == metadata_segment_reserved || id == metadata_segment_core_uuid)
			continue;
		EXPECT_TRUE(image(*b, (enum zuq_metadata_segment_id)id) ==
		            image(a, (enum zuq_metadata_segment_id)id))
		        << zuq_metadata_segment_names[id];
	}
	EXPECT_EQ(memcmp(b->cache->conf_meta->checksum, a.cache->conf_meta->checksum,
	                 sizeof(a.cache->conf_meta->checksum)),
	          0);
	EXPECT_EQ(b->cache->device->metadata_error, 0);
}

INSTANTIATE_TEST_SUITE_P(line_sizes, flush_load,
                         ::testing::Values(zuq_cache_line_size_4, zuq_cache_line_size_16,
                                           zuq_cache_line_size_64),
                         [](const auto &info) {
	                         // The enum value is the size in bytes, so dividing by 1024 gives
	                         // names such as 16KiB.
	                         return std::to_string(info.param / 1024) + "KiB";
                         });

/* A segment changed on the device after the save is refused at load. */
TEST(flush_load, tampered_segment_is_refused)
{
	meta_host host;
	meta_cache a(host.ctx, meta_options{});
	ASSERT_EQ(a.attach_new(), 0);
	fill_random(a, 6);
	ASSERT_EQ(a.flush_all(), 0);
	// Offset 1234 falls in the first collision page, inside record 102, since 1234 / 12 = 102 with
	// 10 left over.
	uint64_t at = a.raw(metadata_segment_collision)->ssd_pages_offset * page + 1234;
	// Flipping one bit of the stored byte guarantees a change; writing a fixed value could happen
	// to match the random data.
	uint8_t b = a.disk->raw(at, 1)[0] ^ 0x01;
	a.disk->write_raw(at, &b, 1);

	auto next = restart(host.ctx, a);
	// Set by hand so that the test can see the failed load clear it.
	env_bit_set(zuq_cache_state_running, &next->cache->cache_state);
	host.log.clear();
	EXPECT_EQ(next->load_all(), -ZUQ_ERR_CRC_MISMATCH);
	std::vector<std::string> errors;
	for (const auto &l : host.log.lines())
		if (l.level == log_err)
			errors.push_back(l.text);
	// The order matters: first the segment that failed, then the load as a whole, then the cache's
	// general metadata error.
	const std::vector<std::string> want = {
	        "cache1: Loading Collision ERROR, invalid checksum\n",
	        "cache1: Metadata read FAILURE\n", "cache1: Metadata Error\n"};
	EXPECT_EQ(errors, want);
	EXPECT_FALSE(zuq_cache_is_state(next->cache, zuq_cache_state_running));
	EXPECT_EQ(next->cache->device->metadata_error, -1);
}

/* Which pages each sequence touches, by segment. */
std::set<int> segments_touched(const meta_cache &mc, cache_bdev::ram_op op)
{
	std::set<int> out;
	for (const auto &r : mc.disk->log()) {
		if (r.op != op)
			continue;
		for (int id = 0; id < metadata_segment_max; id++) {
			const struct zuq_metadata_raw *raw =
			        mc.raw((enum zuq_metadata_segment_id)id);
			if (raw->disabled)
				continue;
			uint64_t begin = raw->ssd_pages_offset * page;
			// The end is exclusive: a segment on pages 10 and 11 spans bytes 40960 to 49151, and a
			// request starting at 49152 does not touch it.
			uint64_t end =
			        begin +
			        zuq_metadata_raw_size_on_ssd((struct zuq_metadata_raw *)raw) * page;
			// There is no break after a hit, because one large request may cover several
			// neighbouring segments.
			if (r.addr < end && r.addr + r.bytes > begin)
				out.insert(id);
		}
	}
	return out;
}

/* A failed write stops flush all at once, and the superblock keeps naming
 * the state before. */
TEST(flush_load, failed_write_ends_flush_all)
{
	meta_host host;
	meta_cache a(host.ctx, meta_options{});
	ASSERT_EQ(a.attach_new(), 0);
	// Puts a superblock with a known dirty state on the device first, so there is something to
	// compare after the failed flush.
	ASSERT_EQ(a.set_shutdown_status(zuq_metadata_dirty_shutdown), 0);
	std::vector<uint8_t> sb_before = a.disk->raw(0, page);
	const struct zuq_metadata_raw *lru = a.raw(metadata_segment_lru);
	// Just the first LRU page refuses writes; the segments before it are written normally.
	a.disk->fail_range(cache_bdev::ram_op::write, lru->ssd_pages_offset * page,
	                   (lru->ssd_pages_offset + 1) * page);
	a.disk->set_logging(true);
	host.log.clear();

	EXPECT_EQ(a.flush_all(), -EIO);
	EXPECT_EQ(host.count_lines("cache1: Metadata Flush ERROR\n"), 1);
	EXPECT_EQ(host.count_lines("cache1: Metadata Error\n"), 1);
	// Page 0 holds the superblock. Since it is unchanged, the next start still reads the dirty
	// state and not a clean shutdown over half-written segments.
	EXPECT_EQ(a.disk->raw(0, page), sb_before);
	/* The cleaning segment first, then 1, 4, 6 and the failing LRU
	 * segment; nothing after it, no superblock. */
	EXPECT_EQ(segments_touched(a, cache_bdev::ram_op::write), (std::set<int>{1, 4, 6, 8, 9}));
}

TEST(flush_load, segments_written_and_read)
{
	for (bool disabled : {false, true}) {
		meta_host host;
		meta_options o;
		o.cleaner_disabled = disabled;
		meta_cache a(host.ctx, o);
		ASSERT_EQ(a.attach_new(), 0);
		fill_random(a, 7);
		a.disk->set_logging(true);
		ASSERT_EQ(a.flush_all(), 0);

		std::set<int> want_written = {0, 1, 3, 4, 5, 6, 7, 9, 10, 11, 12};
		if (!disabled)
			want_written.insert(8);
		EXPECT_EQ(segments_touched(a, cache_bdev::ram_op::write), want_written) << disabled;
		// A segment that is not written keeps checksum 0 in the superblock.
		if (disabled) {
			EXPECT_EQ(a.cache->conf_meta->checksum[metadata_segment_cleaning], 0u);
		}

		auto b = restart(host.ctx, a);
		// The disk is shared and still logging, so this drops the earlier writes and the
		// superblock reads of restart(), leaving what load_all reads itself.
		b->disk->clear_log();
		ASSERT_EQ(b->load_all(), 0);
		std::set<int> want_read = {6, 9, 10, 11, 12};
		if (!disabled)
			want_read.insert(8);
		EXPECT_EQ(segments_touched(*b, cache_bdev::ram_op::read), want_read) << disabled;
	}
}

/* A layout without the cleaning segment and a configuration that asks for
 * it (a stored one, say): the steps on the segment fail the pipeline rather
 * than dereference what is not there. */
TEST(flush_load, missing_cleaning_segment_fails_the_pipeline)
{
	meta_host host;
	meta_options o;
	o.cleaner_disabled = true;
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);
	// Makes the configuration contradict the layout that attach_new built without the segment.
	a.cache->conf_meta->cleaner_disabled = false;

	host.log.clear();
	EXPECT_EQ(a.flush_all(), -ZUQ_ERR_INVAL);
	EXPECT_EQ(host.count_lines("cache1: Metadata segment Cleaning is not laid out\n"), 1);
	EXPECT_EQ(a.load_all(), -ZUQ_ERR_INVAL);
	// Put back so that configuration and layout agree again when the cache is torn down.
	a.cache->conf_meta->cleaner_disabled = true;
}

/* A device that refuses I/O above its largest size, 16 KiB: every segment,
 * the core UUIDs of the dynamic container too, is saved and loaded in
 * pieces it takes. */
TEST(flush_load, small_largest_io_saves_and_loads)
{
	meta_host host;
	meta_options o;
	o.max_io_size = 16 * 1024;
	o.refuse_oversize = true;
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);
	ASSERT_EQ(a.raw(metadata_segment_core_uuid)->raw_type, metadata_raw_type_dynamic);
	fill_random(a, 3);
	// Marks an entry far into the container, so the value comes back only if the pieces beyond the
	// first 16 KiB are placed correctly too.
	zuq_metadata_get_core_uuid(a.cache, 4000)->size = 7;
	ASSERT_EQ(a.flush_all(), 0);

	auto b = restart(host.ctx, a);
	ASSERT_EQ(b->load_all(), 0);
	EXPECT_EQ(zuq_metadata_get_core_uuid(b->cache, 4000)->size, 7u);
	EXPECT_EQ(b->cache->device->metadata_error, 0);
}

TEST(flush_load, volatile_metadata_cannot_be_loaded)
{
	meta_host host;
	meta_options o;
	o.is_volatile = true;
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);
	// Volatile metadata reserves no room on the device, so cache lines begin at address 0 and
	// there is nothing to load.
	EXPECT_EQ(a.cache->device->metadata_offset, 0u);
	host.log.clear();
	EXPECT_EQ(a.load_all(), -ZUQ_ERR_NOT_SUPP);
	EXPECT_EQ(host.count_lines("cache1: Metadata read FAILURE\n"), 1);
}

/* ---- recovery ---- */

void map_lines(meta_cache &mc, zuq_cache_line_t first, zuq_cache_line_t count, uint64_t base)
{
	zuq_cache_t cache = mc.cache;
	for (zuq_cache_line_t l = first; l < first + count; l++) {
		uint64_t core_line = base + l;
		zuq_metadata_add_to_collision(cache, 1, core_line,
		                              zuq_metadata_hash_func(cache, core_line, 1), l);
		zuq_metadata_set_valid(cache, l, 0, uint8_t(zuq_line_end_sector(cache)));
		if (l % 3 == 0)
			zuq_metadata_set_dirty(cache, l, 1, 2);
	}
}

/* A power cut loses the collision pages written after the last flush;
 * recovery rebuilds the mapping from what the device kept. */
TEST(recovery, collision_segment_after_power_cut)
{
	meta_host host;
	meta_options o;
	// With a volatile write cache the disk may lose completed writes until a flush makes them
	// durable.
	o.volatile_cache = true;
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);

	map_lines(a, 0, 100, 1000);
	ASSERT_EQ(a.flush_all(), 0);

	// The second batch is written through the collision segment alone, without a new superblock.
	map_lines(a, 100, 50, 1000);
	ASSERT_EQ(a.run([&](zuq_metadata_end_t c, void *p) {
		zuq_metadata_flush_collision(a.cache, c, p);
	}),
	          0);
	ASSERT_EQ(test::sync_flush(&a.cache->device->volume), 0);
	// Taken before the third batch is mapped, so it shows exactly what should survive.
	std::vector<uint8_t> durable = image(a, metadata_segment_collision);

	map_lines(a, 150, 50, 1000);
	ASSERT_EQ(a.run([&](zuq_metadata_end_t c, void *p) {
		zuq_metadata_flush_collision(a.cache, c, p);
	}),
	          0);
	// Guards the test itself: if nothing were waiting for a flush, the power cut would lose
	// nothing and prove nothing.
	EXPECT_GT(a.disk->unflushed_writes(), 0u);
	a.disk->power_cut();

	auto b = restart(host.ctx, a, true);
	// Recovery reads back neither the hash table nor the list links, so both must be set to their
	// empty state in memory first.
	zuq_metadata_init_hash_table(b->cache);
	zuq_metadata_init_collision(b->cache);
	host.log.clear();
	ASSERT_EQ(b->load_recovery(), 0);
	EXPECT_EQ(host.count_lines("cache1: Done loading cache state\n"), 1);
	EXPECT_TRUE(image(*b, metadata_segment_collision) == durable);
	for (zuq_cache_line_t l : {0u, 99u, 100u, 149u}) {
		zuq_core_id_t core;
		uint64_t core_line;
		zuq_metadata_get_core_info(b->cache, l, &core, &core_line);
		EXPECT_EQ(core, 1);
		EXPECT_EQ(core_line, 1000u + l);
		EXPECT_EQ(metadata_test_dirty(b->cache, l), l % 3 == 0);
	}
	// The ends of the lost batch: its lines must come back unmapped, not half restored.
	for (zuq_cache_line_t l : {150u, 199u})
		EXPECT_EQ(zuq_metadata_get_core_id(b->cache, l), ZUQ_CORE_ID_INVALID);
}

/* Recovery reads the collision segment only and compares no checksum. */
TEST(recovery, legacy_reads_only_the_collision_segment)
{
	meta_host host;
	meta_cache a(host.ctx, meta_options{});
	ASSERT_EQ(a.attach_new(), 0);
	map_lines(a, 0, 10, 0);
	ASSERT_EQ(a.flush_all(), 0);
	// Byte 3000 starts record 250, a line that was not mapped. The stored checksum no longer fits
	// the segment, yet the load below must succeed.
	uint64_t at = a.raw(metadata_segment_collision)->ssd_pages_offset * page + 3000;
	uint8_t x = 0x77;
	a.disk->write_raw(at, &x, 1);

	auto b = restart(host.ctx, a, true);
	b->disk->set_logging(true);
	b->disk->clear_log();
	ASSERT_EQ(b->load_recovery(), 0);
	EXPECT_EQ(segments_touched(*b, cache_bdev::ram_op::read), std::set<int>{10});
	EXPECT_EQ(b->mem(metadata_segment_collision)[3000], 0x77);
}

// Packs an entry by hand with shifts instead of the engine's record type, so a change in that
// type's layout shows up as a failed recovery. The mask keeps a large core line out of the
// sequence number.
uint64_t atomic_entry(uint64_t core_line, uint16_t seq, bool valid, bool dirty)
{
	return (core_line & ((1ull << 46) - 1)) | (uint64_t(seq) << 46) | (uint64_t(valid) << 62) |
	       (uint64_t(dirty) << 63);
}

TEST(recovery, atomic_entries_rebuild_the_lines)
{
	meta_host host;
	meta_options o;
	o.volume_type = atomic_volume_type_id;
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);
	ASSERT_EQ(a.raw(metadata_segment_collision)->raw_type, metadata_raw_type_atomic);
	zuq_cache_t cache = a.cache;
	cache->core[5].conf_meta->seq_no = 21;
	cache->core[5].conf_meta->valid = 1;
	cache->core[6].conf_meta->seq_no = 21; /* the lower id wins */
	cache->core[6].conf_meta->valid = 1;
	cache->core[2].conf_meta->seq_no = 30;
	cache->core[2].conf_meta->valid = 0; /* a removed core owns nothing */
	/* A line with no usable sector keeps what management gave it. */
	zuq_metadata_set_core_info(cache, 3, 8, 888);
	zuq_metadata_set_valid(cache, 3, 0, 1);

	const uint64_t base = cache->device->metadata_offset / 512;
	auto set = [&](zuq_cache_line_t line, unsigned pos, uint64_t e) {
		atomic_set_entry(a.disk.get(), base + line * 8 + pos, e);
	};
	set(0, 0, atomic_entry(5, 21, false, true));
	set(0, 1, atomic_entry(77, 21, true, true));
	set(0, 2, atomic_entry(77, 21, true, false));
	set(0, 3, atomic_entry(78, 21, true, true)); /* another core line's */
	set(1, 0, atomic_entry(12, 0, true, true));  /* no sequence number */
	set(1, 3, atomic_entry(13, 99, true, true)); /* no such core */
	set(2, 5, atomic_entry(40, 30, true, false));
	set(3, 4, atomic_entry(41, 99, true, true));
	/* The last line of the cache, to see every step's boundary. */
	const zuq_cache_line_t last = zuq_metadata_collision_table_entries(cache) - 1;
	set(last, 7, atomic_entry((1ull << 46) - 1, 21, true, true));

	host.log.clear();
	ASSERT_EQ(a.load_recovery(), 0);
	// The streamed text is evaluated only when the check fails, so indexing the first log line
	// does not touch an empty list on success.
	EXPECT_TRUE(host.log.lines().empty()) << host.log.lines()[0].text;

	zuq_core_id_t core;
	uint64_t core_line;
	zuq_metadata_get_core_info(cache, 0, &core, &core_line);
	EXPECT_EQ(core, 5);
	EXPECT_EQ(core_line, 77u);
	for (unsigned s = 0; s < 8; s++) {
		EXPECT_EQ(metadata_test_valid_one(cache, 0, uint8_t(s)), s == 1 || s == 2) << s;
		EXPECT_EQ(metadata_test_dirty_one(cache, 0, uint8_t(s)), s == 1) << s;
	}

	EXPECT_EQ(zuq_metadata_get_core_id(cache, 1), ZUQ_CORE_ID_INVALID);
	EXPECT_FALSE(metadata_test_valid_any(cache, 1));

	// Sequence number 30 is that of core 2, whose valid flag is cleared, so the match must not
	// count.
	EXPECT_EQ(zuq_metadata_get_core_id(cache, 2), ZUQ_CORE_ID_INVALID);
	EXPECT_FALSE(metadata_test_valid_any(cache, 2));

	// The mapping and valid sectors 0 and 1 set beforehand survive, and the unusable entry does
	// not make sector 4 valid.
	zuq_metadata_get_core_info(cache, 3, &core, &core_line);
	EXPECT_EQ(core, 8);
	EXPECT_EQ(core_line, 888u);
	EXPECT_TRUE(zuq_metadata_test_valid(cache, 3, 0, 1, true));
	EXPECT_FALSE(metadata_test_valid_one(cache, 3, 4));

	zuq_metadata_get_core_info(cache, last, &core, &core_line);
	EXPECT_EQ(core, 5);
	// All 46 bits set is the largest core line an entry can hold; it must come back without being
	// cut or spilling into the sequence number.
	EXPECT_EQ(core_line, (1ull << 46) - 1);
	EXPECT_TRUE(metadata_test_dirty_one(cache, last, 7));
}

/* Random entries over many lines, from valid cores, a removed core and
 * unknown sequence numbers, several core lines each: after recovery a
 * line's valid sectors are exactly those of its owner (the first usable
 * sector's core and core line), so no read of one core line can return
 * another's data. A volume whose largest I/O is below a line's makes the
 * reads end inside lines. */
TEST(recovery, atomic_lines_never_hold_a_foreign_sector)
{
	// At 12 KiB a read covers at most 24 of a line's 32 sectors, so the owner found in one read
	// has to be remembered for the next.
	for (uint32_t max_io : {1u << 20, 12u * 1024}) {
		SCOPED_TRACE(max_io);
		meta_host host;
		meta_options o;
		o.volume_type = atomic_volume_type_id;
		o.line_size = zuq_cache_line_size_16;
		o.max_io_size = max_io;
		meta_cache a(host.ctx, o);
		ASSERT_EQ(a.attach_new(), 0);
		zuq_cache_t cache = a.cache;
		// Numbers 11 and 12 lead to valid cores, 13 to a core whose valid flag is not set, 0 means
		// no number, and 99 belongs to no core.
		const uint16_t seqs[] = {11, 12, 13, 0, 99};
		cache->core[1].conf_meta->seq_no = 11;
		cache->core[1].conf_meta->valid = 1;
		cache->core[2].conf_meta->seq_no = 12;
		cache->core[2].conf_meta->valid = 1;
		cache->core[3].conf_meta->seq_no = 13; /* removed */
		// The test's own answer for who may own a line; -1 stands for an entry that recovery must
		// ignore.
		auto core_of = [](uint16_t seq) -> int {
			return seq == 11 ? 1 : seq == 12 ? 2 : -1;
		};

		const uint64_t base = cache->device->metadata_offset / 512;
		const unsigned sectors = 32;
		const zuq_cache_line_t lines = 300;
		std::mt19937 rng(7);
		struct sector_entry {
			uint64_t core_line;
			uint16_t seq;
			bool valid, dirty;
		};
		std::vector<sector_entry> entries(lines * sectors);
		for (zuq_cache_line_t l = 0; l < lines; l++) {
			for (unsigned p = 0; p < sectors; p++) {
				sector_entry &e = entries[l * sectors + p];
				// A braced list is evaluated left to right, so the seed fixes the outcome. Three
				// core lines over five numbers make most lines a mix of several claimants.
				e = {rng() % 3, seqs[rng() % 5], rng() % 3 != 0, rng() % 2 == 0};
				atomic_set_entry(
				        a.disk.get(), base + l * sectors + p,
				        atomic_entry(e.core_line, e.seq, e.valid, e.dirty));
			}
		}

		ASSERT_EQ(a.load_recovery(), 0);

		for (zuq_cache_line_t l = 0; l < lines; l++) {
			// Finds the expected owner from the generated entries alone, not from anything the
			// engine computed.
			const sector_entry *owner = nullptr;
			for (unsigned p = 0; p < sectors && !owner; p++) {
				const sector_entry &e = entries[l * sectors + p];
				if (e.valid && core_of(e.seq) >= 0)
					owner = &e;
			}
			if (!owner) {
				EXPECT_FALSE(metadata_test_valid_any(cache, l)) << "line " << l;
				continue;
			}
			zuq_core_id_t core;
			uint64_t core_line;
			zuq_metadata_get_core_info(cache, l, &core, &core_line);
			ASSERT_EQ(core, core_of(owner->seq)) << "line " << l;
			ASSERT_EQ(core_line, owner->core_line) << "line " << l;
			for (unsigned p = 0; p < sectors; p++) {
				const sector_entry &e = entries[l * sectors + p];
				// Comparing sequence numbers is as good as comparing cores here, since the two
				// valid cores have different ones.
				bool own = e.valid && e.seq == owner->seq &&
				           e.core_line == owner->core_line;
				ASSERT_EQ(metadata_test_valid_one(cache, l, uint8_t(p)), own)
				        << "line " << l << " sector " << p;
				// The dirty state is compared for the owner's sectors alone; a foreign sector is
				// already required to be invalid.
				if (own) {
					ASSERT_EQ(metadata_test_dirty_one(cache, l, uint8_t(p)),
					          e.dirty)
					        << "line " << l << " sector " << p;
				}
			}
		}
	}
}

TEST(recovery, atomic_read_error_is_reported)
{
	meta_host host;
	meta_options o;
	o.volume_type = atomic_volume_type_id;
	meta_cache a(host.ctx, o);
	ASSERT_EQ(a.attach_new(), 0);
	env_bit_set(zuq_cache_state_running, &a.cache->cache_state);
	// The first read succeeds and the second fails, so the error arrives while recovery is under
	// way, not at its start.
	atomic_fail_metadata(a.disk.get(), 2, -EIO);
	host.log.clear();

	EXPECT_EQ(a.load_recovery(), -EIO);
	EXPECT_EQ(host.count_lines("cache1: Metadata read for recovery FAILURE\n"), 1);
	EXPECT_EQ(host.count_lines("cache1: Metadata Error\n"), 1);
	EXPECT_FALSE(zuq_cache_is_state(a.cache, zuq_cache_state_running));
}

/* ---- per-request metadata write ---- */

TEST(flush_request, marked_lines_reach_the_device)
{
	meta_host host;
	meta_cache a(host.ctx, meta_options{});
	ASSERT_EQ(a.attach_new(), 0);
	zuq_cache_t cache = a.cache;
	struct zuq_request *req = zuq_req_new(cache->mngt_queue, nullptr, 0, 3 * 4096, ZUQ_WRITE);
	ASSERT_NE(req, nullptr);

	struct done {
		int calls = 0;
		// A value the flush would not report, so a completion that did not run cannot pass for
		// success.
		int error = INT_MIN;
	} d;
	req->priv = &d;
	auto complete = [](struct zuq_request *r, int error) {
		auto *dd = static_cast<done *>(r->priv);
		dd->calls++;
		dd->error = error;
		// Gives back the count that the flush raises for its own work; without it req_remaining
		// would not return to 0.
		env_atomic_dec(&r->req_remaining);
	};

	/* Nothing marked: at once, with 0, after the count was raised. */
	env_atomic_set(&req->req_remaining, 0);
	zuq_metadata_flush_do_asynch(cache, req, complete);
	a.pump();
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(d.error, 0);
	EXPECT_EQ(env_atomic_read(&req->req_remaining), 0);

	/* Two lines of collision page 2 made dirty. */
	for (uint32_t i = 0; i < 2; i++) {
		req->map[i].coll_idx = 2 * 341 + i;
		zuq_metadata_set_dirty(cache, req->map[i].coll_idx, 0, 7);
		zuq_metadata_flush_mark(cache, req, i, DIRTY, 0, 7);
	}
	EXPECT_TRUE(req->map[0].flush);
	// Resets the tally, so the checks below count the second flush alone.
	d = {};
	a.disk->set_logging(true);
	zuq_metadata_flush_do_asynch(cache, req, complete);
	a.pump();
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(d.error, 0);
	uint64_t page_addr = (a.raw(metadata_segment_collision)->ssd_pages_offset + 2) * page;
	std::vector<uint8_t> want(page);
	// The records fill 341 * 12 = 4092 bytes; the last 4 bytes of the expected page stay zero.
	memcpy(want.data(), a.mem(metadata_segment_collision) + 2 * 341 * 12, 341 * 12);
	EXPECT_EQ(a.disk->raw(page_addr, page), want);
	size_t writes = 0;
	for (const auto &r : a.disk->log())
		writes += r.op == cache_bdev::ram_op::write;
	// Both marked lines share one page, so they must be merged into a single write.
	EXPECT_EQ(writes, 1u);

	zuq_req_put(req);
}

} // namespace
} // namespace metadata_test
