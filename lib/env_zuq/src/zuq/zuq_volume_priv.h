/* Engine side of volume types and volumes. */
#ifndef ZUQ_VOLUME_PRIV_H
#define ZUQ_VOLUME_PRIV_H

#include "utils/utils_refcnt_split.h"
#include "zuq/zuq_volume.h"
#include "zuq_env.h"
#include "zuq_io_priv.h"

/* Given only by the engine's own types: a NULL record or allocator_type
 * means the default allocator. */
struct zuq_volume_extended {
	zuq_io_allocator_type_t allocator_type;
};

struct zuq_volume_type {
	const struct zuq_volume_properties *properties;
	struct zuq_io_allocator allocator;
};

struct zuq_volume {
	zuq_volume_type_t type; /* NULL once deinitialised or moved away */
	struct zuq_volume_uuid uuid;
	struct {
		unsigned discard_zeroes : 1;
	} features;
	bool opened;
	bool uuid_copy; /* uuid.data is ours, freed with the volume */
	void *priv;
	zuq_cache_t cache;
	struct list_head core_pool_item;
	/* One reference per live I/O object; frozen while closed. */
	struct zuq_refcnt_split refcnt;
};

int zuq_volume_type_init(struct zuq_volume_type **type,
                         const struct zuq_volume_properties *properties,
                         const struct zuq_volume_extended *extended);

void zuq_volume_type_deinit(struct zuq_volume_type *type);

/* Sets up an embedded volume; with uuid_copy the volume keeps its own copy of
 * the uuid, else it refers to the caller's. The volume starts closed. */
int zuq_volume_init(zuq_volume_t volume, zuq_volume_type_t type, struct zuq_volume_uuid *uuid,
                    bool uuid_copy);

/* Does not close: callers close an open volume first. */
void zuq_volume_deinit(zuq_volume_t volume);

/* Moves everything from `from` into `volume`, which is deinitialised first;
 * `from` is left owning nothing. No I/O object of `from` may be alive. */
void zuq_volume_move(zuq_volume_t volume, zuq_volume_t from);

/* Refers to uuid's data without copying; an owned copy is freed. */
void zuq_volume_set_uuid(zuq_volume_t volume, const struct zuq_volume_uuid *uuid);

void zuq_volume_submit_metadata(struct zuq_io *io);
void zuq_volume_submit_write_zeroes(struct zuq_io *io);

#endif /* ZUQ_VOLUME_PRIV_H */
