/* Flush and purge through the management interface: after a flush the
 * cores hold exactly what the host wrote and nothing is dirty; portions,
 * concurrent flushes, interrupts, write-back errors, refusals, and purges
 * that must not drop data. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "engine_cache.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_status.h"
#include "mngt/zuq_mngt_flush.h"
#include "test_host.h"
#include "utils/utils_alock.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

/* One flush or purge completion, of either kind. */
struct flush_result {
	std::atomic<int> calls{0};
	std::atomic<int> error{INT_MIN};
	zuq_core_t core = nullptr;

	bool done() const { return calls.load() != 0; }

	static void cache_end(zuq_cache_t, void *priv, int error)
	{
		auto *r = static_cast<flush_result *>(priv);
		r->error.store(error);
		r->calls.fetch_add(1);
	}

	static void core_end(zuq_core_t core, void *priv, int error)
	{
		auto *r = static_cast<flush_result *>(priv);
		r->core = core;
		r->error.store(error);
		r->calls.fetch_add(1);
	}
};

enum class op { flush_cache, flush_core, purge_cache, purge_core };

const char *op_name(op o)
{
	switch (o) {
	case op::flush_cache:
		return "flush_cache";
	case op::flush_core:
		return "flush_core";
	case op::purge_cache:
		return "purge_cache";
	case op::purge_core:
		return "purge_core";
	}
	return "?";
}

/* Starts the operation with the management lock held, as a host does;
 * the lock is the caller's to release once it completed. */
void start(attached_cache &c, op o, flush_result &r, int core = 0)
{
	switch (o) {
	case op::flush_cache:
		zuq_mngt_cache_flush(c.cache, flush_result::cache_end, &r);
		break;
	case op::flush_core:
		zuq_mngt_core_flush(c.cores[core], flush_result::core_end, &r);
		break;
	case op::purge_cache:
		zuq_mngt_cache_purge(c.cache, flush_result::cache_end, &r);
		break;
	case op::purge_core:
		zuq_mngt_core_purge(c.cores[core], flush_result::core_end, &r);
		break;
	}
}

/* Runs the pumps (or waits for the runners) until r completed. */
void wait(attached_cache &c, const flush_result &r)
{
	while (!r.done()) {
		if (c.opts.threads) {
			std::this_thread::yield();
			continue;
		}
		if (!c.pump_once()) {
			ADD_FAILURE() << "nothing left to run, and no completion";
			return;
		}
	}
}

