/* Lookup, mapping and cache-line locking of requests, the resume after a
 * delayed lock and the undo of every failed mapping. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "map_cache.h"

namespace
{

using test::map_cache;
using test::map_cache_options;

/* What the test's engine step and completion saw. */
struct step_log {
	std::atomic<int> steps{0};
	std::atomic<int> completions{0};
	std::atomic<int> last_error{0};
	std::atomic<int> overlaps{0};
	/* Holders per cache line while a step runs. */
	std::vector<std::atomic<int>> writers = std::vector<std::atomic<int>>(4096);
	std::vector<std::atomic<int>> readers = std::vector<std::atomic<int>>(4096);
};

step_log *g_log;

void test_complete(struct zuq_request *req, int error)
{
	(void)req;
	g_log->last_error = error;
	g_log->completions++;
}

/* The engine step a request resumes to: checks that no writer shares its
 * lines, then ends the request as an engine does. */
int test_step(struct zuq_request *req)
{
	const bool writer = req->alock_rw == ZUQ_WRITE;

	g_log->steps++;
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		const zuq_cache_line_t l = req->map[i].coll_idx;
		if (writer ? g_log->writers[l].fetch_add(1) != 0 || g_log->readers[l] != 0
		           : (g_log->readers[l].fetch_add(1), g_log->writers[l] != 0))
			g_log->overlaps++;
	}
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		const zuq_cache_line_t l = req->map[i].coll_idx;
		(writer ? g_log->writers[l] : g_log->readers[l]).fetch_sub(1);
	}

	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	req->complete(req, 0);
	zuq_req_put(req);
	return 0;
}

const struct zuq_io_if test_io_if = {test_step, test_step, "test"};

class Lookup : public ::testing::Test
{
      protected:
	void SetUp() override { g_log = &log; }
	void TearDown() override { g_log = nullptr; }

	struct zuq_request *req(uint64_t addr, uint32_t bytes, int rw, zuq_part_id_t part = 0,
	                        int q = 0)
	{
		struct zuq_request *r = mc->new_req(addr, bytes, rw, part, 0, q);
		r->io_if = &test_io_if;
		r->complete = test_complete;
		return r;
	}

	/* Releases what a prepared request holds and drops it. */
	void finish(struct zuq_request *r)
	{
		zuq_req_unlock(zuq_cache_line_concurrency(mc->cache), r);
		zuq_req_put(r);
	}

	struct zuq_alock *cl() { return zuq_cache_line_concurrency(mc->cache); }

	void make(const map_cache_options &o = {}) { mc = std::make_unique<map_cache>(o); }

	step_log log;
	std::unique_ptr<map_cache> mc = std::make_unique<map_cache>();
};

/* ---- the lookup summary ---- */

struct placed {
	uint32_t entry; /* core line first_line + entry */
	zuq_cache_line_t line;
	uint8_t valid_lo = 0;
	int valid_hi = -1;
	uint8_t dirty_lo = 1;
	int dirty_hi = 0;
	zuq_part_id_t part = 0;
};

struct summary_case {
	const char *name;
	uint32_t first_sector; /* of the request within its first line */
	uint32_t bytes;
	int rw;
	std::vector<placed> lines;
	uint32_t hit_no, invalid_no, re_part_no;
	int seq_no; /* -1: depends on which free lines were taken */
	uint32_t insert_no, dirty_any, dirty_all;
	std::vector<uint8_t> status;
	uint32_t io_count;
	uint32_t lock_rw;
};

constexpr uint8_t H = LOOKUP_HIT, R = LOOKUP_REMAPPED;
constexpr uint64_t first_line = 40;

