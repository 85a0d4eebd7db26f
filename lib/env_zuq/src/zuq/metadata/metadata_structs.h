/* The metadata handle of a cache and its metadata lock set. */
#ifndef METADATA_STRUCTS_H
#define METADATA_STRUCTS_H

#include "concurrency/zuq_rwsem_split.h"
#include "zuq_env.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

#define ZUQ_METADATA_GLOBAL_LOCK_IDX_BITS 2
#define ZUQ_NUM_GLOBAL_META_LOCKS         (1 << ZUQ_METADATA_GLOBAL_LOCK_IDX_BITS)
#define ZUQ_NUM_LRU_LISTS                 32

/* One global shard on 64-byte blocks of its own: every host I/O takes one
 * for read, so its readers are counted per slot. */
struct zuq_metadata_global_lock {
	struct zuq_rwsem_split sem;
} __attribute__((aligned(64)));

/* One LRU-list lock on a 64-byte block of its own: hits on lines of
 * neighbouring lists move them under different locks. */
struct zuq_metadata_lru_lock {
	env_rwlock lock;
} __attribute__((aligned(64)));

struct zuq_metadata_lock {
	struct zuq_metadata_global_lock global[ZUQ_NUM_GLOBAL_META_LOCKS];
	struct zuq_metadata_lru_lock lru[ZUQ_NUM_LRU_LISTS];
	env_spinlock partition[ZUQ_USER_IO_CLASS_MAX];
	/* Present while a cache device is attached; the counts are non-zero
	 * exactly while the arrays are there (fully initialised but for
	 * hash_uncleared). */
	env_rwsem *hash;
	env_rwsem *collision_pages;
	/* The bucket locks wait for their set-up in parts. */
	bool hash_uncleared;
	zuq_cache_t cache;
	uint32_t num_hash_entries;
	uint32_t num_collision_pages;
};

struct zuq_metadata {
	void *priv; /* the control block; NULL outside init .. deinit */
	zuq_cache_line_size_t line_size;
	bool is_volatile;
	struct zuq_metadata_lock lock;
};

#endif /* METADATA_STRUCTS_H */
