/* Reports of a core, a cache and an IO class, from the worked figures and
 * after real host traffic through the front volumes, checked against what
 * the host itself counted: its own requests and bytes, and the I/O the RAM
 * disks of the core and the cache device saw. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_stats.h"
#include "zuq/zuq_stats.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_stats_priv.h"

/* Found by gtest through the report types, which are global. */
static bool operator==(const zuq_stat &a, const zuq_stat &b)
{
	// Value and share must both match. Tests that care for the amount alone compare the value
	// field instead.
	return a.value == b.value && a.fraction == b.fraction;
}

static std::ostream &operator<<(std::ostream &os, const zuq_stat &s)
{
	// Shown by gtest when a comparison fails, for example as "1000 (2500)", where 2500 stands for
	// 25 percent.
	return os << s.value << " (" << s.fraction << ")";
}

// The constraint keeps this template to the four report types, so it does not compete for any
// other comparison. It compares bytes, so both sides must have been written in full.
template <typename T>
bool operator==(const T &a, const T &b) requires(std::is_same_v<T, zuq_stats_usage> ||
                                                 std::is_same_v<T, zuq_stats_requests> ||
                                                 std::is_same_v<T, zuq_stats_blocks> ||
                                                 std::is_same_v<T, zuq_stats_errors>)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

