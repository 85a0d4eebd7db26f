/* A hit whose cache read fails is read again from the core: the dirty lines
 * of its range must reach the core first, whatever the mode of the read and
 * whichever of its lines failed. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "zuq/zuq_stats.h"

namespace
{

using namespace test;

constexpr uint32_t line = 4096;
constexpr uint32_t lines = 3;

struct failed_hit_case {
	std::string name;
	zuq_cache_mode_t read_mode;
	/* Core lines written in reverse so that they lie apart in the cache:
	 * one cache read per line. */
	bool scattered;
	/* Which cache read of the host read fails (1 = first). */
	unsigned failing;
};

std::ostream &operator<<(std::ostream &os, const failed_hit_case &k)
{
	return os << k.name;
}

class FailedHitRead : public ::testing::TestWithParam<failed_hit_case>
{
};

void set_mode(attached_cache &c, zuq_cache_mode_t mode)
{
	c.lock();
	EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, mode), 0);
	zuq_mngt_cache_unlock(c.cache);
}

TEST_P(FailedHitRead, ReturnsTheNewestDataAndCleansTheCore)
{
	const failed_hit_case &k = GetParam();
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wt;
	o.cores = 1;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	host_buffer w(c.ctx, line * lines), got(c.ctx, line * lines);
	std::vector<uint8_t> bytes(line * lines);

	/* Every line cached clean, generation 1. */
	for (uint32_t n = 0; n < lines; n++) {
		uint32_t i = k.scattered ? lines - 1 - n : n;
		stamp_sectors(bytes.data(), i * line, line, 1);
		w.fill(bytes.data(), line);
		ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, i * line, line, w.data), 0);
	}
	/* The middle line dirty, generation 2: only the cache holds it. */
	set_mode(c, zuq_cache_mode_wb);
	stamp_sectors(bytes.data(), line, line, 2);
	w.fill(bytes.data(), line);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, line, line, w.data), 0);
	ASSERT_TRUE(sectors_are(c.core_disk().raw(line, line).data(), line, line, 1));
	set_mode(c, k.read_mode);

	const uint64_t reads_before = c.cache_disk->count(cache_bdev::ram_op::read);
	c.cache_disk->fail_nth(cache_bdev::ram_op::read, k.failing);
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, line * lines, got.data), 0);
	std::vector<uint8_t> g = got.contents(line * lines);
	EXPECT_TRUE(sectors_are(g.data(), 0, line, 1));
	EXPECT_TRUE(sectors_are(g.data() + line, line, line, 2));
	EXPECT_TRUE(sectors_are(g.data() + 2 * line, 2 * line, line, 1));
	if (k.read_mode != zuq_cache_mode_pt) {
		EXPECT_GE(c.cache_disk->count(cache_bdev::ram_op::read) - reads_before,
		          uint64_t(k.scattered ? lines : 1));
	}

	/* The read wrote the dirty line back before reading the core. */
	EXPECT_TRUE(sectors_are(c.core_disk().raw(line, line).data(), line, line, 2));
	zuq_stats_errors errors;
	ASSERT_EQ(zuq_stats_collect_core(c.cores[0], nullptr, nullptr, nullptr, &errors), 0);
	if (k.read_mode != zuq_cache_mode_pt) {
		EXPECT_EQ(errors.cache_volume_rd.value, 1u);
	}
	EXPECT_EQ(errors.core_volume_rd.value, 0u);

	/* The lines stay cached and read back the same. */
	ASSERT_EQ(c.host_io(0, 0, ZUQ_READ, 0, line * lines, got.data), 0);
	g = got.contents(line * lines);
	EXPECT_TRUE(sectors_are(g.data() + line, line, line, 2));
	EXPECT_TRUE(sectors_are(g.data(), 0, line, 1));
	zuq_cache_info info;
	ASSERT_EQ(zuq_cache_get_info(c.cache, &info), 0);
	EXPECT_EQ(info.occupancy, lines);
	EXPECT_EQ(info.dirty, 0u);
}

std::vector<failed_hit_case> cases()
{
	const struct {
		const char *name;
		zuq_cache_mode_t mode;
	} modes[] = {{"wb", zuq_cache_mode_wb},
	             {"wo", zuq_cache_mode_wo},
	             {"wt", zuq_cache_mode_wt},
	             {"wa", zuq_cache_mode_wa},
	             {"wi", zuq_cache_mode_wi}};
	std::vector<failed_hit_case> v;
	for (const auto &m : modes) {
		v.push_back({std::string(m.name) + "_one_io", m.mode, false, 1});
		for (unsigned f = 1; f <= lines; f++)
			v.push_back(
			        {std::string(m.name) + "_line_io_" + std::to_string(f) + "_fails",
			         m.mode, true, f});
	}
	return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedHitRead, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
