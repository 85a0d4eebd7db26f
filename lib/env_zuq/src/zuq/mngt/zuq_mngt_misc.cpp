/*
 * Finds, counts and walks the caches on a context's list. The list is read under the context's
 * lock, but visitors run without it: a walk first copies the caches into an array, taking a
 * reference on each, then calls the visitor on the copy and drops the references at the end. A
 * lookup by name leaves its reference with the caller, who has to put it.
 */
#include "mngt/zuq_mngt_common.h"

#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

/* The listed caches that could be referenced, each with a reference. */
int _zuq_mngt_cache_get_list_cpy(zuq_ctx_t ctx, zuq_cache_t **list, uint32_t *size)
{
	zuq_cache_t iter;
	uint32_t count = 0, i = 0;

	*list = NULL;
	*size = 0;

	env_rmutex_lock(&ctx->lock);

	list_for_each_entry(iter, &ctx->caches, list) count++;

	if (!count) {
		env_rmutex_unlock(&ctx->lock);
		return 0;
	}

	*list = (zuq_cache_t *)env_vmalloc(sizeof(zuq_cache_t) * count);
	if (!*list) {
		env_rmutex_unlock(&ctx->lock);
		return -ENOMEM;
	}

	list_for_each_entry(iter, &ctx->caches, list)
	{
		if (_zuq_mngt_cache_try_get(iter))
			(*list)[i++] = iter;
	}

	// With no reference taken the array is freed here, because the walk returns on size 0 without
	// freeing anything.
	if (i) {
		*size = i;
	} else {
		env_vfree(*list);
		*list = NULL;
	}

	env_rmutex_unlock(&ctx->lock);
	return 0;
}

int _zuq_mngt_cache_visit(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx, bool reverse)
{
	zuq_cache_t *list;
	uint32_t size, i;
	int result;

	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!visitor);

	result = _zuq_mngt_cache_get_list_cpy(ctx, &list, &size);
	if (result)
		return result;

	if (!size)
		return 0;

	for (i = 0; i < size; i++) {
		// With size 3 and reverse set, i = 0, 1, 2 picks entries 2, 1, 0.
		result = visitor(list[reverse ? size - 1 - i : i], cntx);
		if (result)
			break;
	}

	// Covers the whole array, also the caches a stopped walk never visited, since each holds a
	// reference.
	for (i = 0; i < size; i++)
		zuq_mngt_cache_put(list[i]);

	env_vfree(list);

	return result;
}

} // namespace

int zuq_mngt_cache_get_by_name(zuq_ctx_t ctx, const char *name, size_t name_len, zuq_cache_t *cache)
{
	struct zuq_cache *instance = NULL;
	struct zuq_cache *iter;

	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!cache);

	env_rmutex_lock(&ctx->lock);

	list_for_each_entry(iter, &ctx->caches, list)
	{
		if (!env_strncmp(zuq_cache_get_name(iter), ZUQ_CACHE_NAME_SIZE, name, name_len)) {
			instance = iter;
			break;
		}
	}

	/* Only the first match counts, even when it is going away. */
	if (instance && !_zuq_mngt_cache_try_get(instance))
		instance = NULL;

	env_rmutex_unlock(&ctx->lock);

	if (!instance)
		return -ZUQ_ERR_CACHE_NOT_EXIST;

	*cache = instance;
	return 0;
}

uint32_t zuq_mngt_cache_get_count(zuq_ctx_t ctx)
{
	struct zuq_cache *cache;
	uint32_t count = 0;

	ENV_BUG_ON(!ctx);

	env_rmutex_lock(&ctx->lock);
	list_for_each_entry(cache, &ctx->caches, list) count++;
	env_rmutex_unlock(&ctx->lock);

	return count;
}

int zuq_mngt_cache_visit(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx)
{
	return _zuq_mngt_cache_visit(ctx, visitor, cntx, false);
}

int zuq_mngt_cache_visit_reverse(zuq_ctx_t ctx, zuq_mngt_cache_visitor_t visitor, void *cntx)
{
	return _zuq_mngt_cache_visit(ctx, visitor, cntx, true);
}
