/* Hash chains: insertion at the head, unlinking, and lookup by core line,
 * checked against a reference map after random operations; the hash
 * function with its 32-bit wrap. */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "metadata_env.h"

namespace metadata_test
{
namespace
{

using key = std::pair<zuq_core_id_t, uint64_t>;

class collision_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		mc = std::make_unique<meta_cache>(host.ctx, meta_options{});
		ASSERT_EQ(mc->attach_new(), 0);
		cache = mc->cache;
		// N is both the number of lines and the end-of-chain mark, so a link or bucket equal to N
		// means no line.
		N = zuq_metadata_collision_table_entries(cache);
		B = cache->device->hash_table_entries;
	}

	// Derives the bucket from the same core and core line it maps; a different bucket would hide
	// the line from lookup().
	void map_line(zuq_core_id_t core, uint64_t core_line, zuq_cache_line_t line)
	{
		zuq_metadata_add_to_collision(cache, core, core_line,
		                              zuq_metadata_hash_func(cache, core_line, core), line);
	}

	/* What the lookup of the I/O engines does: walk the bucket's chain. */
	zuq_cache_line_t lookup(zuq_core_id_t core, uint64_t core_line)
	{
		zuq_cache_line_t line = zuq_metadata_get_hash(
		        cache, zuq_metadata_hash_func(cache, core_line, core));
		// A sound chain visits each line at most once, so N steps prove a loop. EXPECT_LT just
		// records that, and the return below is what ends the walk.
		for (unsigned steps = 0; line != N; steps++) {
			EXPECT_LT(steps, N) << "chain loops";
			if (steps >= N)
				return N;
			zuq_core_id_t c;
			uint64_t cl;
			zuq_metadata_get_core_info(cache, line, &c, &cl);
			if (c == core && cl == core_line)
				return line;
			line = zuq_metadata_get_collision_next(cache, line);
		}
		return N;
	}

	zuq_cache_line_t next_of(zuq_cache_line_t l)
	{
		return zuq_metadata_get_collision_next(cache, l);
	}
	zuq_cache_line_t prev_of(zuq_cache_line_t l)
	{
		zuq_cache_line_t p;
		// Either output may be null when the caller wants one link; passing null for both is
		// fatal, as fatal_checks shows.
		zuq_metadata_get_collision_info(cache, l, nullptr, &p);
		return p;
	}

	/* Every chain well linked and holding exactly the lines that hash to
	 * it; every line off the chains maps nothing. */
	void check_invariants(const std::map<key, zuq_cache_line_t> &model)
	{
		std::set<zuq_cache_line_t> chained;
		for (zuq_cache_line_t b = 0; b < B; b++) {
			// The first line of a chain must have N as its previous link, so each walk starts from
			// that.
			zuq_cache_line_t prev = N;
			for (zuq_cache_line_t l = zuq_metadata_get_hash(cache, b); l != N;
			     l = next_of(l)) {
				// A failed insert means the line sits in two chains or the chain loops back;
				// stopping here also keeps a loop from running forever.
				ASSERT_TRUE(chained.insert(l).second) << "line " << l << " twice";
				ASSERT_EQ(prev_of(l), prev) << "line " << l;
				zuq_core_id_t c;
				uint64_t cl;
				zuq_metadata_get_core_info(cache, l, &c, &cl);
				// The bucket is recomputed from what the line itself says it maps, which catches a
				// line linked into the wrong chain.
				ASSERT_EQ(zuq_metadata_hash_func(cache, cl, c), b);
				auto it = model.find({c, cl});
				ASSERT_TRUE(it != model.end() && it->second == l);
				prev = l;
			}
		}
		// Each chained line was matched to its own model entry above, so equal sizes mean that no
		// model entry is missing from the chains.
		ASSERT_EQ(chained.size(), model.size());
		for (zuq_cache_line_t l = 0; l < N; l++) {
			if (chained.count(l))
				continue;
			ASSERT_EQ(next_of(l), N);
			ASSERT_EQ(prev_of(l), N);
			ASSERT_EQ(zuq_metadata_get_core_id(cache, l), ZUQ_CORE_ID_INVALID);
		}
	}

	meta_host host;
	std::unique_ptr<meta_cache> mc;
	zuq_cache_t cache = nullptr;
	zuq_cache_line_t N = 0, B = 0;
};

TEST_F(collision_test, initial_contents)
{
	for (zuq_cache_line_t l = 0; l < N; l++) {
		zuq_core_id_t core;
		uint64_t core_line;
		zuq_metadata_get_core_info(cache, l, &core, &core_line);
		ASSERT_EQ(core, ZUQ_CORE_ID_INVALID);
		// An unmapped line shows all bits set as its core line, next to the invalid core id.
		ASSERT_EQ(core_line, UINT64_MAX);
		ASSERT_EQ(next_of(l), N);
		ASSERT_EQ(prev_of(l), N);
		ASSERT_FALSE(metadata_test_valid_any(cache, l));
		ASSERT_FALSE(metadata_test_dirty(cache, l));
	}
	for (zuq_cache_line_t b = 0; b < B; b++)
		ASSERT_EQ(zuq_metadata_get_hash(cache, b), N);
	// One bucket for four lines, rounded up: 1000 lines give 250 buckets, 1001 give 251.
	EXPECT_EQ(B, (N + 3) / 4);
}

