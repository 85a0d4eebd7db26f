/*
 * Attaches caches to a RAM-backed disk whose operations can be made to fail, stops them again, and
 * checks result codes, log lines, cache state and the superblock bytes left on the disk. Tests
 * that need their own attach configuration start from no_attach and judge the outcome with
 * on_disk, logged and rolled_back. The fault tests first count the operations or allocations of
 * one good attach, then fail a sample of them in turn on a single cache. The disk is blanked
 * before each failure, and the fault armed after that, since blanking clears faults. The same
 * cache must still be able to attach afterwards.
 */
#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <functional>

#include "attached_cache.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_lru.h"

namespace
{

using namespace test;

constexpr uint64_t MiB = 1ull << 20;

struct superblock_view {
	uint8_t clean_shutdown;
	uint8_t dirty_flushed;
	uint32_t magic;
};

// Reads byte 0 of the disk itself rather than the cache's copy in memory, so the tests see what a
// later attach would find there.
superblock_view on_disk(const cache_bdev::ram_disk &disk)
{
	zuq_superblock_config sb;
	disk.read_raw(0, &sb, sizeof(sb));
	return {sb.clean_shutdown, sb.dirty_flushed, sb.magic_number};
}

/* Changes the stored superblock and seals it with a fresh checksum, as the
 * engine would have written it. */
void patch_superblock(cache_bdev::ram_disk &disk,
                      const std::function<void(zuq_superblock_config &)> &change)
{
	zuq_superblock_config sb;
	disk.read_raw(0, &sb, sizeof(sb));
	change(sb);
	// Sealing has to follow the change. With a stale checksum the attach would answer with a
	// checksum mismatch and never reach the status or version that the change is about.
	sb.checksum[metadata_segment_sb_config] =
	        env_crc32(0, (const uint8_t *)&sb, ZUQ_SUPERBLOCK_CRC_BYTES);
	disk.write_raw(0, &sb, sizeof(sb));
}

// Adds the cache name and colon that start the engine's lines about a cache, so callers pass the
// rest of the line, with its newline.
bool logged(const attached_cache &c, const std::string &text)
{
	return c.host.count_lines(zuq_cache_get_name(c.cache) + std::string(": ") + text) > 0;
}

/* Initializing, without a device or stop pipeline, the disk closed: what a
 * failed attach leaves. */
::testing::AssertionResult rolled_back(const attached_cache &c)
{
	// The first condition that does not hold ends the check, so a failure names one leftover even
	// if there are more.
	if (c.cache->device)
		return ::testing::AssertionFailure() << "device still attached";
	if (c.cache->stop_pipeline)
		return ::testing::AssertionFailure() << "stop pipeline kept";
	if (!zuq_cache_is_initializing(c.cache) || zuq_cache_is_running(c.cache))
		return ::testing::AssertionFailure() << "not initializing";
	if (c.cache_disk->opened())
		return ::testing::AssertionFailure() << "device volume left open";
	// The counter is frozen while no device is attached and unfrozen in a running cache, so a
	// failure late in an attach must leave it frozen again.
	if (!zuq_refcnt_split_frozen(&c.cache->refcnt.metadata))
		return ::testing::AssertionFailure() << "metadata counter unfrozen";
	// The policy is held twice, in the cleaner and in the metadata configuration. An attach with
	// the cleaner disabled sets both to nop, so a rollback has to restore both.
	if (c.cache->cleaner.policy != zuq_cleaning_alru ||
	    c.cache->conf_meta->cleaning_policy_type != zuq_cleaning_alru)
		return ::testing::AssertionFailure()
		       << "cleaning policy " << c.cache->cleaner.policy;
	if (c.cache->conf_meta->cleaner_disabled)
		return ::testing::AssertionFailure() << "cleaner left disabled";
	return ::testing::AssertionSuccess();
}

// Without a disk the fixture supplies its own, which the tests reach as cache_disk. Passing one
// lets several caches follow each other on the same device.
attached_cache_options no_attach(std::shared_ptr<cache_bdev::ram_disk> disk = nullptr)
{
	attached_cache_options o;
	o.attach = false;
	o.disk = disk;
	return o;
}

/* A device disk for a sequence of caches, each starting from a blank
 * superblock. */
std::shared_ptr<cache_bdev::ram_disk> blank(std::shared_ptr<cache_bdev::ram_disk> disk)
{
	if (!disk) {
		cache_bdev::ram_options ro;
		// The smallest size that an attach accepts.
		ro.size = 40 * MiB;
		disk = std::make_shared<cache_bdev::ram_disk>(ro);
	}
	std::vector<uint8_t> zeros(4096);
	// Without the old superblock the next attach finds no metadata and needs no force, even if an
	// earlier attach got as far as writing it.
	disk->write_raw(0, zeros.data(), zeros.size());
	disk->clear_faults();
	return disk;
}

TEST(CacheAttach, AttachLaysFreshMetadataAndRunsTheCache)
{
	attached_cache c;

	EXPECT_TRUE(zuq_cache_is_running(c.cache));
	EXPECT_FALSE(zuq_cache_is_initializing(c.cache));
	EXPECT_TRUE(zuq_cache_is_device_attached(c.cache));
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.metadata));
	EXPECT_NE(c.cache->stop_pipeline, nullptr);
	EXPECT_NE(c.cache->promotion_policy, nullptr);
	EXPECT_EQ(c.cache->cleaner.policy, zuq_cleaning_alru);
	EXPECT_EQ(c.cache_disk->opened(), 1u);
	/* The line size the cache was started with. */
	EXPECT_EQ(zuq_cache_get_line_size(c.cache), zuq_cache_line_size_4);
	// The device has one collision table entry per cache line, so the two counts must agree.
	EXPECT_EQ(c.cache->conf_meta->cachelines, c.cache->device->collision_table_entries);
	/* Every line is free. */
	EXPECT_EQ(zuq_lru_num_free(c.cache), c.cache->conf_meta->cachelines);
	EXPECT_TRUE(logged(c, "Successfully attached\n"));

	superblock_view sb = on_disk(*c.cache_disk);
	EXPECT_EQ(sb.magic, (uint32_t)CACHE_MAGIC_NUMBER);
	// A running cache is marked dirty on the device from the attach on. A later stop replaces the
	// mark, so a cache that ends without one can be told from a cleanly stopped one.
	EXPECT_EQ(sb.clean_shutdown, zuq_metadata_dirty_shutdown);
	EXPECT_EQ(sb.dirty_flushed, DIRTY_FLUSHED);
}

