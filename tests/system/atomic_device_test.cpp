/* A cache on an atomic device: the atomic RAM disk keeps beside every
 * sector the record the cache gives for it when the sector is written.
 * Attach tests the device's discard and clears its data area, cores get
 * sequence numbers for their records, host I/O keeps data and records
 * right, and invalidated sectors are cleared on the device. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_io_class.h"
#include "zuq/zuq_metadata.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;
using cache_bdev::ram_op;

constexpr uint32_t line = 4096;

void settle(attached_cache &c)
{
	while (zuq_refcnt_split_count(&c.cache->refcnt.metadata))
		std::this_thread::yield();
}

zuq_atomic_metadata record(const cache_bdev::ram_disk &disk, uint64_t sector)
{
	uint64_t w = disk.sector_meta(sector, 1)[0];
	zuq_atomic_metadata e;
	memcpy(&e, &w, sizeof(e));
	return e;
}

/* Every sector of every cache line: its record on the device says what the
 * metadata in memory says - valid sectors name their core and core line
 * and are dirty when they are; the others hold no valid record. */
::testing::AssertionResult records_match(attached_cache &c)
{
	zuq_cache_t cache = c.cache;
	const uint64_t base = cache->device->metadata_offset / 512;
	const uint32_t sectors = line / 512;
	uint64_t valid = 0;

	for (zuq_cache_line_t l = 0; l < cache->device->collision_table_entries; l++) {
		zuq_core_id_t core_id;
		uint64_t core_line;
		zuq_metadata_get_core_info(cache, l, &core_id, &core_line);
		std::vector<uint64_t> words =
		        c.cache_disk->sector_meta(base + l * sectors, sectors);
		for (uint32_t s = 0; s < sectors; s++) {
			zuq_atomic_metadata e;
			memcpy(&e, &words[s], sizeof(e));
			bool is_valid =
			        core_id < ZUQ_CORE_MAX && metadata_test_valid_one(cache, l, s);
			if (!is_valid) {
				if (e.valid)
					return ::testing::AssertionFailure()
					       << "line " << l << " sector " << s
					       << ": a valid record";
				continue;
			}
			valid++;
			/* A line cleaned since its write keeps a dirty record: recovery
			 * would clean it once more, from data the core already has. */
			if (!e.valid || e.core_seq_no != cache->core[core_id].conf_meta->seq_no ||
			    e.core_line != core_line ||
			    (metadata_test_dirty_one(cache, l, s) && !e.dirty))
				return ::testing::AssertionFailure()
				       << "line " << l << " sector " << s << ": record ("
				       << e.core_line << ", " << e.core_seq_no << ", " << e.valid
				       << ", " << e.dirty << "), metadata (" << core_line
				       << ", core " << core_id << ")";
		}
	}
	if (!valid)
		return ::testing::AssertionFailure() << "no valid sector at all";
	return ::testing::AssertionSuccess() << valid << " valid sectors";
}

/* ---- attach ---- */

struct attach_case {
	const char *name;
	bool atomic, discard_zeroes, perform_test, discard_on_start;
	bool feature_discard_zeroes; /* what attach concludes */
	ram_op data_area;            /* what clears the data area, or flush: nothing */
	bool test_discard;           /* the self-test discards its page */
};

std::ostream &operator<<(std::ostream &os, const attach_case &c)
{
	return os << c.name;
}

class AtomicAttach : public ::testing::TestWithParam<attach_case>
{
};

TEST_P(AtomicAttach, TestsTheDiscardAndClearsTheDataArea)
{
	const attach_case &k = GetParam();
	attached_cache_options o;
	o.atomic = k.atomic;
	o.discard_zeroes = k.discard_zeroes;
	o.perform_test = k.perform_test;
	o.discard_on_start = k.discard_on_start;
	o.attach = false;
	attached_cache c(o);
	c.cache_disk->set_logging(true);
	ASSERT_EQ(c.attach(), 0);
	ASSERT_TRUE(zuq_cache_is_running(c.cache));
	EXPECT_EQ(zuq_volume_is_atomic(&c.cache->device->volume), k.atomic);
	EXPECT_EQ(c.cache->device->volume.features.discard_zeroes, k.feature_discard_zeroes);

	const uint64_t data = c.cache->device->metadata_offset;
	const uint64_t reserved = zuq_metadata_get_reserved_lba(c.cache);
	int test_discards = 0, clears = 0, flushes_after = 0;
	ram_op clear_op = ram_op::flush;
	bool cleared = false;
	for (const auto &r : c.cache_disk->log()) {
		if (r.op == ram_op::discard && r.addr == reserved)
			test_discards++;
		if ((r.op == ram_op::discard || r.op == ram_op::write_zeroes) && r.addr >= data) {
			EXPECT_EQ(r.addr + r.bytes, c.cache_ram.size) << "to the end of the device";
			clears++;
			clear_op = r.op;
			cleared = true;
		}
		if (r.op == ram_op::flush && cleared)
			flushes_after++;
	}
	EXPECT_EQ(test_discards, k.test_discard ? 1 : 0);
	EXPECT_EQ(clears, k.data_area == ram_op::flush ? 0 : 1);
	EXPECT_EQ(clear_op, k.data_area);
	if (k.data_area == ram_op::write_zeroes) {
		EXPECT_GT(flushes_after, 0) << "the zeroes are flushed";
	}
}

