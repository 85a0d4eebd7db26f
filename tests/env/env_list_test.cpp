/* Intrusive lists. */
#include <gtest/gtest.h>

#include <vector>

#include "zuq_env.h"

namespace
{

// The link is deliberately not at offset 0, so a conversion from link to item that forgot to
// subtract the offset would fail these tests.
struct item {
	int value;
	struct list_head link;
};

// A list head takes a whole 64-byte unit and passes its alignment on to the item: value lies at
// offset 0, link at 64.
static_assert(alignof(struct list_head) == 64 && sizeof(struct list_head) == 64);
static_assert(alignof(item) == 64);

// Collects the values front to back and checks the prev pointers on the way, so each test that
// compares a list through it covers both directions. A mismatch is reported but the forward list
// is still returned.
std::vector<int> values(struct list_head *head)
{
	std::vector<int> out;
	item *it;
	list_for_each_entry(it, head, link) out.push_back(it->value);

	/* walking backwards gives the same list reversed */
	std::vector<int> back;
	for (struct list_head *l = head->prev; l != head; l = l->prev)
		back.push_back(list_entry(l, item, link)->value);
	EXPECT_EQ(std::vector<int>(back.rbegin(), back.rend()), out);
	return out;
}

// Five items, values 0 to 4, linked in order. The links hold addresses of members, so the fixture
// must not be copied or moved while the list is in use.
class EnvList : public ::testing::Test
{
      public:
	void SetUp() override
	{
		// Resetting the head empties the list whatever an earlier operation left in it, which lets
		// a test call SetUp again.
		INIT_LIST_HEAD(&head);
		for (int i = 0; i < 5; i++) {
			items[i].value = i;
			list_add_tail(&items[i].link, &head);
		}
	}

	struct list_head head;
	item items[5];
};

} // namespace

TEST(EnvListBasic, AddFrontAndTail)
{
	struct list_head head;
	item a{1, {}}, b{2, {}}, c{3, {}};
	INIT_LIST_HEAD(&head);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(values(&head), std::vector<int>{});

	list_add(&a.link, &head);
	list_add(&b.link, &head);      /* front */
	list_add_tail(&c.link, &head); /* tail */
	EXPECT_FALSE(list_empty(&head));
	EXPECT_EQ(values(&head), (std::vector<int>{2, 1, 3}));
	EXPECT_EQ(list_first_entry(&head, item, link), &b);

	/* after and before an entry rather than the head */
	item d{4, {}}, e{5, {}};
	// Inserting next to an entry uses the same calls as at the head: 2 1 3 becomes 2 1 4 3, then 5
	// goes in before 1.
	list_add(&d.link, &a.link);
	list_add_tail(&e.link, &a.link);
	EXPECT_EQ(values(&head), (std::vector<int>{2, 5, 1, 4, 3}));
}

TEST(EnvListBasic, DeletingTheOnlyEntryEmptiesTheList)
{
	struct list_head head;
	item a{1, {}};
	INIT_LIST_HEAD(&head);
	list_add(&a.link, &head);
	list_del(&a.link);
	EXPECT_TRUE(list_empty(&head));
	// An empty list is a head that points to itself both ways.
	EXPECT_EQ(head.next, &head);
	EXPECT_EQ(head.prev, &head);
}

TEST_F(EnvList, DeleteAndMove)
{
	const struct {
		const char *what;
		// A plain function pointer cannot capture, so the operation gets the fixture as an
		// argument.
		void (*op)(EnvList *);
		std::vector<int> expected;
	} cases[] = {
	        {"del middle", [](EnvList *t) { list_del(&t->items[2].link); }, {0, 1, 3, 4}},
	        {"del first", [](EnvList *t) { list_del(&t->items[0].link); }, {1, 2, 3, 4}},
	        {"del last", [](EnvList *t) { list_del(&t->items[4].link); }, {0, 1, 2, 3}},
	        {"move_tail first to same head",
	         [](EnvList *t) { list_move_tail(&t->items[0].link, &t->head); },
	         {1, 2, 3, 4, 0}},
	        {"move last to front",
	         [](EnvList *t) { list_move(&t->items[4].link, &t->head); },
	         {4, 0, 1, 2, 3}},
	        {"move after another entry",
	         [](EnvList *t) { list_move(&t->items[0].link, &t->items[3].link); },
	         {1, 2, 3, 0, 4}},
	};
	for (auto &c : cases) {
		// All cases share one fixture object; the list is rebuilt so that no case sees the result
		// of the one before.
		SetUp();
		c.op(this);
		EXPECT_EQ(values(&head), c.expected) << c.what;
	}
}

TEST_F(EnvList, MoveBetweenLists)
{
	struct list_head other;
	INIT_LIST_HEAD(&other);
	list_move_tail(&items[1].link, &other);
	list_move_tail(&items[3].link, &other);
	// Items 1 and 3 were appended; 4 goes in front of them, giving 4 1 3.
	list_move(&items[4].link, &other);
	EXPECT_EQ(values(&head), (std::vector<int>{0, 2}));
	EXPECT_EQ(values(&other), (std::vector<int>{4, 1, 3}));
}

TEST_F(EnvList, SafeEntryLoopRemovingEveryEntryVisitsEachOnce)
{
	std::vector<int> seen;
	item *it, *next;
	// The successor is read before the body runs, so the body may unlink the current entry, but
	// must not unlink the next one.
	list_for_each_entry_safe(it, next, &head, link)
	{
		seen.push_back(it->value);
		list_del(&it->link);
	}
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_TRUE(list_empty(&head));
}

TEST_F(EnvList, SafeLoopsRemovingSomeEntries)
{
	struct list_head other;
	INIT_LIST_HEAD(&other);
	std::vector<int> seen;

	/* entries: odd ones move away to another list */
	item *it, *next;
	list_for_each_entry_safe(it, next, &head, link)
	{
		seen.push_back(it->value);
		if (it->value % 2)
			list_move_tail(&it->link, &other);
	}
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(values(&head), (std::vector<int>{0, 2, 4}));
	EXPECT_EQ(values(&other), (std::vector<int>{1, 3}));

	/* links: the remaining even ones are deleted */
	seen.clear();
	struct list_head *l, *q;
	// Here q keeps the successor, and the body gets the bare link, which list_entry turns back
	// into its item.
	list_for_each_safe(l, q, &head)
	{
		item *i = list_entry(l, item, link);
		seen.push_back(i->value);
		if (i->value != 2)
			list_del(l);
	}
	EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));
	EXPECT_EQ(values(&head), (std::vector<int>{2}));
}

TEST_F(EnvList, PlainLoops)
{
	std::vector<int> seen;
	struct list_head *l;
	list_for_each(l, &head) seen.push_back(list_entry(l, item, link)->value);
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(container_of(&items[3].link, item, link), &items[3]);
}
