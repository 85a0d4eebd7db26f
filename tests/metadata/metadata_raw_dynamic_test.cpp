/* The dynamic container (pages kept only while they hold something) and the
 * volatile container (memory only). */
#include <barrier>

#include "raw_fixture.h"

#include "metadata/metadata_raw_dynamic.h"

namespace
{

using namespace mio_test;

/* The core UUID segment: 4096 records of a page each, two copies. */
zuq_metadata_raw uuid_desc(uint64_t first_page, uint64_t entries = 4096)
{
	// Each record fills a page, so record i lives in page i, and with the flapping flag set a
	// second copy follows the first on the device.
	return make_raw(metadata_raw_type_dynamic, 4096, entries, first_page, true,
	                metadata_segment_core_uuid);
}

// Writes seed, seed + 1, ... through the record, wrapping at 256. Even seed 0 leaves a nonzero
// record, which matters because a page of zeros is treated as absent. A failed assertion in here
// returns from this helper only, not from the test that called it.
void fill_record(bound_raw &b, uint32_t i, uint8_t seed)
{
	uint8_t *r = b.record(i);
	ASSERT_NE(r, nullptr);
	for (uint32_t k = 0; k < b.raw.entry_size; k++)
		r[k] = uint8_t(seed + k);
}

TEST(DynamicContainer, PagesAreAllocatedOnFirstAccessOnly)
{
	device_cache t;
	bound_raw b(t.cache, uuid_desc(0));
	ASSERT_EQ(b.result, 0);
	// An empty container already reports some memory of its own, so the tests compare growth
	// against this baseline and not against zero.
	const size_t empty = zuq_metadata_raw_size_of(t.cache, &b.raw);

	uint8_t *r = b.record(10);
	ASSERT_NE(r, nullptr);
	EXPECT_TRUE(test::all_zero(r, 4096)) << "a new page is zeroed";
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + page_bytes);
	EXPECT_EQ(b.record(10), r) << "found again, not allocated again";
	EXPECT_EQ(zuq_metadata_raw_rd_access(t.cache, &b.raw, 10), r);
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + page_bytes);

	// Together with record 10 these make three pages held. Record 4095 is the last one, and its
	// page number equals its index.
	b.record(11);
	b.record(4095);
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + 3 * page_bytes);
	EXPECT_EQ(zuq_metadata_raw_page(&b.raw, 4095), 4095u);
}

TEST(DynamicContainer, SmallRecordsShareTheirPage)
{
	device_cache t;
	// 4096 / 1000 gives 4 records a page, so the 40 records need ten pages and 96 bytes of each
	// page stay unused.
	bound_raw b(t.cache, make_raw(metadata_raw_type_dynamic, 1000, 40, 0));
	ASSERT_EQ(b.result, 0);
	ASSERT_EQ(b.raw.entries_in_page, 4u);
	const size_t empty = zuq_metadata_raw_size_of(t.cache, &b.raw);

	// Records 4 to 7 are all in page 1 (4 / 4 = 1 and 7 / 4 = 1), so touching two of them adds one
	// page.
	EXPECT_EQ(b.record(5), b.record(4) + 1000);
	EXPECT_EQ(zuq_metadata_raw_page(&b.raw, 7), 1u);
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + page_bytes);
}

/* Many threads touching the same absent pages at once: each page is
 * allocated once and everybody gets the same record. */
