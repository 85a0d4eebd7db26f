/* Whether a cache or a core holds data that is not on its core yet. */
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

bool zuq_mngt_core_is_dirty(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);

	/* A standby copy's counters describe the active instance's lines. */
	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return false;
	return env_atomic_read(&core->runtime_meta->dirty_clines) != 0;
}

bool zuq_mngt_cache_is_dirty(zuq_cache_t cache)
{
	zuq_core_t core;
	zuq_core_id_t id;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return false;

	for_each_core(cache, core, id)
	{
		if (zuq_mngt_core_is_dirty(core))
			return true;
	}
	return false;
}
