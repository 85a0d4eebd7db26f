/*
 * Exercises a doubly linked list that links elements by index instead of by pointer. The entries
 * sit in a static table that the list reaches through a getter, with the head in the slot after
 * the last element. Each test starts from a cleared table and an empty list, changes the list, and
 * compares the order read back by a forward walk that is checked against the backward links. Wrong
 * insertions must be reported in the log and leave the list consistent, while links that
 * contradict each other must be fatal.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_host.h"
#include "utils/utils_list.h"
#include "zuq_cache_priv.h"

namespace
{

// Elements are 0 to 32. The same number is the head's index, and n + 1 in both links marks an
// element that is off the list.
constexpr zuq_cache_line_t n = 33;

struct record {
	int key;
	zuq_lst_entry entry;
};

/* Elements 0 .. n - 1, and the head at n. */
record table[n + 1];

// Also called with n for the head, which is why the table has one slot more than there are
// elements.
zuq_lst_entry *getter(zuq_cache *, zuq_cache_line_t idx)
{
	return &table[idx].entry;
}

// Negative, zero or positive as the first key is smaller, equal or larger. The subtraction cannot
// overflow with the small keys used here.
int by_key(zuq_cache *, zuq_lst_entry *e1, zuq_lst_entry *e2)
{
	return container_of(e1, record, entry)->key - container_of(e2, record, entry)->key;
}

class IndexList : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// No cache is started. A zeroed structure with its owner set is what the list gets.
		cache = static_cast<zuq_cache_t>(env_vzalloc(sizeof(*cache)));
		ASSERT_NE(cache, nullptr);
		cache->owner = host.ctx;
		// The table is static and would otherwise carry keys and links over from the test before.
		memset(table, 0, sizeof(table));
		zuq_lst_init(cache, &lst, n, getter, by_key);
	}
	void TearDown() override { env_vfree(cache); }

	std::vector<zuq_cache_line_t> order()
	{
		std::vector<zuq_cache_line_t> out;
		zuq_lst_entry *e;
		zuq_cache_line_t id;

		for_each_lst(&lst, e, id) out.push_back(id);

		/* The backward links tell the same story. */
		std::vector<zuq_cache_line_t> back;
		// Walks from the tail to the head slot and puts each index in front, so the result reads
		// in forward order.
		for (id = lst.head->prev; id != n; id = table[id].entry.prev)
			back.insert(back.begin(), id);
		EXPECT_EQ(back, out);
		return out;
	}

	/* The report is one line; the logger's stack trace may follow it. */
	int critical_reports()
	{
		// This local n hides the constant and counts the log lines that start with the report's
		// text.
		int n = 0;
		for (auto &l : host.log.lines())
			n += l.text.rfind("ZUQ list critical problem (", 0) == 0;
		return n;
	}

	test::host_ctx host;
	zuq_cache_t cache = nullptr;
	zuq_lst lst;
};

TEST_F(IndexList, InitialisedEmptyWithEveryElementOff)
{
	EXPECT_TRUE(zuq_lst_empty(&lst));
	EXPECT_EQ(lst.head, &table[n].entry);
	EXPECT_EQ(table[n].entry.next, n);
	EXPECT_EQ(table[n].entry.prev, n);
	for (zuq_cache_line_t i = 0; i < n; i++) {
		EXPECT_EQ(table[i].entry.next, n + 1);
		EXPECT_EQ(table[i].entry.prev, n + 1);
		EXPECT_FALSE(zuq_lst_is_entry(&lst, &table[i].entry));
	}
	EXPECT_TRUE(zuq_lst_is_entry(&lst, lst.head));
	EXPECT_TRUE(order().empty());
}

TEST_F(IndexList, InsertionOrders)
{
	zuq_lst_add(&lst, 5);
	zuq_lst_add(&lst, 7);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{7, 5}));
	// The new element comes last in the arguments: 9 goes in front of 5.
	zuq_lst_add_before(&lst, 5, 9);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{7, 9, 5}));
	zuq_lst_add_before(&lst, 7, 0);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{0, 7, 9, 5}));
	EXPECT_FALSE(zuq_lst_empty(&lst));

	// Initialising again takes every element off, so 5 and 7 can be added without counting as
	// listed already.
	zuq_lst_init(cache, &lst, n, getter, by_key);
	zuq_lst_add_tail(&lst, 5);
	zuq_lst_add_tail(&lst, 7);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{5, 7}));
	EXPECT_EQ(critical_reports(), 0);
}