int run(attached_cache &c, op o, int core = 0)
{
	flush_result r;
	c.lock();
	start(c, o, r, core);
	wait(c, r);
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

uint64_t dirty_lines(attached_cache &c)
{
	uint64_t n = 0;
	for (zuq_core_t core : c.cores)
		n += env_atomic_read(&core->runtime_meta->dirty_clines);
	return n;
}

uint64_t cached_lines(attached_cache &c, int k)
{
	return env_atomic_read(&c.cores[k]->runtime_meta->cached_clines);
}

/* The last generation written to every sector of every core; all start at
 * generation 0. */
struct model {
	uint64_t core_size;
	std::vector<std::vector<uint64_t>> gen;

	model(int cores, uint64_t size)
	    : core_size(size), gen(cores, std::vector<uint64_t>(size / sector_size, 0))
	{
	}
};

void stamp_cores(attached_cache &c, const model &m)
{
	std::vector<uint8_t> buf(m.core_size);
	stamp_sectors(buf.data(), 0, m.core_size, 0);
	for (size_t k = 0; k < c.cores.size(); k++)
		c.core_disk((int)k).write_raw(0, buf.data(), buf.size());
}

/* Every sector of every core volume is the model's. */
::testing::AssertionResult cores_match(attached_cache &c, const model &m)
{
	for (size_t k = 0; k < c.cores.size(); k++) {
		std::vector<uint8_t> raw = c.core_disk((int)k).raw(0, m.core_size);
		for (uint64_t s = 0; s < m.core_size / sector_size; s++) {
			int64_t g =
			        sector_generation(raw.data() + s * sector_size, s * sector_size);
			if (g != (int64_t)m.gen[k][s])
				return ::testing::AssertionFailure()
				       << "core " << k << " sector " << s << ": holds " << g
				       << ", host wrote " << m.gen[k][s];
		}
	}
	return ::testing::AssertionSuccess();
}

/* Random writes of whole pages and odd sectors; thread t of `threads`
 * owns the 64 KiB chunks whose index is t modulo threads, so the model is
 * exact. */
struct writer {
	attached_cache &c;
	model &m;
	std::atomic<uint64_t> &next_gen;
	std::atomic<int> &failures;

	void operator()(int t, int threads, int ops, int queue) const
	{
		constexpr uint32_t chunk = 64 * 1024;
		std::mt19937_64 rng(77 + t * 1000 + ops);
		host_buffer buf(c.ctx, chunk);
		std::vector<uint8_t> bytes(chunk);
		const uint64_t chunks = m.core_size / chunk;

		for (int i = 0; i < ops && !failures.load(); i++) {
			int k = (int)(rng() % c.cores.size());
			uint64_t ci = (rng() % (chunks / threads)) * threads + t;
			uint32_t first = rng() % (chunk / sector_size);
			uint32_t sectors = 1 + rng() % (chunk / sector_size - first);
			if (rng() % 4) {
				first &= ~7u;
				sectors = std::max(8u, sectors & ~7u);
				sectors = std::min(sectors, chunk / sector_size - first);
			}
			uint64_t addr = ci * chunk + first * sector_size;
			uint32_t len = sectors * sector_size;
			uint64_t g = next_gen.fetch_add(1);

			stamp_sectors(bytes.data(), addr, len, g);
			buf.fill(bytes.data(), len);
			int e = c.host_io(k, queue, ZUQ_WRITE, addr, len, buf.data);
			if (e) {
				ADD_FAILURE() << "write error " << e;
				failures++;
				return;
			}
			for (uint32_t s = 0; s < sectors; s++)
				m.gen[k][addr / sector_size + s] = g;
		}
	}
};

/* Fills whole lines [first, first + n) of core k with stamped data. */
void write_lines(attached_cache &c, model &m, int k, uint64_t first, uint64_t n, uint64_t gen = 1)
{
	const uint32_t line = zuq_cache_get_line_size(c.cache);
	host_buffer buf(c.ctx, line);
	std::vector<uint8_t> bytes(line);

	for (uint64_t l = first; l < first + n; l++) {
		stamp_sectors(bytes.data(), l * line, line, gen);
		buf.fill(bytes.data(), line);
		ASSERT_EQ(c.host_io(k, 0, ZUQ_WRITE, l * line, line, buf.data), 0);
		for (uint32_t s = 0; s < line / sector_size; s++)
			m.gen[k][l * line / sector_size + s] = gen;
	}
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int writes_per_thread = 150;
#else
constexpr int writes_per_thread = 500;
#endif

struct integrity_case {
	const char *name;
	zuq_cache_line_size_t line_size;
	bool per_core; /* flush core by core instead of the whole cache */
};

std::ostream &operator<<(std::ostream &os, const integrity_case &c)
{
	return os << c.name;
}

class FlushIntegrity : public ::testing::TestWithParam<integrity_case>
{
};

/* Several cores in write-back, random writes on four threads; a flush
 * leaves every core byte for byte as the host wrote it and no line dirty.
 * Then more writes run while a flush runs: those go write-through, and a
 * last flush again leaves the cores equal to the model. */
TEST_P(FlushIntegrity, CoresHoldTheHostsDataAndNothingIsDirty)
{
	const integrity_case &p = GetParam();
	constexpr int threads = 4;
	constexpr uint64_t core_size = 8ull << 20;
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.line_size = p.line_size;
	o.threads = true;
	o.io_queues = threads;
	o.cores = 3;
	o.core_size = core_size;
	o.device_size = 64ull << 20;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 3u);
	model m(3, core_size);
	stamp_cores(c, m);
	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};
	writer w{c, m, next_gen, failures};

	auto flush_all = [&] {
		if (!p.per_core)
			return run(c, op::flush_cache);
		for (size_t k = 0; k < c.cores.size(); k++) {
			int e = run(c, op::flush_core, (int)k);
			if (e)
				return e;
		}
		return 0;
	};

	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(w, t, threads, writes_per_thread, t);
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);
	ASSERT_GT(dirty_lines(c), 0u);

	ASSERT_EQ(flush_all(), 0);
	EXPECT_EQ(dirty_lines(c), 0u);
	EXPECT_FALSE(zuq_mngt_cache_is_dirty(c.cache));
	EXPECT_TRUE(cores_match(c, m));
	for (zuq_core_t core : c.cores)
		EXPECT_EQ(env_atomic_read(&core->flushed), 0);
	EXPECT_EQ(env_atomic_read(&c.cache->flush_in_progress), 0);

	/* Writers racing a flush. */
	ts.clear();
	for (int t = 0; t < threads; t++)
		ts.emplace_back(w, t, threads, writes_per_thread, t);
	EXPECT_EQ(flush_all(), 0);
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);

	ASSERT_EQ(flush_all(), 0);
	EXPECT_EQ(dirty_lines(c), 0u);
	EXPECT_TRUE(cores_match(c, m));
}

