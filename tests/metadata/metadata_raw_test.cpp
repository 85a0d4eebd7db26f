/* The raw container interface and the RAM container: placement, page
 * format, access, checksum, whole-segment transfers and the per-request
 * flush of changed pages. */
#include <numeric>

#include "raw_fixture.h"

namespace
{

using namespace mio_test;

// The page count is the number of records divided by the whole records that fit a page, rounded
// up. The device size rounds that up to a multiple of 32 and multiplies it by the copies. Both are
// in pages, not bytes.
struct placement_case {
	zuq_metadata_raw_type type;
	uint32_t entry_size;
	uint64_t entries;
	bool flapping;
	uint64_t pages;       /* one copy */
	uint32_t size_on_ssd; /* all copies, rounded */
};

// GoogleTest prints the parameter through this operator when a case fails.
std::ostream &operator<<(std::ostream &os, const placement_case &c)
{
	return os << "type " << c.type << ", " << c.entries << " x " << c.entry_size << " B"
	          << (c.flapping ? ", flapping" : "");
}

class RawPlacement : public ::testing::TestWithParam<placement_case>
{
};

TEST_P(RawPlacement, PagesOnTheDevice)
{
	const placement_case &c = GetParam();
	// The first page, 500 here, has no influence on either count.
	zuq_metadata_raw raw = make_raw(c.type, c.entry_size, c.entries, 500, c.flapping);

	EXPECT_EQ(raw.ssd_pages, c.pages);
	/* Asked before init, as the layout does. */
	EXPECT_EQ(zuq_metadata_raw_size_on_ssd(&raw), c.size_on_ssd);
}

// For example 34 records of 1040 bytes, 3 a page, need 12 pages; rounded to 32 and taken twice
// that is 64. 250496 records of 12 bytes, 341 a page, need 735 pages, rounded to 736. Exactly 32
// pages stay 32, and the volatile kind has pages but no device area.
INSTANTIATE_TEST_SUITE_P(
        Table, RawPlacement,
        ::testing::Values(placement_case{metadata_raw_type_ram, 4096, 33, false, 33, 64},
                          placement_case{metadata_raw_type_ram, 4096, 33, true, 33, 128},
                          placement_case{metadata_raw_type_ram, 4096, 32, false, 32, 32},
                          placement_case{metadata_raw_type_ram, 1040, 34, true, 12, 64},
                          placement_case{metadata_raw_type_ram, 12, 250496, false, 735, 736},
                          placement_case{metadata_raw_type_atomic, 12, 341, false, 1, 32},
                          placement_case{metadata_raw_type_dynamic, 4096, 4096, true, 4096, 8192},
                          placement_case{metadata_raw_type_volatile, 4096, 33, true, 33, 0}));

TEST(RawContainer, NeverBoundDescriptorIsHarmless)
{
	device_cache t;
	// Described but never passed to init, so there is no memory behind it. Size and deinit must
	// cope with that, and the validity check uses the record count alone: 0 to 999 are valid.
	zuq_metadata_raw raw = make_raw(metadata_raw_type_ram, 12, 1000, 0);

	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &raw), 0u);
	EXPECT_EQ(zuq_metadata_raw_deinit(t.cache, &raw), 0);
	EXPECT_FALSE(_raw_is_valid(nullptr, 0));
	EXPECT_TRUE(_raw_is_valid(&raw, 999));
	EXPECT_FALSE(_raw_is_valid(&raw, 1000));
}

/* Records are packed in memory and page-aligned on the device: a record of
 * 1040 bytes gives 3 a page, 3120 bytes of records and 976 zeros. */
