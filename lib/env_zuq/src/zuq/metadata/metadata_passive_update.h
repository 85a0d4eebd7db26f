/* Passive update of a standby cache: writes that reach its cache front
 * volume are copied into the in-memory superblock configuration and
 * collision table as well, so that a standby copy follows an active one. */
#ifndef METADATA_PASSIVE_UPDATE_H
#define METADATA_PASSIVE_UPDATE_H

#include "zuq/zuq_io.h"
#include "zuq/zuq_types.h"

/* The largest accepted write. */
#define MAX_PASSIVE_IO_SIZE (32 * 1024 * 1024)

/* The pool of update requests, kept in the cache's standby data; 0 or -1. */
int zuq_metadata_passive_io_ctx_init(zuq_cache_t cache);
void zuq_metadata_passive_io_ctx_deinit(zuq_cache_t cache);

/* Calls io_cmpl(io, error) exactly once, at once or later, and returns 0
 * or the error it completed the I/O with. */
int zuq_metadata_passive_update(zuq_cache_t cache, struct zuq_io *io, zuq_end_io_t io_cmpl);

#endif /* METADATA_PASSIVE_UPDATE_H */
