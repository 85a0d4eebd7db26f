/*
 * Keeps nodes in a balanced binary search tree by changing links and colours; keys are seen only
 * through the compare callback, on insertion and lookup. Insertion walks down from the root and
 * either chains the node to an equal one or adds it as a red leaf, then repairs red pairs upwards.
 * Removal compares nothing: it swaps the node down until it has no children, evens out the black
 * heights if the node is black, and cuts its parent's link. Both repairs share the two rotations.
 */
#include "utils_rbtree.h"

namespace
{

// Leaves out the ring of equals, so zuq_rb_tree_swap does not move either node's list.
struct zuq_rb_links {
	bool red;
	struct zuq_rb_node *left;
	struct zuq_rb_node *right;
	struct zuq_rb_node *parent;
};

void zuq_rb_copy_node(struct zuq_rb_links *dst, const struct zuq_rb_node *src)
{
	dst->red = src->red;
	dst->left = src->left;
	dst->right = src->right;
	dst->parent = src->parent;
}

void zuq_rb_set_node(struct zuq_rb_node *dst, const struct zuq_rb_links *src)
{
	dst->red = src->red;
	dst->left = src->left;
	dst->right = src->right;
	dst->parent = src->parent;
}

/* Makes parent's link (or the root) that names old_node name new_node. */
void zuq_rb_tree_update_parent(struct zuq_rb_tree *tree, struct zuq_rb_node *parent,
                               struct zuq_rb_node *old_node, struct zuq_rb_node *new_node)
{
	if (!parent) {
		// A chained node has no parent either, so the root changes only if it really is old_node.
		// Otherwise swapping a chained equal into a place deeper down would overwrite the root.
		if (tree->root == old_node)
			tree->root = new_node;
	} else if (parent->left == old_node) {
		parent->left = new_node;
	} else if (parent->right == old_node) {
		parent->right = new_node;
	}
}

void zuq_rb_tree_update_children(struct zuq_rb_node *node)
{
	if (node->left)
		node->left->parent = node;
	if (node->right)
		node->right->parent = node;
}

struct zuq_rb_node *zuq_rb_tree_bst_replacement(struct zuq_rb_node *node)
{
	if (node->left && node->right)
		return zuq_rb_tree_successor(node);
	if (node->left)
		return node->left;
	return node->right;
}

struct zuq_rb_node *zuq_rb_tree_sibling(struct zuq_rb_node *node)
{
	struct zuq_rb_node *parent = node->parent;

	if (!parent)
		return NULL;
	return parent->left == node ? parent->right : parent->left;
}

// Lifts the right child x, which must exist, into node's place. With node 10, x 20 and 15 left of
// x, 20 ends up above 10 and 15 becomes the right child of 10, so the order holds. Colours are
// left to the caller.
void zuq_rb_tree_rotate_left(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	struct zuq_rb_node *x = node->right;

	node->right = x->left;
	if (x->left)
		x->left->parent = node;
	x->parent = node->parent;
	zuq_rb_tree_update_parent(tree, node->parent, node, x);
	x->left = node;
	node->parent = x;
}

void zuq_rb_tree_rotate_right(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	struct zuq_rb_node *x = node->left;

	node->left = x->right;
	if (x->right)
		x->right->parent = node;
	x->parent = node->parent;
	zuq_rb_tree_update_parent(tree, node->parent, node, x);
	x->right = node;
	node->parent = x;
}

// Each pass either recolours and moves two levels up, or rotates. Inserting 10, 5, 1 gives a red 1
// below a red 5: 10 is rotated right, 5 becomes the black root and 10 turns red.
void zuq_rb_tree_fix_violation(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	while (node->red && node->parent && node->parent->red && node->parent->parent) {
		struct zuq_rb_node *p = node->parent;
		struct zuq_rb_node *g = p->parent;
		bool red;

		if (p == g->left) {
			struct zuq_rb_node *u = g->right;

			if (u && u->red) {
				g->red = true;
				p->red = false;
				u->red = false;
				node = g;
			} else if (node == p->right) {
				// An inner child, as 7 in 10, 5, 7: the rotation puts 7 above 5, and the next pass
				// handles 5 as an outer child.
				zuq_rb_tree_rotate_left(tree, p);
				node = p;
			} else {
				zuq_rb_tree_rotate_right(tree, g);
				red = p->red;
				p->red = g->red;
				g->red = red;
				node = p;
			}
		} else {
			struct zuq_rb_node *u = g->left;

			if (u && u->red) {
				g->red = true;
				p->red = false;
				u->red = false;
				node = g;
			} else if (node == p->left) {
				zuq_rb_tree_rotate_right(tree, p);
				node = p;
			} else {
				zuq_rb_tree_rotate_left(tree, g);
				red = p->red;
				p->red = g->red;
				g->red = red;
				node = p;
			}
		}
	}
	// Recolouring may have reached the root and turned it red.
	tree->root->red = false;
}

/* Exchanges the places of two nodes, keys untouched; also moves a chained
 * node (all links NULL) into a tree node's place. */
void zuq_rb_tree_swap(struct zuq_rb_tree *tree, struct zuq_rb_node *node1,
                      struct zuq_rb_node *node2)
{
	struct zuq_rb_links links1, links2;

	zuq_rb_copy_node(&links1, node1);
	zuq_rb_copy_node(&links2, node2);
	zuq_rb_set_node(node1, &links2);
	zuq_rb_set_node(node2, &links1);

	/* One of them was the other's parent: it now points to itself. */
	if (node1->parent == node1)
		node1->parent = node2;
	else if (node1->left == node1)
		node1->left = node2;
	else if (node1->right == node1)
		node1->right = node2;

