/* Metadata page I/O: ranges of 4 KiB pages of the cache volume moved between
 * the in-memory metadata and the device by a batch of internal requests,
 * chunk by chunk, with one completion per batch. Page numbers are absolute
 * pages of the cache volume. */
#ifndef METADATA_IO_H
#define METADATA_IO_H

#include "zuq/zuq_types.h"
#include "zuq_env.h"

struct zuq_alock;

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

/* Reads the per-sector metadata of every sector of every cache line in
 * steps of at most 512 sectors. 0 when started, else -ZUQ_ERR_NO_MEM and
 * nothing is called. */
int metadata_io_read_i_atomic(zuq_cache_t cache, zuq_queue_t queue, void *priv,
                              zuq_metadata_atomic_io_event_t drain_hndl,
                              zuq_metadata_io_end_t compl_hndl);

/* The context's pool of batches: 0, or -1. */
int zuq_metadata_io_ctx_init(zuq_ctx_t ctx);
void zuq_metadata_io_ctx_deinit(zuq_ctx_t ctx);

#endif /* METADATA_IO_H */