TEST(RawContainer, RecordsPackedInMemoryAndByPageOnTheDevice)
{
	device_cache t;
	const uint32_t entries = 10;
	// Ten records at 3 a page need four pages, the last holding record 9 only. Memory is reserved
	// by whole pages too, 16384 bytes for 10400 bytes of records.
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, 1040, entries, 40));
	ASSERT_EQ(b.result, 0);
	ASSERT_EQ(b.raw.entries_in_page, 3u);
	ASSERT_EQ(b.raw.ssd_pages, 4u);
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), 4u * page_bytes);

	// Record 3 is the first of page 1. In memory it starts at byte 3 * 1040 = 3120, on the device
	// at byte 4096, so a flush has to move it and cannot write the memory as it stands.
	EXPECT_EQ(b.record(3), b.record(2) + 1040) << "no gap at the page boundary in memory";
	EXPECT_EQ(zuq_metadata_raw_page(&b.raw, 2), 0u);
	EXPECT_EQ(zuq_metadata_raw_page(&b.raw, 3), 1u);
	EXPECT_EQ(zuq_metadata_raw_page(&b.raw, 9), 3u);

	pattern_records(b, 1);
	counted_end done;
	zuq_metadata_raw_flush_all(t.cache, &b.raw, counted_end::metadata_end, &done, 0);
	t.settle();
	ASSERT_EQ(done.calls, 1);
	ASSERT_EQ(done.error, 0);

	auto dev = t.disk->raw(40ull * page_bytes, 4 * page_bytes);
	for (uint32_t p = 0; p < 4; p++) {
		const uint8_t *page = dev.data() + p * page_bytes;
		for (uint32_t slot = 0; slot < 3; slot++) {
			// The last page has slots for records 9, 10 and 11, of which only 9 exists; the other
			// two must be written as zeros.
			uint32_t i = p * 3 + slot;
			const uint8_t *rec = page + slot * 1040;
			if (i < entries)
				EXPECT_EQ(memcmp(rec, b.record(i), 1040), 0) << "record " << i;
			else
				EXPECT_TRUE(test::all_zero(rec, 1040))
				        << "slot past the last record";
		}
		EXPECT_TRUE(test::all_zero(page + 3120, 976)) << "page " << p;
	}
}

TEST(RawContainer, ChecksumIsTheCrcOfTheWholeImage)
{
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, 1040, 10, 0));
	ASSERT_EQ(b.result, 0);

	uint32_t empty = zuq_metadata_raw_checksum(t.cache, &b.raw);
	pattern_records(b, 3);
	uint32_t crc = zuq_metadata_raw_checksum(t.cache, &b.raw);

	// The CRC starts from 0 and runs over all four pages of memory, so the unused bytes after the
	// last record are part of it.
	EXPECT_EQ(crc, env_crc32(0, static_cast<const uint8_t *>(zuq_metadata_raw_get_mem(&b.raw)),
	                         b.raw.ssd_pages * page_bytes));
	EXPECT_NE(crc, empty);
	// Flips a bit in the very last byte of the last record, which a checksum that stopped short
	// would miss.
	b.record(9)[1039] ^= 1;
	EXPECT_NE(zuq_metadata_raw_checksum(t.cache, &b.raw), crc);
}

/* Flush and load through the RAM volume, in both copies of a flapping
 * container: each copy holds what was written to it and nothing else. */
TEST(RawContainer, FlushAndLoadRoundTripPerCopy)
{
	device_cache t(ram_opts(64ull << 20, 16 * 1024));
	const uint64_t first = 64;
	// 32 records of 128 bytes fill a page exactly, so this makes 128 pages. That is already a
	// multiple of 32, and copy 1 therefore starts at page 64 + 128 = 192.
	zuq_metadata_raw desc = make_raw(metadata_raw_type_ram, 128, 4096, first, true);
	bound_raw src(t.cache, desc);
	ASSERT_EQ(src.result, 0);
	const uint64_t copy_pages = rounded_copy_pages(desc);

	uint32_t crc[2];
	// Each copy gets its own pattern and its own checksum. After the loop the source holds the
	// second pattern only, so the first can come from nowhere but copy 0.
	for (unsigned copy : {0u, 1u}) {
		pattern_records(src, 10 + copy);
		crc[copy] = zuq_metadata_raw_checksum(t.cache, &src.raw);
		counted_end done;
		zuq_metadata_raw_flush_all(t.cache, &src.raw, counted_end::metadata_end, &done,
		                           copy);
		t.settle();
		ASSERT_EQ(done.calls, 1);
		ASSERT_EQ(done.error, 0);
	}

	/* Copy 1 starts a rounded copy after copy 0. */
	auto c0 = t.disk->raw(first * page_bytes, page_bytes);
	auto c1 = t.disk->raw((first + copy_pages) * page_bytes, page_bytes);
	EXPECT_NE(c0, c1);

	for (unsigned copy : {0u, 1u}) {
		// A new container for each copy, so nothing from the previous load can make the checksum
		// match.
		bound_raw dst(t.cache, desc);
		ASSERT_EQ(dst.result, 0);
		counted_end done;
		zuq_metadata_raw_load_all(t.cache, &dst.raw, counted_end::metadata_end, &done,
		                          copy);
		t.settle();
		ASSERT_EQ(done.calls, 1);
		ASSERT_EQ(done.error, 0);
		EXPECT_EQ(zuq_metadata_raw_checksum(t.cache, &dst.raw), crc[copy])
		        << "copy " << copy;
	}
}

