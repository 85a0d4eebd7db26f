/* LRU lists changed from several threads at once, as requests on different
 * queues change them: each thread owns its lines (as a request owns its
 * locked lines) but every list index is shared. */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lined_cache.h"

namespace
{

// Runs four workers that move cache lines between three user partitions and the free one while
// changing their hot and dirty state. Each worker picks from its own lines, so a line's state has
// one writer, while partition sizes are changed by several threads. After the join, a
// single-threaded walk checks links, hot halves, sizes and that no line was lost.
constexpr uint32_t END = ZUQ_LRU_END_MARKER;
constexpr int PARTS = 3;

void worker(zuq_cache_t cache, uint32_t lines, unsigned self, unsigned threads, unsigned seed)
{
	std::mt19937 rng(seed);
	auto part = [cache](zuq_part_id_t id) {
		return id == PARTITION_FREELIST ? &cache->free : &cache->user_parts[id].part;
	};

	for (int step = 0; step < 20000; step++) {
		// Picks a line whose remainder modulo threads is self: with 4 threads, worker 1 draws from
		// 1, 5, 9 and so on. The reads of id and dirty below rely on this ownership.
		zuq_cache_line_t line = (rng() % (lines / threads)) * threads + self;
		zuq_part_id_t id = zuq_metadata_get_partition_id(cache, line);
		bool dirty = metadata_test_dirty(cache, line);

		if (id == PARTITION_FREELIST) {
			zuq_lru_repart(cache, line, &cache->free, part(rng() % PARTS));
			continue;
		}
		switch (rng() % 5) {
		case 0:
		case 1:
			zuq_lru_hot_cline(cache, line);
			break;
		case 2:
			if (dirty) {
				zuq_metadata_clear_dirty(cache, line, 0, 7);
				zuq_lru_clean_cline(cache, part(id), line);
			} else {
				zuq_metadata_set_dirty(cache, line, 0, 0);
				zuq_lru_dirty_cline(cache, part(id), line);
			}
			break;
		case 3:
			zuq_lru_repart(cache, line, part(id), part((id + 1) % PARTS));
			break;
		case 4:
			// The free partition has only clean lists, so a dirty line is cleaned, bits first and
			// then list, before its removal.
			if (dirty) {
				zuq_metadata_clear_dirty(cache, line, 0, 7);
				zuq_lru_clean_cline(cache, part(id), line);
			}
			zuq_lru_rm_cline(cache, line);
			break;
		}
	}
}

TEST(LruThreads, ConcurrentMovesKeepEveryListWhole)
{
	test::lined_cache c;
	zuq_cache_t cache = c.cache;
	const unsigned threads = 4;
	std::vector<std::thread> pool;

	for (unsigned t = 0; t < threads; t++)
		pool.emplace_back(worker, cache, c.lines, t, threads, 100 + t);
	for (auto &t : pool)
		t.join();

	std::set<uint32_t> seen;
	for (int p = 0; p <= PARTS; p++) {
		zuq_part_id_t id = p == PARTS ? PARTITION_FREELIST : p;
		struct zuq_part *part = c.part(id);
		uint32_t size = 0;

		for (uint32_t idx = 0; idx < ZUQ_NUM_LRU_LISTS; idx++) {
			for (int dirty = 0; dirty < (p == PARTS ? 1 : 2); dirty++) {
				struct zuq_lru_list *list = zuq_lru_get_list(part, idx, !dirty);
				// The hot part is the first half, rounded down: 5 nodes give 2, so positions 0 and
				// 1 are hot and last_hot is the line at position 1.
				uint32_t n = 0, prev = END,
				         hot_want = list->track_hot ? list->num_nodes / 2 : 0;

				SCOPED_TRACE(::testing::Message()
				             << "partition " << id << " list " << idx
				             << (dirty ? " dirty" : " clean"));
				ASSERT_EQ(list->num_hot, hot_want);
				for (uint32_t cur = list->head; cur != END;
				     cur = zuq_metadata_get_lru(cache, cur)->next, n++) {
					struct zuq_lru_meta *node =
					        zuq_metadata_get_lru(cache, cur);

					// Bounds the walk, so a corrupted next link fails the test instead of looping
					// forever.
					ASSERT_LT(n, c.lines) << "a cycle";
					ASSERT_EQ(cur % ZUQ_NUM_LRU_LISTS, idx);
					ASSERT_EQ(node->prev, prev);
					ASSERT_EQ(node->hot, n < hot_want ? 1 : 0);
					ASSERT_EQ(zuq_metadata_get_partition_id(cache, cur), id);
					ASSERT_EQ(metadata_test_dirty(cache, cur), (bool)dirty);
					ASSERT_TRUE(seen.insert(cur).second)
					        << "line " << cur << " twice";
					if (n + 1 == hot_want) {
						ASSERT_EQ(list->last_hot, cur);
					}
					prev = cur;
				}
				ASSERT_EQ(list->tail, prev);
				ASSERT_EQ(list->num_nodes, n);
				size += n;
			}
		}
		EXPECT_EQ(zuq_part_get_occupancy(part), size) << "partition " << id;
	}
	// Insertions into seen were checked for duplicates, so a matching count means each line is on
	// exactly one list.
	EXPECT_EQ(seen.size(), c.lines);
}

} // namespace
