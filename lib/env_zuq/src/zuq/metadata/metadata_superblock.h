/* The superblock: the persistent configuration record at byte 0 of the cache
 * device, with the metadata version, the shutdown status, the current copy of
 * the alternating segments and one CRC-32 per segment. */
#ifndef ZUQ_METADATA_SUPERBLOCK_H
#define ZUQ_METADATA_SUPERBLOCK_H

#include <stddef.h>

#include "metadata/metadata_common.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

#define CACHE_MAGIC_NUMBER 0x187E1CA6
#define METADATA_VERSION   0x140300

/* Opaque parameter blocks of the policies, indexed by policy type. */
#define CLEANING_POLICY_CONFIG_BYTES  256
#define CLEANING_POLICY_TYPE_MAX      4
#define PROMOTION_POLICY_CONFIG_BYTES 256
#define PROMOTION_POLICY_TYPE_MAX     2

/* Stored in one byte of the superblock. */
enum zuq_metadata_shutdown_status {
	zuq_metadata_dirty_shutdown = 0, /* written while a device is attached */
	zuq_metadata_clean_shutdown = 1, /* all metadata saved at stop */
	zuq_metadata_detached = 2,       /* the device was detached from a running cache */
};

/* Values of the superblock's dirty_flushed. */
#define DIRTY_FLUSHED     1
#define DIRTY_NOT_FLUSHED 0

/* The on-disk record, little-endian with natural alignment; the same bytes
 * are the in-memory record. Padding is part of the image and of its CRC. */
struct zuq_superblock_config {
	uint8_t clean_shutdown; /* enum zuq_metadata_shutdown_status */
	uint8_t dirty_flushed;  /* 1: no dirty data left at the last save */
	zuq_core_id_t curr_core_seq_no;
	uint32_t magic_number;
	uint32_t metadata_version;
	uint32_t flapping_idx; /* current copy of the alternating segments */
	zuq_cache_mode_t cache_mode;
	char name[ZUQ_CACHE_NAME_SIZE]; /* terminated inside the field */
	zuq_cache_line_t cachelines;
	uint32_t valid_parts_no;
	zuq_cache_line_size_t line_size;
	uint32_t core_count;
	/* Bit i is bit i % 8 of byte i / 8; the last word holds no core. */
	uint64_t valid_core_bitmap[(ZUQ_CORE_MAX / 64) + 1];
	bool cleaner_disabled;
	zuq_cleaning_t cleaning_policy_type;
	uint8_t cleaning[CLEANING_POLICY_TYPE_MAX][CLEANING_POLICY_CONFIG_BYTES];
	zuq_promotion_t promotion_policy_type;
	uint8_t promotion[PROMOTION_POLICY_TYPE_MAX][PROMOTION_POLICY_CONFIG_BYTES];
	/* [0]: CRC of the bytes before this array; [i]: CRC of segment i. */
	uint32_t checksum[metadata_segment_max];
};

/* Bytes covered by checksum[0]. */
#define ZUQ_SUPERBLOCK_CRC_BYTES offsetof(struct zuq_superblock_config, checksum)

static_assert(sizeof(struct zuq_superblock_config) == 2200);
static_assert(offsetof(struct zuq_superblock_config, clean_shutdown) == 0);
static_assert(offsetof(struct zuq_superblock_config, dirty_flushed) == 1);
static_assert(offsetof(struct zuq_superblock_config, curr_core_seq_no) == 2);
static_assert(offsetof(struct zuq_superblock_config, magic_number) == 4);
static_assert(offsetof(struct zuq_superblock_config, metadata_version) == 8);
static_assert(offsetof(struct zuq_superblock_config, flapping_idx) == 12);
static_assert(offsetof(struct zuq_superblock_config, cache_mode) == 16);
static_assert(sizeof(zuq_cache_mode_t) == 4);
static_assert(offsetof(struct zuq_superblock_config, name) == 20);
static_assert(offsetof(struct zuq_superblock_config, cachelines) == 52);
static_assert(offsetof(struct zuq_superblock_config, valid_parts_no) == 56);
static_assert(offsetof(struct zuq_superblock_config, line_size) == 64);
static_assert(offsetof(struct zuq_superblock_config, core_count) == 72);
static_assert(offsetof(struct zuq_superblock_config, valid_core_bitmap) == 80);
static_assert(sizeof(((struct zuq_superblock_config *)0)->valid_core_bitmap) == 520);
static_assert(offsetof(struct zuq_superblock_config, cleaner_disabled) == 600);
static_assert(sizeof(bool) == 1);
static_assert(offsetof(struct zuq_superblock_config, cleaning_policy_type) == 604);
static_assert(sizeof(zuq_cleaning_t) == 4);
static_assert(offsetof(struct zuq_superblock_config, cleaning) == 608);
static_assert(offsetof(struct zuq_superblock_config, promotion_policy_type) == 1632);
static_assert(sizeof(zuq_promotion_t) == 4);
static_assert(offsetof(struct zuq_superblock_config, promotion) == 1636);
static_assert(offsetof(struct zuq_superblock_config, checksum) == 2148);
static_assert(ZUQ_SUPERBLOCK_CRC_BYTES == 2148);