TEST(DynamicContainerThreads, FirstAccessAllocatesOnceUnderConcurrency)
{
	constexpr int threads = 8, pages = 64;
	device_cache t;
	bound_raw b(t.cache, uuid_desc(0));
	ASSERT_EQ(b.result, 0);
	const size_t empty = zuq_metadata_raw_size_of(t.cache, &b.raw);

	// Holds the workers until all eight have arrived, so that their first accesses overlap instead
	// of running one thread after another.
	std::barrier start(threads);
	std::vector<std::vector<void *>> seen(threads, std::vector<void *>(pages));
	std::vector<std::thread> workers;
	for (int w = 0; w < threads; w++) {
		// The worker number is captured by value because the loop changes it while the threads
		// run. The rest is captured by reference and outlives them, as they are joined below.
		workers.emplace_back([&, w] {
			start.arrive_and_wait();
			for (int i = 0; i < pages; i++) {
				// 7 and 64 share no factor, so each thread visits every page exactly once, shifted
				// by its number: thread 1 reaches page index 0 at i = 9, since (63 + 1) % 64 = 0.
				// The factor 3 spreads the records up to 63 * 3 = 189, and e / 3 gives the index
				// back.
				uint32_t e = uint32_t((i * 7 + w) % pages) * 3;
				auto *r = static_cast<uint8_t *>(
				        zuq_metadata_raw_wr_access(t.cache, &b.raw, e));
				// Each thread fills its own row, so the table needs no lock. It is read only after
				// the join.
				seen[w][e / 3] = r;
				/* Every thread writes its own byte of the record. */
				r[w] = uint8_t(w + 1);
			}
		});
	}
	for (auto &th : workers)
		th.join();

	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + pages * page_bytes);
	for (int i = 0; i < pages; i++) {
		for (int w = 0; w < threads; w++) {
			// One shared address per record shows that no thread was given a page of its own. The
			// byte check then shows that no write went to a page that was dropped: thread w must
			// have left w + 1 at offset w.
			ASSERT_EQ(seen[w][i], seen[0][i]);
			EXPECT_EQ(static_cast<uint8_t *>(seen[0][i])[w], w + 1);
		}
	}
}

/* A sparse container goes to the device and back: absent pages are written
 * as zeros and stay absent after the load; the checksum survives. */
TEST(DynamicContainer, SparseRoundTripKeepsChecksumAndSparsity)
{
	device_cache t(ram_opts(128ull << 20));
	const uint64_t first = 1000;
	zuq_metadata_raw desc = uuid_desc(first);
	// One copy is 4096 pages, already a whole multiple of the rounding, so copy 1 starts at page
	// 1000 + 4096 = 5096.
	const uint64_t copy1 = first + rounded_copy_pages(desc);

	/* The device area holds old data: absent pages must overwrite it. */
	std::vector<uint8_t> junk(desc.ssd_pages * page_bytes, 0x5A);
	t.disk->write_raw(copy1 * page_bytes, junk.data(), junk.size());

	bound_raw src(t.cache, desc);
	ASSERT_EQ(src.result, 0);
	EXPECT_EQ(zuq_metadata_raw_checksum(t.cache, &src.raw), 0u) << "nothing held";
	const size_t empty = zuq_metadata_raw_size_of(t.cache, &src.raw);

	// The first and the last record are among them, and each one holds a single page.
	const uint32_t used[] = {0, 3, 700, 4095};
	for (uint32_t i : used)
		fill_record(src, i, uint8_t(i));
	/* A page held but all zero counts as an absent one. */
	uint32_t crc = zuq_metadata_raw_checksum(t.cache, &src.raw);
	// Only the access matters here: it allocates page 9, which stays zero and must leave the
	// checksum as it was.
	ASSERT_NE(src.record(9), nullptr);
	EXPECT_EQ(zuq_metadata_raw_checksum(t.cache, &src.raw), crc);

	counted_end done;
	zuq_metadata_raw_flush_all(t.cache, &src.raw, counted_end::metadata_end, &done, 1);
	t.settle();
	ASSERT_EQ(done.calls, 1);
	ASSERT_EQ(done.error, 0);

	auto dev = t.disk->raw(copy1 * page_bytes, desc.ssd_pages * page_bytes);
	for (uint32_t p = 0; p < desc.ssd_pages; p++) {
		const uint8_t *img = dev.data() + uint64_t(p) * page_bytes;
		// Unused records are compared with zeros and never looked up in the source, because a
		// lookup would allocate their pages.
		bool is_used = std::find(std::begin(used), std::end(used), p) != std::end(used);
		if (is_used)
			ASSERT_EQ(memcmp(img, src.record(p), page_bytes), 0) << "page " << p;
		else
			ASSERT_TRUE(test::all_zero(img, page_bytes)) << "page " << p;
	}
	EXPECT_TRUE(test::all_zero(t.disk->raw(first * page_bytes, page_bytes).data(), page_bytes))
	        << "copy 0 untouched";

	// A second container from the same descriptor, holding nothing yet, so whatever it has after
	// the load came from the device. Logging starts here to keep the flush's writes out of the
	// log.
	bound_raw dst(t.cache, desc);
	ASSERT_EQ(dst.result, 0);
	t.disk->set_logging(true);
	counted_end loaded;
	zuq_metadata_raw_load_all(t.cache, &dst.raw, counted_end::metadata_end, &loaded, 1);
	t.settle();
	ASSERT_EQ(loaded.calls, 1);
	ASSERT_EQ(loaded.error, 0);
	// The baseline was taken from the source but fits here, as both containers have the same
	// shape. The source holds five pages, the zero page 9 included; only the four with data come
	// back.
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &dst.raw), empty + 4 * page_bytes)
	        << "zero pages are not kept";
	EXPECT_EQ(zuq_metadata_raw_checksum(t.cache, &dst.raw), crc);
	for (uint32_t i : used)
		EXPECT_EQ(memcmp(dst.record(i), src.record(i), page_bytes), 0);

	/* 4096 pages in reads of 128 from copy 1; the rounding is not read. */
	auto log = t.disk->log();
	ASSERT_EQ(log.size(), 32u);
	for (size_t i = 0; i < log.size(); i++) {
		EXPECT_EQ(log[i].op, cache_bdev::ram_op::read);
		// Reads must be logged in ascending order without gaps: the first at page 5096, the second
		// at 5224, and so on.
		EXPECT_EQ(log[i].addr, (copy1 + i * 128) * page_bytes);
		EXPECT_EQ(log[i].bytes, 128 * page_bytes);
	}
}

