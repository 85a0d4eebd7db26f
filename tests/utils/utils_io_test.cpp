/* Submit helpers: whole-device operations split into bounded chunks with
 * one completion, cache pages, and a request's data moved between its
 * buffer and the cache lines or the core. */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "engine_cache.h"
#include "rec_volume.h"
#include "utils/utils_io.h"

namespace
{

using cache_bdev::ram_op;
using test::engine_cache;
using test::engine_cache_options;
using test::host_buffer;
using test::rec_disk;
using test::rec_op;

// The id each recording volume is registered under and created with.
constexpr uint8_t rec_type_id = 2;

/* A recording volume of the given length, opened on its disk. */
class rec_volume
{
      public:
	// A context can host several of these volumes. The type is registered only when the id is
	// still free, and each volume is then created from it and opened on its own disk.
	rec_volume(zuq_ctx_t ctx, uint64_t length) : uuid("rec")
	{
		disk.length = length;
		if (!zuq_ctx_get_volume_type(ctx, rec_type_id)) {
			EXPECT_EQ(zuq_ctx_register_volume_type(ctx, rec_type_id,
			                                       &test::rec_volume_properties()),
			          0);
		}
		// Opening hands the volume the address of the disk member, so the disk must outlive the
		// volume. The destructor closes the volume in its body, before the members go.
		EXPECT_EQ(zuq_ctx_volume_create(ctx, &volume, &uuid.uuid, rec_type_id), 0);
		EXPECT_EQ(zuq_volume_open(volume, &disk), 0);
	}
	~rec_volume()
	{
		// With deferred set, the disk can still hold I/Os here. They are ended first, so the
		// volume closes with none outstanding.
		while (disk.complete_one())
			;
		zuq_volume_close(volume);
		zuq_volume_destroy(volume);
	}

	rec_disk disk;
	test::str_uuid uuid;
	zuq_volume_t volume = nullptr;
};

/* Completions of the device-level helpers. */
struct completion {
	int calls = 0;
	// A value that neither success nor an error code in these tests uses, so a completion that
	// never came cannot pass for one.
	int error = INT_MIN;