namespace
{

using namespace test;

// Host requests are whole multiples of this, so their bytes divide by 4096 without a rest.
constexpr uint32_t line = 4096;

/* ---- the unit rules ---- */

TEST(StatsUnits, LinesAndBytesCountIn4KiBBlocks)
{
	// A line counts as its size over 4 KiB: three lines of 16 KiB are 3 x 4 = 12 blocks.
	struct lines_case {
		zuq_cache_line_size_t size;
		uint64_t lines, blocks;
	} lines[] = {
	        {zuq_cache_line_size_4, 1, 1},   {zuq_cache_line_size_8, 1, 2},
	        {zuq_cache_line_size_16, 3, 12}, {zuq_cache_line_size_32, 1, 8},
	        {zuq_cache_line_size_64, 1, 16}, {zuq_cache_line_size_64, 0, 0},
	};
	for (auto &c : lines)
		EXPECT_EQ(_lines4k(c.lines, c.size), c.blocks) << c.size << " x " << c.lines;

	// Any started block counts in full. The largest value must round up to 2^52 blocks; adding
	// 4095 to it before dividing would wrap and give 0.
	struct bytes_case {
		uint64_t bytes, blocks;
	} bytes[] = {
	        {0, 0},
	        {1, 1},
	        {4095, 1},
	        {4096, 1},
	        {4097, 2},
	        {8192, 2},
	        {UINT64_MAX, 1ull << 52},
	};
	for (auto &c : bytes)
		EXPECT_EQ(_bytes4k(c.bytes), c.blocks) << c.bytes;
}

TEST(StatsUnits, FractionIsInHundredthsOfAPercentTruncated)
{
	// The share is cut, not rounded: 2 of 3 is 6666, not 6667. A zero denominator gives 0 whatever
	// the value, so 7 of 0 does not divide by zero.
	struct fraction_case {
		uint64_t value, denominator, fraction;
	} cases[] = {
	        {1, 3, 3333}, {2, 3, 6666}, {1, 1, 10000}, {0, 5, 0}, {7, 0, 0}, {0, 0, 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(_fraction(c.value, c.denominator), c.fraction)
		        << c.value << "/" << c.denominator;
		// Starting from 99 shows that both fields are written, also where the result is 0.
		zuq_stat s{99, 99};
		_set(&s, c.value, c.denominator);
		EXPECT_EQ(s.value, c.value);
		EXPECT_EQ(s.fraction, c.fraction);
	}
}

/* ---- reports through a real cache ---- */

template <typename T> bool all_zero_report(const T &r)
{
	// Cleared with memset since the comparison is by bytes and would see stray padding.
	T zero;
	memset(&zero, 0, sizeof(zero));
	return memcmp(&r, &zero, sizeof(r)) == 0;
}

// Gives a report a known pattern before a call, so that a report left alone can be told from one
// that was zeroed or filled.
template <typename T> T filled(uint8_t byte)
{
	T r;
	memset(&r, byte, sizeof(r));
	return r;
}

// Compares with the bytewise operator above, so a single changed byte is enough to fail.
template <typename T> bool all_bytes(const T &r, uint8_t byte)
{
	return r == filled<T>(byte);
}

/* Until no request is left: a read completes to the host before its
 * backfill has written the cache. */
void settle(attached_cache &c)
{
	// Polls the count of requests in flight. The caller must have stopped sending requests, or the
	// count may keep rising again. Line counts and disk logs agree with the host only after this
	// returns.
	while (zuq_refcnt_split_count(&c.cache->refcnt.metadata))
		std::this_thread::yield();
}

/* Bytes a RAM disk read and wrote from addr on. */
struct disk_bytes {
	uint64_t read = 0, write = 0;
};

disk_bytes logged(const cache_bdev::ram_disk &disk, uint64_t from = 0)
{
	// An entry is taken or left by its start address alone. Passing the cache device's
	// metadata_offset leaves out metadata I/O, which the block counters do not cover; operations
	// other than read and write add nothing.
	disk_bytes b;
	for (const auto &r : disk.log()) {
		if (r.addr < from)
			continue;
		if (r.op == cache_bdev::ram_op::read)
			b.read += r.bytes;
		else if (r.op == cache_bdev::ram_op::write)
			b.write += r.bytes;
	}
	return b;
}

// The name becomes the suffix of the test's name, the mode goes into the cache options and into
// host_count.
struct mode_case {
	const char *name;
	zuq_cache_mode_t mode;
};

// Lets gtest print the parameter by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const mode_case &m)
{
	return os << m.name;
}

// A mode added here also needs its rules in host_count::request, or the expected counts will not
// fit it.
const mode_case all_modes[] = {
        {"wt", zuq_cache_mode_wt}, {"wb", zuq_cache_mode_wb}, {"wa", zuq_cache_mode_wa},
        {"wi", zuq_cache_mode_wi}, {"pt", zuq_cache_mode_pt}, {"wo", zuq_cache_mode_wo},
};

/* What the host expects of each request: which lines a mode keeps, and
 * how it counts a request by the lines it finds. */
struct host_count {
	// The model is built by aggregate initialisation with the mode first, so the order of these
	// members matters. It never evicts: it holds only as long as the lines touched fit in the
	// cache.
	zuq_cache_mode_t mode;
	std::set<uint64_t> cached;
	uint64_t rd[4] = {}, wr[4] = {}; /* hits, partial, full, pass-through */
	uint64_t rd_bytes = 0, wr_bytes = 0;

	// Indexes into rd and wr.
	enum { hit, partial, full, pt };

	// Classifies by the lines present before the request, then updates the set, in that order; the
	// other way round every request would look like a hit.
	void request(bool write, uint64_t first, uint64_t count)
	{
		uint64_t found = 0;
		for (uint64_t l = first; l < first + count; l++)
			found += cached.count(l);
		// Bytes are added before the mode is looked at, because the front volume also counts what
		// passes through.
		uint64_t *kind = write ? wr : rd;
		(write ? wr_bytes : rd_bytes) += count * line;

		bool passes = mode == zuq_cache_mode_pt || (write && mode == zuq_cache_mode_wi) ||
		              (write && mode == zuq_cache_mode_wa && found < count);
		if (passes) {
			kind[pt]++;
			/* A write around the cache drops the stale copies. */
			if (write)
				for (uint64_t l = first; l < first + count; l++)
					cached.erase(l);
			return;
		}
		// All lines found is a hit, some a partial miss, none a full miss: 2 of 3 is partial.
		kind[found == count ? hit : found ? partial : full]++;
		// In wo a read is still counted by what it finds, but brings nothing into the cache; only
		// writes add lines.
		if (!write && mode == zuq_cache_mode_wo)
			return;
		// Lines already present are not added twice, so the size of the set is the expected
		// occupancy.
		for (uint64_t l = first; l < first + count; l++)
			cached.insert(l);
	}
};

// Empty, as each test builds its own cache; it only carries the mode, and each TEST_P runs once
// per entry of all_modes.
class StatsReport : public ::testing::TestWithParam<mode_case>
{
};

/* A fixed sequence on one thread: hits, partial and full misses and
 * pass-through, each counted as the host counts them. */
TEST_P(StatsReport, CoreReportAgreesWithTheHostsCount)
{
	attached_cache_options o;
	o.cache_mode = GetParam().mode;
	o.threads = true;
	o.cores = 1;
	o.core_size = 4ull << 20;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	// Switched on before the first request, so that the logs cover all the traffic that the
	// counters see.
	c.core_disk().set_logging(true);
	c.cache_disk->set_logging(true);

	struct step {
		bool write;
		uint64_t first, count;
	} steps[] = {
	        {false, 0, 1}, {false, 0, 1}, {true, 1, 1},  {true, 0, 2},  {false, 0, 3},
	        {true, 2, 2},  {false, 0, 4}, {true, 8, 1},  {false, 8, 1}, {false, 6, 4},
	        {true, 5, 3},  {false, 4, 6}, {true, 20, 2}, {true, 20, 2}, {false, 19, 4},
	};
	host_count host{o.cache_mode, {}};
	host_buffer buf(c.ctx, 16 * line);
	std::vector<uint8_t> bytes(16 * line);
	for (const step &s : steps) {
		stamp_sectors(bytes.data(), s.first * line, s.count * line, 1);
		buf.fill(bytes.data(), s.count * line);
		// One request at a time, so the model below takes the steps in the same order as the
		// cache.
		ASSERT_EQ(host_io_sync(c.front(), c.queue(), s.write, s.first * line,
		                       s.count * line, buf.data),
		          0);
		host.request(s.write, s.first, s.count);
	}
	// Backfills may still be running after the last read; the reports and logs are compared only
	// once they have ended.
	settle(c);

	zuq_stats_usage usage;
	zuq_stats_requests req;
	zuq_stats_blocks blocks;
	zuq_stats_errors errors;
	ASSERT_EQ(zuq_stats_collect_core(c.cores[0], &usage, &req, &blocks, &errors), 0);

	const uint64_t n = std::size(steps);
	// Shares are of all 15 requests, passed through or not: a single one is 10000 / 15 = 666 after
	// truncation.
	auto share = [&](uint64_t v) { return zuq_stat{v, v * 10000 / n}; };
	EXPECT_EQ(req.rd_hits, share(host.rd[host.hit]));
	EXPECT_EQ(req.rd_partial_misses, share(host.rd[host.partial]));
	EXPECT_EQ(req.rd_full_misses, share(host.rd[host.full]));
	EXPECT_EQ(req.rd_pt, share(host.rd[host.pt]));
	EXPECT_EQ(req.wr_hits, share(host.wr[host.hit]));
	EXPECT_EQ(req.wr_partial_misses, share(host.wr[host.partial]));
	EXPECT_EQ(req.wr_full_misses, share(host.wr[host.full]));
	EXPECT_EQ(req.wr_pt, share(host.wr[host.pt]));
	// The read and write totals leave out what passed through, so all four figures are needed to
	// reach n; serviced is the two totals together.
	EXPECT_EQ(req.rd_total.value + req.rd_pt.value + req.wr_total.value + req.wr_pt.value, n);
	EXPECT_EQ(req.serviced.value + req.rd_pt.value + req.wr_pt.value, n);
	EXPECT_EQ(req.total, share(n));

	/* The front volume saw exactly the host's bytes; the disks exactly
	 * what the report says went to them (cache data lies past the
	 * metadata). */
	EXPECT_EQ(blocks.volume_rd.value, host.rd_bytes / 4096);
	EXPECT_EQ(blocks.volume_wr.value, host.wr_bytes / 4096);
	EXPECT_EQ(blocks.volume_total.value, (host.rd_bytes + host.wr_bytes) / 4096);
	// The disk's bytes are added up first and rounded to blocks once, as the report does with its
	// counter.
	disk_bytes core = logged(c.core_disk());
	EXPECT_EQ(blocks.core_volume_rd.value, _bytes4k(core.read));
	EXPECT_EQ(blocks.core_volume_wr.value, _bytes4k(core.write));
	disk_bytes cache = logged(*c.cache_disk, c.cache->device->metadata_offset);
	EXPECT_EQ(blocks.cache_volume_rd.value, _bytes4k(cache.read));
	EXPECT_EQ(blocks.cache_volume_wr.value, _bytes4k(cache.write));
	EXPECT_TRUE(all_zero_report(errors));

	/* Lines kept for this one core; dirty in the lazy modes only. */
	const uint64_t cachelines = c.cache->conf_meta->cachelines;
	// Lines and 4 KiB blocks are the same number here, so the size of the set can be compared
	// directly.
	EXPECT_EQ(usage.occupancy,
	          (zuq_stat{host.cached.size(), host.cached.size() * 10000 / cachelines}));
	EXPECT_EQ(usage.free.value, cachelines - host.cached.size());
	EXPECT_EQ(usage.clean.value + usage.dirty.value, host.cached.size());
	// In wb and wo the number of dirty lines is left open; there only the sum of clean and dirty
	// is checked.
	if (o.cache_mode != zuq_cache_mode_wb && o.cache_mode != zuq_cache_mode_wo) {
		EXPECT_EQ(usage.dirty.value, 0u);
	}

	/* The cache's report of its one core, and the class of the traffic. */
	zuq_stats_requests cache_req;
	// Usage is not asked for: the cache's report takes clean and dirty as shares of the whole
	// cache, the core's as shares of its own lines, so the two would differ.
	zuq_stats_blocks cache_blocks;
	zuq_stats_errors cache_errors;
	ASSERT_EQ(
	        zuq_stats_collect_cache(c.cache, nullptr, &cache_req, &cache_blocks, &cache_errors),
	        0);
	EXPECT_EQ(cache_req, req);
	EXPECT_EQ(cache_blocks, blocks);
	EXPECT_EQ(cache_errors, errors);

	zuq_stats_usage part_usage;
	zuq_stats_requests part_req;
	zuq_stats_blocks part_blocks;
	// All this traffic fell into class 0, so its figures must equal those of the core. Class
	// reports have no errors, since these are not counted by class.
	ASSERT_EQ(zuq_stats_collect_part_core(c.cores[0], 0, &part_usage, &part_req, &part_blocks),
	          0);
	EXPECT_EQ(part_req, req);
	EXPECT_EQ(part_blocks, blocks);
	EXPECT_EQ(part_usage.occupancy, usage.occupancy);
	EXPECT_EQ(part_usage.dirty, usage.dirty);
	ASSERT_EQ(zuq_stats_collect_part_cache(c.cache, 0, &part_usage, &part_req, &part_blocks),
	          0);
	EXPECT_EQ(part_req, req);
	EXPECT_EQ(part_blocks, blocks);
	EXPECT_EQ(part_usage.occupancy, usage.occupancy);
}

/* Random traffic on several threads over two cores: every request and byte
 * of the host is counted once, on the core it went to, and the cache's
 * report is the sum of its cores'. */
TEST_P(StatsReport, CountsOfConcurrentTrafficAddUp)
{
	// Also the number of I/O queues, so that each worker has a queue of its own.
	constexpr int threads = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	// Sanitizer builds run much slower, so each worker sends a quarter of the requests.
	constexpr int ops = 100;
#else
	constexpr int ops = 400;
#endif
	attached_cache_options o;
	o.cache_mode = GetParam().mode;
	o.threads = true;
	o.io_queues = threads;
	o.cores = 2;
	o.core_size = 4ull << 20;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 2u);
	for (int k = 0; k < 2; k++)
		c.core_disk(k).set_logging(true);
	c.cache_disk->set_logging(true);

	// Atomic because all four workers add to the same two entries.
	struct per_core {
		std::atomic<uint64_t> reads{0}, writes{0}, rd_bytes{0}, wr_bytes{0};
	} host[2];
	std::atomic<int> failures{0};
	auto worker = [&](int t) {
		// A fixed seed per thread repeats the same requests on every run; only their interleaving
		// differs.
		std::mt19937_64 rng(77 + t);
		host_buffer buf(c.ctx, 8 * line);
		for (int i = 0; i < ops; i++) {
			int k = rng() % 2;
			bool write = rng() % 2;
			uint32_t lines = 1 + rng() % 8;
			// Keeps the request inside the volume of 1024 lines: with 8 lines, first is at most
			// 1015 and the last line touched 1022.
			uint64_t first = rng() % (o.core_size / line - lines);
			if (host_io_sync(c.front(k), c.queue(t), write, first * line, lines * line,
			                 buf.data)) {
				// Counted and checked after the join, as a fatal assertion would leave only this
				// lambda and not the test.
				failures++;
				return;
			}
			(write ? host[k].writes : host[k].reads)++;
			(write ? host[k].wr_bytes : host[k].rd_bytes) += lines * line;
		}
	};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);
	// Needed before the logs are read, since the last reads may still be writing their lines to
	// the cache.
	settle(c);

