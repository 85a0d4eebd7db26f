/* Submit helpers: the engine's own device I/O as I/O objects on volumes,
 * with their completions folded back into one callback. No helper returns
 * an error: every failure, also one found before any I/O was issued, goes
 * to the completion. */
#ifndef UTILS_IO_H
#define UTILS_IO_H

#include "zuq/zuq_types.h"
#include "zuq/zuq_volume.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

/* One page of the cache device, and one page of host data. */
#ifndef PAGE_SIZE
#define PAGE_SIZE 4096
#endif

struct zuq_request;

typedef void (*zuq_submit_end_t)(void *priv, int error);

/* NULL when the I/O cannot be created; the cache must have a device. */
static inline struct zuq_io *zuq_new_cache_io(zuq_cache_t cache, zuq_queue_t queue, uint64_t addr,
                                              uint32_t bytes, uint32_t dir, uint32_t io_class,
                                              uint64_t flags)
{
	return zuq_volume_new_io(zuq_cache_get_volume(cache), queue, addr, bytes, dir, io_class,
	                         flags);
}

static inline struct zuq_io *zuq_new_core_io(zuq_core_t core, zuq_queue_t queue, uint64_t addr,
                                             uint32_t bytes, uint32_t dir, uint32_t io_class,
                                             uint64_t flags)
{
	return zuq_volume_new_io(zuq_core_get_volume(core), queue, addr, bytes, dir, io_class,
	                         flags);
}

/* Device-level helpers: no queue, IO class 0, flags 0; cmpl runs once. */

void zuq_submit_volume_flush(zuq_volume_t volume, zuq_submit_end_t cmpl, void *priv);

/* In chunks of at most 4294966784 bytes; the first error wins. */
void zuq_submit_volume_discard(zuq_volume_t volume, uint64_t addr, uint64_t length,
                               zuq_submit_end_t cmpl, void *priv);

/* In chunks of at most 4294963200 bytes; the volume type must have
 * submit_write_zeroes. The first error wins. */
void zuq_submit_write_zeros(zuq_volume_t volume, uint64_t addr, uint64_t length,
                            zuq_submit_end_t cmpl, void *priv);

/* Leaves the range reading zeroes: a discard where the volume's discard
 * zeroes, else write-zeroes. */
void zuq_submit_volume_clear(zuq_volume_t volume, uint64_t addr, uint64_t length,
                             zuq_submit_end_t cmpl, void *priv);

/* One 4096-byte page of the cache device from or into buffer. A failed read
 * still copies what came back; the error says not to use it. */
void zuq_submit_cache_page(zuq_cache_t cache, uint64_t addr, int dir, void *buffer,
                           zuq_submit_end_t cmpl, void *priv);

/* Request-level helpers: the request's queue, and the IO class and flags of
 * its own I/O. */

typedef void (*zuq_req_end_t)(struct zuq_request *req, int error);

void zuq_submit_cache_flush(struct zuq_request *req, zuq_req_end_t callback);

/* A real flush of the request's core. */
void zuq_submit_core_flush(struct zuq_request *req, zuq_req_end_t callback);

/* One discard of the request's whole discard range on its core, not only
 * its current window. */
void zuq_submit_core_discard(struct zuq_request *req, zuq_req_end_t callback);

/* Bytes [offset, offset + size) of the request, relative to its start,
 * between its data and its mapped cache lines: one I/O when reqs is 1 (the
 * caller knows the lines are contiguous), else one per line from the line
 * holding the first byte. callback runs exactly reqs times. */
void zuq_submit_cache_reqs(zuq_cache_t cache, struct zuq_request *req, int dir, uint64_t offset,
                           uint64_t size, unsigned int reqs, zuq_req_end_t callback);

/* The whole request, as one I/O at its own address on volume. */
void zuq_submit_volume_req(zuq_volume_t volume, struct zuq_request *req, zuq_req_end_t callback);

#endif /* UTILS_IO_H */
