/* The per-sector records an atomic cache device asks for, and the counts of
 * invalid sectors around a write, from the metadata in memory. */
#include <gtest/gtest.h>

#include <cstring>

#include "metadata_env.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_metadata.h"

namespace
{

using namespace metadata_test;

// Must equal the line size the default meta_options give the cache, since at() multiplies by it;
// eight 512-byte sectors make up one such line.
constexpr uint64_t line = 4096;

// Copies the record's raw bits out with memcpy, which avoids aliasing trouble; the static_assert
// stops the build if the record stops being exactly 64 bits.
uint64_t word(const zuq_atomic_metadata &e)
{
	uint64_t w;
	static_assert(sizeof(e) == sizeof(w));
	memcpy(&w, &e, sizeof(w));
	return w;
}

// Pins the position of each field in the 64-bit word: core line in bits 0 to 45, sequence number
// in 46 to 61, valid in 62, dirty in 63.
TEST(AtomicEntry, RecordBitLayout)
{
	auto entry = [](uint64_t line, uint64_t seq, uint64_t valid, uint64_t dirty) {
		// Left uninitialised on purpose of coverage: the four fields take 46 + 16 + 1 + 1 = 64
		// bits, so the assignments below define the whole word.
		zuq_atomic_metadata e;
		e.core_line = line;
		e.core_seq_no = seq;
		e.valid = valid;
		e.dirty = dirty;
		return e;
	};
	struct layout_case {
		const char *name;
		zuq_atomic_metadata entry;
		uint64_t word;
	} cases[] = {
	        {"core line", entry((1ull << 46) - 1, 0, 0, 0), (1ull << 46) - 1},
	        {"sequence number", entry(0, 0xffff, 0, 0), 0xffffull << 46},
	        {"valid", entry(0, 0, 1, 0), 1ull << 62},
	        {"dirty", entry(0, 0, 0, 1), 1ull << 63},
	        {"mixed", entry(5, 3, 1, 0), 5 | 3ull << 46 | 1ull << 62},
	};
	for (const auto &c : cases)
		EXPECT_EQ(word(c.entry), c.word) << c.name;
}

/* A cache with per-line metadata: line 3 holds core line 0x1234 of core 5
 * (sequence number 21); sectors 5 and 6 valid, sector 5 dirty. */
class AtomicEntries : public ::testing::Test
{
      protected:
	AtomicEntries()
	{
		EXPECT_EQ(a.attach_new(), 0);
		cache = a.cache;
		offset = cache->device->metadata_offset;
		// The record carries the core's sequence number instead of its id, so core 5 needs both a
		// number and its valid flag before a lookup can name it.
		cache->core[5].conf_meta->valid = 1;
		cache->core[5].conf_meta->seq_no = 21;
		zuq_metadata_set_core_info(cache, 3, 5, 0x1234);
		zuq_metadata_set_valid(cache, 3, 5, 6);
		zuq_metadata_set_dirty(cache, 3, 5, 5);
	}
	// Runs before the members are destroyed, so the cache is torn down out of standby even after
	// the test that sets that bit.
	~AtomicEntries() override { cache->cache_state &= ~(1ul << zuq_cache_state_standby); }

	uint64_t at(zuq_cache_line_t l, unsigned pos) const
	{
		return offset + l * line + pos * 512;
	}

