/* The write engines through a front volume: what the core, the cache
 * device's valid sectors and reads through the front volume hold after
 * writes of every shape in every mode that writes. */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "road_cache.h"
#include "engine/cache_engine.h"

namespace
{

using test::road_cache;
using test::road_cache_options;

constexpr uint32_t KiB = 1024;
constexpr uint32_t line = 4 * KiB;

struct write_mode {
	const char *name;
	zuq_cache_mode_t mode;
	/* The data reaches the core with the write. */
	bool to_core;
};

const write_mode write_modes[] = {
        {"wt", zuq_cache_mode_wt, true}, {"wb", zuq_cache_mode_wb, false},
        {"wa", zuq_cache_mode_wa, true}, {"wi", zuq_cache_mode_wi, true},
        {"pt", zuq_cache_mode_pt, true},
};

enum class before_write {
	nothing,
	cached,     /* written through first: the lines are cached, clean */
	made_dirty, /* written back first: the lines are dirty */
};

struct write_shape {
	const char *name;
	uint64_t addr;
	uint32_t bytes;
	before_write before;
	/* The range written first when `before` asks for one. */
	uint64_t first_addr;
	uint32_t first_bytes;
};

const write_shape write_shapes[] = {
        {.name = "full line",
         .addr = 5 * line,
         .bytes = line,
         .before = before_write::nothing,
         .first_addr = 0,
         .first_bytes = 0},
        {.name = "512 B at an offset",
         .addr = 7 * line + 3 * 512,
         .bytes = 512,
         .before = before_write::nothing,
         .first_addr = 0,
         .first_bytes = 0},
        {.name = "crossing lines",
         .addr = 9 * line + 2 * KiB,
         .bytes = 2 * line,
         .before = before_write::nothing,
         .first_addr = 0,
         .first_bytes = 0},
        {.name = "over cached lines",
         .addr = 13 * line + KiB,
         .bytes = line,
         .before = before_write::cached,
         .first_addr = 13 * line,
         .first_bytes = 2 * line},
        {.name = "partial overwrite of dirty lines",
         .addr = 17 * line + KiB,
         .bytes = line + 2 * KiB,
         .before = before_write::made_dirty,
         .first_addr = 17 * line,
         .first_bytes = 3 * line},
};

class WriteMatrix : public ::testing::TestWithParam<write_mode>
{
};

/* Writes in another mode than the cache's, for the setup of a case. */
int write_in_mode(road_cache &c, zuq_cache_mode_t mode, uint64_t addr, uint32_t bytes,
                  uint64_t generation)
{
	zuq_cache_mode_t saved = c.cache->conf_meta->cache_mode;

	c.cache->conf_meta->cache_mode = mode;
	int result = c.write(addr, bytes, generation);
	c.cache->conf_meta->cache_mode = saved;
	return result;
}

struct range_state {
	uint32_t sectors = 0;
	uint32_t valid = 0;
	uint32_t dirty = 0;
};

range_state state_of(road_cache &c, uint64_t addr, uint32_t bytes)
{
	range_state s;

	for (uint64_t a = addr; a < addr + bytes; a += 512) {
		auto cs = c.lookup(a);
		s.sectors++;
		s.valid += cs.valid;
		s.dirty += cs.dirty;
	}
	return s;
}

TEST_P(WriteMatrix, EveryShapeLandsWhereTheModeSays)
{
	const write_mode &m = GetParam();
	road_cache_options o;
	o.mode = m.mode;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	/* What the core should hold: write-back leaves it behind. */
	std::map<uint64_t, uint64_t> core_model;
	uint64_t generation = 1;

	for (const write_shape &w : write_shapes) {
		SCOPED_TRACE(w.name);

		if (w.before != before_write::nothing) {
			bool dirty = w.before == before_write::made_dirty;
			ASSERT_EQ(write_in_mode(c, dirty ? zuq_cache_mode_wb : zuq_cache_mode_wt,
			                        w.first_addr, w.first_bytes, generation),
			          0);
			if (!dirty) {
				for (uint64_t a = w.first_addr; a < w.first_addr + w.first_bytes;
				     a += 512)
					core_model[a] = generation;
			}
			generation++;
		}
		bool was_hit = state_of(c, w.addr, w.bytes).valid == w.bytes / 512;

		ASSERT_EQ(c.write(w.addr, w.bytes, generation), 0);
		if (m.to_core) {
			for (uint64_t a = w.addr; a < w.addr + w.bytes; a += 512)
				core_model[a] = generation;
		}
		generation++;

		uint64_t lo = w.before == before_write::nothing ? w.addr : w.first_addr;
		uint32_t len = w.before == before_write::nothing ? w.bytes : w.first_bytes;
		EXPECT_TRUE(c.core_holds(lo, len, core_model));
		EXPECT_TRUE(c.cache_holds(lo, len));

		range_state s = state_of(c, w.addr, w.bytes);
		switch (m.mode) {
		case zuq_cache_mode_wt:
			EXPECT_EQ(s.valid, s.sectors);
			EXPECT_EQ(s.dirty, 0u);
			break;
		case zuq_cache_mode_wb:
			EXPECT_EQ(s.valid, s.sectors);
			EXPECT_EQ(s.dirty, s.sectors);
			break;
		case zuq_cache_mode_wa:
			/* Only a full hit stays cached, written through. */
			EXPECT_EQ(s.valid, was_hit ? s.sectors : 0u);
			EXPECT_EQ(s.dirty, 0u);
			break;
		default:
			EXPECT_EQ(s.valid, 0u);
			EXPECT_EQ(s.dirty, 0u);
			break;
		}
		/* The first write's lines outside this write keep their state. */
		if (w.before == before_write::made_dirty) {
			range_state head =
			        state_of(c, w.first_addr, uint32_t(w.addr - w.first_addr));
			EXPECT_EQ(head.dirty, head.sectors);
		}
		/* Last: a read may bring the range into the cache. */
		if (road_cache::can_read()) {
			EXPECT_TRUE(c.front_holds(lo, len));
		}
	}

	EXPECT_TRUE(c.running());
}

TEST_P(WriteMatrix, MoreLinesThanTheCacheHasGoPastIt)
{
	const write_mode &m = GetParam();
	road_cache_options o;
	o.mode = m.mode;
	o.core_size = 64ull << 20;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint32_t bytes = (c.cachelines() + 1) * line;
	ASSERT_LE(bytes, o.core_size);

	/* Some of the range cached beforehand, dirty even: none of it may
	 * survive the write. */
	ASSERT_EQ(write_in_mode(c, zuq_cache_mode_wb, 3 * line, 2 * line, 1), 0);
	ASSERT_EQ(c.write(0, bytes, 2), 0);

	EXPECT_TRUE(c.core_holds(0, bytes));
	range_state s = state_of(c, 0, 8 * line);
	EXPECT_EQ(s.valid, 0u);
	EXPECT_EQ(s.dirty, 0u);
	if (road_cache::can_read()) {
		EXPECT_TRUE(c.front_holds(0, 8 * line));
	}
	EXPECT_TRUE(c.running());
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteMatrix, ::testing::ValuesIn(write_modes),
                         [](const auto &info) { return std::string(info.param.name); });

/* How many cache data writes and metadata page writes one write costs. */
struct cost {
	unsigned data_writes = 0;
	unsigned metadata_writes = 0;
};

cost cost_of(road_cache &c)
{
	cost k;

	for (const auto &op : c.cache_disk->log()) {
		if (op.op != cache_bdev::ram_op::write)
			continue;
		if (op.addr >= c.data_range().first)
			k.data_writes++;
		else if (op.addr >= c.collision_range().first &&
		         op.addr < c.collision_range().second)
			k.metadata_writes++;
	}
	return k;
}

struct cost_case {
	const char *name;
	zuq_cache_mode_t mode;
	before_write before;
	/* Whether the write writes the pages of its lines. */
	bool writes_metadata;
};

const cost_case cost_cases[] = {
        {"wt_new_lines", zuq_cache_mode_wt, before_write::nothing, false},
        {"wt_over_clean_lines", zuq_cache_mode_wt, before_write::cached, false},
        /* The written sectors become clean: the device must hear it. */
        {"wt_over_dirty_lines", zuq_cache_mode_wt, before_write::made_dirty, true},
        {"wb_new_lines", zuq_cache_mode_wb, before_write::nothing, true},
        {"wb_over_clean_lines", zuq_cache_mode_wb, before_write::cached, true},
        /* Nothing changes: no bit, no page. */
        {"wb_over_dirty_lines", zuq_cache_mode_wb, before_write::made_dirty, false},
};

class WriteCost : public ::testing::TestWithParam<cost_case>
{
};

TEST_P(WriteCost, MetadataOnlyWhenTheDeviceMustHearAndOneDataWriteForConsecutiveLines)
{
	const cost_case &k = GetParam();
	road_cache_options o;
	o.mode = k.mode;
	road_cache c(o);
	ASSERT_NE(c.core, nullptr);
	const uint64_t addr = 30 * line;
	const uint32_t bytes = 4 * line;

	if (k.before != before_write::nothing) {
		ASSERT_EQ(write_in_mode(c,
		                        k.before == before_write::made_dirty ? zuq_cache_mode_wb
		                                                             : zuq_cache_mode_wt,
		                        addr, bytes, 1),
		          0);
	}
	c.cache_disk->clear_log();
	ASSERT_EQ(c.write(addr, bytes, 2), 0);

	bool consecutive = true;
	for (uint32_t i = 1; i < 4; i++)
		consecutive &= c.lookup(addr + i * line).line == c.lookup(addr).line + i;
	cost got = cost_of(c);
	EXPECT_EQ(got.data_writes, consecutive ? 1u : 4u);
	/* One write per run of consecutive collision pages of its lines. */
	const auto &raw = _zuq_metadata_ctrl(c.cache)->raw_desc[metadata_segment_collision];
	std::set<uint64_t> pages;
	for (uint32_t i = 0; i < 4; i++)
		pages.insert(c.lookup(addr + i * line).line / raw.entries_in_page);
	unsigned runs = 0;
	for (uint64_t p : pages)
		runs += !pages.count(p - 1);
	EXPECT_EQ(got.metadata_writes, k.writes_metadata ? runs : 0u);
	EXPECT_TRUE(c.cache_holds(addr, bytes));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteCost, ::testing::ValuesIn(cost_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
