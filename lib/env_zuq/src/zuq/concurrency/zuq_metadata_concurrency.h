/* The metadata lock set of a cache: global shards, hash-bucket,
 * collision-page and LRU-list locks, and the request-level bucket locking.
 *
 * Every lock here may block its caller and is held for in-memory work only.
 * They are taken in one order, outermost first: exclusive access (shards 0
 * to 3 for write) or one shard for read; hash buckets, ascending; one
 * collision page; one LRU list (or all 32, ascending); the policies' own
 * locks. A thread never holds two shards. Try-locks may break the order
 * because they never wait. */
#ifndef ZUQ_METADATA_CONCURRENCY_H
#define ZUQ_METADATA_CONCURRENCY_H

#include "metadata/metadata_structs.h"
#include "zuq_env.h"
#include "zuq/zuq_types.h"

#define ZUQ_METADATA_RD 0
#define ZUQ_METADATA_WR 1

struct zuq_request;
struct zuq_queue;

/* ---- life of the set ---- */

int zuq_metadata_concurrency_init(struct zuq_metadata_lock *metadata_lock);

void zuq_metadata_concurrency_deinit(struct zuq_metadata_lock *metadata_lock);

/* With uncleared the bucket locks' memory is left as it came, for
 * zuq_metadata_concurrency_attached_init_part over every part of parts
 * (from any threads), then zuq_metadata_concurrency_attached_init_end,
 * before any use. */
int zuq_metadata_concurrency_attached_init(struct zuq_metadata_lock *metadata_lock,
                                           zuq_cache_t cache, uint32_t hash_table_entries,
                                           uint32_t colision_table_pages, bool uncleared = false);

/* 0 or the part's failure; nothing for locks made whole. */
int zuq_metadata_concurrency_attached_init_part(struct zuq_metadata_lock *metadata_lock,
                                                unsigned part, unsigned parts);

void zuq_metadata_concurrency_attached_init_end(struct zuq_metadata_lock *metadata_lock);

/* Safe on a set that was never attached, and twice. */
void zuq_metadata_concurrency_attached_deinit(struct zuq_metadata_lock *metadata_lock);

/* ---- global access ---- */

void zuq_metadata_start_exclusive_access(struct zuq_metadata_lock *metadata_lock);

/* 0, or -ZUQ_ERR_NO_LOCK with no shard held. */
int zuq_metadata_try_start_exclusive_access(struct zuq_metadata_lock *metadata_lock);

void zuq_metadata_end_exclusive_access(struct zuq_metadata_lock *metadata_lock);

void zuq_metadata_start_shared_access(struct zuq_metadata_lock *metadata_lock, unsigned lock_idx);

int zuq_metadata_try_start_shared_access(struct zuq_metadata_lock *metadata_lock,
                                         unsigned lock_idx);

void zuq_metadata_end_shared_access(struct zuq_metadata_lock *metadata_lock, unsigned lock_idx);

/* The shard of the next request or operation on the queue: 0, 1, 2, 3, 0... */
unsigned zuq_metadata_concurrency_next_idx(struct zuq_queue *q);

/* ---- collision-table pages ---- */

void zuq_collision_start_shared_access(struct zuq_metadata_lock *metadata_lock, uint32_t page);

void zuq_collision_end_shared_access(struct zuq_metadata_lock *metadata_lock, uint32_t page);

void zuq_collision_start_exclusive_access(struct zuq_metadata_lock *metadata_lock, uint32_t page);

void zuq_collision_end_exclusive_access(struct zuq_metadata_lock *metadata_lock, uint32_t page);

/* ---- LRU lists: the list of cache line cline is cline % ZUQ_NUM_LRU_LISTS,
 * whatever its partition ---- */

void zuq_metadata_lru_wr_lock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list);

void zuq_metadata_lru_wr_unlock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list);

void zuq_metadata_lru_rd_lock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list);

void zuq_metadata_lru_rd_unlock(struct zuq_metadata_lock *metadata_lock, unsigned ev_list);

void zuq_metadata_lru_wr_lock_all(struct zuq_metadata_lock *metadata_lock);

void zuq_metadata_lru_wr_unlock_all(struct zuq_metadata_lock *metadata_lock);

