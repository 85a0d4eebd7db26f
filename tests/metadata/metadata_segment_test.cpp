/* Metadata segments: the pipeline steps that load, write and checksum a
 * segment against the superblock, and the choice of copy for the segments
 * that alternate between two. */
#include "raw_fixture.h"

#include "metadata/metadata_internal.h"
#include "metadata/metadata_segment.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_pipeline.h"

namespace
{

using namespace mio_test;

constexpr uint64_t part_first_page = 32;

/* A superblock at page 0 and the part-config segment (flapping) behind it,
 * as the layout places them, in a control block of the test's own. */
class SegmentFixture : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Each segment keeps a pointer to its own descriptor in ctrl, so the descriptors are
		// filled before any init call and ctrl has to outlive the segments.
		ctrl = static_cast<zuq_metadata_ctrl *>(env_vzalloc(sizeof(*ctrl)));
		ctrl->raw_desc[metadata_segment_sb_config] = make_raw(
		        metadata_raw_type_ram, 4096, 1, 0, false, metadata_segment_sb_config);
		// Three 1040-byte records fit a page, so 34 records need 12 pages and one copy takes 32
		// after rounding. The two copies fill pages 32 to 95, and the core runtime segment starts
		// right behind them at page 96.
		ctrl->raw_desc[metadata_segment_part_config] =
		        make_raw(metadata_raw_type_ram, 1040, 34, part_first_page, true,
		                 metadata_segment_part_config);
		ctrl->raw_desc[metadata_segment_core_runtime] =
		        make_raw(metadata_raw_type_ram, 288, 4096, part_first_page + 64, false,
		                 metadata_segment_core_runtime);

		ASSERT_EQ(zuq_metadata_superblock_init(&ctrl->segment[metadata_segment_sb_config],
		                                       t.cache,
		                                       &ctrl->raw_desc[metadata_segment_sb_config]),
		          0);
		sb = ctrl->segment[metadata_segment_sb_config];
		for (auto id : {metadata_segment_part_config, metadata_segment_core_runtime}) {
			ASSERT_EQ(zuq_metadata_segment_init(&ctrl->segment[id], t.cache,
			                                    &ctrl->raw_desc[id], nullptr, nullptr,
			                                    sb),
			          0);
			EXPECT_EQ(ctrl->segment[id]->raw, &ctrl->raw_desc[id]);
			EXPECT_EQ(ctrl->segment[id]->superblock, sb);
		}
		EXPECT_EQ(sb->superblock, sb) << "the superblock names itself";
		config = static_cast<zuq_superblock_config *>(
		        zuq_metadata_raw_get_mem(&ctrl->raw_desc[metadata_segment_sb_config]));
	}

	void TearDown() override
	{
		// Settling first lets outstanding work finish while the segments still exist. The
		// superblock goes after the segments that point to it, and ctrl last, since it holds the
		// descriptors.
		t.settle();
		zuq_metadata_segment_destroy(t.cache, ctrl->segment[metadata_segment_core_runtime]);
		zuq_metadata_segment_destroy(t.cache, ctrl->segment[metadata_segment_part_config]);
		zuq_metadata_superblock_destroy(t.cache, sb);
		env_vfree(ctrl);
	}

	/* Runs one step with the segment id as its argument; the pipeline's
	 * result. */
	int run_step(zuq_pipeline_step_hndl_t step, zuq_metadata_segment_id id)
	{
		const zuq_pipeline_properties props = {
		        .priv_size = sizeof(zuq_metadata_context),
		        .finish = finish,
		        .steps = {ZUQ_PL_STEP_ARG_INT(step, id), ZUQ_PL_STEP_TERMINATOR()},
		};
		zuq_pipeline_t pipeline;

		// INT_MIN is neither success nor an errno, so a pipeline that does not reach finish shows
		// up as a wrong result instead of passing as 0.
		result = INT_MIN;
		EXPECT_EQ(zuq_pipeline_create(&pipeline, t.cache, &props), 0);
		auto *context =
		        static_cast<zuq_metadata_context *>(zuq_pipeline_get_priv(pipeline));
		// The context has to be complete before the pipeline starts: the step works on the cache
		// and control block named in it, and finish finds the fixture through priv.
		context->pipeline = pipeline;
		context->cache = t.cache;
		context->ctrl = ctrl;
		context->priv = this;
		zuq_pipeline_next(pipeline);
		t.settle();
		return result;
	}

	// The callback is a plain function, so the fixture arrives through the context. That context
	// is the pipeline's private memory, hence the result is stored before the pipeline is
	// destroyed.
	static void finish(zuq_pipeline_t pipeline, void *priv, int error)
	{
		auto *context = static_cast<zuq_metadata_context *>(priv);
		static_cast<SegmentFixture *>(context->priv)->result = error;
		zuq_pipeline_destroy(pipeline);
	}

	/* The lowest page the disk transferred, and the pages in all. */
	std::pair<uint64_t, uint64_t> transferred()
	{
		// An empty log gives UINT64_MAX and 0, which no expected pair matches. Sizes are summed
		// because a segment may take several requests: 293 pages of core runtime are 1200128
		// bytes, more than the 1 MiB limit on one I/O.
		uint64_t first = UINT64_MAX, pages = 0;
		for (const auto &r : t.disk->log()) {
			first = std::min<uint64_t>(first, r.addr / page_bytes);
			pages += r.bytes / page_bytes;
		}
		return {first, pages};
	}

	device_cache t{ram_opts(64ull << 20, 1u << 20)};
	zuq_metadata_ctrl *ctrl = nullptr;
	zuq_metadata_segment *sb = nullptr;
	zuq_superblock_config *config = nullptr;
	int result = INT_MIN;
};

