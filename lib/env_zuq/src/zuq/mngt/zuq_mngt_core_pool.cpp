/*
 * Keeps volumes on a list in the context, linked through the volume's own core_pool_item. Adding
 * creates and opens a volume before it is linked, so a failure leaves the list as it was. Removing
 * unlinks and destroys a volume but does not close it, which is why deinit closes a volume before
 * removing it. The counter changes together with the list under ctx->lock.
 */
#include "zuq_mngt_core_pool.h"

#include "zuq_ctx_priv.h"

void zuq_mngt_core_pool_init(zuq_ctx_t ctx)
{
	ENV_BUG_ON(!ctx);
	INIT_LIST_HEAD(&ctx->core_pool.core_pool_head);
}

int zuq_mngt_core_pool_get_count(zuq_ctx_t ctx)
{
	int count;

	ENV_BUG_ON(!ctx);

	env_rmutex_lock(&ctx->lock);
	count = ctx->core_pool.core_pool_count;
	env_rmutex_unlock(&ctx->lock);

	return count;
}

int zuq_mngt_core_pool_add(zuq_ctx_t ctx, zuq_uuid_t uuid, uint8_t type)
{
	zuq_volume_t volume;
	int result;

	ENV_BUG_ON(!ctx);

	zuq_volume_type_t volume_type = zuq_ctx_get_volume_type(ctx, type);
	if (!volume_type)
		return -ZUQ_ERR_INVAL;

	result = zuq_volume_create(&volume, volume_type, uuid);
	if (result)
		return result;

	result = zuq_volume_open(volume, NULL);
	if (result) {
		// The volume is not on the list yet, so destroying it here undoes everything done so far.
		zuq_volume_destroy(volume);
		return result;
	}

	env_rmutex_lock(&ctx->lock);
	list_add(&volume->core_pool_item, &ctx->core_pool.core_pool_head);
	ctx->core_pool.core_pool_count++;
	env_rmutex_unlock(&ctx->lock);

	return 0;
}

int zuq_mngt_core_pool_visit(zuq_ctx_t ctx, zuq_mngt_core_pool_visitor_t visitor, void *visitor_ctx)
{
	struct zuq_volume *svolume;
	int result = 0;

	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!visitor);

	// Held across the visitor calls, so the list stays put while it is walked. The first nonzero
	// visitor result ends the walk and is returned.
	env_rmutex_lock(&ctx->lock);
	list_for_each_entry(svolume, &ctx->core_pool.core_pool_head, core_pool_item)
	{
		result = visitor(&svolume->uuid, visitor_ctx);
		if (result)
			break;
	}
	env_rmutex_unlock(&ctx->lock);

	return result;
}

zuq_volume_t zuq_mngt_core_pool_lookup(zuq_ctx_t ctx, zuq_uuid_t uuid, zuq_volume_type_t type)
{
	struct zuq_volume *svolume;

	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!uuid);
	ENV_BUG_ON(!uuid->data);

	list_for_each_entry(svolume, &ctx->core_pool.core_pool_head, core_pool_item)
	{
		int diff;

		/* A refused comparison (empty or longer given uuid) is no match. */
		if (svolume->type == type &&
		    !env_memcmp(svolume->uuid.data, svolume->uuid.size, uuid->data, uuid->size,
		                &diff) &&
		    !diff)
			return svolume;
	}

	return NULL;
}

void zuq_mngt_core_pool_remove(zuq_ctx_t ctx, zuq_volume_t volume)
{
	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!volume);

	env_rmutex_lock(&ctx->lock);
	ctx->core_pool.core_pool_count--;
	list_del(&volume->core_pool_item);
	env_rmutex_unlock(&ctx->lock);

	// After the unlinking, so the list never holds a destroyed volume.
	zuq_volume_destroy(volume);
}

void zuq_mngt_core_pool_deinit(zuq_ctx_t ctx)
{
	struct zuq_volume *svolume, *tvolume;

	ENV_BUG_ON(!ctx);

	// The safe variant keeps the next entry in tvolume, because the body destroys the current one.
	list_for_each_entry_safe(svolume, tvolume, &ctx->core_pool.core_pool_head, core_pool_item)
	{
		zuq_volume_close(svolume);
		zuq_mngt_core_pool_remove(ctx, svolume);
	}
}