const summary_case summary_cases[] = {
        {.name = "full_hit_on_consecutive_lines",
         .first_sector = 0,
         .bytes = 3 * 4096,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 7}, {.entry = 1, .line = 8}, {.entry = 2, .line = 9}},
         .hit_no = 3,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = 2,
         .insert_no = 0,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {H, H, H},
         .io_count = 1,
         .lock_rw = ZUQ_READ},
        {.name = "full_hit_on_lines_in_reverse",
         .first_sector = 0,
         .bytes = 3 * 4096,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 9}, {.entry = 1, .line = 8}, {.entry = 2, .line = 7}},
         .hit_no = 3,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = 0,
         .insert_no = 0,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {H, H, H},
         .io_count = 3,
         .lock_rw = ZUQ_READ},
        {.name = "last_line_partly_valid_in_range",
         .first_sector = 0,
         .bytes = 3 * 4096,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 7},
                   {.entry = 1, .line = 8},
                   {.entry = 2, .line = 9, .valid_lo = 0, .valid_hi = 3}},
         .hit_no = 2,
         .invalid_no = 1,
         .re_part_no = 0,
         .seq_no = 2,
         .insert_no = 0,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {H, H, H},
         .io_count = 3,
         .lock_rw = ZUQ_WRITE},
        {.name = "partly_valid_line_outside_the_range_is_a_hit",
         .first_sector = 0,
         .bytes = 2 * 4096 + 2048,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 7},
                   {.entry = 1, .line = 8},
                   {.entry = 2, .line = 9, .valid_lo = 0, .valid_hi = 3}},
         .hit_no = 3,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = 2,
         .insert_no = 0,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {H, H, H},
         .io_count = 1,
         .lock_rw = ZUQ_READ},
        {.name = "dirty_only_outside_the_range",
         .first_sector = 0,
         .bytes = 2048,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 3, .dirty_lo = 6, .dirty_hi = 7}},
         .hit_no = 1,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = 0,
         .insert_no = 0,
         .dirty_any = 1,
         .dirty_all = 0,
         .status = {H},
         .io_count = 1,
         .lock_rw = ZUQ_READ},
        {.name = "dirty_over_the_whole_range",
         .first_sector = 2,
         .bytes = 1024,
         .rw = ZUQ_WRITE,
         .lines = {{.entry = 0, .line = 3, .dirty_lo = 2, .dirty_hi = 3}},
         .hit_no = 1,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = 0,
         .insert_no = 0,
         .dirty_any = 1,
         .dirty_all = 1,
         .status = {H},
         .io_count = 1,
         .lock_rw = ZUQ_WRITE},
        {.name = "line_of_another_partition",
         .first_sector = 0,
         .bytes = 2 * 4096,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 20, .part = 1}, {.entry = 1, .line = 21}},
         .hit_no = 2,
         .invalid_no = 0,
         .re_part_no = 1,
         .seq_no = 1,
         .insert_no = 0,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {H, H},
         .io_count = 1,
         .lock_rw = ZUQ_READ},
        {.name = "miss_is_remapped",
         .first_sector = 0,
         .bytes = 2 * 4096,
         .rw = ZUQ_WRITE,
         .lines = {},
         .hit_no = 0,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = -1,
         .insert_no = 2,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {R, R},
         .io_count = 0,
         .lock_rw = ZUQ_WRITE},
        {.name = "hit_then_miss_remapped",
         .first_sector = 4,
         .bytes = 4096,
         .rw = ZUQ_READ,
         .lines = {{.entry = 0, .line = 30}},
         .hit_no = 1,
         .invalid_no = 0,
         .re_part_no = 0,
         .seq_no = -1,
         .insert_no = 1,
         .dirty_any = 0,
         .dirty_all = 0,
         .status = {H, R},
         .io_count = 0,
         .lock_rw = ZUQ_WRITE},
};

class LookupSummary : public Lookup, public ::testing::WithParamInterface<summary_case>
{
};

