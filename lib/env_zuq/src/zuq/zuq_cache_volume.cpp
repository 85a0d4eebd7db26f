#include "zuq_cache_volume.h"

#include "zuq_ctx_priv.h"

/* The registry entry of cache front volumes. Until a standby cache can be
 * attached, a front volume has no cache to serve it: its open is refused, so
 * no I/O can reach the operations behind it. */

namespace
{

struct zuq_cache_volume {
	zuq_cache_t cache;
};

void zuq_cache_volume_refuse_io(struct zuq_io *io)
{
	zuq_io_end(io, -ZUQ_ERR_NOT_SUPP);
}

int zuq_cache_volume_open(zuq_volume_t volume, void *volume_params)
{
	(void)volume;
	(void)volume_params;
	return -ZUQ_ERR_NOT_SUPP;
}

void zuq_cache_volume_close(zuq_volume_t volume)
{
	(void)volume;
}

uint64_t zuq_cache_volume_get_byte_length(zuq_volume_t volume)
{
	(void)volume;
	return 0;
}

unsigned int zuq_cache_volume_get_max_io_size(zuq_volume_t volume)
{
	(void)volume;
	return 0;
}

int zuq_cache_io_set_data(struct zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	(void)io;
	(void)data;
	(void)offset;
	return -ZUQ_ERR_NOT_SUPP;
}

ctx_data_t *zuq_cache_io_get_data(struct zuq_io *io)
{
	(void)io;
	return NULL;
}

constexpr struct zuq_volume_properties zuq_cache_volume_properties = {
        .name = "ZUQ_Cache",
        .io_priv_size = 0,
        .volume_priv_size = sizeof(struct zuq_cache_volume),
        .caps =
                {
                        .atomic_writes = 0,
                },
        .io_ops =
                {
                        .set_data = zuq_cache_io_set_data,
                        .get_data = zuq_cache_io_get_data,
                },
        .deinit = NULL,
        .ops =
                {
                        .submit_io = zuq_cache_volume_refuse_io,
                        .submit_flush = zuq_cache_volume_refuse_io,
                        .submit_metadata = NULL,
                        .submit_discard = zuq_cache_volume_refuse_io,
                        .submit_write_zeroes = NULL,
                        .on_init = NULL,
                        .on_deinit = NULL,
                        .open = zuq_cache_volume_open,
                        .close = zuq_cache_volume_close,
                        .get_length = zuq_cache_volume_get_byte_length,
                        .get_max_io_size = zuq_cache_volume_get_max_io_size,
                },
};

} // namespace

int zuq_cache_volume_type_init(zuq_ctx_t ctx)
{
	return zuq_ctx_register_volume_type_internal(ctx, ZUQ_VOLUME_TYPE_CACHE,
	                                             &zuq_cache_volume_properties, NULL);
}