/* Loading over held pages: a zero image frees the page, a nonzero image
 * replaces it without changing the count. A load reads in steps of 128. */
TEST(DynamicContainer, LoadReplacesAndFreesHeldPages)
{
	device_cache t;
	// A single copy of 300 pages from device page 64, so record i is found at device page 64 + i.
	zuq_metadata_raw desc = make_raw(metadata_raw_type_dynamic, 4096, 300, 64);
	bound_raw b(t.cache, desc);
	ASSERT_EQ(b.result, 0);
	const size_t empty = zuq_metadata_raw_size_of(t.cache, &b.raw);

	fill_record(b, 5, 1); /* the device holds zeros here */
	fill_record(b, 6, 2); /* replaced by the device's image */
	std::vector<uint8_t> img(page_bytes, 0x77);
	t.disk->write_raw((64 + 6) * page_bytes, img.data(), img.size());
	t.disk->write_raw((64 + 299) * page_bytes, img.data(), img.size());
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + 2 * page_bytes);

	t.disk->set_logging(true);
	counted_end done;
	zuq_metadata_raw_load_all(t.cache, &b.raw, counted_end::metadata_end, &done, 0);
	t.settle();
	ASSERT_EQ(done.error, 0);

	// The count is the same as before the load, but the pages behind it are not: 5 and 6 were
	// held, now 6 and 299 are. This has to be checked before the accesses below, since reading an
	// absent record allocates it.
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + 2 * page_bytes)
	        << "page 5 freed, page 299 added";
	EXPECT_EQ(memcmp(zuq_metadata_raw_rd_access(t.cache, &b.raw, 6), img.data(), page_bytes),
	          0);
	EXPECT_EQ(memcmp(zuq_metadata_raw_rd_access(t.cache, &b.raw, 299), img.data(), page_bytes),
	          0);
	auto *five = static_cast<const uint8_t *>(zuq_metadata_raw_rd_access(t.cache, &b.raw, 5));
	EXPECT_TRUE(test::all_zero(five, page_bytes));
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + 3 * page_bytes)
	        << "reading page 5 again allocated it";

	std::vector<uint32_t> reads;
	for (const auto &r : t.disk->log())
		reads.push_back(r.bytes / page_bytes);
	// 300 pages are two full steps and a rest: 128 + 128 + 44.
	EXPECT_EQ(reads, (std::vector<uint32_t>{128, 128, 44}));
}