TEST(CacheAttach, LineSizeAndDisabledCleanerOfTheAttach)
{
	attached_cache c(no_attach());
	zuq_volume_t v = c.new_device_volume();
	zuq_mngt_cache_attach_config cfg = c.attach_config(v);
	// Differs from the line size the cache was started with; the value given at the attach must
	// win.
	cfg.cache_line_size = zuq_cache_line_size_16;
	cfg.disable_cleaner = true;

	ASSERT_EQ(c.attach(&cfg), 0);
	// The handle stays the caller's to destroy after a successful attach too.
	zuq_volume_destroy(v);
	EXPECT_EQ(zuq_cache_get_line_size(c.cache), zuq_cache_line_size_16);
	EXPECT_EQ(c.cache->cleaner.policy, zuq_cleaning_nop);
	EXPECT_EQ(c.cache->conf_meta->cleaning_policy_type, zuq_cleaning_nop);
	EXPECT_TRUE(c.cache->conf_meta->cleaner_disabled);
}

TEST(CacheAttach, ExactlyFortyMiBPassesOneSectorLessIsRefused)
{
	// The sizes are 41943040 and 41942528 bytes, one on each side of the limit.
	for (uint64_t size : {40 * MiB, 40 * MiB - 512}) {
		attached_cache_options o = no_attach();
		o.device_size = size;
		attached_cache c(o);

		int result = c.attach();
		if (size == 40 * MiB) {
			EXPECT_EQ(result, 0);
			continue;
		}
		EXPECT_EQ(result, -ZUQ_ERR_INVAL_CACHE_DEV);
		EXPECT_TRUE(logged(c, "Cache device size must be at least 40 MiB\n"));
		EXPECT_TRUE(logged(c, "Attaching cache device failed\n"));
		EXPECT_TRUE(rolled_back(c));
	}
}

