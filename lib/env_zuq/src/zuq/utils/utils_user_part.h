/* User partitions: one per IO class. Each has its stored configuration in
 * the metadata and a run-time record in the cache. */
#ifndef UTILS_USER_PART_H
#define UTILS_USER_PART_H

#include "utils/utils_list.h"
#include "zuq_lru.h"
#include "zuq/zuq_cfg.h"
#include "zuq/zuq_def.h"

#define ZUQ_IO_CLASS_INVALID  ZUQ_USER_IO_CLASS_MAX
#define PARTITION_DEFAULT     0
#define PARTITION_FREELIST    (ZUQ_USER_IO_CLASS_MAX + 1)
#define ZUQ_NUM_PARTITIONS    (PARTITION_FREELIST + 1)
#define PARTITION_UNSPECIFIED ((zuq_part_id_t)-1)

#define PARTITION_SIZE_MIN 0
#define PARTITION_SIZE_MAX 100

#define ZUQ_IO_CLASS_NAME_MAX     1024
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
	struct {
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

#endif /* UTILS_USER_PART_H */
