/*
 * Keeps the two layers through which the engine reaches storage: a volume type joins a table of
 * hooks to an I/O allocator, and a volume is one instance with private data, a uuid and an open
 * state. A volume is initialised closed, then opened, used, closed and only then deinitialised.
 * The split reference counter ties these steps together: it is frozen while the volume is closed,
 * and closing waits on it until the last I/O object is gone. Submission finds the volume from the
 * I/O and hands the I/O to the type's hook.
 */
#include "zuq_volume_priv.h"

/* ---- volume types ---- */

int zuq_volume_type_init(struct zuq_volume_type **type,
                         const struct zuq_volume_properties *properties,
                         const struct zuq_volume_extended *extended)
{
	const struct zuq_volume_ops *ops = &properties->ops;
	zuq_io_allocator_type_t allocator_type;
	struct zuq_volume_type *new_type;
	int ret;

	// These hooks are required of every type. The optional ones, such as submit_flush and
	// submit_discard, are looked at only when used.
	if (!ops->submit_io || !ops->open || !ops->close || !ops->get_max_io_size ||
	    !ops->get_length)
		return -ZUQ_ERR_INVAL;

	// zuq_volume_submit_metadata treats a missing hook as fatal, so a type that claims atomic
	// writes is refused here without it.
	if (properties->caps.atomic_writes && !ops->submit_metadata)
		return -ZUQ_ERR_INVAL;

	new_type = (struct zuq_volume_type *)env_zalloc(sizeof(*new_type), ENV_MEM_NORMAL);
	if (!new_type)
		return -ZUQ_ERR_NO_MEM;

	if (extended && extended->allocator_type)
		allocator_type = extended->allocator_type;
	else
		allocator_type = zuq_io_allocator_get_type_default();

	ret = zuq_io_allocator_init(&new_type->allocator, allocator_type, properties->io_priv_size,
	                            properties->name);
	if (ret) {
		env_free(new_type);
		return ret;
	}

	// Only the pointer is kept, so properties must outlive the type. The caller's *type is written
	// on success alone.
	new_type->properties = properties;
	*type = new_type;
	return 0;
}

void zuq_volume_type_deinit(struct zuq_volume_type *type)
{
	if (type->properties->deinit)
		type->properties->deinit();

	zuq_io_allocator_deinit(&type->allocator);
	env_free(type);
}

/* ---- volumes ---- */

namespace
{

// Frees the data only when it is the volume's own copy; borrowed data is just forgotten. The test
// of data matters after zuq_volume_move, which clears it in the source but leaves uuid_copy set
// there.
void _zuq_volume_release_uuid(zuq_volume_t volume)
{
	if (volume->uuid_copy && volume->uuid.data)
		env_vfree(volume->uuid.data);
	volume->uuid.data = NULL;
	volume->uuid.size = 0;
	volume->uuid_copy = false;
}

void zuq_volume_close_end(void *ctx)
{
	env_completion_complete((env_completion *)ctx);
}

} // namespace

int zuq_volume_init(zuq_volume_t volume, zuq_volume_type_t type, struct zuq_volume_uuid *uuid,
                    bool uuid_copy)
{
	uint32_t priv_size;
	void *data;
	int ret;

	if (!volume || !type)
		return -ZUQ_ERR_INVAL;

	if (uuid && uuid->size > ZUQ_VOLUME_UUID_MAX_SIZE)
		return -ZUQ_ERR_INVAL;

	priv_size = type->properties->volume_priv_size;
	volume->priv = env_zalloc(priv_size, ENV_MEM_NORMAL);
	if (!volume->priv)
		return -ZUQ_ERR_NO_MEM;

	volume->opened = false;
	volume->type = type;
	volume->uuid.size = 0;
	volume->uuid.data = NULL;
	volume->uuid_copy = false;

	/* Until the volume is opened, no I/O object can be created on it. */
	zuq_refcnt_split_init(&volume->refcnt);
	zuq_refcnt_split_freeze(&volume->refcnt);

	// Without a uuid the setup ends here, and on_init is not called.
	if (!uuid)
		return 0;

	volume->uuid_copy = uuid_copy;

	if (uuid_copy) {
		data = env_vmalloc(uuid->size);
		if (!data) {
			ret = -ZUQ_ERR_NO_MEM;
			goto err;
		}

		// Stored before the copy is tried, with uuid_copy already set, so that the error path
		// finds the buffer and frees it.
		volume->uuid.data = data;

		// env_memcpy refuses a NULL source and a length of 0, so an empty uuid cannot be copied
		// and makes the setup fail.
		if (env_memcpy(data, uuid->size, uuid->data, uuid->size)) {
			ret = -ZUQ_ERR_INVAL;
			goto err;
		}
	} else {
		volume->uuid.data = uuid->data;
	}

	// Set before on_init runs, so the hook sees the complete uuid.
	volume->uuid.size = uuid->size;

	if (type->properties->ops.on_init) {
		ret = type->properties->ops.on_init(volume);
		if (ret)
			goto err;
	}

	return 0;

err:
	env_free(volume->priv);
	volume->priv = NULL;
	_zuq_volume_release_uuid(volume);
	/* Left typeless, a later deinit of the object calls nothing. */
	volume->type = NULL;
	return ret;
}