/* Refusals at the entry: the completion comes inside the call and the
 * host's volume is left as it was. */
TEST(CacheAttach, EntryRefusals)
{
	struct row {
		const char *name;
		std::function<void(zuq_mngt_cache_attach_config &)> change;
		int error;
	};
	const row rows[] = {
	        {"no volume", [](auto &cfg) { cfg.device.volume = nullptr; }, -ZUQ_ERR_INVAL},
	        {"line size 2 KiB",
	         [](auto &cfg) { cfg.cache_line_size = (zuq_cache_line_size_t)2048; },
	         -ZUQ_ERR_INVALID_CACHE_LINE_SIZE},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		attached_cache c(no_attach());
		zuq_volume_t v = c.new_device_volume();
		zuq_mngt_cache_attach_config cfg = c.attach_config(v);
		r.change(cfg);

		// The engine is called directly and no queue is run before the checks, so one call counted
		// here means that the completion came from inside the attach.
		mngt_result res;
		zuq_mngt_cache_attach(c.cache, &cfg, mngt_result::end, &res);
		EXPECT_EQ(res.calls.load(), 1);
		EXPECT_EQ(res.error.load(), r.error);
		// A volume taken over by an attach has no type left; one that still has its type was not
		// touched.
		EXPECT_NE(zuq_volume_get_type(v), nullptr);
		EXPECT_TRUE(rolled_back(c));
		zuq_volume_destroy(v);
	}

	/* A second device on an attached cache. */
	attached_cache c;
	// This cache is already running on its own disk. The refusal must leave that attachment
	// working, so the check is for a running cache and not for a rollback.
	zuq_volume_t v = c.new_device_volume();
	zuq_mngt_cache_attach_config cfg = c.attach_config(v);
	mngt_result res;
	zuq_mngt_cache_attach(c.cache, &cfg, mngt_result::end, &res);
	EXPECT_EQ(res.calls.load(), 1);
	EXPECT_EQ(res.error.load(), -ZUQ_ERR_INVAL);
	EXPECT_TRUE(zuq_cache_is_running(c.cache));
	zuq_volume_destroy(v);
}

TEST(CacheAttach, NoManagementQueueIsRefused)
{
	engine_ctx host;
	zuq_mngt_cache_config cfg = cache_config();
	zuq_cache_t cache = nullptr;
	ASSERT_EQ(zuq_mngt_cache_start(host.ctx, &cache, &cfg, nullptr), 0);

	zuq_mngt_cache_attach_config acfg;
	memset(&acfg, 0, sizeof(acfg));
	// A missing volume is refused with the same error, so a null here would let the test pass for
	// the wrong reason. The pointer leads to no real volume, so the refusal must come before
	// anything looks inside it.
	acfg.device.volume = reinterpret_cast<zuq_volume_t>(&acfg);
	mngt_result r;
	zuq_mngt_cache_attach(cache, &acfg, mngt_result::end, &r);
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_EQ(r.error.load(), -ZUQ_ERR_INVAL);

	stop_result s;
	// With no management queue to carry on later, the stop has ended when the call returns, and
	// its result can be read at once.
	zuq_mngt_cache_stop(cache, stop_result::end, &s);
	EXPECT_EQ(s.error, 0);
}

