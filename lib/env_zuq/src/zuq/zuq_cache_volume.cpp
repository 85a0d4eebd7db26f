/* Cache front volumes. A read or write ends once three completions are in:
 * the submitter's own, the forwarded device I/O's and the passive update's,
 * in any order and on any thread. */
#include "zuq_cache_volume.h"

#include "metadata/metadata_passive_update.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"
#include "zuq_volume_priv.h"

// The type's volume private area. The handle is stored at open and cleared at close, and
// zuq_volume_to_cache returns whatever stands here without a check.
struct zuq_cache_volume {
	zuq_cache_t cache;
};

// The private area behind a front I/O. remaining is set in _zuq_cache_volume_start_io before
// anything is submitted; data and error matter only to reads and writes, since flush and discard
// end with the error their single completion brings.
struct zuq_cache_volume_io_priv {
	ctx_data_t *data;
	env_atomic remaining;
	env_atomic error; /* the first failure */
};

namespace
{

struct zuq_cache_volume_io_priv *_zuq_cache_io_priv(struct zuq_io *io)
{
	return static_cast<struct zuq_cache_volume_io_priv *>(zuq_io_get_priv(io));
}

// Works only while the front volume is open, because close clears the handle this reads.
zuq_cache_t _zuq_io_to_cache(struct zuq_io *io)
{
	return zuq_volume_to_cache(zuq_io_get_volume(io));
}

// Counts one of the three completions of a read or write. It takes the front I/O itself, so the
// passive update can call it directly. The call that brings remaining to 0 ends the I/O, and io
// must not be touched after that.
void zuq_cache_io_complete(struct zuq_io *io, int error)
{
	struct zuq_cache_volume_io_priv *priv = _zuq_cache_io_priv(io);
	zuq_cache_t cache = _zuq_io_to_cache(io);

	// Swapping only from 0 keeps the first failure: if -5 arrives and then -12, the I/O ends with
	// -5.
	if (error)
		env_atomic_cmpxchg(&priv->error, 0, error);

	if (env_atomic_dec_return(&priv->remaining))
		return;

	zuq_refcnt_split_dec(&cache->refcnt.metadata);
	zuq_io_end(io, env_atomic_read(&priv->error));
}

// Device side of a read or write: priv1 leads back to the front I/O. It is read before the put,
// after which vol_io is no longer this function's to use.
void zuq_cache_volume_io_complete(struct zuq_io *vol_io, int error)
{
	auto *io = static_cast<struct zuq_io *>(vol_io->priv1);

	zuq_io_put(vol_io);
	zuq_cache_io_complete(io, error);
}

// Device side of a flush or discard. With one completion expected there is no error to collect, so
// the device's result goes straight to the front I/O.
void zuq_cache_volume_io_complete_generic(struct zuq_io *vol_io, int error)
{
	auto *io = static_cast<struct zuq_io *>(vol_io->priv1);
	struct zuq_cache_volume_io_priv *priv = _zuq_cache_io_priv(io);
	// Looked up now because the metadata reference is dropped after io has ended, when io can no
	// longer lead to the cache.
	zuq_cache_t cache = _zuq_io_to_cache(io);

	if (env_atomic_dec_return(&priv->remaining))
		return;

	zuq_io_put(vol_io);
	zuq_io_end(io, error);
	zuq_refcnt_split_dec(&cache->refcnt.metadata);
}

/* 0 with the metadata reference taken, or the error the I/O must end
 * with (nothing taken). */
int _zuq_cache_volume_get_standby(zuq_cache_t cache)
{
	if (!zuq_refcnt_split_inc(&cache->refcnt.metadata))
		return -ZUQ_ERR_IO;

	// The state is tested with the reference already held, so a refusal has to give it back.
	if (!zuq_cache_is_standby(cache)) {
		zuq_refcnt_split_dec(&cache->refcnt.metadata);
		return -ZUQ_ERR_CACHE_NOT_STANDBY;
	}

	return 0;
}

// Copies address, length, direction, class and flags as they are, so front and device addresses
// are the same. The data buffer is not attached here.
struct zuq_io *zuq_cache_volume_prepare_vol_io(struct zuq_io *io, zuq_cache_t cache)
{
	return zuq_volume_new_io(zuq_cache_get_volume(cache), io->io_queue, io->addr, io->bytes,
	                         io->dir, io->io_class, io->flags);
}

/* The device I/O behind a front I/O that waits for `remaining` completions,
 * with the metadata reference taken; NULL when the front I/O has been ended. */
struct zuq_io *_zuq_cache_volume_start_io(struct zuq_io *io, int remaining)
{
	zuq_cache_t cache;
	struct zuq_io *vol_io;
	int ret;

	ENV_BUG_ON(!io);

	cache = _zuq_io_to_cache(io);

	ret = _zuq_cache_volume_get_standby(cache);
	if (ret) {
		zuq_io_end(io, ret);
		return NULL;
	}

	// Must precede submission: a device I/O may complete inside its own submit call and would
	// otherwise count down an unset value.
	env_atomic_set(&_zuq_cache_io_priv(io)->remaining, remaining);