	if (node2->parent == node2)
		node2->parent = node1;
	else if (node2->left == node2)
		node2->left = node1;
	else if (node2->right == node2)
		node2->right = node1;

	zuq_rb_tree_update_children(node1);
	zuq_rb_tree_update_children(node2);

	zuq_rb_tree_update_parent(tree, node1->parent, node2, node1);
	zuq_rb_tree_update_parent(tree, node2->parent, node1, node2);
}

/* node is black and about to leave the tree; restores the black heights. */
void zuq_rb_tree_fix_double_black(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	// The subtree at node counts one black too few. A red sibling is rotated away to get a black
	// one; a red child of the sibling settles it by rotation. Otherwise the sibling turns red, and
	// a red p turned black makes up for it, while a black p passes the shortage upwards.
	for (;;) {
		struct zuq_rb_node *p = node->parent;
		struct zuq_rb_node *s;

		if (!p)
			return;

		s = zuq_rb_tree_sibling(node);
		if (!s) {
			node = p;
			continue;
		}

		if (s->red) {
			p->red = true;
			s->red = false;
			if (s == p->left)
				zuq_rb_tree_rotate_right(tree, p);
			else
				zuq_rb_tree_rotate_left(tree, p);
			continue;
		}

		if (s->left && s->left->red) {
			if (s == p->left) {
				s->left->red = s->red;
				s->red = p->red;
				zuq_rb_tree_rotate_right(tree, p);
			} else {
				s->left->red = p->red;
				zuq_rb_tree_rotate_right(tree, s);
				zuq_rb_tree_rotate_left(tree, p);
			}
			p->red = false;
			return;
		}

		if (s->right && s->right->red) {
			if (s == p->left) {
				s->right->red = p->red;
				zuq_rb_tree_rotate_left(tree, s);
				zuq_rb_tree_rotate_right(tree, p);
			} else {
				s->right->red = s->red;
				s->red = p->red;
				zuq_rb_tree_rotate_left(tree, p);
			}
			p->red = false;
			return;
		}

		s->red = true;
		if (p->red) {
			p->red = false;
			return;
		}
		node = p;
	}
}

} // namespace

struct zuq_rb_node *zuq_rb_tree_list_find_first(struct list_head *node_list)
{
	// The ring's head sits inside the tree node, so the entry of the head itself is that node.
	return list_entry(node_list, struct zuq_rb_node, list);
}

void zuq_rb_tree_init(struct zuq_rb_tree *tree, zuq_rb_tree_node_cmp_cb cmp,
                      zuq_rb_tree_list_find_cb find)
{
	tree->root = NULL;
	tree->cmp = cmp;
	tree->find = find ? find : zuq_rb_tree_list_find_first;
}

void zuq_rb_tree_insert(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	struct zuq_rb_node *cur = tree->root;
	int c;

	INIT_LIST_HEAD(&node->list);
	node->left = NULL;
	node->right = NULL;
	node->parent = NULL;

	if (!cur) {
		node->red = false;
		tree->root = node;
		return;
	}

	for (;;) {
		struct zuq_rb_node *next;

		c = tree->cmp(node, cur);
		if (c == 0)
			break;
		next = c < 0 ? cur->left : cur->right;
		if (!next)
			break;
		cur = next;
	}

	if (c == 0) {
		// Adding at the tail keeps equals in order of arrival. The NULL parent left in node later
		// tells zuq_rb_tree_remove that it is chained.
		list_add_tail(&node->list, &cur->list);
		return;
	}

	node->red = true;
	node->parent = cur;
	if (c < 0)
		cur->left = node;
	else
		cur->right = node;
	zuq_rb_tree_fix_violation(tree, node);
}

void zuq_rb_tree_remove(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	struct zuq_rb_node *r;

	if (!list_empty(&node->list)) {
		if (!node->parent && tree->root != node) {
			/* a chained equal */
			list_del(&node->list);
			return;
		}
		/* The earliest equal takes the node's place; the shape stays. */
		zuq_rb_tree_swap(tree, node,
		                 list_first_entry(&node->list, struct zuq_rb_node, list));
		list_del(&node->list);
		return;
	}

	// The swap also gives node the colour of r's place. A successor may still have a right child;
	// node then lands above that child and the loop goes round again.
	while ((r = zuq_rb_tree_bst_replacement(node))) {
		bool leaf = !r->left && !r->right;

		zuq_rb_tree_swap(tree, node, r);
		if (leaf) {
			// Must come before the link is cut, as the sibling is found through the parent's link
			// to node.
			if (!node->red)
				zuq_rb_tree_fix_double_black(tree, node);
			zuq_rb_tree_update_parent(tree, node->parent, node, NULL);
			return;
		}
	}

	// Reached only by a node that had no children from the start.
	if (tree->root == node) {
		tree->root = NULL;
		return;
	}
	if (!node->red)
		zuq_rb_tree_fix_double_black(tree, node);
	zuq_rb_tree_update_parent(tree, node->parent, node, NULL);
}

struct zuq_rb_node *zuq_rb_tree_find(struct zuq_rb_tree *tree, struct zuq_rb_node *node)
{
	return zuq_rb_tree_find_cmp(tree, node, tree->cmp);
}

bool zuq_rb_tree_can_update(struct zuq_rb_tree *tree, struct zuq_rb_node *node,
                            struct zuq_rb_node *new_node)
{
	return zuq_rb_tree_can_update_cmp(tree, node, new_node, tree->cmp);
}
