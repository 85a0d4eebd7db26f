/*
 * Checks a volume that joins several RAM disks end to end into one address range: how I/O is split
 * among the members, which limits it reports, and how member errors and completions are joined.
 * Each test builds a composite over fresh disks, sends I/O to the composite, and then looks at the
 * disks' logs or contents to see what each member received. Disks complete inline unless set to
 * deferred, in which case the test ends their I/O by hand and so chooses the order. Members are
 * added before the volume is opened, and it is closed before it is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_host.h"
#include "zuq/zuq_composite_volume.h"
#include "zuq_ctx_priv.h"

namespace
{

using cache_bdev::ram_disk;
using cache_bdev::ram_op;
using cache_bdev::ram_op_record;

/* A composite over RAM disks of the given sizes, opened. */
class composite
{
      public:
	// Member i is called "member" plus i and takes I/O of up to (i + 1) * 64 KiB, so the members'
	// limits differ. With open set to false a test can add further members before opening.
	composite(zuq_ctx_t ctx, const std::vector<uint64_t> &sizes, bool open = true)
	{
		EXPECT_EQ(zuq_composite_volume_create(&volume, ctx), 0);
		zuq_volume_type_t ram =
		        zuq_ctx_get_volume_type(ctx, cache_bdev::ram_volume_type_id);
		for (size_t i = 0; i < sizes.size(); i++) {
			cache_bdev::ram_options o;
			o.size = sizes[i];
			o.max_io_size = uint32_t(64 << 10) * uint32_t(i + 1);
			disks.push_back(std::make_shared<ram_disk>(o));
			disks.back()->set_logging(true);
			test::str_uuid uuid("member" + std::to_string(i));
			EXPECT_EQ(zuq_composite_volume_add(volume, ram, &uuid.uuid,
			                                   disks.back().get()),
			          0);
		}
		if (open) {
			EXPECT_EQ(zuq_volume_open(volume, nullptr), 0);
		}
	}
	// The body runs before the disks vector is destroyed, so the disks outlive the volume that
	// holds raw pointers to them. The close also runs when the open was left out or failed.
	~composite()
	{
		zuq_volume_close(volume);
		zuq_composite_volume_destroy(volume);
	}

	/* Non-flush operations each member saw, as (member, addr, bytes). */
	std::vector<std::vector<uint64_t>> member_ops() const
	{
		// Records are grouped by member and not by time, so the order between members cannot be
		// read from the result.
		std::vector<std::vector<uint64_t>> out;
		for (size_t i = 0; i < disks.size(); i++)
			for (const ram_op_record &r : disks[i]->log())
				out.push_back({i, r.addr, r.bytes});
		return out;
	}
	void clear_logs()
	{
		for (auto &d : disks)
			d->clear_log();
	}

	zuq_volume_t volume = nullptr;
	std::vector<std::shared_ptr<ram_disk>> disks;

      private:
};

constexpr uint64_t KiB = 1024;

struct split_case {
	const char *what;
	uint64_t addr;
	uint32_t bytes;
	std::vector<std::vector<uint64_t>> expected; /* (member, member addr, bytes) */
	// Makes gtest print the case's name and not its raw bytes.
	friend void PrintTo(const split_case &c, std::ostream *os) { *os << c.what; }
};

class CompositeSplit : public ::testing::TestWithParam<split_case>
{
};

