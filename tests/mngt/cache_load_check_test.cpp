/* Devices whose checksums match but whose contents do not agree with each
 * other: load refuses each with a message naming the fault, before
 * anything follows a bad link, and leaves the cache as it was started. */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "attached_cache.h"
#include "engine_cache.h"
#include "cleaning/cleaning.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_lru.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 4ull << 20;

// With load set, the cache starts unattached and without cores, so whatever it has afterwards came
// from the device. Otherwise two cores are attached. Both sides use the same name and sizes.
// Write-back mode is what leaves dirty lines behind the host's writes, which find_scene needs.
attached_cache_options options(bool load, bool atomic = false)
{
	attached_cache_options o;
	o.atomic = atomic;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = load ? 0 : 2;
	o.attach = !load;
	o.core_size = core_size;
	o.name = "ld-check";
	o.device_size = 40ull << 20;
	return o;
}

// Writes sectors stamped with generation 1 and returns the io's error, or INT_MIN if the io could
// not be set up. It waits without pumping any queue, so it needs a cache built with threads on.
int host_write(attached_cache &c, int k, uint64_t addr, uint32_t len)
{
	host_buffer buf(c.ctx, len);
	std::vector<uint8_t> bytes(len);
	stamp_sectors(bytes.data(), addr, len, 1);
	buf.fill(bytes.data(), len);

	io_result r;
	zuq_io *io = zuq_volume_new_io(c.front(k), c.queue(), addr, len, ZUQ_WRITE, 0, 0);
	if (!io || zuq_io_set_data(io, buf.data, 0))
		return INT_MIN;
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	// The io points at buf and r, which both live in this frame, so the function must not return
	// before the completion has run.
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

/* What a spoil works on: the stopped-to-be cache and some of its lines. */
struct scene {
	zuq_cache_t cache;
	// Also serves as the "no line" value: it ends a hash chain, marks an empty bucket and is what
	// the line fields hold when nothing was found.
	zuq_cache_line_t entries;
	zuq_cache_line_t mapped; /* the head of its bucket's chain, dirty */
	// Spoils that relink a chain need the bucket as well as the line, because the bucket holds the
	// link to the chain's head.
	zuq_cache_line_t bucket;
	// The lowest line that maps no core.
	zuq_cache_line_t free_line;
	zuq_core_id_t core_id;
	uint64_t core_line;
};

// Call it after the host writes and before the stop, while the metadata is in memory. Callers must
// check mapped and free_line against entries before they use the scene.
scene find_scene(attached_cache &a)
{
	scene s{};
	s.cache = a.cache;
	s.entries = zuq_metadata_collision_table_entries(a.cache);
	// Both start as "not found", so a search that ends without a hit leaves a value the tests'
	// ASSERT_LT catches.
	s.mapped = s.free_line = s.entries;
	for (zuq_cache_line_t b = 0; b < a.cache->device->hash_table_entries; b++) {
		zuq_cache_line_t head = zuq_metadata_get_hash(a.cache, b);
		// A head that is not below entries means an empty bucket, and must not be used as a line
		// index in the dirty test.
		if (head < s.entries && metadata_test_dirty(a.cache, head)) {
			s.mapped = head;
			s.bucket = b;
			break;
		}
	}
	for (zuq_cache_line_t l = 0; l < s.entries; l++) {
		zuq_core_id_t id;
		zuq_metadata_get_core_info(a.cache, l, &id, nullptr);
		if (id == ZUQ_CORE_ID_INVALID) {
			s.free_line = l;
			break;
		}
	}
	zuq_metadata_get_core_info(a.cache, s.mapped, &s.core_id, &s.core_line);
	return s;
}

/* The dirty list of partition 0 that holds the most lines (more than a
 * few: every fourth line of 64 on each core is written). */
struct zuq_lru_list *busiest_dirty_list(zuq_cache_t cache)
{
	// On a tie the list with the lower index wins. The hot-line rows need a long list, so they
	// also set busy, which has the test write 512 lines per core instead of 16.
	struct zuq_lru_list *best = nullptr;
	for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++) {
		struct zuq_lru_list *l = &cache->user_parts[0].part.runtime->lru[i].dirty;
		if (!best || l->num_nodes > best->num_nodes)
			best = l;
	}
	return best;
}

