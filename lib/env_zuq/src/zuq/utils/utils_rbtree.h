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

#endif /* UTILS_RBTREE_H */