	zuq_stats_requests sum_req = {};
	zuq_stats_blocks sum_blocks = {};
	for (int k = 0; k < 2; k++) {
		zuq_stats_requests req;
		zuq_stats_blocks blocks;
		ASSERT_EQ(zuq_stats_collect_core(c.cores[k], nullptr, &req, &blocks, nullptr), 0);
		SCOPED_TRACE(k);
		// Which requests hit depends on how the threads interleave, so only sums that hold for
		// every order are checked.
		EXPECT_EQ(req.rd_total.value + req.rd_pt.value, host[k].reads.load());
		EXPECT_EQ(req.wr_total.value + req.wr_pt.value, host[k].writes.load());
		EXPECT_EQ(req.rd_hits.value + req.rd_partial_misses.value +
		                  req.rd_full_misses.value,
		          req.rd_total.value);
		EXPECT_EQ(req.wr_hits.value + req.wr_partial_misses.value +
		                  req.wr_full_misses.value,
		          req.wr_total.value);
		EXPECT_EQ(req.total.value, host[k].reads.load() + host[k].writes.load());
		EXPECT_EQ(blocks.volume_rd.value, host[k].rd_bytes.load() / 4096);
		EXPECT_EQ(blocks.volume_wr.value, host[k].wr_bytes.load() / 4096);
		// Each core has its own disk, so the log also shows whether the traffic was counted on the
		// right core.
		disk_bytes core = logged(c.core_disk(k));
		EXPECT_EQ(blocks.core_volume_rd.value, _bytes4k(core.read));
		EXPECT_EQ(blocks.core_volume_wr.value, _bytes4k(core.write));
		sum_req.total.value += req.total.value;
		sum_req.rd_hits.value += req.rd_hits.value;
		sum_req.wr_pt.value += req.wr_pt.value;
		sum_blocks.cache_volume_rd.value += blocks.cache_volume_rd.value;
		sum_blocks.cache_volume_wr.value += blocks.cache_volume_wr.value;
		sum_blocks.volume_total.value += blocks.volume_total.value;
	}

