/* I/O objects: one operation on a volume, reference counted, created with
 * zuq_volume_new_io and released with zuq_io_put. */
#ifndef ZUQ_IO_H
#define ZUQ_IO_H

#include "zuq_def.h"
#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zuq_io;

/* Called once when the engine starts processing the I/O's request. */
typedef void (*zuq_start_io_t)(struct zuq_io *io);

/* Runs a popped front-volume request in place of the engine; opaque is the
 * request. */
typedef void (*zuq_handle_io_t)(struct zuq_io *io, void *opaque);

/* Completion: called exactly once per submission, with 0 or a negative
 * error. */
typedef void (*zuq_end_io_t)(struct zuq_io *io, int error);

/* The host-visible part of an I/O. The volume type's private area follows it
 * directly (zuq_io_get_priv). */
struct zuq_io {
	uint64_t addr;  /* byte address, a multiple of 512 */
	uint64_t flags; /* the submitter's, carried unchanged */
	uint32_t bytes; /* length, a multiple of 512 */
	uint32_t io_class;
	uint32_t dir; /* ZUQ_READ or ZUQ_WRITE */
	zuq_queue_t io_queue;
	zuq_start_io_t start;
	void *priv1;
	void *priv2;
	zuq_handle_io_t handle;
	zuq_end_io_t end;
};

/* A volume type's I/O operations; both are required. */
struct zuq_io_ops {
	/* Attaches a data buffer, offset bytes into it; 0 on success. */
	int (*set_data)(struct zuq_io *io, ctx_data_t *data, uint32_t offset);
	ctx_data_t *(*get_data)(struct zuq_io *io);
};

void zuq_io_get(struct zuq_io *io);

/* The last put frees the I/O; no callback runs. */
void zuq_io_put(struct zuq_io *io);

int zuq_io_set_data(struct zuq_io *io, ctx_data_t *data, uint32_t offset);

ctx_data_t *zuq_io_get_data(struct zuq_io *io);

/* The volume type's private area behind the I/O. */
void *zuq_io_get_priv(struct zuq_io *io);

zuq_volume_t zuq_io_get_volume(struct zuq_io *io);

static inline void zuq_io_set_cmpl(struct zuq_io *io, void *context, void *context2,
                                   zuq_end_io_t fn)
{
	io->priv1 = context;
	io->priv2 = context2;
	io->end = fn;
}

/* start runs at most once, however often this is called. */
static inline void zuq_io_start(struct zuq_io *io)
{
	if (io->start) {
		io->start(io);
		io->start = NULL;
	}
}

static inline void zuq_io_end(struct zuq_io *io, int error)
{
	if (io->end)
		io->end(io, error);
}

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_IO_H */