/* The checksum a whole flush or load takes as its pages pass is the one a
 * pass over the container gives, in whatever order the device completes;
 * it is used once, and a page changed on the device shows in it. */
struct moved_case {
	// Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
	// underscores.
	const char *name;
	uint32_t entry_size;
	uint64_t entries;
	// When set, the disk keeps its requests pending until the test completes them, which lets the
	// test choose the order.
	bool deferred;
	bool newest_first;
};

class RawMovedChecksum : public ::testing::TestWithParam<moved_case>
{
};

TEST_P(RawMovedChecksum, IsTheWholePassChecksum)
{
	const moved_case &c = GetParam();
	device_cache t(ram_opts(64ull << 20, 16 * 1024, c.deferred));
	const uint64_t first = 64;
	zuq_metadata_raw desc = make_raw(metadata_raw_type_ram, c.entry_size, c.entries, first);
	// Starts one whole flush or load and drives it to its end, checking that it completes once and
	// without error.
	auto move = [&](bound_raw &b, bool flush) {
		counted_end done;
		if (flush)
			zuq_metadata_raw_flush_all(t.cache, &b.raw, counted_end::metadata_end,
			                           &done, 0);
		else
			zuq_metadata_raw_load_all(t.cache, &b.raw, counted_end::metadata_end, &done,
			                          0);
		// The plus makes both sides run in every pass, where a logical or would skip the disk
		// whenever the queue had work. The loop ends when neither makes progress, so requests sent
		// from a completion are handled as well.
		while (t.pump() +
		       (c.newest_first ? t.disk->complete_newest() : t.disk->complete_all()))
			;
		EXPECT_EQ(done.calls, 1);
		EXPECT_EQ(done.error, 0);
	};

	bound_raw src(t.cache, desc);
	ASSERT_EQ(src.result, 0);
	pattern_records(src, 5);
	// The reference value, from a pass over the container in memory.
	const uint32_t crc = zuq_metadata_raw_checksum(t.cache, &src.raw);

	move(src, true);
	// Changing the memory after the flush makes a new pass give another value, so only the
	// checksum kept from the flush could still equal the reference. The last argument asks for a
	// load's checksum, and the flush's must not be handed out for it.
	src.record(0)[0] ^= 1;
	EXPECT_NE(zuq_metadata_raw_moved_checksum(t.cache, &src.raw, true), crc)
	        << "a flush's taken for a load's";
	src.record(0)[0] ^= 1;
	// The byte is back in place, so this flush passes the original records again and leaves a
	// checksum to ask for.
	move(src, true);
	src.record(0)[0] ^= 1;
	// The memory differs from what was flushed, so getting the reference value proves that it was
	// taken while the pages passed. The second call finds it used up and answers for the changed
	// memory.
	EXPECT_EQ(zuq_metadata_raw_moved_checksum(t.cache, &src.raw, false), crc);
	EXPECT_NE(zuq_metadata_raw_moved_checksum(t.cache, &src.raw, false), crc) << "asked twice";
	src.record(0)[0] ^= 1;

	bound_raw dst(t.cache, desc);
	ASSERT_EQ(dst.result, 0);
	move(dst, false);
	EXPECT_EQ(zuq_metadata_raw_moved_checksum(t.cache, &dst.raw, true), crc);

	uint8_t byte;
	// Byte 5 of the last page. In every case of the table it belongs to a record and not to
	// padding, so the change reaches the loaded memory.
	const uint64_t at = (first + dst.raw.ssd_pages - 1) * page_bytes + 5;
	t.disk->read_raw(at, &byte, 1);
	byte ^= 0x10;
	t.disk->write_raw(at, &byte, 1);
	bound_raw torn(t.cache, desc);
	ASSERT_EQ(torn.result, 0);
	// The load itself succeeds, as it does not know what the data should be; the changed bit shows
	// only in the checksum.
	move(torn, false);
	const uint32_t whole = zuq_metadata_raw_checksum(t.cache, &torn.raw);
	EXPECT_NE(whole, crc);
	// The checksum taken on the way must describe what was really read, the changed byte included,
	// and so agree with the pass over memory.
	EXPECT_EQ(zuq_metadata_raw_moved_checksum(t.cache, &torn.raw, true), whole);
}

