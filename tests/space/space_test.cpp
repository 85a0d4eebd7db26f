/* Where a request's missing lines come from: the victim walk of one
 * partition, and the choice of partitions by space management. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "map_cache.h"
#include "zuq_queue_priv.h"
#include "zuq_space.h"

namespace
{

using test::map_cache;

constexpr zuq_part_id_t FREE = PARTITION_FREELIST;

/* A request of `lines` missing core lines from core line `first`, looked
 * up with its buckets held for writing, as the mapping step holds them. */
struct held_req {
	held_req(map_cache &mc, uint64_t first, uint32_t lines, zuq_part_id_t part = 0) : mc(mc)
	{
		r = mc.new_req(first * mc.line_bytes(), lines * mc.line_bytes(), ZUQ_WRITE, part);
		zuq_req_hash(r);
		zuq_hb_req_prot_lock_wr(r);
		zuq_engine_traverse(r);
	}
	~held_req()
	{
		zuq_req_unlock(zuq_cache_line_concurrency(mc.cache), r);
		zuq_hb_req_prot_unlock_wr(r);
		zuq_req_put(r);
	}
	held_req(const held_req &) = delete;

	/* The lines the request was given, in entry order. */
	std::vector<zuq_cache_line_t> remapped() const
	{
		std::vector<zuq_cache_line_t> v;
		for (uint32_t i = 0; i < r->core_line_count; i++) {
			if (r->map[i].status == LOOKUP_REMAPPED)
				v.push_back(r->map[i].coll_idx);
		}
		return v;
	}

	map_cache &mc;
	struct zuq_request *r;
};

std::vector<zuq_part_id_t> partitions(map_cache &mc)
{
	std::vector<zuq_part_id_t> v;
	for (zuq_cache_line_t l = 0; l < mc.opts.lines; l++)
		v.push_back(zuq_metadata_get_partition_id(mc.cache, l));
	return v;
}

/* ---- victims of one partition ---- */

class Victims : public ::testing::Test
{
      protected:
	void SetUp() override { mc.add_part(1, 0, 100, 10); }

	struct zuq_alock *cl() { return zuq_cache_line_concurrency(mc.cache); }
	struct zuq_part *part(zuq_part_id_t id) { return &mc.cache->user_parts[id].part; }
	void start_at(uint32_t lru) { mc.ec.queue()->lru_idx = lru; }

	map_cache mc{{.lines = 128}};
};

TEST_F(Victims, CountZeroTakesNothing)
{
	held_req h(mc, 5000, 2);
	auto before = mc.take_snapshot();
	EXPECT_EQ(zuq_lru_req_clines(h.r, &mc.cache->free, 0), 0u);
	EXPECT_EQ(mc.take_snapshot(), before);
	EXPECT_EQ(mc.ec.queue()->lru_idx, 0u);
}

TEST_F(Victims, AskingForMoreThanTheRequestMissesIsFatal)
{
	held_req h(mc, 5000, 2);
	EXPECT_DEATH(zuq_lru_req_clines(h.r, &mc.cache->free, 3), "BUG");
}

/* The walk starts at the queue's next list and takes one line per list per
 * turn; successive walks on a queue start at successive lists. */
TEST_F(Victims, FreeLinesComeFromSuccessiveListsFromTheStartIndex)
{
	start_at(5);
	{
		held_req h(mc, 5000, 3);
		ASSERT_EQ(zuq_lru_req_clines(h.r, &mc.cache->free, 3), 3u);
		auto got = h.remapped();
		ASSERT_EQ(got.size(), 3u);
		EXPECT_EQ(got[0] % 32, 5u);
		EXPECT_EQ(got[1] % 32, 6u);
		EXPECT_EQ(got[2] % 32, 7u);
		for (auto l : got) {
			EXPECT_EQ(zuq_metadata_get_partition_id(mc.cache, l), 0);
			EXPECT_TRUE(zuq_cache_line_is_used(cl(), l));
		}
		EXPECT_EQ(h.r->alock_rw, (uint32_t)ZUQ_WRITE);
	}
	EXPECT_EQ(mc.ec.queue()->lru_idx, 6u);
	held_req h2(mc, 6000, 1);
	ASSERT_EQ(zuq_lru_req_clines(h2.r, &mc.cache->free, 1), 1u);
	EXPECT_EQ(h2.remapped()[0] % 32, 6u);
}

/* List 5 holds only locked lines and list 6 a free one: both victims come
 * from list 6, list 5 is not walked again. */