INSTANTIATE_TEST_SUITE_P(
        Table, AtomicAttach,
        ::testing::Values(attach_case{"atomic_discard_zeroes", true, true, true, true, true,
                                      ram_op::discard, true},
                          attach_case{"atomic_discard_keeps_is_zeroed", true, false, true, true,
                                      false, ram_op::write_zeroes, true},
                          attach_case{"atomic_discard_keeps_without_clear", true, false, true,
                                      false, false, ram_op::flush, true},
                          attach_case{"atomic_untested_is_taken_to_zero", true, false, false, true,
                                      true, ram_op::discard, false},
                          attach_case{"plain_tested_never_discards_in_the_test", false, false, true,
                                      true, true, ram_op::discard, false}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(AtomicCores, CoresOfAnAtomicCacheGetSequenceNumbers)
{
	for (bool atomic : {true, false}) {
		SCOPED_TRACE(atomic ? "atomic" : "plain");
		attached_cache_options o;
		o.atomic = atomic;
		o.cores = 3;
		o.core_size = 1 << 20;
		attached_cache c(o);
		ASSERT_EQ(c.cores.size(), 3u);
		for (unsigned i = 0; i < 3; i++)
			EXPECT_EQ(c.cores[i]->conf_meta->seq_no,
			          atomic ? i + 1 : ZUQ_SEQ_NO_INVALID);
		EXPECT_EQ(c.cache->conf_meta->curr_core_seq_no, atomic ? 3 : 0);
	}
}

/* ---- host I/O ---- */

struct io_case {
	const char *name;
	zuq_cache_mode_t mode;
	bool discard_zeroes;
};

std::ostream &operator<<(std::ostream &os, const io_case &c)
{
	return os << c.name;
}

class AtomicIo : public ::testing::TestWithParam<io_case>
{
      protected:
	attached_cache_options options(int cores, int queues) const
	{
		attached_cache_options o;
		o.atomic = true;
		o.discard_zeroes = GetParam().discard_zeroes;
		o.perform_test = true;
		o.cache_mode = GetParam().mode;
		o.threads = true;
		o.io_queues = queues;
		o.cores = cores;
		o.core_size = 4ull << 20;
		return o;
	}
};

/* Random writes and reads on several threads over two cores, checked
 * against a model of stamped sectors; then the device's records against
 * the metadata, and the data read back once more. */
TEST_P(AtomicIo, DataAndRecordsFollowTheModel)
{
	constexpr int threads = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	constexpr int ops = 100;
#else
	constexpr int ops = 400;
#endif
	attached_cache c(options(2, threads));
	ASSERT_EQ(c.cores.size(), 2u);
	const uint64_t core_size = c.opts.core_size;
	const uint64_t chunk = 16 * line;
	std::vector<std::vector<uint64_t>> gen(2, std::vector<uint64_t>(core_size / 512, 0));
	for (int k = 0; k < 2; k++)
		c.stamp_core(k, core_size);

	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};
	auto worker = [&](int t) {
		std::mt19937_64 rng(500 + t);
		host_buffer buf(c.ctx, chunk);
		std::vector<uint8_t> bytes(chunk);
		const uint64_t chunks = core_size / chunk;
		for (int i = 0; i < ops && !failures.load(); i++) {
			int k = rng() % 2;
			/* Each thread owns the chunks equal to it modulo threads. */
			uint64_t base = ((rng() % (chunks / threads)) * threads + t) * chunk;
			uint32_t first = rng() % (chunk / 512);
			uint32_t count = 1 + rng() % (chunk / 512 - first);
			uint64_t addr = base + first * 512;
			uint32_t len = count * 512;
			if (rng() % 2) {
				uint64_t g = next_gen.fetch_add(1);
				stamp_sectors(bytes.data(), addr, len, g);
				buf.fill(bytes.data(), len);
				if (host_io_sync(c.front(k), c.queue(t), ZUQ_WRITE, addr, len,
				                 buf.data)) {
					failures++;
					return;
				}
				for (uint32_t s = 0; s < count; s++)
					gen[k][addr / 512 + s] = g;
				continue;
			}
			if (host_io_sync(c.front(k), c.queue(t), ZUQ_READ, addr, len, buf.data)) {
				failures++;
				return;
			}
			std::vector<uint8_t> got = buf.contents(len);
			for (uint32_t s = 0; s < count; s++) {
				uint64_t a = addr + s * 512;
				if (sector_generation(got.data() + s * 512, a) !=
				    (int64_t)gen[k][a / 512]) {
					ADD_FAILURE() << "core " << k << " sector " << a;
					failures++;
					return;
				}
			}
		}
	};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);
	settle(c);

	EXPECT_TRUE(records_match(c));

	host_buffer whole(c.ctx, chunk);
	for (int k = 0; k < 2; k++) {
		for (uint64_t a = 0; a < core_size; a += chunk) {
			ASSERT_EQ(host_io_sync(c.front(k), c.queue(0), ZUQ_READ, a, chunk,
			                       whole.data),
			          0);
			std::vector<uint8_t> got = whole.contents(chunk);
			for (uint32_t s = 0; s < chunk / 512; s++) {
				uint64_t sa = a + s * 512;
				ASSERT_EQ(sector_generation(got.data() + s * 512, sa),
				          (int64_t)gen[k][sa / 512])
				        << "core " << k << " sector " << sa;
			}
		}
	}
	ASSERT_EQ(c.stop(), 0);
}