	static void end(void *priv, int error)
	{
		auto *c = static_cast<completion *>(priv);
		c->calls++;
		c->error = error;
	}
};

using helper_fn = void (*)(zuq_volume_t, uint64_t, uint64_t, zuq_submit_end_t, void *);

// One call of a helper and the I/Os it must produce. chunks lists the lengths in submission order
// and is empty when no I/O is expected.
struct split_case {
	const char *name;
	helper_fn helper;
	rec_op op;
	uint64_t addr;
	uint64_t length;
	std::vector<uint32_t> chunks;
};

// A discard is cut at 2^32 - 512 bytes: 10 GiB is 10737418240, two full chunks take 8589933568 and
// 2147484672 remain. Write-zeroes is cut at 2^32 - 4096, so 8 GiB leaves 8192 after two full
// chunks. Both limits keep a chunk's length within 32 bits.
const split_case split_cases[] = {
        {"discard of 10 GiB",
         zuq_submit_volume_discard,
         rec_op::discard,
         4096,
         10ull << 30,
         {4294966784u, 4294966784u, 2147484672u}},
        {"write-zeroes of 8 GiB",
         zuq_submit_write_zeros,
         rec_op::write_zeroes,
         0,
         8ull << 30,
         {4294963200u, 4294963200u, 8192u}},
        {"discard of one chunk",
         zuq_submit_volume_discard,
         rec_op::discard,
         512,
         4294966784u,
         {4294966784u}},
        {"discard of nothing", zuq_submit_volume_discard, rec_op::discard, 4096, 0, {}},
        {"write-zeroes of nothing", zuq_submit_write_zeros, rec_op::write_zeroes, 4096, 0, {}},
};

TEST(SubmitSplit, ChunksAndOneCompletionAfterTheLast)
{
	for (const auto &c : split_cases) {
		SCOPED_TRACE(c.name);
		test::engine_ctx host;
		rec_volume vol(host.ctx, 16ull << 30);
		completion done;

		// Holding the I/Os back lets the loop below end them one at a time and watch when the
		// completion comes.
		vol.disk.deferred = true;
		c.helper(vol.volume, c.addr, c.length, completion::end, &done);

		ASSERT_EQ(vol.disk.log.size(), c.chunks.size());
		// The expected start of the next chunk. Adding the logged length after each one proves
		// that the chunks follow each other without gap or overlap.
		uint64_t addr = c.addr;
		for (size_t i = 0; i < c.chunks.size(); i++) {
			const auto &r = vol.disk.log[i];
			EXPECT_EQ(r.op, c.op);
			EXPECT_EQ(r.addr, addr);
			EXPECT_EQ(r.bytes, c.chunks[i]);
			EXPECT_EQ(r.dir, uint32_t(ZUQ_WRITE));
			EXPECT_EQ(r.queue, nullptr);
			EXPECT_EQ(r.io_class, 0u);
			EXPECT_EQ(r.flags, 0u);
			addr += r.bytes;
		}

		// With no chunks this loop does not run, so an empty range must have completed already,
		// inside the helper and with error 0.
		for (size_t i = 0; i < c.chunks.size(); i++) {
			EXPECT_EQ(done.calls, 0) << "before chunk " << i << " ended";
			vol.disk.complete_one();
		}
		EXPECT_EQ(done.calls, 1);
		EXPECT_EQ(done.error, 0);
	}
}

TEST(SubmitSplit, FirstErrorToEndWins)
{
	test::engine_ctx host;
	rec_volume vol(host.ctx, 16ull << 30);
	completion done;

	vol.disk.deferred = true;
	zuq_submit_volume_discard(vol.volume, 0, 10ull << 30, completion::end, &done);
	// Fatal on a mismatch, because the three entries are indexed right after.
	ASSERT_EQ(vol.disk.pending.size(), 3u);

	/* Ended out of order: the second chunk first. */
	zuq_io *first = vol.disk.pending[0];
	zuq_io *second = vol.disk.pending[1];
	zuq_io *third = vol.disk.pending[2];
	// The I/Os are ended by hand below. Left in the list, they would be ended a second time by the
	// destructor of rec_volume.
	vol.disk.pending.clear();
	// The -7 arrives first and must stay: the later -5 does not replace it, and the final 0 does
	// not clear it.
	zuq_io_end(second, -7);
	zuq_io_end(first, -5);
	EXPECT_EQ(done.calls, 0);
	zuq_io_end(third, 0);

	EXPECT_EQ(done.calls, 1);
	EXPECT_EQ(done.error, -7);
}

TEST(SubmitSplit, UnalignedRangeCreatesNothing)
{
	test::engine_ctx host;
	rec_volume vol(host.ctx, 1ull << 30);

	for (helper_fn helper : {zuq_submit_volume_discard, zuq_submit_write_zeros}) {
		completion done;
		// Byte 100 is not on a 512-byte sector boundary, so no I/O can be made. The failure
		// arrives through the completion as an out-of-memory error, since the helpers return
		// nothing.
		helper(vol.volume, 100, 8192, completion::end, &done);
		EXPECT_EQ(done.calls, 1);
		EXPECT_EQ(done.error, -ZUQ_ERR_NO_MEM);
	}
	EXPECT_TRUE(vol.disk.log.empty());
}

TEST(SubmitFlush, OneFlushOfTheVolume)
{
	test::engine_ctx host;
	rec_volume vol(host.ctx, 1ull << 30);
	completion done;

	vol.disk.deferred = true;
	zuq_submit_volume_flush(vol.volume, completion::end, &done);
	ASSERT_EQ(vol.disk.log.size(), 1u);
	EXPECT_EQ(vol.disk.log[0].op, rec_op::flush);
	// A flush covers the volume as a whole and is logged with no length.
	EXPECT_EQ(vol.disk.log[0].bytes, 0u);
	EXPECT_EQ(done.calls, 0);

	// Ending the held flush with an error shows that the disk's result is passed on unchanged.
	vol.disk.complete_one(-5);
	EXPECT_EQ(done.calls, 1);
	EXPECT_EQ(done.error, -5);
}

/* ---- cache pages ---- */

TEST(SubmitCachePage, WriteThenReadOnePage)
{
	engine_cache_options o;
	o.device = true;
	engine_cache ec(o);
	// The filler in back differs from the stamped page, so the last comparison passes only if the
	// read really filled the buffer.
	std::vector<uint8_t> page(PAGE_SIZE), back(PAGE_SIZE, 0xee);
	completion w, r;

	test::stamp_sectors(page.data(), 8192, PAGE_SIZE, 3);
	zuq_submit_cache_page(ec.cache, 8192, ZUQ_WRITE, page.data(), completion::end, &w);
	// The disk is not deferred, so the completion has run by the time the call returns.
	EXPECT_EQ(w.calls, 1);
	EXPECT_EQ(w.error, 0);
	// The address given is the byte address on the cache device itself. No metadata offset is
	// added, unlike for the cache lines that phys() locates.
	EXPECT_EQ(ec.cache_disk().raw(8192, PAGE_SIZE), page);

	zuq_submit_cache_page(ec.cache, 8192, ZUQ_READ, back.data(), completion::end, &r);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(back, page);
}

TEST(SubmitCachePage, FailuresReachTheCompletion)
{
	engine_cache_options o;
	o.device = true;
	engine_cache ec(o);
	std::vector<uint8_t> buf(PAGE_SIZE, 0xee);
	completion bad_addr, bad_read;

	// The misaligned address stops the I/O from being created, so this call never reaches the disk
	// and does not use up the read failure armed next.
	zuq_submit_cache_page(ec.cache, 100, ZUQ_READ, buf.data(), completion::end, &bad_addr);
	EXPECT_EQ(bad_addr.calls, 1);
	EXPECT_EQ(bad_addr.error, -ZUQ_ERR_NO_MEM);

	// Makes the next read fail, which covers an error from the disk as opposed to one from
	// creating the I/O.
	ec.cache_disk().fail_nth(ram_op::read, 1, -EIO);
	zuq_submit_cache_page(ec.cache, 0, ZUQ_READ, buf.data(), completion::end, &bad_read);
	EXPECT_EQ(bad_read.calls, 1);
	EXPECT_EQ(bad_read.error, -EIO);
}

/* ---- a request's data and the cache lines ---- */

/* A request over [addr, addr + bytes) of core 0 whose lines map to lines,
 * with its data stamped by core address. */
struct mapped_request {
	// The mapping is written by hand instead of coming from a lookup, so a test decides which
	// cache line stands behind each core line. The request is built but not submitted.
	mapped_request(engine_cache &ec, uint64_t addr, uint32_t bytes,
	               const std::vector<zuq_cache_line_t> &lines, int rw = ZUQ_WRITE)
	    : buf(ec.ctx, bytes)
	{
		std::vector<uint8_t> data(bytes);

		req = zuq_req_new(ec.queue(), ec.core(), addr, bytes, rw);
		EXPECT_EQ(zuq_req_alloc_map(req), 0);
		EXPECT_EQ(req->core_line_count, lines.size());
		for (size_t i = 0; i < lines.size(); i++)
			req->map[i].coll_idx = lines[i];
		test::stamp_sectors(data.data(), addr, bytes, 9);
		buf.fill(data.data(), bytes);
		req->data = buf.data;
		// Recognisable values, which the tests look for in the I/Os made from this request. The
		// byte counters they read are those at index 2.
		req->ioi.io.flags = 0x42;
		req->ioi.io.io_class = 2;
	}
	~mapped_request() { zuq_req_put(req); }

