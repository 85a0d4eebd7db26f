/* Recovery after a dirty shutdown, from a device whose metadata was saved
 * with the shutdown status left dirty: what the rebuild keeps, frees and
 * refuses, seen by a host reading through the recovered cache. */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

using namespace test;

// At 4 MiB and 4 KiB per line a core has 1024 lines, numbered 0 to 1023. The case that maps a line
// beyond the core's end relies on this.
constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t line = 4096;
/* Written lines: every fourth line of the first 64 of each core. */
constexpr int lines_written = 16;

// With load false this describes a cache that starts with two attached cores. With load true no
// cores are asked for, because they have to come back from the metadata on the device. Write-back
// mode is what leaves the host's writes dirty in the cache.
attached_cache_options options(bool load)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = load ? 0 : 2;
	o.attach = !load;
	o.core_size = core_size;
	o.device_size = 40ull << 20;
	o.name = "ld-recovery";
	return o;
}

/* The cache line holding core k's line at addr. */
zuq_cache_line_t line_of(attached_cache &a, int k, uint64_t addr)
{
	// Follows the collision chain of the hash bucket. Other core lines can share the bucket, so
	// both the core id and the core line are compared. The number of table entries is one past the
	// last valid line, so it both ends the chain and tells the caller that nothing was found.
	zuq_cache_t cache = a.cache;
	zuq_core_id_t id = zuq_core_get_id(a.cores[k]);
	zuq_cache_line_t end = zuq_metadata_collision_table_entries(cache);
	uint64_t core_line = addr / line;

	for (zuq_cache_line_t l =
	             zuq_metadata_get_hash(cache, zuq_metadata_hash_func(cache, core_line, id));
	     l < end; l = zuq_metadata_get_collision_next(cache, l)) {
		zuq_core_id_t cid;
		uint64_t cl;
		zuq_metadata_get_core_info(cache, l, &cid, &cl);
		if (cid == id && cl == core_line)
			return l;
	}
	return end;
}

/* The generation each sector of core k's line at addr reads back as. */
std::vector<int64_t> read_line(attached_cache &c, int k, uint64_t addr)
{
	std::vector<uint8_t> bytes;
	std::vector<int64_t> gens;
	EXPECT_EQ(host_io_bytes(c, k, ZUQ_READ, addr, line, &bytes), 0);
	for (uint32_t s = 0; s < line / sector_size; s++)
		gens.push_back(
		        sector_generation(bytes.data() + s * sector_size, addr + s * sector_size));
	return gens;
}

// One way of altering the metadata before the simulated crash, and what the load must then do. A
// null spoil changes nothing, a null message skips the log check, and line0 is looked at only when
// error is 0.
struct recovery_case {
	const char *name;
	/* Applied to core 0's line at address 0 of the running cache. */
	std::function<void(zuq_cache_t, zuq_cache_line_t)> spoil;
	/* 0: recovered, and line 0 of core 0 reads these generations. */
	int error;
	std::vector<int64_t> line0;
	const char *message;
};

// Generation 1 is what crash_after_save writes through the cache, and 0 is what a read gives when
// the data comes from the core itself. A line has eight sectors, so a mixed result such as
// 1,1,1,1,0,0,0,0 shows which sectors survived the rebuild.
const std::vector<int64_t> written(8, 1), core_only(8, 0);

