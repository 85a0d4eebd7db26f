/* Cores leaving a cache and coming back: removal, detach, try-add, and the
 * uuid and user data kept with a core. */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;

/* A completion of (priv, error) into a mngt_result, waited for. */
void core_end(void *priv, int error)
{
	auto *r = static_cast<mngt_result *>(priv);
	// The error goes in before the count, as the waiting thread reads it once the count has risen.
	r->error.store(error);
	r->calls.fetch_add(1);
}

using core_op = void (*)(zuq_core_t, void (*)(void *, int), void *);

// Runs a removal or a detach to its end under the management lock. The result lives on this stack,
// so the wait has to finish before the function returns.
int run_core_op(attached_cache &c, core_op op, zuq_core_t core)
{
	mngt_result r;
	c.lock();
	op(core, core_end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

/* Whether any user partition's cleaning counter is frozen. */
bool cleaning_frozen(zuq_cache_t cache)
{
	// A management step that fails must lift the freeze it put on cleaning, so tests call this
	// after failures.
	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		if (zuq_refcnt_frozen(&cache->user_parts[i].cleaning.counter))
			return true;
	return false;
}

int remove_core(attached_cache &c, zuq_core_t core)
{
	return run_core_op(c, zuq_mngt_cache_remove_core, core);
}

int detach_core(attached_cache &c, zuq_core_t core)
{
	return run_core_op(c, zuq_mngt_cache_detach_core, core);
}

/* A try-add of the core's own name, type and stored uuid, which change()
 * may alter first. */
int try_add(attached_cache &c, zuq_core_t core,
            const std::function<void(zuq_mngt_core_config &)> &change = {})
{
	const zuq_metadata_uuid *stored =
	        zuq_metadata_get_core_uuid(c.cache, zuq_core_get_id(core));
	// Copied by length, because the stored bytes include whatever terminator the uuid was given.
	// The configuration points into this string, which lives until the add has completed.
	std::string uuid((const char *)stored->data, stored->size);
	zuq_mngt_core_config cfg = c.core_config(std::string(zuq_core_get_name(core)), "");
	cfg.uuid.data = uuid.data();
	cfg.uuid.size = uuid.size();
	cfg.volume_type = core->conf_meta->type;
	cfg.try_add = true;
	// Runs last, so that a test can override any field filled in above.
	if (change)
		change(cfg);

	mngt_result r;
	c.lock();
	zuq_mngt_cache_add_core(c.cache, &cfg, mngt_result::core_end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

zuq_superblock_config stored_sb(const cache_bdev::ram_disk &disk)
{
	zuq_superblock_config sb;
	disk.read_raw(0, &sb, sizeof(sb));
	return sb;
}

/* Writes generation gen over [addr, addr + bytes) of core k. */
int write_gen(attached_cache &c, int k, uint64_t addr, uint32_t bytes, uint64_t gen)
{
	host_buffer buf(c.ctx, bytes);
	std::vector<uint8_t> v(bytes);
	stamp_sectors(v.data(), addr, bytes, gen);
	buf.fill(v.data(), bytes);
	// Goes through the front volume, so the data passes through the cache and, in write-back mode,
	// leaves dirty lines.
	return host_io_sync(c.front(k), c.queue(), ZUQ_WRITE, addr, bytes, buf.data);
}

uint32_t cached_lines(zuq_core_t core)
{
	return (uint32_t)env_atomic_read(&core->runtime_meta->cached_clines);
}

uint32_t dirty_lines(zuq_core_t core)
{
	return (uint32_t)env_atomic_read(&core->runtime_meta->dirty_clines);
}

/* Lines whose collision record names the core id. */
uint32_t mapped_lines(zuq_cache_t cache, zuq_core_id_t id)
{
	// Walks the whole collision table instead of trusting the core's own counter, so a line left
	// behind by a removal is found.
	uint32_t n = 0;
	for (zuq_cache_line_t l = 0; l < cache->device->collision_table_entries; l++)
		n += zuq_metadata_get_core_id(cache, l) == id;
	return n;
}

/* Writes to the device's collision segment since the log was cleared. */
uint64_t collision_writes(attached_cache &c)
{
	const zuq_metadata_raw *raw = _zuq_metadata_raw(c.cache, metadata_segment_collision);
	uint64_t begin = raw->ssd_pages_offset * 4096;
	// The segment's size is given in pages of 4096 bytes, as its offset is. The cast drops the
	// const that size_on_ssd() does not accept.
	uint64_t end = begin + raw->iface->size_on_ssd((zuq_metadata_raw *)raw) * 4096ull;
	uint64_t n = 0;
	// Counts the logged writes that start inside the segment's range.
	for (const auto &op : c.cache_disk->log())
		n += op.op == cache_bdev::ram_op::write && op.addr >= begin && op.addr < end;
	return n;
}

TEST(CoreRemove, CleanCoreLeavesItsSlotFreeOnTheDevice)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 2;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	ASSERT_EQ(write_gen(c, 0, 0, 64 * 1024, 1), 0);
	// Without any cached line the check for leftover mappings below would pass for nothing.
	ASSERT_GT(cached_lines(core), 0u);
	const std::string cache_name = zuq_cache_get_name(c.cache);

	c.host.log.clear();
	ASSERT_EQ(remove_core(c, core), 0);
	EXPECT_EQ(c.host.count_lines(cache_name + ": Core core1 successfully removed\n"), 1);
	EXPECT_FALSE(core->added);
	EXPECT_FALSE(core->conf_meta->valid);
	EXPECT_EQ(mapped_lines(c.cache, 1), 0u);
	EXPECT_EQ(c.core_disk(0).opened(), 0u);
	EXPECT_EQ(c.cache->conf_meta->core_count, 1u);

	// Read from the disk: just bit 2 is left, for the core with id 2, so the word is 1 << 2 = 4.
	zuq_superblock_config sb = stored_sb(*c.cache_disk);
	EXPECT_EQ(sb.core_count, 1u);
	EXPECT_EQ(sb.valid_core_bitmap[0], 1ull << 2);

	/* The id is handed out again, to a core that sees none of the old
	 * lines. */
	ASSERT_EQ(c.add_core(), 0);
	// Id 1 is the lowest free id again, so the new core gets the old slot. Its count of cached
	// lines must start from 0.
	EXPECT_EQ(zuq_core_get_id(c.cores.back()), 1);
	EXPECT_EQ(cached_lines(c.cores.back()), 0u);
}

TEST(CoreRemove, InactiveCoreDropsItsDirtyLinesAndWritesTheCollisionTable)
{
	attached_cache_options o;
	o.threads = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = 2;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	ASSERT_EQ(write_gen(c, 0, 0, 32 * 1024, 1), 0);
	ASSERT_EQ(write_gen(c, 1, 0, 32 * 1024, 1), 0);
	// 32 KiB in lines of 4 KiB gives 8 dirty lines.
	ASSERT_EQ(dirty_lines(core), 8u);

	ASSERT_EQ(detach_core(c, core), 0);
	// A detach neither flushes nor drops anything. The lines wait for the core to return or to be
	// removed.
	EXPECT_EQ(dirty_lines(core), 8u);

	c.host.log.clear();
	// Logging covers the removal alone, so the earlier writes and the detach don't count.
	c.cache_disk->set_logging(true);
	ASSERT_EQ(remove_core(c, core), 0);
	c.cache_disk->set_logging(false);
	// The dropped lines must also be cleared on the device, or a load could find them still mapped
	// to the removed core.
	EXPECT_GT(collision_writes(c), 0u);
	EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                             ".core1: Dirty data of the inactive core dropped: 8 cache "
	                             "lines\n"),
	          1);
	EXPECT_EQ(mapped_lines(c.cache, 1), 0u);
	// The inactive core was the reason for the incomplete state, so its removal has to end that
	// state as well.
	EXPECT_FALSE(zuq_cache_is_state(c.cache, zuq_cache_state_incomplete));
	EXPECT_EQ(c.cache->zuq_core_inactive_count, 0);

	/* The other core's dirty lines are untouched. */
	EXPECT_EQ(dirty_lines(c.cores[1]), 8u);
	EXPECT_EQ(mapped_lines(c.cache, 2), 8u);
}

TEST(CoreRemove, CleanCoreWritesNoCollisionTable)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 1;
	attached_cache c(o);
	ASSERT_EQ(write_gen(c, 0, 0, 32 * 1024, 1), 0);

	c.cache_disk->set_logging(true);
	ASSERT_EQ(remove_core(c, c.cores[0]), 0);
	c.cache_disk->set_logging(false);
	// With no dirty line to forget, the removal leaves the collision segment on the device as it
	// is. This is the counterpart of the inactive core above.
	EXPECT_EQ(collision_writes(c), 0u);
}

