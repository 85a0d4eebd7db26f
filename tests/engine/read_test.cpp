/* Reads through a core's front volume in every cache mode: hits, misses
 * with backfill, partial hits, dirty lines written back before a read
 * that needs the core, the write-only overlay, the backfill throttle, cache
 * and core read failures and the fast path. Data is stamped per sector and
 * checked against what was written. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "bdev_data.h"
#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "live_cache.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_superblock.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_user_part.h"
#include "zuq_lru.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "zuq_queue_priv.h"
#include "zuq_stats_priv.h"

namespace
{

using test::front_io;
using test::live_cache;
using test::live_options;

constexpr uint32_t LINE = 4096;

std::vector<uint8_t> stamped(uint64_t addr, uint32_t bytes, uint64_t gen)
{
	std::vector<uint8_t> v(bytes);
	test::stamp_sectors(v.data(), addr, bytes, gen);
	return v;
}

void seed_core(live_cache &lc, uint64_t addr, uint32_t bytes, uint64_t gen, int core = 0)
{
	auto v = stamped(addr, bytes, gen);
	lc.core_disk(core).write_raw(addr, v.data(), bytes);
}

struct read_result {
	int error;
	std::vector<uint8_t> data;
};

read_result host_read(live_cache &lc, uint64_t addr, uint32_t bytes, int core = 0)
{
	front_io io(lc.ctx, lc.front(core), lc.queue(), ZUQ_READ, addr, bytes);
	io.submit();
	lc.pump();
	EXPECT_EQ(io.calls(), 1);
	return {io.error(), io.contents()};
}

int host_write(live_cache &lc, uint64_t addr, uint32_t bytes, uint64_t gen, int core = 0)
{
	front_io io(lc.ctx, lc.front(core), lc.queue(), ZUQ_WRITE, addr, bytes);
	io.fill(stamped(addr, bytes, gen));
	io.submit();
	lc.pump();
	EXPECT_EQ(io.calls(), 1);
	return io.error();
}

/* The cache line holding core line `core_line`, or -1. */
int64_t cache_line_of(live_cache &lc, uint64_t core_line, int core = 0)
{
	zuq_cache_t cache = lc.cache;
	zuq_core_id_t id = zuq_core_get_id(lc.core(core));
	zuq_cache_line_t end = cache->device->collision_table_entries;
	zuq_cache_line_t line =
	        zuq_metadata_get_hash(cache, zuq_metadata_hash_func(cache, core_line, id));

	while (line != end) {
		zuq_core_id_t c;
		uint64_t l;

		zuq_metadata_get_core_info(cache, line, &c, &l);
		if (c == id && l == core_line)
			return line;
		line = zuq_metadata_get_collision_next(cache, line);
	}
	return -1;
}

/* Valid sectors of core line `core_line` in the cache (0 when unmapped). */
unsigned valid_sectors(live_cache &lc, uint64_t core_line)
{
	int64_t line = cache_line_of(lc, core_line);
	unsigned n = 0;

	if (line < 0)
		return 0;
	for (uint8_t s = 0; s < LINE / 512; s++)
		n += metadata_test_valid_one(lc.cache, zuq_cache_line_t(line), s);
	return n;
}

bool line_dirty(live_cache &lc, uint64_t core_line)
{
	int64_t line = cache_line_of(lc, core_line);
	return line >= 0 && metadata_test_dirty(lc.cache, zuq_cache_line_t(line));
}

uint64_t reads_of(cache_bdev::ram_disk &d)
{
	return d.count(cache_bdev::ram_op::read);
}

std::vector<cache_bdev::ram_op_record> ops_of(cache_bdev::ram_disk &d, cache_bdev::ram_op op)
{
	std::vector<cache_bdev::ram_op_record> out;
	for (const auto &r : d.log()) {
		if (r.op == op)
			out.push_back(r);
	}
	return out;
}

/* Writes through write-back whatever the cache's mode, to make dirty
 * lines for a read in another mode. */
int dirty_write(live_cache &lc, uint64_t addr, uint32_t bytes, uint64_t gen)
{
	zuq_cache_mode_t mode = lc.cache->conf_meta->cache_mode;
	int result;

	lc.cache->conf_meta->cache_mode = zuq_cache_mode_wb;
	result = host_write(lc, addr, bytes, gen);
	lc.cache->conf_meta->cache_mode = mode;
	return result;
}

bool backfills(zuq_cache_mode_t mode)
{
	return mode != zuq_cache_mode_pt && mode != zuq_cache_mode_wo;
}

/* ---- the read rows of the data-integrity matrix ---- */

struct matrix_case {
	zuq_cache_mode_t mode;
	/* Queue requests run inside kick_sync, completions inline: a step
	 * that held a lock across a call that completes would deadlock. */
	bool inline_queue;
};

const char *mode_name(zuq_cache_mode_t mode)
{
	static const char *names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};
	return names[mode];
}

std::string matrix_name(const ::testing::TestParamInfo<matrix_case> &info)
{
	return std::string(mode_name(info.param.mode)) +
	       (info.param.inline_queue ? "_inline" : "_pumped");
}

class read_matrix : public ::testing::TestWithParam<matrix_case>
{
      protected:
	live_options options()
	{
		live_options o;
		o.mode = GetParam().mode;
		o.inline_queue = GetParam().inline_queue;
		return o;
	}
};