	vol_io = zuq_cache_volume_prepare_vol_io(io, cache);
	if (!vol_io) {
		// Undoes the reference and ends the front I/O; the NULL then returned tells the caller to
		// leave io alone.
		zuq_refcnt_split_dec(&cache->refcnt.metadata);
		zuq_io_end(io, -ZUQ_ERR_NO_MEM);
	}
	return vol_io;
}

/* Flush and discard carry no data and take no part in the passive update. */
void _zuq_cache_volume_submit_generic(struct zuq_io *io, void (*submit)(struct zuq_io *io))
{
	struct zuq_io *vol_io = _zuq_cache_volume_start_io(io, 1);

	if (!vol_io)
		return;

	zuq_io_set_cmpl(vol_io, io, NULL, zuq_cache_volume_io_complete_generic);
	submit(vol_io);
}

int zuq_cache_volume_open(zuq_volume_t volume, void *volume_params)
{
	auto *cache_volume = static_cast<struct zuq_cache_volume *>(zuq_volume_get_priv(volume));
	const struct zuq_volume_uuid *uuid = zuq_volume_get_uuid(volume);

	(void)volume_params;

	/* Management names the front volume by the cache handle itself. */
	cache_volume->cache = static_cast<zuq_cache_t>(uuid->data);

	return 0;
}

void zuq_cache_volume_close(zuq_volume_t volume)
{
	auto *cache_volume = static_cast<struct zuq_cache_volume *>(zuq_volume_get_priv(volume));

	cache_volume->cache = NULL;
}

uint64_t zuq_cache_volume_get_byte_length(zuq_volume_t volume)
{
	return zuq_volume_get_length(zuq_cache_get_volume(zuq_volume_to_cache(volume)));
}

unsigned int zuq_cache_volume_get_max_io_size(zuq_volume_t volume)
{
	return zuq_volume_get_max_io_size(zuq_cache_get_volume(zuq_volume_to_cache(volume)));
}

int zuq_cache_io_set_data(struct zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	ENV_BUG_ON(!io);

	// The private area has no room for an offset and submission passes the buffer on with offset
	// 0, so any other offset is refused.
	if (!data || offset)
		return -ZUQ_ERR_INVAL;

	_zuq_cache_io_priv(io)->data = data;
	return 0;
}

ctx_data_t *zuq_cache_io_get_data(struct zuq_io *io)
{
	ENV_BUG_ON(!io);

	return _zuq_cache_io_priv(io)->data;
}

constexpr struct zuq_volume_properties zuq_cache_volume_properties = {
        .name = "ZUQ_Cache",
        .io_priv_size = sizeof(struct zuq_cache_volume_io_priv),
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
                        .submit_io = zuq_cache_volume_submit_io,
                        .submit_flush = zuq_cache_volume_submit_flush,
                        .submit_metadata = NULL,
                        .submit_discard = zuq_cache_volume_submit_discard,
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

zuq_cache_t zuq_volume_to_cache(zuq_volume_t volume)
{
	return static_cast<struct zuq_cache_volume *>(zuq_volume_get_priv(volume))->cache;
}

void zuq_cache_volume_submit_io(struct zuq_io *io)
{
	struct zuq_cache_volume_io_priv *priv;
	struct zuq_io *vol_io;
	zuq_cache_t cache;
	int ret;

	/* The device I/O, the passive update and this submitter. */
	vol_io = _zuq_cache_volume_start_io(io, 3);
	if (!vol_io)
		return;

	cache = _zuq_io_to_cache(io);
	priv = _zuq_cache_io_priv(io);
	// Cleared before the device I/O goes out, since its completion may store a failure at once.
	env_atomic_set(&priv->error, 0);

	ret = zuq_io_set_data(vol_io, priv->data, 0);
	if (ret) {
		// Nothing has been submitted yet, so this path releases everything by hand instead of
		// counting down the three completions.
		zuq_io_put(vol_io);
		zuq_refcnt_split_dec(&cache->refcnt.metadata);
		zuq_io_end(io, ret);
		return;
	}

	zuq_io_set_cmpl(vol_io, io, NULL, zuq_cache_volume_io_complete);
	// The device may finish before this returns, taking remaining from 3 to 2. The submitter's own
	// count keeps io and the metadata reference alive through the passive update below.
	zuq_volume_submit_io(vol_io);

	ret = zuq_metadata_passive_update(cache, io, zuq_cache_io_complete);
	if (ret) {
		zuq_cache_log(cache, log_crit, "Metadata update error (error=%d)!\n", ret);
	}

	// Gives up the submitter's count. If the other two completions are already in, this call ends
	// the I/O, so it has to be the last use of io.
	zuq_cache_io_complete(io, 0);
}

void zuq_cache_volume_submit_flush(struct zuq_io *io)
{
	_zuq_cache_volume_submit_generic(io, zuq_volume_submit_flush);
}

void zuq_cache_volume_submit_discard(struct zuq_io *io)
{
	_zuq_cache_volume_submit_generic(io, zuq_volume_submit_discard);
}