	host_buffer buf;
	struct zuq_request *req;
};

// The end callback receives just the request and the error, with no private pointer, so the
// receiver is found through a static. A test must point current at its own object before it
// submits; errors then holds one entry per call, in order of arrival.
struct req_callbacks {
	std::vector<int> errors;

	static req_callbacks *current;
	static void end(struct zuq_request *, int error) { current->errors.push_back(error); }
};
req_callbacks *req_callbacks::current;

uint64_t phys(engine_cache &ec, zuq_cache_line_t line)
{
	return uint64_t(line) * 4096 + ec.cache->device->metadata_offset;
}

// One expected I/O: the cache line it starts in, the offset inside that line, and its length.
struct piece {
	zuq_cache_line_t line;
	uint32_t in_line;
	uint32_t bytes;
};

// offset and size are relative to the first byte of the request, not to the core. reqs is the
// number of pieces asked for and so also the number of callbacks expected.
struct cache_reqs_case {
	const char *name;
	uint64_t offset;
	uint64_t size;
	unsigned reqs;
	std::vector<piece> pieces;
};

TEST(SubmitCacheReqs, SplitsByLineAndPlacesTheData)
{
	/* 8 KiB at core byte 1024: lines 0, 1 and 2 of the core, mapped to
	 * cache lines 7, 3 and 9. */
	const std::vector<zuq_cache_line_t> lines = {7, 3, 9};
	const cache_reqs_case cases[] = {
	        {"one I/O per line", 0, 8192, 3, {{7, 1024, 3072}, {3, 0, 4096}, {9, 0, 1024}}},
	        {"one I/O for contiguous lines", 0, 8192, 1, {{7, 1024, 8192}}},
	        {"a range from the second line", 4096, 4096, 2, {{3, 1024, 3072}, {9, 0, 1024}}},
	        {"inside one line", 1024, 1024, 1, {{7, 2048, 1024}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		engine_cache_options o;
		o.device = true;
		// A new cache for each case, so the log and the byte counter hold that case alone.
		engine_cache ec(o);
		mapped_request mr(ec, 1024, 8192, lines);
		req_callbacks cbs;
		req_callbacks::current = &cbs;

		zuq_submit_cache_reqs(ec.cache, mr.req, ZUQ_WRITE, c.offset, c.size, c.reqs,
		                      req_callbacks::end);

		// The callback runs once per piece, not once per request.
		EXPECT_EQ(cbs.errors, std::vector<int>(c.reqs, 0));
		auto log = ec.cache_disk().log();
		ASSERT_EQ(log.size(), c.pieces.size());
		// Core address of the next piece. The stamps depend on it, so data taken from a wrong
		// buffer offset would not match.
		uint64_t core_addr = 1024 + c.offset;
		for (size_t i = 0; i < log.size(); i++) {
			const piece &p = c.pieces[i];
			EXPECT_EQ(log[i].op, ram_op::write);
			EXPECT_EQ(log[i].addr, phys(ec, p.line) + p.in_line);
			EXPECT_EQ(log[i].bytes, p.bytes);
			EXPECT_EQ(log[i].flags, 0x42u);
			EXPECT_EQ(log[i].io_class, 2u);
			/* The data comes from the matching offset of the buffer. */
			EXPECT_TRUE(
			        test::sectors_are(ec.cache_disk().raw(log[i].addr, p.bytes).data(),
			                          core_addr, p.bytes, 9));
			core_addr += p.bytes;
		}
		EXPECT_EQ(
		        env_atomic64_read(&ec.counters().part_counters[2].cache_blocks.write_bytes),
		        int64_t(c.size));
	}
}

TEST(SubmitCacheReqs, ReadsBackIntoTheRightPlaces)
{
	engine_cache_options o;
	o.device = true;
	engine_cache ec(o);
	const std::vector<zuq_cache_line_t> lines = {7, 3, 9};
	req_callbacks cbs;
	req_callbacks::current = &cbs;

	{
		mapped_request w(ec, 1024, 8192, lines);
		// The writing request is released at the end of this block, so the data can reach the
		// second request only through the cache device.
		zuq_submit_cache_reqs(ec.cache, w.req, ZUQ_WRITE, 0, 8192, 3, req_callbacks::end);
	}
	mapped_request r(ec, 1024, 8192, lines, ZUQ_READ);
	std::vector<uint8_t> zero(8192);
	// The constructor has already stamped this buffer with the very data expected. Zeroing it
	// makes sure that the stamps found below were read from the cache.
	r.buf.fill(zero.data(), 8192);
	zuq_submit_cache_reqs(ec.cache, r.req, ZUQ_READ, 0, 8192, 3, req_callbacks::end);

	// Three pieces written and three read.
	EXPECT_EQ(cbs.errors, std::vector<int>(6, 0));
	EXPECT_TRUE(test::sectors_are(r.buf.contents(8192).data(), 1024, 8192, 9));
}

TEST(SubmitCacheReqs, FailedCreationCountsEveryRemainingPiece)
{
	engine_cache_options o;
	o.device = true;
	engine_cache ec(o);
	// The cache lines are contiguous, yet five pieces are asked for, so five I/Os are needed.
	mapped_request mr(ec, 0, 5 * 4096, {1, 2, 3, 4, 5});
	std::vector<zuq_io *> held;
	req_callbacks cbs;
	req_callbacks::current = &cbs;

	/* Leave one I/O object in the device type's pool. */
	while (zuq_io *io = zuq_volume_new_io(zuq_cache_get_volume(ec.cache), nullptr, 0, 0,
	                                      ZUQ_READ, 0, 0))
		held.push_back(io);
	// With one object back in the pool, the first piece gets its I/O and the second finds none.
	zuq_io_put(held.back());
	held.pop_back();

	// Keeps that I/O from ending during the call, which would return its object to the pool for
	// the next piece.
	ec.cache_disk().set_deferred(true);
	zuq_submit_cache_reqs(ec.cache, mr.req, ZUQ_WRITE, 0, 5 * 4096, 5, req_callbacks::end);
	// Pieces two to five are each reported as failed, although creation stops at the second. The
	// caller can thus keep counting five callbacks.
	EXPECT_EQ(cbs.errors, std::vector<int>(4, -ZUQ_ERR_NO_MEM));

	// The one piece that was submitted still ends on its own, with success, and makes up the fifth
	// callback.
	ec.cache_disk().complete_all();
	EXPECT_EQ(cbs.errors.size(), 5u);
	EXPECT_EQ(cbs.errors.back(), 0);

	for (zuq_io *io : held)
		zuq_io_put(io);
}

class SubmitCacheReqsDeathTest : public ::testing::Test
{
      protected:
	// In this style the child process runs the test again from its start instead of continuing
	// from a fork, which suits a process that may have other threads.
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SubmitCacheReqsDeathTest, RangesTheRequestDoesNotHoldAreFatal)
{
	engine_cache_options o;
	o.device = true;
	engine_cache ec(o);
	// The request holds 8192 bytes in three lines. Offset 4096 plus 8192 runs past them, four
	// pieces exceed the three lines, and two pieces cover just 3072 + 4096 = 7168 bytes.
	mapped_request mr(ec, 1024, 8192, {7, 3, 9});
	/* Pieces submitted before a check fires complete into it. */
	req_callbacks cbs;
	req_callbacks::current = &cbs;

	/* Past the request's end. */
	EXPECT_DEATH(zuq_submit_cache_reqs(ec.cache, mr.req, ZUQ_WRITE, 4096, 8192, 2,
	                                   req_callbacks::end),
	             "BUG");
	/* More lines than the request has. */
	EXPECT_DEATH(
	        zuq_submit_cache_reqs(ec.cache, mr.req, ZUQ_WRITE, 0, 8192, 4, req_callbacks::end),
	        "BUG");
	/* Too few pieces for the range. */
	EXPECT_DEATH(
	        zuq_submit_cache_reqs(ec.cache, mr.req, ZUQ_WRITE, 0, 8192, 2, req_callbacks::end),
	        "BUG");
}

/* ---- a request and the core ---- */

TEST(SubmitVolumeReq, MovesTheWholeRequestAsOneIo)
{
	engine_cache ec;
	// Bytes 4096 to 12287 cover two core lines, so two map entries are needed to build the
	// request. The I/O to the core is placed by core address, not by these.
	mapped_request mr(ec, 4096, 8192, {0, 0});
	req_callbacks cbs;
	req_callbacks::current = &cbs;

	// Drops whatever starting the cache did on the core, so the log holds this one I/O.
	ec.core_disk().clear_log();
	zuq_submit_volume_req(zuq_core_get_volume(ec.core()), mr.req, req_callbacks::end);

	EXPECT_EQ(cbs.errors, std::vector<int>{0});
	auto log = ec.core_disk().log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].op, ram_op::write);
	EXPECT_EQ(log[0].addr, 4096u);
	EXPECT_EQ(log[0].bytes, 8192u);
	EXPECT_EQ(log[0].flags, 0x42u);
	EXPECT_TRUE(test::sectors_are(ec.core_disk().raw(4096, 8192).data(), 4096, 8192, 9));
	// Traffic to the core is counted under core_blocks, apart from the cache_blocks counter used
	// above.
	EXPECT_EQ(env_atomic64_read(&ec.counters().part_counters[2].core_blocks.write_bytes), 8192);
}

TEST(SubmitVolumeReq, CountsTheBytesEvenWhenNoIoCanBeMade)
{
	engine_cache ec;
	mapped_request mr(ec, 0, 4096, {0});
	req_callbacks cbs;
	req_callbacks::current = &cbs;

	mr.req->byte_position = 100; /* no I/O can start there */
	zuq_submit_volume_req(zuq_core_get_volume(ec.core()), mr.req, req_callbacks::end);

	EXPECT_EQ(cbs.errors, std::vector<int>{-ZUQ_ERR_NO_MEM});
	EXPECT_TRUE(ec.core_disk().log().empty());
	// The whole length is counted although nothing reached the disk, so this counter shows what
	// was asked for, not what was moved.
	EXPECT_EQ(env_atomic64_read(&ec.counters().part_counters[2].core_blocks.write_bytes), 4096);
}

} // namespace