TEST_F(Victims, LockedVictimsAreSkippedAndTheirListLeftForTheTurn)
{
	for (zuq_cache_line_t l : {5u, 37u, 6u, 38u})
		mc.place(l, 100 + l, 1);
	ASSERT_TRUE(zuq_cache_line_try_lock_wr(cl(), 5));
	ASSERT_TRUE(zuq_cache_line_try_lock_rd(cl(), 37));
	start_at(5);

	held_req h(mc, 5000, 3);
	EXPECT_EQ(zuq_lru_req_clines(h.r, part(1), 3), 2u);
	auto got = h.remapped();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0] % 32, 6u);
	EXPECT_EQ(got[1] % 32, 6u);
	/* What an evicted line held is gone: its core line misses now. */
	struct zuq_map_info e;
	zuq_engine_lookup_map_entry(mc.cache, &e, mc.core_id(), 106);
	EXPECT_EQ(e.status, LOOKUP_MISS);
	EXPECT_EQ(zuq_part_get_occupancy(part(1)), 2u);
	EXPECT_EQ(env_atomic_read(&mc.ec.core()->runtime_meta->part_counters[1].cached_clines), 2);
	zuq_cache_line_unlock_wr(cl(), 5);
	zuq_cache_line_unlock_rd(cl(), 37);
}

/* A victim whose bucket another request holds is skipped; one whose bucket
 * is the request's own is taken without locking it again. */
TEST_F(Victims, BucketsHeldByOthersAreSkippedOwnBucketsAreNotRelocked)
{
	const uint32_t buckets = mc.cache->device->hash_table_entries;
	const uint64_t first = 5000;
	/* Same bucket as the request's first core line, outside its range. */
	const uint64_t own_bucket_line = first + buckets;
	const uint64_t other = 780;
	mc.place(3, other, 1);
	mc.place(4, own_bucket_line, 1);
	start_at(3);

	{
		held_req h(mc, first, 2);
		ASSERT_TRUE(zuq_req_hash_in_range(h.r, mc.core_id(), own_bucket_line));
		ASSERT_FALSE(zuq_req_hash_in_range(h.r, mc.core_id(), other));
		/* Another request's bucket (a try: taken after the request's). */
		ASSERT_TRUE(zuq_hb_cline_naked_trylock_wr(&mc.cache->metadata.lock, mc.core_id(),
		                                          other));
		EXPECT_EQ(zuq_lru_req_clines(h.r, part(1), 2), 1u);
		EXPECT_EQ(h.remapped(), std::vector<zuq_cache_line_t>{4});
		zuq_hb_cline_naked_unlock_wr(&mc.cache->metadata.lock, mc.core_id(), other);
	}
	/* Every bucket was given back exactly once. */
	EXPECT_TRUE(mc.buckets_free());
}

/* The request's own core lines are never its victims, even as the only
 * clean lines of the partition. */
TEST_F(Victims, OwnTargetLinesAreNeverVictims)
{
	mc.place(9, 5001, 0);
	held_req h(mc, 5000, 3);
	ASSERT_EQ(h.r->map[1].status, LOOKUP_HIT);
	EXPECT_EQ(zuq_lru_req_clines(h.r, part(0), 2), 0u);
	EXPECT_EQ(zuq_metadata_get_partition_id(mc.cache, 9), 0);
}

/* Eviction inside the request's own partition: the size stays, the victim
 * goes to the head of its list holding the new core line. */
TEST_F(Victims, OwnPartitionEvictionKeepsItsSize)
{
	mc.place(12, 300, 0);
	mc.place(44, 301, 0);
	start_at(12);
	held_req h(mc, 5000, 1);
	EXPECT_EQ(zuq_lru_req_clines(h.r, part(0), 1), 1u);
	const zuq_cache_line_t got = h.remapped()[0];
	EXPECT_EQ(zuq_part_get_occupancy(part(0)), 2u);
	EXPECT_EQ(zuq_lru_get_list(part(0), 12, true)->head, got);
	zuq_core_id_t core_id;
	uint64_t core_line;
	zuq_metadata_get_core_info(mc.cache, got, &core_id, &core_line);
	EXPECT_EQ(core_line, 5000u);
}

/* ---- which partitions give lines ---- */

struct part_setup {
	zuq_part_id_t id;
	uint32_t min_pct, max_pct;
	int16_t prio;
	uint32_t lines;
	bool no_eviction = false;
};

struct space_case {
	const char *name;
	std::vector<part_setup> parts; /* id 0 is the request's */
	uint32_t missing;
	bool part_evict;
	int result;
	std::map<zuq_part_id_t, uint32_t> taken; /* by source */
};

