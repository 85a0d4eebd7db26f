/* User partitions: one per IO class. Each has its stored configuration in
 * the metadata and a run-time record in the cache. */
#ifndef UTILS_USER_PART_H
#define UTILS_USER_PART_H

#include <atomic>

#include "utils/utils_list.h"
#include "zuq_lru.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_def.h"
#include "zuq_env.h"

#define ZUQ_IO_CLASS_INVALID ZUQ_USER_IO_CLASS_MAX
#define PARTITION_DEFAULT    0
#define PARTITION_FREELIST   (ZUQ_USER_IO_CLASS_MAX + 1)
#define ZUQ_NUM_PARTITIONS   (PARTITION_FREELIST + 1)

#define PARTITION_SIZE_MIN 0
#define PARTITION_SIZE_MAX 100

#define ZUQ_IO_CLASS_PRIO_HIGHEST 0
#define ZUQ_IO_CLASS_PRIO_LOWEST  255
#define ZUQ_IO_CLASS_PRIO_DEFAULT ZUQ_IO_CLASS_PRIO_LOWEST
#define ZUQ_IO_CLASS_PRIO_PINNED  -1

struct cleaning_policy;

/* Stored in the partition-configuration segment, one per slot. */
struct zuq_user_part_config {
	char name[ZUQ_IO_CLASS_NAME_MAX]; /* terminated */
	uint32_t min_size;                /* percent of the cache's lines */
	uint32_t max_size;                /* percent; 0 disables the class */
	struct zuq_user_part_flags {
		uint8_t valid : 1;
		uint8_t added : 1;
		uint8_t eviction : 1;
	} flags;
	int16_t priority;
	zuq_cache_mode_t cache_mode; /* not one of the six: the cache's mode */
};

static_assert(sizeof(struct zuq_user_part_config) == 1040);
static_assert(offsetof(struct zuq_user_part_config, name) == 0);
static_assert(offsetof(struct zuq_user_part_config, min_size) == 1024);
static_assert(offsetof(struct zuq_user_part_config, max_size) == 1028);
static_assert(offsetof(struct zuq_user_part_config, flags) == 1032);
static_assert(sizeof(((struct zuq_user_part_config *)0)->flags) == 1);
static_assert(offsetof(struct zuq_user_part_config, priority) == 1034);
static_assert(offsetof(struct zuq_user_part_config, cache_mode) == 1036);
static_assert(sizeof(zuq_cache_mode_t) == 4);

struct zuq_user_part {
	struct zuq_user_part_config *config;
	struct cleaning_policy *clean_pol;
	struct zuq_part part;
	struct zuq_part_cleaning_ctx cleaning;
	struct zuq_lst_entry lst_valid;
};

/* The operations below read the records without a lock: configuration
 * changes and sorts run under exclusive metadata access or before the cache
 * serves I/O. Those that need the cache object are out of line, since the
 * cache embeds these records. */

/* Host requests read the scalars of a record while a configuration change
 * may write them: each is read and written whole, so a racing request sees
 * the old setting or the new one. */
