/* The cache object: everything one cache instance owns or points to. */
#ifndef ZUQ_CACHE_PRIV_H
#define ZUQ_CACHE_PRIV_H

#include "cleaning/cleaning.h"
#include "metadata/metadata_structs.h"
#include "promotion/promotion.h"
#include "utils/utils_async_lock.h"
#include "utils/utils_list.h"
#include "utils/utils_refcnt.h"
#include "utils/utils_refcnt_split.h"
#include "utils/utils_replacing.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_cfg.h"
#include "zuq_core_priv.h"
#include "zuq_env.h"
#include "zuq_volume_priv.h"

struct zuq_superblock_config;
struct zuq_superblock_runtime;
struct zuq_alock;
struct zuq_pipeline;

#define ZUQ_CACHE_FALLBACK_PT_MAX_ERROR_THRESHOLD 1000000

/* The part of a cache that exists while a cache device is attached. */
struct zuq_cache_device {
	struct zuq_volume front_volume; /* "ZUQ_Cache" */
	struct zuq_volume volume;
	uint32_t hash_table_entries;
	uint32_t collision_table_entries; /* cache lines */
	int metadata_error;               /* -1 once a metadata error was reported */
	uint64_t metadata_offset;         /* where cache data begins, bytes */
	struct {
		struct zuq_alock *cache_line;
	} concurrency;
	struct zuq_superblock_runtime *runtime_meta;
};

struct zuq_cache {
	char name[ZUQ_CACHE_NAME_SIZE]; /* terminated only when shorter */
	zuq_ctx_t owner;

	struct list_head list;     /* in the context's caches */
	unsigned long cache_state; /* enum zuq_cache_state bits, atomic bit ops */

	struct zuq_superblock_config *conf_meta;
	struct zuq_cache_device *device; /* NULL while detached */

	struct zuq_lst user_part_list;
	/* IO classes 0 .. 32, and the list head. */
	struct zuq_user_part user_parts[ZUQ_USER_IO_CLASS_MAX + 1];
	struct zuq_part free; /* PARTITION_FREELIST */

	uint32_t fallback_pt_error_threshold; /* 0: off */
	zuq_queue_t mngt_queue;

	struct zuq_metadata metadata __attribute__((aligned(64)));

	struct {
		/* The last put frees the cache. */
		struct zuq_refcnt cache __attribute__((aligned(64)));
		/* Writes that may leave lines dirty, in flight. */
		struct zuq_refcnt_split dirty __attribute__((aligned(64)));
		/* Requests that use the attached metadata, in flight. */
		struct zuq_refcnt_split metadata __attribute__((aligned(64)));
	} refcnt __attribute__((aligned(64)));

	struct {
		env_allocator *allocator;
		struct zuq_alock *concurrency;
	} standby;

	struct zuq_core core[ZUQ_CORE_MAX] __attribute__((aligned(64)));

	struct zuq_pipeline *stop_pipeline;

	env_atomic fallback_pt_error_counter;
	env_atomic pending_read_misses_list_blocked;
	env_atomic pending_read_misses_list_count;
	struct zuq_replacing replacing;
	env_atomic flush_in_progress;
	/* A try-lock by compare-and-swap, 1 while a flush or purge runs: it is
	 * held across queue hops and released on whichever thread runs the
	 * finish, which a mutex does not allow. */
	env_atomic flush_mutex;

	struct zuq_cleaner cleaner __attribute__((aligned(64)));

	/* Every queue of the cache, the management queue too. Changed at queue
	 * creation and last put while others walk it: under io_queues_lock,
	 * recursive so that a walk may drop a queue. */
	struct list_head io_queues;
	env_rmutex io_queues_lock;

	zuq_promotion_policy_t promotion_policy;

	struct {
		uint32_t max_queue_size;
		uint32_t queue_unblock_size;
	} backfill;

	void *priv;

	int flushing_interrupted;
	uint16_t zuq_core_inactive_count;
	bool pt_unaligned_io;
	bool use_submit_io_fast;

	struct zuq_async_lock lock __attribute__((aligned(64))); /* management lock */

	env_atomic last_access_ms; /* last host push to one of its queues */
} __attribute__((aligned(64)));

static_assert(offsetof(struct zuq_cache, list) % 64 == 0);
static_assert(offsetof(struct zuq_cache, metadata) % 64 == 0);
static_assert(offsetof(struct zuq_cache, refcnt.dirty) % 64 == 0);
static_assert(offsetof(struct zuq_cache, refcnt.metadata) % 64 == 0);
static_assert(offsetof(struct zuq_cache, core) % 64 == 0);
static_assert(offsetof(struct zuq_cache, cleaner) % 64 == 0);
static_assert(offsetof(struct zuq_cache, io_queues) % 64 == 0);
static_assert(offsetof(struct zuq_cache, lock) % 64 == 0);

/* The cache's queue list and its lock; start initialises them, the last
 * put destroys the lock. */
int zuq_cache_io_queues_init(zuq_cache_t cache);

static inline void zuq_cache_io_queues_lock(zuq_cache_t cache)
{
	env_rmutex_lock(&cache->io_queues_lock);
}

static inline void zuq_cache_io_queues_unlock(zuq_cache_t cache)
{
	env_rmutex_unlock(&cache->io_queues_lock);
}

/* Under zuq_cache_io_queues_lock. */
#define for_each_io_queue(cache, queue) list_for_each_entry(queue, &(cache)->io_queues, list)

/* Every slot, id ascending. */
#define for_each_core_all(cache, iter, id)                                                         \
	for (id = 0, iter = &(cache)->core[0]; id < ZUQ_CORE_MAX; id++, iter = &(cache)->core[id])

/* Slots holding a core of this cache. */
#define for_each_core(cache, iter, id)                                                             \
	for_each_core_all(cache, iter, id) if (!(iter)->added) {}                                  \
	else

/* Slots whose stored configuration describes a core. */
#define for_each_core_metadata(cache, iter, id)                                                    \
	for_each_core_all(cache, iter, id) if (!(iter)->conf_meta->valid) {}                       \
	else

/* 0, or 1 with neither copy of the name changed when src is NULL or
 * src_size is 0. */
int zuq_cache_set_name(zuq_cache_t cache, const char *src, size_t src_size);

/* NULL above ZUQ_CORE_ID_MAX; the slot may hold no core. */
zuq_core_t zuq_cache_get_core(zuq_cache_t cache, zuq_core_id_t core_id);

/* Cached lines of the added cores. */
uint64_t zuq_get_cache_occupancy(zuq_cache_t cache);

static inline bool zuq_cache_is_state(zuq_cache_t cache, enum zuq_cache_state state)
{
	return env_bit_test(state, &cache->cache_state);
}

#endif /* ZUQ_CACHE_PRIV_H */
