/* Index-linked list: a doubly linked list over a fixed table of records
 * whose links are table indexes, so the records hold no pointers. The list
 * owns no element; its user's getter turns an index into an entry and its
 * user serialises every call.
 *
 * With n elements, index n is the head and n + 1 marks an element that is
 * off the list (both of its links are n + 1). */
#ifndef UTILS_LIST_H
#define UTILS_LIST_H

#include "zuq_env.h"
#include "zuq/zuq_types.h"

struct zuq_lst_entry {
	zuq_cache_line_t next;
	zuq_cache_line_t prev;
};

/* Must give an entry for every index 0 .. n, the head's included. */
typedef struct zuq_lst_entry *(*zuq_mlst_getter)(struct zuq_cache *cache, zuq_cache_line_t idx);

/* Positive when e1 belongs after e2. */
typedef int (*zuq_mlst_cmp)(struct zuq_cache *cache, struct zuq_lst_entry *e1,
                            struct zuq_lst_entry *e2);

struct zuq_lst {
	struct zuq_lst_entry *head;
	zuq_cache_line_t invalid; /* n: the element count and the head's index */
	struct {
		uint32_t active : 1;
	} flags;
	zuq_mlst_getter getter;
	zuq_mlst_cmp cmp; /* NULL: the list is never sorted */
	struct zuq_cache *cache;
};

#define ZUQ_LST_ENTRY_OUT(lst) ((lst)->invalid + 1)

/* Every element starts off the list. */
void zuq_lst_init(struct zuq_cache *cache, struct zuq_lst *lst, zuq_cache_line_t invalid,
                  zuq_mlst_getter getter, zuq_mlst_cmp cmp);

static inline void zuq_lst_init_entry(struct zuq_lst *lst, struct zuq_lst_entry *entry)
{
	entry->prev = ZUQ_LST_ENTRY_OUT(lst);
	entry->next = ZUQ_LST_ENTRY_OUT(lst);
}

/* Whether the element is on the list; inconsistent links are fatal. */
static inline bool zuq_lst_is_entry(struct zuq_lst *lst, struct zuq_lst_entry *entry)
{
	if (entry->next == ZUQ_LST_ENTRY_OUT(lst) && entry->prev == ZUQ_LST_ENTRY_OUT(lst))
		return false;

	if (entry->next < ZUQ_LST_ENTRY_OUT(lst) && entry->prev < ZUQ_LST_ENTRY_OUT(lst))
		return true;

	ENV_BUG();
}

/* An element already on the list is moved, not linked twice. */
void zuq_lst_add(struct zuq_lst *lst, zuq_cache_line_t idx);
void zuq_lst_add_tail(struct zuq_lst *lst, zuq_cache_line_t idx);

/* Refused (logged, nothing linked) when `at` is not on the list. */
void zuq_lst_add_before(struct zuq_lst *lst, zuq_cache_line_t at, zuq_cache_line_t idx);

static inline bool zuq_lst_empty(struct zuq_lst *lst)
{
	return lst->head->next == lst->invalid;
}

/* Stable insertion sort by the list's cmp; nothing without one. */
void zuq_lst_sort(struct zuq_lst *lst);

/* The body must not relink the current element. */
#define for_each_lst(lst, entry, id)                                                               \
	for (id = (lst)->head->next, entry = (lst)->getter((lst)->cache, id);                      \
	     entry != (lst)->head; id = entry->next, entry = (lst)->getter((lst)->cache, id))

#define for_each_lst_entry(lst, entry, id, type, member)                                           \
	for (id = (lst)->head->next,                                                               \
	    entry = container_of((lst)->getter((lst)->cache, id), type, member);                   \
	     &entry->member != (lst)->head; id = entry->member.next,                               \
	    entry = container_of((lst)->getter((lst)->cache, id), type, member))

#endif /* UTILS_LIST_H */
