/* Partitions and their LRU lists: every cache line is on one list of one
 * partition, list index line % ZUQ_NUM_LRU_LISTS, dirty or clean. The
 * records below are stored in the metadata as they are in memory. */
#ifndef ZUQ_LRU_H
#define ZUQ_LRU_H

#include "metadata/metadata_structs.h"
#include "utils/utils_refcnt.h"
#include "zuq_env.h"
#include "zuq/zuq_types.h"

#define ZUQ_LRU_HOT_RATIO 2

/* Per cache line, in the LRU segment. */
struct zuq_lru_meta {
	uint32_t prev; /* nearer the head */
	uint32_t next; /* nearer the tail */
	uint8_t hot;
} __attribute__((packed));

static_assert(sizeof(struct zuq_lru_meta) == 9);
static_assert(offsetof(struct zuq_lru_meta, prev) == 0);
static_assert(offsetof(struct zuq_lru_meta, next) == 4);
static_assert(offsetof(struct zuq_lru_meta, hot) == 8);

struct zuq_lru_list {
	uint32_t num_nodes;
	uint32_t head;
	uint32_t tail;
	uint32_t num_hot;
	uint32_t last_hot; /* the boundary between the hot and the cold part */
	bool track_hot;
};

static_assert(sizeof(struct zuq_lru_list) == 24);
static_assert(offsetof(struct zuq_lru_list, num_nodes) == 0);
static_assert(offsetof(struct zuq_lru_list, head) == 4);
static_assert(offsetof(struct zuq_lru_list, tail) == 8);
static_assert(offsetof(struct zuq_lru_list, num_hot) == 12);
static_assert(offsetof(struct zuq_lru_list, last_hot) == 16);
static_assert(offsetof(struct zuq_lru_list, track_hot) == 20);

struct zuq_lru_part_meta {
	struct zuq_lru_list clean;
	struct zuq_lru_list dirty;
};

static_assert(sizeof(struct zuq_lru_part_meta) == 48);

/* Per partition, in the partition-runtime segment. */
struct zuq_part_runtime {
	env_atomic curr_size; /* lines of this partition */
	struct zuq_lru_part_meta lru[ZUQ_NUM_LRU_LISTS];
};

static_assert(sizeof(env_atomic) == 4);
static_assert(sizeof(struct zuq_part_runtime) == 1540);
static_assert(offsetof(struct zuq_part_runtime, curr_size) == 0);
static_assert(offsetof(struct zuq_part_runtime, lru) == 4);
static_assert(offsetof(struct zuq_part_runtime, lru[1].dirty) == 28 + 48);

struct zuq_part {
	struct zuq_part_runtime *runtime;
	zuq_part_id_t id;
};

/* LRU-triggered cleaning of one user partition. */
struct zuq_part_cleaning_ctx {
	zuq_cache_t cache;
	/* Lets one run through at a time; frozen to hold runs off. */
	struct zuq_refcnt counter;
	zuq_cache_line_t cline[ZUQ_NUM_LRU_LISTS];
};

/* Lines of the free partition; read without the list locks. */
uint32_t zuq_lru_num_free(zuq_cache_t cache);

/* ---- finding lines for other work: eviction and LRU cleaning ---- */

struct zuq_request;
struct zuq_user_part;

/* Takes up to count clean, unlocked lines from src_part (evicting what they
 * held, unless src_part is the free partition), moves them into the
 * request's partition and maps them to the request's next missing entries,
 * each left write-locked for the request. The number taken; fewer when the
 * source runs out of lines it can take without waiting. The caller holds
 * the request's shard and buckets for writing. */
uint32_t zuq_lru_req_clines(struct zuq_request *req, struct zuq_part *src_part, uint32_t count);

#endif /* ZUQ_LRU_H */
