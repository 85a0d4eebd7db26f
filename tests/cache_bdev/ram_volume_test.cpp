#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"
#include "zuq_volume_priv.h"

namespace
{

using cache_bdev::ram_op;
using cache_bdev::ram_options;
using test::sectors_are;

constexpr uint32_t KiB = 1024;

/* Writes stamped sectors; the generation tells which write a sector holds. */
int write_gen(zuq_volume_t v, uint64_t addr, uint32_t bytes, uint64_t gen)
{
	cache_bdev::data_buffer buf(bytes);
	test::stamp_sectors(buf.bytes(), addr, bytes, gen);
	return test::sync_write(v, addr, bytes, buf.get());
}

TEST(RamVolume, PowerCutLosesExactlyTheUnflushedWrites)
{
	test::host_ctx h;
	ram_options o;
	o.size = 1 << 20;
	o.volatile_cache = true;
	test::ram_volume ram(h.ctx, o);
	auto &disk = *ram.disk;

	ASSERT_EQ(write_gen(ram.volume, 0, 8 * KiB, 1), 0);
	ASSERT_EQ(write_gen(ram.volume, 64 * KiB, 4 * KiB, 1), 0);
	ASSERT_EQ(test::sync_flush(ram.volume), 0);
	/* After the flush: an overwrite, and a write to fresh space. */
	ASSERT_EQ(write_gen(ram.volume, 4 * KiB, 4 * KiB, 2), 0);
	ASSERT_EQ(write_gen(ram.volume, 128 * KiB, 4 * KiB, 2), 0);
	EXPECT_EQ(disk.unflushed_writes(), 2u);

	/* Reads see the volatile data before the cut. */
	EXPECT_TRUE(sectors_are(disk.raw(4 * KiB, 4 * KiB).data(), 4 * KiB, 4 * KiB, 2));

	disk.power_cut();
	EXPECT_TRUE(sectors_are(disk.raw(0, 8 * KiB).data(), 0, 8 * KiB, 1));
	EXPECT_TRUE(sectors_are(disk.raw(64 * KiB, 4 * KiB).data(), 64 * KiB, 4 * KiB, 1));
	EXPECT_TRUE(test::all_zero(disk.raw(128 * KiB, 4 * KiB).data(), 4 * KiB));
	EXPECT_EQ(disk.unflushed_writes(), 0u);

	/* Through the volume as well. */
	cache_bdev::data_buffer buf(8 * KiB);
	ASSERT_EQ(test::sync_read(ram.volume, 0, 8 * KiB, buf.get()), 0);
	EXPECT_TRUE(sectors_are(buf.bytes(), 0, 8 * KiB, 1));
}

/* A flush covers what had completed when it was submitted: a write that
 * completes while the flush is in flight stays volatile. */
TEST(RamVolume, FlushCoversOnlyWritesCompletedBeforeIt)
{
	test::host_ctx h;
	ram_options o;
	o.size = 1 << 20;
	o.volatile_cache = true;
	o.deferred = true;
	test::ram_volume ram(h.ctx, o);
	auto &disk = *ram.disk;

	cache_bdev::data_buffer a(4 * KiB), b(4 * KiB);
	test::stamp_sectors(a.bytes(), 0, 4 * KiB, 1);
	test::stamp_sectors(b.bytes(), 8 * KiB, 4 * KiB, 1);
	test::io_result ra, rb, rf;
	/* Each I/O is held until it has completed. */
	std::vector<zuq_io *> ios;
	auto submit = [&](uint64_t addr, ctx_data_t *data, test::io_result *r, bool flush) {
		zuq_io *io = zuq_volume_new_io(ram.volume, nullptr, addr, data ? 4 * KiB : 0,
		                               ZUQ_WRITE, 0, 0);
		ASSERT_TRUE(io);
		if (data) {
			ASSERT_EQ(zuq_io_set_data(io, data, 0), 0);
		}
		zuq_io_set_cmpl(io, r, nullptr, test::io_result::end);
		flush ? zuq_volume_submit_flush(io) : zuq_volume_submit_io(io);
		ios.push_back(io);
	};

	submit(0, a.get(), &ra, false);
	EXPECT_TRUE(disk.complete_one()); /* write A done */
	submit(8 * KiB, b.get(), &rb, false);
	submit(0, nullptr, &rf, true);    /* flush submitted: covers A only */
	EXPECT_TRUE(disk.complete_one()); /* write B done, after the flush's submission */
	EXPECT_TRUE(disk.complete_one()); /* flush done */
	EXPECT_EQ(ra.error, 0);
	EXPECT_EQ(rb.error, 0);
	EXPECT_EQ(rf.error, 0);
	for (zuq_io *io : ios)
		zuq_io_put(io);

	disk.power_cut();
	EXPECT_TRUE(sectors_are(disk.raw(0, 4 * KiB).data(), 0, 4 * KiB, 1));
	EXPECT_TRUE(test::all_zero(disk.raw(8 * KiB, 4 * KiB).data(), 4 * KiB));
}

TEST(RamVolume, PowerCutFailsPendingOperationsWithoutApplyingThem)
{
	test::host_ctx h;
	ram_options o;
	o.size = 1 << 20;
	o.deferred = true;
	test::ram_volume ram(h.ctx, o);

	cache_bdev::data_buffer a(4 * KiB);
	test::stamp_sectors(a.bytes(), 0, 4 * KiB, 1);
	test::io_result r;
	zuq_io *io = test::start_io(ram.volume, ZUQ_WRITE, 0, 4 * KiB, a.get(), r);
	ASSERT_TRUE(io);
	EXPECT_EQ(ram.disk->pending(), 1u);
	EXPECT_EQ(r.calls, 0);

	ram.disk->power_cut();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, -EIO);
	EXPECT_TRUE(test::all_zero(ram.disk->raw(0, 4 * KiB).data(), 4 * KiB));
	zuq_io_put(io);
}

