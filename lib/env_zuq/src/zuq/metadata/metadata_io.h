/* Metadata page I/O: ranges of 4 KiB pages of the cache volume moved between
 * the in-memory metadata and the device by a batch of internal requests,
 * chunk by chunk, with one completion per batch. Page numbers are absolute
 * pages of the cache volume. */
#ifndef METADATA_IO_H
#define METADATA_IO_H

#include "zuq/zuq_types.h"
#include "zuq_env.h"
#include "zuq_request.h"

struct zuq_alock;
struct metadata_io_request_asynch;

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096
#endif

/* Pages of one chunk at most, and page requests of one batch at most. */
#define METADATA_IO_PAGES_MAX  64
#define METADATA_IO_REQS_LIMIT 128

/* Fill (write) or drain (read) exactly one page of data at its position. A
 * nonzero result fails the batch with it. */
typedef int (*zuq_metadata_io_event_t)(zuq_cache_t cache, ctx_data_t *data, uint32_t page,
                                       void *context);

/* Called once per batch or atomic read, with 0 or the first error. */
typedef void (*zuq_metadata_io_end_t)(zuq_cache_t cache, void *context, int error);

/* Consumes one step of per-sector metadata; a nonzero result stops the read
 * with it. */
typedef int (*zuq_metadata_atomic_io_event_t)(void *context, uint64_t sector_addr,
                                              uint32_t sector_no, ctx_data_t *data);

/* One page request of a batch; the engine request comes first, so the
 * request is the page request. The request record ends in its inline map,
 * which a C++ member may not, so it is held as storage of its size. */
struct metadata_io_request {
	struct {
		alignas(struct zuq_request) uint8_t bytes[sizeof(struct zuq_request)];
	} req;
	struct list_head list; /* unused by page I/O */
	zuq_cache_t cache;
	void *context;
	ctx_data_t *data;    /* held from the start of a chunk's transfer to its end */
	uint32_t data_pages; /* the size of data */
	struct metadata_io_request_asynch *asynch;
	uint32_t page; /* current chunk; count 0 means none */
	uint32_t count;
	uint64_t alock_status;  /* bit i: page page + i is locked for this request */
	zuq_queue_t held_queue; /* its own reference on its queue, or NULL */
};

/* One batch, allocated as one block with its page requests. */
struct metadata_io_request_asynch {
	void *context;
	env_atomic req_remaining; /* not yet left, plus the starter's hold */
	env_atomic req_current;   /* last chunk handed out, from -1 */
	zuq_metadata_io_event_t on_meta_fill;
	zuq_metadata_io_event_t on_meta_drain;
	zuq_metadata_io_end_t on_complete;
	struct zuq_alock *mio_conc;
	uint32_t page;
	uint32_t count;
	uint32_t alloc_req_count;
	uint32_t max_pages; /* chunk size, fixed for the batch's life */
	uint64_t flags;
	env_atomic error; /* the first error, 0 while none */
	struct metadata_io_request reqs[];
};

static inline struct zuq_request *metadata_io_req(struct metadata_io_request *m_req)
{
	return (struct zuq_request *)m_req->req.bytes;
}

static inline struct metadata_io_request *metadata_io_req_of(struct zuq_request *req)
{
	return (struct metadata_io_request *)req;
}

/* 0 when started: compl_hndl then runs exactly once, possibly before this
 * returns. -ZUQ_ERR_NO_MEM when the batch or a buffer cannot be had, and
 * -ZUQ_ERR_INVAL_CACHE_DEV when the cache volume cannot carry a page in one
 * I/O: then nothing was submitted and compl_hndl is not called. A count of 0 returns
 * 0 and calls nothing. mio_conc, when given, is held over each chunk from
 * before its fill until its write has ended. */
int metadata_io_write_i_asynch(zuq_cache_t cache, zuq_queue_t queue, void *context, uint32_t page,
                               uint32_t count, uint64_t flags, zuq_metadata_io_event_t fill_hndl,
                               zuq_metadata_io_end_t compl_hndl, struct zuq_alock *mio_conc);

/* As the write, without page locks. */
int metadata_io_read_i_asynch(zuq_cache_t cache, zuq_queue_t queue, void *context, uint32_t page,
                              uint32_t count, uint64_t flags, zuq_metadata_io_event_t drain_hndl,
                              zuq_metadata_io_end_t compl_hndl);

/* As the read, with the page requests shared out over queue and the
 * cache's I/O queues, so that the copies and checksums of a whole
 * container are made on them all. For a load, while no host I/O runs. */
int metadata_io_read_i_asynch_spread(zuq_cache_t cache, zuq_queue_t queue, void *context,
                                     uint32_t page, uint32_t count, uint64_t flags,
                                     zuq_metadata_io_event_t drain_hndl,
                                     zuq_metadata_io_end_t compl_hndl);

/* Reads the per-sector metadata of every sector of every cache line in
 * steps of at most 512 sectors. 0 when started, else -ZUQ_ERR_NO_MEM and
 * nothing is called. */
int metadata_io_read_i_atomic(zuq_cache_t cache, zuq_queue_t queue, void *priv,
                              zuq_metadata_atomic_io_event_t drain_hndl,
                              zuq_metadata_io_end_t compl_hndl);

/* The context's pool of batches: 0, or -1. */
int zuq_metadata_io_ctx_init(zuq_ctx_t ctx);
void zuq_metadata_io_ctx_deinit(zuq_ctx_t ctx);

/* Page buffers kept for reuse, now (they count as live host buffers). */
uint32_t zuq_metadata_io_buffers_kept(zuq_ctx_t ctx);

#endif /* METADATA_IO_H */