INSTANTIATE_TEST_SUITE_P(Lines, FlushIntegrity,
                         ::testing::Values(integrity_case{"cache_4k", zuq_cache_line_size_4, false},
                                           integrity_case{"cores_4k", zuq_cache_line_size_4, true},
                                           integrity_case{"cache_64k", zuq_cache_line_size_64,
                                                          false}),
                         [](const ::testing::TestParamInfo<integrity_case> &info) {
	                         return std::string(info.param.name);
                         });

TEST(FlushPortion, SizedToAboutASecondWithinTheBounds)
{
	struct row {
		uint32_t line_size;
		uint64_t prev, elapsed_ms, expected;
	} rows[] = {
	        {.line_size = 4096, .prev = 1024, .elapsed_ms = 250, .expected = 4096},
	        /* 0 ms counts as 1: 1,024,000 lines, limited. */
	        {.line_size = 4096, .prev = 1024, .elapsed_ms = 0, .expected = 25600},
	        /* 512, rounded down to 0, raised to the minimum. */
	        {.line_size = 4096, .prev = 1024, .elapsed_ms = 2000, .expected = 1024},
	        {.line_size = 4096, .prev = 25600, .elapsed_ms = 1000, .expected = 25600},
	        {.line_size = 4096, .prev = 3000, .elapsed_ms = 1000, .expected = 2048},
	        {.line_size = 65536, .prev = 1500, .elapsed_ms = 1000, .expected = 1024},
	        {.line_size = 65536, .prev = 900, .elapsed_ms = 1000, .expected = 64},
	        {.line_size = 65536, .prev = 64, .elapsed_ms = 0, .expected = 1600},
	        {.line_size = 8192, .prev = 512, .elapsed_ms = 1000, .expected = 512},
	};
	for (const row &r : rows) {
		EXPECT_EQ(zuq_mngt_flush_portion_size(r.prev, r.elapsed_ms, r.line_size),
		          r.expected)
		        << r.line_size << " " << r.prev << " " << r.elapsed_ms;
	}
	EXPECT_EQ(zuq_mngt_flush_min(4096), 1024u);
	EXPECT_EQ(zuq_mngt_flush_max(4096), 25600u);
	EXPECT_EQ(zuq_mngt_flush_min(65536), 64u);
	EXPECT_EQ(zuq_mngt_flush_max(65536), 1600u);
}

attached_cache_options wb_pumped(int cores, uint64_t core_size = 8ull << 20)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = cores;
	o.core_size = core_size;
	o.device_size = 64ull << 20;
	return o;
}

TEST(Flush, CleanCacheAndCoreCompleteAtOnce)
{
	attached_cache c(wb_pumped(2));
	EXPECT_EQ(run(c, op::flush_cache), 0);
	EXPECT_EQ(run(c, op::flush_core, 1), 0);
	EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                             ": Flushing cache completed\n"),
	          1);
	EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                             ": Flushing completed\n"),
	          1);

	attached_cache empty(wb_pumped(0));
	EXPECT_EQ(run(empty, op::flush_cache), 0);
	EXPECT_EQ(run(empty, op::purge_cache), 0);
}