struct fault_case {
	const char *what;
	void (*arm)(cache_bdev::ram_disk &d);
	/* Per operation in the fixed sequence below: the error expected. */
	std::vector<int> expected;
	friend void PrintTo(const fault_case &c, std::ostream *os) { *os << c.what; }
};

class RamFaults : public ::testing::TestWithParam<fault_case>
{
};

/* The sequence: write 0, write 4K, read 0, read 4K, flush, discard 8K,
 * write 8K, flush. */
TEST_P(RamFaults, FireWhereAsked)
{
	test::host_ctx h;
	ram_options o;
	o.size = 64 * KiB;
	test::ram_volume ram(h.ctx, o);
	ram.disk->set_logging(true);
	GetParam().arm(*ram.disk);

	cache_bdev::data_buffer buf(4 * KiB);
	std::vector<int> got;
	auto wr = [&](uint64_t addr, uint64_t gen) {
		test::stamp_sectors(buf.bytes(), addr, 4 * KiB, gen);
		got.push_back(test::sync_write(ram.volume, addr, 4 * KiB, buf.get()));
	};
	auto rd = [&](uint64_t addr) {
		got.push_back(test::sync_read(ram.volume, addr, 4 * KiB, buf.get()));
	};
	wr(0, 1);
	wr(4 * KiB, 1);
	rd(0);
	rd(4 * KiB);
	got.push_back(test::sync_flush(ram.volume));
	got.push_back(
	        test::sync_io(ram.volume, test::submit_kind::discard, ZUQ_WRITE, 8 * KiB, 4 * KiB));
	wr(8 * KiB, 2);
	got.push_back(test::sync_flush(ram.volume));
	EXPECT_EQ(got, GetParam().expected);

	/* A failed write leaves the bytes alone. */
	for (int i : {0, 1}) {
		uint64_t addr = uint64_t(i) * 4 * KiB;
		auto raw = ram.disk->raw(addr, 4 * KiB);
		if (got[size_t(i)] == 0) {
			EXPECT_TRUE(sectors_are(raw.data(), addr, 4 * KiB, 1));
		} else {
			EXPECT_TRUE(test::all_zero(raw.data(), 4 * KiB));
		}
	}
	/* Every operation is in the log with its result. */
	auto log = ram.disk->log();
	ASSERT_EQ(log.size(), got.size());
	for (size_t i = 0; i < log.size(); i++)
		EXPECT_EQ(log[i].result, got[i]) << "operation " << i;
	EXPECT_EQ(ram.disk->count(ram_op::write), 3u);
	EXPECT_EQ(ram.disk->count(ram_op::flush), 2u);
}