TEST_P(read_matrix, miss_then_hit)
{
	live_cache lc(options());
	zuq_cache_mode_t mode = GetParam().mode;

	seed_core(lc, 0, 2 * LINE, 1);

	auto r = host_read(lc, 0, 2 * LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE, 1));

	if (backfills(mode)) {
		/* Backfilled: the cache holds the core's data for both lines. */
		for (uint64_t cl = 0; cl < 2; cl++) {
			int64_t line = cache_line_of(lc, cl);
			ASSERT_GE(line, 0);
			EXPECT_EQ(valid_sectors(lc, cl), LINE / 512);
			auto raw = lc.cache_disk().raw(lc.cache_addr(line), LINE);
			EXPECT_TRUE(test::sectors_are(raw.data(), cl * LINE, LINE, 1));
		}
	} else {
		EXPECT_EQ(cache_line_of(lc, 0), -1);
		EXPECT_EQ(cache_line_of(lc, 1), -1);
	}

	/* Changed behind the cache's back: a hit still returns the cached
	 * copy and does not read the core. */
	seed_core(lc, 0, 2 * LINE, 9);
	uint64_t core_reads = reads_of(lc.core_disk());
	r = host_read(lc, 0, 2 * LINE);
	ASSERT_EQ(r.error, 0);
	if (backfills(mode)) {
		EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE, 1));
		EXPECT_EQ(reads_of(lc.core_disk()), core_reads);
	} else {
		EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE, 9));
	}
}

TEST_P(read_matrix, partial_hit)
{
	live_cache lc(options());
	zuq_cache_mode_t mode = GetParam().mode;

	seed_core(lc, 0, 8 * LINE, 1);

	/* Lines 0-1 fully cached, line 4 valid in sectors 2-5 only. */
	ASSERT_EQ(host_read(lc, 0, 2 * LINE).error, 0);
	ASSERT_EQ(host_read(lc, 4 * LINE + 1024, 2048).error, 0);
	if (backfills(mode)) {
		EXPECT_EQ(valid_sectors(lc, 4), 4u);
	}

	/* 512 bytes into line 0 to the middle of line 4. */
	auto r = host_read(lc, 512, 4 * LINE + 1536);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 512, 4 * LINE + 1536, 1));

	if (backfills(mode)) {
		EXPECT_EQ(valid_sectors(lc, 2), LINE / 512);
		EXPECT_EQ(valid_sectors(lc, 3), LINE / 512);
		/* Line 4: sectors 0-5, the union of both reads. */
		EXPECT_EQ(valid_sectors(lc, 4), 6u);
	}

	/* Everything read is a hit now, served from the cache. */
	seed_core(lc, 0, 8 * LINE, 9);
	r = host_read(lc, 0, 4 * LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 4 * LINE, backfills(mode) ? 1 : 9));
}

TEST_P(read_matrix, dirty_lines_before_a_core_read)
{
	live_cache lc(options());
	zuq_cache_mode_t mode = GetParam().mode;

	seed_core(lc, 0, 4 * LINE, 1);
	/* Lines 0-1 dirty, line 2 dirty in sectors 0-3 only, line 3 not
	 * cached: not a hit, so the core must be read. */
	ASSERT_EQ(dirty_write(lc, 0, 2 * LINE, 5), 0);
	ASSERT_EQ(dirty_write(lc, 2 * LINE, 2048, 5), 0);
	ASSERT_TRUE(line_dirty(lc, 0));
	ASSERT_TRUE(line_dirty(lc, 2));

	auto r = host_read(lc, 0, 4 * LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE + 2048, 5));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 2 * LINE + 2048, 2 * LINE + 2048, LINE + 2048,
	                              1));

	auto core = lc.core_disk().raw(0, 4 * LINE);
	if (mode == zuq_cache_mode_wo) {
		/* Write-only never writes back for a read: the cache's dirty
		 * sectors were laid over the core's. */
		EXPECT_TRUE(test::sectors_are(core.data(), 0, 4 * LINE, 1));
		EXPECT_TRUE(line_dirty(lc, 0));
		EXPECT_TRUE(line_dirty(lc, 2));
	} else {
		/* Written back before the core was read. */
		EXPECT_TRUE(test::sectors_are(core.data(), 0, 2 * LINE + 2048, 5));
		EXPECT_TRUE(test::sectors_are(core.data() + 2 * LINE + 2048, 2 * LINE + 2048,
		                              LINE + 2048, 1));
		for (uint64_t cl = 0; cl < 4; cl++) {
			EXPECT_FALSE(line_dirty(lc, cl)) << "line " << cl;
		}
	}

	/* A read of only dirty, fully valid lines is a hit in every caching
	 * mode and leaves them dirty there. */
	ASSERT_EQ(dirty_write(lc, 8 * LINE, 2 * LINE, 6), 0);
	r = host_read(lc, 8 * LINE, 2 * LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 8 * LINE, 2 * LINE, 6));
	EXPECT_EQ(line_dirty(lc, 8), mode != zuq_cache_mode_pt);
}

