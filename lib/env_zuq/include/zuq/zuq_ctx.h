/* The engine context: created by the host from its callback tables; owns the
 * registry of volume types, the logger, the request pools, the caches and
 * the core pool. */
#ifndef ZUQ_CTX_H
#define ZUQ_CTX_H

#include "zuq_logger.h"
#include "zuq_types.h"
#include "zuq_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Volume type ids: 0 .. 7 for the host's types, then the engine's own. */
#define ZUQ_VOLUME_TYPE_CNT_USER 8
#define ZUQ_VOLUME_TYPE_MAX_USER ZUQ_VOLUME_TYPE_CNT_USER
#define ZUQ_VOLUME_TYPE_CNT_PRIV 3
#define ZUQ_VOLUME_TYPE_MAX      (ZUQ_VOLUME_TYPE_CNT_USER + ZUQ_VOLUME_TYPE_CNT_PRIV)

#define ZUQ_VOLUME_TYPE_CORE                  8  /* "ZUQ_Core": core front volumes */
#define ZUQ_VOLUME_TYPE_CACHE                 9  /* "ZUQ_Cache": cache front volumes */
#define ZUQ_VOLUME_TYPE_COMPOSITE             10 /* "ZUQ Composite" */
#define ZUQ_VOLUME_TYPE_COMPOSITE_PLACEHOLDER ZUQ_VOLUME_TYPE_COMPOSITE

/* Origin of ctx_data_seek. */
typedef enum {
	ctx_data_seek_begin = 0,   /* from the beginning of the buffer */
	ctx_data_seek_current = 1, /* from the current position */
} ctx_data_seek_t;

/* The host's data buffers. A buffer is whole 4096-byte pages with a current
 * byte position, which read, write and zero advance. All ten are required. */
struct zuq_data_ops {
	/* A buffer of pages * 4096 bytes at position 0, or NULL. */
	ctx_data_t *(*alloc)(uint32_t pages);
	void (*free)(ctx_data_t *data);
	/* Pins the memory; nonzero fails the caller's allocation. */
	int (*mlock)(ctx_data_t *data);
	void (*munlock)(ctx_data_t *data);
	/* Buffer to memory at the position; returns the bytes copied. */
	uint32_t (*read)(void *dst, ctx_data_t *src, uint32_t size);
	/* Memory to buffer at the position; returns the bytes copied. */
	uint32_t (*write)(ctx_data_t *dst, const void *src, uint32_t size);
	/* Zeroes at the position; returns the bytes zeroed. */
	uint32_t (*zero)(ctx_data_t *dst, uint32_t size);
	/* Sets or advances the position; returns the bytes moved. */
	uint32_t (*seek)(ctx_data_t *dst, ctx_data_seek_t seek, uint32_t size);
	/* Copies bytes between explicit offsets; returns the bytes copied. */
	uint64_t (*copy)(ctx_data_t *dst, ctx_data_t *src, uint64_t to, uint64_t from,
	                 uint64_t bytes);
	/* Overwrites the whole contents (buffers that held user data). */
	void (*secure_erase)(ctx_data_t *dst);
};

/* The host's cleaner driver. All three are required. */
struct zuq_cleaner_ops {
	/* The cache's cleaner starts; nonzero fails that step. */
	int (*init)(zuq_cleaner_t cleaner);
	/* The engine wants a run soon. */
	void (*kick)(zuq_cleaner_t cleaner);
	/* The cache's cleaner stops. */
	void (*stop)(zuq_cleaner_t cleaner);
};

struct zuq_ctx_ops {
	struct zuq_data_ops data;
	struct zuq_cleaner_ops cleaner;
	struct zuq_logger_ops logger;
};

/* The context keeps pointers into this record: it stays alive and unchanged
 * until the context is freed. */
struct zuq_ctx_config {
	const char *name;
	struct zuq_ctx_ops ops;
	void *logger_priv;
};

/* 0 and *ctx set; -12 without memory; otherwise the failing step's result. */
int zuq_ctx_create(zuq_ctx_t *ctx, const struct zuq_ctx_config *cfg);

/* Drops a reference; the last one tears the context down. */
void zuq_ctx_put(zuq_ctx_t ctx);

/* Host volume types, ids 0 .. 7; -22 on every refusal. */
int zuq_ctx_register_volume_type(zuq_ctx_t ctx, uint8_t type_id,
                                 const struct zuq_volume_properties *properties);

/* Ids 0 .. 10; a larger id is ignored. */
void zuq_ctx_unregister_volume_type(zuq_ctx_t ctx, uint8_t type_id);

/* Host ids only: NULL for an id above 7 or a free slot. */
zuq_volume_type_t zuq_ctx_get_volume_type(zuq_ctx_t ctx, uint8_t type_id);

/* A volume of host type type_id with its own copy of uuid; -22 when the id
 * has no type. */
int zuq_ctx_volume_create(zuq_ctx_t ctx, zuq_volume_t *volume, struct zuq_volume_uuid *uuid,
                          uint8_t type_id);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CTX_H */
