/* What enters the cache, seen from the host: IO classes bound their share
 * of the lines, sequential streams pass the cache by, nhit admits a line
 * at its third sighting. Data read back always matches what was written. */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "engine/cache_engine.h"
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
	/* Every sector of the core starts stamped with generation 0, unless
	 * the cache was loaded over a stamped core. */
	explicit host(attached_cache &cache, bool stamp = true) : c(cache), buf(cache.ctx, chunk)
	{
		if (!stamp)
			return;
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

/* Several threads, each on its own queue, write and read chunks of their
 * own with I/O tagged for two classes (one held to 5 % of the lines) while
 * nhit admits lines at their second sighting: every read returns what was
 * written last, and so does the core once the dirty data is written back. */
class AdmissionRoad : public ::testing::TestWithParam<zuq_cache_mode_t>
{
      protected:
	void run(bool reconfigure);
};

/* With reconfigure, one more thread keeps changing class 1's share and
 * cache mode under management and exclusive metadata access while the I/O
 * runs: a racing request sees the old or the new setting, the data stays
 * exact. */
void AdmissionRoad::run(bool reconfigure)
{
	constexpr int threads = 4;
	constexpr uint64_t core_size = 8ull << 20;
	constexpr uint32_t io_max = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	constexpr int ops = 120;
#else
	constexpr int ops = 500;
#endif
	attached_cache_options o = options(44ull << 20, core_size);
	o.cache_mode = GetParam();
	o.io_queues = threads;
	o.cleaner = true;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	host h(c);
	env_atomic_set(&c.cores[0]->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);

	zuq_mngt_io_classes_config cfg;
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
	cfg.config[0].name = "unclassified";
	cfg.config[1] = {1, 5, "small", zuq_cache_mode_max, 1};
	c.lock();
	ASSERT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &cfg), 0);
	zuq_metadata_start_exclusive_access(&c.cache->metadata.lock);
	EXPECT_EQ(zuq_promotion_set_policy(c.cache->promotion_policy, zuq_promotion_nhit), 0);
	EXPECT_EQ(
	        zuq_promotion_set_param(c.cache, zuq_promotion_nhit, zuq_nhit_trigger_threshold, 0),
	        0);
	EXPECT_EQ(zuq_promotion_set_param(c.cache, zuq_promotion_nhit, zuq_nhit_insertion_threshold,
	                                  2),
	          0);
	zuq_metadata_end_exclusive_access(&c.cache->metadata.lock);
	zuq_mngt_cache_unlock(c.cache);

	std::vector<uint64_t> gen(core_size / sector_size, 0);
	std::atomic<uint64_t> next_gen{1};
	std::atomic<int> failures{0};

	auto io = [&](int t, uint32_t dir, uint64_t addr, uint32_t len, uint32_t cls,
	              ctx_data_t *data) {
		host_io x(c.front(), c.queue(t), addr, len, dir, cls);
		if (!x.io || zuq_io_set_data(x.io, data, 0))
			return INT_MIN;
		zuq_volume_submit_io(x.io);
		while (!x.calls())
			std::this_thread::yield();
		return x.error();
	};
	auto worker = [&](int t) {
		std::mt19937_64 rng(77 + t);
		host_buffer buf(c.ctx, io_max);
		std::vector<uint8_t> bytes(io_max);
		const uint64_t chunks = core_size / io_max;

		for (int i = 0; i < ops && !failures.load(); i++) {
			/* Few chunks per thread, so lines are seen again. */
			uint64_t ci = (rng() % (chunks / threads / 4)) * threads + t;
			uint32_t pages = 1 + rng() % (io_max / 4096);
			uint32_t first = rng() % (io_max / 4096 - pages + 1);
			uint64_t addr = ci * io_max + first * 4096;
			uint32_t len = pages * 4096;
			uint32_t cls = rng() % 2;

			if (rng() % 2) {
				uint64_t g = next_gen.fetch_add(1);
				stamp_sectors(bytes.data(), addr, len, g);
				buf.fill(bytes.data(), len);
				int e = io(t, ZUQ_WRITE, addr, len, cls, buf.data);
				if (e) {
					ADD_FAILURE() << "write error " << e;
					failures++;
					return;
				}
				for (uint64_t s = addr / sector_size;
				     s < (addr + len) / sector_size; s++)
					gen[s] = g;
				continue;
			}
			int e = io(t, ZUQ_READ, addr, len, cls, buf.data);
			if (e) {
				ADD_FAILURE() << "read error " << e;
				failures++;
				return;
			}
			std::vector<uint8_t> got = buf.contents(len);
			for (uint32_t s = 0; s < len / sector_size; s++) {
				uint64_t a = addr + s * sector_size;
				int64_t g = sector_generation(got.data() + s * sector_size, a);
				if (g != (int64_t)gen[a / sector_size]) {
					ADD_FAILURE() << "sector " << a << ": read " << g
					              << ", wrote " << gen[a / sector_size];
					failures++;
					return;
				}
			}
		}
	};
	std::atomic<bool> done{false};
	auto reconfigurer = [&]() {
		for (uint32_t round = 0; !done.load(); round++) {
			cfg.config[1].max_size = round % 2 ? 50 : 5;
			cfg.config[1].cache_mode =
			        round % 3 ? zuq_cache_mode_max : zuq_cache_mode_pt;
			c.lock();
			int e = zuq_mngt_cache_io_classes_configure(c.cache, &cfg);
			zuq_mngt_cache_unlock(c.cache);
			if (e) {
				ADD_FAILURE() << "configure error " << e;
				failures++;
				return;
			}
			std::this_thread::yield();
		}
	};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	std::thread rc;
	if (reconfigure)
		rc = std::thread(reconfigurer);
	for (auto &t : ts)
		t.join();
	done = true;
	if (rc.joinable())
		rc.join();
	/* Hits moved into class 1 may overflow it for a while: space requests
	 * take the overflow back. Only the data is checked here. */
	ASSERT_EQ(failures.load(), 0);

	if (zuq_req_cache_mode_has_lazy_write((zuq_req_cache_mode_t)GetParam())) {
		ASSERT_TRUE(c.drain_dirty());
	}
	ASSERT_EQ(c.stop(), 0);
	std::vector<uint8_t> raw = c.core_disk().raw(0, core_size);
	for (uint64_t s = 0; s < core_size / sector_size; s++) {
		ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
		          (int64_t)gen[s])
		        << "sector " << s * sector_size;
	}
}

