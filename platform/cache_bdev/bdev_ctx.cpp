/*
 * Builds the host's context configuration from the data, cleaner and logger operations, and
 * registers the RAM, file and atomic RAM volume types.
 */
#include "bdev_ctx.h"

#include "bdev_cleaner.h"
#include "bdev_data.h"
#include "bdev_file_volume.h"
#include "bdev_ram_volume.h"

namespace cache_bdev
{

const zuq_cleaner_ops &cleaner_ops()
{
	return cleaner_driver::ops();
}

void ctx_config_init(zuq_ctx_config &cfg, const char *name, logger *log)
{
	// Clears earlier contents, so without a log the logger operations stay empty.
	cfg = {};
	cfg.name = name;
	cfg.ops.data = data_ops();
	cfg.ops.cleaner = cleaner_ops();
	if (log)
		cfg.ops.logger = logger::ops();
	cfg.logger_priv = log;
}

int ctx_register_volume_types(zuq_ctx_t ctx)
{
	int ret = zuq_ctx_register_volume_type(ctx, ram_volume_type_id, &ram_volume_properties());
	// Types registered before a failure are not unregistered here.
	if (ret)
		return ret;
	ret = zuq_ctx_register_volume_type(ctx, file_volume_type_id, &file_volume_properties());
	if (ret)
		return ret;
	return zuq_ctx_register_volume_type(ctx, atomic_ram_volume_type_id,
	                                    &atomic_ram_volume_properties());
}

} // namespace cache_bdev
