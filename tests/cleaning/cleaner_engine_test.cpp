/* The cleaner engine: which sectors reach the core, in which order the
 * writes, flushes and metadata updates happen, what each failure leaves
 * dirty, and how a set is cut into batches. */
#define ALLOC_FAULT_IMPL
#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cleaner_cache.h"

namespace
{

using namespace test;
using cache_bdev::ram_op;
using cache_bdev::ram_op_record;

// Keeps the log's order, so front() and back() of the result are the first and last such operation
// logged.
std::vector<ram_op_record> ops_of(const std::vector<ram_op_record> &log, ram_op op)
{
	std::vector<ram_op_record> v;
	for (auto &r : log)
		if (r.op == op)
			v.push_back(r);
	return v;
}

/* ---- which sectors are written ---- */

struct sectors_case {
	const char *name;
	// Both lists hold inclusive sector ranges, unlike writes, which pairs a start with a count:
	// the dirty run {6, 6} is expected as the write {6, 1}.
	std::vector<sector_run> valid;
	std::vector<sector_run> dirty;
	/* Writes expected, as (first sector, sectors). */
	std::vector<std::pair<uint32_t, uint32_t>> writes;
};

class CleanerSectors : public ::testing::TestWithParam<sectors_case>
{
};

// Places one line with the given valid and dirty sectors, cleans it, then checks the result from
// three sides: the requests the core disk logged, the generations now on the core, and the line's
// own metadata.
TEST_P(CleanerSectors, WritesExactlyTheDirtySectorsThenFlushesAndCleans)
{
	const sectors_case &t = GetParam();
	cleaner_cache c;
	const uint64_t core_line = 10;

	c.place(3, 0, core_line, t.valid, t.dirty);
	ASSERT_TRUE(c.dirty(3));

	auto r = c.clean({c.item(3)});
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);

	auto log = c.core_disk(0).log();
	auto writes = ops_of(log, ram_op::write);
	// Has to stop the test on a mismatch, because the loop below indexes t.writes with the
	// position in the log.
	ASSERT_EQ(writes.size(), t.writes.size());
	for (size_t i = 0; i < writes.size(); i++) {
		EXPECT_EQ(writes[i].addr, core_line * 4096 + t.writes[i].first * 512) << i;
		EXPECT_EQ(writes[i].bytes, t.writes[i].second * 512) << i;
	}
	EXPECT_EQ(ops_of(log, ram_op::flush).size(), 1u);

	/* Sectors written carry the line's generation, the others the core's. */
	auto g = c.core_generations(0, core_line);
	// Covers the sectors that must not be written as well: in PartlyValidLineRunByRun sectors 0
	// and 1 are valid but clean and keep the core's 0, while 2, 3 and 6 turn to 1.
	for (uint32_t s = 0; s < 8; s++) {
		bool written = false;
		for (auto w : t.writes)
			written |= s >= w.first && s < w.first + w.second;
		EXPECT_EQ(g[s], written ? 1 : 0) << "sector " << s;
	}

	EXPECT_FALSE(c.dirty(3));
	EXPECT_EQ(env_atomic_read(&c.runtime(0).dirty_clines), 0);
	// Cleaning drops the dirty bits but keeps the data cached, so the first valid range must still
	// be valid.
	EXPECT_TRUE(metadata_test_valid_sec(c.cache, 3, t.valid[0].first, t.valid[0].last));
}

// The first two cases have the same dirty sectors and differ in validity alone. A fully valid line
// goes out as one 8-sector write, clean sectors included; with invalid sectors in the line, each
// dirty run is written separately.
const sectors_case sectors_cases[] = {
        {.name = "WholeValidLineInOneWrite",
         .valid = {{0, 7}},
         .dirty = {{2, 3}, {6, 6}},
         .writes = {{0, 8}}},
        {.name = "PartlyValidLineRunByRun",
         .valid = {{0, 3}, {6, 6}},
         .dirty = {{2, 3}, {6, 6}},
         .writes = {{2, 2}, {6, 1}}},
        {.name = "LastSectorOnly", .valid = {{4, 7}}, .dirty = {{7, 7}}, .writes = {{7, 1}}},
        {.name = "AllDirty", .valid = {{0, 7}}, .dirty = {{0, 7}}, .writes = {{0, 8}}},
};