INSTANTIATE_TEST_SUITE_P(
        Table, RamFaults,
        ::testing::Values(
                fault_case{"none", [](cache_bdev::ram_disk &) {}, {0, 0, 0, 0, 0, 0, 0, 0}},
                fault_case{"second_write",
                           [](cache_bdev::ram_disk &d) { d.fail_nth(ram_op::write, 2); },
                           {0, -EIO, 0, 0, 0, 0, 0, 0}},
                fault_case{"second_read_enospc",
                           [](cache_bdev::ram_disk &d) { d.fail_nth(ram_op::read, 2, -ENOSPC); },
                           {0, 0, 0, -ENOSPC, 0, 0, 0, 0}},
                fault_case{"first_flush",
                           [](cache_bdev::ram_disk &d) { d.fail_nth(ram_op::flush, 1); },
                           {0, 0, 0, 0, -EIO, 0, 0, 0}},
                fault_case{"discard",
                           [](cache_bdev::ram_disk &d) { d.fail_nth(ram_op::discard, 1); },
                           {0, 0, 0, 0, 0, -EIO, 0, 0}},
                /* [2K, 6K) touches both first writes and both reads. */
                fault_case{"write_range",
                           [](cache_bdev::ram_disk &d) {
	                           d.fail_range(ram_op::write, 2 * KiB, 6 * KiB);
                           },
                           {-EIO, -EIO, 0, 0, 0, 0, 0, 0}},
                fault_case{"read_range_end_exclusive",
                           [](cache_bdev::ram_disk &d) {
	                           d.fail_range(ram_op::read, 4 * KiB, 8 * KiB);
                           },
                           {0, 0, 0, -EIO, 0, 0, 0, 0}},
                fault_case{
                        "every_flush",
                        [](cache_bdev::ram_disk &d) { d.fail_range(ram_op::flush, 0, UINT64_MAX); },
                        {0, 0, 0, 0, -EIO, 0, 0, -EIO}}),
        [](const auto &info) { return std::string(info.param.what); });

TEST(RamVolume, RefusesWhatADeviceWould)
{
	test::host_ctx h;
	ram_options o;
	o.size = 64 * KiB;
	o.max_io_size = 8 * KiB;
	o.refuse_oversize = true;
	test::ram_volume ram(h.ctx, o);
	cache_bdev::data_buffer buf(16 * KiB);

	EXPECT_EQ(zuq_volume_get_length(ram.volume), 64 * KiB);
	EXPECT_EQ(zuq_volume_get_max_io_size(ram.volume), 8 * KiB);
	EXPECT_EQ(test::sync_write(ram.volume, 0, 16 * KiB, buf.get()), -EINVAL);
	EXPECT_EQ(test::sync_write(ram.volume, 60 * KiB, 8 * KiB, buf.get()), -EINVAL);
	/* No buffer, or one too short for the offset. */
	EXPECT_EQ(test::sync_write(ram.volume, 0, 4 * KiB, nullptr), -EINVAL);
	EXPECT_EQ(test::sync_write(ram.volume, 0, 8 * KiB, buf.get(), 12 * KiB), -EINVAL);
	EXPECT_EQ(test::sync_write(ram.volume, 56 * KiB, 8 * KiB, buf.get(), 8 * KiB), 0);
}

