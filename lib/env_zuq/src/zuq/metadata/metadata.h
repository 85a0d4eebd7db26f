/* The metadata of a cache: its layout on the cache device, its life in
 * memory, the error latch, and the sequences that save, load and recover it
 * as a whole. */
#ifndef ZUQ_METADATA_METADATA_H
#define ZUQ_METADATA_METADATA_H

#include "metadata/metadata_collision.h"
#include "metadata/metadata_common.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "zuq/zuq_metadata.h"

struct zuq_request;
struct zuq_metadata_raw;

/* Completion of a per-request metadata write. */
typedef void (*zuq_req_end_t)(struct zuq_request *req, int error);

#define ZUQ_ATOMIC_METADATA_SIZE sizeof(struct zuq_atomic_metadata)
static_assert(sizeof(struct zuq_atomic_metadata) == 8);

#define ZUQ_METADATA_HASH_DIFF_MAX 1000

/* Fixed stage and global metadata locks, at cache start. */
int zuq_metadata_init(zuq_cache_t cache, zuq_cache_line_size_t line_size);
void zuq_metadata_deinit(zuq_cache_t cache);

/* Per-line stage, fitted to the device, at attach and load. With
 * uncleared, the large containers' memory and the hash bucket locks are
 * left as they came, for zuq_metadata_clear_variable_size to clear and set
 * up before any use. */
int zuq_metadata_init_variable_size(zuq_cache_t cache, uint64_t device_size,
                                    zuq_cache_line_size_t line_size, bool cleaner_disabled,
                                    bool uncleared = false);
void zuq_metadata_deinit_variable_size(zuq_cache_t cache);

/* Clears what the init left uncleared, and sets up the bucket locks and a
 * cache-line lock made uncleared (zuq_concurrency_init), shared out over
 * the cache's I/O queues and the management queue (on the calling thread
 * when there are no I/O queues). cmpl is called once, on one of them or on
 * the caller's, with 0 or a lock's set-up failure (deinit still owed). */
void zuq_metadata_clear_variable_size(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);

/* Initial per-line contents: no line maps anything, every chain is empty. */
void zuq_metadata_init_collision(zuq_cache_t cache);
void zuq_metadata_init_hash_table(zuq_cache_t cache);

zuq_cache_line_t zuq_metadata_get_cachelines_count(zuq_cache_t cache);
zuq_cache_line_t zuq_metadata_get_pages_count(zuq_cache_t cache);
/* Bytes of memory the metadata takes, cache-line lock included. */
size_t zuq_metadata_size_of(zuq_cache_t cache);
uint64_t zuq_metadata_get_reserved_lba(zuq_cache_t cache);

/* The segment table. */
zuq_cache_line_t zuq_metadata_get_entries(enum zuq_metadata_segment_id type,
                                          zuq_cache_line_t cache_lines);
int64_t zuq_metadata_get_element_size(enum zuq_metadata_segment_id type,
                                      zuq_cache_line_size_t line_size);
bool zuq_metadata_is_flapped(enum zuq_metadata_segment_id type);

/* Latches a metadata error: logged once per device; the cache stops
 * running. */
void zuq_metadata_error(zuq_cache_t cache);

/* Page hooks of the collision container. */
void zuq_metadata_flush_lock_collision_page(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                            uint32_t page);
void zuq_metadata_flush_unlock_collision_page(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                              uint32_t page);

/* Whole-metadata sequences; cmpl is called exactly once. */
void zuq_metadata_flush_all(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);
void zuq_metadata_load_all(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);
void zuq_metadata_load_recovery(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);
void zuq_metadata_flush_collision(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv);

/* After a load all: the per-line segments hold what the device holds, so
 * that the flush closing a load writes only what the load changed; until
 * that flush, whatever changes a segment says so. */
void zuq_metadata_loaded_as_on_device(zuq_cache_t cache);
void zuq_metadata_segment_changed(zuq_cache_t cache, enum zuq_metadata_segment_id segment);

/* Per-request write of the collision pages a request changed. */
void zuq_metadata_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                             int to_state, uint8_t start, uint8_t stop);
void zuq_metadata_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                  zuq_req_end_t complete);

#endif /* ZUQ_METADATA_METADATA_H */