	zuq_stats_requests req;
	zuq_stats_blocks blocks;
	ASSERT_EQ(zuq_stats_collect_cache(c.cache, nullptr, &req, &blocks, nullptr), 0);
	// Counts of requests carry no rounding, so the cache's figures are exactly the sum of its
	// cores'.
	EXPECT_EQ(req.total.value, sum_req.total.value);
	EXPECT_EQ(req.rd_hits.value, sum_req.rd_hits.value);
	EXPECT_EQ(req.wr_pt.value, sum_req.wr_pt.value);
	EXPECT_EQ(blocks.volume_total.value, sum_blocks.volume_total.value);
	/* Each core's blocks round up on their own; the sum of bytes once. */
	disk_bytes cache = logged(*c.cache_disk, c.cache->device->metadata_offset);
	// Two cores with 512 bytes each would show 1 block apiece, but the cache has 1024 bytes and
	// shows 1, not 2. It is therefore compared with the log and not with the sum of the reports.
	EXPECT_EQ(blocks.cache_volume_rd.value, _bytes4k(cache.read));
	EXPECT_EQ(blocks.cache_volume_wr.value, _bytes4k(cache.write));
}

/* Failed I/Os are counted on the volume and in the direction that failed,
 * as many as the disks refused. */
TEST(StatsErrors, FailedIOsAreCountedOnTheirVolume)
{
	struct fault_case {
		const char *name;
		bool on_cache;
		cache_bdev::ram_op op;
		bool write; /* the host request */
		bool cached_first;
	} cases[] = {
	        {"read miss, core read fails", false, cache_bdev::ram_op::read, false, false},
	        {"write, core write fails", false, cache_bdev::ram_op::write, true, false},
	        {"read hit, cache read fails", true, cache_bdev::ram_op::read, false, true},
	        {"write hit, cache write fails", true, cache_bdev::ram_op::write, true, true},
	};
	for (const fault_case &k : cases) {
		SCOPED_TRACE(k.name);
		attached_cache_options o;
		o.threads = true;
		o.cores = 1;
		o.core_size = 4ull << 20;
		// A fresh cache for each case, so the error counters start from 0.
		attached_cache c(o);
		ASSERT_EQ(c.cores.size(), 1u);
		host_buffer buf(c.ctx, line);
		// Must come before the fault is set and the logging starts, or this read would meet the
		// fault itself or appear in the log.
		if (k.cached_first) {
			ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_READ, 0, line, buf.data),
			          0);
		}

		cache_bdev::ram_disk &disk = k.on_cache ? *c.cache_disk : c.core_disk();
		const uint64_t data = c.cache->device->metadata_offset;
		disk.set_logging(true);
		// On the cache device the fault covers the data area only, so metadata I/O below it goes
		// on working. On the core disk the first operation of the kind is enough.
		if (k.on_cache)
			disk.fail_range(k.op, data, c.cache_ram.size);
		else
			disk.fail_nth(k.op, 1);
		// The result is not looked at: the test is about what was counted, not about what the host
		// is told.
		host_io_sync(c.front(), c.queue(), k.write, 0, line, buf.data);
		disk.clear_faults();
		disk.set_logging(false);

		// Index 0 holds failed reads, index 1 failed writes. Failures on the cache device count
		// from the data area on, matching what the error counters cover.
		uint32_t failed[2] = {};
		for (const auto &r : disk.log())
			if (r.result && (!k.on_cache || r.addr >= data))
				failed[r.op == cache_bdev::ram_op::write]++;
		// Without this, a fault that never struck would let the checks below compare 0 with 0 and
		// pass.
		ASSERT_GT(failed[k.op == cache_bdev::ram_op::write], 0u);

		zuq_stats_errors e;
		ASSERT_EQ(zuq_stats_collect_core(c.cores[0], nullptr, nullptr, nullptr, &e), 0);
		// Picks the volume that was made to fail; the total of the other one must stay 0, so an
		// error booked on the wrong volume shows.
		const zuq_stat &rd = k.on_cache ? e.cache_volume_rd : e.core_volume_rd;
		const zuq_stat &wr = k.on_cache ? e.cache_volume_wr : e.core_volume_wr;
		const zuq_stat &other = k.on_cache ? e.core_volume_total : e.cache_volume_total;
		EXPECT_EQ(rd.value, failed[0]);
		EXPECT_EQ(wr.value, failed[1]);
		EXPECT_EQ(other.value, 0u);
		EXPECT_EQ(e.total.value, failed[0] + failed[1]);
	}
}

