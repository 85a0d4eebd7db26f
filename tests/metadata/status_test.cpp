/* Sector maps of a line, for every line size: random operations checked
 * against a plain bit model, the record image byte for byte, and the fatal
 * checks, which must fire before anything is written. */
#include <gtest/gtest.h>

#include <bitset>
#include <csignal>
#include <random>
#include <unistd.h>

#include "metadata_env.h"

namespace metadata_test
{
namespace
{

using bits = std::bitset<128>;

constexpr zuq_cache_line_size_t all_line_sizes[] = {zuq_cache_line_size_4, zuq_cache_line_size_8,
                                                    zuq_cache_line_size_16, zuq_cache_line_size_32,
                                                    zuq_cache_line_size_64};

// Both ends are included: range(2, 5) sets four bits. A start above stop gives an empty set.
bits range(unsigned start, unsigned stop)
{
	bits m;
	for (unsigned i = start; i <= stop; i++)
		m.set(i);
	return m;
}

/* The stored little-endian map of `sectors` bits at p. */
bits load_map(const uint8_t *p, unsigned sectors)
{
	// Sector i is bit i % 8 of byte i / 8, so sector 10 is bit 2 of byte 1.
	bits b;
	for (unsigned i = 0; i < sectors; i++)
		b[i] = (p[i / 8] >> (i % 8)) & 1;
	return b;
}

class status_test : public ::testing::TestWithParam<zuq_cache_line_size_t>
{
      protected:
	void SetUp() override
	{
		meta_options o;
		o.line_size = GetParam();
		mc = std::make_unique<meta_cache>(host.ctx, o);
		ASSERT_EQ(mc->init_result, 0);
		ASSERT_EQ(mc->attach_new(), 0);
		cache = mc->cache;
		sectors = unsigned(GetParam() / 512);
		// The record is a 10-byte header and two maps of one bit per sector: 12 bytes for a 4 KiB
		// line, 42 for 64 KiB.
		rec_size = 10 + 2 * sectors / 8;
	}

	uint8_t *record(zuq_cache_line_t line) const
	{
		return mc->mem(metadata_segment_collision) + size_t(line) * rec_size;
	}
	bits valid_of(zuq_cache_line_t line) const { return load_map(record(line) + 10, sectors); }
	// The dirty map follows the valid one, at byte 11 on a 4 KiB line and byte 26 on a 64 KiB
	// line.
	bits dirty_of(zuq_cache_line_t line) const
	{
		return load_map(record(line) + 10 + sectors / 8, sectors);
	}