/* Lines cached, then dropped by a discard from the host: their sectors are
 * cleared on the device, data and records, by a discard where it zeroes and
 * by a write of zeroes where it does not. */
TEST_P(AtomicIo, InvalidatedSectorsAreClearedOnTheDevice)
{
	attached_cache c(options(1, 1));
	ASSERT_EQ(c.cores.size(), 1u);
	host_buffer buf(c.ctx, 8 * line);
	std::vector<uint8_t> bytes(8 * line);
	stamp_sectors(bytes.data(), 0, 8 * line, 1);
	buf.fill(bytes.data(), 8 * line);
	ASSERT_EQ(host_io_sync(c.front(), c.queue(), ZUQ_WRITE, 0, 8 * line, buf.data), 0);
	settle(c);
	ASSERT_TRUE(records_match(c));

	/* Where lines 1..3 and sectors 0..3 of line 4 lie on the device. */
	const uint64_t base = c.cache->device->metadata_offset;
	std::vector<uint64_t> at;
	for (uint64_t core_line = 1; core_line <= 4; core_line++) {
		for (zuq_cache_line_t l = 0; l < c.cache->device->collision_table_entries; l++) {
			zuq_core_id_t id;
			uint64_t cl;
			zuq_metadata_get_core_info(c.cache, l, &id, &cl);
			if (id == zuq_core_get_id(c.cores[0]) && cl == core_line)
				at.push_back(base + uint64_t(l) * line);
		}
	}
	ASSERT_EQ(at.size(), 4u);
	ASSERT_FALSE(all_zero(c.cache_disk->raw(at[0], line).data(), line));

	c.cache_disk->set_logging(true);
	ASSERT_EQ(host_discard_sync(c.front(), c.queue(), line, 3 * line + 2048), 0);
	settle(c);

	const ram_op expected = GetParam().discard_zeroes ? ram_op::discard : ram_op::write_zeroes;
	int clears = 0;
	for (const auto &r : c.cache_disk->log())
		clears += r.op == expected && r.addr >= base;
	EXPECT_GT(clears, 0);
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(all_zero(c.cache_disk->raw(at[i], line).data(), line)) << i;
		for (uint64_t s = 0; s < line / 512; s++)
			EXPECT_EQ(record(*c.cache_disk, at[i] / 512 + s).valid, 0u) << i;
	}
	EXPECT_TRUE(all_zero(c.cache_disk->raw(at[3], 2048).data(), 2048));
	EXPECT_FALSE(all_zero(c.cache_disk->raw(at[3] + 2048, 2048).data(), 2048));
	EXPECT_TRUE(records_match(c));
	ASSERT_EQ(c.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicIo,
                         ::testing::Values(io_case{"wt", zuq_cache_mode_wt, true},
                                           io_case{"wb", zuq_cache_mode_wb, true},
                                           io_case{"wt_zeroed", zuq_cache_mode_wt, false},
                                           io_case{"wb_zeroed", zuq_cache_mode_wb, false}),
                         [](const auto &info) { return std::string(info.param.name); });

/* The options of a cache that loads disk, written by a cache of options o:
 * its cores come back from the device. */
attached_cache_options loading(attached_cache_options o, std::shared_ptr<cache_bdev::ram_disk> disk,
                               bool cleaner = false)
{
	o.cores = 0;
	o.attach = false;
	o.cleaner = cleaner;
	o.disk = std::move(disk);
	return o;
}

/* ---- recovery ---- */

/* Power cuts of an atomic device during write-back: the load rebuilds the
 * lines from the records written with their sectors, and every write
 * acknowledged before the last flush reads back (a later one may or may
 * not). The seed is printed; ATOMIC_SEED replays one. */