INSTANTIATE_TEST_SUITE_P(modes, read_matrix,
                         ::testing::Values(matrix_case{zuq_cache_mode_wt, false},
                                           matrix_case{zuq_cache_mode_wb, false},
                                           matrix_case{zuq_cache_mode_wa, false},
                                           matrix_case{zuq_cache_mode_wi, false},
                                           matrix_case{zuq_cache_mode_wo, false},
                                           matrix_case{zuq_cache_mode_pt, false},
                                           matrix_case{zuq_cache_mode_wt, true},
                                           matrix_case{zuq_cache_mode_wb, true},
                                           matrix_case{zuq_cache_mode_wo, true},
                                           matrix_case{zuq_cache_mode_pt, true}),
                         matrix_name);

/* ---- the write-only overlay ---- */

class wo_overlay : public ::testing::Test
{
      protected:
	wo_overlay()
	{
		live_options o;
		o.mode = zuq_cache_mode_wo;
		lc = std::make_unique<live_cache>(o);
		seed_core(*lc, 0, 64 * LINE, 1);
	}

	/* Cache line `line`, taken from the free lines, holds core line
	 * core_line with sectors [valid_lo, valid_hi] valid and carrying
	 * generation gen, and [dirty_lo, dirty_hi] dirty: as writes through
	 * the engine leave it, but on the line the test chooses. */
	void place(zuq_cache_line_t line, uint64_t core_line, uint8_t valid_lo, uint8_t valid_hi,
	           uint8_t dirty_lo, uint8_t dirty_hi, uint64_t gen)
	{
		zuq_cache_t cache = lc->cache;
		struct zuq_request *req = zuq_req_new_extended(lc->queue(), lc->core(),
		                                               core_line * LINE, LINE, ZUQ_WRITE);

		ASSERT_TRUE(req);
		ASSERT_EQ(zuq_metadata_get_partition_id(cache, line), PARTITION_FREELIST);
		req->part_id = PARTITION_DEFAULT;
		zuq_req_hash(req);
		zuq_hb_req_prot_lock_wr(req);
		zuq_lru_repart(cache, line, &cache->free,
		               &cache->user_parts[PARTITION_DEFAULT].part);
		zuq_metadata_add_to_collision(cache, zuq_core_get_id(lc->core()), core_line,
		                              req->map[0].hash, line);
		zuq_cleaning_init_cache_block(cache, line);
		req->map[0].coll_idx = line;
		req->map[0].status = LOOKUP_HIT;
		set_cache_line_valid(cache, valid_lo, valid_hi, req, 0);
		set_cache_line_dirty(cache, dirty_lo, dirty_hi, req, 0);
		zuq_hb_req_prot_unlock_wr(req);
		zuq_req_put(req);

		uint32_t offset = valid_lo * 512, bytes = (valid_hi - valid_lo + 1) * 512;
		auto v = stamped(core_line * LINE + offset, bytes, gen);
		lc->cache_disk().write_raw(lc->cache_addr(line) + offset, v.data(), bytes);
	}

	/* Reads [addr, addr + bytes) and returns the cache reads it made. */
	std::vector<cache_bdev::ram_op_record> overlay_read(uint64_t addr, uint32_t bytes,
	                                                    read_result &r)
	{
		lc->cache_disk().clear_log();
		lc->core_disk().clear_log();
		r = host_read(*lc, addr, bytes);
		EXPECT_EQ(ops_of(lc->core_disk(), cache_bdev::ram_op::read).size(), 1u);
		return ops_of(lc->cache_disk(), cache_bdev::ram_op::read);
	}

	std::unique_ptr<live_cache> lc;
};

TEST_F(wo_overlay, neighbouring_cache_lines_are_one_overlay)
{
	read_result r;

	/* Core lines 0-1 on cache lines 7 and 8, all valid, partly dirty;
	 * core line 2 not cached. */
	place(7, 0, 0, 7, 2, 5, 5);
	place(8, 1, 0, 7, 0, 0, 5);

	auto reads = overlay_read(0, 3 * LINE, r);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE, 5));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 2 * LINE, 2 * LINE, LINE, 1));
	ASSERT_EQ(reads.size(), 1u);
	EXPECT_EQ(reads[0].addr, lc->cache_addr(7));
	EXPECT_EQ(reads[0].bytes, 2 * LINE);
}

TEST_F(wo_overlay, lines_apart_in_the_cache_are_one_overlay_each)
{
	read_result r;

	place(7, 10, 0, 7, 2, 5, 5);
	place(9, 11, 0, 7, 0, 0, 5);

	auto reads = overlay_read(10 * LINE, 3 * LINE, r);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 10 * LINE, 2 * LINE, 5));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 2 * LINE, 12 * LINE, LINE, 1));
	ASSERT_EQ(reads.size(), 2u);
	EXPECT_EQ(reads[0].addr, lc->cache_addr(7));
	EXPECT_EQ(reads[1].addr, lc->cache_addr(9));
	EXPECT_EQ(reads[0].bytes, LINE);
	EXPECT_EQ(reads[1].bytes, LINE);
}