TEST(CacheAttach, VolumeTheHostHasOpenIsRefusedAndStaysOpen)
{
	attached_cache c(no_attach());
	zuq_volume_t v = c.new_device_volume();
	ASSERT_EQ(zuq_volume_open(v, c.cache_disk.get()), 0);
	zuq_mngt_cache_attach_config cfg = c.attach_config(v);

	EXPECT_EQ(c.attach(&cfg), -ZUQ_ERR_NOT_OPEN_EXC);
	EXPECT_TRUE(logged(c, "ERROR: Cache not available\n"));
	// rolled_back would fail at this point, because it wants the disk closed and the host still
	// has it open. The full check waits until the host has closed its volume.
	EXPECT_TRUE(c.cache->device == nullptr);
	/* Still the host's, open and usable. */
	EXPECT_EQ(zuq_volume_get_length(v), c.cache_disk->size());
	zuq_volume_close(v);
	zuq_volume_destroy(v);

	EXPECT_TRUE(rolled_back(c));
	EXPECT_EQ(c.attach(), 0);
}

TEST(CacheAttach, VolumeThatDoesNotOpenRollsBack)
{
	attached_cache c(no_attach());
	zuq_volume_t v = c.new_device_volume();
	zuq_mngt_cache_attach_config cfg = c.attach_config(v);
	/* No disk given, and none registered under its uuid. */
	cfg.device.volume_params = nullptr;

	EXPECT_NE(c.attach(&cfg), 0);
	EXPECT_TRUE(logged(c, "ERROR: Cache not available\n"));
	/* The volume went with the attach. */
	EXPECT_EQ(zuq_volume_get_type(v), nullptr);
	zuq_volume_destroy(v);
	EXPECT_TRUE(rolled_back(c));
	// The default configuration names the disk again, so the same cache attaches after the failed
	// open.
	EXPECT_EQ(c.attach(), 0);
}

/* What a device already holds, with and without force. */
TEST(CacheAttach, ExistingMetadataIsRefusedUnlessForced)
{
	struct row {
		const char *name;
		std::function<void(zuq_superblock_config &)> change;
		bool seal; /* a checksum matching the change */
		int error;
		const char *message;
	};
	const row rows[] = {
	        {"clean stop", [](zuq_superblock_config &) {}, true, -ZUQ_ERR_METADATA_FOUND,
	         nullptr},
	        {"running cache",
	         [](zuq_superblock_config &s) { s.clean_shutdown = zuq_metadata_dirty_shutdown; },
	         true, -ZUQ_ERR_METADATA_FOUND, nullptr},
	        {"other version", [](zuq_superblock_config &s) { s.metadata_version = 0x130000; },
	         true, -ZUQ_ERR_METADATA_VER, nullptr},
	        {"bad checksum", [](zuq_superblock_config &s) { s.cache_mode = zuq_cache_mode_wb; },
	         false, -ZUQ_ERR_CRC_MISMATCH, nullptr},
	        {"detached",
	         [](zuq_superblock_config &s) { s.clean_shutdown = zuq_metadata_detached; }, true,
	         -ZUQ_ERR_METADATA_FOUND,
	         "detached from it; attach with force to reinitialize it\n"},
	};

	/* One stopped cache's device; each row starts from its superblock. */
	std::shared_ptr<cache_bdev::ram_disk> disk;
	{
		// The scope ends this cache before another one uses its disk; the shared pointer keeps the
		// disk and its contents alive.
		attached_cache first;
		disk = first.cache_disk;
		ASSERT_EQ(first.stop(), 0);
	}
	const std::vector<uint8_t> stopped = disk->raw(0, 4096);

	attached_cache c(no_attach(disk));
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Going back to the stopped superblock keeps one row's change from leaking into the next.
		disk->write_raw(0, stopped.data(), stopped.size());
		if (r.seal) {
			patch_superblock(*disk, r.change);
		} else {
			// Written back with the old checksum, which no longer matches the changed contents.
			zuq_superblock_config sb;
			disk->read_raw(0, &sb, sizeof(sb));
			r.change(sb);
			disk->write_raw(0, &sb, sizeof(sb));
		}
		// Taken after the row's change and before the attach, so any difference in this first MiB
		// later on was written by the refused attach.
		std::vector<uint8_t> before = disk->raw(0, 1 * MiB);
		c.host.log.clear();

		EXPECT_EQ(c.attach(), r.error);
		EXPECT_TRUE(rolled_back(c));
		EXPECT_TRUE(disk->raw(0, 1 * MiB) == before) << "device changed";
		if (r.message) {
			bool found = false;
			// The expected message is only part of a line, hence the search inside the text.
			for (const auto &l : c.host.log.lines())
				found |= l.text.find(r.message) != std::string::npos;
			EXPECT_TRUE(found) << r.message;
		}
	}

	/* The last row's device, forced. */
	c.opts.force = true;
	EXPECT_EQ(c.attach(), 0);
	EXPECT_EQ(on_disk(*disk).clean_shutdown, zuq_metadata_dirty_shutdown);
	EXPECT_EQ(on_disk(*disk).magic, (uint32_t)CACHE_MAGIC_NUMBER);
}