/* The part-config segment: 12 pages a copy, rounded to 32. */
constexpr uint64_t copy1_page = part_first_page + 32;

struct copy_case {
	zuq_metadata_segment_id id;
	uint32_t flapping_idx;
	uint64_t load_page;
	uint64_t flush_page;
};

std::ostream &operator<<(std::ostream &os, const copy_case &c)
{
	return os << zuq_metadata_segment_names[c.id] << ", current copy " << c.flapping_idx;
}

class SegmentCopies : public SegmentFixture, public ::testing::WithParamInterface<copy_case>
{
};

TEST_P(SegmentCopies, LoadTheCurrentCopyAndWriteTheOther)
{
	const copy_case &c = GetParam();
	config->flapping_idx = c.flapping_idx;

	const uint64_t pages = ctrl->raw_desc[c.id].ssd_pages;

	t.disk->set_logging(true);
	EXPECT_EQ(run_step(zuq_metadata_flush_segment, c.id), 0);
	EXPECT_EQ(transferred(), std::make_pair(c.flush_page, pages));

	// The load is still expected at the copy that was current before the flush: writing a segment
	// does not itself move flapping_idx.
	t.disk->clear_log();
	EXPECT_EQ(run_step(zuq_metadata_load_segment, c.id), 0);
	EXPECT_EQ(transferred(), std::make_pair(c.load_page, pages));
}

// With index 1 the current part-config copy starts at page 64, so a load reads from 64 and a write
// goes to 32; index 0 swaps the two.
INSTANTIATE_TEST_SUITE_P(
        Table, SegmentCopies,
        ::testing::Values(copy_case{metadata_segment_part_config, 1, copy1_page, part_first_page},
                          copy_case{metadata_segment_part_config, 0, part_first_page, copy1_page},
                          /* A segment that does not flap always uses copy 0. */
                          copy_case{metadata_segment_core_runtime, 1, part_first_page + 64,
                                    part_first_page + 64},
                          copy_case{metadata_segment_core_runtime, 0, part_first_page + 64,
                                    part_first_page + 64}));