#define ZUQ_METADATA_LRU_RD_LOCK(cline)                                                            \
	zuq_metadata_lru_rd_lock(&cache->metadata.lock, (cline) % ZUQ_NUM_LRU_LISTS)
#define ZUQ_METADATA_LRU_RD_UNLOCK(cline)                                                          \
	zuq_metadata_lru_rd_unlock(&cache->metadata.lock, (cline) % ZUQ_NUM_LRU_LISTS)
#define ZUQ_METADATA_LRU_WR_LOCK(cline)                                                            \
	zuq_metadata_lru_wr_lock(&cache->metadata.lock, (cline) % ZUQ_NUM_LRU_LISTS)
#define ZUQ_METADATA_LRU_WR_UNLOCK(cline)                                                          \
	zuq_metadata_lru_wr_unlock(&cache->metadata.lock, (cline) % ZUQ_NUM_LRU_LISTS)
#define ZUQ_METADATA_LRU_WR_LOCK_ALL()   zuq_metadata_lru_wr_lock_all(&cache->metadata.lock)
#define ZUQ_METADATA_LRU_WR_UNLOCK_ALL() zuq_metadata_lru_wr_unlock_all(&cache->metadata.lock)

/* ---- hash buckets ("naked": the bucket alone; "prot": one shard for read
 * first, released last) ---- */

void zuq_hb_id_naked_lock_wr(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash);

void zuq_hb_id_naked_unlock_wr(struct zuq_metadata_lock *metadata_lock, zuq_cache_line_t hash);

bool zuq_hb_cline_naked_trylock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                   uint64_t core_line);

bool zuq_hb_cline_naked_trylock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                   uint64_t core_line);

void zuq_hb_cline_naked_unlock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                  uint64_t core_line);

void zuq_hb_cline_naked_unlock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t core_id,
                                  uint64_t core_line);

void zuq_hb_id_prot_lock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                            zuq_cache_line_t hash);

void zuq_hb_id_prot_unlock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                              zuq_cache_line_t hash);

void zuq_hb_cline_prot_lock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                               uint32_t core_id, uint64_t core_line);

void zuq_hb_cline_prot_unlock_wr(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                                 uint32_t core_id, uint64_t core_line);

void zuq_hb_cline_prot_lock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                               uint32_t core_id, uint64_t core_line);

void zuq_hb_cline_prot_unlock_rd(struct zuq_metadata_lock *metadata_lock, uint32_t lock_idx,
                                 uint32_t core_id, uint64_t core_line);

/* ---- request level: the request's shard for read, then every bucket of
 * its core lines in ascending order (map[].hash filled by zuq_req_hash) ---- */

void zuq_hb_req_prot_lock_rd(struct zuq_request *req);

void zuq_hb_req_prot_unlock_rd(struct zuq_request *req);

void zuq_hb_req_prot_lock_wr(struct zuq_request *req);

void zuq_hb_req_prot_unlock_wr(struct zuq_request *req);

/* The buckets and shard a request holds for reading, as their release needs
 * them. A request that queues on its lines may be resumed and end on
 * another thread while its submitter still holds its buckets: that
 * submitter releases them from this record without touching the request. */
struct zuq_hb_req_hold {
	struct zuq_metadata_lock *metadata_lock;
	uint32_t min;
	uint32_t max;
	uint32_t gap_start;
	uint32_t gap_val;
	bool has_gap;
	uint8_t lock_idx;
};

void zuq_hb_req_prot_lock_rd_hold(struct zuq_request *req, struct zuq_hb_req_hold *hold);

void zuq_hb_req_prot_unlock_rd_hold(const struct zuq_hb_req_hold *hold);

/* Read holds to write holds. The buckets are free for a moment in between:
 * a caller that looked its lines up before looks them up again. */
void zuq_hb_req_prot_lock_upgrade(struct zuq_request *req);

/* Whether the bucket of (core_id, core_line) is one of the request's. */
bool zuq_req_hash_in_range(struct zuq_request *req, zuq_core_id_t core_id, uint64_t core_line);

#endif /* ZUQ_METADATA_CONCURRENCY_H */