TEST(DynamicContainer, ReadErrorEndsTheLoadOnce)
{
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_dynamic, 4096, 300, 64));
	ASSERT_EQ(b.result, 0);

	/* Ended, the load holds nothing: its caller may let the cache go. */
	struct ended {
		// Filled in by the completion callback, so the values are those at the moment the load
		// ends and not after the queues have drained. The -1 defaults match no real count, so a
		// callback that never ran would fail the comparisons.
		device_cache *t = nullptr;
		counted_end done;
		int queue_refs = -1;
		long buffers = -1;
	} e;
	e.t = &t;
	// Taken before the load starts; the completion must find both counts back at these values.
	int refs = env_atomic_read(&t.mngt_queue->ref_count);
	long buffers = t.buffers_in_use();

	// The load would need three reads. Failing the second and counting two in all shows that the
	// third is not sent after an error.
	t.disk->fail_nth(cache_bdev::ram_op::read, 2);
	zuq_metadata_raw_load_all(
	        t.cache, &b.raw,
	        [](void *priv, int error) {
		        // The lambda captures nothing, so it can be passed as a plain function pointer;
		        // its state arrives through the private pointer.
		        auto *e = static_cast<ended *>(priv);
		        e->queue_refs = env_atomic_read(&e->t->mngt_queue->ref_count);
		        e->buffers = e->t->buffers_in_use();
		        e->done.done(error);
	        },
	        &e, 0);
	t.settle();
	EXPECT_EQ(e.done.calls, 1);
	EXPECT_EQ(e.done.error, -EIO);
	EXPECT_EQ(t.disk->count(cache_bdev::ram_op::read), 2u);
	EXPECT_EQ(e.queue_refs, refs) << "ended while its request still held the queue";
	EXPECT_EQ(e.buffers, buffers) << "ended while its buffer was still out";
}

TEST(DynamicContainer, UpdateInstallsNonzeroPages)
{
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_dynamic, 4096, 16, 0));
	ASSERT_EQ(b.result, 0);
	const size_t empty = zuq_metadata_raw_size_of(t.cache, &b.raw);
	fill_record(b, 2, 9);

	cache_bdev::data_buffer buf(3 * page_bytes);
	memset(buf.bytes(), 0, page_bytes);                  /* page 2: freed */
	memset(buf.bytes() + page_bytes, 0x31, page_bytes);  /* page 3: added */
	memset(buf.bytes() + 2 * page_bytes, 0, page_bytes); /* page 4: stays absent */
	// The buffer holds three device pages that go to container pages 2, 3 and 4.
	EXPECT_EQ(zuq_metadata_raw_update(t.cache, &b.raw, buf.get(), 2, 3), 0);

	// One page went and one came, so the total is one page above the baseline. Checked before the
	// read access below, which could itself allocate.
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), empty + page_bytes);
	EXPECT_EQ(static_cast<const uint8_t *>(zuq_metadata_raw_rd_access(t.cache, &b.raw, 3))[100],
	          0x31);
}

TEST(DynamicContainer, RecordSizeBound)
{
	device_cache t;
	zuq_metadata_raw too_big = make_raw(metadata_raw_type_dynamic, 4096, 10, 0);
	// Set after the descriptor is built, so the other fields still fit a 4096-byte record and the
	// size alone is out of bounds. Init reports this with -1 instead of stopping the process, and
	// a deinit afterwards is allowed.
	too_big.entry_size = 4097;
	EXPECT_EQ(zuq_metadata_raw_init(t.cache, nullptr, nullptr, &too_big), -1);
	EXPECT_EQ(zuq_metadata_raw_deinit(t.cache, &too_big), 0) << "nothing to release";

	// A record of exactly one page is the largest accepted.
	bound_raw page_sized(t.cache, make_raw(metadata_raw_type_dynamic, 4096, 10, 0));
	EXPECT_EQ(page_sized.result, 0);
}

