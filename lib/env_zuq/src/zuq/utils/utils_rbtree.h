/* Intrusive red-black tree. Nodes with equal keys are kept: the first one
 * takes a place in the tree and later ones hang on its ring of equals. The
 * tree allocates nothing and takes no lock; its user serialises calls. */
#ifndef UTILS_RBTREE_H
#define UTILS_RBTREE_H

#include "zuq_env.h"

struct zuq_rb_node {
	bool red;
	struct zuq_rb_node *left;
	struct zuq_rb_node *right;
	/* NULL for the root and for a node on a ring of equals */
	struct zuq_rb_node *parent;
	/* in a tree node the head of its ring, in a chained node its link */
	struct list_head list;
};

/* Negative, 0 or positive as node1's key orders before, with or after
 * node2's; node1 is always the node being inserted, looked up or tested. */
typedef int (*zuq_rb_tree_node_cmp_cb)(struct zuq_rb_node *node1, struct zuq_rb_node *node2);

/* Chooses which of a tree node and its equals a lookup reports. */
typedef struct zuq_rb_node *(*zuq_rb_tree_list_find_cb)(struct list_head *node_list);

struct zuq_rb_tree {
	struct zuq_rb_node *root;
	zuq_rb_tree_node_cmp_cb cmp;
	zuq_rb_tree_list_find_cb find;
};

/* The tree node itself, ahead of its equals. */
struct zuq_rb_node *zuq_rb_tree_list_find_first(struct list_head *node_list);

/* A NULL find selects zuq_rb_tree_list_find_first. */
void zuq_rb_tree_init(struct zuq_rb_tree *tree, zuq_rb_tree_node_cmp_cb cmp,
                      zuq_rb_tree_list_find_cb find);

void zuq_rb_tree_insert(struct zuq_rb_tree *tree, struct zuq_rb_node *node);

/* Works on the links alone, so the node's key may have changed meanwhile. */
void zuq_rb_tree_remove(struct zuq_rb_tree *tree, struct zuq_rb_node *node);

/* node is a probe carrying a key; NULL when no node has it. */
struct zuq_rb_node *zuq_rb_tree_find(struct zuq_rb_tree *tree, struct zuq_rb_node *node);

/* Whether tree node node may take new_node's key in place without leaving
 * its place in the order. */
bool zuq_rb_tree_can_update(struct zuq_rb_tree *tree, struct zuq_rb_node *node,
                            struct zuq_rb_node *new_node);

/* Both look below node only. */
static inline struct zuq_rb_node *zuq_rb_tree_successor(struct zuq_rb_node *node)
{
	struct zuq_rb_node *cur = node->right;

	if (!cur)
		return NULL;
	while (cur->left)
		cur = cur->left;
	return cur;
}

static inline struct zuq_rb_node *zuq_rb_tree_predecessor(struct zuq_rb_node *node)
{
	struct zuq_rb_node *cur = node->left;

	if (!cur)
		return NULL;
	while (cur->right)
		cur = cur->right;
	return cur;
}

/* zuq_rb_tree_find and zuq_rb_tree_can_update with the comparison given by
 * the caller, who may name tree->cmp itself so that the walk calls it
 * directly, not through the pointer, on the I/O path. */
template <typename Cmp>
struct zuq_rb_node *zuq_rb_tree_find_cmp(struct zuq_rb_tree *tree, struct zuq_rb_node *node,
                                         Cmp cmp)
{
	struct zuq_rb_node *cur = tree->root;

	while (cur) {
		int c = cmp(node, cur);

		if (c == 0)
			break;
		cur = c < 0 ? cur->left : cur->right;
	}

	if (!cur)
		return NULL;
	if (list_empty(&cur->list))
		return cur;
	return tree->find(&cur->list);
}

template <typename Cmp>
bool zuq_rb_tree_can_update_cmp(struct zuq_rb_tree *tree, struct zuq_rb_node *node,
                                struct zuq_rb_node *new_node, Cmp cmp)
{
	struct zuq_rb_node *cur = tree->root;
	struct zuq_rb_node *neighbour;
	int c;

	if (!list_empty(&node->list))
		return false;

	/* The new key must lead a search from the root to node; a key equal to
	 * another tree node's would make two tree nodes equal, and a search
	 * for that key would never reach node. */
	while (cur && cur != node) {
		c = cmp(new_node, cur);
		if (c == 0)
			return false;
		cur = c < 0 ? cur->left : cur->right;
	}
	if (!cur)
		return false;

	c = cmp(new_node, node);
	if (c == 0)
		return true;
	if (c < 0) {
		neighbour = zuq_rb_tree_predecessor(node);
		return !neighbour || cmp(new_node, neighbour) > 0;
	}
	neighbour = zuq_rb_tree_successor(node);
	return !neighbour || cmp(new_node, neighbour) < 0;
}

#endif /* UTILS_RBTREE_H */