TEST(CacheAttach, StopWritesEverythingAndTheCleanStatusLast)
{
	attached_cache c;
	c.cache_disk->set_logging(true);
	c.cache_disk->clear_log();
	// Copied now, because the cache is gone by the time the log is checked.
	std::string name = zuq_cache_get_name(c.cache);
	c.host.log.clear();

	EXPECT_EQ(c.stop(), 0);

	auto log = c.cache_disk->log();
	ASSERT_FALSE(log.empty());
	/* The superblock page is the last thing written, and only once. */
	size_t last_write = 0, sb_writes = 0, writes = 0;
	// Finds the position of the last write and counts the writes that start at address 0, where
	// the superblock lies. The order matters: as long as the clean status goes last, a stop that
	// is cut short leaves the dirty status on the device.
	for (size_t i = 0; i < log.size(); i++) {
		if (log[i].op != cache_bdev::ram_op::write)
			continue;
		writes++;
		last_write = i;
		sb_writes += log[i].addr == 0;
	}
	EXPECT_GT(writes, 1u);
	EXPECT_EQ(log[last_write].addr, 0u);
	EXPECT_EQ(sb_writes, 1u);

	superblock_view sb = on_disk(*c.cache_disk);
	EXPECT_EQ(sb.clean_shutdown, zuq_metadata_clean_shutdown);
	EXPECT_EQ(sb.dirty_flushed, DIRTY_FLUSHED);
	EXPECT_EQ(c.cache_disk->opened(), 0u);
	EXPECT_EQ(zuq_mngt_cache_get_count(c.ctx), 0u);
	EXPECT_EQ(c.host.count_lines("Cache " + name + " successfully stopped\n"), 1);
}

/* Dirty data left on the device: the stop still succeeds and records that
 * the cores alone do not hold the current data. */
TEST(CacheAttach, StopOfADirtyCacheWarnsAndRecordsItOnTheDevice)
{
	attached_cache_options o;
	o.cores = 1;
	attached_cache c(o);
	// Sets the counter by hand; no line is really dirty. The stop goes by this counter when it
	// decides what to warn about and record.
	env_atomic_set(&c.cores[0]->runtime_meta->dirty_clines, 1);

	EXPECT_EQ(c.stop(), 0);
	EXPECT_TRUE(logged(c, "Cache is still dirty. DO NOT USE your core devices until flushing "
	                      "dirty data!\n"));
	superblock_view sb = on_disk(*c.cache_disk);
	// The two fields are independent: the metadata was stored completely, while the data on the
	// cores is not current.
	EXPECT_EQ(sb.clean_shutdown, zuq_metadata_clean_shutdown);
	EXPECT_EQ(sb.dirty_flushed, DIRTY_NOT_FLUSHED);
}