// The suffix must be unique and made of letters, digits or underscores, which gtest requires of
// parameter names.
INSTANTIATE_TEST_SUITE_P(Modes, StatsReport, ::testing::ValuesIn(all_modes),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- the worked figures, on a cache whose line counts are set ---- */

class StatsFigures : public ::testing::Test
{
      protected:
	// The cache is held by a pointer because its options must be filled in before it is built.
	StatsFigures()
	{
		attached_cache_options o;
		o.cores = 2;
		o.core_size = 4ull << 20;
		c = std::make_unique<attached_cache>(o);
		// Tests may overwrite this figure to get round shares, and the real one has to be back
		// before the cache stops.
		saved_cachelines = c->cache->conf_meta->cachelines;
	}
	~StatsFigures() override
	{
		/* Back to what the cache really holds, for its stop. */
		for (zuq_core_t core : c->cores) {
			// These tests send no host I/O, so no line is really held. Resetting class 0 is enough
			// as long as the tests set lines for no other class.
			set_lines(core, 0, 0, 0);
			core->opened = true;
		}
		c->cache->conf_meta->cachelines = saved_cachelines;
		c->cache->cache_state &= ~(1ul << zuq_cache_state_standby);
	}

	// Line counts are kept twice, for the core and for each class. Both get the same figures, so
	// one class stands for all the core's lines; a second call with another class overwrites the
	// core's counts but leaves the first class's in place.
	void set_lines(zuq_core_t core, zuq_part_id_t part, int cached, int dirty)
	{
		env_atomic_set(&core->runtime_meta->cached_clines, cached);
		env_atomic_set(&core->runtime_meta->dirty_clines, dirty);
		env_atomic_set(&core->runtime_meta->part_counters[part].cached_clines, cached);
		env_atomic_set(&core->runtime_meta->part_counters[part].dirty_clines, dirty);
	}

	// Reaches into thread slot 0 past the update hooks, which allows states that the hooks would
	// not produce, such as more misses than requests.
	zuq_counters_req &reqs(zuq_core_t core, int dir, zuq_part_id_t part = 0)
	{
		auto &p = core->counters->slot[0].part_counters[part];
		return dir == ZUQ_WRITE ? p.write_reqs : p.read_reqs;
	}

	std::unique_ptr<attached_cache> c;
	zuq_cache_line_t saved_cachelines;
};

TEST_F(StatsFigures, UsageOfOneCoreAndOfTheCache)
{
	// A round number instead of the real size, so the shares can be worked out by hand: 1000 of
	// 4000 is 2500.
	c->cache->conf_meta->cachelines = 4000;
	set_lines(c->cores[0], 0, 1000, 250);

	zuq_stats_usage core;
	ASSERT_EQ(zuq_stats_collect_core(c->cores[0], &core, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(core.occupancy, (zuq_stat{1000, 2500}));
	EXPECT_EQ(core.free, (zuq_stat{3000, 7500}));
	// Clean and dirty are shares of the core's own 1000 lines, while occupancy and free are shares
	// of the 4000 of the cache.
	EXPECT_EQ(core.clean, (zuq_stat{750, 7500}));
	EXPECT_EQ(core.dirty, (zuq_stat{250, 2500}));

	zuq_stats_usage cache;
	ASSERT_EQ(zuq_stats_collect_cache(c->cache, &cache, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(cache.occupancy, (zuq_stat{1000, 2500}));
	EXPECT_EQ(cache.free, (zuq_stat{3000, 7500}));
	// Here the cache's size is the denominator: 750 of 4000 is 1875 and 250 of 4000 is 625.
	EXPECT_EQ(cache.clean, (zuq_stat{750, 1875}));
	EXPECT_EQ(cache.dirty, (zuq_stat{250, 625}));

	/* The other core holds nothing but sees the cache's free space. */
	ASSERT_EQ(zuq_stats_collect_core(c->cores[1], &core, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(core.occupancy, (zuq_stat{0, 0}));
	EXPECT_EQ(core.free, (zuq_stat{3000, 7500}));
	EXPECT_EQ(core.clean, (zuq_stat{0, 0}));
	EXPECT_EQ(core.dirty, (zuq_stat{0, 0}));

	/* The class of a core: shares of the cache and of the class. */
	zuq_stats_usage part;
	ASSERT_EQ(zuq_stats_collect_part_core(c->cores[0], 0, &part, nullptr, nullptr), 0);
	EXPECT_EQ(part.occupancy, (zuq_stat{1000, 2500}));
	EXPECT_EQ(part.clean, (zuq_stat{750, 7500}));
	EXPECT_EQ(part.dirty, (zuq_stat{250, 2500}));
	// Adds 200 dirty lines on the second core, so the class holds 1200: 450 dirty of 1200 is 3750,
	// 750 clean is 6250. Unlike the cache's report, the class's shares stay relative to its own
	// lines.
	set_lines(c->cores[1], 0, 200, 200);
	ASSERT_EQ(zuq_stats_collect_part_cache(c->cache, 0, &part, nullptr, nullptr), 0);
	EXPECT_EQ(part.occupancy, (zuq_stat{1200, 3000}));
	EXPECT_EQ(part.clean, (zuq_stat{750, 6250}));
	EXPECT_EQ(part.dirty, (zuq_stat{450, 3750}));
}

TEST_F(StatsFigures, SixtyFourKiBLinesCountSixteenBlocks)
{
	attached_cache_options o;
	o.line_size = zuq_cache_line_size_64;
	o.cores = 1;
	attached_cache big(o);
	ASSERT_EQ(big.cores.size(), 1u);
	zuq_core_t core = big.cores[0];
	const uint64_t cachelines = big.cache->conf_meta->cachelines;

	// One line set by hand on a cache that holds none; it counts as 64 / 4 = 16 blocks.
	set_lines(core, 0, 1, 0);
	zuq_stats_usage usage;
	ASSERT_EQ(zuq_stats_collect_core(core, &usage, nullptr, nullptr, nullptr), 0);
	// Put back at once, since the fixture's destructor restores its own cache and not this one.
	set_lines(core, 0, 0, 0);
	// The factor 16 is in both value and denominator and cancels out, so the share is that of one
	// line.
	EXPECT_EQ(usage.occupancy, (zuq_stat{16, 10000 / cachelines}));
	EXPECT_EQ(usage.free.value, 16 * (cachelines - 1));
	EXPECT_EQ(usage.clean, (zuq_stat{16, 10000}));
}

// Passed-through requests belong to the denominator: one of four is 2500. Serviced is the two that
// did not pass, 5000.
TEST_F(StatsFigures, RequestsOfWhichTwoPassedThrough)
{
	zuq_core_t core = c->cores[0];
	/* A read full miss, a write hit, a read and a write passed through. */
	zuq_core_stats_request_update(core, 0, ZUQ_READ, 0, 1);
	zuq_core_stats_request_update(core, 0, ZUQ_WRITE, 1, 1);
	zuq_core_stats_request_pt_update(core, 0, ZUQ_READ, 0, 1);
	zuq_core_stats_request_pt_update(core, 0, ZUQ_WRITE, 0, 1);

	zuq_stats_requests req;
	ASSERT_EQ(zuq_stats_collect_core(core, nullptr, &req, nullptr, nullptr), 0);
	EXPECT_EQ(req.rd_full_misses, (zuq_stat{1, 2500}));
	EXPECT_EQ(req.rd_hits, (zuq_stat{0, 0}));
	EXPECT_EQ(req.wr_hits, (zuq_stat{1, 2500}));
	EXPECT_EQ(req.rd_pt, (zuq_stat{1, 2500}));
	EXPECT_EQ(req.wr_pt, (zuq_stat{1, 2500}));
	EXPECT_EQ(req.serviced, (zuq_stat{2, 5000}));
	EXPECT_EQ(req.total, (zuq_stat{4, 10000}));

	/* A core without requests: every figure 0 of 0. */
	ASSERT_EQ(zuq_stats_collect_core(c->cores[1], nullptr, &req, nullptr, nullptr), 0);
	// No requests means a zero denominator, which gives shares of 0 and not a failure.
	EXPECT_TRUE(all_zero_report(req));
}

// Each counter is rounded up by itself and the total adds the rounded parts: 1 byte read and 4097
// written are 1 + 2 = 3 blocks, though 4098 bytes would fit in 2. Shares are of the same volume's
// total, hence 3333 and 6666.
TEST_F(StatsFigures, BlocksAndErrorsOfEachVolume)
{
	zuq_core_t core = c->cores[0];
	zuq_core_stats_core_block_update(core, 0, ZUQ_READ, 1);
	zuq_core_stats_core_block_update(core, 0, ZUQ_WRITE, 4097);
	zuq_core_stats_cache_block_update(core, 0, ZUQ_WRITE, 3 * 4096);
	zuq_core_stats_vol_block_update(core, 0, ZUQ_READ, 4096);
	zuq_core_stats_vol_block_update(core, 0, ZUQ_READ, 1);
	zuq_core_stats_core_error_update(core, ZUQ_READ);
	zuq_core_stats_cache_error_update(core, ZUQ_WRITE);
	zuq_core_stats_cache_error_update(core, ZUQ_WRITE);
	zuq_core_stats_cache_error_update(core, ZUQ_READ);

	zuq_stats_blocks b;
	zuq_stats_errors e;
	ASSERT_EQ(zuq_stats_collect_core(core, nullptr, nullptr, &b, &e), 0);
	EXPECT_EQ(b.core_volume_rd, (zuq_stat{1, 3333}));
	EXPECT_EQ(b.core_volume_wr, (zuq_stat{2, 6666}));
	EXPECT_EQ(b.core_volume_total, (zuq_stat{3, 10000}));
	EXPECT_EQ(b.cache_volume_rd, (zuq_stat{0, 0}));
	EXPECT_EQ(b.cache_volume_wr, (zuq_stat{3, 10000}));
	EXPECT_EQ(b.cache_volume_total, (zuq_stat{3, 10000}));
	/* 4097 bytes in one counter: two blocks. */
	EXPECT_EQ(b.volume_rd, (zuq_stat{2, 10000}));
	EXPECT_EQ(b.volume_wr, (zuq_stat{0, 0}));
	// Errors are plain counts, not turned into blocks. Each volume's shares are of its own errors,
	// and the overall total is 1 + 3 = 4.
	EXPECT_EQ(e.core_volume_rd, (zuq_stat{1, 10000}));
	EXPECT_EQ(e.core_volume_wr, (zuq_stat{0, 0}));
	EXPECT_EQ(e.core_volume_total, (zuq_stat{1, 10000}));
	EXPECT_EQ(e.cache_volume_rd, (zuq_stat{1, 3333}));
	EXPECT_EQ(e.cache_volume_wr, (zuq_stat{2, 6666}));
	EXPECT_EQ(e.cache_volume_total, (zuq_stat{3, 10000}));
	EXPECT_EQ(e.total, (zuq_stat{4, 10000}));
}

/* The lines and the requests move while a report reads them: a dirty count
 * read after its occupancy, or misses read after their total, may be the
 * larger, and must not wrap into a huge figure. */
TEST_F(StatsFigures, PartsReadAfterTheirWholeDoNotWrap)
{
	zuq_core_t core = c->cores[0];
	// One more dirty line than cached ones: unsigned, 10 - 11 would come out as 2^64 - 1 clean
	// lines instead of 0.
	set_lines(core, 0, 10, 11);
	env_atomic64_set(&reqs(core, ZUQ_READ).total, 3);
	// Likewise 3 requests with 4 full misses, which would make the hits wrap.
	env_atomic64_set(&reqs(core, ZUQ_READ).full_miss, 4);

	zuq_stats_usage usage;
	zuq_stats_requests req;
	ASSERT_EQ(zuq_stats_collect_core(core, &usage, &req, nullptr, nullptr), 0);
	EXPECT_EQ(usage.clean.value, 0u);
	EXPECT_EQ(req.rd_hits.value, 0u);
	ASSERT_EQ(zuq_stats_collect_cache(c->cache, &usage, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(usage.clean.value, 0u);
	ASSERT_EQ(zuq_stats_collect_part_core(core, 0, &usage, nullptr, nullptr), 0);
	EXPECT_EQ(usage.clean.value, 0u);
	// Put back by hand, as the fixture's destructor restores the line counts but not the request
	// counters.
	env_atomic64_set(&reqs(core, ZUQ_READ).total, 0);
	env_atomic64_set(&reqs(core, ZUQ_READ).full_miss, 0);
}

TEST_F(StatsFigures, CacheReportsSumOpenedCoresOnly)
{
	// The first core gets one read hit, the second three write misses, so in the cache's report
	// they are 2500 and 7500 of four requests.
	zuq_core_stats_request_update(c->cores[0], 0, ZUQ_READ, 1, 1);
	zuq_core_stats_vol_block_update(c->cores[0], 0, ZUQ_READ, 4096);
	zuq_core_stats_core_error_update(c->cores[0], ZUQ_READ);
	for (int i = 0; i < 3; i++)
		zuq_core_stats_request_update(c->cores[1], 0, ZUQ_WRITE, 0, 1);
	zuq_core_stats_vol_block_update(c->cores[1], 0, ZUQ_WRITE, 3 * 4096);
	set_lines(c->cores[1], 0, 5, 0);

	zuq_stats_requests req;
	zuq_stats_blocks blocks;
	zuq_stats_errors errors;
	ASSERT_EQ(zuq_stats_collect_cache(c->cache, nullptr, &req, &blocks, &errors), 0);
	EXPECT_EQ(req.total.value, 4u);
	EXPECT_EQ(req.rd_hits, (zuq_stat{1, 2500}));
	EXPECT_EQ(req.wr_full_misses, (zuq_stat{3, 7500}));
	EXPECT_EQ(blocks.volume_total.value, 4u);
	EXPECT_EQ(errors.total.value, 1u);

	/* Its volume closed, the second core's traffic leaves the request,
	 * block and class figures, its lines stay in the usage figures. */
	c->cores[1]->opened = false;
	zuq_stats_usage usage;
	ASSERT_EQ(zuq_stats_collect_cache(c->cache, &usage, &req, &blocks, &errors), 0);
	// The closed core leaves the denominator as well, so the one remaining request is the whole,
	// 10000.
	EXPECT_EQ(req.total, (zuq_stat{1, 10000}));
	EXPECT_EQ(req.wr_full_misses, (zuq_stat{0, 0}));
	EXPECT_EQ(blocks.volume_total.value, 1u);
	EXPECT_EQ(errors.total.value, 1u);
	EXPECT_EQ(usage.occupancy.value, 5u);
	zuq_stats_usage part;
	ASSERT_EQ(zuq_stats_collect_part_cache(c->cache, 0, &part, &req, nullptr), 0);
	// The class report skips a closed core's lines too: 0 here, while the cache's usage above
	// still shows 5.
	EXPECT_EQ(part.occupancy.value, 0u);
	EXPECT_EQ(req.total.value, 1u);

	/* All cores closed: zero requests, blocks and errors; usage stays. */
	c->cores[0]->opened = false;
	// With no core left to sum, the call still succeeds and writes zeros, leaving no old figures
	// in the reports.
	ASSERT_EQ(zuq_stats_collect_cache(c->cache, &usage, &req, &blocks, &errors), 0);
	EXPECT_TRUE(all_zero_report(req));
	EXPECT_TRUE(all_zero_report(blocks));
	EXPECT_TRUE(all_zero_report(errors));
	EXPECT_EQ(usage.occupancy.value, 5u);
}

/* ---- what a host may pass ---- */

TEST_F(StatsFigures, NullReportsAreLeftOut)
{
	zuq_core_t core = c->cores[0];
	zuq_core_stats_request_update(core, 0, ZUQ_READ, 0, 1);
	zuq_core_stats_vol_block_update(core, 0, ZUQ_READ, 4096);
	zuq_core_stats_core_error_update(core, ZUQ_READ);

	// The reference for every combination below. Nothing updates the counters in between, so later
	// calls must give the same bytes.
	zuq_stats_usage u_all;
	zuq_stats_requests r_all;
	zuq_stats_blocks b_all;
	zuq_stats_errors e_all;
	ASSERT_EQ(zuq_stats_collect_core(core, &u_all, &r_all, &b_all, &e_all), 0);

	// One bit per report: 1 usage, 2 requests, 4 blocks, 8 errors. Mask 5, for instance, asks for
	// usage and blocks, and the other two must keep their 0xa5 bytes.
	for (unsigned mask = 0; mask < 16; mask++) {
		SCOPED_TRACE(mask);
		auto u = filled<zuq_stats_usage>(0xa5);
		auto r = filled<zuq_stats_requests>(0xa5);
		auto b = filled<zuq_stats_blocks>(0xa5);
		auto e = filled<zuq_stats_errors>(0xa5);
		EXPECT_EQ(zuq_stats_collect_core(core, mask & 1 ? &u : nullptr,
		                                 mask & 2 ? &r : nullptr, mask & 4 ? &b : nullptr,
		                                 mask & 8 ? &e : nullptr),
		          0);
		EXPECT_TRUE(mask & 1 ? u == u_all : all_bytes(u, 0xa5));
		EXPECT_TRUE(mask & 2 ? r == r_all : all_bytes(r, 0xa5));
		EXPECT_TRUE(mask & 4 ? b == b_all : all_bytes(b, 0xa5));
		EXPECT_TRUE(mask & 8 ? e == e_all : all_bytes(e, 0xa5));
	}
	// Asking for nothing at all is a success for each of the four calls, not an error.
	EXPECT_EQ(zuq_stats_collect_core(core, nullptr, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(zuq_stats_collect_cache(c->cache, nullptr, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(zuq_stats_collect_part_core(core, 0, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(zuq_stats_collect_part_cache(c->cache, 0, nullptr, nullptr, nullptr), 0);
}

/* Refusals before any snapshot leave the reports as passed; a class that
 * is not configured fails its snapshot and leaves them zeroed. */
TEST_F(StatsFigures, RefusalsAndTheReportsTheyLeave)
{
	zuq_core_t core = c->cores[0];
	// result is the expected return value; zeroed tells whether the reports come back as zeros or
	// keep the pattern they were passed with.
	struct refusal {
		const char *name;
		zuq_part_id_t part;
		bool standby;
		int result;
		bool zeroed;
	} cases[] = {
	        {"class 33", 33, false, -ZUQ_ERR_INVAL, false},
	        {"class 0xffff", 0xffff, false, -ZUQ_ERR_INVAL, false},
	        {"class 32, not configured", 32, false, -ZUQ_ERR_IO_CLASS_NOT_EXIST, true},
	        {"class 1, not configured", 1, false, -ZUQ_ERR_IO_CLASS_NOT_EXIST, true},
	        {"standby", 0, true, -ZUQ_ERR_CACHE_STANDBY, false},
	        {"standby, class 33", 33, true, -ZUQ_ERR_CACHE_STANDBY, false},
	};
	// Standby with class 33 gives the standby error, so these calls look at the state before the
	// class. The class snapshot of a core, by contrast, checks the class first.
	for (const refusal &k : cases) {
		SCOPED_TRACE(k.name);
		if (k.standby)
			c->cache->cache_state |= 1ul << zuq_cache_state_standby;
		// The core and the cache variant must refuse alike, with the same code and the same effect
		// on the reports.
		for (int of_cache = 0; of_cache < 2; of_cache++) {
			auto u = filled<zuq_stats_usage>(0xa5);
			auto r = filled<zuq_stats_requests>(0xa5);
			auto b = filled<zuq_stats_blocks>(0xa5);
			int result =
			        of_cache
			                ? zuq_stats_collect_part_cache(c->cache, k.part, &u, &r, &b)
			                : zuq_stats_collect_part_core(core, k.part, &u, &r, &b);
			EXPECT_EQ(result, k.result) << (of_cache ? "cache" : "core");
			EXPECT_TRUE(k.zeroed ? all_zero_report(u) : all_bytes(u, 0xa5));
			EXPECT_TRUE(k.zeroed ? all_zero_report(r) : all_bytes(r, 0xa5));
			EXPECT_TRUE(k.zeroed ? all_zero_report(b) : all_bytes(b, 0xa5));
		}
		// The reports of a whole core or cache take no class, so standby is the only refusal of
		// this table that applies to them.
		if (k.standby) {
			auto u = filled<zuq_stats_usage>(0xa5);
			auto e = filled<zuq_stats_errors>(0xa5);
			EXPECT_EQ(zuq_stats_collect_core(core, &u, nullptr, nullptr, &e),
			          -ZUQ_ERR_CACHE_STANDBY);
			EXPECT_EQ(zuq_stats_collect_cache(c->cache, &u, nullptr, nullptr, &e),
			          -ZUQ_ERR_CACHE_STANDBY);
			EXPECT_TRUE(all_bytes(u, 0xa5));
			EXPECT_TRUE(all_bytes(e, 0xa5));
		}
		// Cleared after each case, so that the state does not carry over into the next one.
		c->cache->cache_state &= ~(1ul << zuq_cache_state_standby);
	}
}

// All reports are null as well, so asking for nothing does not excuse a null handle. The empty
// pattern accepts any output; only the death counts.
TEST(StatsFatal, NullCoreOrCacheIsFatal)
{
	// Set here because this test has no fixture that would do it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(zuq_stats_collect_core(nullptr, nullptr, nullptr, nullptr, nullptr), "");
	EXPECT_DEATH(zuq_stats_collect_cache(nullptr, nullptr, nullptr, nullptr, nullptr), "");
	EXPECT_DEATH(zuq_stats_collect_part_core(nullptr, 0, nullptr, nullptr, nullptr), "");
	EXPECT_DEATH(zuq_stats_collect_part_cache(nullptr, 0, nullptr, nullptr, nullptr), "");
}

} // namespace