TEST(Flush, ASecondFlushIsRefusedAndTheFirstCompletes)
{
	attached_cache c(wb_pumped(2));
	model m(2, c.opts.core_size);
	stamp_cores(c, m);
	write_lines(c, m, 0, 0, 300);
	write_lines(c, m, 1, 100, 300);

	flush_result first, second;
	c.lock();
	zuq_mngt_cache_flush(c.cache, flush_result::cache_end, &first);
	/* Its begin step takes the cache's flush lock. */
	ASSERT_EQ(c.pump_once(), 1u);
	zuq_mngt_core_purge(c.cores[1], flush_result::core_end, &second);
	wait(c, second);
	EXPECT_EQ(second.error.load(), -ZUQ_ERR_FLUSH_IN_PROGRESS);
	wait(c, first);
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(first.error.load(), 0);
	EXPECT_EQ(dirty_lines(c), 0u);
	EXPECT_TRUE(cores_match(c, m));
	/* The refused purge dropped nothing. */
	EXPECT_EQ(cached_lines(c, 1), 300u);
}

/* Detach holds the dirty counter frozen around its flush: freezes nest. */
TEST(Flush, AFreezeHeldByTheCallerOutlivesTheFlush)
{
	attached_cache c(wb_pumped(1));
	model m(1, c.opts.core_size);
	stamp_cores(c, m);
	write_lines(c, m, 0, 0, 50);

	zuq_refcnt_split_freeze(&c.cache->refcnt.dirty);
	EXPECT_EQ(run(c, op::flush_cache), 0);
	EXPECT_TRUE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	zuq_refcnt_split_unfreeze(&c.cache->refcnt.dirty);
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	EXPECT_TRUE(cores_match(c, m));
}

/* Every container stops after the portion it is running; one message for
 * the whole operation; a later flush starts afresh and completes. */
TEST(Flush, InterruptStopsEveryCoreOnceAndALaterFlushCompletes)
{
	attached_cache c(wb_pumped(3));
	model m(3, c.opts.core_size);
	stamp_cores(c, m);
	const uint64_t lines = c.opts.core_size / 4096;
	for (int k = 0; k < 3; k++)
		write_lines(c, m, k, 0, lines);
	ASSERT_EQ(dirty_lines(c), 3 * lines);

	/* Forgotten: no flush step runs. */
	zuq_mngt_cache_flush_interrupt(c.cache);

	flush_result r;
	c.lock();
	zuq_mngt_cache_flush(c.cache, flush_result::cache_end, &r);
	while (!env_atomic_read(&c.cache->flush_in_progress) && !r.done())
		ASSERT_GT(c.pump_once(), 0u);
	zuq_mngt_cache_flush_interrupt(c.cache);
	wait(c, r);
	zuq_mngt_cache_unlock(c.cache);

	EXPECT_EQ(r.error.load(), -ZUQ_ERR_FLUSHING_INTERRUPTED);
	std::string name = zuq_cache_get_name(c.cache);
	EXPECT_EQ(c.host.count_lines(name + ": Flushing interrupted by user\n"), 1);
	EXPECT_EQ(env_atomic_read(&c.cache->flush_in_progress), 0);
	for (int k = 0; k < 3; k++) {
		EXPECT_EQ(env_atomic_read(&c.cores[k]->flushed), 0);
		/* Its first portion only. */
		EXPECT_EQ(env_atomic_read(&c.cores[k]->runtime_meta->dirty_clines),
		          (int)(lines - zuq_mngt_flush_min(4096)))
		        << k;
	}

	EXPECT_EQ(run(c, op::flush_cache), 0);
	EXPECT_EQ(dirty_lines(c), 0u);
	EXPECT_TRUE(cores_match(c, m));
	EXPECT_EQ(c.host.count_lines(name + ": Flushing interrupted by user\n"), 1);
}

/* A failed write-back stops every container after its running portion
 * and leaves the failed lines dirty; a purge then drops nothing. */
TEST(Flush, WriteBackErrorStopsEveryCoreAndKeepsTheLinesDirty)
{
	for (op o : {op::flush_cache, op::purge_cache}) {
		SCOPED_TRACE(op_name(o));
		attached_cache c(wb_pumped(2, 16ull << 20));
		model m(2, c.opts.core_size);
		stamp_cores(c, m);
		write_lines(c, m, 0, 0, 100);
		write_lines(c, m, 1, 0, 3000);
		c.core_disk(0).fail_range(cache_bdev::ram_op::write, 0, c.opts.core_size);

		EXPECT_EQ(run(c, o), -ZUQ_ERR_IO);
		EXPECT_EQ(env_atomic_read(&c.cores[0]->runtime_meta->dirty_clines), 100);
		int left = env_atomic_read(&c.cores[1]->runtime_meta->dirty_clines);
		EXPECT_GT(left, 0);
		EXPECT_LT(left, 3000);
		EXPECT_EQ(cached_lines(c, 0), 100u);
		EXPECT_EQ(cached_lines(c, 1), 3000u);
		for (zuq_core_t core : c.cores)
			EXPECT_EQ(env_atomic_read(&core->flushed), 0);

		c.core_disk(0).clear_faults();
		EXPECT_EQ(run(c, o), 0);
		EXPECT_EQ(dirty_lines(c), 0u);
		EXPECT_TRUE(cores_match(c, m));
	}
}