TEST(AtomicRecovery, AfterAPowerCutEveryFlushedWriteReadsBack)
{
	constexpr uint64_t core_size = 2ull << 20;
	constexpr uint32_t chunk = 16 * 1024;
	uint64_t seed = getenv("ATOMIC_SEED") ? strtoull(getenv("ATOMIC_SEED"), nullptr, 0)
	                                      : std::random_device{}();

	for (int cut = 0; cut < 3; cut++) {
		uint64_t s = seed + cut;
		/* The cut's number sets the discard mode and the generations. */
		SCOPED_TRACE("ATOMIC_SEED=" + std::to_string(seed) + ", cut " +
		             std::to_string(cut));
		std::mt19937_64 rng(s);
		attached_cache_options o;
		o.atomic = true;
		o.volatile_cache = true;
		o.perform_test = true;
		o.discard_zeroes = cut % 2;
		o.cache_mode = zuq_cache_mode_wb;
		o.threads = true;
		o.cores = 2;
		o.core_size = core_size;
		o.name = "atomic-cut";
		attached_cache a(o);
		ASSERT_EQ(a.cores.size(), 2u);
		std::vector<std::vector<uint64_t>> acked(2, std::vector<uint64_t>(core_size / 512));
		std::vector<std::vector<uint64_t>> durable = acked;
		for (int k = 0; k < 2; k++)
			a.stamp_core(k, core_size);
		ASSERT_EQ(host_flush_sync(a.front(0), a.queue()), 0);

		host_buffer buf(a.ctx, chunk);
		std::vector<uint8_t> bytes(chunk);
		int ops = 50 + (int)(rng() % 250);
		for (int i = 0; i < ops; i++) {
			int k = (int)(rng() % 2);
			if (rng() % 16 == 0) {
				ASSERT_EQ(host_flush_sync(a.front(k), a.queue()), 0);
				durable = acked;
				continue;
			}
			uint32_t sectors = 1 + (uint32_t)(rng() % (chunk / 512));
			uint64_t addr = (rng() % (core_size / 512 - sectors)) * 512;
			uint64_t g = uint64_t(cut) * 1000 + i + 1;
			stamp_sectors(bytes.data(), addr, sectors * 512, g);
			buf.fill(bytes.data(), sectors * 512);
			ASSERT_EQ(host_io_sync(a.front(k), a.queue(), ZUQ_WRITE, addr,
			                       sectors * 512, buf.data),
			          0);
			for (uint32_t n = 0; n < sectors; n++)
				acked[k][addr / 512 + n] = g;
		}
		settle(a);
		a.cache_disk->power_cut();

		attached_cache_options ob = loading(o, a.cache_disk, o.cleaner);
		attached_cache b(ob);
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), 2u);
		host_buffer whole(b.ctx, chunk);
		for (int k = 0; k < 2; k++) {
			for (uint64_t at = 0; at < core_size; at += chunk) {
				ASSERT_EQ(host_io_sync(b.front(k), b.queue(), ZUQ_READ, at, chunk,
				                       whole.data),
				          0);
				std::vector<uint8_t> got = whole.contents(chunk);
				for (uint32_t n = 0; n < chunk / 512; n++) {
					uint64_t sa = at + n * 512;
					int64_t g = sector_generation(got.data() + n * 512, sa);
					ASSERT_GE(g, (int64_t)durable[k][sa / 512])
					        << "core " << k << " sector " << sa;
					ASSERT_LE(g, (int64_t)acked[k][sa / 512])
					        << "core " << k << " sector " << sa;
				}
			}
		}
		ASSERT_EQ(b.stop(), 0);
	}
}

/* How a cleaned line of core line X is given up before X is written again
 * past the cache and flushed. */
enum class give_up { by_reads, by_writes, by_purge };

class AtomicStaleRecord : public ::testing::TestWithParam<give_up>
{
};

/* The records a cleaned line leaves on the device still say "dirty, X":
 * whoever takes the line over, or drops it, must not let a crash bring that
 * copy back over the core's newer one. */
TEST_P(AtomicStaleRecord, AGivenUpLineDoesNotComeBackAfterACrash)
{
	const uint64_t core_size = 64ull << 20;
	attached_cache_options o;
	o.atomic = true;
	o.perform_test = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	o.name = unique_name("atomic-stale");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	a.stamp_core(0, core_size);
	host_buffer buf(a.ctx, line);
	std::vector<uint8_t> bytes(line);
	auto write_x = [&](uint64_t gen) {
		stamp_sectors(bytes.data(), 0, line, gen);
		buf.fill(bytes.data(), line);
		return host_io_sync(a.front(), a.queue(), ZUQ_WRITE, 0, line, buf.data);
	};

	ASSERT_EQ(write_x(1), 0);
	ASSERT_TRUE(a.drain_dirty());

	/* Every line taken over through the last sector of other core lines
	 * (not sequential), so X's line gets a new owner for one sector. */
	const uint32_t lines = a.cache->device->collision_table_entries;
	const uint32_t others = lines + 64;
	ASSERT_LT(uint64_t(others + 1) * 2 * line, core_size);
	auto other = [](uint32_t i) { return uint64_t(i) * 2 * line + line - 512; };
	std::vector<uint8_t> last(512);
	if (GetParam() == give_up::by_purge) {
		mngt_result r;
		a.lock();
		zuq_mngt_cache_purge(a.cache, mngt_result::end, &r);
		a.wait(r);
		zuq_mngt_cache_unlock(a.cache);
		ASSERT_EQ(r.error.load(), 0);
	} else {
		const bool writes = GetParam() == give_up::by_writes;
		for (uint32_t i = 1; i <= others; i++) {
			if (writes) {
				stamp_sectors(last.data(), other(i), 512, 100 + i);
				buf.fill(last.data(), 512);
			}
			ASSERT_EQ(host_io_sync(a.front(), a.queue(), writes ? ZUQ_WRITE : ZUQ_READ,
			                       other(i), 512, buf.data),
			          0);
			/* Clean lines to take over. */
			if (writes && i % 256 == 0) {
				ASSERT_TRUE(a.drain_dirty());
			}
		}
	}

	a.lock();
	ASSERT_EQ(zuq_mngt_cache_set_mode(a.cache, zuq_cache_mode_pt), 0);
	zuq_mngt_cache_unlock(a.cache);
	ASSERT_EQ(write_x(2), 0);
	ASSERT_EQ(host_flush_sync(a.front(), a.queue()), 0);
	settle(a);
	a.cache_disk->power_cut();

	attached_cache_options ob = loading(o, a.cache_disk);
	attached_cache b(ob);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), 1u);
	host_buffer got(b.ctx, line);
	ASSERT_EQ(host_io_sync(b.front(), b.queue(), ZUQ_READ, 0, line, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(line).data(), 0, line, 2))
	        << "the recovered cache serves a copy given up before the cut";
	if (GetParam() == give_up::by_writes) {
		int lost = 0;
		for (uint32_t i = 1; i <= others; i++) {
			ASSERT_EQ(host_io_sync(b.front(), b.queue(), ZUQ_READ, other(i), 512,
			                       got.data),
			          0);
			lost += sector_generation(got.contents(512).data(), other(i)) !=
			        int64_t(100 + i);
		}
		EXPECT_EQ(lost, 0) << "flushed writes the recovery lost";
	}
	ASSERT_EQ(b.stop(), 0);
	EXPECT_TRUE(sectors_are(a.core_disk().raw(0, line).data(), 0, line, 2))
	        << "the core once the recovered cache stopped";
}

