/* Circular intrusive lists with a sentinel head. The owner of a list
 * serialises every operation on it. */
#ifndef ZUQ_ENV_LIST_H
#define ZUQ_ENV_LIST_H

#include <stddef.h>

/* Each link fills a cache line of its own so two links never share one. */
struct list_head {
	/* In a linked list each neighbour points back: l->next->prev and l->prev->next are both l. An
	   empty head points at itself both ways, so no operation here needs a null check. */
	struct list_head *next;
	struct list_head *prev;
} __attribute__((aligned(64)));

/* A zeroed head is not an empty list: list_empty would compare null with the head's address and
   report entries. */
#define LIST_HEAD_INIT(name)                                                                       \
	{                                                                                          \
		&(name), &(name)                                                                   \
	}

static inline void INIT_LIST_HEAD(struct list_head *l)
{
	l->next = l;
	l->prev = l;
}

/* Links it directly after l1, which makes it the first entry when l1 is the head. The old l1->next
   must be used before it is overwritten; with the last two lines swapped, it->prev would end up
   pointing at it. */
static inline void list_add(struct list_head *it, struct list_head *l1)
{
	it->prev = l1;
	it->next = l1->next;
	l1->next->prev = it;
	l1->next = it;
}

/* Since the list is circular, the place before the head is the tail. */
static inline void list_add_tail(struct list_head *it, struct list_head *l1)
{
	it->prev = l1->prev;
	it->next = l1;
	l1->prev->next = it;
	l1->prev = it;
}

/* The removed entry keeps its stale links: it must not be removed again. */
static inline void list_del(struct list_head *it)
{
	it->next->prev = it->prev;
	it->prev->next = it->next;
}

static inline int list_empty(struct list_head *it)
{
	return it->next == it;
}

/* The entry must be linked already, and head must be a different node. Adding it back overwrites
   the stale links that list_del leaves. */
static inline void list_move(struct list_head *list, struct list_head *head)
{
	list_del(list);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	list_del(list);
	list_add_tail(list, head);
}

/* Steps back from the embedded link to its item: a link at 0x1040 with field offset 0x40 gives
   0x1000. */
#define list_entry(list_head_i, item_type, field_name)                                             \
	((item_type *)(((char *)(list_head_i)) - offsetof(item_type, field_name)))

/* The list must not be empty, or the head itself is taken for an item. */
#define list_first_entry(list_head_i, item_type, field_name)                                       \
	list_entry((list_head_i)->next, item_type, field_name)

#define list_for_each(iterator, plist)                                                             \
	for (iterator = (plist)->next; iterator != (plist); iterator = iterator->next)

/* The successor is fetched before the body runs, so the body may unlink or free the current entry,
   but not q. */
#define list_for_each_safe(iterator, q, plist)                                                     \
	for (iterator = (plist)->next, q = iterator->next; iterator != (plist);                    \
	     iterator = q, q = iterator->next)

/* The end is found by the link's address; after a full pass item does not point at a real entry. */
#define list_for_each_entry(item, plist, field_name)                                               \
	for (item = list_entry((plist)->next, __typeof__(*item), field_name);                      \
	     &item->field_name != (plist);                                                         \
	     item = list_entry(item->field_name.next, __typeof__(*item), field_name))

#define list_for_each_entry_safe(item, q, plist, field_name)                                       \
	for (item = list_entry((plist)->next, __typeof__(*item), field_name),                      \
	    q = list_entry(item->field_name.next, __typeof__(*item), field_name);                  \
	     &item->field_name != (plist);                                                         \
	     item = q, q = list_entry(q->field_name.next, __typeof__(*item), field_name))

#endif /* ZUQ_ENV_LIST_H */
