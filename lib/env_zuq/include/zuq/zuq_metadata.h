/* Metadata probe: tells whether a volume holds the metadata of a cache, and
 * what the cache's superblock says, without loading anything. And the
 * per-sector records of an atomic cache device, which its volume type builds
 * for the sectors it writes. */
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

/* The metadata of one 512-byte sector of an atomic cache device, stored
 * beside it: one little-endian 64-bit word, bit 0 first. An all-zero word
 * names no data: sequence numbers start at 1. */
struct zuq_atomic_metadata {
	uint64_t core_line : 46;   /* bits 0-45, the low bits of the core line */
	uint64_t core_seq_no : 16; /* bits 46-61, the owning core's sequence number */
	uint64_t valid : 1;        /* bit 62 */
	uint64_t dirty : 1;        /* bit 63 */
} __attribute__((packed));

/* The record of the sector at byte addr of the cache device, from the
 * metadata in memory. An address in the metadata area, past the last cache
 * line, or of a line that holds no core gives an all-zero record. 0, or
 * -ZUQ_ERR_INVAL for an address above the device's length or a cache
 * without a device. A NULL cache or entry is a fatal error. */
int zuq_metadata_get_atomic_entry(zuq_cache_t cache, uint64_t addr,
                                  struct zuq_atomic_metadata *entry);

/* Sectors of addr's cache line before addr when none of them is valid,
 * else 0; 0 too for an address that starts a line or lies outside the cache
 * lines. -ZUQ_ERR_CACHE_STANDBY on a standby cache. */
int zuq_metadata_check_invalid_before(zuq_cache_t cache, uint64_t addr);

/* The same for the sectors after addr + bytes up to the end of its line. */
int zuq_metadata_check_invalid_after(zuq_cache_t cache, uint64_t addr, uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_METADATA_H */