std::string give_up_name(const ::testing::TestParamInfo<give_up> &info)
{
	static const char *const names[] = {"by_reads", "by_writes", "by_purge"};
	return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicStaleRecord,
                         ::testing::Values(give_up::by_reads, give_up::by_writes,
                                           give_up::by_purge),
                         give_up_name);

/* A purge whose clearing of the device fails reports it and drops the
 * lines (they are clean, the core has their data), but their records may
 * still say "dirty" on the device: the cache stops serving, so nothing newer
 * reaches the core past it, and a crash brings back only what was written
 * last. */
TEST(AtomicPurge, AFailedClearStopsTheCacheAndACrashKeepsTheLastWrite)
{
	attached_cache_options o;
	o.atomic = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 1;
	o.cleaner = true;
	o.name = unique_name("atomic-purge");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	host_buffer buf(a.ctx, line);
	std::vector<uint8_t> bytes(line);
	auto write_x = [&](uint64_t gen) {
		stamp_sectors(bytes.data(), 0, line, gen);
		buf.fill(bytes.data(), line);
		return host_io_sync(a.front(), a.queue(), ZUQ_WRITE, 0, line, buf.data);
	};
	ASSERT_EQ(write_x(1), 0);
	ASSERT_TRUE(a.drain_dirty());

	a.cache_disk->fail_range(ram_op::write_zeroes, 0, UINT64_MAX);
	a.cache_disk->fail_range(ram_op::discard, 0, UINT64_MAX);
	mngt_result r;
	a.lock();
	zuq_mngt_cache_purge(a.cache, mngt_result::end, &r);
	a.wait(r);
	zuq_mngt_cache_unlock(a.cache);
	EXPECT_NE(r.error.load(), 0);
	a.cache_disk->clear_faults();

	zuq_cache_info info;
	ASSERT_EQ(zuq_cache_get_info(a.cache, &info), 0);
	EXPECT_EQ(info.occupancy, 0u);
	EXPECT_EQ(write_x(2), -ZUQ_ERR_CACHE_NOT_AVAIL);
	EXPECT_TRUE(sectors_are(a.core_disk().raw(0, line).data(), 0, line, 1));
	settle(a);
	a.cache_disk->power_cut();

	attached_cache_options ob = loading(o, a.cache_disk);
	attached_cache b(ob);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), 1u);
	host_buffer got(b.ctx, line);
	ASSERT_EQ(host_io_sync(b.front(), b.queue(), ZUQ_READ, 0, line, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(line).data(), 0, line, 1));
	ASSERT_EQ(b.stop(), 0);
	EXPECT_TRUE(sectors_are(a.core_disk().raw(0, line).data(), 0, line, 1));
}

/* Unclassified I/O may take 1% of the cache: its class fills after a few
 * lines. */
int limit_unclassified(attached_cache &a)
{
	zuq_mngt_io_classes_config cfg;
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
	cfg.config[0] = {0, 1, "unclassified", zuq_cache_mode_max, 255};
	a.lock();
	int error = zuq_mngt_cache_io_classes_configure(a.cache, &cfg);
	zuq_mngt_cache_unlock(a.cache);
	return error;
}

/* A full partition whose one clean line is X's: a two-line write evicts
 * it, finds no second clean line, and gives it back unwritten. X is cached
 * again on another line and flushed: after a cut the device still comes
 * up, with X's last data. */
