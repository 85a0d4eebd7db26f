#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "utils/utils_rbtree.h"

namespace
{

struct Item {
	int key;
	int id;
	bool in_tree = false;
	struct zuq_rb_node node;
};

Item *item_of(struct zuq_rb_node *node)
{
	return container_of(node, Item, node);
}

int cmp_items(struct zuq_rb_node *a, struct zuq_rb_node *b)
{
	int ka = item_of(a)->key, kb = item_of(b)->key;
	return ka < kb ? -1 : ka > kb;
}

struct zuq_rb_node *find_last(struct list_head *node_list)
{
	return list_entry(node_list->prev, struct zuq_rb_node, list);
}

/* Checks every red-black rule and every link below node; returns the black
 * height and appends the tree nodes in order. */
int check_subtree(struct zuq_rb_node *node, struct zuq_rb_node *parent,
                  std::vector<struct zuq_rb_node *> &inorder)
{
	if (!node)
		return 1;
	EXPECT_EQ(node->parent, parent);
	if (node->red) {
		EXPECT_FALSE(node->left && node->left->red) << "red node with red child";
		EXPECT_FALSE(node->right && node->right->red) << "red node with red child";
	}
	int lh = check_subtree(node->left, node, inorder);
	inorder.push_back(node);
	int rh = check_subtree(node->right, node, inorder);
	EXPECT_EQ(lh, rh) << "black heights differ below key " << item_of(node)->key;
	return lh + (node->red ? 0 : 1);
}

std::vector<struct zuq_rb_node *> check_tree(struct zuq_rb_tree *tree)
{
	std::vector<struct zuq_rb_node *> inorder;
	if (tree->root) {
		EXPECT_FALSE(tree->root->red) << "red root";
		EXPECT_EQ(tree->root->parent, nullptr);
	}
	check_subtree(tree->root, nullptr, inorder);
	for (size_t i = 1; i < inorder.size(); i++)
		EXPECT_LT(item_of(inorder[i - 1])->key, item_of(inorder[i])->key) << "order";
	return inorder;
}

/* The ring of a tree node, the tree node first. */
std::vector<int> ring_ids(struct zuq_rb_node *tree_node)
{
	std::vector<int> ids{item_of(tree_node)->id};
	struct list_head *pos;
	list_for_each(pos, &tree_node->list)
	{
		struct zuq_rb_node *n = list_entry(pos, struct zuq_rb_node, list);
		EXPECT_EQ(n->left, nullptr);
		EXPECT_EQ(n->right, nullptr);
		EXPECT_EQ(n->parent, nullptr);
		ids.push_back(item_of(n)->id);
	}
	return ids;
}

class RbTree : public ::testing::Test
{
      protected:
	void SetUp() override { zuq_rb_tree_init(&tree, cmp_items, NULL); }

	Item *make(int key)
	{
		items.push_back(std::make_unique<Item>());
		Item *it = items.back().get();
		it->key = key;
		it->id = (int)items.size() - 1;
		return it;
	}
	Item *insert(int key)
	{
		Item *it = make(key);
		zuq_rb_tree_insert(&tree, &it->node);
		it->in_tree = true;
		return it;
	}
	void remove(Item *it)
	{
		zuq_rb_tree_remove(&tree, &it->node);
		it->in_tree = false;
	}
	Item *find(int key)
	{
		Item probe;
		probe.key = key;
		struct zuq_rb_node *n = zuq_rb_tree_find(&tree, &probe.node);
		return n ? item_of(n) : nullptr;
	}
	bool can_update(Item *it, int key)
	{
		Item probe;
		probe.key = key;
		return zuq_rb_tree_can_update(&tree, &it->node, &probe.node);
	}

