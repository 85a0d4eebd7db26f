/* The cache front volume type, "ZUQ_Cache": I/O of a standby cache. Every
 * I/O goes to the cache device unchanged; writes are also applied to the
 * in-memory metadata, so that a standby copy follows an active one. */
#ifndef ZUQ_CACHE_VOLUME_H
#define ZUQ_CACHE_VOLUME_H

#include "zuq/zuq_io.h"
#include "zuq/zuq_types.h"

/* Registers "ZUQ_Cache" under ZUQ_VOLUME_TYPE_CACHE. */
int zuq_cache_volume_type_init(zuq_ctx_t ctx);

zuq_cache_t zuq_volume_to_cache(zuq_volume_t volume);

void zuq_cache_volume_submit_io(struct zuq_io *io);
void zuq_cache_volume_submit_flush(struct zuq_io *io);
void zuq_cache_volume_submit_discard(struct zuq_io *io);

#endif /* ZUQ_CACHE_VOLUME_H */