TEST_P(LookupSummary, SummaryAndLocks)
{
	const summary_case &c = GetParam();

	mc->add_part(1, 0, 100, 10);
	for (const placed &p : c.lines)
		mc->place(p.line, first_line + p.entry, p.part, p.valid_lo, p.valid_hi, p.dirty_lo,
		          p.dirty_hi);

	struct zuq_request *r = req(first_line * 4096 + c.first_sector * 512, c.bytes, c.rw);
	ASSERT_EQ(r->core_line_count, c.status.size());

	EXPECT_EQ(zuq_engine_prepare_clines(r), ZUQ_LOCK_ACQUIRED);
	EXPECT_FALSE(zuq_req_test_mapping_error(r));
	EXPECT_EQ(r->info.hit_no, c.hit_no);
	EXPECT_EQ(r->info.invalid_no, c.invalid_no);
	EXPECT_EQ(r->info.re_part_no, c.re_part_no);
	if (c.seq_no >= 0) {
		EXPECT_EQ(r->info.seq_no, (uint32_t)c.seq_no);
		EXPECT_EQ(zuq_engine_io_count(r), c.io_count);
	}
	EXPECT_EQ(r->info.insert_no, c.insert_no);
	EXPECT_EQ(r->info.dirty_any, c.dirty_any);
	EXPECT_EQ(r->info.dirty_all, c.dirty_all);
	EXPECT_EQ(r->alock_rw, c.lock_rw);
	for (uint32_t i = 0; i < r->core_line_count; i++) {
		EXPECT_EQ(r->map[i].status, c.status[i]) << "entry " << i;
		EXPECT_TRUE(zuq_alock_is_index_locked(cl(), r, i)) << "entry " << i;
		EXPECT_EQ(zuq_metadata_get_partition_id(mc->cache, r->map[i].coll_idx) == 1,
		          (bool)r->map[i].re_part);
	}
	for (const placed &p : c.lines)
		EXPECT_EQ(r->map[p.entry].coll_idx, p.line);
	EXPECT_EQ(zuq_engine_is_hit(r), c.hit_no == r->core_line_count);
	EXPECT_TRUE(mc->buckets_free());

	finish(r);
	for (zuq_cache_line_t l = 0; l < mc->opts.lines; l++)
		EXPECT_FALSE(zuq_cache_line_is_used(cl(), l)) << "line " << l;
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupSummary, ::testing::ValuesIn(summary_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- mapping ---- */

TEST_F(Lookup, RequestOf128LinesIsMappedFromTheFreeListAndHitsAfterwards)
{
	struct zuq_request *r = req(0, 128 * 4096, ZUQ_WRITE);

	ASSERT_EQ(r->core_line_count, 128u);
	ASSERT_EQ(zuq_engine_prepare_clines(r), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(r->info.insert_no, 128u);
	EXPECT_EQ(zuq_lru_num_free(mc->cache), mc->opts.lines - 128);
	EXPECT_EQ(zuq_part_get_occupancy(&mc->cache->user_parts[0].part), 128u);
	std::vector<bool> seen(mc->opts.lines);
	for (uint32_t i = 0; i < 128; i++) {
		ASSERT_EQ(r->map[i].status, LOOKUP_REMAPPED);
		EXPECT_FALSE(seen[r->map[i].coll_idx]) << "line given twice";
		seen[r->map[i].coll_idx] = true;
		EXPECT_TRUE(zuq_alock_is_index_locked(cl(), r, i));
	}
	/* As the write engine does once the data is on the cache. */
	zuq_set_valid_map_info(r);
	std::vector<zuq_cache_line_t> lines;
	for (uint32_t i = 0; i < 128; i++)
		lines.push_back(r->map[i].coll_idx);
	finish(r);

	struct zuq_request *again = req(0, 128 * 4096, ZUQ_READ);
	ASSERT_EQ(zuq_engine_prepare_clines(again), ZUQ_LOCK_ACQUIRED);
	EXPECT_TRUE(zuq_engine_is_hit(again));
	for (uint32_t i = 0; i < 128; i++)
		EXPECT_EQ(again->map[i].coll_idx, lines[i]);
	EXPECT_EQ(again->alock_rw, (uint32_t)ZUQ_READ);
	finish(again);
}

/* A request whose missing entries are not contiguous gets its lines in
 * entry order, skipping the hit. */
TEST_F(Lookup, RemappedLinesFillTheMissingEntriesAroundAHit)
{
	mc->place(100, first_line + 1, 0);
	struct zuq_request *r = req(first_line * 4096, 3 * 4096, ZUQ_WRITE);

	ASSERT_EQ(zuq_engine_prepare_clines(r), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(r->map[0].status, LOOKUP_REMAPPED);
	EXPECT_EQ(r->map[1].status, LOOKUP_HIT);
	EXPECT_EQ(r->map[1].coll_idx, 100u);
	EXPECT_EQ(r->map[2].status, LOOKUP_REMAPPED);
	for (uint32_t i : {0u, 2u}) {
		zuq_core_id_t core_id;
		uint64_t core_line;
		zuq_metadata_get_core_info(mc->cache, r->map[i].coll_idx, &core_id, &core_line);
		EXPECT_EQ(core_id, mc->core_id());
		EXPECT_EQ(core_line, first_line + i);
		EXPECT_EQ(zuq_metadata_get_partition_id(mc->cache, r->map[i].coll_idx), 0);
	}
	finish(r);
}

/* ---- every failed mapping leaves the metadata as it was ---- */

TEST_F(Lookup, DisabledPartitionLocksNothing)
{
	mc->add_part(2, 0, 0, 10);
	mc->place(5, first_line, 0);
	auto before = mc->take_snapshot();
	struct zuq_request *r = req(first_line * 4096, 4096, ZUQ_READ, 2);

	EXPECT_EQ(zuq_engine_prepare_clines(r), -ZUQ_ERR_NO_LOCK);
	EXPECT_TRUE(zuq_req_test_mapping_error(r));
	EXPECT_FALSE(zuq_req_is_cleaning_required(r));
	EXPECT_TRUE(mc->buckets_free());
	EXPECT_EQ(mc->take_snapshot(), before);
	zuq_req_put(r);
}

/* One free line for a four-line miss, and nothing else to evict (the
 * other lines are in a partition of higher priority or are the request's
 * own): the line taken goes back. */
TEST_F(Lookup, NoRoomGivesBackTheLinesAlreadyTaken)
{
	make({.lines = 64});
	mc->add_part(1, 0, 100, 0);
	mc->cache->user_parts[0].config->priority = 200;
	zuq_user_part_sort(mc->cache);
	for (zuq_cache_line_t l = 0; l < 62; l++)
		mc->place(l, 1000 + l, 1);
	mc->place(63, first_line + 3, 0);
	auto before = mc->take_snapshot();

	struct zuq_request *r = req(first_line * 4096, 5 * 4096, ZUQ_WRITE);
	EXPECT_EQ(zuq_engine_prepare_clines(r), -ZUQ_ERR_NO_LOCK);
	EXPECT_TRUE(zuq_req_test_mapping_error(r));
	EXPECT_TRUE(zuq_req_is_cleaning_required(r));
	for (uint32_t i = 0; i < r->core_line_count; i++) {
		EXPECT_NE(r->map[i].status, LOOKUP_REMAPPED);
		EXPECT_FALSE(zuq_alock_is_index_locked(cl(), r, i));
	}
	EXPECT_TRUE(mc->buckets_free());
	EXPECT_EQ(mc->take_snapshot(), before);
	EXPECT_EQ(zuq_lru_num_free(mc->cache), 1u);
	zuq_req_put(r);
}

/* Holds every waiter record of the cache-line lock: one request waits for
 * pool - 1 lines held by another, leaving one record. */
class waiter_pool_hog
{
      public:
	explicit waiter_pool_hog(map_cache &mc, zuq_cache_line_t first)
	    : tc_lines(ENV_ALLOCATOR_NBUFS)
	{
		c = zuq_cache_line_concurrency(mc.cache);
		map.resize(tc_lines);
		status.resize((tc_lines + 7) / 8);
		req = static_cast<struct zuq_request *>(calloc(1, sizeof(struct zuq_request)));
		req->cache = mc.cache;
		req->core_line_count = tc_lines - 1;
		req->map = map.data();
		req->alock_status = status.data();
		for (uint32_t i = 0; i < tc_lines - 1; i++) {
			map[i].coll_idx = first + i;
			map[i].status = LOOKUP_HIT;
			EXPECT_TRUE(zuq_cache_line_try_lock_wr(c, first + i));
		}
		EXPECT_EQ(zuq_req_async_lock_rd(c, req, [](struct zuq_request *) {}),
		          ZUQ_LOCK_NOT_ACQUIRED);
		this->first = first;
	}
	~waiter_pool_hog()
	{
		for (uint32_t i = 0; i < tc_lines - 1; i++)
			zuq_alock_waitlist_remove_entry(c, req, first + i, i, ZUQ_READ);
		for (uint32_t i = 0; i < tc_lines - 1; i++)
			zuq_cache_line_unlock_wr(c, first + i);
		free(req);
	}

	uint32_t tc_lines;
	zuq_cache_line_t first;
	struct zuq_alock *c;
	std::vector<struct zuq_map_info> map;
	std::vector<uint8_t> status;
	struct zuq_request *req;
};

/* All lines mapped, one held by another request, and the waiter pool
 * spent: nothing is held or queued, and the request takes the pass-through
 * path. */
TEST_F(Lookup, WaiterPoolExhaustionOnMappedLinesHoldsNothing)
{
	make({.lines = ENV_ALLOCATOR_NBUFS + 64});
	waiter_pool_hog hog(*mc, 64);
	mc->place(1, first_line, 0);
	mc->place(2, first_line + 1, 0);
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 2));
	/* The one record left goes to the first busy line... */
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 3));
	mc->place(3, first_line + 2, 0);
	auto before = mc->take_snapshot();

	struct zuq_request *r = req(first_line * 4096, 3 * 4096, ZUQ_WRITE);
	EXPECT_EQ(zuq_engine_prepare_clines(r), -ZUQ_ERR_NO_MEM);
	EXPECT_TRUE(zuq_req_test_mapping_error(r));
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_FALSE(zuq_alock_is_index_locked(cl(), r, i));
	EXPECT_FALSE(zuq_cache_line_is_used(cl(), 1));
	EXPECT_TRUE(mc->buckets_free());
	EXPECT_EQ(mc->take_snapshot(), before);
	zuq_req_put(r);
	zuq_cache_line_unlock_wr(cl(), 2);
	zuq_cache_line_unlock_wr(cl(), 3);
}