TEST(CoreRemove, OpenCoreWithDirtyLinesIsFlushedFirst)
{
	attached_cache_options o;
	o.threads = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = 2;
	attached_cache c(o);
	ASSERT_EQ(write_gen(c, 0, 0, 32 * 1024, 1), 0);
	ASSERT_EQ(write_gen(c, 1, 0, 32 * 1024, 2), 0);
	ASSERT_EQ(dirty_lines(c.cores[0]), 8u);

	ASSERT_EQ(remove_core(c, c.cores[0]), 0);
	EXPECT_FALSE(c.cores[0]->added);
	// The core's disk is read directly: generation 1 there means that the dirty data was written
	// back before the lines went.
	EXPECT_TRUE(sectors_are(c.core_disk(0).raw(0, 32 * 1024).data(), 0, 32 * 1024, 1));
	EXPECT_EQ(mapped_lines(c.cache, 1), 0u);
	// The flush freezes the counter of dirty requests. Left frozen, it would block later
	// write-back writes of the other core.
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	/* Only that core was flushed. */
	EXPECT_EQ(dirty_lines(c.cores[1]), 8u);
}

TEST(CoreRemove, FailedFlushKeepsTheCoreAndItsDirtyLines)
{
	attached_cache_options o;
	o.threads = true;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = 1;
	attached_cache c(o);
	ASSERT_EQ(write_gen(c, 0, 0, 32 * 1024, 1), 0);

	// Covers the whole core disk, so no write of the flush can succeed.
	c.core_disk(0).fail_range(cache_bdev::ram_op::write, 0, UINT64_MAX);
	c.host.log.clear();
	// Checked just for being an error, as the test does not fix which one a failed flush returns.
	EXPECT_NE(remove_core(c, c.cores[0]), 0);
	c.core_disk(0).clear_faults();
	EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                             ": Removing core core1 failed\n"),
	          1);
	EXPECT_TRUE(c.cores[0]->added);
	// All 8 lines must still be dirty, since they hold the one good copy of the data.
	EXPECT_EQ(dirty_lines(c.cores[0]), 8u);
	EXPECT_FALSE(zuq_refcnt_split_frozen(&c.cache->refcnt.dirty));
	// Both freezes must be lifted although the removal stopped half way.
	EXPECT_FALSE(cleaning_frozen(c.cache));
	/* The core still serves I/O, its data intact. */
	host_buffer buf(c.ctx, 32 * 1024);
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(), ZUQ_READ, 0, 32 * 1024, buf.data), 0);
	EXPECT_TRUE(sectors_are(buf.contents(32 * 1024).data(), 0, 32 * 1024, 1));
	// With the fault gone the same removal works, so the failed one left nothing that blocks a
	// second try.
	EXPECT_EQ(remove_core(c, c.cores[0]), 0);
}

