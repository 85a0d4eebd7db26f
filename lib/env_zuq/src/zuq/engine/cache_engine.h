/* Dispatch of requests: the engine step record, the table of engines, the
 * effective cache mode of a host request and the hand-over of host requests
 * to their engines. */
#ifndef CACHE_ENGINE_H
#define CACHE_ENGINE_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

struct zuq_request;

/* Values 0 .. 5 are those of zuq_cache_mode_t. */
typedef enum {
	zuq_req_cache_mode_wt = zuq_cache_mode_wt,
	zuq_req_cache_mode_wb = zuq_cache_mode_wb,
	zuq_req_cache_mode_wa = zuq_cache_mode_wa,
	zuq_req_cache_mode_pt = zuq_cache_mode_pt,
	zuq_req_cache_mode_wi = zuq_cache_mode_wi,
	zuq_req_cache_mode_wo = zuq_cache_mode_wo,
	zuq_req_cache_mode_fast,
	zuq_req_cache_mode_d2c,
	zuq_req_cache_mode_max,
} zuq_req_cache_mode_t;

/* One engine, or one step of an engine. The queue runs `write` for a write
 * request and `read` otherwise. */
struct zuq_io_if {
	int (*read)(struct zuq_request *req);
	int (*write)(struct zuq_request *req);
	const char *name;
};

/* Rows of IO_IFS. Write-invalidate and pass-through swap places with
 * respect to the cache-mode enumerations. */
typedef enum {
	ZUQ_IO_WT_IF = 0,
	ZUQ_IO_WB_IF,
	ZUQ_IO_WA_IF,
	ZUQ_IO_WI_IF,
	ZUQ_IO_PT_IF,
	ZUQ_IO_WO_IF,
	ZUQ_IO_MAX_IF,
	ZUQ_IO_FAST_IF,
	ZUQ_IO_DISCARD_IF,
	ZUQ_IO_D2C_IF,
	ZUQ_IO_OPS_IF,
	ZUQ_IO_PRIV_MAX_IF,
} zuq_io_if_type;

/* Results of the fast engine. */
#define ZUQ_FAST_PATH_YES 7
#define ZUQ_FAST_PATH_NO  13

/* The engine of a request mode; NULL for zuq_req_cache_mode_max and for a
 * mode whose engine is not part of this build. */
const struct zuq_io_if *zuq_get_io_if(zuq_req_cache_mode_t mode);

/* "Unknown" when the mode has no engine. */
const char *zuq_get_io_iface_name(zuq_cache_mode_t mode);

bool zuq_req_cache_mode_has_lazy_write(zuq_req_cache_mode_t mode);

bool zuq_fallback_pt_is_on(zuq_cache_t cache);

/* Counts one cache I/O error towards fallback pass-through. */
void inc_fallback_pt_error_counter(zuq_cache_t cache);

void zuq_resolve_effective_cache_mode(zuq_cache_t cache, zuq_core_t core, struct zuq_request *req);

/* Queues a host read or write for its mode's engine: 0, or -ZUQ_ERR_INVAL
 * with nothing queued when the mode has no engine. */
int zuq_engine_hndl_req(struct zuq_request *req);

/* Runs the mode's engine in the calling thread: ZUQ_FAST_PATH_YES,
 * ZUQ_FAST_PATH_NO (nothing done), 0 from engines that always take the
 * request, or -ZUQ_ERR_INVAL with nothing taken. */
int zuq_engine_hndl_fast_req(struct zuq_request *req);

/* Runs a discard in the calling thread. */
void zuq_engine_hndl_discard_req(struct zuq_request *req);

/* Queues a host flush. */
void zuq_engine_hndl_ops_req(struct zuq_request *req);

#endif /* CACHE_ENGINE_H */
