/* The atomic container's per-request flush: invalidated sectors are cleared
 * on the cache device in merged runs instead of writing collision pages. */
#include "raw_fixture.h"

namespace
{

using namespace mio_test;

constexpr uint64_t data_offset = 1 << 20; /* where cache data begins */
constexpr uint64_t line = 4096;

struct atomic_entry {
	uint32_t coll_idx;
	uint8_t start, stop;
	bool miss = false;
};

struct atomic_case {
	const char *name;
	std::vector<atomic_entry> entries;                 /* all invalidated */
	std::vector<std::pair<uint64_t, uint32_t>> clears; /* (byte address, bytes) */
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const atomic_case &c, std::ostream *os)
{
	*os << c.name;
}

class AtomicFlush : public ::testing::TestWithParam<atomic_case>
{
      protected:
	void SetUp() override
	{
		t.cache->device->metadata_offset = data_offset;
		t.cache->device->volume.features.discard_zeroes = 1;
	}

	device_cache t;
};

TEST_P(AtomicFlush, ClearsInvalidatedSectorsInRuns)
{
	const atomic_case &c = GetParam();
	bound_raw b(t.cache, make_raw(metadata_raw_type_atomic, 12, 341 * 4, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, uint32_t(c.entries.size()));

	for (uint32_t i = 0; i < c.entries.size(); i++) {
		const atomic_entry &e = c.entries[i];
		fr.req->map[i].coll_idx = e.coll_idx;
		fr.req->map[i].status = e.miss ? LOOKUP_MISS : LOOKUP_HIT;
		zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, i, INVALID, e.start, e.stop);
		EXPECT_TRUE(fr.req->map[i].flush);
	}
	EXPECT_TRUE(fr.req->info.flush_metadata);

	t.disk->set_logging(true);
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	t.settle();
	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, 0);

	std::vector<std::pair<uint64_t, uint32_t>> clears;
	for (const auto &r : t.disk->log()) {
		EXPECT_EQ(r.op, cache_bdev::ram_op::discard);
		clears.emplace_back(r.addr - data_offset, r.bytes);
	}
	std::sort(clears.begin(), clears.end());
	EXPECT_EQ(clears, c.clears);
	EXPECT_TRUE(t.running());
}

INSTANTIATE_TEST_SUITE_P(
        Table, AtomicFlush,
        ::testing::Values(
                /* Sectors 3..7 of the first line, all of the second, 0..1 of the last. */
                atomic_case{"PartialEnds",
                            {{10, 3, 7}, {11, 0, 7}, {20, 0, 1}},
                            {{10 * line + 3 * 512, 5 * 512}, {11 * line, line}, {20 * line, 1024}}},
                /* Whole lines 7, 8, 9 and 12: two runs. */
                atomic_case{"Runs",
                            {{9, 0, 7}, {7, 0, 7}, {12, 0, 7}, {8, 0, 7}},
                            {{7 * line, 3 * line}, {12 * line, line}}},
                atomic_case{"OneEntry", {{5, 2, 4}}, {{5 * line + 2 * 512, 3 * 512}}},
                /* Only the clean part of lines whose other sectors stay
                 * (dirty data written meanwhile): no line is cleared whole. */
                atomic_case{"PartsOfEveryLine",
                            {{4, 0, 5}, {5, 0, 1}, {6, 2, 7}},
                            {{4 * line, 6 * 512}, {5 * line, 1024}, {6 * line + 1024, 6 * 512}}},
                atomic_case{"OneMiss", {{5, 0, 7, true}}, {}},
                atomic_case{"MissesSkipped",
                            {{1, 0, 7}, {2, 0, 7, true}, {3, 0, 7}},
                            {{1 * line, line}, {3 * line, line}}}),
        [](const auto &info) { return std::string(info.param.name); });

