/* Metadata probe: tells whether a volume holds the metadata of a cache, and
 * what the cache's superblock says, without loading anything. */
#ifndef ZUQ_METADATA_H
#define ZUQ_METADATA_H

#include "zuq_cfg.h"
#include "zuq_def.h"
#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a probe found. cache_name always holds a terminator. */
struct zuq_metadata_probe_status {
	bool clean_shutdown; /* the last stop saved all metadata */
	bool cache_dirty;    /* dirty data was left in the cache */
	zuq_cache_line_size_t cache_line_size;
	zuq_cache_mode_t cache_mode;
	char cache_name[ZUQ_CACHE_NAME_SIZE];
};

/* status is valid only during the call; NULL unless error is 0 or
 * -ZUQ_ERR_METADATA_VER (then only clean_shutdown and cache_dirty hold). */
typedef void (*zuq_metadata_probe_end_t)(void *priv, int error,
                                         struct zuq_metadata_probe_status *status);

/* Reads the first page of volume, which must be open. cmpl is called exactly
 * once: 0 for a cache's superblock, -ZUQ_ERR_NO_METADATA for none,
 * -ZUQ_ERR_METADATA_VER for another metadata version, -ZUQ_ERR_INVAL for a
 * status the probe does not accept, or the read's own error. */
void zuq_metadata_probe(zuq_ctx_t ctx, zuq_volume_t volume, zuq_metadata_probe_end_t cmpl,
                        void *priv);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_METADATA_H */