TEST_F(collision_test, random_operations_match_reference_map)
{
	std::map<key, zuq_cache_line_t> model;
	std::vector<zuq_cache_line_t> free_lines;
	// The fixed seed makes a failing sequence repeat exactly.
	std::mt19937_64 rng(7);

	for (zuq_cache_line_t l = 0; l < N; l++)
		free_lines.push_back(l);

	/* A narrow key space makes long chains and many collisions. */
	for (int iter = 0; iter < 40000; iter++) {
		// Inserts in about two of three rounds, so the cache fills up. An empty model forces an
		// insert, and an empty free list forces a removal.
		bool insert = !free_lines.empty() && (model.empty() || rng() % 3 != 0);
		if (insert) {
			key k{zuq_core_id_t(rng() % 4), rng() % (2 * N)};
			// A core line may be mapped by one line at a time; a second mapping would make
			// lookup() depend on chain order.
			if (model.count(k))
				continue;
			size_t i = rng() % free_lines.size();
			zuq_cache_line_t l = free_lines[i];
			// Fills the gap with the last element, so taking a random line costs no shifting and
			// lines are used in no fixed order.
			free_lines[i] = free_lines.back();
			free_lines.pop_back();
			map_line(k.first, k.second, l);
			model[k] = l;
		} else {
			auto it = model.begin();
			std::advance(it, rng() % model.size());
			// Gives the line a partition and valid sectors, so that the checks after the removal
			// can see them survive it.
			zuq_metadata_set_partition_id(cache, it->second, 5);
			zuq_metadata_set_valid(cache, it->second, 1, 2);
			zuq_metadata_remove_cache_line(cache, it->second);
			/* Maps and partition stay for the callers to clear. */
			ASSERT_EQ(zuq_metadata_get_partition_id(cache, it->second), 5);
			ASSERT_TRUE(metadata_test_valid_sec(cache, it->second, 1, 2));
			// Clears the sector bits before the line goes back to the free list; otherwise its
			// next user would start with sectors 1 and 2 valid.
			metadata_init_status_bits(cache, it->second);
			free_lines.push_back(it->second);
			// Comes last because erasing invalidates the iterator that the lines above still read.
			model.erase(it);
		}
		// Looking up the whole model is slow, so it happens at intervals. Cores 0 to 3 are in use,
		// so the lookup for core 9 must run off the end of its chain.
		if (iter % 997 == 0) {
			for (auto &[k, l] : model)
				ASSERT_EQ(lookup(k.first, k.second), l);
			ASSERT_EQ(lookup(9, 1), N);
		}
	}
	check_invariants(model);
	for (auto &[k, l] : model)
		ASSERT_EQ(lookup(k.first, k.second), l);
}

TEST_F(collision_test, head_middle_and_tail)
{
	/* Three lines of one bucket: core 0, core lines c, c + B, c + 2B. */
	const uint64_t c = 5;
	// For core 0 the bucket is the core line modulo B, so adding B or 2B lands in the same one.
	const zuq_cache_line_t bucket = zuq_metadata_hash_func(cache, c, 0);

	map_line(0, c, 10);
	EXPECT_EQ(zuq_metadata_get_hash(cache, bucket), 10u);
	EXPECT_EQ(next_of(10), N);
	EXPECT_EQ(prev_of(10), N);

	map_line(0, c + B, 20);
	map_line(0, c + 2 * B, 30);
	// New lines go in at the head, so mapping 10, 20, 30 yields the chain 30, 20, 10.
	EXPECT_EQ(zuq_metadata_get_hash(cache, bucket), 30u);
	EXPECT_EQ(next_of(30), 20u);
	EXPECT_EQ(prev_of(20), 30u);
	EXPECT_EQ(next_of(20), 10u);
	EXPECT_EQ(prev_of(10), 20u);
	EXPECT_EQ(next_of(10), N);

	/* Middle: neighbours joined. */
	zuq_metadata_remove_from_collision(cache, 20, 0);
	EXPECT_EQ(next_of(30), 10u);
	EXPECT_EQ(prev_of(10), 30u);
	EXPECT_EQ(next_of(20), N);
	EXPECT_EQ(prev_of(20), N);
	EXPECT_EQ(zuq_metadata_get_core_id(cache, 20), ZUQ_CORE_ID_INVALID);

	/* Tail. */
	zuq_metadata_remove_from_collision(cache, 10, 0);
	EXPECT_EQ(next_of(30), N);
	EXPECT_EQ(zuq_metadata_get_hash(cache, bucket), 30u);

	/* A line in no chain: nothing else changes. */
	std::vector<uint8_t> before(mc->mem(metadata_segment_list_info),
	                            mc->mem(metadata_segment_list_info) +
	                                    mc->mem_size(metadata_segment_list_info));
	std::vector<uint8_t> hash_before(mc->mem(metadata_segment_hash),
	                                 mc->mem(metadata_segment_hash) +
	                                         mc->mem_size(metadata_segment_hash));
	zuq_metadata_remove_from_collision(cache, 40, 0);
	EXPECT_EQ(0, memcmp(before.data(), mc->mem(metadata_segment_list_info), before.size()));
	EXPECT_EQ(0,
	          memcmp(hash_before.data(), mc->mem(metadata_segment_hash), hash_before.size()));

	/* The head, alone: the bucket empties. */
	zuq_metadata_remove_from_collision(cache, 30, 0);
	EXPECT_EQ(zuq_metadata_get_hash(cache, bucket), N);
}