/* The first cache line that core k maps, or the entry count. */
zuq_cache_line_t line_of(attached_cache &c, int k)
{
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(c.cache);
	for (zuq_cache_line_t l = 0; l < entries; l++) {
		zuq_core_id_t id;
		uint64_t core_line;
		zuq_metadata_get_core_info(c.cache, l, &id, &core_line);
		if (id == zuq_core_get_id(c.cores[k]))
			return l;
	}
	return entries;
}

TEST(Purge, DropsTheLinesAndKeepsTheData)
{
	attached_cache c(wb_pumped(2));
	model m(2, c.opts.core_size);
	stamp_cores(c, m);
	write_lines(c, m, 0, 0, 200);
	write_lines(c, m, 1, 50, 200, 2);

	EXPECT_EQ(run(c, op::purge_core, 1), 0);
	EXPECT_EQ(cached_lines(c, 1), 0u);
	EXPECT_EQ(cached_lines(c, 0), 200u);
	EXPECT_EQ(env_atomic_read(&c.cores[0]->runtime_meta->dirty_clines), 200);

	EXPECT_EQ(run(c, op::purge_cache), 0);
	EXPECT_EQ(cached_lines(c, 0), 0u);
	EXPECT_EQ(dirty_lines(c), 0u);
	EXPECT_TRUE(cores_match(c, m));

	/* What the host reads now comes from the cores. */
	host_buffer buf(c.ctx, 4096);
	for (int k = 0; k < 2; k++) {
		for (uint64_t a : {0ull, 60ull * 4096, 249ull * 4096}) {
			ASSERT_EQ(c.host_io(k, 0, ZUQ_READ, a, 4096, buf.data), 0);
			std::vector<uint8_t> got = buf.contents(4096);
			EXPECT_EQ(sector_generation(got.data(), a),
			          (int64_t)m.gen[k][a / sector_size])
			        << k << " " << a;
		}
	}
}

TEST(Purge, ALineInUseStaysAndThePurgeSaysAgain)
{
	for (op o : {op::purge_core, op::purge_cache}) {
		SCOPED_TRACE(op_name(o));
		attached_cache c(wb_pumped(1));
		model m(1, c.opts.core_size);
		stamp_cores(c, m);
		write_lines(c, m, 0, 0, 64);
		zuq_cache_line_t held = line_of(c, 0);
		struct zuq_alock *lock = zuq_cache_line_concurrency(c.cache);
		ASSERT_TRUE(zuq_cache_line_try_lock_rd(lock, held));

		EXPECT_EQ(run(c, o), -ZUQ_ERR_AGAIN);
		EXPECT_EQ(cached_lines(c, 0), 1u);
		EXPECT_EQ(line_of(c, 0), held);
		EXPECT_EQ(dirty_lines(c), 0u);

		zuq_cache_line_unlock_rd(lock, held);
		EXPECT_EQ(run(c, o), 0);
		EXPECT_EQ(cached_lines(c, 0), 0u);
		EXPECT_TRUE(cores_match(c, m));
	}
}

/* Stored dirty counters that are short (a loaded device is not to be
 * trusted) neither end the gathering early nor abort it: every dirty line
 * is written back. */