const space_case space_cases[] = {
        {.name = "free_lines_first",
         .parts = {{0, 0, 100, 200, 0}, {1, 0, 100, 100, 80}},
         .missing = 4,
         .part_evict = false,
         .result = LOOKUP_REMAPPED,
         .taken = {{FREE, 4}}},
        {.name = "free_then_overflown",
         .parts = {{0, 0, 100, 200, 0}, {1, 0, 50, 100, 60}, {2, 0, 100, 250, 38}},
         .missing = 4,
         .part_evict = false,
         .result = LOOKUP_REMAPPED,
         .taken = {{FREE, 2}, {1, 2}}},
        {.name = "overflow_pass_capped_at_each_excess",
         .parts = {{0, 0, 100, 200, 0}, {1, 0, 50, 10, 52}, {2, 0, 10, 20, 48}},
         .missing = 60,
         .part_evict = false,
         .result = LOOKUP_MISS,
         .taken = {{1, 2}, {2, 38}}},
        {.name = "priority_pass_never_below_minimum",
         .parts = {{0, 0, 100, 200, 0}, {1, 50, 100, 250, 52}, {2, 0, 100, 10, 48}},
         .missing = 4,
         .part_evict = false,
         .result = LOOKUP_MISS,
         .taken = {{1, 2}}},
        {.name = "pinned_gives_its_excess_in_the_overflow_pass",
         .parts = {{0, 0, 100, 200, 0}, {3, 0, 30, -1, 35}, {1, 0, 100, 10, 65}},
         .missing = 3,
         .part_evict = false,
         .result = LOOKUP_REMAPPED,
         .taken = {{3, 3}}},
        {.name = "pinned_within_maximum_gives_nothing",
         .parts = {{0, 0, 100, 0, 0}, {3, 0, 40, -1, 35}, {1, 64, 100, 10, 65}},
         .missing = 3,
         .part_evict = false,
         .result = LOOKUP_MISS,
         .taken = {{1, 1}}},
        {.name = "priority_walk_lowest_priority_first",
         .parts = {{0, 0, 100, 100, 0}, {1, 0, 100, 150, 50}, {2, 0, 100, 250, 50}},
         .missing = 4,
         .part_evict = false,
         .result = LOOKUP_REMAPPED,
         .taken = {{2, 4}}},
        {.name = "higher_priority_partition_stops_the_walk",
         .parts = {{0, 0, 100, 80, 0}, {1, 0, 100, 100, 2}, {2, 0, 100, 50, 98}},
         .missing = 4,
         .part_evict = false,
         .result = LOOKUP_MISS,
         .taken = {{1, 2}}},
        {.name = "partition_without_eviction_flag_stops_the_walk",
         .parts = {{0, 0, 100, 80, 0}, {1, 0, 100, 100, 50, true}, {2, 0, 100, 90, 50}},
         .missing = 4,
         .part_evict = false,
         .result = LOOKUP_MISS,
         .taken = {}},
        {.name = "own_partition_gives_all_or_nothing",
         .parts = {{0, 0, 3, 200, 3}},
         .missing = 4,
         .part_evict = true,
         .result = LOOKUP_MISS,
         .taken = {}},
        {.name = "own_partition_above_its_minimum",
         .parts = {{0, 1, 5, 200, 5}},
         .missing = 4,
         .part_evict = true,
         .result = LOOKUP_REMAPPED,
         .taken = {{0, 4}}},
        {.name = "nothing_missing",
         .parts = {{0, 0, 100, 200, 10}},
         .missing = 0,
         .part_evict = false,
         .result = LOOKUP_REMAPPED,
         .taken = {}},
};

class Space : public ::testing::TestWithParam<space_case>
{
};

TEST_P(Space, SourcesOfTheMissingLines)
{
	const space_case &c = GetParam();
	map_cache mc({.lines = 100});
	zuq_cache_line_t next = 0;

	for (const part_setup &p : c.parts) {
		if (p.id == 0) {
			auto *cfg = mc.cache->user_parts[0].config;
			cfg->min_size = p.min_pct;
			cfg->max_size = p.max_pct;
			cfg->priority = p.prio;
			zuq_user_part_sort(mc.cache);
		} else {
			mc.add_part(p.id, p.min_pct, p.max_pct, p.prio);
		}
	}
	for (const part_setup &p : c.parts) {
		for (uint32_t i = 0; i < p.lines; i++, next++)
			mc.place(next, 1000 + next, p.id);
		if (p.no_eviction)
			mc.cache->user_parts[p.id].config->flags.eviction = 0;
	}
	/* Lines the request hits are not missing. */
	const uint32_t hits = c.missing == 0 ? 2 : 0;
	for (uint32_t i = 0; i < hits; i++)
		mc.place(next++, 5000 + i, 0);
	const auto before = partitions(mc);
	const uint32_t free_before = zuq_lru_num_free(mc.cache);

	held_req h(mc, 5000, c.missing + hits);
	ASSERT_EQ(zuq_engine_unmapped_count(h.r), c.missing);
	if (c.part_evict)
		zuq_req_set_part_evict(h.r);
	EXPECT_EQ(zuq_space_managment_remap_do(h.r), c.result);

	std::map<zuq_part_id_t, uint32_t> taken;
	for (zuq_cache_line_t l : h.remapped()) {
		taken[before[l]]++;
		EXPECT_EQ(zuq_metadata_get_partition_id(mc.cache, l), 0);
	}
	EXPECT_EQ(taken, c.taken);
	EXPECT_EQ(zuq_lru_num_free(mc.cache), free_before - (taken.count(FREE) ? taken[FREE] : 0));
	for (zuq_cache_line_t l = 0; l < mc.opts.lines; l++) {
		if (before[l] != 0 && !taken.count(before[l])) {
			EXPECT_EQ(zuq_metadata_get_partition_id(mc.cache, l), before[l]);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Space, ::testing::ValuesIn(space_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
