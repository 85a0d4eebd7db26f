/* What every engine uses: the queue operations of requests, the lookup,
 * mapping and locking of a request's cache lines and its resume after a
 * delayed lock, the clean before I/O, the error report of a failed request
 * and its statistics. */
#ifndef ENGINE_COMMON_H
#define ENGINE_COMMON_H

#include "utils/utils_alock.h"
#include "zuq_request.h"
#include "zuq/zuq_types.h"

struct zuq_io_if;

/* What a cache-line lock granted later calls: it only queues the request. */
struct zuq_engine_callbacks {
	zuq_req_async_lock_cb resume;
};

/* ---- the lookup summary ---- */

/* Every line mapped and all its requested sectors valid. */
static inline bool zuq_engine_is_hit(struct zuq_request *req)
{
	return req->info.hit_no == req->core_line_count;
}

static inline bool zuq_engine_is_miss(struct zuq_request *req)
{
	return !zuq_engine_is_hit(req);
}

static inline bool zuq_engine_is_mapped(struct zuq_request *req)
{
	return req->info.hit_no + req->info.invalid_no == req->core_line_count;
}

static inline uint32_t zuq_engine_mapped_count(struct zuq_request *req)
{
	return req->info.hit_no + req->info.invalid_no;
}

static inline uint32_t zuq_engine_unmapped_count(struct zuq_request *req)
{
	return req->core_line_count -
	       (req->info.hit_no + req->info.invalid_no + req->info.insert_no);
}

static inline bool zuq_engine_needs_repart(struct zuq_request *req)
{
	return req->info.re_part_no > 0;
}

static inline uint32_t zuq_engine_repart_count(struct zuq_request *req)
{
	return req->info.re_part_no;
}

static inline bool zuq_engine_is_dirty_all(struct zuq_request *req)
{
	return req->info.dirty_all == req->core_line_count;
}

/* All lines present and on consecutive cache lines. */
static inline bool zuq_engine_is_sequential(struct zuq_request *req)
{
	return req->info.hit_no + req->info.insert_no == req->core_line_count &&
	       req->info.seq_no + 1 == req->core_line_count;
}

/* Cache sub-I/Os an engine issues for the request. */
static inline uint32_t zuq_engine_io_count(struct zuq_request *req)
{
	return zuq_engine_is_sequential(req) ? 1 : req->core_line_count;
}

/* Entry i is a hit with all its requested sectors valid. */
bool zuq_engine_map_all_sec_valid(struct zuq_request *req, uint32_t i);

/* ---- lookup and mapping; the callers hold the request's hash buckets ---- */

/* Finds (core_id, core_line) in its hash chain; a miss leaves coll_idx at
 * the number of cache lines. */
void zuq_engine_lookup_map_entry(zuq_cache_t cache, struct zuq_map_info *entry,
                                 zuq_core_id_t core_id, uint64_t core_line);

/* Looks every entry up, then marks the hits recently used. */
void zuq_engine_traverse(struct zuq_request *req);

/* 0 when every mapped entry still holds its core line, else -1 with those
 * that do not flagged invalid. Fills the summary again. */
int zuq_engine_check(struct zuq_request *req);

/* Maps and locks the request's lines: ZUQ_LOCK_ACQUIRED,
 * ZUQ_LOCK_NOT_ACQUIRED (the engine_cbs resume follows) or a negative
 * error. With mapping_error set the request holds nothing and takes the
 * pass-through path; otherwise a negative result fails the request. Takes
 * and releases the buckets itself. */
int zuq_engine_prepare_clines(struct zuq_request *req);

/* The entry of the engines that map lines: maps and locks them and runs
 * resume's step for the request's direction, now or once the locks are
 * granted (then through cbs). A request that cannot map is cleared and
 * handed to unmapped. */
int zuq_engine_map_and_run(struct zuq_request *req, const struct zuq_io_if *resume,
                           const struct zuq_engine_callbacks *cbs,
                           int (*unmapped)(struct zuq_request *req));

/* Binds cache_line to entry idx; space management sets the status. */
void zuq_map_cache_line(struct zuq_request *req, uint32_t idx, zuq_cache_line_t cache_line);

/* The summary after entry idx became REMAPPED. */
void zuq_engine_patch_req_info(zuq_cache_t cache, struct zuq_request *req, uint32_t idx);

/* The resume callback of a delayed cache-line lock: queues the request for
 * a re-check of its lines, then its saved step. */
void zuq_engine_on_resume(struct zuq_request *req);

/* Writes the request's dirty hit lines back to the core. The request holds
 * its line locks and no metadata lock (the cleaner takes the lines'
 * buckets, possibly on this thread). On success the request is queued again
 * with its current step; on failure it is completed with the error. */
void zuq_engine_clean(struct zuq_request *req);

/* With allow_sync the host may run the request inside the push: whoever
 * still needs the request afterwards holds a reference of its own. */
void zuq_engine_push_req_back(struct zuq_request *req, bool allow_sync);
void zuq_engine_push_req_front(struct zuq_request *req, bool allow_sync);

/* Clears the request's error and sets its next step, then pushes it to the
 * front. */
void zuq_engine_push_req_front_if(struct zuq_request *req, const struct zuq_io_if *io_if,
                                  bool allow_sync);

/* The first request of the queue, or NULL. */
struct zuq_request *zuq_engine_pop_req(zuq_queue_t queue);

/* ORs error into the request's error; sub-I/O completions of one request
 * may do so on different threads at once. */
void zuq_engine_req_error_or(struct zuq_request *req, int error);

/* The request's error while its sub-I/Os may still OR into it. */
int zuq_engine_req_error(struct zuq_request *req);

/* The request's error becomes error unless it has one already. */
void zuq_engine_req_error_set_first(struct zuq_request *req, int error);

/* The request's error becomes error, whatever it was. */
void zuq_engine_req_error_set(struct zuq_request *req, int error);

/* Logs the failed request (rate limited); with stop_cache the cache stops
 * serving I/O. */
void zuq_engine_error(struct zuq_request *req, bool stop_cache, const char *msg);

/* The request's bytes in its core's front-volume counters. */
void zuq_engine_update_block_stats(struct zuq_request *req);

/* The request with its full hits in its core's request counters. */
void zuq_engine_update_request_stats(struct zuq_request *req);

/* Both of the above. */
void zuq_engine_update_stats(struct zuq_request *req);

#endif /* ENGINE_COMMON_H */