using DynamicContainerDeathTest = ::testing::Test;

TEST_F(DynamicContainerDeathTest, NoPerRequestFlushAndNoRecordOutOfRange)
{
	// In this style GoogleTest starts the test program anew for each death statement, so the child
	// builds its own cache instead of inheriting one from a fork with threads around.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_dynamic, 4096, 10, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, 1);

	EXPECT_DEATH(zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, 0, DIRTY, 0, 7), "BUG");
	EXPECT_DEATH(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        "BUG");
	// With ten records 9 is the last valid index, so 10 is the first that must be refused.
	EXPECT_DEATH(zuq_metadata_raw_wr_access(t.cache, &b.raw, 10), "BUG");
	EXPECT_DEATH(zuq_metadata_raw_page(&b.raw, 10), "BUG");
}

/* ---- volatile ---- */

TEST(VolatileContainer, MemoryOnlyAndNeverLoaded)
{
	device_cache t;
	// 341 records fit a page, so 1000 of them take three pages. These count as memory, while the
	// size on the device is zero.
	bound_raw b(t.cache, make_raw(metadata_raw_type_volatile, 12, 1000, 0));
	ASSERT_EQ(b.result, 0);
	EXPECT_EQ(zuq_metadata_raw_size_on_ssd(&b.raw), 0u);
	EXPECT_EQ(zuq_metadata_raw_size_of(t.cache, &b.raw), b.raw.ssd_pages * page_bytes);
	EXPECT_EQ(b.record(1), b.record(0) + 12);

	pattern_records(b, 4);
	EXPECT_EQ(zuq_metadata_raw_checksum(t.cache, &b.raw), 0u);

	t.disk->set_logging(true);
	counted_end flushed, zeroed, loaded;
	zuq_metadata_raw_flush_all(t.cache, &b.raw, counted_end::metadata_end, &flushed, 0);
	zuq_metadata_raw_zero(t.cache, &b.raw, counted_end::metadata_end, &zeroed);
	zuq_metadata_raw_load_all(t.cache, &b.raw, counted_end::metadata_end, &loaded, 0);
	// Checked without settling first: all three calls must have completed before they returned.
	// Flush and zero have nothing to do and succeed, whereas a load cannot deliver any data and
	// says so.
	EXPECT_EQ(flushed.calls, 1);
	EXPECT_EQ(flushed.error, 0);
	EXPECT_EQ(zeroed.calls, 1);
	EXPECT_EQ(zeroed.error, 0);
	EXPECT_EQ(loaded.calls, 1);
	EXPECT_EQ(loaded.error, -ZUQ_ERR_NOT_SUPP);

	flush_request fr(t, 2);
	zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, 0, DIRTY, 0, 7);
	EXPECT_FALSE(fr.req->info.flush_metadata);
	// Marking a dirty entry left the flag clear. It is set by hand so that the flush call is
	// tested with a request that claims to have changes; it must still complete at once.
	fr.req->info.flush_metadata = true;
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, 0);

	cache_bdev::data_buffer buf(page_bytes);
	memset(buf.bytes(), 0xFF, page_bytes);
	EXPECT_EQ(zuq_metadata_raw_update(t.cache, &b.raw, buf.get(), 0, 1), 0);
	// The first byte is still the 4 of the pattern written above, not the 0xFF of the buffer,
	// although the update returned success.
	EXPECT_EQ(b.record(0)[0], uint8_t(4)) << "update changes nothing";

	// Settling first gives any queued request the chance to reach the disk, so an empty log means
	// none was made.
	t.settle();
	EXPECT_TRUE(t.disk->log().empty());
}

} // namespace