TEST(Flush, ShortDirtyCountersStillFlushEveryDirtyLine)
{
	for (op o : {op::flush_cache, op::flush_core}) {
		SCOPED_TRACE(op_name(o));
		attached_cache c(wb_pumped(2));
		model m(2, c.opts.core_size);
		stamp_cores(c, m);
		write_lines(c, m, 0, 0, 40);
		write_lines(c, m, 1, 7, 30);
		env_atomic_set(&c.cores[0]->runtime_meta->dirty_clines, 1);
		env_atomic_set(&c.cores[1]->runtime_meta->dirty_clines, 0);

		EXPECT_EQ(run(c, o), 0);
		if (o == op::flush_core) {
			EXPECT_EQ(run(c, o, 1), 0);
		}

		zuq_cache_line_t entries = zuq_metadata_collision_table_entries(c.cache);
		for (zuq_cache_line_t l = 0; l < entries; l++)
			ASSERT_FALSE(metadata_test_dirty(c.cache, l)) << l;
		EXPECT_TRUE(cores_match(c, m));
		for (zuq_core_t core : c.cores)
			env_atomic_set(&core->runtime_meta->dirty_clines, 0);
	}
}

/* Refusals complete on the calling thread and change nothing. A purge
 * refuses what a flush refuses: otherwise it would drop the dirty lines of
 * a core the flush could not reach, and report success. */
TEST(FlushRefusal, EntryChecks)
{
	enum class state { standby, incomplete, inactive_core };
	struct row {
		const char *name;
		state s;
		op o;
		int expected; /* 1: not refused */
	} rows[] = {
	        {"standby", state::standby, op::flush_cache, -ZUQ_ERR_CACHE_STANDBY},
	        {"standby", state::standby, op::flush_core, -ZUQ_ERR_CACHE_STANDBY},
	        {"standby", state::standby, op::purge_cache, -ZUQ_ERR_CACHE_STANDBY},
	        {"standby", state::standby, op::purge_core, -ZUQ_ERR_CACHE_STANDBY},
	        {"incomplete", state::incomplete, op::flush_cache,
	         -ZUQ_ERR_CACHE_IN_INCOMPLETE_STATE},
	        {"incomplete", state::incomplete, op::purge_cache,
	         -ZUQ_ERR_CACHE_IN_INCOMPLETE_STATE},
	        {"incomplete", state::incomplete, op::flush_core, 1},
	        {"incomplete", state::incomplete, op::purge_core, 1},
	        {"inactive core", state::inactive_core, op::flush_core,
	         -ZUQ_ERR_CORE_IN_INACTIVE_STATE},
	        {"inactive core", state::inactive_core, op::purge_core,
	         -ZUQ_ERR_CORE_IN_INACTIVE_STATE},
	};
	attached_cache c(wb_pumped(2));
	model m(2, c.opts.core_size);
	stamp_cores(c, m);
	uint64_t gen = 1;
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.name) + " " + op_name(r.o));
		write_lines(c, m, 0, 0, 40, gen++);
		ASSERT_EQ(dirty_lines(c), 40u);

		int bit = r.s == state::standby ? zuq_cache_state_standby
		                                : zuq_cache_state_incomplete;
		if (r.s == state::inactive_core)
			c.cores[0]->opened = 0;
		else
			env_bit_set(bit, &c.cache->cache_state);

		flush_result res;
		c.lock();
		start(c, r.o, res);
		if (r.expected != 1) {
			EXPECT_EQ(res.calls.load(), 1);
			EXPECT_EQ(res.error.load(), r.expected);
		}
		wait(c, res);
		zuq_mngt_cache_unlock(c.cache);

		if (r.s == state::inactive_core)
			c.cores[0]->opened = 1;
		else
			env_bit_clear(bit, &c.cache->cache_state);

		if (r.expected != 1) {
			EXPECT_EQ(dirty_lines(c), 40u);
			EXPECT_EQ(cached_lines(c, 0), 40u);
		} else {
			EXPECT_EQ(res.error.load(), 0);
			EXPECT_EQ(dirty_lines(c), 0u);
		}
	}
	EXPECT_EQ(run(c, op::flush_cache), 0);
	EXPECT_TRUE(cores_match(c, m));

	attached_cache detached([] {
		attached_cache_options o;
		o.attach = false;
		return o;
	}());
	for (op o : {op::flush_cache, op::purge_cache}) {
		flush_result res;
		detached.lock();
		start(detached, o, res);
		zuq_mngt_cache_unlock(detached.cache);
		EXPECT_EQ(res.calls.load(), 1) << op_name(o);
		EXPECT_EQ(res.error.load(), -ZUQ_ERR_INVAL) << op_name(o);
	}
}

} // namespace