// Three shapes: 14 pages with 976 bytes over in each, 128 pages filled exactly, and 735 pages with
// 4 bytes over. Completing the newest request first makes pages arrive out of order, so their
// checksums cannot simply be chained as they come.
INSTANTIATE_TEST_SUITE_P(
        Table, RawMovedChecksum,
        ::testing::Values(moved_case{"packed_records_inline", 1040, 40, false, false},
                          moved_case{"packed_records_newest_first", 1040, 40, true, true},
                          moved_case{"page_exact_in_order", 128, 4096, true, false},
                          moved_case{"page_exact_newest_first", 128, 4096, true, true},
                          moved_case{"collision_like_inline", 12, 250496, false, false},
                          moved_case{"collision_like_newest_first", 12, 250496, true, true}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(RawContainer, LoadFailureCompletesOnceWithTheError)
{
	device_cache t(ram_opts(64ull << 20, 16 * 1024));
	// 64 records fit a page, which makes 100 pages.
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, 64, 64 * 100, 0));
	ASSERT_EQ(b.result, 0);

	// Only page 20 fails. The other reads may succeed, yet the load has to report the error, and
	// just once.
	t.disk->fail_range(cache_bdev::ram_op::read, 20 * page_bytes, 21 * page_bytes);
	counted_end done;
	zuq_metadata_raw_load_all(t.cache, &b.raw, counted_end::metadata_end, &done, 0);
	t.settle();
	EXPECT_EQ(done.calls, 1);
	EXPECT_EQ(done.error, -EIO);
	// Every request unit is back in the pool, so the failed load kept none.
	EXPECT_TRUE(t.mio_pool_full());
}

/* Zero covers the whole area, both copies and the rounding, and nothing
 * beyond it. */
TEST(RawContainer, ZeroClearsTheWholeDeviceArea)
{
	device_cache t;
	// 33 pages are rounded to 64 and doubled to 128, so the area covers device pages 10 to 137.
	zuq_metadata_raw desc = make_raw(metadata_raw_type_ram, 4096, 33, 10, true);
	bound_raw b(t.cache, desc);
	ASSERT_EQ(b.result, 0);
	const uint64_t area = zuq_metadata_raw_size_on_ssd(&b.raw);
	ASSERT_EQ(area, 128u);

	// The old data reaches ten pages past the area on either side, so a zero that starts too early
	// or runs too long shows up.
	std::vector<uint8_t> junk((area + 20) * page_bytes, 0xA5);
	t.disk->write_raw(0, junk.data(), junk.size());

	counted_end done;
	zuq_metadata_raw_zero(t.cache, &b.raw, counted_end::metadata_end, &done);
	t.settle();
	ASSERT_EQ(done.calls, 1);
	ASSERT_EQ(done.error, 0);

	auto dev = t.disk->raw(0, (area + 20) * page_bytes);
	EXPECT_TRUE(std::all_of(dev.begin(), dev.begin() + 10 * page_bytes,
	                        [](uint8_t v) { return v == 0xA5; }));
	EXPECT_TRUE(test::all_zero(dev.data() + 10 * page_bytes, area * page_bytes));
	EXPECT_TRUE(std::all_of(dev.begin() + (10 + area) * page_bytes, dev.end(),
	                        [](uint8_t v) { return v == 0xA5; }));
}

