/* Passive update of a standby cache: writes that reach its cache front
 * volume are applied to the in-memory metadata as well. */
#ifndef METADATA_PASSIVE_UPDATE_H
#define METADATA_PASSIVE_UPDATE_H

#include "zuq/zuq_io.h"
#include "zuq/zuq_types.h"

/* The largest accepted write. */
#define MAX_PASSIVE_IO_SIZE (32 * 1024 * 1024)

/* Calls io_cmpl(io, error) exactly once, at once or later, and returns 0
 * or the error it completed the I/O with. */
int zuq_metadata_passive_update(zuq_cache_t cache, struct zuq_io *io, zuq_end_io_t io_cmpl);

#endif /* METADATA_PASSIVE_UPDATE_H */