template <typename T> static inline T zuq_part_cfg_get(const T &field)
{
	return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <typename T> static inline void zuq_part_cfg_set(T &field, T value)
{
	std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

/* The stored mode may be any 32-bit value: it is read as an integer, not as
 * the enumeration. */
static inline int32_t zuq_part_cfg_get_mode(const struct zuq_user_part_config *config)
{
	static_assert(sizeof(config->cache_mode) == sizeof(int32_t));
	return __atomic_load_n(reinterpret_cast<const int32_t *>(&config->cache_mode),
	                       __ATOMIC_RELAXED);
}

static inline void zuq_part_cfg_set_mode(struct zuq_user_part_config *config, zuq_cache_mode_t mode)
{
	__atomic_store_n(reinterpret_cast<int32_t *>(&config->cache_mode), (int32_t)mode,
	                 __ATOMIC_RELAXED);
}

/* One record over another, the scalars whole. */
void zuq_user_part_config_copy(struct zuq_user_part_config *dst,
                               const struct zuq_user_part_config *src);

static inline bool zuq_user_part_is_valid(struct zuq_user_part *user_part)
{
	return zuq_part_cfg_get(user_part->config->flags).valid;
}

static inline bool zuq_user_part_is_added(struct zuq_user_part *user_part)
{
	return zuq_part_cfg_get(user_part->config->flags).added;
}

/* No re-sort: the list keeps its order until the next sort. */
static inline void zuq_user_part_set_prio(struct zuq_cache *cache, struct zuq_user_part *user_part,
                                          int16_t prio)
{
	(void)cache;
	if (zuq_part_cfg_get(user_part->config->priority) != prio)
		zuq_part_cfg_set(user_part->config->priority, prio);
}

static inline bool zuq_user_part_is_prio_valid(int64_t prio)
{
	return prio >= ZUQ_IO_CLASS_PRIO_PINNED && prio <= ZUQ_IO_CLASS_PRIO_LOWEST;
}

/* A max size of 0 keeps the class out of the cache. */
static inline bool zuq_user_part_is_enabled(struct zuq_user_part *user_part)
{
	return zuq_part_cfg_get(user_part->config->max_size) != 0;
}

static inline uint32_t zuq_part_get_occupancy(struct zuq_part *part)
{
	return env_atomic_read(&part->runtime->curr_size);
}

/* Printable ASCII without comma and double quote, at most 1023 characters;
 * the empty name passes. */
bool zuq_user_part_is_name_valid(const char *name);

/* The class itself when it is below ZUQ_USER_IO_CLASS_MAX and valid, else
 * PARTITION_DEFAULT. */
zuq_part_id_t zuq_user_part_class2id(struct zuq_cache *cache, uint64_t class_id);

/* zuq_cache_mode_none above the last class. */
zuq_cache_mode_t zuq_user_part_get_cache_mode(struct zuq_cache *cache, zuq_part_id_t part_id);

/* The configured shares in lines: the minimum rounded down, the maximum
 * rounded up. */
uint32_t zuq_user_part_get_min_size(struct zuq_cache *cache, struct zuq_user_part *user_part);
uint32_t zuq_user_part_get_max_size(struct zuq_cache *cache, struct zuq_user_part *user_part);

/* Lines held beyond the maximum, 0 when within it. */
uint32_t zuq_user_part_overflow_size(struct zuq_cache *cache, struct zuq_user_part *user_part);

struct zuq_request;

/* Whether the request's partition can take the request's unmapped lines and
 * those it moves in from other partitions without exceeding its maximum. */
bool zuq_user_part_has_space(struct zuq_request *req);

/* Moves the request's hit lines flagged for it into the request's
 * partition: their LRU lists, partition sizes, cleaning-policy tracking and
 * the core's per-partition counters. The caller holds the request's hash
 * buckets for writing. */
void zuq_user_part_move(struct zuq_request *req);

/* Empty partition list with slot ZUQ_IO_CLASS_INVALID as its head; every
 * slot, the free partition's excepted, gets its id. */
void zuq_user_part_init(struct zuq_cache *cache);

/* Invalidating a class resets its record to "Inactive", 0 % to 100 %,
 * priority 255; the lines it holds stay until space management takes them.
 * Both directions keep the superblock's count of valid classes. */
void zuq_user_part_set_valid(struct zuq_cache *cache, zuq_part_id_t id, bool valid);

/* Eviction order: invalid classes that still hold lines, valid classes from
 * the lowest priority to the highest, pinned classes, then empty invalid
 * classes; the higher id first among equals. Rewrites the eviction flags. */
void zuq_user_part_sort(struct zuq_cache *cache);

struct zuq_lst_entry *zuq_user_part_lst_getter_valid(struct zuq_cache *cache, zuq_cache_line_t idx);
int zuq_user_part_lst_cmp_valid(struct zuq_cache *cache, struct zuq_lst_entry *e1,
                                struct zuq_lst_entry *e2);

/* Every class in eviction order, valid or not. */
#define for_each_user_part(cache, user_part, id)                                                   \
	for_each_lst_entry(&(cache)->user_part_list, user_part, id, struct zuq_user_part, lst_valid)

#endif /* UTILS_USER_PART_H */