// One kind of damage and the answers expected to it. Rows use designated initializers, so they
// must name the fields in the order declared here.
struct crafted {
	const char *name;
	// Runs on the live cache, before its metadata is saved. The save then stores the damage under
	// matching checksums, and the load has to find it by comparing contents.
	std::function<void(scene &)> spoil;
	/* A part of the message a clean load logs. */
	const char *message;
	/* The device keeps per-sector records, and cores sequence numbers. */
	bool atomic = false;
	/* Many lines on each list, not a few in all. */
	bool busy = false;
	/* What a recovery logs and answers; no message: the spoilt part is one
	 * a recovery never reads but rebuilds, so the device recovers. */
	const char *recovered = nullptr;
	// Compared only when recovered is set. The default is the same code a clean load answers with;
	// rows whose fault shows up in the mapping override it with -ZUQ_ERR_INVAL.
	int recovered_error = -ZUQ_ERR_START_CACHE_FAIL;
};

constexpr const char *inconsistent = "Inconsistent mapping detected";

// The test parameters keep pointers into this array. Names turn into test names with every
// character that is not a letter or digit replaced by an underscore, so two rows must still differ
// after that.
const crafted devices[] = {
        {.name = "line count not matching the layout",
         .spoil = [](scene &s) { s.cache->conf_meta->cachelines++; },
         .message = "Cache device size mismatch",
         .recovered = "Cache device size mismatch"},
        /* A recovery puts every mapped line in partition 0. */
        {.name = "partition above 34",
         .spoil = [](scene &s) { zuq_metadata_set_partition_id(s.cache, s.mapped, 35); },
         .message = "is in partition 35, above 34"},
        {.name = "mapped line in the partition of no class",
         .spoil =
                 [](scene &s) {
	                 // The message shows this value to be 33. That is within the limit of 34 which
	                 // the row above breaks, so a range check alone would let it pass.
	                 zuq_metadata_set_partition_id(s.cache, s.mapped, ZUQ_IO_CLASS_INVALID);
                 },
         .message = "is mapped but in partition 33"},
        {.name = "dirty sectors that are not valid",
         .spoil = [](scene &s) { zuq_metadata_clear_valid(s.cache, s.mapped, 0, 7); },
         .message = "has dirty sectors that are not valid",
         .recovered = inconsistent,
         .recovered_error = -ZUQ_ERR_INVAL},
        /* A recovery frees a line of no core, whatever its sectors. */
        {.name = "free line with valid sectors",
         .spoil = [](scene &s) { zuq_metadata_set_valid(s.cache, s.free_line, 0, 0); },
         .message = "maps nothing but is not free"},
        {.name = "core id above 4096",
         .spoil =
                 [](scene &s) { zuq_metadata_set_core_info(s.cache, s.mapped, 5000, s.core_line); },
         .message = "maps core 5000, which is not in the cache",
         .recovered = inconsistent,
         .recovered_error = -ZUQ_ERR_INVAL},
        {.name = "core id of a core not added",
         .spoil = [](scene &s) { zuq_metadata_set_core_info(s.cache, s.mapped, 7, s.core_line); },
         .message = "maps core 7, which is not in the cache",
         .recovered = "Stale mapping",
         .recovered_error = -ZUQ_ERR_INVAL},
        {.name = "core line beyond the core's end",
         .spoil =
                 [](scene &s) {
	                 // 4 MiB / 4096 = 1024, the first core line past the end. It catches a bound
	                 // that is off by one, which a far larger number would not.
	                 zuq_metadata_set_core_info(s.cache, s.mapped, s.core_id, core_size / 4096);
                 },
         .message = "beyond the end of core",
         .recovered = inconsistent,
         .recovered_error = -ZUQ_ERR_INVAL},
        /* A recovery links every chain anew, from empty buckets: of the
         * chains it reads no link. */
        {.name = "bucket head at the line count's far side",
         .spoil = [](scene &s) { zuq_metadata_set_hash(s.cache, 0, s.entries + 1); },
         .message = "Hash bucket 0 links to line"},
        {.name = "chain link beyond the line count",
         .spoil =
                 [](scene &s) {
	                 // entries itself would be a valid end of chain, so the bad link has to lie
	                 // above it.
	                 zuq_metadata_set_collision_next(s.cache, s.mapped, s.entries + 7);
                 },
         .message = "links to line"},
        {.name = "chain looping back",
         .spoil =
                 [](scene &s) {
	                 // The line becomes its own successor and keeps no predecessor, as befits a
	                 // head. A walk that did not remember visited lines would never end here.
	                 zuq_metadata_set_collision_info(s.cache, s.mapped, s.mapped, s.entries);
                 },
         .message = "is linked twice in the hash chains"},
        {.name = "mapped line not reachable from its bucket",
         .spoil =
                 [](scene &s) {
	                 // Takes the head out of its chain properly, so what remains is well formed
	                 // and the one fault left is a mapped line that no bucket leads to.
	                 zuq_cache_line_t next = zuq_metadata_get_collision_next(s.cache, s.mapped);
	                 zuq_metadata_set_hash(s.cache, s.bucket, next);
	                 // If the head was alone on its chain, next is entries: the bucket is now
	                 // empty and there is no successor to update.
	                 if (next < s.entries)
		                 zuq_metadata_set_collision_prev(s.cache, next, s.entries);
                 },
         .message = "is mapped but not reachable from its hash bucket"},
        {.name = "core line mapped twice in one chain",
         .spoil =
                 [](scene &s) {
	                 /* Another dirty line of the core, moved onto the chain
	                  * as a second copy: its lists and counters still agree. */
	                 for (zuq_cache_line_t l = 0; l < s.entries; l++) {
		                 zuq_core_id_t id;
		                 zuq_metadata_get_core_info(s.cache, l, &id, nullptr);
		                 // The line must be dirty and of the same core, or the core's counters
		                 // would be off too and the load could refuse the device for that instead.
		                 if (l == s.mapped || id != s.core_id ||
		                     !metadata_test_dirty(s.cache, l))
			                 continue;
		                 // A line has one pair of chain links, so it must leave its old chain
		                 // before it joins another. Adding it also gives it the head's core id and
		                 // core line.
		                 zuq_metadata_remove_from_collision(s.cache, l, 0);
		                 zuq_metadata_add_to_collision(s.cache, s.core_id, s.core_line,
		                                               s.bucket, l);
		                 return;
	                 }
	                 // Not reached with the test's writes: they put at least 16 dirty lines on
	                 // each core, and one besides the head is enough.
	                 FAIL() << "no second dirty line of the core";
                 },
         .message = "both map line",
         .recovered = inconsistent,
         .recovered_error = -ZUQ_ERR_INVAL},
        /* A recovery builds the lists, the partition sizes and the core
         * counters from the lines alone. */
        {.name = "LRU link beyond the line count",
         .spoil = [](scene &s) { zuq_metadata_get_lru(s.cache, s.mapped)->next = s.entries + 3; },
         .message = "links to line"},
        {.name = "LRU list counting a line it does not hold",
         .spoil =
                 [](scene &s) {
	                 // A line belongs to the list given by its number modulo the list count, so
	                 // this is the list that holds the mapped line. The count goes up by one while
	                 // no node is added.
	                 s.cache->user_parts[0]
	                         .part.runtime->lru[s.mapped % ZUQ_NUM_LRU_LISTS]
	                         .dirty.num_nodes++;
                 },
         .message = "does not match its lines",
         .busy = true},
        {.name = "hot count of a list below its share",
         .spoil =
                 [](scene &s) {
	                 // Zero hot lines and no last hot line agree with each other. What gives the
	                 // list away is its length, which calls for some hot lines.
	                 struct zuq_lru_list *l = busiest_dirty_list(s.cache);
	                 l->num_hot = 0;
	                 l->last_hot = ZUQ_LRU_END_MARKER;
                 },
         .message = "does not match its lines",
         .busy = true},
        {.name = "hot boundary at the tail of a list",
         .spoil =
                 [](scene &s) {
	                 // The boundary now claims that the whole list is hot, while num_hot and the
	                 // lines' own flags still say otherwise.
	                 busiest_dirty_list(s.cache)->last_hot = busiest_dirty_list(s.cache)->tail;
                 },
         .message = "does not match its lines",
         .busy = true},
        {.name = "every line of a list marked hot",
         .spoil =
                 [](scene &s) {
	                 // Only the flags change. num_hot and last_hot stay as they were, so the check
	                 // has to look at the lines themselves and not just at the list's header.
	                 struct zuq_lru_list *l = busiest_dirty_list(s.cache);
	                 for (uint32_t c = l->head; c != ZUQ_LRU_END_MARKER;
	                      c = zuq_metadata_get_lru(s.cache, c)->next)
		                 zuq_metadata_get_lru(s.cache, c)->hot = 1;
                 },
         .message = "does not match its lines",
         .busy = true},
        {.name = "a cold line before a hot one",
         .spoil =
                 [](scene &s) {
	                 // If the head was hot and the tail cold, the number of hot flags stays the
	                 // same after the swap. Counting them would not show the fault; their order
	                 // does.
	                 struct zuq_lru_list *l = busiest_dirty_list(s.cache);
	                 zuq_metadata_get_lru(s.cache, l->head)->hot = 0;
	                 zuq_metadata_get_lru(s.cache, l->tail)->hot = 1;
                 },
         .message = "does not match its lines",
         .busy = true},
        {.name = "free lists tracking hot lines",
         .spoil =
                 [](scene &s) {
	                 // No free line is touched, just the setting on the clean lists, so line
	                 // counts and links still agree.
	                 for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		                 s.cache->free.runtime->lru[i].clean.track_hot = 1;
                 },
         .message = "does not match its lines",
         .busy = true},
        {.name = "partition size beside its lists",
         .spoil = [](scene &s) { env_atomic_inc(&s.cache->free.runtime->curr_size); },
         .message = "Partition 34 counts"},
        {.name = "core counters beside its lines",
         .spoil =
                 [](scene &s) {
	                 // The counter is raised without a line becoming dirty, so it is one more than
	                 // the core's dirty lines add up to.
	                 env_atomic_inc(&s.cache->core[s.core_id].runtime_meta->dirty_clines);
                 },
         .message = "dirty lines, its lines are"},
        /* A recovery builds the cleaning lists from the dirty lines. */
        {.name = "cleaning list link beyond the line count",
         .spoil =
                 [](scene &s) {
	                 // The mapped line is dirty and therefore on a cleaning list. The link is set
	                 // above entries because, as the next row shows, entries stands for an empty
	                 // end.
	                 zuq_metadata_get_cleaning_policy(s.cache, s.mapped)->meta.alru.lru_next =
	                         s.entries + 9;
                 },
         .message = "Cleaning list of partition 0 links to line"},
        {.name = "dirty line on no cleaning list",
         .spoil =
                 [](scene &s) {
	                 // Head, tail and size are reset together, which makes a perfectly good empty
	                 // list. The fault shows only from the other side, when a dirty line is looked
	                 // for on it.
	                 struct alru_cleaning_policy *l =
	                         &s.cache->user_parts[0].clean_pol->policy.alru;
	                 l->lru_head = l->lru_tail = s.entries;
	                 env_atomic_set(&l->size, 0);
                 },
         .message = "is on no cleaning list"},
        {.name = "core count beside the bitmap",
         .spoil = [](scene &s) { s.cache->conf_meta->core_count = 3; },
         .message = "Core count 3 does not match the 2 cores in the bitmap",
         .recovered = "Core count 3 does not match the 2 cores in the bitmap"},
        {.name = "uuid size above 4092",
         .spoil = [](scene &s) { zuq_metadata_get_core_uuid(s.cache, s.core_id)->size = 4093; },
         .message = "invalid uuid size",
         .recovered = "invalid uuid size"},
        {.name = "unterminated core name",
         .spoil =
                 [](scene &s) {
	                 // The reference keeps the array type. With a plain auto this would be a
	                 // pointer, and sizeof would give the pointer's size and leave the terminator
	                 // in place.
	                 auto &name = s.cache->core[s.core_id].conf_meta->name;
	                 memset(name, 'n', sizeof(name));
                 },
         .message = "name is not terminated",
         .recovered = "name is not terminated"},
        {.name = "sequence number on a device that gives none",
         .spoil = [](scene &s) { s.cache->core[s.core_id].conf_meta->seq_no = 1; },
         .message = "sequence number 1 is invalid or taken",
         .recovered = "sequence number 1 is invalid or taken"},
        {.name = "two cores of one sequence number",
         .spoil =
                 [](scene &s) {
	                 // The test adds two cores, with ids 0 and 1, so this is the one the mapped
	                 // line does not belong to.
	                 zuq_core_id_t other = s.core_id ? 0 : 1;
	                 s.cache->core[s.core_id].conf_meta->seq_no =
	                         s.cache->core[other].conf_meta->seq_no;
                 },
         .message = "is invalid or taken",
         .atomic = true,
         .recovered = "is invalid or taken"},
        {.name = "no sequence number on an atomic device",
         .spoil = [](scene &s) { s.cache->core[s.core_id].conf_meta->seq_no = 0; },
         .message = "sequence number 0 is invalid or taken",
         .atomic = true,
         .recovered = "sequence number 0 is invalid or taken"},
        {.name = "sequence number above the last one given",
         .spoil =
                 [](scene &s) {
	                 // The number is neither zero nor used by the other core, so nothing but the
	                 // comparison with the last number given can refuse it.
	                 s.cache->core[s.core_id].conf_meta->seq_no =
	                         s.cache->conf_meta->curr_core_seq_no + 1;
                 },
         .message = "is invalid or taken",
         .atomic = true,
         .recovered = "is invalid or taken"},
};