TEST_F(SegmentFixture, ChecksumComputedThenCompared)
{
	const auto id = metadata_segment_part_config;
	auto *mem = static_cast<uint8_t *>(zuq_metadata_raw_get_mem(&ctrl->raw_desc[id]));
	mem[100] = 0x42;

	EXPECT_EQ(run_step(zuq_metadata_calculate_crc, id), 0);
	EXPECT_EQ(zuq_metadata_superblock_get_checksum(sb, id),
	          zuq_metadata_raw_checksum(t.cache, &ctrl->raw_desc[id]));
	EXPECT_EQ(config->checksum[id], zuq_metadata_raw_checksum(t.cache, &ctrl->raw_desc[id]));
	EXPECT_EQ(run_step(zuq_metadata_check_crc, id), 0);
	EXPECT_EQ(t.host().count_lines("cache1: Loading Part config ERROR, invalid checksum\n"), 0);

	/* One byte changed after the checksum was taken. */
	mem[1039 * 2] ^= 1;
	// Offset 2078 is inside the 34 * 1040 = 35360 bytes of records, so the flip must change the
	// checksum. The message count goes from 0 to 1: a failed check logs once, and the passing one
	// before it logged nothing.
	EXPECT_EQ(run_step(zuq_metadata_check_crc, id), -ZUQ_ERR_CRC_MISMATCH);
	EXPECT_EQ(t.host().count_lines("cache1: Loading Part config ERROR, invalid checksum\n"), 1);
}

/* A whole-segment round trip through a pipeline: the loaded memory checks
 * against the checksum taken before the write. */
TEST_F(SegmentFixture, FlushedSegmentLoadsBackAndChecks)
{
	// A segment with one copy is needed here: a flapping one would be written to one copy and
	// loaded from the other.
	const auto id = metadata_segment_core_runtime;
	zuq_metadata_raw *raw = &ctrl->raw_desc[id];
	auto *mem = static_cast<uint8_t *>(zuq_metadata_raw_get_mem(raw));
	for (size_t i = 0; i < raw->entries * raw->entry_size; i++)
		mem[i] = uint8_t(i * 13);

	EXPECT_EQ(run_step(zuq_metadata_calculate_crc, id), 0);
	EXPECT_EQ(run_step(zuq_metadata_flush_segment, id), 0);
	memset(mem, 0, raw->entries * raw->entry_size);
	// Checking the zeroed memory has to fail, which shows that the later success comes from the
	// bytes the load brought in.
	EXPECT_EQ(run_step(zuq_metadata_check_crc, id), -ZUQ_ERR_CRC_MISMATCH);
	EXPECT_EQ(run_step(zuq_metadata_load_segment, id), 0);
	EXPECT_EQ(run_step(zuq_metadata_check_crc, id), 0);
	EXPECT_EQ(mem[1000], uint8_t(1000 * 13));
}

TEST_F(SegmentFixture, TransferErrorEndsThePipeline)
{
	t.disk->fail_nth(cache_bdev::ram_op::read, 1, -EIO);
	EXPECT_EQ(run_step(zuq_metadata_load_segment, metadata_segment_core_runtime), -EIO);
	t.disk->fail_nth(cache_bdev::ram_op::write, 1, -ENOSPC);
	EXPECT_EQ(run_step(zuq_metadata_flush_segment, metadata_segment_core_runtime), -ENOSPC);
}

TEST(Segment, InitFailureLeavesNothingAndDestroyOfNullIsHarmless)
{
	device_cache t;
	zuq_metadata_raw raw = make_raw(metadata_raw_type_dynamic, 4096, 10, 0);
	// Set after make_raw, which divides by the records per page, and 4096 / 4097 is 0. A record
	// larger than a page is what makes the init fail.
	raw.entry_size = 4097;
	// A marker that is not null, so even storing null there on the failure path would be noticed.
	zuq_metadata_segment *segment = reinterpret_cast<zuq_metadata_segment *>(0x1);
	test::zone_usage before = test::zone_usage_now();

	EXPECT_EQ(zuq_metadata_segment_init(&segment, t.cache, &raw, nullptr, nullptr, nullptr),
	          -1);
	EXPECT_EQ(segment, reinterpret_cast<zuq_metadata_segment *>(0x1));
	EXPECT_EQ(test::zone_usage_now(), before);

	zuq_metadata_segment_destroy(t.cache, nullptr);
}

} // namespace