/* A device whose discard does not read back zeros gets writes of zeroes. */
TEST_F(AtomicFlush, ClearsByWritingZeroesWhereDiscardKeeps)
{
	t.cache->device->volume.features.discard_zeroes = 0;
	bound_raw b(t.cache, make_raw(metadata_raw_type_atomic, 12, 341, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, 2);
	for (uint32_t i = 0; i < 2; i++) {
		fr.req->map[i].coll_idx = 4 + i;
		fr.req->map[i].status = LOOKUP_HIT;
		zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, i, INVALID, i ? 0 : 2, 7);
	}
	t.disk->set_logging(true);
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	t.settle();
	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, 0);
	std::vector<std::pair<uint64_t, uint32_t>> clears;
	for (const auto &r : t.disk->log()) {
		EXPECT_EQ(r.op, cache_bdev::ram_op::write_zeroes);
		clears.emplace_back(r.addr - data_offset, r.bytes);
	}
	std::sort(clears.begin(), clears.end());
	EXPECT_EQ(clears, (std::vector<std::pair<uint64_t, uint32_t>>{{4 * line + 1024, 3072},
	                                                              {5 * line, line}}));
}

TEST(AtomicFlushMarks, OnlyInvalidationIsMarked)
{
	device_cache t;
	bound_raw b(t.cache, make_raw(metadata_raw_type_atomic, 12, 341, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, 1);

	for (int state : {VALID, CLEAN, DIRTY})
		zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, 0, state, 1, 2);
	EXPECT_FALSE(fr.req->map[0].flush);
	EXPECT_EQ(fr.req->map[0].start_flush, 0);
	EXPECT_FALSE(fr.req->info.flush_metadata);

	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, 0);

	zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, 0, INVALID, 1, 2);
	EXPECT_TRUE(fr.req->map[0].flush);
	EXPECT_EQ(fr.req->map[0].start_flush, 1);
	EXPECT_EQ(fr.req->map[0].stop_flush, 2);
}

/* Errors: an error the request already had, or failing clears, reach the
 * single completion and latch the metadata error. */
TEST_F(AtomicFlush, ErrorsCompleteOnceAndStopTheCache)
{
	bound_raw b(t.cache, make_raw(metadata_raw_type_atomic, 12, 341, 0));
	ASSERT_EQ(b.result, 0);
	flush_request fr(t, 3);
	for (uint32_t i = 0; i < 3; i++) {
		fr.req->map[i].coll_idx = 10 * i;
		fr.req->map[i].status = LOOKUP_HIT;
		zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, i, INVALID, 0, 7);
	}

	t.disk->set_deferred(true);
	t.disk->fail_nth(cache_bdev::ram_op::discard, 1, -EIO);
	t.disk->fail_nth(cache_bdev::ram_op::discard, 3, -ENOSPC);
	EXPECT_EQ(
	        zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw, flush_request::complete),
	        0);
	EXPECT_EQ(fr.done.calls, 0);
	t.settle();
	EXPECT_EQ(fr.done.calls, 1);
	EXPECT_EQ(fr.done.error, -ENOSPC) << "the error of the one that ended last";
	EXPECT_FALSE(t.running());
	EXPECT_EQ(t.host().count_lines("cache1: Metadata Error\n"), 1);
}

/* A data error the request already carries is its own: the clears succeed,
 * so the flush reports 0 and latches no metadata error. */
TEST_F(AtomicFlush, EarlierRequestErrorIsNoMetadataError)
{
	bound_raw b(t.cache, make_raw(metadata_raw_type_atomic, 12, 341, 0));
	ASSERT_EQ(b.result, 0);
	for (uint32_t lines : {1u, 3u}) {
		SCOPED_TRACE(lines);
		flush_request fr(t, lines);
		for (uint32_t i = 0; i < lines; i++) {
			fr.req->map[i].coll_idx = i;
			fr.req->map[i].status = LOOKUP_HIT;
			zuq_metadata_raw_flush_mark(t.cache, &b.raw, fr.req, i, INVALID, 0, 7);
		}
		fr.req->error = -ZUQ_ERR_IO;

		EXPECT_EQ(zuq_metadata_raw_flush_do_asynch(t.cache, fr.req, &b.raw,
		                                           flush_request::complete),
		          0);
		t.settle();
		EXPECT_EQ(fr.done.calls, 1);
		EXPECT_EQ(fr.done.error, 0);
		EXPECT_EQ(fr.req->error, -ZUQ_ERR_IO);
		EXPECT_TRUE(t.running());
	}
}

} // namespace