/* A miss mapped from the free list, then a lock request that fails for
 * want of waiter records: the remapped line is unchained, unlocked and
 * free again, so no later request waits for it. */
TEST_F(Lookup, LockErrorAfterRemapUndoesTheRemap)
{
	make({.lines = ENV_ALLOCATOR_NBUFS + 64});
	waiter_pool_hog hog(*mc, 64);
	mc->place(1, first_line, 0);
	mc->place(2, first_line + 1, 0);
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 1));
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 2));
	auto before = mc->take_snapshot();

	struct zuq_request *r = req(first_line * 4096, 3 * 4096, ZUQ_WRITE);
	EXPECT_EQ(zuq_engine_prepare_clines(r), -ZUQ_ERR_NO_MEM);
	EXPECT_TRUE(zuq_req_test_mapping_error(r));
	EXPECT_FALSE(zuq_req_is_cleaning_required(r));
	EXPECT_EQ(r->map[2].status, LOOKUP_MISS);
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_FALSE(zuq_alock_is_index_locked(cl(), r, i));
	EXPECT_TRUE(mc->buckets_free());
	EXPECT_EQ(mc->take_snapshot(), before);
	zuq_req_put(r);

	/* The core line is a plain miss again. */
	zuq_cache_line_unlock_wr(cl(), 1);
	zuq_cache_line_unlock_wr(cl(), 2);
	struct zuq_request *again = req((first_line + 2) * 4096, 4096, ZUQ_WRITE);
	EXPECT_EQ(zuq_engine_prepare_clines(again), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(again->map[0].status, LOOKUP_REMAPPED);
	finish(again);
}