TEST_F(wo_overlay, half_valid_line_overlays_its_valid_half)
{
	read_result r;

	/* Written through the engine: sectors 4-7 valid and dirty. */
	ASSERT_EQ(host_write(*lc, 30 * LINE + 2048, 2048, 5), 0);
	int64_t line = cache_line_of(*lc, 30);
	ASSERT_GE(line, 0);
	ASSERT_EQ(valid_sectors(*lc, 30), 4u);

	auto reads = overlay_read(30 * LINE, LINE, r);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 30 * LINE, 2048, 1));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 2048, 30 * LINE + 2048, 2048, 5));
	ASSERT_EQ(reads.size(), 1u);
	EXPECT_EQ(reads[0].addr, lc->cache_addr(line) + 2048);
	EXPECT_EQ(reads[0].bytes, 2048u);
}

TEST_F(wo_overlay, valid_runs_inside_a_line_are_read_apart)
{
	read_result r;

	/* Sectors 1-2 and 5-6 valid (dirty), the others not: two overlays
	 * inside one line. */
	place(12, 40, 1, 2, 1, 2, 5);
	ASSERT_EQ(host_write(*lc, 40 * LINE + 5 * 512, 1024, 6), 0);

	auto reads = overlay_read(40 * LINE, LINE, r);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 40 * LINE, 512, 1));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 512, 40 * LINE + 512, 1024, 5));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 1536, 40 * LINE + 1536, 1024, 1));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 2560, 40 * LINE + 2560, 1024, 6));
	EXPECT_TRUE(test::sectors_are(r.data.data() + 3584, 40 * LINE + 3584, 512, 1));
	ASSERT_EQ(reads.size(), 2u);
	EXPECT_EQ(reads[0].addr, lc->cache_addr(12) + 512);
	EXPECT_EQ(reads[0].bytes, 1024u);
	EXPECT_EQ(reads[1].addr, lc->cache_addr(12) + 2560);
	EXPECT_EQ(reads[1].bytes, 1024u);
}

TEST_F(wo_overlay, clean_lines_are_one_core_read)
{
	read_result r;

	/* Cached clean by a write-through read, then one line more. */
	lc->cache->conf_meta->cache_mode = zuq_cache_mode_wt;
	ASSERT_EQ(host_read(*lc, 50 * LINE, 2 * LINE).error, 0);
	lc->cache->conf_meta->cache_mode = zuq_cache_mode_wo;
	ASSERT_GE(cache_line_of(*lc, 50), 0);

	auto reads = overlay_read(50 * LINE, 3 * LINE, r);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 50 * LINE, 3 * LINE, 1));
	EXPECT_TRUE(reads.empty());
	/* Write-only reads never fill the cache. */
	EXPECT_EQ(cache_line_of(*lc, 52), -1);
}

/* ---- the backfill throttle ---- */

struct throttle_case {
	const char *name;
	uint32_t max, unblock;
	/* Finished backfills after which reads go to the cache again; 0 for
	 * never. */
	unsigned opens_after;
};

class backfill_throttle : public ::testing::TestWithParam<throttle_case>
{
};

TEST_P(backfill_throttle, blocks_and_opens)
{
	const throttle_case &c = GetParam();
	live_options o;
	o.backfill_max = c.max;
	o.backfill_unblock = c.unblock;
	live_cache lc(o);
	unsigned pending = std::max(c.max, 1u);

	seed_core(lc, 0, 32 * LINE, 1);
	/* Backfills wait for the test to complete their cache writes. */
	lc.cache_disk().set_deferred(true);

	for (unsigned i = 0; i < pending; i++) {
		EXPECT_FALSE(env_atomic_read(&lc.cache->pending_read_misses_list_blocked)) << i;
		auto r = host_read(lc, i * LINE, LINE);
		ASSERT_EQ(r.error, 0);
		EXPECT_TRUE(test::sectors_are(r.data.data(), i * LINE, LINE, 1));
	}
	EXPECT_EQ(lc.cache_disk().pending(), pending);
	EXPECT_TRUE(env_atomic_read(&lc.cache->pending_read_misses_list_blocked));

	/* Blocked: a miss is read pass-through and not cached. */
	auto r = host_read(lc, 20 * LINE, LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 20 * LINE, LINE, 1));
	EXPECT_EQ(lc.cache_disk().pending(), pending);
	EXPECT_EQ(cache_line_of(lc, 20), -1);

	for (unsigned done = 1; done <= pending; done++) {
		ASSERT_TRUE(lc.cache_disk().complete_one());
		lc.pump();
		bool open = c.opens_after && done >= c.opens_after;
		EXPECT_EQ(!env_atomic_read(&lc.cache->pending_read_misses_list_blocked), open)
		        << "after " << done << " finished";
	}
	EXPECT_EQ(env_atomic_read(&lc.cache->pending_read_misses_list_count), 0);

	/* The backfilled lines were written and are hits now. */
	lc.cache_disk().set_deferred(false);
	for (unsigned i = 0; i < pending; i++) {
		EXPECT_EQ(valid_sectors(lc, i), LINE / 512);
	}

	r = host_read(lc, 21 * LINE, LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(cache_line_of(lc, 21) >= 0, c.opens_after != 0);
}

