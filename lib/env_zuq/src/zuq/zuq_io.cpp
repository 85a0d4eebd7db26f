/*
 * Creates I/O objects for a volume, counts their references and supplies the allocator that is
 * used when a volume type brings none of its own. An I/O pins its volume from zuq_io_new until the
 * last zuq_io_put, so a closing volume waits for its I/Os. Allocation goes through the volume
 * type's allocator and data access through its io_ops, which is how a core volume can hand out
 * whole requests as I/Os.
 */
#include "zuq_io_priv.h"
#include "zuq_volume_priv.h"

/* ---- the default I/O allocator ---- */

int zuq_io_allocator_default_init(zuq_io_allocator_t allocator, uint32_t priv_size,
                                  const char *name)
{
	allocator->priv = env_allocator_create(ZUQ_IO_TOTAL(priv_size), name, true);
	if (!allocator->priv)
		return -ZUQ_ERR_NO_MEM;

	return 0;
}

void zuq_io_allocator_default_deinit(zuq_io_allocator_t allocator)
{
	env_allocator_destroy((env_allocator *)allocator->priv);
	allocator->priv = NULL;
}

void *zuq_io_allocator_default_new(zuq_io_allocator_t allocator, zuq_volume_t volume,
                                   zuq_queue_t queue, uint64_t addr, uint32_t bytes, uint32_t dir)
{
	(void)volume;
	(void)queue;
	(void)addr;
	(void)bytes;
	(void)dir;

	return env_allocator_new((env_allocator *)allocator->priv);
}

void zuq_io_allocator_default_del(zuq_io_allocator_t allocator, void *obj)
{
	env_allocator_del((env_allocator *)allocator->priv, obj);
}

namespace
{
constexpr struct zuq_io_allocator_type type_default = {
        .ops =
                {
                        .allocator_init = zuq_io_allocator_default_init,
                        .allocator_deinit = zuq_io_allocator_default_deinit,
                        .allocator_new = zuq_io_allocator_default_new,
                        .allocator_del = zuq_io_allocator_default_del,
                },
};
} // namespace

zuq_io_allocator_type_t zuq_io_allocator_get_type_default(void)
{
	return &type_default;
}

/* ---- I/O objects ---- */

struct zuq_io *zuq_io_new(zuq_volume_t volume, zuq_queue_t queue, uint64_t addr, uint32_t bytes,
                          uint32_t dir, uint32_t io_class, uint64_t flags)
{
	struct zuq_io_internal *ioi;

	// Both address and length must be whole sectors; a length of 0 passes here and is left to the
	// submit functions.
	if ((addr % ENV_SECTOR_SIZE) || (bytes % ENV_SECTOR_SIZE))
		return NULL;

	/* Refused while the volume is closed or closing. */
	if (!zuq_refcnt_split_inc(&volume->refcnt))
		return NULL;

	// Whatever the allocator returns must begin with a zuq_io_internal, since the result is cast
	// to it and the same pointer goes back to the allocator's delete.
	ioi = (struct zuq_io_internal *)zuq_io_allocator_new(&volume->type->allocator, volume,
	                                                     queue, addr, bytes, dir);
	if (!ioi) {
		zuq_refcnt_split_dec(&volume->refcnt);
		return NULL;
	}

	ioi->meta.volume = volume;
	ioi->meta.ops = &volume->type->properties->io_ops;
	// This reference is the creator's. A core volume's submit adds a second one, so the creator
	// may put its own before the I/O completes.
	env_atomic_set(&ioi->meta.ref_count, 1);

	ioi->io.io_queue = queue;
	ioi->io.addr = addr;
	ioi->io.bytes = bytes;
	ioi->io.dir = dir;
	ioi->io.io_class = io_class;
	ioi->io.flags = flags;

	return &ioi->io;
}

void zuq_io_get(struct zuq_io *io)
{
	env_atomic_inc(&zuq_io_get_internal(io)->meta.ref_count);
}

void zuq_io_put(struct zuq_io *io)
{
	struct zuq_io_internal *ioi = zuq_io_get_internal(io);
	zuq_volume_t volume;

	if (env_atomic_dec_return(&ioi->meta.ref_count))
		return;

	// Read before the delete, because ioi is gone afterwards while the volume is still needed to
	// drop its count.
	volume = ioi->meta.volume;
	zuq_io_allocator_del(&volume->type->allocator, ioi);
	/* Last: this may let a waiting close go on and free the volume. */
	zuq_refcnt_split_dec(&volume->refcnt);
}

int zuq_io_set_data(struct zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	return zuq_io_get_internal(io)->meta.ops->set_data(io, data, offset);
}

ctx_data_t *zuq_io_get_data(struct zuq_io *io)
{
	return zuq_io_get_internal(io)->meta.ops->get_data(io);
}

void *zuq_io_get_priv(struct zuq_io *io)
{
	// The private area starts directly behind the zuq_io, so it exists only as far as the volume
	// type asked for it with its private size.
	return (void *)(io + 1);
}

zuq_volume_t zuq_io_get_volume(struct zuq_io *io)
{
	return zuq_io_get_internal(io)->meta.volume;
}
