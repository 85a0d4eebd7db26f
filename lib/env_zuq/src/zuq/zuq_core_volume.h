/* The core front volume type, "ZUQ_Core": what the host reads and writes in
 * place of a core. Every I/O created on it is a request, and submitting it
 * is the entry of host I/O into the engine. */
#ifndef ZUQ_CORE_VOLUME_H
#define ZUQ_CORE_VOLUME_H

#include "zuq/zuq_io.h"
#include "zuq/zuq_types.h"

struct zuq_request;

/* Registers "ZUQ_Core" under ZUQ_VOLUME_TYPE_CORE. */
int zuq_core_volume_type_init(zuq_ctx_t ctx);

struct zuq_request *zuq_io_to_req(struct zuq_io *io);

zuq_core_t zuq_volume_to_core(zuq_volume_t volume);

/* The host entries. Results reach the host only through the I/O's end
 * callback; an I/O without one is refused silently. */
void zuq_core_volume_submit_io(struct zuq_io *io);
void zuq_core_volume_submit_flush(struct zuq_io *io);
void zuq_core_volume_submit_discard(struct zuq_io *io);

/* The completion of every host request: ends the host's I/O. */
void zuq_req_complete(struct zuq_request *req, int error);

#endif /* ZUQ_CORE_VOLUME_H */