// Looks for the text anywhere in any line this cache's host has logged, so a row can give just the
// part of a message that does not vary with line numbers.
bool logged(attached_cache &c, const std::string &part)
{
	for (const auto &l : c.host.log.lines()) {
		if (l.text.find(part) != std::string::npos)
			return true;
	}
	return false;
}

/* A row, after a clean stop or after a crash (no stop: every line's
 * metadata written and the shutdown left dirty, checksums sound). */
struct way {
	// Points into the devices array, which lasts as long as the program, so parameters can be
	// copied freely.
	const crafted *device;
	bool crashed;
};

// gtest accepts only letters, digits and underscores here. "partition above 34" becomes
// partition_above_34 after a clean stop and partition_above_34_recovered after a crash.
std::string case_name(const ::testing::TestParamInfo<way> &info)
{
	std::string n;
	for (const char *c = info.param.device->name; *c; c++)
		n += isalnum((unsigned char)*c) ? *c : '_';
	return n + (info.param.crashed ? "_recovered" : "");
}

class CacheLoadCheck : public ::testing::TestWithParam<way>
{
};

// Cache a is filled, spoilt in memory and saved; cache b then loads the saved device. The order
// matters: the scene needs the writes, and the damage must be in place before either kind of save.
TEST_P(CacheLoadCheck, ADeviceWhoseContentsDisagreeIsRefusedBeforeUse)
{
	const crafted &d = *GetParam().device;
	const bool crashed = GetParam().crashed;
	attached_cache a(options(false, d.atomic));
	ASSERT_EQ(a.cores.size(), 2u);
	// The rows on sequence numbers expect different answers on the two kinds of device, so first
	// make sure the option produced the kind the row asks for.
	ASSERT_EQ(zuq_volume_is_atomic(zuq_cache_get_volume(a.cache)), d.atomic);
	for (int k = 0; k < 2; k++) {
		uint64_t step = d.busy ? 4096 : 4 * 4096, end = d.busy ? 512 * 4096 : 64 * 4096;
		for (uint64_t addr = 0; addr < end; addr += step)
			ASSERT_EQ(host_write(a, k, addr + k * 8192, 4096), 0);
	}
	scene s = find_scene(a);
	ASSERT_LT(s.mapped, s.entries);
	ASSERT_LT(s.free_line, s.entries);
	d.spoil(s);

	std::shared_ptr<cache_bdev::ram_disk> disk = a.cache_disk;
	if (crashed) {
		// The copy must be taken before a.stop() below. The stop then writes its clean shutdown to
		// a's own disk, and the copy still looks like a device that was never stopped.
		ASSERT_EQ(a.save_as_crashed(), 0);
		disk = a.cache_disk->durable_copy();
	}
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options bo = options(true, d.atomic);
	bo.disk = disk;
	attached_cache b(bo);
	const char *message = crashed ? d.recovered : d.message;
	const int error = crashed ? d.recovered_error : -ZUQ_ERR_START_CACHE_FAIL;
	// Every row has a message for a clean load, so this is reached only after a crash, for damage
	// to parts that recovery rebuilds.
	if (!message) {
		/* Rebuilt from what the recovery reads, which is sound. */
		ASSERT_EQ(b.load(), 0);
		// Shows that the device really went through recovery, and was not taken for a cleanly
		// stopped one.
		EXPECT_TRUE(logged(b, "Initiating recovery sequence"));
		EXPECT_EQ(b.cores.size(), 2u);
		EXPECT_EQ(b.stop(), 0);
		return;
	}
	EXPECT_EQ(b.load(), error);
	EXPECT_TRUE(logged(b, message)) << "no message with: " << message;
	// A wrong size is reported by its own message, which is accepted in place of the general one.
	// Answers with -ZUQ_ERR_INVAL are checked by the row's message alone.
	if (error == -ZUQ_ERR_START_CACHE_FAIL) {
		EXPECT_TRUE(logged(b, "ERROR: Cannot load cache state") ||
		            logged(b, "Cache device size mismatch"));
	}
	// A refused load must undo what it had begun: no running cache, no volume left open, no core
	// left in the configuration. Cache a has already stopped, so an open core disk would be the
	// load's doing.
	EXPECT_FALSE(zuq_cache_is_running(b.cache));
	EXPECT_EQ(a.core_disk(0).opened(), 0u);
	EXPECT_EQ(a.core_disk(1).opened(), 0u);
	EXPECT_EQ(b.cache_disk->opened(), 0u);
	EXPECT_EQ(b.cache->conf_meta->core_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, CacheLoadCheck, ::testing::ValuesIn([] {
	                         std::vector<way> v;
	                         for (bool crashed : {false, true}) {
		                         // Must iterate by reference: the address of a loop copy would be
		                         // dangling by the time the tests run.
		                         for (const crafted &d : devices)
			                         v.push_back({&d, crashed});
	                         }
	                         return v;
                         }()),
                         case_name);

/* The same device unspoilt loads: the checks do not refuse a sound one,
 * on a device with per-sector records (cores numbered) or without. */
class CacheLoadCheckSound : public ::testing::TestWithParam<bool>
{
};

// Guards against checks that are too strict, and shows that dirty lines and the cores' sequence
// numbers survive a stop and a load.
TEST_P(CacheLoadCheckSound, ASoundDeviceLoads)
{
	attached_cache a(options(false, GetParam()));
	ASSERT_EQ(a.cores.size(), 2u);
	for (uint64_t addr = 0; addr < 64 * 4096; addr += 4 * 4096)
		ASSERT_EQ(host_write(a, 1, addr, 4096), 0);
	// Taken before the stop, to compare with what the load brings back.
	zuq_seq_no_t seq[2] = {a.cores[0]->conf_meta->seq_no, a.cores[1]->conf_meta->seq_no};
	if (GetParam()) {
		// Zero means no number was given, and two cores may not share one. On a plain device the
		// test only requires that the values come back unchanged.
		EXPECT_TRUE(seq[0] && seq[1] && seq[0] != seq[1]);
	}
	ASSERT_EQ(a.stop(), 0);
	attached_cache_options bo = options(true, GetParam());
	bo.disk = a.cache_disk;
	attached_cache b(bo);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), 2u);
	// The loop above wrote 64 / 4 = 16 lines to this core. The stop leaves them dirty on the cache
	// device instead of writing them back.
	EXPECT_EQ(env_atomic_read(&b.cores[1]->runtime_meta->dirty_clines), 16);
	EXPECT_EQ(b.cores[0]->conf_meta->seq_no, seq[0]);
	EXPECT_EQ(b.cores[1]->conf_meta->seq_no, seq[1]);
}