	meta_host host;
	std::unique_ptr<meta_cache> mc;
	zuq_cache_t cache = nullptr;
	unsigned sectors = 0;
	size_t rec_size = 0;
};

TEST_P(status_test, geometry_and_record_size)
{
	EXPECT_EQ(zuq_line_size(cache), GetParam());
	EXPECT_EQ(zuq_line_sectors(cache), sectors);
	EXPECT_EQ(zuq_line_end_sector(cache), sectors - 1);
	EXPECT_EQ(mc->raw(metadata_segment_collision)->entry_size, rec_size);
	EXPECT_EQ(mc->ctrl()->mapping_size, rec_size);
	EXPECT_EQ(zuq_metadata_status_sizeof(GetParam()), 2 * sectors / 8);
}

/* Random operations of all sixteen kinds against the model; at the end every
 * record holds exactly the model's maps and an untouched header. */
TEST_P(status_test, operations_match_bit_model)
{
	// Few lines make the 60000 operations pile up, about 1600 on each, so they meet maps that
	// earlier ones have changed.
	constexpr zuq_cache_line_t lines = 37;
	std::vector<bits> V(lines), D(lines);
	std::mt19937_64 rng(GetParam());

	for (int iter = 0; iter < 60000; iter++) {
		zuq_cache_line_t l = zuq_cache_line_t(rng() % lines);
		uint8_t start = uint8_t(rng() % sectors);
		// stop is drawn from start up to the last sector: with 8 sectors and start 3 it is 3 to 7,
		// so the range stays within the line.
		uint8_t stop = uint8_t(start + rng() % (sectors - start));
		bool all = rng() & 1;
		bits m = range(start, stop);
		bits &v = V[l], &d = D[l];
		auto test = [&](const bits &x) { return all ? (x & m) == m : (x & m).any(); };
		// Cases 13 and 15 yield no bool, so both stay false there and the comparison after the
		// switch passes.
		bool got = false, want = false;

		switch (rng() % 16) {
		case 0:
			got = zuq_metadata_test_dirty(cache, l, start, stop, all);
			want = test(d);
			break;
		case 1:
			got = zuq_metadata_test_valid(cache, l, start, stop, all);
			want = test(v);
			break;
		case 2:
			got = zuq_metadata_test_out_dirty(cache, l, start, stop);
			want = (d & ~m).any();
			break;
		case 3:
			got = zuq_metadata_test_out_valid(cache, l, start, stop);
			want = (v & ~m).any();
			break;
		case 4:
			// The clear calls report whether the whole map still has a bit set afterwards, not
			// whether the range had one.
			got = zuq_metadata_clear_dirty(cache, l, start, stop);
			d &= ~m;
			want = d.any();
			break;
		case 5:
			got = zuq_metadata_clear_valid(cache, l, start, stop);
			v &= ~m;
			want = v.any();
			break;
		case 6:
			// The set calls report whether the map held any bit before the change, so want is
			// taken before the model is updated.
			got = zuq_metadata_set_dirty(cache, l, start, stop);
			want = d.any();
			d |= m;
			break;
		case 7:
			got = zuq_metadata_set_valid(cache, l, start, stop);
			want = v.any();
			v |= m;
			break;
		case 8:
			got = zuq_metadata_test_and_set_dirty(cache, l, start, stop, all);
			want = test(d);
			d |= m;
			break;
		case 9:
			got = zuq_metadata_test_and_set_valid(cache, l, start, stop, all);
			want = test(v);
			v |= m;
			break;
		case 10:
			got = zuq_metadata_test_and_clear_dirty(cache, l, start, stop, all);
			want = test(d);
			d &= ~m;
			break;
		case 11:
			got = zuq_metadata_test_and_clear_valid(cache, l, start, stop, all);
			want = test(v);
			v &= ~m;
			break;
		case 12:
			got = zuq_metadata_clear_valid_if_clean(cache, l, start, stop);
			// Valid bits of dirty sectors stay: with sectors 0 to 3 in range and 0 and 1 dirty,
			// just 2 and 3 are cleared.
			v &= ~(m & ~d);
			want = v.any();
			break;
		case 13:
			zuq_metadata_clear_dirty_if_invalid(cache, l, start, stop);
			d &= ~(m & ~v);
			break;
		case 14:
			got = zuq_metadata_check(cache, l);
			// A record is consistent when no sector is dirty without also being valid. The random
			// operations can break this rule, so the check may rightly answer false.
			want = (d & ~v).none();
			break;
		case 15: {
			const unsigned sec = zuq_metadata_test_sec(cache, l, start, stop);
			// ZUQ_SEC_DIRTY_ANY is taken over the whole map, while the two ALL flags look at the
			// range alone.
			const unsigned expect = ((v & m) == m ? ZUQ_SEC_VALID_ALL : 0) |
			                        (d.any() ? ZUQ_SEC_DIRTY_ANY : 0) |
			                        ((d & m) == m ? ZUQ_SEC_DIRTY_ALL : 0);
			ASSERT_EQ(sec, expect) << "iteration " << iter << " line " << l;
			break;
		}
		}
		ASSERT_EQ(got, want) << "iteration " << iter << " line " << l << " range "
		                     << int(start) << ".." << int(stop);
	}

	for (zuq_cache_line_t l = 0; l < lines; l++) {
		EXPECT_EQ(valid_of(l), V[l]) << "line " << l;
		EXPECT_EQ(dirty_of(l), D[l]) << "line " << l;
		zuq_core_id_t core;
		uint64_t core_line;
		zuq_metadata_get_core_info(cache, l, &core, &core_line);
		EXPECT_EQ(core, ZUQ_CORE_ID_INVALID);
		EXPECT_EQ(core_line, UINT64_MAX);
	}
}

/* The maps sit little-endian right behind the 10-byte header; a change of
 * one map leaves every other byte of the segment as it was. */
TEST_P(status_test, record_image_is_byte_exact)
{
	const zuq_cache_line_t line = 5;
	uint8_t *seg = mc->mem(metadata_segment_collision);
	std::vector<uint8_t> before(seg, seg + mc->mem_size(metadata_segment_collision));

	zuq_metadata_set_valid(cache, line, 2, 5);
	zuq_metadata_set_dirty(cache, line, 3, 3);

	std::vector<uint8_t> want(before);
	uint8_t *w = want.data() + line * rec_size;
	// Sectors 2 to 5 make 0x3C in the first valid byte, and sector 3 makes 0x08 in the first dirty
	// byte. w points into want, so the later steps build on this image.
	w[10] = 0x3C;
	w[10 + sectors / 8] = 0x08;
	EXPECT_EQ(std::vector<uint8_t>(seg, seg + want.size()), want);

	/* The whole line, then the last sector alone. */
	zuq_metadata_set_valid(cache, line, 0, uint8_t(sectors - 1));
	for (unsigned i = 0; i < sectors / 8; i++)
		w[10 + i] = 0xFF;
	EXPECT_EQ(std::vector<uint8_t>(seg, seg + want.size()), want);

	zuq_metadata_clear_valid(cache, line, 0, uint8_t(sectors - 2));
	for (unsigned i = 0; i < sectors / 8; i++)
		w[10 + i] = 0;
	// The last sector is bit 7 of the last valid byte, hence 0x80. The dirty bit of sector 3 stays
	// although its valid bit is gone: clearing valid does not touch the dirty map.
	w[10 + sectors / 8 - 1] = 0x80;
	EXPECT_EQ(std::vector<uint8_t>(seg, seg + want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(line_sizes, status_test, ::testing::ValuesIn(all_line_sizes),
                         [](const auto &info) {
	                         return std::to_string(info.param / 1024) + "KiB";
                         });

/* A range beyond the width of a narrow map keeps only the bits that exist. */
class status_narrow : public status_test
{
};

TEST_P(status_narrow, maps_drop_bits_past_their_width)
{
	// The result is false because the map was empty. On a 4 KiB line sectors 8 to 63 do not exist;
	// bits written for them would land in the dirty map and then in the next records.
	EXPECT_FALSE(zuq_metadata_set_valid(cache, 1, uint8_t(sectors - 1), 63));
	EXPECT_EQ(valid_of(1), range(sectors - 1, sectors - 1));
	EXPECT_TRUE(valid_of(2).none() && dirty_of(1).none()) << "nothing else is touched";
}

INSTANTIATE_TEST_SUITE_P(line_sizes, status_narrow,
                         ::testing::Values(zuq_cache_line_size_4, zuq_cache_line_size_8,
                                           zuq_cache_line_size_16),
                         [](const auto &info) {
	                         return std::to_string(info.param / 1024) + "KiB";
                         });

/* ---- edge cases the results turn on, on 4 KiB and 64 KiB lines ---- */

class status_edges : public status_test
{
};

TEST_P(status_edges, results_of_set_clear_and_tests)
{
	const zuq_cache_line_t l = 3;
	const uint8_t end = uint8_t(sectors - 1);

	/* set: false on an empty map even though it sets bits; true when any
	 * bit was set, also outside the range. */
	EXPECT_FALSE(zuq_metadata_set_dirty(cache, l, 4, 4));
	EXPECT_TRUE(zuq_metadata_set_dirty(cache, l, 0, 0));
	/* clear: true while bits remain elsewhere, false once the last goes. */
	EXPECT_TRUE(zuq_metadata_clear_dirty(cache, l, 4, 4));
	EXPECT_FALSE(zuq_metadata_clear_dirty(cache, l, 0, end));

	/* Partly set range: false with all, true without. */
	zuq_metadata_set_valid(cache, l, 2, 3);
	EXPECT_FALSE(zuq_metadata_test_valid(cache, l, 2, 5, true));
	EXPECT_TRUE(zuq_metadata_test_valid(cache, l, 2, 5, false));
	EXPECT_FALSE(zuq_metadata_test_out_valid(cache, l, 2, 5));
	EXPECT_TRUE(zuq_metadata_test_out_valid(cache, l, 3, 5));
	EXPECT_FALSE(zuq_metadata_test_dirty(cache, l, 0, end, false));
	EXPECT_FALSE(zuq_metadata_test_dirty(cache, l, 0, end, true));

	/* test_and_set with all on a partly set range. */
	EXPECT_FALSE(zuq_metadata_test_and_set_valid(cache, l, 2, 5, true));
	// The set happens even when the test fails: sectors 4 and 5 were missing, and now the whole
	// range is valid.
	EXPECT_TRUE(zuq_metadata_test_valid(cache, l, 2, 5, true));
	/* test_and_clear without all on a range with one set sector. */
	zuq_metadata_set_dirty(cache, l, 7, 7);
	EXPECT_TRUE(zuq_metadata_test_and_clear_dirty(cache, l, 6, 7, false));
	EXPECT_FALSE(zuq_metadata_test_dirty(cache, l, 6, 7, false));

	/* clear_valid_if_clean: dirty sectors keep their valid bits. */
	zuq_metadata_clear_valid(cache, l, 0, end);
	zuq_metadata_set_valid(cache, l, 0, 5);
	zuq_metadata_set_dirty(cache, l, 0, 1);
	EXPECT_TRUE(zuq_metadata_clear_valid_if_clean(cache, l, 0, 1));
	EXPECT_EQ(valid_of(l), range(0, 5));
	EXPECT_TRUE(zuq_metadata_clear_valid_if_clean(cache, l, 2, 5));
	EXPECT_EQ(valid_of(l), range(0, 1));
	EXPECT_TRUE(metadata_clear_valid_if_clean(cache, l));

	/* check, and clear_dirty_if_invalid. */
	EXPECT_TRUE(zuq_metadata_check(cache, l));
	zuq_metadata_set_dirty(cache, l, 6, 6);
	// Sector 6 is dirty but not valid, so check fails until clear_dirty_if_invalid drops that bit.
	EXPECT_FALSE(zuq_metadata_check(cache, l));
	zuq_metadata_clear_dirty_if_invalid(cache, l, 0, end);
	EXPECT_EQ(dirty_of(l), range(0, 1));
	EXPECT_TRUE(zuq_metadata_check(cache, l));

	metadata_init_status_bits(cache, l);
	EXPECT_TRUE(valid_of(l).none());
	EXPECT_TRUE(dirty_of(l).none());
}

TEST_P(status_edges, changed_shorthands)
{
	const zuq_cache_line_t l = 9;
	bool out = false;

	// True reports that the line went from no valid sector to some; a further sector on an already
	// valid line gives false.
	EXPECT_TRUE(metadata_set_valid_sec_changed(cache, l, 0, 1));
	EXPECT_FALSE(metadata_set_valid_sec_changed(cache, l, 4, 4));

	// Here true means that the last valid sector went. Sector 0 goes but 1 and 4 remain, so the
	// result is false and out, which says whether valid sectors remain, is true.
	EXPECT_FALSE(metadata_clear_valid_sec_changed(cache, l, 0, 0, &out));
	EXPECT_TRUE(out);
	EXPECT_TRUE(metadata_clear_valid_sec_changed(cache, l, 0, 7, &out));
	EXPECT_FALSE(out);
	// out is set to the opposite value first, so that the call is seen to write it even when
	// nothing changes.
	out = true;
	EXPECT_FALSE(metadata_clear_valid_sec_changed(cache, l, 0, 7, &out));
	EXPECT_FALSE(out);

	out = true;
	EXPECT_TRUE(metadata_set_dirty_sec_changed(cache, l, 2, 3, &out));
	EXPECT_FALSE(out);
	EXPECT_FALSE(metadata_set_dirty_sec_changed(cache, l, 2, 3, &out));
	EXPECT_TRUE(out);

	EXPECT_FALSE(metadata_clear_dirty_sec_changed(cache, l, 5, 6, &out));
	EXPECT_FALSE(out);
	// This one differs from the valid shorthand: it returns true when the range held a dirty
	// sector, here 3, though 2 is still dirty. out turns true once the line is clean.
	EXPECT_TRUE(metadata_clear_dirty_sec_changed(cache, l, 3, 6, &out));
	EXPECT_FALSE(out);
	EXPECT_TRUE(metadata_clear_dirty_sec_changed(cache, l, 2, 2, &out));
	EXPECT_TRUE(out);

	metadata_set_valid_sec_one(cache, l, 1);
	EXPECT_TRUE(metadata_test_valid_one(cache, l, 1));
	EXPECT_TRUE(zuq_metadata_test_valid(cache, l, 1, 1, false));
	// Without a suffix the valid test wants the full line set, while the dirty test is content
	// with one sector.
	EXPECT_FALSE(metadata_test_valid(cache, l));
	EXPECT_TRUE(metadata_test_valid_any(cache, l));
	metadata_set_dirty_sec_one(cache, l, 1);
	EXPECT_TRUE(metadata_test_dirty_one(cache, l, 1));
	EXPECT_TRUE(metadata_test_dirty(cache, l));
	metadata_clear_dirty_sec_one(cache, l, 1);
	EXPECT_FALSE(metadata_test_dirty(cache, l));
}

INSTANTIATE_TEST_SUITE_P(line_sizes, status_edges,
                         ::testing::Values(zuq_cache_line_size_4, zuq_cache_line_size_64),
                         [](const auto &info) {
	                         return std::to_string(info.param / 1024) + "KiB";
                         });

/* On a 64 KiB line sector 64 opens the second 8-byte half. */
TEST(status_u128, ranges_span_both_halves)
{
	meta_host host;
	meta_options o;
	o.line_size = zuq_cache_line_size_64;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	uint8_t *rec = mc.mem(metadata_segment_collision) + 2 * 42;

	zuq_metadata_set_valid(mc.cache, 2, 60, 70);
	// Sectors 60 to 63 are the upper half of byte 7 (0xF0), and 64 to 70 the lower seven bits of
	// byte 8 (0x7F).
	uint8_t want[16] = {};
	want[7] = 0xF0;
	want[8] = 0x7F;
	EXPECT_EQ(memcmp(rec + 10, want, 16), 0);

	zuq_metadata_set_dirty(mc.cache, 2, 64, 64);
	// The dirty map starts at 10 + 16 = 26, and sector 64 is the first bit of its byte 8.
	EXPECT_EQ(rec[26 + 8], 0x01);
	EXPECT_TRUE(zuq_metadata_test_dirty(mc.cache, 2, 60, 127, false));
	EXPECT_FALSE(zuq_metadata_test_dirty(mc.cache, 2, 0, 63, false));
	EXPECT_TRUE(zuq_metadata_check(mc.cache, 2));
	zuq_metadata_clear_valid(mc.cache, 2, 64, 127);
	EXPECT_FALSE(zuq_metadata_check(mc.cache, 2));
}

/* ---- fatal checks come before any write ---- */

const uint8_t *g_watch;
// Kept at file scope because a signal handler gets no argument of the test's own. 64 bytes cover
// the longest record watched, 42.
uint8_t g_snapshot[64];
size_t g_watch_len;

// Runs on the abort raised by a failed check. It uses write and _exit because stdio must not be
// used in a signal handler, and file descriptor 2 is where EXPECT_DEATH looks for its text.
void report_on_abort(int)
{
	const char *msg = memcmp(g_watch, g_snapshot, g_watch_len) == 0 ? "record untouched\n"
	                                                                : "record changed\n";
	ssize_t n = write(2, msg, strlen(msg));
	(void)n;
	_exit(1);
}

// Called inside EXPECT_DEATH, so the snapshot and handler live in the child process and the test
// process keeps its own SIGABRT handling. len must not exceed the 64 bytes of g_snapshot.
void watch(const uint8_t *p, size_t len)
{
	g_watch = p;
	g_watch_len = len;
	memcpy(g_snapshot, p, len);
	signal(SIGABRT, report_on_abort);
}

TEST(status_death, failing_checks_write_nothing)
{
	meta_host host;
	meta_options o;
	o.device_size = 40ull << 20;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	zuq_cache_t cache = mc.cache;
	const zuq_cache_line_t n = zuq_metadata_collision_table_entries(cache);
	uint8_t *rec = mc.mem(metadata_segment_collision) + 12;
	// Line n has no record, so the last real one is watched for that case.
	uint8_t *last = mc.mem(metadata_segment_collision) + size_t(n - 1) * 12;
	// Gives the record set bits, so that a clear done before its check would show as a change.
	zuq_metadata_set_valid(cache, 1, 0, 3);

	struct fatal_case {
		const char *what;
		const uint8_t *record;
		std::function<void()> call;
	};
	// A stop of 64 is fatal, whereas 63 is accepted on these 8-sector lines, as status_narrow
	// shows.
	const fatal_case cases[] = {
	        {"start after stop", rec, [&] { zuq_metadata_set_valid(cache, 1, 5, 4); }},
	        {"stop past the line", rec, [&] { zuq_metadata_clear_valid(cache, 1, 0, 64); }},
	        {"start past the line", rec, [&] { zuq_metadata_set_dirty(cache, 1, 64, 64); }},
	        {"line past the table", last, [&] { zuq_metadata_set_dirty(cache, n, 0, 7); }},
	        {"unknown line size", rec,
	         [&] {
		         // The change stays in the child process, so the checks after the loop still see
		         // the real line size.
		         cache->metadata.line_size = 12288;
		         zuq_metadata_set_valid(cache, 1, 0, 0);
	         }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_DEATH(
		        {
			        watch(c.record, 12);
			        c.call();
		        },
		        "BUG.*record untouched");
	}
	EXPECT_DEATH(zuq_metadata_check(cache, n), "BUG");
	EXPECT_DEATH(zuq_metadata_get_core_and_part_id(cache, n, nullptr, nullptr), "BUG");
}

TEST(status_death, u128_checks_its_own_bound)
{
	meta_host host;
	meta_options o;
	o.line_size = zuq_cache_line_size_64;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	uint8_t *rec = mc.mem(metadata_segment_collision);

	zuq_metadata_set_valid(mc.cache, 0, 100, 127);
	EXPECT_DEATH(
	        {
		        watch(rec, 42);
		        zuq_metadata_set_valid(mc.cache, 0, 100, 128);
	        },
	        "BUG.*record untouched");
}

/* ---- the per-line accessors of neighbouring segments ---- */

TEST(line_accessors, core_partition_and_hash)
{
	meta_host host;
	meta_options o;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	zuq_cache_t cache = mc.cache;
	zuq_core_id_t core = 7;
	zuq_part_id_t part = 7;

	zuq_metadata_set_core_info(cache, 4, 3, 0x123456789ull);
	zuq_metadata_set_partition_id(cache, 4, 34);
	EXPECT_EQ(zuq_metadata_get_partition_id(cache, 4), 34);
	EXPECT_EQ(zuq_metadata_get_core_id(cache, 4), 3);

	zuq_metadata_get_core_and_part_id(cache, 4, &core, nullptr);
	EXPECT_EQ(core, 3);
	EXPECT_EQ(part, 7);
	zuq_metadata_get_core_and_part_id(cache, 4, nullptr, &part);
	EXPECT_EQ(part, 34);
	core = 9;
	zuq_metadata_get_core_info(cache, 4, nullptr, nullptr);
	uint64_t core_line = 0;
	zuq_metadata_get_core_info(cache, 4, nullptr, &core_line);
	EXPECT_EQ(core_line, 0x123456789ull);
	EXPECT_EQ(core, 9);

	/* The list-info record keeps the 8-bit partition after both links. */
	const uint8_t *li = mc.mem(metadata_segment_list_info) + 4 * 9;
	// Nine bytes a record: two 4-byte links, then the partition id at byte 8.
	EXPECT_EQ(li[8], 34);
	const uint8_t *map = mc.mem(metadata_segment_collision) + 4 * 12;
	// The core line is stored low byte first, so 0x123456789 gives 0x89 at byte 0 and 0x01 at byte
	// 4. The core id follows as two bytes at 8 and 9.
	EXPECT_EQ(map[0], 0x89);
	EXPECT_EQ(map[4], 0x01);
	EXPECT_EQ(map[8], 3);
	EXPECT_EQ(map[9], 0);

	zuq_metadata_set_hash(cache, 11, 77);
	EXPECT_EQ(zuq_metadata_get_hash(cache, 11), 77u);
	EXPECT_EQ(*(const uint32_t *)(mc.mem(metadata_segment_hash) + 44), 77u);
}

} // namespace
} // namespace metadata_test