TEST_F(IndexList, EntryIterationGivesTheRecords)
{
	record *r;
	zuq_cache_line_t id;
	std::vector<int> keys;

	for (zuq_cache_line_t i : {3, 1, 2}) {
		table[i].key = int(i) * 10;
		zuq_lst_add_tail(&lst, i);
	}
	for_each_lst_entry(&lst, r, id, record, entry) keys.push_back(r->key);
	EXPECT_EQ(keys, (std::vector<int>{30, 10, 20}));
}

TEST_F(IndexList, SortIsStableAscending)
{
	/* Keys 3, 1, 2, 1 from first to last. */
	const zuq_cache_line_t ids[] = {4, 8, 15, 16};
	const int keys[] = {3, 1, 2, 1};
	for (int i = 0; i < 4; i++) {
		table[ids[i]].key = keys[i];
		zuq_lst_add_tail(&lst, ids[i]);
	}

	zuq_lst_sort(&lst);
	// Elements 8 and 16 share key 1 and keep the order they were added in.
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{8, 16, 15, 4}));
	EXPECT_EQ(critical_reports(), 0);
}

TEST_F(IndexList, SortOfEverySlotMatchesAStableSort)
{
	std::vector<zuq_cache_line_t> expected;
	for (zuq_cache_line_t i = 0; i < n; i++) {
		// Five keys over 33 elements give six or seven ties per key, so an unstable sort would
		// show.
		table[i].key = int((i * 7) % 5);
		zuq_lst_add_tail(&lst, i);
		expected.push_back(i);
	}
	std::stable_sort(expected.begin(), expected.end(),
	                 [](auto a, auto b) { return table[a].key < table[b].key; });

	zuq_lst_sort(&lst);
	EXPECT_EQ(order(), expected);
}

TEST_F(IndexList, SortWithoutComparatorOrEmptyChangesNothing)
{
	zuq_lst_sort(&lst);
	EXPECT_TRUE(zuq_lst_empty(&lst));

	zuq_lst_init(cache, &lst, n, getter, nullptr);
	// Element 2 has key 0, so sorting by key would have swapped the two.
	table[1].key = 9;
	zuq_lst_add_tail(&lst, 1);
	zuq_lst_add_tail(&lst, 2);
	zuq_lst_sort(&lst);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{1, 2}));
}

/* Re-inserting a listed element is reported and moves it: the list stays
 * consistent instead of holding the element twice. */
TEST_F(IndexList, ReinsertingAListedElementMovesIt)
{
	for (zuq_cache_line_t i : {1, 2, 3})
		zuq_lst_add_tail(&lst, i);

	zuq_lst_add(&lst, 2);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{2, 1, 3}));

	zuq_lst_add_tail(&lst, 2);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{1, 3, 2}));
	zuq_lst_add_before(&lst, 1, 3);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{3, 1, 2}));

	EXPECT_EQ(critical_reports(), 3);
}

TEST_F(IndexList, InsertBeforeAnElementOffTheListIsRefused)
{
	zuq_lst_add_tail(&lst, 1);
	zuq_lst_add_before(&lst, 5, 2);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{1}));
	EXPECT_FALSE(zuq_lst_is_entry(&lst, &table[2].entry));

	// An element cannot go before itself; this too is reported and changes nothing.
	zuq_lst_add_before(&lst, 1, 1);
	EXPECT_EQ(order(), (std::vector<zuq_cache_line_t>{1}));
	EXPECT_EQ(critical_reports(), 2);
}

TEST_F(IndexList, InconsistentLinksAreFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// One link says off the list and the other names an element.
	table[3].entry.next = n + 1;
	table[3].entry.prev = 2;
	EXPECT_DEATH(zuq_lst_is_entry(&lst, &table[3].entry), "BUG");
	// Here both links agree but lie beyond the off-list mark.
	table[3].entry.next = n + 2;
	table[3].entry.prev = n + 2;
	EXPECT_DEATH(zuq_lst_is_entry(&lst, &table[3].entry), "BUG");
}

} // namespace
