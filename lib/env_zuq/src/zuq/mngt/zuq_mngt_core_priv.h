/* Cores inside the engine: the pieces of adding a core that load shares. */
#ifndef ZUQ_MNGT_CORE_PRIV_H
#define ZUQ_MNGT_CORE_PRIV_H

#include "zuq/zuq_mngt.h"
#include "zuq/zuq_types.h"

/* Initialises and opens the core's front volume, through which the host
 * reaches the core: 0, -ZUQ_ERR_INVAL without the core volume type, or the
 * volume's init or open error with nothing left behind. */
int zuq_mngt_core_init_front_volume(zuq_core_t core);

/* Copies size bytes, at most ZUQ_CORE_USER_DATA_SIZE, to the start of the
 * core's stored user data: 0, 1 for size 0, -22 above the limit,
 * -ZUQ_ERR_CACHE_STANDBY. NULL arguments are fatal. */
int zuq_mngt_core_set_user_metadata(zuq_core_t core, void *data, size_t size);

#endif /* ZUQ_MNGT_CORE_PRIV_H */
