/* The collision table and the hash chains: which core line each cache line
 * holds, and the per-bucket chains through which a core line is found. */
#ifndef ZUQ_METADATA_COLLISION_H
#define ZUQ_METADATA_COLLISION_H

#include <stddef.h>

#include "zuq/zuq_types.h"
#include "zuq_cache_priv.h"

typedef unsigned __int128 u128;

/* Collision record header; the line's valid and dirty sector maps follow it
 * directly, each as wide as the line has sectors. Stored byte for byte. */
struct zuq_metadata_map {
	uint64_t core_line;
	uint16_t core_id; /* ZUQ_CORE_ID_INVALID: the line maps nothing */
} __attribute__((packed));

static_assert(sizeof(struct zuq_metadata_map) == 10);
static_assert(offsetof(struct zuq_metadata_map, core_line) == 0);
static_assert(offsetof(struct zuq_metadata_map, core_id) == 8);

/* Whole collision records, one overlay per line size. */
#define ZUQ_METADATA_MAP_OVERLAY(width)                                                            \
	struct zuq_metadata_map_##width {                                                          \
		struct zuq_metadata_map map;                                                       \
		width valid;                                                                       \
		width dirty;                                                                       \
	} __attribute__((packed))

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

ZUQ_METADATA_MAP_OVERLAY(u8);
ZUQ_METADATA_MAP_OVERLAY(u16);
ZUQ_METADATA_MAP_OVERLAY(u32);
ZUQ_METADATA_MAP_OVERLAY(u64);
ZUQ_METADATA_MAP_OVERLAY(u128);

#undef ZUQ_METADATA_MAP_OVERLAY

static_assert(sizeof(struct zuq_metadata_map_u8) == 12);
static_assert(offsetof(struct zuq_metadata_map_u8, valid) == 10);
static_assert(offsetof(struct zuq_metadata_map_u8, dirty) == 11);
static_assert(sizeof(struct zuq_metadata_map_u16) == 14);
static_assert(offsetof(struct zuq_metadata_map_u16, valid) == 10);
static_assert(offsetof(struct zuq_metadata_map_u16, dirty) == 12);
static_assert(sizeof(struct zuq_metadata_map_u32) == 18);
static_assert(offsetof(struct zuq_metadata_map_u32, valid) == 10);
static_assert(offsetof(struct zuq_metadata_map_u32, dirty) == 14);
static_assert(sizeof(struct zuq_metadata_map_u64) == 26);
static_assert(offsetof(struct zuq_metadata_map_u64, valid) == 10);
static_assert(offsetof(struct zuq_metadata_map_u64, dirty) == 18);
static_assert(sizeof(struct zuq_metadata_map_u128) == 42);
static_assert(offsetof(struct zuq_metadata_map_u128, valid) == 10);
static_assert(offsetof(struct zuq_metadata_map_u128, dirty) == 26);

/* List-info record: the line's links in its bucket chain and its partition. */
struct zuq_metadata_list_info {
	zuq_cache_line_t prev_col; /* the end marker at the head */
	zuq_cache_line_t next_col; /* the end marker at the tail */
	zuq_part_id_t partition_id : 8;
} __attribute__((packed));

static_assert(sizeof(struct zuq_metadata_list_info) == 9);
static_assert(offsetof(struct zuq_metadata_list_info, prev_col) == 0);
static_assert(offsetof(struct zuq_metadata_list_info, next_col) == 4);

/* The number of cache lines; as a line index it means no line. */
static inline zuq_cache_line_t zuq_metadata_collision_table_entries(zuq_cache_t cache)
{
	return cache->device->collision_table_entries;
}

/* The bucket of a core line: (core_line + core_id * (B / 32) mod 2^32) mod B,
 * B the bucket count. Stored chain heads depend on it: never change it. */
zuq_cache_line_t zuq_metadata_hash_func(zuq_cache_t cache, uint64_t core_line,
                                        zuq_core_id_t core_id);

/* Asks for what adding a mapping to a bucket will touch, the bucket's head
 * and lock, so that a walk over many lines can have them come in while it
 * works on earlier ones. Only a hint. */
void zuq_metadata_prefetch_bucket(zuq_cache_t cache, zuq_cache_line_t bucket);

/* Head of a bucket's chain; the end marker when it is empty. */
zuq_cache_line_t zuq_metadata_get_hash(zuq_cache_t cache, zuq_cache_line_t index);
void zuq_metadata_set_hash(zuq_cache_t cache, zuq_cache_line_t index, zuq_cache_line_t line);

/* Either output may be NULL, not both. */
void zuq_metadata_get_collision_info(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t *next, zuq_cache_line_t *prev);

static inline zuq_cache_line_t zuq_metadata_get_collision_next(zuq_cache_t cache,
                                                               zuq_cache_line_t line)
{
	zuq_cache_line_t next;

	zuq_metadata_get_collision_info(cache, line, &next, NULL);
	return next;
}

void zuq_metadata_set_collision_info(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t next, zuq_cache_line_t prev);
void zuq_metadata_set_collision_next(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t next);
void zuq_metadata_set_collision_prev(zuq_cache_t cache, zuq_cache_line_t line,
                                     zuq_cache_line_t prev);

/* Records the mapping and puts line at the head of bucket's chain; the
 * caller holds the bucket for writing and hashed the same pair. */
void zuq_metadata_add_to_collision(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t core_line,
                                   zuq_cache_line_t bucket, zuq_cache_line_t line);

/* Unlinks line and marks it as mapping nothing; its sector maps and
 * partition stay. part_id is not consulted. */
void zuq_metadata_remove_from_collision(zuq_cache_t cache, zuq_cache_line_t line,
                                        zuq_part_id_t part_id);

/* Shared hold of the collision page holding line, around every change of the
 * line's collision record or sector maps. */
void zuq_metadata_start_collision_shared_access(zuq_cache_t cache, zuq_cache_line_t line);
void zuq_metadata_end_collision_shared_access(zuq_cache_t cache, zuq_cache_line_t line);

#endif /* ZUQ_METADATA_COLLISION_H */