TEST(CoreRemove, FailedWritesAreReported)
{
	// One failed metadata write. The dirty flag selects the path that writes the collision table,
	// and removed tells whether the core is gone despite the error.
	struct row {
		const char *name;
		bool dirty;
		int error;
		bool removed;
	};
	const row rows[] = {
	        {"collision table", true, -ZUQ_ERR_CORE_NOT_REMOVED, false},
	        {"superblock", false, -ZUQ_ERR_WRITE_CACHE, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		attached_cache_options o;
		o.threads = true;
		o.cache_mode = zuq_cache_mode_wb;
		o.cores = 1;
		attached_cache c(o);
		zuq_core_t core = c.cores[0];
		if (r.dirty) {
			ASSERT_EQ(write_gen(c, 0, 0, 32 * 1024, 1), 0);
			// Detached with dirty lines, so the removal drops them and has to write the collision
			// table. A core still open would be flushed instead.
			ASSERT_EQ(detach_core(c, core), 0);
		}
		const zuq_metadata_raw *raw =
		        _zuq_metadata_raw(c.cache, metadata_segment_collision);
		// The first fault begins at the collision segment and spares the superblock at offset 0.
		// The second hits just the superblock's block.
		if (r.dirty)
			c.cache_disk->fail_range(cache_bdev::ram_op::write,
			                         raw->ssd_pages_offset * 4096, UINT64_MAX);
		else
			c.cache_disk->fail_range(cache_bdev::ram_op::write, 0, 4096);

		c.host.log.clear();
		EXPECT_EQ(remove_core(c, core), r.error);
		c.cache_disk->clear_faults();
		EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
		                             ": Removing core core1 failed\n"),
		          1);
		// When the collision table can't be written the core stays added. When the superblock
		// can't, the core is already gone from memory and the error tells that the device doesn't
		// know it.
		EXPECT_EQ(core->added, !r.removed);
		// In both cases the lines are already unmapped in memory, whatever became of the write.
		EXPECT_EQ(mapped_lines(c.cache, 1), 0u);
		EXPECT_FALSE(cleaning_frozen(c.cache));
	}
}

