/* The host's side of a context: its configuration with the data, cleaner
 * and logger operations, and the volume types it registers. */
#ifndef CACHE_BDEV_CTX_H
#define CACHE_BDEV_CTX_H

#include "bdev_logger.h"
#include "zuq/zuq_ctx.h"

namespace cache_bdev
{

/* Host volume type ids. */
constexpr uint8_t ram_volume_type_id = 0;
constexpr uint8_t file_volume_type_id = 1;
constexpr uint8_t atomic_ram_volume_type_id = 3;

/* The cleaner driver's (bdev_cleaner.h). */
const zuq_cleaner_ops &cleaner_ops();

/* Fills cfg; without a logger the engine's messages are dropped. The
 * configuration must outlive the context. */
void ctx_config_init(zuq_ctx_config &cfg, const char *name, logger *log);

/* Registers the RAM and file volume types under their ids; 0 or the first
 * registration's error. */
int ctx_register_volume_types(zuq_ctx_t ctx);

} // namespace cache_bdev

#endif /* CACHE_BDEV_CTX_H */