/* Update drains whole device pages from a host buffer into the image. */
TEST(RawContainer, UpdateFromDevicePages)
{
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, 1040, 10, 0));
	ASSERT_EQ(b.result, 0);

	cache_bdev::data_buffer buf(2 * page_bytes);
	for (uint32_t p = 0; p < 2; p++) {
		// The 3120 bytes of records get 0x11 in the first page and 0x22 in the second. The rest
		// gets 0xEE, which must not be copied: with records packed in memory it would land on the
		// record that follows.
		memset(buf.bytes() + p * page_bytes, 0x11 * (p + 1), 3120);
		memset(buf.bytes() + p * page_bytes + 3120, 0xEE, 976);
	}
	// Fills container pages 1 and 2 from the start of the buffer.
	EXPECT_EQ(zuq_metadata_raw_update(t.cache, &b.raw, buf.get(), 1, 2), 0);

	for (uint32_t i = 0; i < 10; i++) {
		// Pages 1 and 2 hold records 3 to 8: 3 to 5 expect 0x11 and 6 to 8 expect 0x22, for
		// example (8 - 3) / 3 + 1 = 2. Records 0 to 2 and 9 lie outside the update and stay zero.
		uint8_t expect = (i >= 3 && i < 9) ? uint8_t(0x11 * ((i - 3) / 3 + 1)) : 0;
		EXPECT_TRUE(std::all_of(b.record(i), b.record(i) + 1040,
		                        [&](uint8_t v) { return v == expect; }))
		        << "record " << i;
	}
}

/* The page hooks bracket the copy of every page, and give the container a
 * page lock. */
struct hook_log {
	// Static because the hooks receive no private pointer through which a log could be passed. The
	// mutex keeps the list intact whichever thread a hook is called on.
	static inline std::mutex mutex;
	static inline std::vector<std::pair<char, uint32_t>> calls;

	static void lock(zuq_cache_t, zuq_metadata_raw *, uint32_t page)
	{
		std::lock_guard<std::mutex> g(mutex);
		calls.emplace_back('L', page);
	}
	static void unlock(zuq_cache_t, zuq_metadata_raw *, uint32_t page)
	{
		std::lock_guard<std::mutex> g(mutex);
		calls.emplace_back('U', page);
	}
};

TEST(RawContainer, PageHooksBracketEveryPageCopy)
{
	device_cache t;
	// The log outlives a single test run, so entries from an earlier run have to go first.
	hook_log::calls.clear();
	{
		// Without hooks the container gets no page lock.
		bound_raw plain(t.cache, make_raw(metadata_raw_type_ram, 12, 100, 0));
		EXPECT_EQ(plain.raw.mio_conc, nullptr);
	}

	// 341 * 3 records fill exactly three pages.
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, 12, 341 * 3, 200), hook_log::lock,
	            hook_log::unlock);
	ASSERT_EQ(b.result, 0);
	EXPECT_NE(b.raw.mio_conc, nullptr);

	counted_end done;
	zuq_metadata_raw_flush_all(t.cache, &b.raw, counted_end::metadata_end, &done, 0);
	t.settle();
	ASSERT_EQ(done.error, 0);
	// Each page is unlocked before the next one is locked, and the pages go in ascending order.
	std::vector<std::pair<char, uint32_t>> expect = {{'L', 0}, {'U', 0}, {'L', 1},
	                                                 {'U', 1}, {'L', 2}, {'U', 2}};
	EXPECT_EQ(hook_log::calls, expect);
}

using RawContainerDeathTest = ::testing::Test;