INSTANTIATE_TEST_SUITE_P(limits, backfill_throttle,
                         ::testing::Values(throttle_case{"max4_unblock2", 4, 2, 3},
                                           throttle_case{"max0_unblock0", 0, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- failures ---- */

/* The core's counters summed over their thread slots, as of this call. */
const zuq_counters_slot &totals_of(zuq_core_t core)
{
	static zuq_counters_slot sum;
	zuq_core_stats_sum(core->counters, &sum);
	return sum;
}

TEST(read_failure, cache_read_falls_back_to_the_core_and_keeps_the_lines)
{
	live_options o;
	/* The generic read serves the hit, not the fast path. */
	o.use_submit_io_fast = true;
	live_cache lc(o);

	lc.cache->fallback_pt_error_threshold = 1000;
	seed_core(lc, 0, 2 * LINE, 1);
	ASSERT_EQ(host_read(lc, 0, 2 * LINE).error, 0);
	ASSERT_GE(cache_line_of(lc, 0), 0);

	lc.cache_disk().fail_nth(cache_bdev::ram_op::read, 1);
	uint64_t core_reads = reads_of(lc.core_disk());
	auto r = host_read(lc, 0, 2 * LINE);

	EXPECT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE, 1));
	EXPECT_EQ(reads_of(lc.core_disk()), core_reads + 1);
	EXPECT_EQ(env_atomic_read(&totals_of(lc.core(0)).cache_errors.read), 1);
	EXPECT_EQ(env_atomic_read(&totals_of(lc.core(0)).core_errors.read), 0);
	EXPECT_GE(env_atomic_read(&lc.cache->fallback_pt_error_counter), 1);
	EXPECT_EQ(valid_sectors(lc, 0), LINE / 512);
	EXPECT_EQ(valid_sectors(lc, 1), LINE / 512);
	EXPECT_TRUE(env_bit_test(zuq_cache_state_running, &lc.cache->cache_state));

	/* The next read is a hit again. */
	r = host_read(lc, 0, 2 * LINE);
	EXPECT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 0, 2 * LINE, 1));
	EXPECT_EQ(reads_of(lc.core_disk()), core_reads + 1);
}

TEST(read_failure, core_read_of_a_miss_leaves_nothing_valid)
{
	live_cache lc;

	seed_core(lc, 0, 4 * LINE, 1);
	/* A partial hit: line 0 cached, lines 1-3 not. */
	ASSERT_EQ(host_read(lc, 0, LINE).error, 0);

	lc.core_disk().fail_nth(cache_bdev::ram_op::read, 1);
	lc.cache_disk().clear_log();
	auto r = host_read(lc, 0, 4 * LINE);

	EXPECT_EQ(r.error, -EIO);
	EXPECT_EQ(env_atomic_read(&totals_of(lc.core(0)).core_errors.read), 1);
	for (uint64_t cl = 0; cl < 4; cl++) {
		EXPECT_EQ(valid_sectors(lc, cl), 0u) << "line " << cl;
	}
	EXPECT_TRUE(ops_of(lc.cache_disk(), cache_bdev::ram_op::write).empty()) << "no backfill";
}

TEST(read_failure, write_only_core_read_counts_one_core_error)
{
	live_options o;
	o.mode = zuq_cache_mode_wo;
	live_cache lc(o);

	seed_core(lc, 0, 2 * LINE, 1);
	ASSERT_EQ(host_write(lc, 0, LINE, 5), 0);

	ASSERT_EQ(host_read(lc, 0, 2 * LINE).error, 0);
	EXPECT_EQ(env_atomic_read(&totals_of(lc.core(0)).core_errors.read), 0);

	lc.core_disk().fail_nth(cache_bdev::ram_op::read, 1);
	EXPECT_EQ(host_read(lc, 0, 2 * LINE).error, -EIO);
	EXPECT_EQ(env_atomic_read(&totals_of(lc.core(0)).core_errors.read), 1);
}

/* Misses take their copy buffer from the queue's kept ones: once each size
 * has been seen, a miss makes no host buffer but the reader's own, and the
 * data read and backfilled is still each line's own. */
TEST(read_miss, warm_queue_makes_no_copy_buffer)
{
	live_cache lc;
	constexpr uint32_t sizes[] = {LINE, 3 * LINE};
	uint64_t next = 0;

	seed_core(lc, 0, 64 * LINE, 1);
	for (uint32_t bytes : sizes) {
		ASSERT_EQ(host_read(lc, next * LINE, bytes).error, 0);
		next += bytes / LINE;
	}

	for (int round = 0; round < 4; round++) {
		for (uint32_t bytes : sizes) {
			long before = cache_bdev::data_alloc_count();
			auto r = host_read(lc, next * LINE, bytes);
			/* The reader's buffer is the one host buffer made. */
			EXPECT_EQ(cache_bdev::data_alloc_count() - before, 1) << bytes << " bytes";
			ASSERT_EQ(r.error, 0);
			EXPECT_TRUE(test::sectors_are(r.data.data(), next * LINE, bytes, 1));
			for (uint64_t cl = next; cl < next + bytes / LINE; cl++) {
				int64_t line = cache_line_of(lc, cl);
				ASSERT_GE(line, 0);
				auto raw = lc.cache_disk().raw(lc.cache_addr(line), LINE);
				EXPECT_TRUE(test::sectors_are(raw.data(), cl * LINE, LINE, 1));
			}
			next += bytes / LINE;
		}
	}
}

