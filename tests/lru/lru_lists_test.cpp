/* LRU lists against a reference model: per partition, per list index, a
 * clean and a dirty sequence of lines from head to tail, whose first half
 * is hot on the lists of user partitions. */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "lined_cache.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_internal.h"
#include "utils/utils_generator.h"

namespace
{

constexpr uint32_t END = ZUQ_LRU_END_MARKER;
constexpr int USER_PARTS = 4; /* partitions the model uses, 0 .. 3 */

struct model {
	/* [partition][index][dirty]: lines head first. Partition
	 * PARTITION_FREELIST is kept at slot USER_PARTS. */
	std::deque<uint32_t> lists[USER_PARTS + 1][ZUQ_NUM_LRU_LISTS][2];
	std::map<uint32_t, int> part_of; /* model slot */
	std::map<uint32_t, bool> dirty;

	static int slot(zuq_part_id_t id) { return id == PARTITION_FREELIST ? USER_PARTS : id; }

	std::deque<uint32_t> &list_of(uint32_t line)
	{
		return lists[part_of[line]][line % ZUQ_NUM_LRU_LISTS][dirty[line]];
	}

	void erase(uint32_t line)
	{
		auto &l = list_of(line);
		l.erase(std::find(l.begin(), l.end(), line));
	}

	void push_head(uint32_t line) { list_of(line).push_front(line); }

	bool is_hot(uint32_t line)
	{
		if (part_of[line] == USER_PARTS)
			return false;
		auto &l = list_of(line);
		size_t pos = std::find(l.begin(), l.end(), line) - l.begin();
		return pos < l.size() / ZUQ_LRU_HOT_RATIO;
	}
};

class LruModel : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		c = std::make_unique<test::lined_cache>();
		cache = c->cache;
		for (zuq_cache_line_t line = 0; line < c->lines; line++) {
			m.part_of[line] = USER_PARTS;
			m.dirty[line] = false;
			/* add_free inserts at the head. */
			m.lists[USER_PARTS][line % ZUQ_NUM_LRU_LISTS][0].push_front(line);
		}
	}

	struct zuq_part *part(int slot) const
	{
		return slot == USER_PARTS ? &cache->free : &cache->user_parts[slot].part;
	}

	void repart(uint32_t line, int to)
	{
		zuq_lru_repart(cache, line, part(m.part_of[line]), part(to));
		m.erase(line);
		m.part_of[line] = to;
		m.push_head(line);
	}

	void make_dirty(uint32_t line)
	{
		zuq_metadata_set_dirty(cache, line, 0, 0);
		zuq_lru_dirty_cline(cache, part(m.part_of[line]), line);
		m.erase(line);
		m.dirty[line] = true;
		m.push_head(line);
	}

	void make_clean(uint32_t line)
	{
		zuq_metadata_clear_dirty(cache, line, 0, _zuq_line_end(cache));
		zuq_lru_clean_cline(cache, part(m.part_of[line]), line);
		m.erase(line);
		m.dirty[line] = false;
		m.push_head(line);
	}

	void hot(uint32_t line)
	{
		bool was_hot = m.is_hot(line);

		zuq_lru_hot_cline(cache, line);
		if (!was_hot) {
			m.erase(line);
			m.push_head(line);
		}
	}

	void rm(uint32_t line)
	{
		zuq_lru_rm_cline(cache, line);
		m.erase(line);
		m.part_of[line] = USER_PARTS;
		m.push_head(line);
	}

	/* Every list, link, hot flag, count and partition id as the model
	 * says. */
	void check()
	{
		for (int p = 0; p <= USER_PARTS; p++) {
			uint32_t size = 0;

			for (uint32_t idx = 0; idx < ZUQ_NUM_LRU_LISTS; idx++) {
				for (int dirty = 0; dirty < 2; dirty++) {
					if (p == USER_PARTS && dirty)
						continue;
					check_list(p, idx, dirty);
					size += m.lists[p][idx][dirty].size();
				}
			}
			ASSERT_EQ(zuq_part_get_occupancy(part(p)), size) << "partition slot " << p;
		}
	}

	void check_list(int p, uint32_t idx, int dirty)
	{
		struct zuq_lru_list *list = zuq_lru_get_list(part(p), idx, !dirty);
		const auto &want = m.lists[p][idx][dirty];
		bool track = p != USER_PARTS;
		uint32_t hot_want = track ? want.size() / ZUQ_LRU_HOT_RATIO : 0;
		uint32_t prev = END, line = list->head;

		SCOPED_TRACE(::testing::Message()
		             << "slot " << p << " list " << idx << (dirty ? " dirty" : " clean"));
		ASSERT_EQ(list->track_hot, track);
		ASSERT_EQ(list->num_nodes, want.size());
		ASSERT_EQ(list->num_hot, hot_want);
		ASSERT_EQ(list->last_hot, hot_want ? want[hot_want - 1] : END);
		for (size_t i = 0; i < want.size(); i++) {
			struct zuq_lru_meta *node = zuq_metadata_get_lru(cache, line);

			ASSERT_EQ(line, want[i]) << "position " << i;
			ASSERT_EQ(node->prev, prev);
			ASSERT_EQ(node->hot, i < hot_want ? 1 : 0) << "position " << i;
			ASSERT_EQ(zuq_metadata_get_partition_id(cache, line),
			          p == USER_PARTS ? PARTITION_FREELIST : p);
			prev = line;
			line = node->next;
		}
		ASSERT_EQ(line, END);
		ASSERT_EQ(list->tail, want.empty() ? END : want.back());
	}

	std::unique_ptr<test::lined_cache> c;
	zuq_cache_t cache = nullptr;
	model m;
};

