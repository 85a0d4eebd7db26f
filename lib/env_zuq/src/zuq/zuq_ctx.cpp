/*
 * Creates, shares and tears down the engine's context and keeps its registry of volume types.
 * Creation goes through fixed stages: logger, request allocator, metadata I/O, the built-in volume
 * types, then the core pool; the failure labels and the teardown undo these stages last to first.
 * A reference count decides when the teardown runs. The registry is an array indexed by type id,
 * read and changed under the context's lock. The internal functions take ids below
 * ZUQ_VOLUME_TYPE_MAX, while registering, looking up and creating volumes through the host's calls
 * stops at ZUQ_VOLUME_TYPE_MAX_USER.
 */
#include "zuq_ctx_priv.h"

#include "metadata/metadata_io.h"
#include "mngt/zuq_mngt_core_pool.h"
#include "zuq_request.h"
#include "zuq_cache_volume.h"
#include "zuq_composite_volume_priv.h"
#include "zuq_core_volume.h"

namespace
{

/* The few places of this unit that report system error numbers. */
constexpr int zuq_ctx_err_inval = -EINVAL;
constexpr int zuq_ctx_err_no_mem = -ENOMEM;

/* A context is useless without any of them, and a missing one would only
 * show as a NULL call deep in some I/O path. */
void check_ops_provided(const struct zuq_ctx_ops *ops)
{
	ENV_BUG_ON(!ops->data.alloc);
	ENV_BUG_ON(!ops->data.free);
	ENV_BUG_ON(!ops->data.mlock);
	ENV_BUG_ON(!ops->data.munlock);
	ENV_BUG_ON(!ops->data.read);
	ENV_BUG_ON(!ops->data.write);
	ENV_BUG_ON(!ops->data.zero);
	ENV_BUG_ON(!ops->data.seek);
	ENV_BUG_ON(!ops->data.copy);
	ENV_BUG_ON(!ops->data.secure_erase);

	ENV_BUG_ON(!ops->cleaner.init);
	ENV_BUG_ON(!ops->cleaner.kick);
	ENV_BUG_ON(!ops->cleaner.stop);
}

// Shared by the teardown and the failed creation: it releases just the lock and the memory, so
// whatever else the context holds must be gone by then.
void _zuq_ctx_free(struct zuq_ctx *ctx)
{
	ENV_BUG_ON(env_rmutex_destroy(&ctx->lock));
	env_free(ctx);
}

void _zuq_ctx_teardown(struct zuq_ctx *ctx)
{
	env_rmutex_lock(&ctx->lock);
	/* Every cache holds a reference: none can be left at the last put. */
	ENV_BUG_ON(!list_empty(&ctx->caches));
	env_rmutex_unlock(&ctx->lock);

	zuq_mngt_core_pool_deinit(ctx);
	// Each unregistration takes ctx->lock, so the lock has to outlive this step and is destroyed
	// only in _zuq_ctx_free.
	zuq_ctx_unregister_volume_types(ctx);
	zuq_metadata_io_ctx_deinit(ctx);
	zuq_req_allocator_deinit(ctx);
	zuq_logger_close(&ctx->logger);
	_zuq_ctx_free(ctx);
}

} // namespace

int zuq_ctx_create(zuq_ctx_t *ctx, const struct zuq_ctx_config *cfg)
{
	struct zuq_ctx *zuq_ctx;
	int ret;

	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!cfg);

	check_ops_provided(&cfg->ops);

	zuq_ctx = (struct zuq_ctx *)env_zalloc(sizeof(*zuq_ctx), ENV_MEM_NORMAL);
	if (!zuq_ctx)
		return zuq_ctx_err_no_mem;

	INIT_LIST_HEAD(&zuq_ctx->caches);
	env_atomic_set(&zuq_ctx->ref_count, 1);
	ENV_BUG_ON(env_rmutex_init(&zuq_ctx->lock));
	// Nothing is copied: ops points into the caller's cfg, which must therefore stay valid and in
	// place as long as the context lives.
	zuq_ctx->ops = &cfg->ops;
	zuq_ctx->cfg = cfg;

	zuq_logger_init(&zuq_ctx->logger, &cfg->ops.logger, cfg->logger_priv);
	ret = zuq_logger_open(&zuq_ctx->logger);
	// A logger that did not open is not closed, hence the direct free instead of err_logger. It
	// has to be open before the volume types, whose registration logs.
	if (ret) {
		_zuq_ctx_free(zuq_ctx);
		return ret;
	}

	ret = zuq_req_allocator_init(zuq_ctx);
	if (ret)
		goto err_logger;

	ret = zuq_metadata_io_ctx_init(zuq_ctx);
	if (ret)
		goto err_req;

	ret = zuq_core_volume_type_init(zuq_ctx);
	if (ret)
		goto err_mio;

	ret = zuq_cache_volume_type_init(zuq_ctx);
	if (ret)
		goto err_core_type;

	ret = zuq_composite_volume_type_init(zuq_ctx);
	if (ret)
		goto err_cache_type;

	// Has no result to check, so it comes after the steps that can fail and needs no label. The
	// caller's handle is written only on success.
	zuq_mngt_core_pool_init(zuq_ctx);

	*ctx = zuq_ctx;
	return 0;

// Each label undoes the last step that succeeded and falls through to the earlier ones. When the
// cache type fails, for example, the jump to err_core_type drops the core type, then metadata I/O,
// the request allocator, the logger and the context; ret still carries the first error.
err_cache_type:
	zuq_ctx_unregister_volume_type_internal(zuq_ctx, ZUQ_VOLUME_TYPE_CACHE);
