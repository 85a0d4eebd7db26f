/* IO-class management inside the engine. */
#ifndef ZUQ_MNGT_IO_CLASS_H
#define ZUQ_MNGT_IO_CLASS_H

#include "zuq/zuq_types.h"

/* Adds a partition slot to the cache's partition list, once per slot, when
 * the cache is initialised; the class follows the cache's mode. 0, or
 * -ZUQ_ERR_INVAL for a NULL or too long name, an id beyond the last class,
 * a slot already valid or already listed, or sizes out of order or above
 * 100 %. */
int zuq_mngt_add_partition_to_cache(zuq_cache_t cache, zuq_part_id_t part_id, const char *name,
                                    uint32_t min_size, uint32_t max_size, uint8_t priority,
                                    bool valid);

#endif /* ZUQ_MNGT_IO_CLASS_H */