void zuq_volume_deinit(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume);

	// The hook runs first, while priv and the uuid are still in place.
	if (volume->type && volume->type->properties->ops.on_deinit)
		volume->type->properties->ops.on_deinit(volume);

	env_free(volume->priv);
	volume->priv = NULL;
	volume->type = NULL;

	if (volume->uuid_copy)
		_zuq_volume_release_uuid(volume);
}

void zuq_volume_move(zuq_volume_t volume, zuq_volume_t from)
{
	ENV_BUG_ON(!volume);
	ENV_BUG_ON(!from);

	// This reads the type, priv and uuid of volume, so it must not be raw memory. Nor may it be
	// the same object as `from`, which would be emptied before it is copied.
	zuq_volume_deinit(volume);

	volume->opened = from->opened;
	volume->type = from->type;
	volume->uuid = from->uuid;
	volume->uuid_copy = from->uuid_copy;
	volume->priv = from->priv;
	volume->cache = from->cache;
	volume->features = from->features;
	/* Copied, not shared: no I/O object of `from` may be alive. */
	volume->refcnt = from->refcnt;

	// With type, priv and uuid.data cleared, a later deinit of `from` calls no hook and cannot
	// free what volume now owns.
	from->opened = false;
	from->priv = NULL;
	from->uuid.data = NULL;
	from->type = NULL;
}

int zuq_volume_create(zuq_volume_t *volume, zuq_volume_type_t type, struct zuq_volume_uuid *uuid)
{
	struct zuq_volume *new_volume;
	int ret;

	ENV_BUG_ON(!volume);

	new_volume = (struct zuq_volume *)env_zalloc(sizeof(*new_volume), ENV_MEM_NORMAL);
	if (!new_volume)
		return -ZUQ_ERR_NO_MEM;

	// The uuid is always copied here, so the caller's may go away after the call.
	ret = zuq_volume_init(new_volume, type, uuid, true);
	if (ret) {
		env_free(new_volume);
		return ret;
	}

	*volume = new_volume;
	return 0;
}

// For volumes made by zuq_volume_create: the structure itself is freed too, so an embedded volume
// takes zuq_volume_deinit instead.
void zuq_volume_destroy(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume);

	zuq_volume_deinit(volume);
	env_free(volume);
}

zuq_volume_type_t zuq_volume_get_type(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume);
	return volume->type;
}

const struct zuq_volume_uuid *zuq_volume_get_uuid(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume);
	return &volume->uuid;
}

void *zuq_volume_get_priv(zuq_volume_t volume)
{
	return volume->priv;
}

zuq_cache_t zuq_volume_get_cache(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume);
	return volume->cache;
}

int zuq_volume_is_atomic(zuq_volume_t volume)
{
	return volume->type->properties->caps.atomic_writes;
}

void zuq_volume_set_uuid(zuq_volume_t volume, const struct zuq_volume_uuid *uuid)
{
	ENV_BUG_ON(!volume);

	// The old copy is freed before uuid is read, so uuid must not be the volume's own record or
	// refer to that buffer.
	if (volume->uuid_copy && volume->uuid.data)
		env_vfree(volume->uuid.data);

	volume->uuid.data = uuid->data;
	volume->uuid.size = uuid->size;
	volume->uuid_copy = false;
}

int zuq_uuid_set_str(zuq_uuid_t uuid, char *str)
{
	// The terminator must lie within the limit and is counted in the size: "ab" gives 3. The
	// longest string accepted has ZUQ_VOLUME_UUID_MAX_SIZE - 1 characters, and its size is just
	// what zuq_volume_init still takes. The uuid refers to str, so str must live as long as it.
	size_t len = env_strnlen(str, ZUQ_VOLUME_UUID_MAX_SIZE);

	if (len >= ZUQ_VOLUME_UUID_MAX_SIZE)
		return -ZUQ_ERR_INVAL;

	uuid->data = str;
	uuid->size = len + 1;
	return 0;
}