/* Members of 8, 4, 0 and 16 KiB: ends at 8, 12, 12 and 28 KiB. */
TEST_P(CompositeSplit, WritesLandAtMemberAddressesAndReadBack)
{
	const split_case &c = GetParam();
	test::host_ctx h;
	composite comp(h.ctx, {8 * KiB, 4 * KiB, 0, 16 * KiB});
	ASSERT_EQ(zuq_volume_get_length(comp.volume), 28 * KiB);

	/* The part for the I/O sits 512 bytes into the buffer. */
	cache_bdev::data_buffer wbuf(c.bytes + 512), rbuf(c.bytes + 512);
	test::stamp_sectors(wbuf.bytes() + 512, c.addr, c.bytes, 7);
	ASSERT_EQ(test::sync_write(comp.volume, c.addr, c.bytes, wbuf.get(), 512), 0);
	EXPECT_EQ(comp.member_ops(), c.expected);

	/* Each member holds its part at its own address. */
	for (const auto &op : c.expected) {
		std::vector<uint8_t> raw = comp.disks[op[0]]->raw(op[1], op[2]);
		// The stamps carry composite addresses, so the member address is turned back by adding the
		// sizes of the members before it: address 0 of member 3 is 8 + 4 + 0 = 12 KiB.
		uint64_t comp_addr = op[1];
		for (size_t m = 0; m < op[0]; m++)
			comp_addr += comp.disks[m]->size();
		EXPECT_TRUE(test::sectors_are(raw.data(), comp_addr, uint32_t(op[2]), 7));
	}

	comp.clear_logs();
	ASSERT_EQ(test::sync_read(comp.volume, c.addr, c.bytes, rbuf.get(), 512), 0);
	EXPECT_EQ(comp.member_ops(), c.expected);
	EXPECT_TRUE(test::sectors_are(rbuf.bytes() + 512, c.addr, c.bytes, 7));
	// The 512 bytes ahead of the I/O's part must stay zero, which shows that the buffer offset was
	// kept when the read was split.
	EXPECT_TRUE(test::all_zero(rbuf.bytes(), 512));
}

// In across_two the range runs from 6 to 10 KiB. Member 0 ends at 8 KiB and takes the first 2 KiB
// at its own address 6 KiB; member 1 takes the other 2 KiB at 0. The names become test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Table, CompositeSplit,
        ::testing::Values(
                split_case{"inside_first", 1 * KiB, 2 * KiB, {{0, 1 * KiB, 2 * KiB}}},
                split_case{"ends_at_member_end", 4 * KiB, 4 * KiB, {{0, 4 * KiB, 4 * KiB}}},
                split_case{"starts_at_member_end", 8 * KiB, 1 * KiB, {{1, 0, 1 * KiB}}},
                split_case{
                        "across_two", 6 * KiB, 4 * KiB, {{0, 6 * KiB, 2 * KiB}, {1, 0, 2 * KiB}}},
                /* The empty member inside the range gets an empty I/O ... */
                split_case{"across_three_with_empty",
                           4 * KiB,
                           16 * KiB,
                           {{0, 4 * KiB, 4 * KiB}, {1, 0, 4 * KiB}, {2, 0, 0}, {3, 0, 8 * KiB}}},
                /* ... but at the start of the range it is skipped. */
                split_case{"starts_at_empty_member", 12 * KiB, 4 * KiB, {{3, 0, 4 * KiB}}},
                split_case{"whole_volume",
                           0,
                           28 * KiB,
                           {{0, 0, 8 * KiB}, {1, 0, 4 * KiB}, {2, 0, 0}, {3, 0, 16 * KiB}}},
                split_case{"ends_at_composite_end", 20 * KiB, 8 * KiB, {{3, 8 * KiB, 8 * KiB}}}),
        [](const auto &info) { return std::string(info.param.what); });

TEST(Composite, RangesPastTheEndAreRefused)
{
	test::host_ctx h;
	composite comp(h.ctx, {8 * KiB, 4 * KiB});
	// The composite ends at 12 KiB. The ranges cross the end, start exactly at it, start past it,
	// and cover the whole volume plus one sector.
	const struct {
		uint64_t addr;
		uint32_t bytes;
	} refused[] = {{8 * KiB, 8 * KiB}, {12 * KiB, 512}, {16 * KiB, 512}, {0, 12 * KiB + 512}};

	for (const auto &r : refused) {
		SCOPED_TRACE(std::to_string(r.addr) + "+" + std::to_string(r.bytes));
		// The refusal comes at creation, so there is no I/O to submit or release.
		EXPECT_EQ(zuq_volume_new_io(comp.volume, nullptr, r.addr, r.bytes, ZUQ_WRITE, 0, 0),
		          nullptr);
	}
	/* Nothing was left behind on the members: closing does not wait. */
	EXPECT_TRUE(comp.member_ops().empty());
}

