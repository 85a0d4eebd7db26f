/* Volume types and volumes. A volume type is a registered record of
 * operations and sizes; a volume is an instance of it bound to a uuid. A
 * volume accepts I/O only while open; closing it waits until every I/O
 * object created on it has been put. */
#ifndef ZUQ_VOLUME_H
#define ZUQ_VOLUME_H

#include "zuq_io.h"
#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 4096 less the width of a 32-bit word. */
#define ZUQ_VOLUME_UUID_MAX_SIZE 4092

/* A volume's identifier; a string's terminator counts in size. */
struct zuq_volume_uuid {
	uint64_t size;
	void *data;
};

typedef struct zuq_volume_uuid *zuq_uuid_t;

struct zuq_volume_caps {
	/* Each data sector carries a small metadata record, moved by
	 * submit_metadata. */
	uint32_t atomic_writes : 1;
};

/* Every submit operation ends its I/O exactly once through its end callback. */
struct zuq_volume_ops {
	void (*submit_io)(struct zuq_io *io); /* required */
	void (*submit_flush)(struct zuq_io *io);
	void (*submit_metadata)(struct zuq_io *io); /* required with atomic_writes */
	void (*submit_discard)(struct zuq_io *io);  /* absent: a discard succeeds at once */
	void (*submit_write_zeroes)(struct zuq_io *io);
	int (*on_init)(zuq_volume_t volume);
	void (*on_deinit)(zuq_volume_t volume);
	int (*open)(zuq_volume_t volume, void *volume_params); /* required */
	void (*close)(zuq_volume_t volume);                    /* required */
	uint64_t (*get_length)(zuq_volume_t volume);           /* required, bytes */
	unsigned int (*get_max_io_size)(zuq_volume_t volume);  /* required, bytes */
};

/* What a host registers; the registry keeps a pointer to it, so it stays
 * valid while the type is registered. */
struct zuq_volume_properties {
	const char *name; /* also names the type's I/O pool */
	uint32_t io_priv_size;
	uint32_t volume_priv_size;
	struct zuq_volume_caps caps;
	struct zuq_io_ops io_ops;
	void (*deinit)(void);
	struct zuq_volume_ops ops;
};

/* A zeroed volume of type with its own copy of uuid (may be NULL). */
int zuq_volume_create(zuq_volume_t *volume, zuq_volume_type_t type, struct zuq_volume_uuid *uuid);

/* Deinitialises and frees a volume made by zuq_volume_create; close an open
 * volume first. */
void zuq_volume_destroy(zuq_volume_t volume);

/* -ZUQ_ERR_NOT_OPEN_EXC when already open, else the type's open result. */
int zuq_volume_open(zuq_volume_t volume, void *volume_params);

/* Blocks until every I/O object of the volume is put, then closes it. */
void zuq_volume_close(zuq_volume_t volume);

zuq_volume_type_t zuq_volume_get_type(zuq_volume_t volume);

const struct zuq_volume_uuid *zuq_volume_get_uuid(zuq_volume_t volume);

/* The type's private area of the volume. */
void *zuq_volume_get_priv(zuq_volume_t volume);

zuq_cache_t zuq_volume_get_cache(zuq_volume_t volume);

int zuq_volume_is_atomic(zuq_volume_t volume);

/* 0 while the volume is not open. */
uint64_t zuq_volume_get_length(zuq_volume_t volume);
unsigned int zuq_volume_get_max_io_size(zuq_volume_t volume);

/* The uuid refers to str, terminator included; -ZUQ_ERR_INVAL for a string
 * of ZUQ_VOLUME_UUID_MAX_SIZE characters or more. */
int zuq_uuid_set_str(zuq_uuid_t uuid, char *str);

/* NULL when addr or bytes is not a multiple of 512, the volume is not open
 * or is closing, or no object is left. */
struct zuq_io *zuq_volume_new_io(zuq_volume_t volume, zuq_queue_t queue, uint64_t addr,
                                 uint32_t bytes, uint32_t dir, uint32_t io_class, uint64_t flags);

/* A closed volume ends the I/O with -ZUQ_ERR_IO. */
void zuq_volume_submit_io(struct zuq_io *io);
void zuq_volume_submit_flush(struct zuq_io *io);

/* Without the type's submit_discard the I/O ends with 0. */
void zuq_volume_submit_discard(struct zuq_io *io);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_VOLUME_H */