int zuq_volume_open(zuq_volume_t volume, void *volume_params)
{
	int ret;

	if (volume->opened)
		return -ZUQ_ERR_NOT_OPEN_EXC;

	ENV_BUG_ON(!volume->type->properties->ops.open);

	ret = volume->type->properties->ops.open(volume, volume_params);
	if (ret)
		return ret;

	// Thawed only after the hook has succeeded: a failed open leaves the volume closed and still
	// refusing I/O objects.
	zuq_refcnt_split_unfreeze(&volume->refcnt);
	volume->opened = true;
	return 0;
}

void zuq_volume_close(zuq_volume_t volume)
{
	env_completion cmpl;

	ENV_BUG_ON(!volume->type->properties->ops.close);

	if (!volume->opened)
		return;

	env_completion_init(&cmpl);
	// Freezing comes first so that no new I/O object can appear while the old ones drain, and the
	// close hook runs only after the wait. A caller that itself holds an I/O object of this volume
	// would wait forever.
	zuq_refcnt_split_freeze(&volume->refcnt);
	/* Runs here at once when no I/O object is alive, else on the thread
	 * of the last zuq_io_put. */
	zuq_refcnt_split_register_zero_cb(&volume->refcnt, zuq_volume_close_end, &cmpl);
	env_completion_wait(&cmpl);
	env_completion_destroy(&cmpl);

	volume->type->properties->ops.close(volume);
	/* The counter stays frozen until the next open. */
	volume->opened = false;
}

uint64_t zuq_volume_get_length(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume->type->properties->ops.get_length);

	// A closed volume reports 0 without asking the type; zuq_volume_get_max_io_size does the same.
	if (!volume->opened)
		return 0;

	return volume->type->properties->ops.get_length(volume);
}

unsigned int zuq_volume_get_max_io_size(zuq_volume_t volume)
{
	ENV_BUG_ON(!volume->type->properties->ops.get_max_io_size);

	if (!volume->opened)
		return 0;

	return volume->type->properties->ops.get_max_io_size(volume);
}

/* ---- submission ---- */

struct zuq_io *zuq_volume_new_io(zuq_volume_t volume, zuq_queue_t queue, uint64_t addr,
                                 uint32_t bytes, uint32_t dir, uint32_t io_class, uint64_t flags)
{
	return zuq_io_new(volume, queue, addr, bytes, dir, io_class, flags);
}

void zuq_volume_submit_io(struct zuq_io *io)
{
	zuq_volume_t volume = zuq_io_get_volume(io);

	ENV_BUG_ON(!volume->type->properties->ops.submit_io);

	// The submitter learns of the closed volume through the end of the I/O, as this call returns
	// nothing.
	if (unlikely(!volume->opened)) {
		zuq_io_end(io, -ZUQ_ERR_IO);
		return;
	}

	volume->type->properties->ops.submit_io(io);
}

void zuq_volume_submit_flush(struct zuq_io *io)
{
	zuq_volume_t volume = zuq_io_get_volume(io);

	// zuq_volume_type_init does not ask for this hook, so a flush on a type without it stops the
	// program.
	ENV_BUG_ON(!volume->type->properties->ops.submit_flush);

	if (unlikely(!volume->opened)) {
		zuq_io_end(io, -ZUQ_ERR_IO);
		return;
	}

	volume->type->properties->ops.submit_flush(io);
}

void zuq_volume_submit_discard(struct zuq_io *io)
{
	zuq_volume_t volume = zuq_io_get_volume(io);

	if (unlikely(!volume->opened)) {
		zuq_io_end(io, -ZUQ_ERR_IO);
		return;
	}

	// Discard is optional: without the hook the I/O ends with success and nothing is done. The
	// open check comes first, so a closed volume still gives an error.
	if (!volume->type->properties->ops.submit_discard) {
		zuq_io_end(io, 0);
		return;
	}

	volume->type->properties->ops.submit_discard(io);
}

void zuq_volume_submit_metadata(struct zuq_io *io)
{
	zuq_volume_t volume = zuq_io_get_volume(io);

	// Guaranteed by zuq_volume_type_init only for types with atomic_writes.
	ENV_BUG_ON(!volume->type->properties->ops.submit_metadata);

	volume->type->properties->ops.submit_metadata(io);
}

void zuq_volume_submit_write_zeroes(struct zuq_io *io)
{
	zuq_volume_t volume = zuq_io_get_volume(io);

	// Not checked when the type is set up, so callers must know that the type has this hook.
	ENV_BUG_ON(!volume->type->properties->ops.submit_write_zeroes);

	volume->type->properties->ops.submit_write_zeroes(io);
}