TEST(CoreRemove, EntryRefusals)
{
	// One state that refuses both operations. undo() puts the cache back for the next operation
	// and row.
	struct row {
		const char *name;
		std::function<void(attached_cache &)> prepare;
		std::function<void(attached_cache &)> undo;
		int error;
	};
	// Starts as null, so the first swap takes the queue away from the cache and the second gives
	// it back.
	static zuq_queue_t saved_queue = nullptr;
	const row rows[] = {
	        {"standby",
	         [](attached_cache &c) {
		         env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	         },
	         [](attached_cache &c) {
		         env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
	         },
	         -ZUQ_ERR_CACHE_STANDBY},
	        {"no management queue",
	         [](attached_cache &c) { std::swap(c.cache->mngt_queue, saved_queue); },
	         [](attached_cache &c) { std::swap(c.cache->mngt_queue, saved_queue); },
	         -ZUQ_ERR_INVAL},
	};
	attached_cache_options o;
	o.threads = true;
	o.cores = 1;
	attached_cache c(o);
	for (const row &r : rows) {
		for (core_op op :
		     {core_op(zuq_mngt_cache_remove_core), core_op(zuq_mngt_cache_detach_core)}) {
			SCOPED_TRACE(r.name);
			mngt_result res;
			r.prepare(c);
			// Called with neither lock nor wait. The state is restored at once, so the refusal
			// must have completed inside the call for the count to be 1.
			op(c.cores[0], core_end, &res);
			r.undo(c);
			EXPECT_EQ(res.calls.load(), 1);
			EXPECT_EQ(res.error.load(), r.error);
			// A refused operation must not have closed the core.
			EXPECT_TRUE(c.cores[0]->opened);
		}
	}

	/* The handle of a core removed already. */
	ASSERT_EQ(remove_core(c, c.cores[0]), 0);
	// The handle still points at a slot of the cache, now marked as not added, which is what the
	// entry check finds.
	EXPECT_EQ(remove_core(c, c.cores[0]), -ZUQ_ERR_CORE_NOT_EXIST);
	EXPECT_EQ(detach_core(c, c.cores[0]), -ZUQ_ERR_CORE_NOT_EXIST);
}

