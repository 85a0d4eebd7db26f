/*
 * Keeps a doubly linked list whose links are table indexes, turning each index into a record
 * through the getter the list was initialised with. The head is itself a record, so the ends need
 * no special case: following a link off either end lands on the head. Adding first takes an
 * already listed element off, then links it in. Sorting empties the head and feeds the old chain
 * back through the same add functions.
 */
#include "utils/utils_list.h"

#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

inline struct zuq_lst_entry *_lst_entry(struct zuq_lst *lst, zuq_cache_line_t idx)
{
	return lst->getter(lst->cache, idx);
}

void _zuq_lst_report(struct zuq_lst *lst, const char *func, unsigned line)
{
	zuq_ctx_t ctx = zuq_cache_get_ctx(lst->cache);

	zuq_log(ctx, log_crit, "ZUQ list critical problem (%s:%u)\n", func, line);
	zuq_log_stack_trace(ctx);
}

// Evaluates cond once, logs it with the caller's function and line when true, and yields it, so
// the caller can recover and carry on.
#define ZUQ_LST_DBG_ON(lst, cond)                                                                  \
	({                                                                                         \
		bool _failed = (cond);                                                             \
		if (_failed)                                                                       \
			_zuq_lst_report(lst, __func__, __LINE__);                                  \
		_failed;                                                                           \
	})

/* Takes a listed element off the list, so that relinking it cannot leave
 * its old neighbours pointing at it. */
void _zuq_lst_unlink(struct zuq_lst *lst, struct zuq_lst_entry *entry)
{
	_lst_entry(lst, entry->prev)->next = entry->next;
	_lst_entry(lst, entry->next)->prev = entry->prev;
	zuq_lst_init_entry(lst, entry);
}

} // namespace

void zuq_lst_init(struct zuq_cache *cache, struct zuq_lst *lst, zuq_cache_line_t invalid,
                  zuq_mlst_getter getter, zuq_mlst_cmp cmp)
{
	zuq_cache_line_t i;

	ENV_BUG_ON(env_memset(lst, sizeof(*lst), 0));

	lst->head = getter(cache, invalid);
	lst->head->next = invalid;
	lst->head->prev = invalid;
	lst->invalid = invalid;
	lst->getter = getter;
	lst->cmp = cmp;
	lst->cache = cache;

	// Stops short of index invalid, the head, whose links to itself already mean an empty list.
	for (i = 0; i < invalid; i++)
		zuq_lst_init_entry(lst, getter(cache, i));
}

void zuq_lst_add(struct zuq_lst *lst, zuq_cache_line_t idx)
{
	struct zuq_lst_entry *entry = _lst_entry(lst, idx);

	if (ZUQ_LST_DBG_ON(lst, zuq_lst_is_entry(lst, entry)))
		_zuq_lst_unlink(lst, entry);

	// Looked up only after the unlink: had idx been first, the old head link would make it its own
	// successor. On an empty list of 8 elements this is the head, so adding 3 sets both head links
	// to 3 and both links of 3 to 8.
	struct zuq_lst_entry *first = _lst_entry(lst, lst->head->next);

	ZUQ_LST_DBG_ON(lst, !zuq_lst_is_entry(lst, first));

	entry->next = lst->head->next;
	first->prev = idx;
	lst->head->next = idx;
	entry->prev = lst->invalid;
}

void zuq_lst_add_tail(struct zuq_lst *lst, zuq_cache_line_t idx)
{
	struct zuq_lst_entry *entry = _lst_entry(lst, idx);

	if (ZUQ_LST_DBG_ON(lst, zuq_lst_is_entry(lst, entry)))
		_zuq_lst_unlink(lst, entry);

	struct zuq_lst_entry *last = _lst_entry(lst, lst->head->prev);

	ZUQ_LST_DBG_ON(lst, !zuq_lst_is_entry(lst, last));

	entry->next = lst->invalid;
	entry->prev = lst->head->prev;
	last->next = idx;
	lst->head->prev = idx;
}

void zuq_lst_add_before(struct zuq_lst *lst, zuq_cache_line_t at, zuq_cache_line_t idx)
{
	struct zuq_lst_entry *entry = _lst_entry(lst, idx);
	struct zuq_lst_entry *before = _lst_entry(lst, at);

	/* Nothing sensible can be linked next to an element that is not on
	 * the list, nor before an element itself. */
	if (ZUQ_LST_DBG_ON(lst, !zuq_lst_is_entry(lst, before) || at == idx))
		return;

	if (ZUQ_LST_DBG_ON(lst, zuq_lst_is_entry(lst, entry)))
		_zuq_lst_unlink(lst, entry);

	// Read after the unlink, which changes before->prev when idx already stood right before at.
	struct zuq_lst_entry *prev = _lst_entry(lst, before->prev);

	ZUQ_LST_DBG_ON(lst, !zuq_lst_is_entry(lst, prev));

	entry->next = at;
	entry->prev = before->prev;
	before->prev = idx;
	prev->next = idx;
}

void zuq_lst_sort(struct zuq_lst *lst)
{
	zuq_cache_line_t iter_idx, next_idx;
	struct zuq_lst_entry *iter;

	if (!lst->cmp || zuq_lst_empty(lst))
		return;

	iter_idx = lst->head->next;
	iter = _lst_entry(lst, iter_idx);
	next_idx = iter->next;
	// The old chain stays reachable through next_idx, saved before each element is relinked.
	lst->head->next = lst->invalid;
	lst->head->prev = lst->invalid;

	while (iter_idx != lst->invalid) {
		zuq_lst_init_entry(lst, iter);

		if (zuq_lst_empty(lst)) {
			zuq_lst_add(lst, iter_idx);
		} else {
			zuq_cache_line_t pos_idx = lst->head->next;
			struct zuq_lst_entry *pos = _lst_entry(lst, pos_idx);

			// Passing equal elements keeps their old order: with keys 1, 2 placed, another 1 goes
			// before the 2.
			while (pos != lst->head && lst->cmp(lst->cache, pos, iter) <= 0) {
				pos_idx = pos->next;
				pos = _lst_entry(lst, pos_idx);
			}

			if (pos == lst->head)
				zuq_lst_add_tail(lst, iter_idx);
			else
				zuq_lst_add_before(lst, pos_idx, iter_idx);
		}

		iter_idx = next_idx;
		iter = _lst_entry(lst, iter_idx);
		// At the chain's end this reads the head's link, which is never used because the loop
		// stops.
		next_idx = iter->next;
	}
}