TEST(AtomicGivenUpLine, ALineGivenBackByAFailedMappingDoesNotNameItsOldLineAfterACrash)
{
	const uint64_t core_size = 16ull << 20;
	attached_cache_options o;
	o.atomic = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	o.name = unique_name("atomic-given-up");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	ASSERT_EQ(limit_unclassified(a), 0);
	const uint32_t limit = zuq_user_part_get_max_size(a.cache, &a.cache->user_parts[0]);
	ASSERT_GT(limit, 4u);
	host_buffer buf(a.ctx, 2 * line);
	std::vector<uint8_t> bytes(2 * line);
	auto write = [&](uint64_t addr, uint32_t len, uint64_t gen) {
		stamp_sectors(bytes.data(), addr, len, gen);
		buf.fill(bytes.data(), len);
		return host_io_sync(a.front(), a.queue(), ZUQ_WRITE, addr, len, buf.data);
	};

	ASSERT_EQ(write(0, line, 1), 0);
	ASSERT_TRUE(a.drain_dirty());
	for (uint32_t l = 1; l < limit; l++)
		ASSERT_EQ(write(l * line, line, 1), 0);
	/* Full, X's line the only clean one. */
	ASSERT_EQ(write(uint64_t(limit + 10) * line, 2 * line, 1), 0);
	ASSERT_TRUE(a.drain_dirty());
	ASSERT_EQ(write(0, line, 2), 0);
	ASSERT_EQ(host_flush_sync(a.front(), a.queue()), 0);
	settle(a);
	a.cache_disk->power_cut();

	attached_cache_options ob = loading(o, a.cache_disk);
	attached_cache b(ob);
	ASSERT_EQ(b.load(), 0) << "a crash left the device unrecoverable";
	ASSERT_EQ(b.cores.size(), 1u);
	host_buffer got(b.ctx, line);
	ASSERT_EQ(host_io_sync(b.front(), b.queue(), ZUQ_READ, 0, line, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(line).data(), 0, line, 2));
}

/* Runs a pumped cache until the I/O ends, completing the cache disk's
 * deferred operations only when nothing else can run. */
int pumped_sync(attached_cache &c, uint32_t dir, uint64_t addr, uint32_t bytes, ctx_data_t *data,
                bool complete_cache = true)
{
	host_io io(c.front(), c.queue(), addr, bytes, dir);
	if (!io.io || (data && zuq_io_set_data(io.io, data, 0)))
		return INT_MIN;
	if (data)
		zuq_volume_submit_io(io.io);
	else
		zuq_volume_submit_flush(io.io);
	while (!io.calls()) {
		if (c.step())
			continue;
		if (!complete_cache || !c.cache_disk->complete_one())
			return INT_MIN;
	}
	return io.error();
}

/* X's clean line (its records still say "dirty X") is evicted for a read
 * miss of Y, whose fill of the line is still on its way to the device when
 * X is written past the cache and a host flush completes. A cut then: the
 * fill never landed, and the line's old records must not bring X's older
 * data back over the flushed write. */
TEST(AtomicEvictedLine, AFillNotYetOnTheDeviceLeavesNoOldCopyAfterAFlush)
{
	const uint64_t core_size = 16ull << 20;
	attached_cache_options o;
	o.atomic = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	o.name = unique_name("atomic-evicted");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	ASSERT_EQ(limit_unclassified(a), 0);
	a.stamp_core(0, core_size);
	const uint32_t limit = zuq_user_part_get_max_size(a.cache, &a.cache->user_parts[0]);
	ASSERT_GT(limit, 4u);
	host_buffer buf(a.ctx, line);
	std::vector<uint8_t> bytes(line);
	auto write = [&](uint64_t addr, uint64_t gen) {
		stamp_sectors(bytes.data(), addr, line, gen);
		buf.fill(bytes.data(), line);
		return pumped_sync(a, ZUQ_WRITE, addr, line, buf.data);
	};
	auto set_mode = [&](zuq_cache_mode_t mode) {
		a.lock();
		EXPECT_EQ(zuq_mngt_cache_set_mode(a.cache, mode), 0);
		zuq_mngt_cache_unlock(a.cache);
	};

	ASSERT_EQ(write(0, 1), 0);
	ASSERT_TRUE(a.drain_dirty());
	/* The class full of clean lines, X's the oldest. */
	set_mode(zuq_cache_mode_wt);
	for (uint32_t l = 1; l < limit; l++)
		ASSERT_EQ(write(l * line, 0), 0);
	ASSERT_EQ(pumped_sync(a, ZUQ_WRITE, 0, 0, nullptr), 0);

	/* Y's read takes X's line; its fill stays on the way. */
	a.cache_disk->set_deferred(true);
	const uint64_t y = uint64_t(limit + 10) * line;
	ASSERT_EQ(pumped_sync(a, ZUQ_READ, y, line, buf.data, false), 0);
	while (a.step()) {
	}
	ASSERT_GE(a.cache_disk->pending(), 1u);

	/* X past the cache, then a host flush that completes before the fill. */
	set_mode(zuq_cache_mode_pt);
	stamp_sectors(bytes.data(), 0, line, 2);
	buf.fill(bytes.data(), line);
	ASSERT_EQ(pumped_sync(a, ZUQ_WRITE, 0, line, buf.data, false), 0);
	{
		host_io fl(a.front(), a.queue(), 0, 0, ZUQ_WRITE);
		ASSERT_TRUE(fl.io);
		zuq_volume_submit_flush(fl.io);
		for (int i = 0; i < 1000 && !fl.calls(); i++) {
			if (!a.step())
				a.cache_disk->complete_newest();
		}
		ASSERT_EQ(fl.calls(), 1);
		ASSERT_EQ(fl.error(), 0);
	}
	EXPECT_TRUE(sectors_are(a.core_disk().raw(0, line).data(), 0, line, 2));
	/* The cut: nothing of this cache runs any more. */
	a.cache_disk->power_cut();
	a.cache_disk->set_deferred(false);

	attached_cache_options ob = loading(o, a.cache_disk);
	ob.threads = true;
	attached_cache b(ob);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), 1u);
	host_buffer got(b.ctx, line);
	ASSERT_EQ(host_io_sync(b.front(), b.queue(), ZUQ_READ, 0, line, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(line).data(), 0, line, 2))
	        << "the recovered cache serves X's evicted copy over the flushed write";
}

