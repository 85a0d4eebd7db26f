/* The cache front volume type, "ZUQ_Cache": I/O of a standby cache. */
#ifndef ZUQ_CACHE_VOLUME_H
#define ZUQ_CACHE_VOLUME_H

#include "zuq/zuq_types.h"

/* Registers "ZUQ_Cache" under ZUQ_VOLUME_TYPE_CACHE. */
int zuq_cache_volume_type_init(zuq_ctx_t ctx);

#endif /* ZUQ_CACHE_VOLUME_H */