TEST(CacheAttach, StopWhoseMetadataWriteFailsReportsItAndLeavesTheDeviceDirty)
{
	attached_cache c;
	std::string name = zuq_cache_get_name(c.cache);
	// The range covers the whole device, so the superblock write fails too and the status from the
	// attach stays in place.
	c.cache_disk->fail_range(cache_bdev::ram_op::write, 0, c.cache_disk->size());

	EXPECT_EQ(c.stop(), -ZUQ_ERR_WRITE_CACHE);
	EXPECT_EQ(on_disk(*c.cache_disk).clean_shutdown, zuq_metadata_dirty_shutdown);
	// The error is reported, but the stop is not undone: the disk is closed and the cache leaves
	// the context.
	EXPECT_EQ(c.cache_disk->opened(), 0u);
	EXPECT_EQ(zuq_mngt_cache_get_count(c.ctx), 0u);
	EXPECT_EQ(c.host.count_lines("Stopped cache " + name + " with errors\n"), 1);
}

TEST(CacheAttach, StopWaitsForTheRequestsInFlight)
{
	attached_cache_options o;
	o.cores = 1;
	attached_cache c(o);

	/* A host request lives from its creation to its last put. */
	zuq_io *io = zuq_volume_new_io(c.front(), c.queue(), 0, 4096, ZUQ_READ, 0, 0);
	ASSERT_NE(io, nullptr);

	mngt_result r;
	zuq_mngt_cache_stop(c.cache, mngt_result::end, &r);
	// The stop went to the engine directly, so the fixture has to be told that it was made.
	c.stopped = true;
	// Runs both queues until a pass over them finds nothing to do, three times over. A stop that
	// did not wait for the open request would get to its end in here.
	for (int i = 0; i < 3; i++) {
		unsigned n = 0;
		do {
			n = 0;
			for (zuq_queue_t q : {c.mngt_queue, c.queue()}) {
				while (zuq_queue_pending_io(q)) {
					zuq_queue_run_single(q);
					n++;
				}
			}
		} while (n);
	}
	EXPECT_EQ(r.calls.load(), 0);
	EXPECT_EQ(on_disk(*c.cache_disk).clean_shutdown, zuq_metadata_dirty_shutdown);

	// Drops the last reference to the request, which lets the waiting stop go on once the queues
	// run again.
	zuq_io_put(io);
	c.wait(r);
	EXPECT_EQ(r.error.load(), 0);
	EXPECT_EQ(on_disk(*c.cache_disk).clean_shutdown, zuq_metadata_clean_shutdown);
}

/* The first and last few of 1 .. count, and a spread between: every phase
 * of a sequence without running it count times. */
std::vector<long> sample(long count)
{
	std::vector<long> out;
	// For a count of 100 the stride is 10, which gives 1 to 4, then 10, 20 and so on to 90, then
	// 99 and 100: 15 points. Below 20 the stride is 1 and no point is left out.
	long stride = std::max(1L, count / 10);

	for (long n = 1; n <= count; n++) {
		if (n <= 4 || n > count - 2 || n % stride == 0)
			out.push_back(n);
	}
	return out;
}

/* Device operations of an attach failing in turn (writes, and reads and
 * writes of the self-test): each failure rolls back to the initializing
 * cache, and another attach then succeeds. */