/* X's clean line (records still "dirty X") fails a read, which is served
 * from the core and keeps the line. X is then written past the cache and
 * flushed: after a cut, the line must not come back as the old X. */
TEST(AtomicFailedRead, ItsLineDoesNotComeBackAfterAWritePastTheCacheAndACrash)
{
	const uint64_t core_size = 16ull << 20;
	attached_cache_options o;
	o.atomic = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	o.name = unique_name("atomic-failed-read");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	host_buffer buf(a.ctx, line);
	std::vector<uint8_t> bytes(line);
	auto write_x = [&](uint64_t gen) {
		stamp_sectors(bytes.data(), 0, line, gen);
		buf.fill(bytes.data(), line);
		return host_io_sync(a.front(), a.queue(), ZUQ_WRITE, 0, line, buf.data);
	};

	ASSERT_EQ(write_x(1), 0);
	ASSERT_TRUE(a.drain_dirty());
	a.cache_disk->fail_nth(ram_op::read, 1);
	ASSERT_EQ(host_io_sync(a.front(), a.queue(), ZUQ_READ, 0, line, buf.data), 0);
	EXPECT_TRUE(sectors_are(buf.contents(line).data(), 0, line, 1));

	a.lock();
	ASSERT_EQ(zuq_mngt_cache_set_mode(a.cache, zuq_cache_mode_pt), 0);
	zuq_mngt_cache_unlock(a.cache);
	ASSERT_EQ(write_x(2), 0);
	ASSERT_EQ(host_flush_sync(a.front(), a.queue()), 0);
	settle(a);
	a.cache_disk->power_cut();

	attached_cache_options ob = loading(o, a.cache_disk);
	attached_cache b(ob);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), 1u);
	host_buffer got(b.ctx, line);
	ASSERT_EQ(host_io_sync(b.front(), b.queue(), ZUQ_READ, 0, line, got.data), 0);
	EXPECT_TRUE(sectors_are(got.contents(line).data(), 0, line, 2))
	        << "the recovered cache serves the line of the failed read";
}

/* A line freed by a recovery keeps its sectors' old records on the device;
 * a later partial write there must still be what the next recovery keeps. */
TEST(AtomicRecovery, APartialWriteToALineWithOldRecordsSurvivesTheNextCrash)
{
	constexpr uint64_t core_size = 64ull << 20;
	attached_cache_options o;
	o.atomic = true;
	o.volatile_cache = true;
	o.cache_mode = zuq_cache_mode_wt;
	o.threads = true;
	o.cores = 1;
	o.core_size = core_size;
	o.name = "atomic-stale";
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	a.stamp_core(0, core_size);

	/* Every line of the cache gets records of a clean line. */
	uint32_t lines = a.cache->device->collision_table_entries;
	host_buffer buf(a.ctx, line);
	std::vector<uint8_t> bytes(line);
	for (uint32_t i = 0; i < lines; i++) {
		stamp_sectors(bytes.data(), (uint64_t)i * line, line, 1);
		buf.fill(bytes.data(), line);
		ASSERT_EQ(host_io_sync(a.front(0), a.queue(), ZUQ_WRITE, (uint64_t)i * line, line,
		                       buf.data),
		          0);
	}
	ASSERT_EQ(host_flush_sync(a.front(0), a.queue()), 0);
	settle(a);
	a.cache_disk->power_cut();

	attached_cache_options ob = loading(o, a.cache_disk, o.cleaner);
	ob.cache_mode = zuq_cache_mode_wb;
	uint64_t addr = (uint64_t)(lines + 100) * line + 3 * 512;
	{
		auto b = std::make_unique<attached_cache>(ob);
		ASSERT_EQ(b->load(), 0);
		b->lock();
		ASSERT_EQ(zuq_mngt_cache_set_mode(b->cache, zuq_cache_mode_wb), 0);
		zuq_mngt_cache_unlock(b->cache);

		/* Sector 3 of a core line far from the first ones, written back. */
		host_buffer one(b->ctx, 512);
		stamp_sectors(bytes.data(), addr, 512, 2);
		one.fill(bytes.data(), 512);
		ASSERT_EQ(host_io_sync(b->front(0), b->queue(), ZUQ_WRITE, addr, 512, one.data), 0);
		ASSERT_EQ(host_flush_sync(b->front(0), b->queue()), 0);
		settle(*b);
		b->cache_disk->power_cut();

		/* b stays running, as a crashed cache would. */
		attached_cache c(ob);
		ASSERT_EQ(c.load(), 0);
		host_buffer rd(c.ctx, 512);
		ASSERT_EQ(host_io_sync(c.front(0), c.queue(), ZUQ_READ, addr, 512, rd.data), 0);
		std::vector<uint8_t> got = rd.contents(512);
		EXPECT_EQ(sector_generation(got.data(), addr), 2);
	}
}

