#include "utils/utils_cleaner.h"

#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"

void zuq_cleaner_refcnt_freeze(zuq_cache_t cache)
{
	struct zuq_user_part *user_part;
	zuq_cache_line_t id;

	for_each_user_part(cache, user_part, id)
	{
		zuq_refcnt_freeze(&user_part->cleaning.counter);
	}
}

void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache)
{
	struct zuq_user_part *user_part;
	zuq_cache_line_t id;

	for_each_user_part(cache, user_part, id)
	{
		zuq_refcnt_unfreeze(&user_part->cleaning.counter);
	}
}