TEST_F(LruModel, RandomMovesKeepListsCountsAndHotHalves)
{
	std::mt19937 rng(12345);
	/* A few hundred lines in play, so lists grow long enough for their
	 * hot halves to matter. */
	const uint32_t in_play = std::min<uint32_t>(c->lines, 320);

	check();
	for (int step = 0; step < 4000; step++) {
		uint32_t line = rng() % in_play;
		int p = m.part_of[line];

		if (p == USER_PARTS) {
			repart(line, rng() % USER_PARTS);
		} else {
			switch (rng() % 6) {
			case 0:
			case 1:
				hot(line);
				break;
			case 2:
				if (m.dirty[line])
					make_clean(line);
				else
					make_dirty(line);
				break;
			case 3:
				repart(line, (p + 1 + rng() % (USER_PARTS - 1)) % USER_PARTS);
				break;
			case 4: {
				struct zuq_lru_list *list = lru_get_cline_list(cache, line);

				ZUQ_METADATA_LRU_WR_LOCK(line);
				zuq_lru_set_hot(cache, list, line);
				ZUQ_METADATA_LRU_WR_UNLOCK(line);
				m.erase(line);
				m.push_head(line);
				break;
			}
			case 5:
				if (m.dirty[line])
					make_clean(line);
				rm(line);
				break;
			}
		}
		if (step % 50 == 0 || step > 3900) {
			ASSERT_NO_FATAL_FAILURE(check()) << "after step " << step;
		}
	}
}

TEST_F(LruModel, FirstLineOfAListIsColdAndTheSecondInsertMakesTheHeadHot)
{
	/* Lines 0, 32, 64 share list index 0. */
	repart(0, 1);
	check();
	struct zuq_lru_list *list = zuq_lru_get_list(part(1), 0, true);
	EXPECT_EQ(list->num_hot, 0u);
	EXPECT_EQ(zuq_metadata_get_lru(cache, 0)->hot, 0);
	repart(32, 1);
	EXPECT_EQ(list->num_hot, 1u);
	EXPECT_EQ(list->last_hot, 32u);
	/* Unlinking the only hot line, at the head, leaves the boundary
	 * empty until the balance: one line left, none hot. */
	repart(32, 2);
	EXPECT_EQ(list->num_hot, 0u);
	EXPECT_EQ(list->last_hot, END);
	check();
}

TEST_F(LruModel, CleanThenDirtyReturnsTheLineToTheDirtyHead)
{
	repart(0, 0);
	repart(32, 0);
	make_dirty(32);
	make_dirty(0);
	make_clean(0);
	make_dirty(0);
	check();
	struct zuq_lru_list *dirty = zuq_lru_get_list(part(0), 0, false);
	EXPECT_EQ(dirty->head, 0u);
	EXPECT_EQ(zuq_metadata_get_lru(cache, 0)->hot, 1);
}

TEST_F(LruModel, RemovingAFreeLineLeavesEverythingAsItWas)
{
	uint32_t free_before = zuq_lru_num_free(cache);

	/* A second invalidation of a line that is already free reaches the
	 * removal again: the free partition has no user-partition slot. */
	zuq_lru_rm_cline(cache, 5);
	EXPECT_EQ(zuq_lru_num_free(cache), free_before);
	check();
}