	meta_host host;
	// Declared after host because it is built from host.ctx; reverse destruction order then tears
	// the cache down first.
	meta_cache a{host.ctx, meta_options{}};
	zuq_cache_t cache = nullptr;
	uint64_t offset = 0;
};

TEST_F(AtomicEntries, EntryOfLineThreeSectorFive)
{
	zuq_atomic_metadata e;
	ASSERT_EQ(zuq_metadata_get_atomic_entry(cache, at(3, 5), &e), 0);
	EXPECT_EQ(e.core_line, 0x1234u);
	EXPECT_EQ(e.core_seq_no, 21u);
	EXPECT_EQ(e.valid, 1u);
	EXPECT_EQ(e.dirty, 1u);

	// The address need not be sector aligned: adding 511 gives the last byte of sector 6, which
	// still answers for sector 6.
	ASSERT_EQ(zuq_metadata_get_atomic_entry(cache, at(3, 6) + 511, &e), 0);
	EXPECT_EQ(e.valid, 1u);
	EXPECT_EQ(e.dirty, 0u);
	// An invalid sector of a mapped line still reports the line's core; just its valid bit is 0.
	ASSERT_EQ(zuq_metadata_get_atomic_entry(cache, at(3, 0), &e), 0);
	EXPECT_EQ(e.core_seq_no, 21u);
	EXPECT_EQ(e.valid, 0u);
}

/* Addresses that name no line of a core give an all-zero record: the
 * metadata area, the end of the last line up to the volume length, a line
 * that maps no core or a core no longer stored. Past the volume length is
 * refused, the record left as it was. */
TEST_F(AtomicEntries, AddressesThatNameNoCoreLine)
{
	const uint64_t length = zuq_volume_get_length(&cache->device->volume);
	const zuq_cache_line_t lines = cache->device->collision_table_entries;
	cache->core[7].conf_meta->valid = 0;
	cache->core[7].conf_meta->seq_no = 9;
	zuq_metadata_set_core_info(cache, 4, 7, 99);
	zuq_metadata_set_valid(cache, 4, 0, 7);

	struct bounds_case {
		const char *name;
		uint64_t addr;
		int result;
	} cases[] = {
	        {"metadata area", 0, 0},
	        {"last metadata byte", offset - 1, 0},
	        {"past the last line", at(lines, 0), 0},
	        {"the volume length", length, 0},
	        {"a line without a core", at(2, 0), 0},
	        {"a core no longer stored", at(4, 1), 0},
	        {"one past the length", length + 1, -ZUQ_ERR_INVAL},
	        {"the last address", UINT64_MAX, -ZUQ_ERR_INVAL},
	};
	for (const auto &c : cases) {
		zuq_atomic_metadata e;
		// The filler tells a record written as zero apart from one left untouched, which a zeroed
		// record could not show.
		memset(&e, 0xa5, sizeof(e));
		EXPECT_EQ(zuq_metadata_get_atomic_entry(cache, c.addr, &e), c.result) << c.name;
		EXPECT_EQ(word(e), c.result ? 0xa5a5a5a5a5a5a5a5ull : 0) << c.name;
	}
	EXPECT_EQ(zuq_metadata_check_invalid_before(cache, at(lines, 3)), 0);
	EXPECT_EQ(zuq_metadata_check_invalid_after(cache, at(lines, 1), 512), 0);
}

TEST_F(AtomicEntries, InvalidSectorsAroundAWrite)
{
	struct around_case {
		const char *name;
		uint64_t addr;
		uint32_t bytes;
		int before, after;
	} cases[] = {
	        /* Sectors 0..4 of line 3 invalid, 5 and 6 valid, 7 invalid. */
	        {"line 3 sector 5, 1 KiB", at(3, 5), 1024, 5, 1},
	        {"line 3 sector 6", at(3, 6), 512, 0, 1},
	        {"line 3 sector 2", at(3, 2), 512, 2, 0},
	        {"starts a line", at(3, 0), 1024, 0, 0},
	        {"ends on a line boundary", at(3, 7), 512, 0, 0},
	        {"an empty line", at(8, 3), 1024, 3, 3},
	        {"into the next line", at(2, 6), 1024 + 512, 6, 0},
	        {"in the metadata area", offset - 1024, 512, 0, 0},
	        {"ends far past the device", at(3, 1), UINT32_MAX, 1, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(zuq_metadata_check_invalid_before(cache, c.addr), c.before) << c.name;
		EXPECT_EQ(zuq_metadata_check_invalid_after(cache, c.addr, c.bytes), c.after)
		        << c.name;
	}
	/* From the last address of the space: the end wraps. */
	EXPECT_EQ(zuq_metadata_check_invalid_after(cache, UINT64_MAX - 100, 512), 0);

	// Sectors 3 and 4 next to the write are still invalid, yet valid sector 2 drops the count from
	// 5 to 0.
	zuq_metadata_set_valid(cache, 3, 2, 2);
	EXPECT_EQ(zuq_metadata_check_invalid_before(cache, at(3, 5)), 0);
	zuq_metadata_set_valid(cache, 3, 7, 7);
	EXPECT_EQ(zuq_metadata_check_invalid_after(cache, at(3, 5), 1024), 0);
}

TEST_F(AtomicEntries, StandbyRefusesTheChecksNotTheEntry)
{
	cache->cache_state |= 1ul << zuq_cache_state_standby;
	EXPECT_EQ(zuq_metadata_check_invalid_before(cache, at(3, 5)), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_metadata_check_invalid_after(cache, at(3, 5), 1024), -ZUQ_ERR_CACHE_STANDBY);
	zuq_atomic_metadata e;
	EXPECT_EQ(zuq_metadata_get_atomic_entry(cache, at(3, 5), &e), 0);
	EXPECT_EQ(e.valid, 1u);
}

TEST(AtomicEntryFatal, NullCacheOrEntry)
{
	// This style runs the test binary anew for each death statement instead of going on in a
	// forked copy, which matters once threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zuq_atomic_metadata e;
	EXPECT_DEATH(zuq_metadata_get_atomic_entry(nullptr, 0, &e), "");
	EXPECT_DEATH(zuq_metadata_check_invalid_before(nullptr, 0), "");
	EXPECT_DEATH(zuq_metadata_check_invalid_after(nullptr, 0, 0), "");
	// A working cache leaves the null record as the one bad argument in the last check.
	meta_host host;
	meta_cache a{host.ctx, meta_options{}};
	ASSERT_EQ(a.attach_new(), 0);
	EXPECT_DEATH(zuq_metadata_get_atomic_entry(a.cache, 0, nullptr), "");
}

} // namespace