/* ---- sequential cutoff ---- */

/* A cut-off read is pass-through, which writes dirty lines back before it
 * reads the core; when every requested sector is dirty it is read from the
 * cache instead. */
TEST(read_cutoff, fully_dirty_range_is_read_from_the_cache)
{
	live_options o;
	o.mode = zuq_cache_mode_wb;
	live_cache lc(o);
	zuq_core_t core = lc.core(0);

	seed_core(lc, 0, 16 * LINE, 1);
	ASSERT_EQ(host_write(lc, LINE, 2 * LINE, 5), 0);
	ASSERT_EQ(host_write(lc, 9 * LINE, LINE, 5), 0);
	ASSERT_EQ(host_read(lc, 10 * LINE, LINE).error, 0);

	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, LINE);
	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_always);

	/* Each read continues a stream, so it is cut off. */
	ASSERT_EQ(host_read(lc, 0, LINE).error, 0);
	auto r = host_read(lc, LINE, 2 * LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), LINE, 2 * LINE, 5));
	EXPECT_TRUE(line_dirty(lc, 1));
	EXPECT_TRUE(line_dirty(lc, 2));

	/* Line 10 is clean: the range is written back, then read from the core. */
	ASSERT_EQ(host_read(lc, 8 * LINE, LINE).error, 0);
	r = host_read(lc, 9 * LINE, 2 * LINE);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(test::sectors_are(r.data.data(), 9 * LINE, LINE, 5));
	EXPECT_TRUE(test::sectors_are(r.data.data() + LINE, 10 * LINE, LINE, 1));
	EXPECT_FALSE(line_dirty(lc, 9));
	auto raw = lc.core_disk().raw(9 * LINE, LINE);
	EXPECT_TRUE(test::sectors_are(raw.data(), 9 * LINE, LINE, 5));
}

/* ---- fast path ---- */

class fast_path : public ::testing::Test
{
      protected:
	fast_path() : lc()
	{
		seed_core(lc, 0, 16 * LINE, 1);
		EXPECT_EQ(host_read(lc, 0, 2 * LINE).error, 0);
	}

	unsigned queued() { return env_atomic_read(&lc.queue()->io_no); }

	live_cache lc;
};

TEST_F(fast_path, full_hit_is_served_on_the_submitters_thread)
{
	uint64_t cache_reads = reads_of(lc.cache_disk());
	front_io io(lc.ctx, lc.front(), lc.queue(), ZUQ_READ, 0, 2 * LINE);

	io.submit();

	/* Nothing was queued: the request ran here. */
	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(queued(), 0u);
	EXPECT_EQ(io.error(), 0);
	EXPECT_TRUE(test::sectors_are(io.contents().data(), 0, 2 * LINE, 1));
	EXPECT_GT(reads_of(lc.cache_disk()), cache_reads);
}

TEST_F(fast_path, partly_valid_line_is_declined_with_nothing_submitted)
{
	/* Line 4 valid in its first half only. */
	ASSERT_EQ(host_read(lc, 4 * LINE, 2048).error, 0);
	lc.cache_disk().clear_log();
	lc.core_disk().clear_log();

	front_io io(lc.ctx, lc.front(), lc.queue(), ZUQ_READ, 4 * LINE, LINE);
	io.submit();

	EXPECT_EQ(io.calls(), 0);
	EXPECT_EQ(queued(), 1u);
	EXPECT_TRUE(lc.cache_disk().log().empty());
	EXPECT_TRUE(lc.core_disk().log().empty());

	lc.pump();
	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(io.error(), 0);
	EXPECT_TRUE(test::sectors_are(io.contents().data(), 4 * LINE, LINE, 1));
}

/* The fast path takes no hit for a partition above its share; the queued
 * engine serves it from the cache. */
TEST_F(fast_path, hit_of_a_partition_above_its_share_is_served_from_the_queue)
{
	constexpr uint64_t lines = 128;
	seed_core(lc, 0, lines * LINE, 1);
	for (uint64_t l = 0; l < lines; l += 16)
		ASSERT_EQ(host_read(lc, l * LINE, 16 * LINE).error, 0);

	struct zuq_user_part *part = &lc.cache->user_parts[0];
	const uint32_t max_size = part->config->max_size;
	part->config->max_size = 1;
	ASSERT_GT(zuq_user_part_overflow_size(lc.cache, part), 0u);
	lc.cache_disk().clear_log();
	lc.core_disk().clear_log();

	front_io io(lc.ctx, lc.front(), lc.queue(), ZUQ_READ, 0, 2 * LINE);
	io.submit();

	EXPECT_EQ(io.calls(), 0);
	EXPECT_EQ(queued(), 1u);
	EXPECT_TRUE(lc.cache_disk().log().empty());

	lc.pump();
	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(io.error(), 0);
	EXPECT_TRUE(test::sectors_are(io.contents().data(), 0, 2 * LINE, 1));
	EXPECT_FALSE(lc.cache_disk().log().empty());
	EXPECT_TRUE(lc.core_disk().log().empty());
	part->config->max_size = max_size;
}

