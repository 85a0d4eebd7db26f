/* Engine side of the context: the object, the registry of volume types for
 * the engine's own ids, and the forwarding helpers to the host's data and
 * cleaner operations. */
#ifndef ZUQ_CTX_PRIV_H
#define ZUQ_CTX_PRIV_H

#include "zuq/zuq_ctx.h"
#include "zuq_env.h"
#include "zuq_logger_priv.h"
#include "zuq_volume_priv.h"

struct zuq_mio_buffers;

struct zuq_ctx {
	/* The registry, indexed by volume type id; NULL is a free slot. */
	struct zuq_volume_type *volume_type[ZUQ_VOLUME_TYPE_MAX];
	/* Guards the registry, the caches and the core pool. */
	env_rmutex lock;
	struct zuq_logger logger;
	const struct zuq_ctx_ops *ops; /* inside cfg */
	struct {
		struct env_mpool *req;               /* request size classes */
		struct env_mpool *mio;               /* metadata-I/O batches */
		struct zuq_mio_buffers *mio_buffers; /* their page buffers, kept */
	} resources;
	struct list_head caches;
	struct {
		struct list_head core_pool_head;
		int core_pool_count;
	} core_pool;
	const struct zuq_ctx_config *cfg;
	env_atomic ref_count;
};

void zuq_ctx_get(zuq_ctx_t ctx);

/* Any id 0 .. 10; -22 on every refusal. */
int zuq_ctx_register_volume_type_internal(zuq_ctx_t ctx, uint8_t type_id,
                                          const struct zuq_volume_properties *properties,
                                          const struct zuq_volume_extended *extended);

void zuq_ctx_unregister_volume_type_internal(zuq_ctx_t ctx, uint8_t type_id);

/* Every id 0 .. 10, ascending. */
void zuq_ctx_unregister_volume_types(zuq_ctx_t ctx);

/* Any id 0 .. 10. */
zuq_volume_type_t zuq_ctx_get_volume_type_internal(zuq_ctx_t ctx, uint8_t type_id);

/* The registry id of type, -1 when it is not registered here. */
int zuq_ctx_get_volume_type_id(zuq_ctx_t ctx, zuq_volume_type_t type);

/* Host data operations, checked when the context was created. */

static inline ctx_data_t *ctx_data_alloc(zuq_ctx_t ctx, uint32_t pages)
{
	return ctx->ops->data.alloc(pages);
}

static inline void ctx_data_free(zuq_ctx_t ctx, ctx_data_t *data)
{
	ctx->ops->data.free(data);
}

static inline int ctx_data_mlock(zuq_ctx_t ctx, ctx_data_t *data)
{
	return ctx->ops->data.mlock(data);
}

static inline void ctx_data_munlock(zuq_ctx_t ctx, ctx_data_t *data)
{
	ctx->ops->data.munlock(data);
}

static inline uint32_t ctx_data_rd(zuq_ctx_t ctx, void *dst, ctx_data_t *src, uint32_t size)
{
	return ctx->ops->data.read(dst, src, size);
}

static inline uint32_t ctx_data_wr(zuq_ctx_t ctx, ctx_data_t *dst, const void *src, uint32_t size)
{
	return ctx->ops->data.write(dst, src, size);
}

static inline uint32_t ctx_data_zero(zuq_ctx_t ctx, ctx_data_t *dst, uint32_t size)
{
	return ctx->ops->data.zero(dst, size);
}

static inline uint32_t ctx_data_seek(zuq_ctx_t ctx, ctx_data_t *dst, ctx_data_seek_t seek,
                                     uint32_t size)
{
	return ctx->ops->data.seek(dst, seek, size);
}

static inline uint64_t ctx_data_cpy(zuq_ctx_t ctx, ctx_data_t *dst, ctx_data_t *src, uint64_t to,
                                    uint64_t from, uint64_t bytes)
{
	return ctx->ops->data.copy(dst, src, to, from, bytes);
}

static inline void ctx_data_secure_erase(zuq_ctx_t ctx, ctx_data_t *dst)
{
	ctx->ops->data.secure_erase(dst);
}

/* The checked forms: a short transfer is a broken invariant. */

static inline void ctx_data_rd_check(zuq_ctx_t ctx, void *dst, ctx_data_t *src, uint32_t size)
{
	uint32_t done = ctx_data_rd(ctx, dst, src, size);

	ENV_BUG_ON(done != size);
}

static inline void ctx_data_wr_check(zuq_ctx_t ctx, ctx_data_t *dst, const void *src, uint32_t size)
{
	uint32_t done = ctx_data_wr(ctx, dst, src, size);

	ENV_BUG_ON(done != size);
}

static inline void ctx_data_zero_check(zuq_ctx_t ctx, ctx_data_t *dst, uint32_t size)
{
	uint32_t done = ctx_data_zero(ctx, dst, size);

	ENV_BUG_ON(done != size);
}

static inline void ctx_data_seek_check(zuq_ctx_t ctx, ctx_data_t *dst, ctx_data_seek_t seek,
                                       uint32_t size)
{
	uint32_t done = ctx_data_seek(ctx, dst, seek, size);

	ENV_BUG_ON(done != size);
}

/* Host cleaner operations. */

static inline int ctx_cleaner_init(zuq_ctx_t ctx, zuq_cleaner_t cleaner)
{
	return ctx->ops->cleaner.init(cleaner);
}

static inline void ctx_cleaner_kick(zuq_ctx_t ctx, zuq_cleaner_t cleaner)
{
	ctx->ops->cleaner.kick(cleaner);
}

static inline void ctx_cleaner_stop(zuq_ctx_t ctx, zuq_cleaner_t cleaner)
{
	ctx->ops->cleaner.stop(cleaner);
}

#endif /* ZUQ_CTX_PRIV_H */