TEST_F(LruModel, RemovingAMappedLineGivesItToTheFreeHead)
{
	repart(7, 3);
	uint32_t free_before = zuq_lru_num_free(cache);
	rm(7);
	EXPECT_EQ(zuq_lru_num_free(cache), free_before + 1);
	EXPECT_EQ(zuq_lru_get_list(&cache->free, 7, true)->head, 7u);
	EXPECT_EQ(zuq_part_get_occupancy(part(3)), 0u);
	check();
}

TEST_F(LruModel, FreePartitionHasOnlyCleanLists)
{
	EXPECT_EQ(zuq_lru_get_list(&cache->free, 3, false),
	          zuq_lru_get_list(&cache->free, 3, true));
	EXPECT_NE(zuq_lru_get_list(part(0), 3, false), zuq_lru_get_list(part(0), 3, true));
}

TEST_F(LruModel, AddKeepsSizesAndRefusesAFreeLine)
{
	/* The rebuild after a crash: lines on no list are added by their
	 * partition and dirty state; sizes are the rebuild's to set. */
	repart(9, 2);
	ZUQ_METADATA_LRU_WR_LOCK(9);
	zuq_lru_remove_locked(cache, zuq_lru_get_list(part(2), 9, true), 9);
	ZUQ_METADATA_LRU_WR_UNLOCK(9);
	zuq_metadata_set_dirty(cache, 9, 0, 0);
	zuq_lru_add(cache, 9);
	EXPECT_EQ(zuq_lru_get_list(part(2), 9, false)->head, 9u);
	EXPECT_EQ(zuq_part_get_occupancy(part(2)), 1u);

	EXPECT_DEATH(zuq_lru_add(cache, 10), "BUG");
}

/* The partition-runtime record as stored: 1540 bytes of list heads in a
 * 1552-byte slot, little endian. */
TEST_F(LruModel, RuntimeRecordLayout)
{
	struct zuq_metadata_raw *raw = _zuq_metadata_raw(cache, metadata_segment_part_runtime);
	auto u32_at = [](const uint8_t *rec, size_t off) {
		uint32_t v;
		memcpy(&v, rec + off, 4);
		return v;
	};

	EXPECT_EQ(raw->entry_size, 1552u);
	EXPECT_EQ(raw->entries, uint64_t(ZUQ_USER_IO_CLASS_MAX + 2));

	/* Two lines on the clean list of index 5 of partition 2, one dirty
	 * line on index 31. */
	repart(5, 2);
	repart(37, 2);
	repart(31, 2);
	make_dirty(31);

	auto *rec = (const uint8_t *)zuq_metadata_raw_rd_access(cache, raw, 2);
	ASSERT_EQ((const void *)rec, (const void *)cache->user_parts[2].part.runtime);
	EXPECT_EQ(u32_at(rec, 0), 3u); /* curr_size */
	const uint8_t *clean5 = rec + 4 + 48 * 5;
	EXPECT_EQ(u32_at(clean5, 0), 2u);   /* num_nodes */
	EXPECT_EQ(u32_at(clean5, 4), 37u);  /* head */
	EXPECT_EQ(u32_at(clean5, 8), 5u);   /* tail */
	EXPECT_EQ(u32_at(clean5, 12), 1u);  /* num_hot */
	EXPECT_EQ(u32_at(clean5, 16), 37u); /* last_hot */
	EXPECT_EQ(clean5[20], 1);           /* track_hot */
	const uint8_t *dirty31 = rec + 28 + 48 * 31;
	EXPECT_EQ(u32_at(dirty31, 0), 1u);
	EXPECT_EQ(u32_at(dirty31, 4), 31u);
	EXPECT_EQ(u32_at(dirty31, 8), 31u);
	EXPECT_EQ(u32_at(dirty31, 16), END);
	EXPECT_EQ(dirty31 + 24, rec + 1540);

	/* The free partition is record 34, without hot tracking. */
	auto *free_rec =
	        (const uint8_t *)zuq_metadata_raw_rd_access(cache, raw, PARTITION_FREELIST);
	ASSERT_EQ((const void *)free_rec, (const void *)cache->free.runtime);
	EXPECT_EQ(u32_at(free_rec, 0), zuq_lru_num_free(cache));
	EXPECT_EQ(free_rec[4 + 20], 0);

	/* The per-line record: prev, next, hot. */
	auto *node = (const uint8_t *)zuq_metadata_get_lru(cache, 5);
	EXPECT_EQ(u32_at(node, 0), 37u);
	EXPECT_EQ(u32_at(node, 4), END);
	EXPECT_EQ(node[8], 0);
}

} // namespace