TEST(CoreDetach, DetachAndTryAddRoundTrip)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 2;
	attached_cache c(o);
	zuq_core_t a = c.cores[0], b = c.cores[1];
	const std::string cache_name = zuq_cache_get_name(c.cache);
	ASSERT_EQ(write_gen(c, 0, 0, 16 * 1024, 1), 0);
	// Kept to show that the detach leaves the core's lines in the cache.
	uint32_t cached = cached_lines(a);

	c.host.log.clear();
	// The log runs across both detaches and both try-adds, to show at the end that none of them
	// wrote to the cache disk.
	c.cache_disk->set_logging(true);
	ASSERT_EQ(detach_core(c, a), 0);
	EXPECT_EQ(c.host.count_lines(cache_name + ": Core core1 successfully detached\n"), 1);
	EXPECT_EQ(zuq_core_get_state(a), zuq_core_state_inactive);
	EXPECT_EQ(c.core_disk(0).opened(), 0u);
	EXPECT_TRUE(zuq_cache_is_state(c.cache, zuq_cache_state_incomplete));
	EXPECT_EQ(c.cache->zuq_core_inactive_count, 1);
	EXPECT_EQ(cached_lines(a), cached);
	// A second detach is refused, and its failure line is the one counted next.
	EXPECT_EQ(detach_core(c, a), -ZUQ_ERR_CORE_IN_INACTIVE_STATE);
	EXPECT_EQ(c.host.count_lines(cache_name + ": Detaching core core1 failed\n"), 1);

	ASSERT_EQ(detach_core(c, b), 0);
	EXPECT_EQ(c.cache->zuq_core_inactive_count, 2);

	/* The first try-add leaves the cache incomplete, the second ends it. */
	ASSERT_EQ(try_add(c, a), 0);
	EXPECT_EQ(zuq_core_get_state(a), zuq_core_state_active);
	// The state follows the number of inactive cores: b is still detached, so one return is not
	// enough.
	EXPECT_TRUE(zuq_cache_is_state(c.cache, zuq_cache_state_incomplete));
	ASSERT_EQ(try_add(c, b), 0);
	EXPECT_FALSE(zuq_cache_is_state(c.cache, zuq_cache_state_incomplete));
	EXPECT_EQ(c.cache->zuq_core_inactive_count, 0);
	c.cache_disk->set_logging(false);
	/* Neither detach nor try-add writes anything. */
	for (const auto &op : c.cache_disk->log())
		EXPECT_NE(op.op, cache_bdev::ram_op::write) << op.addr;

	/* The front volume is there again and the lines kept their data. */
	host_buffer buf(c.ctx, 16 * 1024);
	// Read through the new front volume. The data must match what was written before the detach.
	ASSERT_EQ(host_io_sync(c.front(0), c.queue(), ZUQ_READ, 0, 16 * 1024, buf.data), 0);
	EXPECT_TRUE(sectors_are(buf.contents(16 * 1024).data(), 0, 16 * 1024, 1));
}