// The first entry must stay the one without a spoil: CoresThatAreNotOpenedComeBackInactive uses it
// as its plain dirty cache.
const recovery_case cases[] = {
        {.name = "dirty lines kept",
         .spoil = nullptr,
         .error = 0,
         .line0 = written,
         .message = "Initiating recovery sequence"},
        {.name = "an all-clean line is freed",
         .spoil = [](zuq_cache_t c, zuq_cache_line_t l) { zuq_metadata_clear_dirty(c, l, 0, 7); },
         .error = 0,
         .line0 = core_only,
         .message = nullptr},
        {.name = "a partly dirty line keeps only its dirty sectors",
         .spoil = [](zuq_cache_t c, zuq_cache_line_t l) { zuq_metadata_clear_dirty(c, l, 4, 7); },
         .error = 0,
         .line0 = {1, 1, 1, 1, 0, 0, 0, 0},
         .message = nullptr},
        {.name = "a line of class 5 lands in partition 0",
         .spoil = [](zuq_cache_t c, zuq_cache_line_t l) { zuq_metadata_set_partition_id(c, l, 5); },
         .error = 0,
         .line0 = written,
         .message = nullptr},
        {.name = "a line of core 4096 is free",
         .spoil =
                 [](zuq_cache_t c, zuq_cache_line_t l) {
	                 // The invalid core id marks the line as unmapped, so the rebuild frees it
	                 // instead of refusing the cache. The dirty data is dropped with it, and the
	                 // read returns the core's generation 0.
	                 zuq_metadata_set_core_info(c, l, ZUQ_CORE_ID_INVALID, 0);
                 },
         .error = 0,
         .line0 = core_only,
         .message = nullptr},
        {.name = "dirty sectors that are not valid",
         .spoil = [](zuq_cache_t c, zuq_cache_line_t l) { zuq_metadata_clear_valid(c, l, 2, 2); },
         .error = -ZUQ_ERR_INVAL,
         .line0 = {},
         .message = "Inconsistent mapping detected in on-disk metadata - refusing to "
                    "recover cache."},
        {.name = "core id above 4096",
         .spoil = [](zuq_cache_t c,
                     zuq_cache_line_t l) { zuq_metadata_set_core_info(c, l, 5000, 0); },
         .error = -ZUQ_ERR_INVAL,
         .line0 = {},
         .message = "Inconsistent mapping detected in on-disk metadata - refusing to "
                    "recover cache."},
        {.name = "core line beyond the core's end",
         .spoil =
                 [](zuq_cache_t c, zuq_cache_line_t l) {
	                 zuq_core_id_t id;
	                 zuq_metadata_get_core_info(c, l, &id, nullptr);
	                 zuq_metadata_set_core_info(c, l, id, core_size / line);
                 },
         .error = -ZUQ_ERR_INVAL,
         .line0 = {},
         .message = "Inconsistent mapping detected in on-disk metadata - refusing to "
                    "recover cache."},
        {.name = "a core line on two lines",
         .spoil =
                 [](zuq_cache_t c, zuq_cache_line_t l) {
	                 zuq_core_id_t id, other_id;
	                 uint64_t core_line;
	                 zuq_metadata_get_core_info(c, l, &id, &core_line);
	                 // Finds another line of the same core and gives it this line's core line, so
	                 // that two cache lines claim the same place on the core. Each core had 16
	                 // lines written, so a second one is expected.
	                 for (zuq_cache_line_t o = 0; o < zuq_metadata_collision_table_entries(c);
	                      o++) {
		                 zuq_metadata_get_core_info(c, o, &other_id, nullptr);
		                 if (o != l && other_id == id) {
			                 zuq_metadata_set_core_info(c, o, id, core_line);
			                 return;
		                 }
	                 }
	                 // FAIL returns only from this lambda. The test body notices it through
	                 // HasFatalFailure once crash_after_save is back.
	                 FAIL() << "no second line of the core";
                 },
         .error = -ZUQ_ERR_INVAL,
         .line0 = {},
         .message = "Inconsistent mapping detected in on-disk metadata - refusing to "
                    "recover cache."},
        {.name = "a mapping of a core not in the cache",
         .spoil = [](zuq_cache_t c, zuq_cache_line_t l) { zuq_metadata_set_core_info(c, l, 9, 0); },
         .error = -ZUQ_ERR_INVAL,
         .line0 = {},
         .message = "Stale mapping in on-disk metadata - refusing to recover cache."},
        {.name = "a line count that is not the device's",
         .spoil = [](zuq_cache_t c, zuq_cache_line_t) { c->conf_meta->cachelines--; },
         .error = -ZUQ_ERR_START_CACHE_FAIL,
         .line0 = {},
         .message = "ERROR: Cache device size mismatch!"},
};

bool logged(attached_cache &c, const std::string &part)
{
	for (const auto &l : c.host.log.lines()) {
		if (l.text.find(part) != std::string::npos)
			return true;
	}
	return false;
}

/* A running cache with dirty lines, its metadata saved as it is but the
 * shutdown status left dirty, as a crash right after a save would leave
 * it; a's disks then hold that state. */
void crash_after_save(attached_cache &a, const recovery_case &rc)
{
	// The ASSERT macros need a function that returns void, so a failure in here ends only this
	// helper and the caller has to ask for it.
	std::vector<uint8_t> bytes(line);
	for (int k = 0; k < 2; k++) {
		// Steps of four lines over the first 64 give addresses 0, 16384, 32768 and so on, which
		// makes the 16 lines per core of lines_written.
		for (uint64_t addr = 0; addr < 64 * line; addr += 4 * line) {
			stamp_sectors(bytes.data(), addr, line, 1);
			ASSERT_EQ(host_io_bytes(a, k, ZUQ_WRITE, addr, line, &bytes), 0);
		}
	}
	zuq_cache_line_t l = line_of(a, 0, 0);
	ASSERT_LT(l, zuq_metadata_collision_table_entries(a.cache));
	if (rc.spoil)
		rc.spoil(a.cache, l);
	ASSERT_EQ(a.save_as_crashed(), 0);
	// The image is copied after the save but before the stop, then written back over the disk.
	// Whatever the orderly stop puts on the device is thereby undone, and the next load sees the
	// dirty shutdown status.
	std::vector<uint8_t> image = a.cache_disk->raw(0, a.cache_disk->size());
	ASSERT_EQ(a.stop(), 0);
	a.cache_disk->write_raw(0, image.data(), image.size());
}

