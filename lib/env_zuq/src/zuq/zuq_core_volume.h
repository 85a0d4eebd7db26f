/* The core front volume type, "ZUQ_Core": what the host reads and writes in
 * place of a core. */
#ifndef ZUQ_CORE_VOLUME_H
#define ZUQ_CORE_VOLUME_H

#include "zuq/zuq_types.h"

/* Registers "ZUQ_Core" under ZUQ_VOLUME_TYPE_CORE. */
int zuq_core_volume_type_init(zuq_ctx_t ctx);

#endif /* ZUQ_CORE_VOLUME_H */