INSTANTIATE_TEST_SUITE_P(Devices, CacheLoadCheckSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
	                         return std::string(info.param ? "atomic" : "plain");
                         });

/* Chains longer than the eight lines that the quick chain pass keeps keys
 * of: nineteen more dirty lines of one core moved onto one bucket's chain,
 * the first of them as a second copy of the head's core line when twice.
 * A clean load and a recovery refuse the copy, and take the sound chain. */
struct long_chain {
	bool twice;
	bool crashed;
};

class CacheLoadCheckLongChain : public ::testing::TestWithParam<long_chain>
{
};

// Builds a chain of 20 by hand on the bucket of a dirty head, saves the device either way and
// loads it. The sound chain shows that length alone is not refused, so a refusal in the other
// cases is due to the copy.
TEST_P(CacheLoadCheckLongChain, ACopyFarDownALongChainIsRefused)
{
	const long_chain lc = GetParam();
	constexpr uint32_t chain = 20;
	attached_cache_options o = options(false);
	// The core's size depends on the bucket count, which is read from the attached device, so the
	// core is added afterwards.
	o.cores = 0;
	attached_cache a(o);
	const uint32_t buckets = a.cache->device->hash_table_entries;
	/* Room for core lines a bucket count apart. */
	ASSERT_EQ(a.add_core(((uint64_t)chain * buckets + 1024) * 4096), 0);
	for (uint64_t addr = 0; addr < 2 * chain * 4096; addr += 4096)
		ASSERT_EQ(host_write(a, 0, addr, 4096), 0);

	scene s = find_scene(a);
	ASSERT_LT(s.mapped, s.entries);
	uint32_t moved = 0;
	for (zuq_cache_line_t l = 0; l < s.entries && moved < chain - 1; l++) {
		zuq_core_id_t id;
		zuq_metadata_get_core_info(a.cache, l, &id, nullptr);
		if (l == s.mapped || id != s.core_id || !metadata_test_dirty(a.cache, l))
			continue;
		moved++;
		// The first moved line gets the head's core line plus one bucket count, the last one plus
		// 19, which still fits the size given to the core. They keep to the head's bucket, so
		// recovery puts them on the same chain. With twice set, the first repeats the head's core
		// line instead.
		uint64_t core_line = lc.twice && moved == 1
		                             ? s.core_line
		                             : s.core_line + (uint64_t)moved * buckets;
		zuq_metadata_remove_from_collision(a.cache, l, 0);
		zuq_metadata_add_to_collision(a.cache, s.core_id, core_line, s.bucket, l);
	}
	ASSERT_EQ(moved, chain - 1);

	std::shared_ptr<cache_bdev::ram_disk> disk = a.cache_disk;
	if (lc.crashed) {
		// As in the test above, the image is copied before a.stop(), so the clean shutdown does
		// not reach the disk that b loads.
		ASSERT_EQ(a.save_as_crashed(), 0);
		cache_bdev::ram_options ro;
		ro.size = a.cache_disk->size();
		disk = std::make_shared<cache_bdev::ram_disk>(ro);
		std::vector<uint8_t> image = a.cache_disk->raw(0, ro.size);
		disk->write_raw(0, image.data(), image.size());
	}
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options bo = options(true);
	bo.disk = disk;
	attached_cache b(bo);
	if (!lc.twice) {
		ASSERT_EQ(b.load(), 0);
		uint32_t length = 0;
		// The length bound ends the walk even if the links form a loop, so a bad chain fails the
		// test instead of hanging it.
		for (zuq_cache_line_t l = zuq_metadata_get_hash(b.cache, s.bucket);
		     l < s.entries && length <= s.entries;
		     l = zuq_metadata_get_collision_next(b.cache, l))
			length++;
		// At least, not exactly: lines that were on this bucket's chain before the move are still
		// there.
		EXPECT_GE(length, chain);
		return;
	}
	// Both ways refuse the copy, but in different places: a clean load names the two lines that
	// clash, while recovery meets the clash as it rebuilds the mapping and gives its general
	// message.
	EXPECT_EQ(b.load(), lc.crashed ? -ZUQ_ERR_INVAL : -ZUQ_ERR_START_CACHE_FAIL);
	EXPECT_TRUE(logged(b, lc.crashed ? "Inconsistent mapping detected" : "both map line"));
	EXPECT_FALSE(zuq_cache_is_running(b.cache));
}

INSTANTIATE_TEST_SUITE_P(Chains, CacheLoadCheckLongChain,
                         ::testing::Values(long_chain{false, false}, long_chain{true, false},
                                           long_chain{false, true}, long_chain{true, true}),
                         [](const ::testing::TestParamInfo<long_chain> &info) {
	                         return std::string(info.param.twice ? "twice" : "sound") +
	                                (info.param.crashed ? "_recovered" : "_clean");
                         });

} // namespace
