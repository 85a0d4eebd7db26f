/* Clean before I/O: the request's dirty hit lines are written back to the
 * core while the request holds them, then its step runs again. */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "map_cache.h"

namespace
{

using test::map_cache;

struct clean_log {
	int steps = 0;
	uint32_t dirty_any_seen = ~0u;
	int completions = 0;
	int error = 0;
} g_clean;

int clean_step(struct zuq_request *req)
{
	g_clean.steps++;
	g_clean.dirty_any_seen = req->info.dirty_any;
	zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);
	req->complete(req, 0);
	zuq_req_put(req);
	return 0;
}

const struct zuq_io_if clean_io_if = {clean_step, clean_step, "clean test"};

void clean_complete(struct zuq_request *req, int error)
{
	(void)req;
	g_clean.completions++;
	g_clean.error = error;
}

class EngineClean : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		g_clean = {};
		/* Entries 1 and 3 of five dirty, each with its own stamp. */
		for (uint32_t i = 0; i < 5; i++) {
			const bool dirty = i == 1 || i == 3;
			std::vector<uint8_t> data(4096, uint8_t(0x30 + i));
			mc.place(10 + 2 * i, 500 + i, 0, 0, -1, dirty ? 0 : 1, dirty ? 7 : 0);
			mc.disk->write_raw(mc.cache->device->metadata_offset +
			                           (10 + 2 * i) * 4096ull,
			                   data.data(), data.size());
		}
		r = mc.new_req(500 * 4096ull, 5 * 4096, ZUQ_READ);
		r->io_if = &clean_io_if;
		r->complete = clean_complete;
		ASSERT_EQ(zuq_engine_prepare_clines(r), ZUQ_LOCK_ACQUIRED);
		ASSERT_EQ(r->info.dirty_any, 2u);
		mc.ec.core_disk().clear_log();
	}

	void run_all()
	{
		for (;;) {
			unsigned n = mc.ec.pump_all();
			n += mc.disk->complete_all();
			n += mc.ec.core_disk().complete_all();
			if (!n)
				return;
		}
	}

	map_cache mc{{.lines = 64, .data_disk = true}};
	struct zuq_request *r = nullptr;
};

TEST_F(EngineClean, WritesBackExactlyTheDirtyHitsInMapOrderThenRunsTheStepAgain)
{
	zuq_engine_clean(r);
	run_all();

	EXPECT_EQ(g_clean.steps, 1);
	EXPECT_EQ(g_clean.dirty_any_seen, 0u);
	EXPECT_EQ(g_clean.completions, 1);
	EXPECT_EQ(g_clean.error, 0);
	std::vector<uint64_t> writes;
	for (const auto &op : mc.ec.core_disk().log()) {
		if (op.op == cache_bdev::ram_op::write)
			writes.push_back(op.addr / 4096);
	}
	EXPECT_EQ(writes, (std::vector<uint64_t>{501, 503}));
	for (uint32_t i = 0; i < 5; i++) {
		const bool dirty = i == 1 || i == 3;
		EXPECT_FALSE(metadata_test_dirty(mc.cache, 10 + 2 * i));
		EXPECT_EQ(mc.ec.core_disk().raw((500 + i) * 4096ull, 4096),
		          std::vector<uint8_t>(4096, dirty ? uint8_t(0x30 + i) : 0))
		        << "entry " << i;
		EXPECT_FALSE(
		        zuq_cache_line_is_used(zuq_cache_line_concurrency(mc.cache), 10 + 2 * i));
	}
}

/* The core write fails: the request completes with the error, its lines
 * are released and stay dirty, and its step does not run. */
TEST_F(EngineClean, FailedWriteBackFailsTheRequest)
{
	mc.ec.core_disk().fail_nth(cache_bdev::ram_op::write, 1);
	zuq_engine_clean(r);
	run_all();

	EXPECT_EQ(g_clean.steps, 0);
	EXPECT_EQ(g_clean.completions, 1);
	EXPECT_NE(g_clean.error, 0);
	for (uint32_t i = 0; i < 5; i++)
		EXPECT_FALSE(
		        zuq_cache_line_is_used(zuq_cache_line_concurrency(mc.cache), 10 + 2 * i));
	EXPECT_TRUE(metadata_test_dirty(mc.cache, 10 + 2 * 1) ||
	            metadata_test_dirty(mc.cache, 10 + 2 * 3));
}

/* Every I/O completes inside its submission and a push may run the queue
 * inside it: the cleaner takes the lines' buckets on this thread, which
 * works because the request holds none. */
TEST(EngineCleanInline, CompletesOnTheCallingThread)
{
	map_cache mc({.lines = 64, .data_disk = true, .run_sync = true});
	g_clean = {};
	std::vector<uint8_t> data(4096, 0x42);
	mc.place(7, 600, 0, 0, -1, 0, 7);
	mc.disk->write_raw(mc.cache->device->metadata_offset + 7 * 4096ull, data.data(),
	                   data.size());
	struct zuq_request *r = mc.new_req(600 * 4096ull, 4096, ZUQ_READ);
	r->io_if = &clean_io_if;
	r->complete = clean_complete;
	ASSERT_EQ(zuq_engine_prepare_clines(r), ZUQ_LOCK_ACQUIRED);

	zuq_engine_clean(r);
	mc.ec.pump_all();
	EXPECT_EQ(g_clean.steps, 1);
	EXPECT_EQ(g_clean.error, 0);
	EXPECT_EQ(mc.ec.core_disk().raw(600 * 4096ull, 4096), data);
}

#ifdef ZUQ_LOCK_CHECK
/* A caller that still holds the request's buckets is stopped at once. */
TEST_F(EngineClean, CallerHoldingItsBucketsIsFatal)
{
	zuq_hb_req_prot_lock_rd(r);
	EXPECT_DEATH(zuq_engine_clean(r), "clean before I/O");
	zuq_hb_req_prot_unlock_rd(r);
	zuq_req_unlock(zuq_cache_line_concurrency(mc.cache), r);
	zuq_req_put(r);
}
#endif

} // namespace

namespace
{

/* A write that finds no room (its partition's only other line is dirty,
 * the rest belongs to a partition of higher priority) takes the
 * pass-through path and starts a cleaning run of its partition, which
 * makes the dirty line a victim for later requests. */
TEST(EngineNoRoom, StartsACleaningRunOfThePartition)
{
	map_cache mc({.lines = 64, .data_disk = true});
	mc.add_part(1, 0, 100, 0);
	mc.cache->user_parts[0].config->priority = 200;
	zuq_user_part_sort(mc.cache);
	for (zuq_cache_line_t l = 0; l < 62; l++)
		mc.place(l, 1000 + l, 1);
	mc.place(63, 3000, 0, 0, -1, 0, 7);

	struct zuq_request *r = mc.new_req(40 * 4096ull, 4 * 4096, ZUQ_WRITE);
	r->complete = clean_complete;
	EXPECT_EQ(zuq_engine_prepare_clines(r), -ZUQ_ERR_NO_LOCK);
	EXPECT_TRUE(zuq_req_test_mapping_error(r));
	EXPECT_TRUE(zuq_req_is_cleaning_required(r));
	zuq_req_put(r);

	for (unsigned n = 1; n;)
		n = mc.ec.pump_all() + mc.disk->complete_all() + mc.ec.core_disk().complete_all();
	EXPECT_FALSE(metadata_test_dirty(mc.cache, 63));
	EXPECT_EQ(env_atomic_read(&mc.cache->user_parts[0].cleaning.counter.counter), 0);
}

} // namespace
