/* Requests: the engine's unit of work. A request covers a byte range and
 * the core lines under it, with one map entry per line; it holds a
 * reference on its queue and, unless direct-to-core or on the management
 * queue, one on its cache's metadata counter. Host I/O on a core's front
 * volume embeds its zuq_io in the request. */
#ifndef ZUQ_REQUEST_H
#define ZUQ_REQUEST_H

#include "engine/cache_engine.h"
#include "zuq_env.h"
#include "zuq_io_priv.h"
#include "zuq/zuq_types.h"

struct zuq_engine_callbacks;
struct zuq_io_if;

/* Size classes of the context's request pool: objects for 1 .. 128 lines. */
enum zuq_req_size {
	zuq_req_size_1 = 0,
	zuq_req_size_2,
	zuq_req_size_4,
	zuq_req_size_8,
	zuq_req_size_16,
	zuq_req_size_32,
	zuq_req_size_64,
	zuq_req_size_128,
	zuq_req_size_max,
};

#define ZUQ_REQ_MAX_INLINE_LINES (1u << zuq_req_size_128)

/* Discards are walked in windows of at most this many bytes. */
#define MAX_TRIM_RQ_SIZE (512 * 1024)

/* Lookup results of a map entry. */
#define LOOKUP_HIT      5
#define LOOKUP_MISS     6
#define LOOKUP_REMAPPED 8

/* Cleaner roles of a request. */
#define zuq_cleaner_req_type_master 1
#define zuq_cleaner_req_type_slave  2

/* One core line of a request. */
struct zuq_map_info {
	zuq_cache_line_t hash;     /* bucket of (core line, core id) */
	zuq_cache_line_t coll_idx; /* the cache line holding it */
	uint64_t core_line;
	zuq_core_id_t core_id;
	uint16_t status : 8;  /* LOOKUP_* */
	uint16_t invalid : 1; /* not all its sectors are valid */
	uint16_t re_part : 1; /* must move to the request's partition */
	uint16_t flush : 1;   /* marked for a metadata write */
	/* The marks left sectors between them: clear only what is invalid. */
	uint16_t flush_gaps : 1;
	uint8_t start_flush; /* sectors to write for atomic metadata */
	uint8_t stop_flush;
};

/* Lookup summary. */
struct zuq_req_info {
	uint32_t hit_no;
	uint32_t invalid_no;
	uint32_t re_part_no;
	uint32_t seq_no; /* lines physically after their predecessor */
	uint32_t insert_no;
	uint32_t dirty_all;
	uint32_t dirty_any;
	uint32_t flush_metadata : 1;
	uint32_t mapping_error : 1;
	uint32_t cleaning_required : 1;
	uint32_t core_error : 1;
	uint32_t cleaner_cache_line_lock : 1;
	uint32_t internal : 1; /* not host I/O: pushes leave last_access_ms */
};

/* Progress of a discard, in sectors of 512 bytes. */
struct zuq_req_discard_info {
	sector_t sector;
	sector_t nr_sects;
	sector_t handled;
};

typedef void (*zuq_req_end_t)(struct zuq_request *req, int error);
typedef int (*zuq_req_actor_t)(struct zuq_request *req, uint32_t map_idx);

struct zuq_request {
	struct zuq_io_internal ioi;
	env_atomic ref_count;
	env_atomic lock_remaining;   /* entry locks still waited for */
	env_atomic req_remaining;    /* sub-operations outstanding */
	env_atomic master_remaining; /* slaves of a cleaner master outstanding */
	const struct zuq_engine_callbacks *engine_cbs;
	zuq_cache_t cache;
	zuq_core_t core;
	const struct zuq_io_if *io_if; /* the next step */
	void *priv;
	void *master_io_req;
	ctx_data_t *data;
	ctx_data_t *cp_data; /* from the queue's copies */
	uint32_t cp_pages;
	uint64_t byte_position;
	uint64_t core_line_first;
	uint64_t core_line_last;
	uint32_t byte_length;
	uint32_t core_line_count;
	uint32_t alloc_core_line_count; /* the pool class it came from */
	int error;
	zuq_part_id_t part_id;
	/* The request's global metadata shard. A byte of its own, not a flag:
	 * once a request has queued on its lines, its submitter still reads
	 * the shard to end its shared access while the resumed request may be
	 * writing its flags on another thread. */
	uint8_t lock_idx;
	uint8_t rw : 1;
	uint8_t d2c : 1;   /* the metadata counter was frozen at allocation */
	uint8_t dirty : 1; /* holds a reference on the cache's dirty counter */
	uint8_t master_io_req_type : 2;
	uint8_t seq_cutoff_core : 1;
	uint8_t seq_cutoff : 1;
	uint8_t force_pt : 1;
	uint8_t wi_second_pass : 1;
	/* The discard is walking its range again after the core discard. */
	uint8_t discard_second_pass : 1;
	uint8_t part_evict : 1;
	/* Holds a reference on the cache's metadata counter: decided once, so
	 * that a queue made the management queue later cannot leak it. */
	uint8_t metadata_ref : 1;
	/* 1 + the generation it is counted in while it may write lines taken
	 * from other core lines on an atomic device; 0 when not counted. */
	uint8_t replacing : 2;
	/* A host flush that has moved the epoch on from replace_gen and waits
	 * for that generation to end. */
	uint8_t replace_waiting : 1;
	zuq_req_cache_mode_t cache_mode;
	uint32_t replace_gen;
	uint64_t timestamp;
	zuq_queue_t io_queue;
	struct list_head list; /* on the queue's io_list while waiting */
	struct zuq_req_info info;
	zuq_req_end_t complete;
	struct zuq_req_discard_info discard;
	uint32_t alock_rw;
	uint8_t *alock_status; /* one bit per map entry: its lock is held */
	struct zuq_map_info *map;
	/* core_line_count entries, then one status byte per line. */
	struct zuq_map_info __map[];
};