	struct zuq_rb_tree tree;
	std::vector<std::unique_ptr<Item>> items;
};

TEST_F(RbTree, FirstNodeIsTheBlackRoot)
{
	Item *a = insert(5);
	EXPECT_EQ(tree.root, &a->node);
	EXPECT_FALSE(a->node.red);
	EXPECT_EQ(a->node.parent, nullptr);
	EXPECT_TRUE(list_empty(&a->node.list));
	EXPECT_EQ(find(5), a);
	EXPECT_EQ(find(4), nullptr);

	remove(a);
	EXPECT_EQ(tree.root, nullptr);
	EXPECT_EQ(find(5), nullptr);
}

TEST_F(RbTree, EqualKeysRingInInsertionOrder)
{
	for (int k : {10, 5, 15})
		insert(k);
	Item *a = find(5);
	Item *b = insert(5), *c = insert(5);
	check_tree(&tree);
	EXPECT_EQ(ring_ids(&a->node), (std::vector<int>{a->id, b->id, c->id}));
	EXPECT_EQ(find(5), a);

	/* the second takes the first's place, colour and children */
	struct zuq_rb_node before = a->node;
	remove(a);
	EXPECT_EQ(b->node.red, before.red);
	EXPECT_EQ(b->node.parent, before.parent);
	EXPECT_EQ(b->node.left, before.left);
	EXPECT_EQ(b->node.right, before.right);
	EXPECT_EQ(find(5), b);
	EXPECT_EQ(ring_ids(&b->node), (std::vector<int>{b->id, c->id}));
	check_tree(&tree);

	/* a chained equal only leaves the ring */
	remove(c);
	EXPECT_EQ(ring_ids(&b->node), (std::vector<int>{b->id}));
	EXPECT_EQ(find(5), b);
	check_tree(&tree);
}

TEST_F(RbTree, RootWithEqualsHandsOverTheRoot)
{
	Item *a = insert(1);
	Item *b = insert(1);
	insert(2);
	remove(a);
	EXPECT_EQ(tree.root, &b->node);
	EXPECT_EQ(find(1), b);
	check_tree(&tree);
}

TEST_F(RbTree, FindCallbackChoosesAmongEquals)
{
	zuq_rb_tree_init(&tree, cmp_items, find_last);
	Item *a = insert(3);
	EXPECT_EQ(find(3), a); /* without equals the tree node itself */
	insert(3);
	Item *c = insert(3);
	EXPECT_EQ(find(3), c);
}

TEST_F(RbTree, AscendingInsertsAndAnyRemovalOrderKeepTheRules)
{
	std::vector<Item *> all;
	for (int k = 1; k <= 1000; k++) {
		all.push_back(insert(k));
		if (k % 97 == 0)
			check_tree(&tree);
	}
	EXPECT_EQ(check_tree(&tree).size(), 1000u);

	std::mt19937 rng(7);
	std::shuffle(all.begin(), all.end(), rng);
	for (size_t i = 0; i < all.size(); i++) {
		remove(all[i]);
		auto inorder = check_tree(&tree);
		ASSERT_EQ(inorder.size(), all.size() - i - 1);
		ASSERT_FALSE(::testing::Test::HasFailure()) << "after removing " << all[i]->key;
	}
	EXPECT_EQ(tree.root, nullptr);
}

TEST_F(RbTree, RemovingANodeWithTwoChildrenKeepsTheOrder)
{
	for (int k : {50, 25, 75, 10, 30, 60, 90, 27})
		insert(k);
	Item *n = find(25);
	ASSERT_TRUE(n->node.left && n->node.right);
	remove(n);
	std::vector<int> keys;
	for (auto *node : check_tree(&tree))
		keys.push_back(item_of(node)->key);
	EXPECT_EQ(keys, (std::vector<int>{10, 27, 30, 50, 60, 75, 90}));
	EXPECT_EQ(find(25), nullptr);
}

TEST_F(RbTree, CanUpdateTable)
{
	/* keys 10 20 ... 70, a full tree with root 40 */
	for (int k : {40, 20, 60, 10, 30, 50, 70})
		insert(k);
	Item *n10 = find(10), *n20 = find(20), *n40 = find(40), *n70 = find(70);
	Item *dup = insert(70);

	struct Case {
		Item *node;
		int key;
		bool ok;
	} cases[] = {
	        {n20, 20, true},   /* same key */
	        {n20, 15, true},   /* between predecessor 10 and itself */
	        {n20, 25, true},   /* between itself and successor 30 */
	        {n20, 10, false},  /* equal to its predecessor */
	        {n20, 30, false},  /* equal to its successor */
	        {n20, 5, false},   /* passes its predecessor */
	        {n20, 35, false},  /* passes its successor */
	        {n10, -100, true}, /* no left child: anything the walk leads here */
	        {n10, 15, true},   /* below its successor, the ancestor 20 */
	        {n10, 25, false},  /* the walk from the root goes elsewhere */
	        {n40, 36, true},
	        {n40, 30, false},
	        {n40, 55, false},
	        {n70, 65, false}, /* it has an equal */
	        {dup, 75, false}, /* a chained equal */
	        {find(30), 35, true},
	        /* equal to an ancestor lying to its left (20 above 30): the new
	         * key would make two tree nodes equal */
	        {find(30), 20, false},
	        {find(50), 40, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(can_update(c.node, c.key), c.ok) << c.node->key << " -> " << c.key;
}

TEST_F(RbTree, KeyEqualToAnAncestorIsRefusedSoLookupsStillFindIt)
{
	Item *root = insert(5);
	Item *right = insert(7);
	ASSERT_EQ(right->node.parent, &root->node);

	EXPECT_FALSE(can_update(right, 5));
	/* the user's way then: out, new key, back in as an equal */
	remove(right);
	right->key = 5;
	zuq_rb_tree_insert(&tree, &right->node);
	EXPECT_EQ(ring_ids(&root->node), (std::vector<int>{root->id, right->id}));
	remove(root);
	EXPECT_EQ(find(5), right);
}

/* Random inserts, removals, lookups and key moves against a reference map
 * from key to the ids holding it in insertion order, with every rule
 * checked after each step. */
TEST_F(RbTree, RandomizedAgainstAReferenceMap)
{
	std::mt19937 rng(2024);
	std::map<int, std::vector<Item *>> ref;
	std::vector<Item *> live;
	constexpr int kSteps = 6000, kKeys = 300;

	auto ref_remove = [&](Item *it) {
		auto &v = ref[it->key];
		v.erase(std::find(v.begin(), v.end(), it));
		if (v.empty())
			ref.erase(it->key);
		live.erase(std::find(live.begin(), live.end(), it));
	};
	auto ref_insert = [&](Item *it) {
		ref[it->key].push_back(it);
		live.push_back(it);
	};
	/* whether the reference allows moving a tree node to key in place */
	auto ref_can_update = [&](Item *it, int key) {
		auto &v = ref.at(it->key);
		if (v.size() != 1)
			return false;
		if (key == it->key)
			return true;
		auto pos = ref.find(it->key);
		int lo = pos == ref.begin() ? INT_MIN : std::prev(pos)->first;
		int hi = std::next(pos) == ref.end() ? INT_MAX : std::next(pos)->first;
		return key > lo && key < hi;
	};

	for (int step = 0; step < kSteps; step++) {
		int op = rng() % 10;
		if (live.empty() || op < 4) {
			Item *it = insert(rng() % kKeys);
			ref_insert(it);
		} else if (op < 6) {
			Item *it = live[rng() % live.size()];
			remove(it);
			ref_remove(it);
		} else if (op < 8) {
			int key = rng() % kKeys;
			Item *found = find(key);
			auto pos = ref.find(key);
			if (pos == ref.end())
				ASSERT_EQ(found, nullptr) << "step " << step;
			else
				ASSERT_EQ(found, pos->second.front()) << "step " << step;
		} else {
			/* the sequential-cutoff way of moving a key */
			Item *it = live[rng() % live.size()];
			int key = it->key + (int)(rng() % 21) - 10;
			bool is_tree_node = ref.at(it->key).front() == it;
			bool in_place = can_update(it, key);
			if (is_tree_node)
				ASSERT_EQ(in_place, ref_can_update(it, key))
				        << "step " << step << ": " << it->key << " -> " << key;
			else
				ASSERT_FALSE(in_place);
			ref_remove(it);
			if (in_place) {
				it->key = key;
			} else {
				it->key = key; /* removal works on the changed key too */
				zuq_rb_tree_remove(&tree, &it->node);
				zuq_rb_tree_insert(&tree, &it->node);
			}
			ref_insert(it);
		}

		auto inorder = check_tree(&tree);
		ASSERT_EQ(inorder.size(), ref.size()) << "step " << step;
		auto r = ref.begin();
		for (size_t i = 0; i < inorder.size(); i++, r++) {
			std::vector<int> want;
			for (Item *it : r->second)
				want.push_back(it->id);
			ASSERT_EQ(item_of(inorder[i])->key, r->first) << "step " << step;
			ASSERT_EQ(ring_ids(inorder[i]), want) << "step " << step;
		}
		ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
	}
}

} // namespace