// GoogleTest accepts only letters, digits and underscores in these names, so "core id above 4096"
// becomes core_id_above_4096. Case names must still differ after the replacement. The cast is
// needed because isalnum is undefined for negative char values.
std::string case_name(const ::testing::TestParamInfo<const recovery_case *> &info)
{
	std::string n;
	for (const char *c = info.param->name; *c; c++)
		n += isalnum((unsigned char)*c) ? *c : '_';
	return n;
}

class CacheRecovery : public ::testing::TestWithParam<const recovery_case *>
{
};

TEST_P(CacheRecovery, TheRebuildKeepsDirtySectorsFreesTheRestAndRefusesWhatIsInconsistent)
{
	{
		const recovery_case &rc = *GetParam();
		attached_cache a(options(false));
		ASSERT_EQ(a.cores.size(), 2u);
		for (int k = 0; k < 2; k++)
			a.stamp_core(k, core_size);
		crash_after_save(a, rc);
		// A failed ASSERT in the helper does not end this test by itself, and going on would load
		// a disk in an unknown state.
		if (HasFatalFailure())
			return;

		attached_cache_options bo = options(true);
		// The second cache loads from the very disk the first one left behind, so a has to stay
		// alive as long as b is used.
		bo.disk = a.cache_disk;
		attached_cache b(bo);
		ASSERT_EQ(b.load(), rc.error);
		if (rc.message) {
			EXPECT_TRUE(logged(b, rc.message)) << "no message with: " << rc.message;
		}
		if (rc.error) {
			// A refused load must leave nothing running and no disk open, neither the core's nor
			// the cache's.
			EXPECT_FALSE(zuq_cache_is_running(b.cache));
			EXPECT_EQ(a.core_disk(0).opened(), 0u);
			EXPECT_EQ(b.cache_disk->opened(), 0u);
			return;
		}

		ASSERT_EQ(b.cores.size(), 2u);
		/* Counted before any read: a read of a partly valid dirty line
		 * may clean it first. */
		EXPECT_EQ(env_atomic_read(&b.cores[0]->runtime_meta->dirty_clines),
		          lines_written - (rc.line0 == core_only));
		// The spoils of the recoverable cases touch only one line of core 0, so core 1 keeps all
		// 16 dirty lines. Core 0 has 15 when that line was freed and 16 otherwise; a partly dirty
		// line still counts as one.
		EXPECT_EQ(env_atomic_read(&b.cores[1]->runtime_meta->dirty_clines), lines_written);
		// A freed line is no longer in the hash chain, so line_of would return the end value,
		// which is no line to ask a partition of.
		if (rc.line0 != core_only) {
			EXPECT_EQ(zuq_metadata_get_partition_id(b.cache, line_of(b, 0, 0)),
			          PARTITION_DEFAULT);
		}
		EXPECT_EQ(read_line(b, 0, 0), rc.line0);
		/* Every other written line is dirty and comes back whole. */
		for (int k = 0; k < 2; k++) {
			for (uint64_t addr = 4 * line; addr < 64 * line; addr += 4 * line)
				EXPECT_EQ(read_line(b, k, addr), written)
				        << "core " << k << " " << addr;
		}
		EXPECT_EQ(b.stop(), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Devices, CacheRecovery, ::testing::ValuesIn([] {
	                         std::vector<const recovery_case *> v;
	                         for (const recovery_case &c : cases)
		                         v.push_back(&c);
	                         return v;
                         }()),
                         case_name);

TEST(CacheRecoveryCores, CoresThatAreNotOpenedComeBackInactive)
{
	recovery_case rc = cases[0];
	attached_cache a(options(false));
	ASSERT_EQ(a.cores.size(), 2u);
	crash_after_save(a, rc);
	attached_cache_options bo = options(true);
	bo.disk = a.cache_disk;
	attached_cache b(bo);
	// The cores are deliberately not opened here. The load still succeeds, since a core that
	// cannot be found is added as inactive.
	ASSERT_EQ(b.load(false), 0);
	ASSERT_EQ(b.cores.size(), 2u);
	EXPECT_EQ(b.cache->zuq_core_inactive_count, 2);
	for (zuq_core_t core : b.cores) {
		EXPECT_FALSE(core->opened);
		EXPECT_TRUE(logged(b, "Cannot find core " + std::to_string(zuq_core_get_id(core)) +
		                              " in pool, core added as inactive"));
	}
	EXPECT_TRUE(logged(b, "Failed to initialize"));
	// The dirty count is rebuilt from the cache's metadata, so it is 16 even though the core is
	// not open.
	EXPECT_EQ(env_atomic_read(&b.cores[0]->runtime_meta->dirty_clines), lines_written);
}

} // namespace