/* ---- delayed grants and the refresh ---- */

TEST_F(Lookup, DelayedGrantResumesTheSavedStepFromTheQueue)
{
	mc->place(4, first_line, 0);
	struct zuq_request *holder = req(first_line * 4096, 4096, ZUQ_WRITE);
	ASSERT_EQ(zuq_engine_prepare_clines(holder), ZUQ_LOCK_ACQUIRED);

	struct zuq_request *waiter = req(first_line * 4096, 4096, ZUQ_READ);
	ASSERT_EQ(zuq_engine_prepare_clines(waiter), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_EQ(waiter->priv, nullptr);

	auto &pump = mc->ec.pump_of(mc->ec.queue());
	uint64_t sync_kicks = pump.counters.sync_kicks;
	finish(holder);
	/* Queued by the grant, not run inside it. */
	EXPECT_EQ(log.steps, 0);
	EXPECT_EQ(pump.counters.sync_kicks, sync_kicks);
	EXPECT_EQ(waiter->priv, &test_io_if);

	EXPECT_EQ(mc->ec.pump_all(), 1u);
	EXPECT_EQ(log.steps, 1);
	EXPECT_EQ(log.completions, 1);
	EXPECT_EQ(log.last_error, 0);
	EXPECT_FALSE(zuq_cache_line_is_used(cl(), 4));
}

/* While the request waited, its line was evicted and given to another core
 * line: it fails with -ZUQ_ERR_INVAL and is not retried. */
TEST_F(Lookup, LineTakenOverWhileWaitingFailsTheRequest)
{
	mc->place(4, first_line, 0);
	struct zuq_request *holder = req(first_line * 4096, 4096, ZUQ_WRITE);
	ASSERT_EQ(zuq_engine_prepare_clines(holder), ZUQ_LOCK_ACQUIRED);
	struct zuq_request *waiter = req(first_line * 4096, 4096, ZUQ_READ);
	ASSERT_EQ(zuq_engine_prepare_clines(waiter), ZUQ_LOCK_NOT_ACQUIRED);

	/* What eviction does to the line the holder owns. */
	zuq_metadata_remove_from_collision(mc->cache, 4, 0);
	zuq_metadata_add_to_collision(mc->cache, mc->core_id(1), 7,
	                              zuq_metadata_hash_func(mc->cache, 7, mc->core_id(1)), 4);
	int errors = env_atomic_read(&mc->ec.counters().cache_errors.read);
	finish(holder);

	testing::internal::CaptureStderr();
	mc->ec.pump_all();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Inconsistent request"), std::string::npos) << err;
	EXPECT_EQ(log.steps, 0);
	EXPECT_EQ(log.completions, 1);
	EXPECT_EQ(log.last_error, -ZUQ_ERR_INVAL);
	EXPECT_EQ(env_atomic_read(&mc->ec.counters().cache_errors.read), errors + 1);
	EXPECT_FALSE(zuq_cache_line_is_used(cl(), 4));
}

/* Readers and writers over overlapping ranges on several threads, each
 * thread running its own queue: every request runs its step exactly once,
 * owning its lines alone, whether granted at once or later by another
 * thread. */
TEST_F(Lookup, DeferredGrantsRaceOnSeveralThreads)
{
	constexpr int threads = 4;
	constexpr int per_thread = 300;
	make({.lines = 256, .io_queues = threads});
	std::atomic<int> prepared{0};
	std::atomic<int> delayed{0};

	std::atomic<int> ready{0}, finished{0};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++) {
		ts.emplace_back([&, t] {
			std::mt19937 rng(t + 1);
			auto &pump = mc->ec.pump_of(mc->ec.queue(t));
			ready++;
			while (ready < threads)
				std::this_thread::yield();
			/* Until some grant was delayed, on a host that ran the threads
			 * one after another. */
			for (int i = 0; i < per_thread || (delayed == 0 && i < 100 * per_thread);
			     i++) {
				uint64_t line = rng() % 12;
				uint32_t count = 1 + rng() % 4;
				int rw = rng() % 3 ? ZUQ_WRITE : ZUQ_READ;
				struct zuq_request *r = req(line * 4096, count * 4096, rw, 0, t);
				int result = zuq_engine_prepare_clines(r);
				EXPECT_FALSE(zuq_req_test_mapping_error(r));
				EXPECT_GE(result, 0);
				/* Run from the queue as an engine's next step would, so
				 * the lines stay held for a while. */
				if (result == ZUQ_LOCK_ACQUIRED)
					zuq_engine_push_req_back(r, false);
				else
					delayed++;
				prepared++;
				if (i % 4 == 3)
					pump.run();
			}
			finished++;
			while (finished < threads || log.completions < prepared)
				pump.run();
		});
	}
	for (auto &t : ts)
		t.join();

	EXPECT_GE(prepared, threads * per_thread);
	EXPECT_GT(delayed, 0);
	EXPECT_EQ(log.steps, prepared);
	EXPECT_EQ(log.completions, prepared);
	EXPECT_EQ(log.overlaps, 0);
	for (zuq_cache_line_t l = 0; l < 256; l++)
		EXPECT_FALSE(zuq_cache_line_is_used(cl(), l));
	EXPECT_TRUE(mc->buckets_free());
}

/* A host I/O the front volume refuses never reaches lookup. */
TEST_F(Lookup, FrontVolumeRefusesZeroLengthAndPastTheEnd)
{
	const uint64_t end = zuq_volume_get_length(&mc->ec.core()->volume);
	struct bad {
		uint64_t addr;
		uint32_t bytes;
	};
	for (bad b : {bad{0, 0}, bad{end - 4096, 8192}, bad{end, 4096}}) {
		zuq_io *io = zuq_volume_new_io(mc->ec.front(), mc->ec.queue(), b.addr, b.bytes,
		                               ZUQ_READ, 0, 0);
		if (!io)
			continue; /* refused at creation */
		test::io_result res;
		zuq_io_set_cmpl(io, &res, nullptr, test::io_result::end);
		zuq_volume_submit_io(io);
		mc->ec.pump_all();
		EXPECT_EQ(res.calls, 1);
		EXPECT_EQ(res.error, -ZUQ_ERR_INVAL);
		zuq_io_put(io);
	}
	EXPECT_EQ(zuq_lru_num_free(mc->cache), mc->opts.lines);
	EXPECT_EQ(env_atomic64_read(&mc->ec.counters().part_counters[0].read_reqs.total), 0u);
}

} // namespace