TEST(RamVolume, DataSurvivesCloseAndReopenByName)
{
	test::host_ctx h;
	auto disk = cache_bdev::ram_disk_create("named", {.size = 64 * KiB});
	test::str_uuid uuid("named");
	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_ctx_volume_create(h.ctx, &v, &uuid.uuid, cache_bdev::ram_volume_type_id), 0);

	for (uint64_t gen = 1; gen <= 2; gen++) {
		ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
		cache_bdev::data_buffer buf(4 * KiB);
		if (gen == 2) {
			ASSERT_EQ(test::sync_read(v, 4 * KiB, 4 * KiB, buf.get()), 0);
			EXPECT_TRUE(sectors_are(buf.bytes(), 4 * KiB, 4 * KiB, 1));
		}
		ASSERT_EQ(write_gen(v, 4 * KiB, 4 * KiB, gen), 0);
		zuq_volume_close(v);
	}
	EXPECT_EQ(disk->opened(), 0u);
	zuq_volume_destroy(v);
	cache_bdev::ram_disk_remove("named");
}

/* One I/O through a submit function of the volume interface, completed
 * inline; INT_MIN when it could not be made. */
int sync_op(zuq_volume_t v, void (*submit)(zuq_io *), uint32_t dir, uint64_t addr, uint32_t bytes,
            ctx_data_t *data = nullptr, uint32_t offset = 0)
{
	zuq_io *io = zuq_volume_new_io(v, nullptr, addr, bytes, dir, 0, 0);
	if (!io)
		return INT_MIN;
	test::io_result r;
	if (data && zuq_io_set_data(io, data, offset)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	zuq_io_set_cmpl(io, &r, nullptr, test::io_result::end);
	submit(io);
	zuq_io_put(io);
	return r.calls.load() == 1 ? r.error.load() : INT_MIN;
}

/* Large writes take another copy than small ones: every size and source
 * alignment lands whole, and nothing beside it is touched. */
TEST(RamVolume, WritesOfEverySizeLandWhole)
{
	struct row {
		uint64_t addr;
		uint32_t bytes;
		uint32_t offset;  /* of the source in its buffer */
		bool raw = false; /* straight on the disk, at any byte */
	};
	const row rows[] = {
	        {4 * KiB, 4 * KiB, 0},
	        {512, 64 * KiB - 512, 0},
	        {512, 64 * KiB, 0},
	        {512, 64 * KiB, 3},
	        {3 * 512, 256 * KiB + 512, 7},
	        {0, 512 * KiB, 1},
	        {64 * KiB, 256 * KiB, 0},
	        {100, 64 * KiB + 37, 5, true},
	        {4095, 300 * KiB + 1, 0, true},
	};
	test::host_ctx h;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message()
		             << r.addr << "+" << r.bytes << " from " << r.offset);
		test::ram_volume ram(h.ctx, {.size = 1 << 20});
		cache_bdev::data_buffer buf(r.offset + r.bytes);
		for (uint32_t i = 0; i < r.offset + r.bytes; i++)
			buf.bytes()[i] = uint8_t(i * 131 + (i >> 9) + 1);
		if (r.raw)
			ram.disk->write_raw(r.addr, buf.bytes() + r.offset, r.bytes);
		else
			ASSERT_EQ(sync_op(ram.volume, zuq_volume_submit_io, ZUQ_WRITE, r.addr,
			                  r.bytes, buf.get(), r.offset),
			          0);
		EXPECT_EQ(memcmp(ram.disk->raw(r.addr, r.bytes).data(), buf.bytes() + r.offset,
		                 r.bytes),
		          0);
		if (r.addr) {
			EXPECT_TRUE(test::all_zero(ram.disk->raw(0, r.addr).data(), r.addr));
		}
		const uint64_t end = r.addr + r.bytes;
		EXPECT_TRUE(test::all_zero(ram.disk->raw(end, (1 << 20) - end).data(),
		                           (1 << 20) - end));
	}
}

/* The atomic flavour: every sector carries a record that moves with it. A
 * clear takes the record along; a discard does so only on a disk whose
 * discard zeroes, and leaves the sectors alone on one that does not. */