TEST(Composite, ZeroLengthFansOutToEveryMember)
{
	test::host_ctx h;
	composite comp(h.ctx, {8 * KiB, 0, 4 * KiB});

	/* A flush goes everywhere at address 0, whatever its own address. */
	EXPECT_EQ(test::sync_io(comp.volume, test::submit_kind::flush, ZUQ_WRITE, 4 * KiB, 0), 0);
	for (size_t i = 0; i < comp.disks.size(); i++) {
		auto log = comp.disks[i]->log();
		ASSERT_EQ(log.size(), 1u) << "member " << i;
		EXPECT_EQ(log[0].op, ram_op::flush);
		EXPECT_EQ(log[0].addr, 0u);
		EXPECT_EQ(log[0].bytes, 0u);
	}

	/* Discards split like writes; class and flags reach the members. */
	comp.clear_logs();
	// The range runs from 6 to 10 KiB across the empty member: 2 KiB go to member 0 and 2 KiB to
	// member 2, while member 1 gets a discard of length 0.
	zuq_io *io = zuq_volume_new_io(comp.volume, nullptr, 6 * KiB, 4 * KiB, ZUQ_WRITE, 9, 0x42);
	ASSERT_TRUE(io);
	test::io_result r;
	zuq_io_set_cmpl(io, &r, nullptr, test::io_result::end);
	zuq_volume_submit_discard(io);
	EXPECT_EQ(r.error, 0);
	zuq_io_put(io);
	auto ops = comp.member_ops();
	EXPECT_EQ(ops, (std::vector<std::vector<uint64_t>>{
	                       {0, 6 * KiB, 2 * KiB}, {1, 0, 0}, {2, 0, 2 * KiB}}));
	for (auto &d : comp.disks)
		for (auto &rec : d->log()) {
			EXPECT_EQ(rec.op, ram_op::discard);
			EXPECT_EQ(rec.io_class, 9u);
			EXPECT_EQ(rec.flags, 0x42u);
		}
}

// With no members the length is 0 and no limit applies, so the I/O size is the largest 32-bit
// value. A flush must still end, with success, though there is no member completion to wait for.
TEST(Composite, EmptyComposite)
{
	test::host_ctx h;
	composite comp(h.ctx, {});

	EXPECT_EQ(zuq_volume_get_length(comp.volume), 0u);
	EXPECT_EQ(zuq_volume_get_max_io_size(comp.volume), UINT32_MAX);
	EXPECT_EQ(test::sync_io(comp.volume, test::submit_kind::flush, ZUQ_WRITE, 0, 0), 0);
	EXPECT_EQ(zuq_volume_new_io(comp.volume, nullptr, 0, 512, ZUQ_WRITE, 0, 0), nullptr);
}

TEST(Composite, LimitsComeFromTheMembers)
{
	test::host_ctx h;
	/* Member i reports (i + 1) * 64 KiB. */
	composite comp(h.ctx, {4 * KiB, 8 * KiB, 4 * KiB});
	for (auto &d : comp.disks)
		EXPECT_EQ(d->opened(), 1u);
	// Lengths add up, 4 + 8 + 4 KiB, while the I/O size is the smallest of 64, 128 and 192 KiB, so
	// that an I/O within it suits any member.
	EXPECT_EQ(zuq_volume_get_length(comp.volume), 16 * KiB);
	EXPECT_EQ(zuq_volume_get_max_io_size(comp.volume), 64 * KiB);
}

/* Member I/Os complete later and in any order; the first error recorded
 * is the composite's, and it ends only after the last member. */
