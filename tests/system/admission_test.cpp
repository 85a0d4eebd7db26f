/* What enters the cache, seen from the host: IO classes bound their share
 * of the lines, sequential streams pass the cache by, nhit admits a line
 * at its third sighting. Data read back always matches what was written. */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "engine_cache.h"
#include "promotion/promotion.h"
#include "utils/utils_user_part.h"
#include "zuq/promotion/nhit.h"
#include "zuq/zuq_io_class.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_lru.h"

namespace
{

using namespace test;

constexpr uint32_t chunk = 64 * 1024;

/* The host's view of a cache with one core: I/O waited for, and a model of
 * the generation last written to each sector. */
class host
{
      public:
	/* Every sector of the core starts stamped with generation 0. */
	explicit host(attached_cache &cache) : c(cache), buf(cache.ctx, chunk)
	{
		std::vector<uint8_t> core(c.opts.core_size);
		stamp_sectors(core.data(), 0, (uint32_t)core.size(), 0);
		c.core_disk().write_raw(0, core.data(), core.size());
	}

	int write(uint64_t addr, uint32_t bytes, uint64_t gen, uint32_t io_class = 0)
	{
		std::vector<uint8_t> data(bytes);
		stamp_sectors(data.data(), addr, bytes, gen);
		buf.fill(data.data(), bytes);
		int r = io(ZUQ_WRITE, addr, bytes, io_class);
		if (!r)
			for (uint64_t s = addr; s < addr + bytes; s += sector_size)
				model[s] = gen;
		return r;
	}

	/* Whether [addr, addr + bytes) reads back as the model says. */
	::testing::AssertionResult reads_back(uint64_t addr, uint32_t bytes, uint32_t io_class = 0)
	{
		int r = io(ZUQ_READ, addr, bytes, io_class);
		if (r)
			return ::testing::AssertionFailure() << "read error " << r;
		std::vector<uint8_t> got = buf.contents(bytes);
		for (uint64_t s = addr; s < addr + bytes; s += sector_size) {
			auto m = model.find(s);
			::testing::AssertionResult ok =
			        sectors_are(got.data() + (s - addr), s, sector_size,
			                    m == model.end() ? 0 : m->second);
			if (!ok)
				return ok;
		}
		return ::testing::AssertionSuccess();
	}

	/* Whether the cache maps the core line holding addr. */
	bool mapped(uint64_t addr)
	{
		struct zuq_map_info entry = {};
		zuq_engine_lookup_map_entry(c.cache, &entry, zuq_core_get_id(c.cores[0]),
		                            addr / c.cache->metadata.line_size);
		return entry.status == LOOKUP_HIT;
	}

	uint32_t occupancy(zuq_part_id_t part)
	{
		return zuq_part_get_occupancy(&c.cache->user_parts[part].part);
	}

	attached_cache &c;
	host_buffer buf;
	std::map<uint64_t, uint64_t> model;

      private:
	int io(uint32_t dir, uint64_t addr, uint32_t bytes, uint32_t io_class)
	{
		host_io h(c.front(), c.queue(), addr, bytes, dir, io_class);
		if (!h.io || zuq_io_set_data(h.io, buf.data, 0))
			return INT_MIN;
		zuq_volume_submit_io(h.io);
		while (!h.calls())
			std::this_thread::yield();
		return h.error();
	}
};

attached_cache_options options(uint64_t device_size, uint64_t core_size)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wt;
	o.threads = true;
	o.cores = 1;
	o.device_size = device_size;
	o.core_size = core_size;
	return o;
}

/* Class 1 may hold 10 % of the lines: written far past that, it evicts its
 * own lines and leaves class 0's alone while free lines remain. */
TEST(Admission, AClassFillsItsShareAndEvictsWithinIt)
{
	attached_cache c(options(48ull << 20, 32ull << 20));
	ASSERT_EQ(c.cores.size(), 1u);
	host h(c);

	zuq_mngt_io_classes_config cfg;
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
	cfg.config[0].name = "unclassified";
	cfg.config[1] = {1, 10, "tenth", zuq_cache_mode_max, 1};
	c.lock();
	ASSERT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &cfg), 0);
	zuq_mngt_cache_unlock(c.cache);

	const uint32_t max1 = zuq_user_part_get_max_size(c.cache, &c.cache->user_parts[1]);
	const uint64_t class0_bytes = 2ull << 20;
	const uint64_t class1_bytes = (uint64_t)max1 * 4096 * 3 / chunk * chunk;
	ASSERT_GT(max1, 64u);
	ASSERT_LT(class0_bytes + class1_bytes, c.opts.core_size);

	for (uint64_t a = 0; a < class0_bytes; a += chunk)
		ASSERT_EQ(h.write(a, chunk, 1, 0), 0);
	EXPECT_EQ(h.occupancy(0), class0_bytes / 4096);

	for (uint64_t a = 0; a < class1_bytes; a += chunk) {
		ASSERT_EQ(h.write(class0_bytes + a, chunk, 2, 1), 0);
		ASSERT_LE(h.occupancy(1), max1) << a;
	}
	EXPECT_GE(h.occupancy(1), max1 - chunk / 4096);
	EXPECT_EQ(h.occupancy(0), class0_bytes / 4096) << "class 0 kept its lines";
	EXPECT_GT(zuq_lru_num_free(c.cache), 0u);
	EXPECT_TRUE(h.mapped(class0_bytes + class1_bytes - 4096)) << "the newest lines stay";
	EXPECT_FALSE(h.mapped(class0_bytes)) << "the oldest were evicted";

	for (uint64_t a = 0; a < class0_bytes; a += chunk)
		ASSERT_TRUE(h.reads_back(a, chunk, 0)) << a;
	for (uint64_t a = 0; a < class1_bytes; a += chunk)
		ASSERT_TRUE(h.reads_back(class0_bytes + a, chunk, 1)) << a;
	EXPECT_LE(h.occupancy(1), max1);
}

