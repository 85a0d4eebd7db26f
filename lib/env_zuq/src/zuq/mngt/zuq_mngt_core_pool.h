/* The context's core pool: opened volumes waiting to become cores. */
#ifndef ZUQ_MNGT_CORE_POOL_H
#define ZUQ_MNGT_CORE_POOL_H

#include "zuq/zuq_types.h"
#include "zuq/zuq_volume.h"

typedef int (*zuq_mngt_core_pool_visitor_t)(zuq_uuid_t uuid, void *visitor_ctx);

void zuq_mngt_core_pool_init(zuq_ctx_t ctx);

/* Closes and destroys every pooled volume. */
void zuq_mngt_core_pool_deinit(zuq_ctx_t ctx);

/* Creates a volume of host type `type` with a copy of uuid and opens it. */
int zuq_mngt_core_pool_add(zuq_ctx_t ctx, zuq_uuid_t uuid, uint8_t type);

void zuq_mngt_core_pool_remove(zuq_ctx_t ctx, zuq_volume_t volume);

/* Not locked: callers keep it apart from add, remove and deinit. */
zuq_volume_t zuq_mngt_core_pool_lookup(zuq_ctx_t ctx, zuq_uuid_t uuid, zuq_volume_type_t type);

/* Visitors run under the context lock; a nonzero result stops the walk. */
int zuq_mngt_core_pool_visit(zuq_ctx_t ctx, zuq_mngt_core_pool_visitor_t visitor,
                             void *visitor_ctx);

int zuq_mngt_core_pool_get_count(zuq_ctx_t ctx);

#endif /* ZUQ_MNGT_CORE_POOL_H */
