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
	/* A byte of the stored record, 0 or 1: kept as the integer it is so
	 * that a foreign value read from a device stays defined. */
	uint8_t track_hot;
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

/* No line, in every link and list end. */
#define ZUQ_LRU_END_MARKER 0xFFFFFFFFu

typedef void (*zuq_lru_populate_end_t)(void *priv, int error);

/* What the metadata actor calls for each line it visits. */
typedef void (*zuq_metadata_actor_t)(zuq_cache_t cache, zuq_cache_line_t cline);

/* ---- set-up; no lock: nothing else uses the lists meanwhile ---- */

/* Empties every list of the partition (the free partition's clean lists
 * only, without hot tracking) and zeroes its size. */
void zuq_lru_init(zuq_cache_t cache, struct zuq_part *part);

/* The line is on no list. */
void zuq_lru_init_cline(zuq_cache_t cache, zuq_cache_line_t cline);

/* At the head of the list its partition and dirty state name; sizes are
 * left to the caller. The free partition is refused. */
void zuq_lru_add(zuq_cache_t cache, zuq_cache_line_t cline);

/* At the head of the free partition's clean list of its index, without
 * balancing; sizes are left to the caller. */
void zuq_lru_add_free(zuq_cache_t cache, zuq_cache_line_t cline);

/* Every line into the free partition, in parallel shards on the cache's
 * queues; cmpl(priv, error) once. */
void zuq_lru_populate(zuq_cache_t cache, zuq_lru_populate_end_t cmpl, void *priv);

/* ---- run time; each takes the LRU list lock of the line itself ---- */

/* The free partition's lists are always its clean ones. */
struct zuq_lru_list *zuq_lru_get_list(struct zuq_part *part, uint32_t lru_idx, bool clean);

/* Moves the line to the head of the destination partition's list of the
 * same index and state, and both sizes with it. */
void zuq_lru_repart(zuq_cache_t cache, zuq_cache_line_t cline, struct zuq_part *src_part,
                    struct zuq_part *dst_part);

/* Gives a line that holds nothing back to the free partition; a line that
 * is free already stays where it is. */
void zuq_lru_rm_cline(zuq_cache_t cache, zuq_cache_line_t cline);

/* Between the two lists of the line's index in part: the caller knows the
 * line is on the other one. */
void zuq_lru_clean_cline(zuq_cache_t cache, struct zuq_part *part, zuq_cache_line_t cline);
void zuq_lru_dirty_cline(zuq_cache_t cache, struct zuq_part *part, zuq_cache_line_t cline);

/* A hit: a line in the cold part moves to its list's head. Called with the
 * request's hash buckets held. */
void zuq_lru_hot_cline(zuq_cache_t cache, zuq_cache_line_t cline);

/* An evicted line holds nothing any more: its sectors, its hash-chain entry
 * and its counts in its old core go. The caller holds the line's write lock
 * and its old bucket, and moves the line between partitions itself. */
void zuq_lru_invalidate(zuq_cache_t cache, zuq_cache_line_t cline, zuq_core_id_t core_id,
                        zuq_part_id_t part_id);

/* Lines of the free partition; read without the list locks. */
uint32_t zuq_lru_num_free(zuq_cache_t cache);

/* Calls actor on every line that maps core_id (ZUQ_CORE_ID_INVALID: any
 * core) within the byte range, both ends included: over all lines with
 * PARTITION_UNSPECIFIED, else over the partition's lists (dirty, then
 * clean, index by index; actor must leave the line on its list). Lines in
 * use are passed over: 0, or -ZUQ_ERR_AGAIN when some were. Takes no lock;
 * the callers hold what the actor needs. */
int zuq_metadata_actor(zuq_cache_t cache, zuq_part_id_t part_id, zuq_core_id_t core_id,
                       uint64_t start_byte, uint64_t end_byte, zuq_metadata_actor_t actor);

/* ---- list primitives, with the list's LRU lock held for writing ---- */

/* The head of the list; a line that is not the first becomes hot on a list
 * with hot tracking. */
void add_lru_head_nobalance(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline);
void add_lru_head(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline);
void remove_lru_list_nobalance(zuq_cache_t cache, struct zuq_lru_list *list,
                               zuq_cache_line_t cline);
/* Keeps num_hot at num_nodes / ZUQ_LRU_HOT_RATIO after one insert or
 * unlink. */
void balance_lru_list(zuq_cache_t cache, struct zuq_lru_list *list);
void zuq_lru_remove_locked(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline);
/* To the head of its own list, hot. */
void zuq_lru_set_hot(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline);
void zuq_lru_move(zuq_cache_t cache, zuq_cache_line_t cline, struct zuq_lru_list *src_list,
                  struct zuq_lru_list *dst_list);
void zuq_lru_repart_locked(zuq_cache_t cache, zuq_cache_line_t cline, struct zuq_part *src_part,
                           struct zuq_part *dst_part);
/* The list the line is on, from its partition (a user one) and dirty state. */
struct zuq_lru_list *lru_get_cline_list(zuq_cache_t cache, zuq_cache_line_t cline);

/* ---- finding lines for other work: eviction and LRU cleaning ---- */

/* Dirty lines one LRU-triggered cleaning run collects at most. */
#define ZUQ_EVICTION_CLEAN_SIZE 32u

struct zuq_request;
struct zuq_user_part;

/* Takes up to count clean, unlocked lines from src_part (evicting what they
 * held, unless src_part is the free partition), moves them into the
 * request's partition and maps them to the request's next missing entries,
 * each left write-locked for the request. The number taken; fewer when the
 * source runs out of lines it can take without waiting. The caller holds
 * the request's shard and buckets for writing. */
uint32_t zuq_lru_req_clines(struct zuq_request *req, struct zuq_part *src_part, uint32_t count);

/* Starts writing back up to ZUQ_EVICTION_CLEAN_SIZE dirty lines of the
 * partition; does nothing while the management lock is held, while a run of
 * the partition is in flight or while runs are frozen. The caller holds no
 * metadata lock. */
void zuq_lru_clean(zuq_cache_t cache, struct zuq_user_part *user_part, zuq_queue_t io_queue,
                   uint32_t count);

#endif /* ZUQ_LRU_H */