TEST_F(collision_test, set_links_individually)
{
	zuq_metadata_set_collision_info(cache, 3, 4, 5);
	EXPECT_EQ(next_of(3), 4u);
	EXPECT_EQ(prev_of(3), 5u);
	zuq_metadata_set_collision_next(cache, 3, 8);
	zuq_metadata_set_collision_prev(cache, 3, 9);
	zuq_cache_line_t n, p;
	zuq_metadata_get_collision_info(cache, 3, &n, &p);
	EXPECT_EQ(n, 8u);
	EXPECT_EQ(p, 9u);
	// Records here are 9 bytes apart, prev from byte 0 and next from byte 4; comparing the first
	// byte of each assumes little-endian order.
	const uint8_t *li = mc->mem(metadata_segment_list_info) + 3 * 9;
	EXPECT_EQ(li[0], 9);
	EXPECT_EQ(li[4], 8);
}

TEST_F(collision_test, collision_page_of_a_line_is_shared)
{
	/* A page flush excludes shared holders of that page only. */
	zuq_metadata_start_collision_shared_access(cache, 340);
	EXPECT_EQ(env_rwsem_down_write_trylock(&cache->metadata.lock.collision_pages[0]),
	          -ZUQ_ERR_NO_LOCK);
	EXPECT_EQ(env_rwsem_down_write_trylock(&cache->metadata.lock.collision_pages[1]), 0);
	env_rwsem_up_write(&cache->metadata.lock.collision_pages[1]);
	zuq_metadata_end_collision_shared_access(cache, 340);
	EXPECT_EQ(env_rwsem_down_write_trylock(&cache->metadata.lock.collision_pages[0]), 0);
	env_rwsem_up_write(&cache->metadata.lock.collision_pages[0]);
	EXPECT_EQ(zuq_metadata_raw_page(mc->raw(metadata_segment_collision), 340), 0u);
	EXPECT_EQ(zuq_metadata_raw_page(mc->raw(metadata_segment_collision), 341), 1u);
}

TEST_F(collision_test, fatal_checks)
{
	// Each call breaks one precondition: no output at all, bucket B just past the table, then line
	// N just past the last line.
	EXPECT_DEATH(zuq_metadata_get_collision_info(cache, 0, nullptr, nullptr), "BUG");
	EXPECT_DEATH(zuq_metadata_add_to_collision(cache, 0, 0, B, 0), "BUG");
	EXPECT_DEATH(zuq_metadata_add_to_collision(cache, 0, 0, 0, N), "BUG");
	EXPECT_DEATH(zuq_metadata_remove_from_collision(cache, N, 0), "BUG");
}

/* The hash function reads only the device's bucket count. */
struct hash_case {
	uint32_t buckets;
	zuq_core_id_t core;
	uint64_t core_line;
	zuq_cache_line_t bucket;
};

TEST(hash_func, table)
{
	const hash_case cases[] = {
	        {250, 2, 100, 114},                  /* N = 1000: k = 7 */
	        {250, 0, 249, 249},                  /* wraps from B - 1 */
	        {250, 0, 250, 0},                    /* to 0 */
	        {24, 3000, 50, 50 % 24},             /* k = 0 below 32 buckets */
	        {31, 4095, 1000, 1000 % 31},         /* still k = 0 */
	        {1u << 29, 300, 7, 7 + (12u << 24)}, /* 300 x 2^24 > 2^32 */
	        /* B not dividing 2^32: 4095 x 9375000 wraps to 4030886632. */
	        {300000000, 4095, 0, 130886632},
	        {300000000, 4095, 299999999, 130886631},
	};
	zuq_cache_device dev = {};
	// A zeroed cache with just its device set is enough here, and spares building a real one with
	// 2^29 buckets.
	auto *cache = (zuq_cache_t)env_vzalloc(sizeof(struct zuq_cache));
	cache->device = &dev;

	for (const auto &c : cases) {
		dev.hash_table_entries = c.buckets;
		EXPECT_EQ(zuq_metadata_hash_func(cache, c.core_line, c.core), c.bucket)
		        << c.buckets << " " << c.core << " " << c.core_line;
	}
	env_vfree(cache);
}

} // namespace
} // namespace metadata_test