TEST(CacheAttach, FailedDeviceOperationsRollBack)
{
	struct op {
		cache_bdev::ram_op kind;
		bool test;
	};
	std::shared_ptr<cache_bdev::ram_disk> disk;

	for (op o : {op{cache_bdev::ram_op::write, false}, op{cache_bdev::ram_op::read, true},
	             op{cache_bdev::ram_op::write, true}}) {
		uint64_t ops;
		disk = blank(disk);
		{
			attached_cache c(no_attach(disk));
			zuq_volume_t v = c.new_device_volume();
			zuq_mngt_cache_attach_config cfg = c.attach_config(v);
			cfg.device.perform_test = o.test;
			uint64_t before = disk->count(o.kind);
			ASSERT_EQ(c.attach(&cfg), 0);
			zuq_volume_destroy(v);
			// Read while the cache is still attached, so the writes of its stop at the end of the
			// scope do not count. A point above the attach's own count would never fail.
			ops = disk->count(o.kind) - before;
		}
		ASSERT_GT(ops, 0u);

		/* With the test, only its own write is new. */
		std::vector<long> points = o.test && o.kind == cache_bdev::ram_op::write
		                                   ? std::vector<long>{1}
		                                   : sample((long)ops);
		/* One cache takes every failure in turn, then the attach that
		 * succeeds. */
		attached_cache c(no_attach(disk));
		for (long n : points) {
			SCOPED_TRACE(std::to_string(n) + (o.test ? " with the test" : ""));
			// Removes what the last failed attach wrote and any fault still armed, so it has to
			// come before the new fault is set.
			blank(disk);
			zuq_volume_t v = c.new_device_volume();
			zuq_mngt_cache_attach_config cfg = c.attach_config(v);
			cfg.device.perform_test = o.test;
			disk->fail_nth(o.kind, n);
			c.host.log.clear();

			EXPECT_NE(c.attach(&cfg), 0);
			zuq_volume_destroy(v);
			EXPECT_TRUE(logged(c, "Attaching cache device failed\n"));
			EXPECT_TRUE(rolled_back(c));
		}
		disk->clear_faults();
		// The last failed attach may have left a superblock behind, and the disk was not blanked
		// since.
		c.opts.force = true;
		ASSERT_EQ(c.attach(), 0);
		EXPECT_TRUE(zuq_cache_is_running(c.cache));
	}
}

/* A failed attach with the cleaner disabled leaves no nop behind. */
TEST(CacheAttach, FailedAttachKeepsThePolicyInForce)
{
	attached_cache_options o = no_attach();
	o.disable_cleaner = true;
	attached_cache c(o);
	/* The metadata write. */
	c.cache_disk->fail_nth(cache_bdev::ram_op::write, 2);
	EXPECT_EQ(c.attach(), -ZUQ_ERR_WRITE_CACHE);
	EXPECT_TRUE(logged(c, "ERROR: Cannot save cache state\n"));
	EXPECT_TRUE(rolled_back(c));

	// With the cleaner allowed again the attach must run alru; a nop surviving from the failure
	// would show up here.
	c.opts.disable_cleaner = false;
	c.opts.force = true;
	ASSERT_EQ(c.attach(), 0);
	EXPECT_EQ(c.cache->cleaner.policy, zuq_cleaning_alru);
	EXPECT_FALSE(c.cache->conf_meta->cleaner_disabled);
}

/* Allocations of an attach failing in turn. */
TEST(CacheAttach, FailedAllocationsRollBack)
{
	long calls;
	std::shared_ptr<cache_bdev::ram_disk> disk = blank(nullptr);
	{
		attached_cache c(no_attach(disk));
		zuq_volume_t v = c.new_device_volume();
		zuq_mngt_cache_attach_config cfg = c.attach_config(v);
		// Locked outside the armed stretch, with the attach told not to lock for itself, so that
		// the allocations counted are those of the attach and not of the locking.
		c.lock();
		// A failure point too far off to be reached: this run just counts.
		alloc_fault_arm(LONG_MAX);
		ASSERT_EQ(c.attach(&cfg, false), 0);
		calls = alloc_fault_calls();
		alloc_fault_disarm();
		zuq_mngt_cache_unlock(c.cache);
		zuq_volume_destroy(v);
	}
	ASSERT_GT(calls, 0);

	attached_cache c(no_attach(disk));
	for (long n : sample(calls)) {
		SCOPED_TRACE(n);
		blank(disk);
		zuq_volume_t v = c.new_device_volume();
		zuq_mngt_cache_attach_config cfg = c.attach_config(v);

		c.lock();
		alloc_fault_arm(n);
		int result = c.attach(&cfg, false);
		// Disarmed straight after the attach, before the unlock or the test's own checks can
		// allocate and hit the fault.
		alloc_fault_disarm();
		zuq_mngt_cache_unlock(c.cache);
		zuq_volume_destroy(v);
		/* Pools the earlier attaches filled are not allocated again: an
		 * attach may need fewer calls than the first one counted. */
		if (result == 0)
			break;
		EXPECT_TRUE(rolled_back(c));
	}
	// The loop may have ended early on an attach that succeeded, and then the device is already
	// there.
	if (!c.cache->device) {
		c.opts.force = true;
		ASSERT_EQ(c.attach(), 0);
	}
}