static_assert(sizeof(zuq_req_cache_mode_t) == 4);
static_assert(offsetof(struct zuq_request, ioi) == 0);

/* The context's pool; 0 or -1. */
int zuq_req_allocator_init(zuq_ctx_t ctx);
void zuq_req_allocator_deinit(zuq_ctx_t ctx);

/* A request for [addr, addr + bytes) on queue, or NULL having taken
 * nothing. Above 128 lines, or when its class is empty, it gets a one-line
 * object and no map (zuq_req_alloc_map gives it one). */
struct zuq_request *zuq_req_new(zuq_queue_t queue, zuq_core_t core, uint64_t addr, uint32_t bytes,
                                int rw);

/* A host I/O object made without a queue: it takes no queue, metadata or
 * shard, and exists only to be refused at submit. */
struct zuq_request *zuq_req_new_unqueued(zuq_cache_t cache, uint64_t addr, uint32_t bytes, int rw);

/* The same with a map; NULL on failure. */
struct zuq_request *zuq_req_new_extended(zuq_queue_t queue, zuq_core_t core, uint64_t addr,
                                         uint32_t bytes, int rw);

/* zuq_req_new_extended of at most MAX_TRIM_RQ_SIZE bytes. */
struct zuq_request *zuq_req_new_discard(zuq_queue_t queue, zuq_core_t core, uint64_t addr,
                                        uint32_t bytes, int rw);

/* 0 or -ZUQ_ERR_NO_MEM (also left in req->error). */
int zuq_req_alloc_map(struct zuq_request *req);

/* Caps the current window at MAX_TRIM_RQ_SIZE, then gives it a map. */
int zuq_req_alloc_map_discard(struct zuq_request *req);

size_t zuq_req_sizeof_map(struct zuq_request *req);
size_t zuq_req_sizeof_alock_status(struct zuq_request *req);

static inline void zuq_req_get(struct zuq_request *req)
{
	env_atomic_inc(&req->ref_count);
}

/* The last put returns the request to its pool, then puts its queue. */
void zuq_req_put(struct zuq_request *req);

/* 0 with a reference on the cache's dirty counter, or -ZUQ_ERR_AGAIN. */
int zuq_req_set_dirty(struct zuq_request *req);

void zuq_req_clear_info(struct zuq_request *req);
void zuq_req_clear_map(struct zuq_request *req);

static inline void zuq_req_clear(struct zuq_request *req)
{
	zuq_req_clear_info(req);
	zuq_req_clear_map(req);
	env_atomic_set(&req->lock_remaining, 0);
	env_atomic_set(&req->req_remaining, 0);
}

/* Every map entry's hash; the request needs a map and a core. */
void zuq_req_hash(struct zuq_request *req);

/* actor on map indices 0, 1, ... until one returns nonzero, which is
 * returned. */
int zuq_req_actor(struct zuq_request *req, zuq_req_actor_t actor);

/* Tells the cleaning policy that every line the request maps is hot; every
 * entry must be mapped. */
void zuq_req_set_cleaning_hot(struct zuq_request *req);

static inline bool zuq_req_part_evict(struct zuq_request *req)
{
	return req->part_evict;
}

static inline void zuq_req_set_part_evict(struct zuq_request *req)
{
	req->part_evict = true;
}

static inline void zuq_req_clear_part_evict(struct zuq_request *req)
{
	req->part_evict = false;
}

static inline void zuq_req_set_mapping_error(struct zuq_request *req)
{
	req->info.mapping_error = true;
}

static inline bool zuq_req_test_mapping_error(struct zuq_request *req)
{
	return req->info.mapping_error;
}

static inline void zuq_req_set_cleaning_required(struct zuq_request *req)
{
	req->info.cleaning_required = true;
}

static inline bool zuq_req_is_cleaning_required(struct zuq_request *req)
{
	return req->info.cleaning_required;
}

static inline bool zuq_req_is_4k(uint64_t addr, uint32_t bytes)
{
	return !((addr % 4096) || (bytes % 4096));
}

#endif /* ZUQ_REQUEST_H */