struct cutoff_case {
	const char *name;
	zuq_seq_cutoff_policy policy;
};

std::ostream &operator<<(std::ostream &os, const cutoff_case &k)
{
	return os << k.name;
}

class SeqCutoffRoad : public ::testing::TestWithParam<cutoff_case>
{
};

/* A nearly full cache: under "full" a 4 MiB stream is cut off once it has
 * seen the 1 MiB threshold and its later lines never enter the cache;
 * under "never" all of it is cached. */
TEST_P(SeqCutoffRoad, AStreamInANearlyFullCache)
{
	attached_cache c(options(44ull << 20, 64ull << 20));
	ASSERT_EQ(c.cores.size(), 1u);
	host h(c);
	env_atomic_set(&c.cores[0]->conf_meta->seq_cutoff_policy, GetParam().policy);
	ASSERT_EQ(zuq_core_get_seq_cutoff_threshold(c.cores[0]), 1u << 20);

	/* Filled from the top down: no request continues another. */
	const uint64_t stream_bytes = 4ull << 20;
	uint64_t fill = c.opts.core_size;
	while (zuq_lru_num_free(c.cache) > 400) {
		fill -= chunk;
		ASSERT_GT(fill, stream_bytes);
		ASSERT_EQ(h.write(fill, chunk, 1), 0);
	}

	for (uint64_t a = 0; a < stream_bytes; a += chunk)
		ASSERT_EQ(h.write(a, chunk, 2), 0);

	const bool full = GetParam().policy == zuq_seq_cutoff_policy_full;
	for (uint64_t a = 0; a < stream_bytes; a += 4096) {
		/* The 16th request, at 960 KiB, reaches the threshold. */
		bool cut = full && a >= 15 * chunk;
		ASSERT_EQ(h.mapped(a), !cut) << a;
	}

	for (uint64_t a = 0; a < stream_bytes; a += chunk)
		ASSERT_TRUE(h.reads_back(a, chunk)) << a;
	for (uint64_t a = fill; a < c.opts.core_size; a += chunk)
		ASSERT_TRUE(h.reads_back(a, chunk)) << a;

	ASSERT_EQ(c.stop(), 0);
	std::vector<uint8_t> core = c.core_disk().raw(0, stream_bytes);
	EXPECT_TRUE(sectors_are(core.data(), 0, (uint32_t)stream_bytes, 2));
}

INSTANTIATE_TEST_SUITE_P(Policies, SeqCutoffRoad,
                         ::testing::Values(cutoff_case{"full", zuq_seq_cutoff_policy_full},
                                           cutoff_case{"never", zuq_seq_cutoff_policy_never}),
                         ::testing::PrintToStringParamName());

/* With nhit counting from the first request, a line missed by reads enters
 * at the third, and one that was written through needs three sightings as
 * well. */
TEST(Admission, NhitAdmitsALineAtItsThirdSighting)
{
	attached_cache c(options(44ull << 20, 16ull << 20));
	ASSERT_EQ(c.cores.size(), 1u);
	host h(c);

	c.lock();
	zuq_metadata_start_exclusive_access(&c.cache->metadata.lock);
	EXPECT_EQ(zuq_promotion_set_policy(c.cache->promotion_policy, zuq_promotion_nhit), 0);
	EXPECT_EQ(
	        zuq_promotion_set_param(c.cache, zuq_promotion_nhit, zuq_nhit_trigger_threshold, 0),
	        0);
	zuq_metadata_end_exclusive_access(&c.cache->metadata.lock);
	zuq_mngt_cache_unlock(c.cache);

	ASSERT_EQ(h.write(1 << 20, 4096, 1), 0);
	EXPECT_FALSE(h.mapped(1 << 20));
	for (int sighting = 2; sighting <= 3; sighting++) {
		SCOPED_TRACE(sighting);
		EXPECT_TRUE(h.reads_back(1 << 20, 4096));
		EXPECT_EQ(h.mapped(1 << 20), sighting == 3);
	}

	for (int sighting = 1; sighting <= 3; sighting++) {
		SCOPED_TRACE(sighting);
		EXPECT_TRUE(h.reads_back(2 << 20, 8192));
		EXPECT_EQ(h.mapped(2 << 20), sighting == 3);
		EXPECT_EQ(h.mapped((2 << 20) + 4096), sighting == 3);
	}
	EXPECT_TRUE(h.reads_back(1 << 20, 4096));
}

} // namespace
