/* Cores inside the engine: the pieces of adding a core that load shares. */
#ifndef ZUQ_MNGT_CORE_PRIV_H
#define ZUQ_MNGT_CORE_PRIV_H

#include "zuq/zuq_mngt.h"
#include "zuq/zuq_types.h"

/* Initialises and opens the core's front volume, through which the host
 * reaches the core: 0, -ZUQ_ERR_INVAL without the core volume type, or the
 * volume's init or open error with nothing left behind. */
int zuq_mngt_core_init_front_volume(zuq_core_t core);

/* The next core sequence number of the cache, or ZUQ_SEQ_NO_INVALID when
 * they are used up. */
zuq_seq_no_t _zuq_mngt_get_core_seq_no(zuq_cache_t cache);

/* Leaves the core's uuid record as it is. */
void zuq_mngt_core_clear_uuid_metadata(zuq_core_t core);

#endif /* ZUQ_MNGT_CORE_PRIV_H */