TEST(AtomicRamVolume, RecordsMoveWithTheirSectors)
{
	for (bool discard_zeroes : {true, false}) {
		SCOPED_TRACE(discard_zeroes ? "discard zeroes" : "discard keeps");
		test::host_ctx h;
		ram_options o;
		o.size = 64 * KiB;
		o.atomic = true;
		o.discard_zeroes = discard_zeroes;
		test::ram_volume ram(h.ctx, o, "atomic", cache_bdev::atomic_ram_volume_type_id);
		auto &disk = *ram.disk;
		EXPECT_TRUE(zuq_volume_is_atomic(ram.volume));
		for (uint64_t s = 0; s < 32; s++)
			disk.set_sector_meta(s, 100 + s);
		ASSERT_EQ(write_gen(ram.volume, 0, 16 * KiB, 1), 0);
		for (uint64_t s = 0; s < 32; s++)
			disk.set_sector_meta(s, 100 + s);

		/* A volume of no cache writes no record: the sectors' are zeroed. */
		ASSERT_EQ(write_gen(ram.volume, 0, 1 * KiB, 2), 0);
		EXPECT_EQ(disk.sector_meta(0, 3), (std::vector<uint64_t>{0, 0, 102}));

		ASSERT_EQ(test::sync_io(ram.volume, test::submit_kind::discard, ZUQ_WRITE, 4 * KiB,
		                        4 * KiB),
		          0);
		EXPECT_EQ(test::all_zero(disk.raw(4 * KiB, 4 * KiB).data(), 4 * KiB),
		          discard_zeroes);
		EXPECT_EQ(disk.sector_meta(8, 1)[0], discard_zeroes ? 0u : 108u);

		ASSERT_EQ(sync_op(ram.volume, zuq_volume_submit_write_zeroes, ZUQ_WRITE, 8 * KiB,
		                  1 * KiB),
		          0);
		EXPECT_TRUE(test::all_zero(disk.raw(8 * KiB, 1 * KiB).data(), 1 * KiB));
		EXPECT_TRUE(sectors_are(disk.raw(9 * KiB, 3 * KiB).data(), 9 * KiB, 3 * KiB, 1));
		EXPECT_EQ(disk.sector_meta(16, 3), (std::vector<uint64_t>{0, 0, 118}));

		/* Read back 8 bytes a sector. */
		cache_bdev::data_buffer meta(4 * KiB);
		ASSERT_EQ(sync_op(ram.volume, zuq_volume_submit_metadata, ZUQ_READ, 12 * KiB,
		                  8 * 512, meta.get()),
		          0);
		uint64_t got[8];
		memcpy(got, meta.bytes(), sizeof(got));
		for (unsigned i = 0; i < 8; i++)
			EXPECT_EQ(got[i], 124 + i);

		/* Not whole sectors, past the end: refused. */
		struct bad_read {
			uint64_t addr;
			uint32_t bytes;
		} bad[] = {{12 * KiB + 1, 512}, {12 * KiB, 500}, {60 * KiB, 8 * KiB}};
		for (const auto &b : bad)
			EXPECT_NE(sync_op(ram.volume, zuq_volume_submit_metadata, ZUQ_READ, b.addr,
			                  b.bytes, meta.get()),
			          0)
			        << b.addr << " " << b.bytes;
		/* 64 bytes of records where the buffer has 32 left. */
		EXPECT_EQ(sync_op(ram.volume, zuq_volume_submit_metadata, ZUQ_READ, 0, 8 * 512,
		                  meta.get(), 4 * KiB - 32),
		          -EINVAL);
	}
}

TEST(AtomicRamVolume, OpensAtomicDisksOnly)
{
	test::host_ctx h;
	ram_options o;
	o.size = 64 * KiB;
	auto disk = std::make_shared<cache_bdev::ram_disk>(o);
	test::str_uuid uuid("plain");
	zuq_volume_t v = nullptr;
	ASSERT_EQ(
	        zuq_ctx_volume_create(h.ctx, &v, &uuid.uuid, cache_bdev::atomic_ram_volume_type_id),
	        0);
	EXPECT_EQ(zuq_volume_open(v, disk.get()), -EINVAL);
	EXPECT_EQ(disk->opened(), 0u);
	zuq_volume_destroy(v);
}

/* Reads and writes of a plain disk on many threads (more readers than the
 * disk has reader slots), over ranges of two blocks that overlap, raw
 * reads among them: every block read holds one write whole. */
