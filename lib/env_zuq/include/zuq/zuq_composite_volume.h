/* Composite volume: up to 16 member volumes of any registered type joined
 * into one address space, in the order they were added. Opening, I/O and
 * closing go through the ordinary volume and I/O functions. */
#ifndef ZUQ_COMPOSITE_VOLUME_H
#define ZUQ_COMPOSITE_VOLUME_H

#include "zuq_types.h"
#include "zuq_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUQ_COMPOSITE_VOLUME_MEMBERS_MAX 16

typedef zuq_volume_t zuq_composite_volume_t;

/* An empty composite volume without a uuid. */
int zuq_composite_volume_create(zuq_composite_volume_t *cvolume, zuq_ctx_t ctx);

/* Appends a member with its own copy of uuid; volume_params go to its open.
 * -ZUQ_ERR_INVAL when 16 members are present. A member added while the
 * composite is open joins its address space at the next open. */
int zuq_composite_volume_add(zuq_composite_volume_t cvolume, zuq_volume_type_t type,
                             struct zuq_volume_uuid *uuid, void *volume_params);

/* Deinitialises every member and frees the volume; close it first. */
void zuq_composite_volume_destroy(zuq_composite_volume_t cvolume);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_COMPOSITE_VOLUME_H */
