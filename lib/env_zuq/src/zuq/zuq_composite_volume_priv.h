/* Registration of the composite volume type with a context. */
#ifndef ZUQ_COMPOSITE_VOLUME_PRIV_H
#define ZUQ_COMPOSITE_VOLUME_PRIV_H

#include "zuq/zuq_composite_volume.h"

/* Registers "ZUQ Composite" under ZUQ_VOLUME_TYPE_COMPOSITE. */
int zuq_composite_volume_type_init(zuq_ctx_t ctx);

#endif /* ZUQ_COMPOSITE_VOLUME_PRIV_H */