TEST_F(fast_path, delayed_grant_is_taken_and_read_after_refresh)
{
	struct zuq_alock *c = zuq_cache_line_concurrency(lc.cache);
	int64_t line = cache_line_of(lc, 1);
	ASSERT_GE(line, 0);
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(c, zuq_cache_line_t(line)));

	front_io io(lc.ctx, lc.front(), lc.queue(), ZUQ_READ, 0, 2 * LINE);
	io.submit();

	/* Taken (not queued for its mode's engine), waiting for line 1. */
	EXPECT_EQ(io.calls(), 0);
	EXPECT_EQ(queued(), 0u);
	lc.pump();
	EXPECT_EQ(io.calls(), 0);

	zuq_cache_line_unlock_wr(c, zuq_cache_line_t(line));
	EXPECT_EQ(queued(), 1u) << "the refresh step";
	lc.pump();
	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(io.error(), 0);
	EXPECT_TRUE(test::sectors_are(io.contents().data(), 0, 2 * LINE, 1));
}

TEST_F(fast_path, cache_read_failure_is_reread_from_the_core_without_fallback_count)
{
	lc.cache->fallback_pt_error_threshold = 1000;
	lc.cache_disk().fail_nth(cache_bdev::ram_op::read, 1);

	front_io io(lc.ctx, lc.front(), lc.queue(), ZUQ_READ, 0, 2 * LINE);
	io.submit();
	lc.pump();

	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(io.error(), 0);
	EXPECT_TRUE(test::sectors_are(io.contents().data(), 0, 2 * LINE, 1));
	EXPECT_EQ(env_atomic_read(&lc.cache->fallback_pt_error_counter), 0);
	EXPECT_EQ(env_atomic_read(&totals_of(lc.core(0)).cache_errors.read), 1);
}

/* A host that lets go of its I/O in its end callback: the request may go
 * back to its pool inside its own completion. Every way a fast read ends
 * must then leave it there exactly once (no reference kept, none dropped
 * twice) and touch it no more. */
struct released_read {
	static void end(zuq_io *io, int error)
	{
		auto *r = static_cast<released_read *>(io->priv1);
		r->error = error;
		r->bytes.resize(r->size);
		ctx_data_seek(r->ctx, r->data, ctx_data_seek_begin, 0);
		ctx_data_rd(r->ctx, r->bytes.data(), r->data, r->size);
		r->calls++;
		zuq_io_put(io);
	}

	zuq_ctx_t ctx;
	ctx_data_t *data;
	uint32_t size;
	std::atomic<int> calls{0};
	std::atomic<int> error{0};
	std::vector<uint8_t> bytes;
};

enum class fast_end {
	at_once,
	granted_later,
	lost_sectors_meanwhile,
	taken_over_meanwhile,
	cache_read_fails,
	cache_read_fails_after_grant
};

/* queued: the fast path declines (the partition holds more than its
 * share) and the generic read serves the hit from the queue. */
void every_ending_returns_the_request_once(live_cache &lc, bool queued)
{
	constexpr uint32_t bytes = 2 * LINE;
	struct zuq_alock *c = zuq_cache_line_concurrency(lc.cache);
	const struct {
		fast_end how;
		int error;
	} cases[] = {
	        {fast_end::at_once, 0},
	        {fast_end::granted_later, 0},
	        {fast_end::lost_sectors_meanwhile, 0},
	        {fast_end::taken_over_meanwhile, -ZUQ_ERR_INVAL},
	        {fast_end::cache_read_fails, 0},
	        {fast_end::cache_read_fails_after_grant, 0},
	};

	for (const auto &t : cases) {
		SCOPED_TRACE(int(t.how));
		/* Lines 0 and 1 cached in full again. */
		ASSERT_EQ(host_read(lc, 0, bytes).error, 0);
		ASSERT_EQ(valid_sectors(lc, 1), LINE / 512);
		const int requests = zuq_refcnt_split_count(&lc.cache->refcnt.metadata);
		const int64_t line = cache_line_of(lc, 1);
		ASSERT_GE(line, 0);
		const bool waits =
		        t.how != fast_end::at_once && t.how != fast_end::cache_read_fails;

		if (t.how == fast_end::cache_read_fails ||
		    t.how == fast_end::cache_read_fails_after_grant)
			lc.cache_disk().fail_nth(cache_bdev::ram_op::read, 1);
		if (waits) {
			ASSERT_TRUE(zuq_cache_line_try_lock_wr(c, zuq_cache_line_t(line)));
		}

		released_read r;
		r.ctx = lc.ctx;
		r.size = bytes;
		r.data = ctx_data_alloc(lc.ctx, bytes / 4096);
		zuq_io *io = zuq_volume_new_io(lc.front(), lc.queue(), 0, bytes, ZUQ_READ, 0, 0);
		ASSERT_NE(io, nullptr);
		ASSERT_EQ(zuq_io_set_data(io, r.data, 0), 0);
		zuq_io_set_cmpl(io, &r, nullptr, released_read::end);
		struct zuq_user_part *part = &lc.cache->user_parts[PARTITION_DEFAULT];
		const uint32_t max_size = part->config->max_size;
		if (queued)
			part->config->max_size = 1;
		zuq_volume_submit_io(io);
		io = nullptr; /* the host's reference is the end callback's now */

		if (waits) {
			lc.pump();
			EXPECT_EQ(r.calls, 0) << "waits for line 1";
			if (t.how == fast_end::lost_sectors_meanwhile) {
				set_cache_line_invalid_no_flush(lc.cache, 0, 3,
				                                zuq_cache_line_t(line));
			} else if (t.how == fast_end::taken_over_meanwhile) {
				const zuq_core_id_t id = zuq_core_get_id(lc.core(0));
				zuq_metadata_remove_from_collision(lc.cache, zuq_cache_line_t(line),
				                                   PARTITION_DEFAULT);
				zuq_metadata_add_to_collision(
				        lc.cache, id, 1000,
				        zuq_metadata_hash_func(lc.cache, 1000, id),
				        zuq_cache_line_t(line));
			}
			zuq_cache_line_unlock_wr(c, zuq_cache_line_t(line));
		}
		testing::internal::CaptureStderr();
		lc.pump();
		testing::internal::GetCapturedStderr();
		part->config->max_size = max_size;

		EXPECT_EQ(r.calls, 1);
		EXPECT_EQ(r.error, t.error);
		if (!t.error) {
			EXPECT_TRUE(test::sectors_are(r.bytes.data(), 0, bytes, 1));
		}
		EXPECT_EQ(zuq_refcnt_split_count(&lc.cache->refcnt.metadata), requests);
		EXPECT_FALSE(zuq_cache_line_is_used(c, zuq_cache_line_t(line)));
		ctx_data_free(lc.ctx, r.data);
		lc.cache_disk().clear_faults();

		if (t.how == fast_end::taken_over_meanwhile) {
			/* Give the line back to core line 1, as it was. */
			const zuq_core_id_t id = zuq_core_get_id(lc.core(0));
			zuq_metadata_remove_from_collision(lc.cache, zuq_cache_line_t(line),
			                                   PARTITION_DEFAULT);
			zuq_metadata_add_to_collision(lc.cache, id, 1,
			                              zuq_metadata_hash_func(lc.cache, 1, id),
			                              zuq_cache_line_t(line));
		}
	}
}