/* Segment 1: the first 4 bytes of its page. */
struct zuq_superblock_runtime {
	uint32_t cleaning_thread_access; /* owned by the ALRU policy */
};

static_assert(sizeof(struct zuq_superblock_runtime) == 4);
static_assert(offsetof(struct zuq_superblock_runtime, cleaning_thread_access) == 0);

struct zuq_metadata_segment;
struct zuq_metadata_raw;

/* Raw read of a volume's superblock page. */
struct zuq_metadata_read_sb_ctx;

typedef void (*zuq_metadata_read_sb_end_t)(struct zuq_metadata_read_sb_ctx *context);

struct zuq_metadata_read_sb_ctx {
	struct zuq_superblock_config superblock; /* all zeros after a failed read */
	zuq_metadata_read_sb_end_t cmpl;
	zuq_ctx_t ctx;
	void *priv1;
	void *priv2;
	int error; /* the read's result: look at it first */
};

/* What a full validation of a cache volume's superblock reports. */
struct zuq_metadata_load_properties {
	enum zuq_metadata_shutdown_status shutdown_status;
	uint8_t dirty_flushed;
	zuq_cache_mode_t cache_mode;
	zuq_cache_line_size_t line_size;
	char *cache_name; /* valid only during the completion; terminated */
	bool cleaner_disabled;
};

typedef void (*zuq_metadata_load_properties_end_t)(void *priv, int error,
                                                   struct zuq_metadata_load_properties *properties);

/* Starts the read of page 0 of volume. 0: cmpl will be called with the read
 * context, which is freed after cmpl returns; else no call follows. */
int zuq_metadata_read_sb(zuq_ctx_t ctx, zuq_volume_t volume, zuq_metadata_read_sb_end_t cmpl,
                         void *priv1, void *priv2);

/* 0 or the error of the first check that fails, logged without a cache
 * prefix on ctx's logger. */
int zuq_metadata_validate_superblock(zuq_ctx_t ctx, struct zuq_superblock_config *superblock);

/* volume belongs to a cache object, whose context is used. */
void zuq_metadata_load_properties(zuq_volume_t volume, zuq_metadata_load_properties_end_t cmpl,
                                  void *priv);

/* Load the superblock and the configuration segments; on failure the fixed
 * segments are as before the call and the metadata error is latched. */
void zuq_metadata_load_superblock(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);
void zuq_metadata_load_superblock_recovery(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);

/* Writes the configuration segments into their next copies, then the
 * superblock naming them. */
void zuq_metadata_flush_superblock(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);

void zuq_metadata_set_shutdown_status(zuq_cache_t cache,
                                      enum zuq_metadata_shutdown_status shutdown_status,
                                      zuq_metadata_end_t cmpl, void *priv);

/* Zeroes the superblock segment's whole area on the device; memory stays. */
void zuq_metadata_zero_superblock(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *context);

/* The superblock object behind segment 0; *self gets its segment. */
int zuq_metadata_superblock_init(struct zuq_metadata_segment **self, zuq_cache_t cache,
                                 struct zuq_metadata_raw *raw);
void zuq_metadata_superblock_destroy(zuq_cache_t cache, struct zuq_metadata_segment *self);

uint32_t zuq_metadata_superblock_get_checksum(struct zuq_metadata_segment *self,
                                              enum zuq_metadata_segment_id segment);
void zuq_metadata_superblock_set_checksum(struct zuq_metadata_segment *self,
                                          enum zuq_metadata_segment_id segment, uint32_t csum);
unsigned zuq_metadata_superblock_get_flapping_idx(struct zuq_metadata_segment *self);
unsigned zuq_metadata_superblock_get_next_flapping_idx(struct zuq_metadata_segment *self);
bool zuq_metadata_superblock_get_clean_shutdown(struct zuq_metadata_segment *self);

#endif /* ZUQ_METADATA_SUPERBLOCK_H */