INSTANTIATE_TEST_SUITE_P(Table, CleanerSectors, ::testing::ValuesIn(sectors_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- order: core writes, core flush, then the dirty bits, the metadata
 * and the cache flush ---- */

TEST(CleanerOrder, DirtyBitsClearOnlyAfterTheCoreWriteAndFlushCompleted)
{
	// Drives the run by hand through deferred core disks, stopping after the core writes and again
	// after the core flushes are issued, and at the end compares the sequence numbers in the logs
	// of all three disks.
	cleaner_cache c;
	cleaner_cache::fire_result r;
	struct zuq_cleaner_attribs attribs = {};
	std::vector<flush_data> flush;

	c.place_dirty(0, 0, 5);
	c.place_dirty(1, 0, 9);
	c.place_dirty(2, 1, 7);
	for (zuq_cache_line_t l = 0; l < 3; l++)
		flush.push_back(c.item(l));
	// Drops whatever placing the lines has logged, so that a write seen on the cache disk later
	// belongs to the clean.
	c.cache_disk().clear_log();
	// Deferred requests stay pending until complete_all(), which is what lets the checks look
	// between two steps of the engine.
	c.core_disk(0).set_deferred(true);
	c.core_disk(1).set_deferred(true);

	attribs.lock_cacheline = 1;
	attribs.do_sort = 1;
	attribs.cmpl_context = &r;
	attribs.cmpl_fn = cleaner_cache::fire_result::end;
	attribs.io_queue = c.queue();
	// The run is still in progress when this returns, and the end callback gets the address of r,
	// so r has to outlive the settle() below.
	zuq_cleaner_do_flush_data_async(c.cache, flush.data(), 3, &attribs);
	c.pump_all();

	/* The core writes are out; nothing is clean yet. */
	EXPECT_EQ(c.core_disk(0).pending(), 2u);
	EXPECT_EQ(c.core_disk(1).pending(), 1u);
	EXPECT_TRUE(c.dirty(0) && c.dirty(1) && c.dirty(2));
	EXPECT_TRUE(ops_of(c.cache_disk().log(), ram_op::write).empty());

	// Completing the writes is not enough: the engine has to be pumped again before it issues the
	// flushes, and those are deferred in their turn.
	c.core_disk(0).complete_all();
	c.core_disk(1).complete_all();
	c.pump_all();
	/* One flush per core; still dirty while they are in flight. */
	EXPECT_EQ(c.core_disk(0).pending(), 1u);
	EXPECT_EQ(c.core_disk(1).pending(), 1u);
	EXPECT_TRUE(c.dirty(0) && c.dirty(1) && c.dirty(2));
	EXPECT_TRUE(ops_of(c.cache_disk().log(), ram_op::write).empty());
	EXPECT_EQ(r.calls, 0);

	// Finishes the two core flushes and all that follows from them: the metadata write, the cache
	// flush and the completion.
	c.settle();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_FALSE(c.dirty(0) || c.dirty(1) || c.dirty(2));

	/* Across the disks: every core write before its core's flush, both
	 * flushes before the metadata write, the cache flush last. */
	auto core0 = c.core_disk(0).log(), core1 = c.core_disk(1).log();
	auto cache_log = c.cache_disk().log();
	auto md_writes = ops_of(cache_log, ram_op::write);
	auto cache_flushes = ops_of(cache_log, ram_op::flush);
	ASSERT_FALSE(md_writes.empty());
	ASSERT_EQ(cache_flushes.size(), 1u);
	// Sequence numbers are compared between different disks here, which relies on seq being one
	// count common to all the logs.
	for (auto *log : {&core0, &core1}) {
		auto w = ops_of(*log, ram_op::write);
		auto f = ops_of(*log, ram_op::flush);
		ASSERT_EQ(f.size(), 1u);
		for (auto &x : w)
			EXPECT_LT(x.seq, f[0].seq);
		// The first metadata write is the one to compare with: if both core flushes precede it,
		// they precede the later ones too.
		EXPECT_LT(f[0].seq, md_writes.front().seq);
	}
	EXPECT_LT(md_writes.back().seq, cache_flushes[0].seq);
	/* Metadata pages only, never the data area. */
	for (auto &w : md_writes)
		EXPECT_LT(w.addr, c.cache->device->metadata_offset);
}

/* ---- failures: one completion, the failed lines stay dirty ---- */

struct fault_case {
	const char *name;
	/* Arms the fault on the fixture of four lines: 0 and 1 on core 0,
	 * 2 and 3 on core 1. */
	void (*arm)(cleaner_cache &c);
	int error; /* 0: any nonzero */
	// Lines expected dirty after the run; the test requires the remaining ones of the four to be
	// clean, so a failure must not hold back its neighbours.
	std::vector<zuq_cache_line_t> still_dirty;
	// Whether the device must be marked with a metadata error, in which case the cache must also
	// have stopped running.
	bool metadata_error;
};

// How far a fault reaches depends on the step. A failed read or core write keeps one line dirty, a
// failed core flush keeps both lines of that core, and the other core is cleaned regardless. Once
// the core flushes are done, a failure leaves no line dirty but takes the cache down with a
// metadata error.
const fault_case fault_cases[] = {
        {.name = "CacheRead",
         .arm =
                 [](cleaner_cache &c) {
	                 c.cache_disk().fail_range(ram_op::read, c.cache_addr(1),
	                                           c.cache_addr(1) + 4096);
                 },
         .error = -ZUQ_ERR_IO,
         .still_dirty = {1},
         .metadata_error = false},
        {.name = "CoreWrite",
         .arm = [](cleaner_cache &c) { c.core_disk(1).fail_range(ram_op::write, 0, 4096); },
         .error = -ZUQ_ERR_IO,
         .still_dirty = {2},
         .metadata_error = false},
        {.name = "CoreFlush",
         .arm = [](cleaner_cache &c) { c.core_disk(1).fail_nth(ram_op::flush, 1); },
         .error = -ZUQ_ERR_IO,
         .still_dirty = {2, 3},
         .metadata_error = false},
        {.name = "MetadataWrite",
         .arm = [](cleaner_cache &c) { c.cache_disk().fail_nth(ram_op::write, 1); },
         .error = 0,
         .still_dirty = {},
         .metadata_error = true},
        {.name = "CacheFlush",
         .arm = [](cleaner_cache &c) { c.cache_disk().fail_nth(ram_op::flush, 1, -ENOSPC); },
         .error = -ENOSPC,
         .still_dirty = {},
         .metadata_error = true},
        {.name = "MasterAllocation",
         .arm = [](cleaner_cache &) { alloc_fault_arm(1, 2); },
         .error = -ZUQ_ERR_NO_MEM,
         .still_dirty = {0, 1, 2, 3},
         .metadata_error = false},
};

class CleanerFault : public ::testing::TestWithParam<fault_case>
{
};

// Runs the same four dirty lines through every fault of the table and checks the error, the dirty
// state line by line and the state of the cache.
TEST_P(CleanerFault, OneCompletionAndOnlyTheFailedLinesStayDirty)
{
	const fault_case &t = GetParam();
	cleaner_cache c;
	std::vector<flush_data> flush;

	c.place_dirty(0, 0, 0);
	c.place_dirty(1, 0, 1);
	c.place_dirty(2, 1, 0);
	c.place_dirty(3, 1, 1);
	for (zuq_cache_line_t l = 0; l < 4; l++)
		flush.push_back(c.item(l));

	// Armed after the lines are placed, because the n-th call is counted from arming and the
	// set-up must not use it up.
	t.arm(c);
	auto r = c.clean(flush);
	// Done before the checks, so that no later allocation, the fixture's teardown included, can
	// run into the fault. It does nothing for the cases that armed a disk instead.
	alloc_fault_disarm();

	EXPECT_EQ(r.calls, 1);
	if (t.error)
		EXPECT_EQ(r.error, t.error);
	else
		EXPECT_NE(r.error, 0);
	for (zuq_cache_line_t l = 0; l < 4; l++) {
		bool want = std::find(t.still_dirty.begin(), t.still_dirty.end(), l) !=
		            t.still_dirty.end();
		EXPECT_EQ(c.dirty(l), want) << "line " << l;
	}
	EXPECT_EQ(c.cache->device->metadata_error != 0, t.metadata_error);
	EXPECT_EQ(zuq_cache_is_running(c.cache), !t.metadata_error);
}

INSTANTIATE_TEST_SUITE_P(Table, CleanerFault, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the MasterAllocation case: there two allocations in a row fail and the run
// ends with an error, here just the first fails and the line is still cleaned.
TEST(CleanerFault, MasterFallsBackToSmallBatchesWhenMemoryIsShort)
{
	cleaner_cache c;

	c.place_dirty(0, 0, 0);
	alloc_fault_arm(1, 1);
	auto r = c.clean({c.item(0)});
	alloc_fault_disarm();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_FALSE(c.dirty(0));
}

/* ---- batches and their order ---- */

/* Lengths of the ascending runs of a sequence. */
std::vector<size_t> ascending_runs(const std::vector<uint64_t> &v)
{
	// A new run starts where a value is lower than the one before: {5, 6, 2, 3, 4} gives {2, 3}.
	// Equal neighbours stay in one run, and an empty sequence gives no runs.
	std::vector<size_t> runs;
	for (size_t i = 0; i < v.size(); i++) {
		// The test for the first element opens a run before back() is used on the vector.
		if (!i || v[i] < v[i - 1])
			runs.push_back(0);
		runs.back()++;
	}
	return runs;
}

struct batch_case {
	uint32_t lines;
	// Expected batch lengths in the order the batches are fired; they add up to lines.
	std::vector<size_t> batches;
};

class CleanerBatches : public ::testing::TestWithParam<batch_case>
{
};

/* Items in descending core-line order: each sorted batch reads its lines
 * ascending as it is fired, so the ascending runs of the cache reads are
 * the batches. */
TEST_P(CleanerBatches, SplitAsTheSetSizeAsks)
{
	const batch_case &t = GetParam();
	cleaner_cache c({.lines = t.lines, .cores = 1});
	std::vector<flush_data> flush;

	// Cache line l holds core line l, so sorting a batch by core line also puts its cache reads in
	// ascending address order.
	for (zuq_cache_line_t l = 0; l < t.lines; l++)
		c.place_dirty(l, 0, l);
	// The comparison uses the value before the decrement, so the body sees lines - 1 down to 0 and
	// the unsigned counter never wraps inside it.
	for (zuq_cache_line_t l = t.lines; l-- > 0;)
		flush.push_back(c.item(l));
	c.cache_disk().clear_log();

	auto r = c.clean(flush);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);

	std::vector<uint64_t> addrs;
	for (auto &w : ops_of(c.cache_disk().log(), ram_op::read))
		addrs.push_back(w.addr);
	EXPECT_EQ(ascending_runs(addrs), t.batches);
	EXPECT_EQ(ops_of(c.core_disk(0).log(), ram_op::write).size(), t.lines);
	/* One cache flush and one core flush per batch. */
	EXPECT_EQ(ops_of(c.cache_disk().log(), ram_op::flush).size(), t.batches.size());
	EXPECT_EQ(ops_of(c.core_disk(0).log(), ram_op::flush).size(), t.batches.size());
	EXPECT_EQ(env_atomic_read(&c.runtime(0).dirty_clines), 0);
}

// 5000 lines are cut as 4 * 1024 + 904, while 4096 lines still go in 32 batches of 128, so the
// change to large batches lies above 4096. 130 lines show a short last batch of 2.
INSTANTIATE_TEST_SUITE_P(Table, CleanerBatches,
                         ::testing::Values(batch_case{5000, {1024, 1024, 1024, 1024, 904}},
                                           batch_case{4096, std::vector<size_t>(32, 128)},
                                           batch_case{130, {128, 2}}),
                         [](const auto &info) { return std::to_string(info.param.lines); });

// Spreads shuffled core lines over two cores and expects the writes back in order, one core after
// the other.
TEST(CleanerBatches, SortedByCoreThenCoreLine)
{
	cleaner_cache c({.lines = 64, .cores = 2});
	std::vector<flush_data> flush;
	// The fixed seed gives the same shuffle on each run of the test.
	std::mt19937 rng(7);
	std::vector<uint64_t> core_lines(64);

	// The core lines are all different, which is why the address checks below can ask for strictly
	// ascending order.
	for (uint64_t i = 0; i < 64; i++)
		core_lines[i] = i * 3;
	std::shuffle(core_lines.begin(), core_lines.end(), rng);
	// Alternates the cores, so each gets 32 lines and their items are interleaved in the set
	// handed to the cleaner.
	for (zuq_cache_line_t l = 0; l < 64; l++)
		c.place_dirty(l, l % 2, core_lines[l]);
	for (zuq_cache_line_t l = 0; l < 64; l++)
		flush.push_back(c.item(l));

	auto r = c.clean(flush);
	EXPECT_EQ(r.error, 0);

	auto w0 = ops_of(c.core_disk(0).log(), ram_op::write);
	auto w1 = ops_of(c.core_disk(1).log(), ram_op::write);
	ASSERT_EQ(w0.size(), 32u);
	ASSERT_EQ(w1.size(), 32u);
	for (size_t i = 1; i < 32; i++) {
		EXPECT_LT(w0[i - 1].addr, w0[i].addr);
		EXPECT_LT(w1[i - 1].addr, w1[i].addr);
	}
	/* The whole of core 0 first. */
	EXPECT_LT(w0.back().seq, w1.front().seq);
	// All 64 lines fit in one batch, so each core is flushed once.
	EXPECT_EQ(ops_of(c.core_disk(0).log(), ram_op::flush).size(), 1u);
	EXPECT_EQ(ops_of(c.core_disk(1).log(), ram_op::flush).size(), 1u);
}

// With nothing to clean the run must still complete once and without error, and the batch still
// ends in its cache flush.
TEST(CleanerBatches, SkippedItemsStillMakeOneEmptyBatch)
{
	cleaner_cache c;
	flush_data none{};

	/* Not a cache line: the getter skips it. */
	none.cache_line = c.lines;
	c.cache_disk().clear_log();
	auto r = c.clean({none, none});
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_TRUE(ops_of(c.core_disk(0).log(), ram_op::write).empty());
	EXPECT_EQ(ops_of(c.cache_disk().log(), ram_op::flush).size(), 1u);
}

TEST(CleanerBatches, CleanLinesAndLinesOfClosedCoresAreLeftAlone)
{
	cleaner_cache c;

	// Valid but with no dirty sectors, so there is nothing to write back for this line.
	c.place(0, 0, 0, {{0, 7}}, {});
	c.place_dirty(1, 1, 0);
	c.core(1)->opened = 0;
	auto r = c.clean({c.item(0), c.item(1)});
	c.core(1)->opened = 1;
	EXPECT_EQ(r.error, 0);
	EXPECT_TRUE(ops_of(c.core_disk(0).log(), ram_op::write).empty());
	EXPECT_TRUE(ops_of(c.core_disk(1).log(), ram_op::write).empty());
	EXPECT_TRUE(c.dirty(1));
}

// Takes a line's write lock as a writer would, starts a clean that has to wait for it, and then
// follows what the unlock does on this thread and what is left for the queue.
TEST(CleanerBatches, LinesLockedByAWriterWaitForIt)
{
	cleaner_cache c;
	struct zuq_alock *lock = zuq_cache_line_concurrency(c.cache);

	c.place_dirty(0, 0, 0);
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(lock, 0));
	cleaner_cache::fire_result r;
	c.start_clean({c.item(0)}, r);
	// Runs everything that can run; the batch is still waiting for the lock afterwards, so there
	// is no completion and no core write.
	c.settle();
	EXPECT_EQ(r.calls, 0);
	EXPECT_TRUE(c.dirty(0));
	EXPECT_TRUE(ops_of(c.core_disk(0).log(), ram_op::write).empty());

	/* The grant, on the releasing thread, only queues the batch: a plain
	 * kick, never one that lets the host run it there. */
	auto &counters = c.pump_of(c.queue()).counters;
	// Read just before the unlock, so the differences checked below come from the unlock alone.
	uint64_t kicks = counters.kicks.load(), sync_kicks = counters.sync_kicks.load();
	zuq_cache_line_unlock_wr(lock, 0);
	EXPECT_EQ(r.calls, 0);
	EXPECT_EQ(counters.kicks.load(), kicks + 1);
	EXPECT_EQ(counters.sync_kicks.load(), sync_kicks);
	// The queued batch runs here, now that it owns the line's lock.
	c.settle();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_FALSE(c.dirty(0));
}

/* ---- the partition cleaning counters ---- */

TEST(CleanerRefcnt, ZeroCallbackAtOnceWithoutARunAndAfterTheRunWithOne)
{
	cleaner_cache c;
	// Must stay in place until the callback has run, which in the second half is not before
	// zuq_refcnt_dec().
	struct zuq_cleaner_wait_context wait;
	int called = 0;
	auto cb = [](void *priv) { ++*static_cast<int *>(priv); };
	struct zuq_refcnt *counter = &c.cache->user_parts[PARTITION_DEFAULT].cleaning.counter;

	zuq_cleaner_refcnt_freeze(c.cache);
	EXPECT_TRUE(zuq_refcnt_frozen(counter));
	// Nothing holds a cleaning counter at this point, so the callback runs inside the call.
	zuq_cleaner_refcnt_register_zero_cb(c.cache, &wait, cb, &called);
	EXPECT_EQ(called, 1);
	zuq_cleaner_refcnt_unfreeze(c.cache);
	EXPECT_FALSE(zuq_refcnt_frozen(counter));

	/* A run holds the counter. */
	ASSERT_EQ(zuq_refcnt_inc(counter), 1);
	zuq_cleaner_refcnt_freeze(c.cache);
	zuq_cleaner_refcnt_register_zero_cb(c.cache, &wait, cb, &called);
	EXPECT_EQ(called, 1);
	// Dropping the last reference to the frozen counter runs the callback from within this call.
	zuq_refcnt_dec(counter);
	EXPECT_EQ(called, 2);
	zuq_cleaner_refcnt_unfreeze(c.cache);
}

} // namespace