/* A host may keep a completed I/O object for as long as it likes. A flush
 * waits for the requests that took lines (their writes must be on the
 * device first), but not for the host's hold on one: a write that mapped a
 * free line, and a read miss whose fill ends after its completion, both
 * still held when the flush is sent. */
TEST(AtomicHeldIo, AFlushEndsWhileTheHostStillHoldsACompletedRequest)
{
	for (uint32_t dir : {ZUQ_WRITE, ZUQ_READ}) {
		for (bool atomic : {false, true}) {
			SCOPED_TRACE(std::string(dir == ZUQ_WRITE ? "write" : "read miss") +
			             (atomic ? ", atomic" : ", plain"));
			attached_cache_options o;
			o.cache_mode = zuq_cache_mode_wt;
			o.cores = 1;
			o.core_size = 1 << 20;
			o.atomic = atomic;
			attached_cache c(o);
			host_buffer buf(c.ctx, line);
			std::vector<uint8_t> bytes(line);
			stamp_sectors(bytes.data(), 0, line, 1);
			buf.fill(bytes.data(), line);
			host_io held(c.front(), c.queue(), 0, line, dir);
			ASSERT_EQ(zuq_io_set_data(held.io, buf.data, 0), 0);
			zuq_volume_submit_io(held.io);
			while (c.step()) {
			}
			ASSERT_EQ(held.calls(), 1);
			ASSERT_EQ(held.error(), 0);

			host_io f(c.front(), c.queue(), 0, 0, ZUQ_WRITE);
			zuq_volume_submit_flush(f.io);
			while (!f.calls() && c.step()) {
			}
			EXPECT_EQ(f.calls(), 1) << "the flush waits for the host's hold";
			zuq_io_put(held.io);
			held.io = nullptr;
			while (!f.calls() && c.step()) {
			}
			EXPECT_EQ(f.error(), 0);
		}
	}
}

/* The same with the engine's last two references put on two threads at
 * once: the device completes on a thread of its own while the queue's
 * runner ends its step. Whichever put is the engine's last must end the
 * count; a flush that does not end in ten seconds waits for the host. */
TEST(AtomicHeldIo, AFlushEndsWhenTheEnginesLastPutsRace)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wt;
	o.cores = 1;
	o.core_size = 16ull << 20;
	o.atomic = true;
	o.threads = true;
	o.name = unique_name("held-race");
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	c.cache_disk->set_deferred(true);
	c.core_disk().set_deferred(true);
	std::atomic<bool> stop{false};
	std::thread device([&] {
		while (!stop.load()) {
			if (!c.cache_disk->complete_one() && !c.core_disk().complete_one())
				std::this_thread::yield();
		}
	});
	host_buffer buf(c.ctx, line);
	std::vector<uint8_t> bytes(line);
	const uint32_t writes = 2000;
	for (uint32_t i = 0; i < writes; i++) {
		stamp_sectors(bytes.data(), uint64_t(i) * line, line, 1);
		buf.fill(bytes.data(), line);
		host_io held(c.front(), c.queue(), uint64_t(i) * line, line, ZUQ_WRITE);
		ASSERT_EQ(zuq_io_set_data(held.io, buf.data, 0), 0);
		zuq_volume_submit_io(held.io);
		while (!held.calls())
			std::this_thread::yield();
		ASSERT_EQ(held.error(), 0);

		host_io f(c.front(), c.queue(), 0, 0, ZUQ_WRITE);
		zuq_volume_submit_flush(f.io);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!f.calls() && std::chrono::steady_clock::now() < deadline)
			std::this_thread::yield();
		bool ended = f.calls();
		zuq_io_put(held.io);
		held.io = nullptr;
		while (!f.calls())
			std::this_thread::yield();
		ASSERT_TRUE(ended) << "write " << i << ": the flush waited for the host's hold";
	}
	stop = true;
	device.join();
	c.cache_disk->set_deferred(false);
	c.core_disk().set_deferred(false);
	c.cache_disk->complete_all();
	c.core_disk().complete_all();
}

} // namespace