TEST_P(AdmissionRoad, DataIsExactUnderNhitAndClassesOnSeveralThreads)
{
	run(false);
}

TEST_P(AdmissionRoad, DataIsExactWhileClassesAreReconfigured)
{
	run(true);
}

INSTANTIATE_TEST_SUITE_P(Modes, AdmissionRoad,
                         ::testing::Values(zuq_cache_mode_wt, zuq_cache_mode_wb, zuq_cache_mode_wo),
                         [](const auto &info) {
	                         return std::string(info.param == zuq_cache_mode_wt   ? "wt"
	                                            : info.param == zuq_cache_mode_wb ? "wb"
	                                                                              : "wo");
                         });

/* Promotion type and parameters, IO classes and the cores' cutoff settings
 * are stored with the cache; nhit's sightings are not. */
TEST(Admission, SettingsSurviveAStopAndALoad)
{
	attached_cache_options o = options(44ull << 20, 16ull << 20);
	o.name = unique_name("adm");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 1u);
	host h(a);
	const uint64_t x = 3 << 20;

	a.lock();
	zuq_metadata_start_exclusive_access(&a.cache->metadata.lock);
	EXPECT_EQ(zuq_promotion_set_policy(a.cache->promotion_policy, zuq_promotion_nhit), 0);
	EXPECT_EQ(
	        zuq_promotion_set_param(a.cache, zuq_promotion_nhit, zuq_nhit_trigger_threshold, 0),
	        0);
	EXPECT_EQ(zuq_promotion_set_param(a.cache, zuq_promotion_nhit, zuq_nhit_insertion_threshold,
	                                  5),
	          0);
	zuq_metadata_end_exclusive_access(&a.cache->metadata.lock);
	zuq_mngt_io_classes_config cfg;
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
	cfg.config[0].name = "unclassified";
	cfg.config[2] = {2, 30, "kept", zuq_cache_mode_wb, 7};
	EXPECT_EQ(zuq_mngt_cache_io_classes_configure(a.cache, &cfg), 0);
	zuq_mngt_cache_unlock(a.cache);
	env_atomic_set(&a.cores[0]->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
	env_atomic_set(&a.cores[0]->conf_meta->seq_cutoff_threshold, 2 << 20);

	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(h.reads_back(x, 4096));
	ASSERT_FALSE(h.mapped(x));
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options lo = o;
	lo.cores = 0;
	lo.attach = false;
	lo.disk = a.cache_disk;
	attached_cache b(lo);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), 1u);

	uint32_t value = 0;
	EXPECT_EQ(b.cache->conf_meta->promotion_policy_type, zuq_promotion_nhit);
	EXPECT_EQ(b.cache->promotion_policy->type, zuq_promotion_nhit);
	EXPECT_EQ(zuq_promotion_get_param(b.cache, zuq_promotion_nhit, zuq_nhit_insertion_threshold,
	                                  &value),
	          0);
	EXPECT_EQ(value, 5u);
	EXPECT_EQ(zuq_promotion_get_param(b.cache, zuq_promotion_nhit, zuq_nhit_trigger_threshold,
	                                  &value),
	          0);
	EXPECT_EQ(value, 0u);

	zuq_io_class_info info;
	ASSERT_EQ(zuq_cache_io_class_get_info(b.cache, 2, &info), 0);
	EXPECT_STREQ(info.name, "kept");
	EXPECT_EQ(info.max_size, 30u);
	EXPECT_EQ(info.priority, 7);
	EXPECT_EQ(info.cache_mode, zuq_cache_mode_wb);
	EXPECT_EQ(zuq_cache_io_class_get_info(b.cache, 3, &info), -ZUQ_ERR_IO_CLASS_NOT_EXIST);
	/* The loaded classes can be configured again. */
	cfg.config[3] = {3, 20, "later", zuq_cache_mode_wt, 9};
	b.lock();
	EXPECT_EQ(zuq_mngt_cache_io_classes_configure(b.cache, &cfg), 0);
	zuq_mngt_cache_unlock(b.cache);
	EXPECT_EQ(zuq_cache_io_class_get_info(b.cache, 3, &info), 0);

	EXPECT_EQ(zuq_core_get_seq_cutoff_policy(b.cores[0]), zuq_seq_cutoff_policy_never);
	EXPECT_EQ(zuq_core_get_seq_cutoff_threshold(b.cores[0]), 2u << 20);

	/* Unseen again: the fifth sighting after the load admits it. */
	host hb(b, false);
	hb.model = h.model;
	for (int sighting = 1; sighting <= 5; sighting++) {
		SCOPED_TRACE(sighting);
		EXPECT_TRUE(hb.reads_back(x, 4096));
		EXPECT_EQ(hb.mapped(x), sighting == 5);
	}
}

} // namespace