TEST(CoreDetach, TryAddRefusalsLeaveTheCoreInactive)
{
	// One mismatch between the configuration and the stored core, with the error and the message
	// expected.
	struct row {
		const char *name;
		std::function<void(zuq_mngt_core_config &)> change;
		int error;
		const char *message;
	};
	// Static, because the configuration keeps a pointer into it after the lambda has returned.
	static std::string other_uuid = "another uuid";
	const row rows[] = {
	        {"unknown name", [](auto &cfg) { strcpy(cfg.name, "nobody"); },
	         -ZUQ_ERR_CORE_NOT_EXIST, "Core with given uuid not found in cache metadata\n"},
	        {"other volume type", [](auto &cfg) { cfg.volume_type = 1; },
	         -ZUQ_ERR_INVAL_VOLUME_TYPE, "Core with given uuid not found in cache metadata\n"},
	        {"other uuid",
	         [](auto &cfg) {
		         cfg.uuid.data = other_uuid.data();
		         cfg.uuid.size = other_uuid.size();
	         },
	         -ZUQ_ERR_INVAL, "Core with given uuid not found in cache metadata\n"},
	        {"uuid one byte shorter", [](auto &cfg) { cfg.uuid.size--; }, -ZUQ_ERR_INVAL,
	         "Core with given uuid not found in cache metadata\n"},
	};

	attached_cache_options o;
	o.threads = true;
	o.cores = 2;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	ASSERT_EQ(detach_core(c, core), 0);
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ": ";

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		c.host.log.clear();
		EXPECT_EQ(try_add(c, core, r.change), r.error);
		EXPECT_EQ(c.host.count_lines(prefix + r.message), 1);
		// The failure line names the core as the configuration does. One row asks for "nobody", so
		// the counts for both names are added and must make one line in total.
		EXPECT_EQ(c.host.count_lines(prefix + "Adding core " +
		                             std::string(zuq_core_get_name(core)) + " failed\n") +
		                  c.host.count_lines(prefix + "Adding core nobody failed\n"),
		          1);
		EXPECT_EQ(zuq_core_get_state(core), zuq_core_state_inactive);
		// A refusal must not leave the core's volume open, whichever check it failed.
		EXPECT_EQ(c.core_disk(0).opened(), 0u);
		EXPECT_EQ(c.cache->zuq_core_inactive_count, 1);
	}

	/* An open core. */
	c.host.log.clear();
	// The core is active, so its own uuid is already in use and the try-add is refused.
	EXPECT_EQ(try_add(c, c.cores[1]), -ZUQ_ERR_CORE_UUID_EXISTS);
	EXPECT_EQ(c.host.count_lines(prefix + "Core already opened\n"), 1);
	EXPECT_EQ(zuq_core_get_state(c.cores[1]), zuq_core_state_active);

	/* A volume of another length. */
	c.host.log.clear();
	// The stored length is changed rather than the disk, which gives a mismatch of one 4 KiB
	// block. It is put back before the last try-add, which must then succeed.
	core->conf_meta->length += 4096;
	EXPECT_EQ(try_add(c, core), -ZUQ_ERR_CORE_SIZE_MISMATCH);
	core->conf_meta->length -= 4096;
	EXPECT_EQ(c.host.count_lines(prefix + "Size of core volume doesn't match with the size "
	                                      "stored in cache metadata!\n"),
	          1);
	EXPECT_EQ(c.core_disk(0).opened(), 0u);
	EXPECT_EQ(zuq_core_get_state(core), zuq_core_state_inactive);

	EXPECT_EQ(try_add(c, core), 0);
}

// The front volume is made late in a try-add, so its failure has to undo what came before: the
// volume closed, the core inactive and the inactive count unchanged.
TEST(CoreDetach, TryAddWhoseFrontVolumeFailsStaysInactive)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 1;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	ASSERT_EQ(detach_core(c, core), 0);

	/* Without the core volume type the front volume cannot be made. */
	zuq_volume_type_t type = c.ctx->volume_type[ZUQ_VOLUME_TYPE_CORE];
	// The type is taken out of the context for one call and put back right after, as later adds
	// need it.
	c.ctx->volume_type[ZUQ_VOLUME_TYPE_CORE] = nullptr;
	EXPECT_EQ(try_add(c, core), -ZUQ_ERR_INVAL);
	c.ctx->volume_type[ZUQ_VOLUME_TYPE_CORE] = type;

	EXPECT_EQ(zuq_core_get_state(core), zuq_core_state_inactive);
	EXPECT_EQ(c.core_disk(0).opened(), 0u);
	EXPECT_EQ(c.cache->zuq_core_inactive_count, 1);
	EXPECT_TRUE(zuq_cache_is_state(c.cache, zuq_cache_state_incomplete));
	// With the type back the same core can be added, which shows that the failure left its slot
	// usable.
	EXPECT_EQ(try_add(c, core), 0);
	EXPECT_FALSE(zuq_cache_is_state(c.cache, zuq_cache_state_incomplete));
}