TEST(Composite, FirstErrorWins)
{
	test::host_ctx h;
	composite comp(h.ctx, {4 * KiB, 4 * KiB, 4 * KiB});
	for (auto &d : comp.disks)
		d->set_deferred(true);
	// The failing members are completed in the reverse of their order, so the result tells the
	// first error to arrive from that of the first member.
	comp.disks[0]->fail_nth(ram_op::write, 1, -5);
	comp.disks[2]->fail_nth(ram_op::write, 1, -28);

	cache_bdev::data_buffer buf(12 * KiB);
	test::io_result r;
	zuq_io *io = test::start_io(comp.volume, ZUQ_WRITE, 0, 12 * KiB, buf.get(), r);
	ASSERT_TRUE(io);
	EXPECT_EQ(r.calls, 0);

	// Member 2 records -28, the success of member 1 must not clear it, and the -5 of member 0
	// comes too late to replace it.
	EXPECT_TRUE(comp.disks[2]->complete_one());
	EXPECT_TRUE(comp.disks[1]->complete_one());
	EXPECT_EQ(r.calls, 0);
	EXPECT_TRUE(comp.disks[0]->complete_one());
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, -28);
	zuq_io_put(io);
}

TEST(Composite, MemberCompletingDuringSubmissionDoesNotEndEarly)
{
	test::host_ctx h;
	composite comp(h.ctx, {4 * KiB, 4 * KiB});
	/* The first member completes inline, the second later. */
	comp.disks[1]->set_deferred(true);

	cache_bdev::data_buffer buf(8 * KiB);
	test::io_result r;
	zuq_io *io = test::start_io(comp.volume, ZUQ_READ, 0, 8 * KiB, buf.get(), r);
	ASSERT_TRUE(io);
	EXPECT_EQ(r.calls, 0);
	comp.disks[1]->complete_all();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	zuq_io_put(io);
}

TEST(Composite, SeventeenthMemberIsRefused)
{
	test::host_ctx h;
	composite comp(h.ctx, std::vector<uint64_t>(16, 4 * KiB), false);
	zuq_volume_type_t ram = zuq_ctx_get_volume_type(h.ctx, cache_bdev::ram_volume_type_id);
	test::str_uuid uuid("one too many");

	// Sixteen members is the limit. The refused one must leave nothing behind: the open succeeds
	// and the length is still 16 * 4 KiB.
	EXPECT_EQ(zuq_composite_volume_add(comp.volume, ram, &uuid.uuid, nullptr), -ZUQ_ERR_INVAL);
	ASSERT_EQ(zuq_volume_open(comp.volume, nullptr), 0);
	EXPECT_EQ(zuq_volume_get_length(comp.volume), 64 * KiB);
}

TEST(Composite, FailedMemberOpenRollsBack)
{
	test::host_ctx h;
	composite comp(h.ctx, {4 * KiB, 4 * KiB}, false);
	/* The third member names no disk: its open fails. */
	zuq_volume_type_t ram = zuq_ctx_get_volume_type(h.ctx, cache_bdev::ram_volume_type_id);
	test::str_uuid missing("no such disk");
	ASSERT_EQ(zuq_composite_volume_add(comp.volume, ram, &missing.uuid, nullptr), 0);

	// The members before the failing one are already open by then and have to be closed again, and
	// the composite itself counts as not open, so it refuses even an I/O of length 0.
	EXPECT_EQ(zuq_volume_open(comp.volume, nullptr), -ENODEV);
	/* The first two were closed again: their disks are free. */
	EXPECT_EQ(comp.disks[0]->opened(), 0u);
	EXPECT_EQ(comp.disks[1]->opened(), 0u);
	EXPECT_EQ(zuq_volume_new_io(comp.volume, nullptr, 0, 0, ZUQ_WRITE, 0, 0), nullptr);
}

TEST(Composite, CreateNeedsTheRegisteredType)
{
	test::host_ctx h;
	zuq_volume_t v = nullptr;

	zuq_ctx_unregister_volume_type(h.ctx, ZUQ_VOLUME_TYPE_COMPOSITE);
	EXPECT_EQ(zuq_composite_volume_create(&v, h.ctx), -ZUQ_ERR_INVAL);
	// A failed create must leave the caller's handle untouched.
	EXPECT_EQ(v, nullptr);
}

} // namespace