TEST_F(RawContainerDeathTest, OutOfRangeAndMissingCopiesAreFatal)
{
	// The child process runs this test from its start, so everything built before a death
	// statement is built again there.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, 12, 1000, 0));
	ASSERT_EQ(b.result, 0);
	counted_end done;

	EXPECT_NE(zuq_metadata_raw_rd_access(t.cache, &b.raw, 999), nullptr);
	EXPECT_DEATH(zuq_metadata_raw_wr_access(t.cache, &b.raw, 1000), "BUG");
	EXPECT_DEATH(zuq_metadata_raw_page(&b.raw, 1000), "BUG");
	EXPECT_DEATH(_raw_bug_on(&b.raw, 1000), "BUG");
	// The container was made without the flapping flag and has copy 0 only, so asking for copy 1
	// must stop the process rather than touch the pages behind it.
	EXPECT_DEATH(
	        zuq_metadata_raw_load_all(t.cache, &b.raw, counted_end::metadata_end, &done, 1),
	        "BUG");
	EXPECT_DEATH(
	        zuq_metadata_raw_flush_all(t.cache, &b.raw, counted_end::metadata_end, &done, 1),
	        "BUG");
	// The first value past the real kinds. Building the descriptor works; init is what must refuse
	// it.
	zuq_metadata_raw bad = make_raw(metadata_raw_type_max, 12, 10, 0);
	EXPECT_DEATH(zuq_metadata_raw_init(t.cache, nullptr, nullptr, &bad), "BUG");
}

/* ---- per-request flush of the changed pages ---- */

struct flush_case {
	const char *name;
	std::vector<uint32_t> pages; /* collision page of each flagged map entry */
	// Sorted by page, with neighbouring pages joined into one write.
	std::vector<std::pair<uint64_t, uint32_t>> writes; /* (page in container, pages) */
};

std::ostream &operator<<(std::ostream &os, const flush_case &c)
{
	return os << c.name;
}

class RawRequestFlush : public ::testing::TestWithParam<flush_case>
{
};

/* A collision-like container: 12-byte records, 341 a page. */
constexpr uint32_t coll_entry = 12;
// 4096 / 12 = 341 records, which take 4092 bytes and leave 4 at the end of the page.
constexpr uint32_t coll_per_page = 341;
// Not zero, so that mixing up pages of the container with pages of the device would be noticed.
constexpr uint64_t coll_first_page = 300;

TEST_P(RawRequestFlush, WritesChangedPagesOnceInRuns)
{
	const flush_case &c = GetParam();
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, coll_entry, coll_per_page * 64,
	                              coll_first_page));
	ASSERT_EQ(b.result, 0);
	pattern_records(b, 5);

	// A request needs at least one line, even in the case that marks none.
	uint32_t lines = std::max<uint32_t>(uint32_t(c.pages.size()), 1);
	flush_request fr(t, lines);
	for (uint32_t i = 0; i < c.pages.size(); i++) {
		// Adding i picks different records within the wanted page. In the first case entries 1 and
		// 2 get records 1706 and 1707, both in page 5, and must lead to a single write of it.
		fr.req->map[i].coll_idx = c.pages[i] * coll_per_page + i % coll_per_page;
		// Alternates the two states, since going clean needs a metadata write just as going dirty
		// does.
		zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, i, i % 2 ? CLEAN : DIRTY, 0,
		                            7);
	}
	/* Flag set although no entry is marked. */
	fr.req->info.flush_metadata = true;

	t.disk->set_logging(true);
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	t.settle();

	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, 0);
	std::vector<std::pair<uint64_t, uint32_t>> writes;
	for (const auto &r : t.disk->log()) {
		ASSERT_EQ(r.op, cache_bdev::ram_op::write);
		// Turns device addresses back into pages of the container, the form the table uses.
		writes.emplace_back(r.addr / page_bytes - coll_first_page, r.bytes / page_bytes);
	}
	// The order in which the runs are sent is not part of the test, so they are sorted before
	// comparing.
	std::sort(writes.begin(), writes.end());
	EXPECT_EQ(writes, c.writes);

	/* What went out is the page image of the records. */
	for (auto [page, count] : c.writes) {
		auto dev = t.disk->raw((coll_first_page + page) * page_bytes, count * page_bytes);
		for (uint32_t p = 0; p < count; p++) {
			const uint8_t *img = dev.data() + p * page_bytes;
			// All records of a page lie side by side in memory, so one comparison from its first
			// record covers the 4092 bytes.
			EXPECT_EQ(memcmp(img, b.record((page + p) * coll_per_page),
			                 coll_per_page * coll_entry),
			          0);
			EXPECT_TRUE(test::all_zero(img + coll_per_page * coll_entry,
			                           page_bytes - coll_per_page * coll_entry));
		}
	}
	EXPECT_TRUE(t.mio_pool_full());
}