TEST_F(fast_path, every_ending_returns_the_request_to_its_pool_once)
{
	every_ending_returns_the_request_once(lc, false);
}

TEST_F(fast_path, every_ending_of_a_queued_hit_returns_the_request_to_its_pool_once)
{
	every_ending_returns_the_request_once(lc, true);
}

/* ---- several threads ---- */

class read_threads : public ::testing::TestWithParam<zuq_cache_mode_t>
{
};

/* Host threads read a shared, never written range in random pieces while
 * each also writes and reads back its own range: every read must return
 * exactly what was last written there, whatever races the engine has
 * between hits, misses, backfills and write-backs. */
TEST_P(read_threads, reads_see_the_last_write)
{
	constexpr unsigned THREADS = 4, OPS = 150, SHARED = 64, OWN = 16;
	live_options o;
	o.mode = GetParam();
	o.io_threads = 2;
	o.io_queues = 2;
	o.inline_queue = true;
	live_cache lc(o);
	std::atomic<int> failures{0};

	seed_core(lc, 0, (SHARED + THREADS * OWN) * LINE, 1);

	auto worker = [&](unsigned t) {
		std::mt19937 rng(t + 1);
		uint64_t own_base = (SHARED + t * OWN) * LINE;
		std::vector<uint64_t> gen(OWN * 8, 1);
		zuq_queue_t q = lc.queue(t % 2);

		for (unsigned op = 0; op < OPS; op++) {
			bool own = rng() % 2;
			uint64_t base = own ? own_base : 0;
			unsigned lines = own ? OWN : SHARED;
			uint32_t first = rng() % (lines * 8);
			uint32_t count = 1 + rng() % std::min<uint32_t>(24, lines * 8 - first);
			uint64_t addr = base + uint64_t(first) * 512;
			bool write = own && rng() % 3 == 0;
			front_io io(lc.ctx, lc.front(), q, write ? ZUQ_WRITE : ZUQ_READ, addr,
			            count * 512);

			if (write) {
				uint64_t g = op + 2;
				io.fill(stamped(addr, count * 512, g));
				io.submit();
				while (!io.done())
					std::this_thread::yield();
				if (io.error()) {
					failures++;
					continue;
				}
				for (uint32_t s = 0; s < count; s++)
					gen[first + s] = g;
				continue;
			}

			io.submit();
			while (!io.done())
				std::this_thread::yield();
			if (io.error()) {
				failures++;
				continue;
			}
			auto data = io.contents();
			for (uint32_t s = 0; s < count; s++) {
				uint64_t want = own ? gen[first + s] : 1;
				if (test::sector_generation(data.data() + s * 512,
				                            addr + s * 512) != int64_t(want)) {
					ADD_FAILURE() << "thread " << t << " op " << op
					              << " sector " << (addr >> 9) + s;
					failures++;
					break;
				}
			}
		}
	};

	std::vector<std::thread> threads;
	for (unsigned t = 0; t < THREADS; t++)
		threads.emplace_back(worker, t);
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(modes, read_threads,
                         ::testing::Values(zuq_cache_mode_wt, zuq_cache_mode_wb, zuq_cache_mode_wa,
                                           zuq_cache_mode_wi, zuq_cache_mode_wo, zuq_cache_mode_pt),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

} // namespace
