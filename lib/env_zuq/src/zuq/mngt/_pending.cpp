/* TEMPORARY, never committed. */
#include "mngt/_pending.h"
#include "zuq_cache_priv.h"
int zuq_start_cleaner(zuq_cache_t)
{
	return 0;
}
void zuq_stop_cleaner(zuq_cache_t) {}
void zuq_cleaning_setup(zuq_cache_t, zuq_cleaning_t) {}
int zuq_cleaning_initialize(zuq_cache_t, zuq_cleaning_t, int)
{
	return 0;
}
void zuq_cleaning_deinitialize(zuq_cache_t) {}
int zuq_cleaning_add_core(zuq_cache_t, zuq_core_id_t)
{
	return 0;
}
void zuq_cleaning_remove_core(zuq_cache_t, zuq_core_id_t) {}
void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache)
{
	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		zuq_refcnt_unfreeze(&cache->user_parts[i].cleaning.counter);
}
bool zuq_mngt_cache_is_dirty(zuq_cache_t cache)
{
	zuq_core_t core;
	zuq_core_id_t id;
	for_each_core(cache, core,
	              id) if (env_atomic_read(&core->runtime_meta->dirty_clines)) return true;
	return false;
}
void zuq_lru_init(zuq_cache_t, struct zuq_part *) {}
void zuq_lru_populate(zuq_cache_t, void (*cmpl)(void *priv, int error), void *priv)
{
	cmpl(priv, 0);
}
int zuq_promotion_init(zuq_cache_t cache, zuq_promotion_t type)
{
	auto *p = (zuq_promotion_policy_t)env_vzalloc(sizeof(struct zuq_promotion_policy));
	if (!p)
		return -ZUQ_ERR_NO_MEM;
	p->owner = cache;
	p->type = type;
	cache->promotion_policy = p;
	return 0;
}
void zuq_promotion_deinit(zuq_promotion_policy_t p)
{
	env_vfree(p);
}
const struct zuq_promotion_policy_ops zuq_promotion_policies[zuq_promotion_max] = {};
