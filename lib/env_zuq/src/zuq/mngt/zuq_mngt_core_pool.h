/* The context's core pool, for the context's creation and teardown; the
 * rest of it is public (zuq/zuq_mngt.h). */
#ifndef ZUQ_MNGT_CORE_POOL_H
#define ZUQ_MNGT_CORE_POOL_H

#include "zuq/zuq_mngt.h"

void zuq_mngt_core_pool_init(zuq_ctx_t ctx);

/* Closes and destroys every pooled volume. */
void zuq_mngt_core_pool_deinit(zuq_ctx_t ctx);

#endif /* ZUQ_MNGT_CORE_POOL_H */