err_core_type:
	zuq_ctx_unregister_volume_type_internal(zuq_ctx, ZUQ_VOLUME_TYPE_CORE);
err_mio:
	zuq_metadata_io_ctx_deinit(zuq_ctx);
err_req:
	zuq_req_allocator_deinit(zuq_ctx);
err_logger:
	zuq_logger_close(&zuq_ctx->logger);
	_zuq_ctx_free(zuq_ctx);
	return ret;
}

void zuq_ctx_get(zuq_ctx_t ctx)
{
	ENV_BUG_ON(!ctx);
	env_atomic_inc(&ctx->ref_count);
}

void zuq_ctx_put(zuq_ctx_t ctx)
{
	ENV_BUG_ON(!ctx);
	// The decrement yields the new count. After create (1) and one get (2), the first put leaves 1
	// and returns; the second reaches 0 and tears the context down.
	if (env_atomic_dec_return(&ctx->ref_count))
		return;
	_zuq_ctx_teardown(ctx);
}

int zuq_ctx_register_volume_type_internal(zuq_ctx_t ctx, uint8_t type_id,
                                          const struct zuq_volume_properties *properties,
                                          const struct zuq_volume_extended *extended)
{
	int ret;

	if (!ctx || !properties)
		return zuq_ctx_err_inval;

	env_rmutex_lock(&ctx->lock);
	// A taken slot is refused, not replaced. Check and fill happen under one hold of the lock, so
	// two callers cannot both claim the same id.
	if (type_id >= ZUQ_VOLUME_TYPE_MAX || ctx->volume_type[type_id])
		ret = zuq_ctx_err_inval;
	else
		ret = zuq_volume_type_init(&ctx->volume_type[type_id], properties, extended);
	env_rmutex_unlock(&ctx->lock);

	if (ret) {
		zuq_log(ctx, log_err, "Failed to register volume operations '%s'\n",
		        properties->name);
		return zuq_ctx_err_inval;
	}

	zuq_log(ctx, log_debug, "'%s' volume operations registered\n", properties->name);
	return 0;
}

int zuq_ctx_register_volume_type(zuq_ctx_t ctx, uint8_t type_id,
                                 const struct zuq_volume_properties *properties)
{
	if (type_id >= ZUQ_VOLUME_TYPE_MAX_USER)
		return zuq_ctx_err_inval;

	return zuq_ctx_register_volume_type_internal(ctx, type_id, properties, NULL);
}

// An id out of range or an empty slot is a no-op, which lets the sweep over all ids run without
// knowing which are registered.
void zuq_ctx_unregister_volume_type_internal(zuq_ctx_t ctx, uint8_t type_id)
{
	ENV_BUG_ON(!ctx);

	env_rmutex_lock(&ctx->lock);
	if (type_id < ZUQ_VOLUME_TYPE_MAX && ctx->volume_type[type_id]) {
		zuq_volume_type_deinit(ctx->volume_type[type_id]);
		ctx->volume_type[type_id] = NULL;
	}
	env_rmutex_unlock(&ctx->lock);
}

void zuq_ctx_unregister_volume_type(zuq_ctx_t ctx, uint8_t type_id)
{
	ENV_BUG_ON(!ctx);

	if (type_id < ZUQ_VOLUME_TYPE_MAX)
		zuq_ctx_unregister_volume_type_internal(ctx, type_id);
}

void zuq_ctx_unregister_volume_types(zuq_ctx_t ctx)
{
	for (int id = 0; id < ZUQ_VOLUME_TYPE_MAX; id++)
		zuq_ctx_unregister_volume_type(ctx, (uint8_t)id);
}

zuq_volume_type_t zuq_ctx_get_volume_type_internal(zuq_ctx_t ctx, uint8_t type_id)
{
	zuq_volume_type_t type;

	ENV_BUG_ON(!ctx);

	if (type_id >= ZUQ_VOLUME_TYPE_MAX)
		return NULL;

	env_rmutex_lock(&ctx->lock);
	type = ctx->volume_type[type_id];
	env_rmutex_unlock(&ctx->lock);

	return type;
}

zuq_volume_type_t zuq_ctx_get_volume_type(zuq_ctx_t ctx, uint8_t type_id)
{
	ENV_BUG_ON(!ctx);

	if (type_id >= ZUQ_VOLUME_TYPE_MAX_USER)
		return NULL;

	return zuq_ctx_get_volume_type_internal(ctx, type_id);
}

int zuq_ctx_get_volume_type_id(zuq_ctx_t ctx, zuq_volume_type_t type)
{
	int id = -1;

	ENV_BUG_ON(!ctx);

	/* NULL would match the first free slot. */
	if (!type)
		return -1;

	env_rmutex_lock(&ctx->lock);
	for (int i = 0; i < ZUQ_VOLUME_TYPE_MAX; i++) {
		if (ctx->volume_type[i] == type) {
			id = i;
			break;
		}
	}
	env_rmutex_unlock(&ctx->lock);

	return id;
}

int zuq_ctx_volume_create(zuq_ctx_t ctx, zuq_volume_t *volume, struct zuq_volume_uuid *uuid,
                          uint8_t type_id)
{
	zuq_volume_type_t type;

	ENV_BUG_ON(!ctx);

	// The host's lookup is used on purpose of its narrower range: an id reserved for the engine
	// ends in the same error as an unregistered one.
	type = zuq_ctx_get_volume_type(ctx, type_id);
	if (!type)
		return zuq_ctx_err_inval;

	return zuq_volume_create(volume, type, uuid);
}