std::vector<uint32_t> consecutive(uint32_t n)
{
	std::vector<uint32_t> v(n);
	// Gives 0, 1, ... n - 1, so each line changes the page after the previous line's and all of
	// them form one run.
	std::iota(v.begin(), v.end(), 0);
	return v;
}

// In the first case pages 7, 5, 5, 6 and 9 become 5, 6, 7 and 9: a run of three from page 5 and a
// single page 9. Scattered pages are not joined across a gap, so they take four writes.
INSTANTIATE_TEST_SUITE_P(
        Table, RawRequestFlush,
        ::testing::Values(flush_case{"TwoRuns", {7, 5, 5, 6, 9}, {{5, 3}, {9, 1}}},
                          flush_case{"NoMarkedEntry", {}, {}}, flush_case{"OnePage", {3}, {{3, 1}}},
                          flush_case{"AllInOnePage", {4, 4, 4, 4}, {{4, 1}}},
                          flush_case{"Scattered", {0, 2, 4, 63}, {{0, 1}, {2, 1}, {4, 1}, {63, 1}}},
                          /* 32 lines collect on the stack, 33 in an allocated table. */
                          flush_case{"ThirtyTwoLines", consecutive(32), {{0, 32}}},
                          flush_case{"ThirtyThreeLines", consecutive(33), {{0, 33}}}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(RawRequestFlush, NothingToWrite)
{
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, coll_entry, coll_per_page * 8, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, 4);

	/* Invalidations and plain validity need no write in the RAM kind. */
	zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, 0, INVALID, 0, 7);
	zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, 1, VALID, 0, 7);
	// With neither the request flag nor an entry flag set, the flush below has nothing to collect.
	EXPECT_FALSE(fr.req->info.flush_metadata);
	EXPECT_FALSE(fr.req->map[0].flush);
	EXPECT_FALSE(fr.req->map[1].flush);

	t.disk->set_logging(true);
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	// Checked before settling, so the completion must have come from within the call itself.
	EXPECT_EQ(fr.done.calls, 1) << "completed at once";
	EXPECT_EQ(fr.done.error, 0);
	t.settle();
	EXPECT_TRUE(t.disk->log().empty());
}

/* Several runs in flight, some failing: one completion, after the last, with
 * an error; the metadata error is latched once. */
TEST(RawRequestFlush, FailingWritesCompleteTheRequestOnce)
{
	// The last option keeps the writes pending, so that they can be completed one at a time below.
	device_cache t(ram_opts(64ull << 20, 1u << 20, true));
	bound_raw b(t.cache, make_raw(metadata_raw_type_ram, coll_entry, coll_per_page * 16, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, 4);

	for (uint32_t i = 0; i < 4; i++) {
		// Pages 0, 2, 4 and 6. The gaps keep them from being joined, which gives four separate
		// writes.
		fr.req->map[i].coll_idx = 2 * i * coll_per_page;
		zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, i, DIRTY, 0, 7);
	}
	// The second and the fourth write fail with different errors, so the result shows which of
	// them the request keeps.
	t.disk->fail_nth(cache_bdev::ram_op::write, 2);
	t.disk->fail_nth(cache_bdev::ram_op::write, 4, -ENOSPC);
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	// All four writes are sent before any completes.
	EXPECT_EQ(t.disk->pending(), 4u);

	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(t.disk->complete_one());
		// Runs the work a completion may have queued, so a request ended too early would be seen
		// by the check that follows.
		t.pump();
		EXPECT_EQ(fr.done.calls, 0) << "a write is still in flight";
	}
	ASSERT_TRUE(t.disk->complete_one());
	t.settle();

	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, -ENOSPC) << "the last error seen";
	EXPECT_NE(fr.req->error, 0);
	// A failed metadata write also stops the cache. Two writes failed, but the message must appear
	// once.
	EXPECT_FALSE(t.running());
	EXPECT_EQ(t.host().count_lines("cache1: Metadata Error\n"), 1);
	EXPECT_TRUE(t.mio_pool_full());
}

} // namespace