/* A volume type that only reports a length, for sizes no test can back. */
struct length_volume {
	static uint64_t length;

	static int open(zuq_volume_t, void *) { return 0; }
	static void close(zuq_volume_t) {}
	static uint64_t get_length(zuq_volume_t) { return length; }
	static unsigned get_max_io_size(zuq_volume_t) { return 1 << 20; }
	// There is no data behind this type, so a request ends at once with an error.
	static void submit(zuq_io *io) { io->end(io, -ZUQ_ERR_IO); }

	static const zuq_volume_properties *properties()
	{
		// Built once, on the first call, and static so that the pointer handed out stays valid.
		// Operations not set here are null.
		static zuq_volume_properties p = [] {
			zuq_volume_properties p{};
			p.name = "length only";
			p.ops.submit_io = submit;
			p.ops.open = open;
			p.ops.close = close;
			p.ops.get_length = get_length;
			p.ops.get_max_io_size = get_max_io_size;
			return p;
		}();
		return &p;
	}
};
uint64_t length_volume::length;

TEST(CacheAttach, RamNeeded)
{
	struct row {
		zuq_cache_line_size_t line_size;
		uint64_t size;
		uint64_t needed;
	};
	// The figures fit a constant 115343360 bytes (110 MiB) plus an amount per line: 77 bytes for 4
	// KiB lines, 110 for 64 KiB lines. 1 TiB holds 268435456 lines of 4 KiB, and 77 times that
	// plus the constant is 20784873472. 40 MiB holds 10240 such lines, which add just 788480. A
	// change to the metadata kept per line moves these numbers.
	const row rows[] = {
	        {zuq_cache_line_size_4, 1ull << 40, 20784873472ull},
	        {zuq_cache_line_size_64, 1ull << 40, 1960837120ull},
	        {zuq_cache_line_size_4, 40 * MiB, 116131840ull},
	};
	engine_ctx host;
	constexpr uint8_t type_id = 5;
	ASSERT_EQ(zuq_ctx_register_volume_type(host.ctx, type_id, length_volume::properties()), 0);

	for (const row &r : rows) {
		zuq_mngt_cache_config cfg = cache_config();
		// The device configuration carries no line size; the query takes it from the started
		// cache.
		cfg.cache_line_size = r.line_size;
		started_cache c(host.ctx, cfg);
		str_uuid uuid("big");
		zuq_volume_t v;
		ASSERT_EQ(zuq_ctx_volume_create(host.ctx, &v, &uuid.uuid, type_id), 0);
		zuq_mngt_cache_device_config dev{v, false, nullptr};
		length_volume::length = r.size;

		uint64_t needed = 0;
		// The query opens the volume to learn its length and must close it again, or the open that
		// follows would fail.
		EXPECT_EQ(zuq_mngt_get_ram_needed(c.cache, &dev, &needed), 0);
		EXPECT_EQ(needed, r.needed);

		/* An open volume: the open's error, nothing stored. */
		ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
		// A marker value, to show that a failed query leaves the caller's variable alone.
		needed = 7;
		EXPECT_EQ(zuq_mngt_get_ram_needed(c.cache, &dev, &needed), -ZUQ_ERR_NOT_OPEN_EXC);
		EXPECT_EQ(needed, 7u);
		zuq_volume_close(v);
		zuq_volume_destroy(v);
	}
	zuq_ctx_unregister_volume_type(host.ctx, type_id);
}

} // namespace