TEST(CoreSetters, UserData)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 1;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	uint8_t all[64], got[64], ten[10], big[65] = {};
	for (int i = 0; i < 64; i++)
		all[i] = (uint8_t)(i + 1);
	memset(ten, 0xee, sizeof(ten));

	// One set call. The rows run in order on the same core, so what is read afterwards is the sum
	// of them: 64 bytes, then 10 over the first of those.
	struct row {
		const char *name;
		void *data;
		size_t size;
		int set;
	};
	const row rows[] = {
	        {"64 bytes", all, 64, 0},
	        {"10 bytes", ten, 10, 0},
	        {"none", ten, 0, 1},
	        {"65 bytes", big, 65, -22},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(zuq_mngt_core_set_user_metadata(core, r.data, r.size), r.set);
	}
	/* Ten bytes over the 64, the rest kept. */
	ASSERT_EQ(zuq_mngt_core_get_user_metadata(core, got, 64), 0);
	EXPECT_EQ(memcmp(got, ten, 10), 0);
	// Bytes 10 to 63 still hold 11 to 64 from the first row. A shorter set does not clear the
	// rest, and the refused rows changed nothing.
	EXPECT_EQ(memcmp(got + 10, all + 10, 54), 0);
	memset(got, 0, sizeof(got));
	EXPECT_EQ(zuq_mngt_core_get_user_metadata(core, got, 10), 0);
	EXPECT_EQ(memcmp(got, ten, 10), 0);
	// The buffer was zeroed before, so a 0 here shows that a get of 10 bytes writes no more than
	// 10.
	EXPECT_EQ(got[10], 0);
	// A size of 0 gives 1 and not a negative error, for the get as for the set.
	EXPECT_EQ(zuq_mngt_core_get_user_metadata(core, got, 0), 1);
	EXPECT_EQ(zuq_mngt_core_get_user_metadata(core, big, 65), -22);

	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	EXPECT_EQ(zuq_mngt_core_set_user_metadata(core, all, 1), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_core_get_user_metadata(core, got, 1), -ZUQ_ERR_CACHE_STANDBY);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);

	/* Stored with the core configuration at the next superblock write. */
	EXPECT_EQ(c.stop(), 0);
}

TEST(CoreSetters, Uuid)
{
	attached_cache_options o;
	o.threads = true;
	o.cores = 2;
	attached_cache c(o);
	zuq_core_t core = c.cores[0];
	// A pointer to the live record, so the checks in the loop see each change. The starting uuids
	// are copied, since the record is about to be overwritten.
	const zuq_metadata_uuid *rec = zuq_metadata_get_core_uuid(c.cache, zuq_core_get_id(core));
	const std::string current((const char *)rec->data, rec->size);
	const zuq_metadata_uuid *rec2 =
	        zuq_metadata_get_core_uuid(c.cache, zuq_core_get_id(c.cores[1]));
	const std::string second((const char *)rec2->data, rec2->size);

	// One set call and the uuid that must be stored after it. Refused rows keep the previous
	// value, so the order of the rows matters.
	struct row {
		const char *name;
		std::string uuid;
		int result;
		std::string stored; /* afterwards */
	};
	// The current uuid is a prefix of this one, so accepting it shows that it counts as a
	// different uuid.
	std::string longer = current + "-and-more";
	const row rows[] = {
	        {"the current one", current, 0, current},
	        {"empty", "", 1, current},
	        {"another core's", second, -ZUQ_ERR_CORE_UUID_EXISTS, current},
	        {"4093 bytes", std::string(4093, 'x'), -105, current},
	        {"longer", longer, 0, longer},
	        {"shorter", "s", 0, "s"},
	        {"4092 bytes", std::string(4092, 'y'), 0, std::string(4092, 'y')},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string caller = r.uuid;
		// Points at a copy that is overwritten right after the call. The checks below therefore
		// fail if the core kept the caller's pointer.
		zuq_volume_uuid u = {.size = caller.size(), .data = caller.data()};
		EXPECT_EQ(zuq_mngt_core_set_uuid(core, &u), r.result);
		/* The caller's bytes may go at once. */
		std::fill(caller.begin(), caller.end(), '#');
		EXPECT_EQ(std::string((const char *)rec->data, rec->size), r.stored);
		// The rest of the record must be zero. In the "shorter" row the bytes of the longer uuid
		// would otherwise stay behind the single "s".
		EXPECT_TRUE(all_zero(rec->data + rec->size, sizeof(rec->data) - rec->size));
		// The volume's uuid has to follow the record in size and bytes, as the volume must not
		// keep pointing at the old one.
		const zuq_volume_uuid *vu = zuq_volume_get_uuid(zuq_core_get_volume(core));
		EXPECT_EQ(vu->size, rec->size);
		EXPECT_EQ(std::string((const char *)vu->data, vu->size), r.stored);
	}

	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	zuq_volume_uuid u = {.size = 1, .data = (void *)"z"};
	EXPECT_EQ(zuq_mngt_core_set_uuid(core, &u), -ZUQ_ERR_CACHE_STANDBY);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);

	/* The core's volume moved: a try-add opens it under its new uuid. */
	std::string moved = unique_name("moved");
	cache_bdev::ram_options ro;
	// The same size as the old disk, or the try-add would be refused for a size mismatch.
	ro.size = o.core_size;
	auto disk = cache_bdev::ram_disk_create(moved, ro);
	ASSERT_EQ(detach_core(c, core), 0);
	// The terminator is counted in the size.
	zuq_volume_uuid u2 = {.size = moved.size() + 1, .data = moved.data()};
	// Allowed while the core is inactive, which is how a core can be pointed at a device whose
	// uuid has changed.
	ASSERT_EQ(zuq_mngt_core_set_uuid(core, &u2), 0);
	EXPECT_EQ(try_add(c, core), 0);
	// The new disk is open, so the try-add used the uuid just stored and not the old one.
	EXPECT_EQ(disk->opened(), 1u);
	EXPECT_EQ(c.stop(), 0);
	cache_bdev::ram_disk_remove(moved);
}

} // namespace

