/* TEMPORARY, never committed. */
#include "mngt/_pending.h"
#include "zuq_cache_priv.h"
void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache)
{
	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		zuq_refcnt_unfreeze(&cache->user_parts[i].cleaning.counter);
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