TEST(RamVolume, ThreadsSeeEveryBlockWhole)
{
	test::host_ctx h;
	ram_options o;
	o.size = 128 * KiB;
	test::ram_volume ram(h.ctx, o);
	constexpr uint32_t block = 4 * KiB, range = 2 * block;
	constexpr int writers = 3, readers = 18, rounds = 1500;

	ASSERT_EQ(write_gen(ram.volume, 0, o.size, 0), 0);

	std::atomic<int> faults{0};
	std::vector<std::thread> threads;
	auto whole_blocks = [&](const uint8_t *buf, uint64_t addr) {
		for (uint32_t b = 0; b < range; b += block) {
			int64_t g = test::sector_generation(buf + b, addr + b);
			if (g < 0 || !sectors_are(buf + b, addr + b, block, uint64_t(g)))
				faults++;
		}
	};
	for (int t = 0; t < writers + readers; t++)
		threads.emplace_back([&, t] {
			cache_bdev::data_buffer buf(range);
			for (int i = 0; i < rounds; i++) {
				uint64_t addr = uint64_t((i * 7 + t * 13) % 31) * block;
				if (t < writers) {
					ASSERT_EQ(write_gen(ram.volume, addr, range,
					                    uint64_t(t * rounds + i + 1)),
					          0);
				} else if (t == writers && i % 100 == 0) {
					whole_blocks(ram.disk->raw(addr, range).data(), addr);
				} else {
					ASSERT_EQ(
					        test::sync_read(ram.volume, addr, range, buf.get()),
					        0);
					whole_blocks(buf.bytes(), addr);
				}
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(faults.load(), 0);
}

TEST(HostData, BuffersKeepAPosition)
{
	const zuq_data_ops &ops = cache_bdev::data_ops();
	long live = cache_bdev::data_live_count();
	ctx_data_t *a = ops.alloc(2);
	ctx_data_t *b = ops.alloc(1);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(cache_bdev::data_live_count(), live + 2);
	EXPECT_EQ(cache_bdev::data_size(a), 8192u);
	EXPECT_EQ(cache_bdev::data_position(a), 0u);

	char text[] = "0123456789";
	EXPECT_EQ(ops.write(a, text, 10), 10u);
	EXPECT_EQ(cache_bdev::data_position(a), 10u);
	EXPECT_EQ(ops.zero(a, 6), 6u);
	EXPECT_EQ(ops.seek(a, ctx_data_seek_begin, 2), 2u);
	char out[12] = {};
	EXPECT_EQ(ops.read(out, a, 12), 12u);
	EXPECT_EQ(std::string(out, 12), std::string("23456789\0\0\0\0", 12));
	EXPECT_EQ(ops.seek(a, ctx_data_seek_current, 4), 4u);
	EXPECT_EQ(cache_bdev::data_position(a), 18u);

	/* Past the end only what fits is moved. */
	EXPECT_EQ(ops.seek(a, ctx_data_seek_begin, 8190), 8190u);
	EXPECT_EQ(ops.write(a, text, 10), 2u);
	EXPECT_EQ(ops.seek(a, ctx_data_seek_current, 100), 0u);
	EXPECT_EQ(ops.seek(a, ctx_data_seek_begin, 9000), 8192u);

	/* Copy between explicit offsets, also within one buffer. */
	EXPECT_EQ(ops.copy(b, a, 100, 0, 10), 10u);
	EXPECT_EQ(memcmp(cache_bdev::data_bytes(b) + 100, "0123456789", 10), 0);
	EXPECT_EQ(ops.copy(b, b, 102, 100, 10), 10u);
	EXPECT_EQ(memcmp(cache_bdev::data_bytes(b) + 102, "0123456789", 10), 0);
	EXPECT_EQ(ops.copy(b, a, 4090, 0, 10), 6u);

	EXPECT_EQ(ops.mlock(b), 0);
	EXPECT_TRUE(cache_bdev::data_is_locked(b));
	ops.secure_erase(b);
	EXPECT_TRUE(test::all_zero(cache_bdev::data_bytes(b), 4096));
	ops.munlock(b);
	ops.free(b);
	ops.free(a);
	EXPECT_EQ(cache_bdev::data_live_count(), live);
}

} // namespace