namespace
{

/* A crash after the removal of a dirty core, open (flushed first) or
 * inactive (its dirty lines dropped): neither comes back, and the other
 * core loses no acknowledged write. */
TEST(CoreRemove, CrashAfterRemovingADirtyCoreBringsNoLineBack)
{
	for (bool inactive : {false, true}) {
		SCOPED_TRACE(inactive ? "inactive" : "open");
		attached_cache_options o;
		o.threads = true;
		o.cache_mode = zuq_cache_mode_wb;
		o.cores = 2;
		// A fresh name for each pass, so the two passes don't share one.
		o.name = unique_name("crash");
		attached_cache a(o);
		ASSERT_EQ(write_gen(a, 0, 0, 64 * 1024, 1), 0);
		ASSERT_EQ(write_gen(a, 1, 0, 64 * 1024, 2), 0);
		if (inactive) {
			ASSERT_EQ(detach_core(a, a.cores[0]), 0);
		}
		ASSERT_EQ(remove_core(a, a.cores[0]), 0);
		if (!inactive) {
			// For the open core the removal must have written the data back. The inactive one had
			// no volume to write to, so nothing is checked there.
			EXPECT_TRUE(sectors_are(a.core_disk(0).raw(0, 64 * 1024).data(), 0,
			                        64 * 1024, 1));
		}

		/* a is never stopped: its device is loaded as after a crash. */
		attached_cache_options lo = o;
		lo.cores = 0;
		lo.attach = false;
		// The second cache uses the same disk object, so it sees exactly what the first one has
		// written so far.
		lo.disk = a.cache_disk;
		attached_cache b(lo);
		// Rebuilds the cache from the metadata on the disk alone. Anything the removal changed
		// just in memory would come back here.
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), 1u);
		EXPECT_EQ(zuq_core_get_id(b.cores[0]), 2);
		EXPECT_EQ(b.cache->conf_meta->core_count, 1u);
		// No line may name id 1 again, or a later core given that id could be served the old
		// core's data.
		EXPECT_EQ(mapped_lines(b.cache, 1), 0u);
		// 64 KiB in lines of 4 KiB makes 16, all still dirty, because the removal touched the
		// first core alone.
		EXPECT_EQ(dirty_lines(b.cores[0]), 16u);

		/* The other core's acknowledged writes are all there. */
		host_buffer buf(b.ctx, 64 * 1024);
		// The other core's data is still just in the cache, so this read depends on its dirty
		// lines having survived the load.
		ASSERT_EQ(host_io_sync(b.front(0), b.queue(), ZUQ_READ, 0, 64 * 1024, buf.data), 0);
		EXPECT_TRUE(sectors_are(buf.contents(64 * 1024).data(), 0, 64 * 1024, 2));
		EXPECT_EQ(b.stop(), 0);
	}
}

} // namespace
