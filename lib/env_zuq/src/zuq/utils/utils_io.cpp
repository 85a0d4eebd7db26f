/* Submit helpers. */
#include "utils/utils_io.h"

#include "engine/cache_engine.h"
#include "metadata/metadata_status.h"
#include "utils/utils_cache_line.h"
#include "zuq/zuq_err.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"
#include "zuq_volume_priv.h"

namespace
{

/* The largest multiples of a sector and of a page that fit in 32 bits. */
constexpr uint32_t ZUQ_DISCARD_MAX_CHUNK = (uint32_t) ~((1 << ENV_SECTOR_SHIFT) - 1);
constexpr uint32_t ZUQ_WRITE_ZEROES_MAX_CHUNK = ~(uint32_t)(PAGE_SIZE - 1);

// 2^32 - 512 and 2^32 - 4096. The asserts pin the sector and page size: a build with another page
// size stops here.
static_assert(ZUQ_DISCARD_MAX_CHUNK == 4294966784u);
static_assert(ZUQ_WRITE_ZEROES_MAX_CHUNK == 4294963200u);

// Shared by the chunks of one discard or write-zeroes. Allocated zeroed, so error starts as
// success, and freed by whoever drops the last share.
struct zuq_submit_volume_context {
	env_atomic req_remaining; /* chunks in flight, plus the submitter's share */
	env_atomic error;         /* the first failure */
	zuq_submit_end_t cmpl;
	void *priv;
};

// Lives from the submit of one metadata-sized page until its completion, which frees it.
struct zuq_submit_cache_page_context {
	zuq_cache_t cache;
	void *buffer;
	zuq_submit_end_t cmpl;
	void *priv;
};

// The caller's completion and its argument travel in the I/O's two private fields, so a flush
// needs no context of its own.
void _zuq_volume_flush_end(struct zuq_io *io, int error)
{
	auto cmpl = reinterpret_cast<zuq_submit_end_t>(io->priv1);

	cmpl(io->priv2, error);
	zuq_io_put(io);
}

// Drops one share. The last holder, submitter or chunk completion, reports the result and frees
// the context, so nobody may touch it after their own put.
void _zuq_submit_volume_context_put(struct zuq_submit_volume_context *context)
{
	if (!env_atomic_dec_and_test(&context->req_remaining))
		return;

	context->cmpl(context->priv, env_atomic_read(&context->error));
	env_vfree(context);
}

void _zuq_submit_volume_set_error(struct zuq_submit_volume_context *context, int error)
{
	// The exchange succeeds only while error is still 0, so later failures don't replace the
	// first.
	if (error)
		env_atomic_cmpxchg(&context->error, 0, error);
}

// The error is recorded before the share is dropped, because the last put reads it.
void zuq_submit_volume_end(struct zuq_io *io, int error)
{
	auto *context = static_cast<struct zuq_submit_volume_context *>(io->priv1);

	_zuq_submit_volume_set_error(context, error);
	zuq_io_put(io);
	_zuq_submit_volume_context_put(context);
}

/* Discard and write-zeroes differ only in their chunk and their submit. */
void _zuq_submit_volume_chunked(zuq_volume_t volume, uint64_t addr, uint64_t length,
                                uint32_t max_chunk, void (*submit)(struct zuq_io *io),
                                zuq_submit_end_t cmpl, void *priv)
{
	struct zuq_submit_volume_context *context;
	struct zuq_io *io;
	uint32_t bytes;

	context = static_cast<struct zuq_submit_volume_context *>(env_vzalloc(sizeof(*context)));
	if (!context) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	// The submitter's own share keeps the count above zero while chunks are still being created;
	// otherwise a chunk finishing early would complete the whole operation and free the context
	// under the loop.
	env_atomic_set(&context->req_remaining, 1);
	context->cmpl = cmpl;
	context->priv = priv;

	// With 512-byte sectors a 5 GiB discard (5368709120 bytes) becomes chunks of 4294966784 and
	// 1073742336 bytes. A length of 0 submits nothing, and the final put reports success.
	while (length) {
		bytes = static_cast<uint32_t>(min(length, uint64_t(max_chunk)));

		io = zuq_volume_new_io(volume, NULL, addr, bytes, ZUQ_WRITE, 0, 0);
		if (!io) {
			// No further chunks are made, but those already submitted still run. The caller gets
			// this error, or an earlier one, once they have finished, and part of the range may
			// have been processed.
			_zuq_submit_volume_set_error(context, -ZUQ_ERR_NO_MEM);
			break;
		}

		// Counted before the submit, since the completion may run inside it and drop this share.
		env_atomic_inc(&context->req_remaining);
		zuq_io_set_cmpl(io, context, NULL, zuq_submit_volume_end);
		submit(io);

		addr += bytes;
		length -= bytes;
	}

	_zuq_submit_volume_context_put(context);
}

void zuq_submit_cache_page_end(struct zuq_io *io, int error)
{
	auto *context = static_cast<struct zuq_submit_cache_page_context *>(io->priv1);
	zuq_ctx_t ctx = zuq_cache_get_ctx(context->cache);
	ctx_data_t *data = zuq_io_get_data(io);

	// For a read the page goes from the I/O's data to the caller's buffer before cmpl runs,
	// whatever error says; the buffer is meaningful only when cmpl gets 0.
	if (io->dir == ZUQ_READ) {
		ctx_data_seek_check(ctx, data, ctx_data_seek_begin, 0);
		ctx_data_rd_check(ctx, context->buffer, data, PAGE_SIZE);
	}

	context->cmpl(context->priv, error);

	ctx_data_free(ctx, data);
	env_vfree(context);
	zuq_io_put(io);
}

// Unpacks the request and its callback from the I/O. It runs once per I/O, so a request split over
// several lines gets its callback several times.
void zuq_submit_volume_req_cmpl(struct zuq_io *io, int error)
{
	auto *req = static_cast<struct zuq_request *>(io->priv1);
	auto callback = reinterpret_cast<zuq_req_end_t>(io->priv2);

	callback(req, error);
	zuq_io_put(io);
}

/* Sets the request's completion on io and attaches its data at offset: 0,
 * or the attach error with io already put. */
int _zuq_submit_prepare_req_io(struct zuq_io *io, struct zuq_request *req, uint64_t offset,
                               zuq_req_end_t callback)
{
	int ret;

	zuq_io_set_cmpl(io, req, reinterpret_cast<void *>(callback), zuq_submit_volume_req_cmpl);

	ret = zuq_io_set_data(io, req->data, static_cast<uint32_t>(offset));
	if (ret)
		zuq_io_put(io);

	return ret;
}

// A flush carries no address, length or data, so only the completion is set. When no I/O can be
// allocated, the callback runs within this call.
void _zuq_submit_req_flush(zuq_volume_t volume, struct zuq_request *req, zuq_req_end_t callback)
{
	struct zuq_io *io;

	io = zuq_volume_new_io(volume, req->io_queue, 0, 0, ZUQ_WRITE, 0, req->ioi.io.flags);
	if (!io) {
		callback(req, -ZUQ_ERR_NO_MEM);
		return;
	}

	zuq_io_set_cmpl(io, req, reinterpret_cast<void *>(callback), zuq_submit_volume_req_cmpl);
	zuq_volume_submit_flush(io);
}

// Byte address on the cache volume of the line mapped at this entry; the request must be mapped
// already. The multiplication is done in 64 bits: index 3 with 4096-byte lines and an offset of
// 1048576 gives 1060864.
uint64_t _zuq_cache_line_phys(zuq_cache_t cache, struct zuq_request *req, uint32_t entry)
{
	return uint64_t(req->map[entry].coll_idx) * zuq_line_size(cache) +
	       cache->device->metadata_offset;
}

} // namespace

void zuq_submit_volume_flush(zuq_volume_t volume, zuq_submit_end_t cmpl, void *priv)
{
	struct zuq_io *io;

	io = zuq_volume_new_io(volume, NULL, 0, 0, ZUQ_WRITE, 0, 0);
	if (!io) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	zuq_io_set_cmpl(io, reinterpret_cast<void *>(cmpl), priv, _zuq_volume_flush_end);
	zuq_volume_submit_flush(io);
}

void zuq_submit_volume_discard(zuq_volume_t volume, uint64_t addr, uint64_t length,
                               zuq_submit_end_t cmpl, void *priv)
{
	_zuq_submit_volume_chunked(volume, addr, length, ZUQ_DISCARD_MAX_CHUNK,
	                           zuq_volume_submit_discard, cmpl, priv);
}

void zuq_submit_write_zeros(zuq_volume_t volume, uint64_t addr, uint64_t length,
                            zuq_submit_end_t cmpl, void *priv)
{
	_zuq_submit_volume_chunked(volume, addr, length, ZUQ_WRITE_ZEROES_MAX_CHUNK,
	                           zuq_volume_submit_write_zeroes, cmpl, priv);
}

// A discard will do only where the volume promises that discarded ranges read back as zeroes;
// elsewhere the zeroes are written out.
void zuq_submit_volume_clear(zuq_volume_t volume, uint64_t addr, uint64_t length,
                             zuq_submit_end_t cmpl, void *priv)
{
	if (volume->features.discard_zeroes)
		zuq_submit_volume_discard(volume, addr, length, cmpl, priv);
	else
		zuq_submit_write_zeros(volume, addr, length, cmpl, priv);
}

// Moves one page through a temporary data object. A write copies buffer before submitting, while a
// read fills it at completion, so for a read it must stay valid until cmpl.
void zuq_submit_cache_page(zuq_cache_t cache, uint64_t addr, int dir, void *buffer,
                           zuq_submit_end_t cmpl, void *priv)
{
	struct zuq_submit_cache_page_context *context;
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	ctx_data_t *data = NULL;
	struct zuq_io *io;
	int result;

	context =
	        static_cast<struct zuq_submit_cache_page_context *>(env_vmalloc(sizeof(*context)));
	if (!context) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context->cache = cache;
	context->buffer = buffer;
	context->cmpl = cmpl;
	context->priv = priv;

	io = zuq_new_cache_io(cache, NULL, addr, PAGE_SIZE, dir, 0, 0);
	if (!io) {
		result = -ZUQ_ERR_NO_MEM;
		goto err_io;
	}

	data = ctx_data_alloc(ctx, 1);
	if (!data) {
		result = -ZUQ_ERR_NO_MEM;
		goto err_data;
	}

	if (dir == ZUQ_WRITE) {
		ctx_data_wr_check(ctx, data, buffer, PAGE_SIZE);
		ctx_data_seek_check(ctx, data, ctx_data_seek_begin, 0);
	}

	result = zuq_io_set_data(io, data, 0);
	if (result)
		goto err_set_data;

	zuq_io_set_cmpl(io, context, NULL, zuq_submit_cache_page_end);
	zuq_volume_submit_io(io);
	return;

// The labels undo the steps in reverse order. cmpl comes last and uses the parameters, as the
// context is gone by then.
err_set_data:
	ctx_data_free(ctx, data);
err_data:
	zuq_io_put(io);
err_io:
	env_vfree(context);
	cmpl(priv, result);
}

void zuq_submit_cache_flush(struct zuq_request *req, zuq_req_end_t callback)
{
	_zuq_submit_req_flush(zuq_cache_get_volume(req->cache), req, callback);
}

void zuq_submit_core_flush(struct zuq_request *req, zuq_req_end_t callback)
{
	_zuq_submit_req_flush(zuq_core_get_volume(req->core), req, callback);
}

void zuq_submit_core_discard(struct zuq_request *req, zuq_req_end_t callback)
{
	// Sectors to bytes: with 512-byte sectors, 8388607 sectors are the most that pass the check
	// below.
	uint64_t addr = req->discard.sector << ENV_SECTOR_SHIFT;
	uint64_t bytes = req->discard.nr_sects << ENV_SECTOR_SHIFT;
	struct zuq_io *io;

	/* The host's I/O length bounds the range, so it fits one I/O. */
	ENV_BUG_ON(bytes > UINT32_MAX);

	io = zuq_new_core_io(req->core, req->io_queue, addr, static_cast<uint32_t>(bytes),
	                     ZUQ_WRITE, req->ioi.io.io_class, req->ioi.io.flags);
	if (!io) {
		callback(req, -ZUQ_ERR_NO_MEM);
		return;
	}

	zuq_io_set_cmpl(io, req, reinterpret_cast<void *>(callback), zuq_submit_volume_req_cmpl);
	zuq_volume_submit_discard(io);
}

// Transfers size bytes, starting offset bytes into the request, between its data and its mapped
// cache lines. The callback runs exactly reqs times, failures included and possibly before this
// returns, so the caller must have its count of expected callbacks ready beforehand.
void zuq_submit_cache_reqs(zuq_cache_t cache, struct zuq_request *req, int dir, uint64_t offset,
                           uint64_t size, unsigned int reqs, zuq_req_end_t callback)
{
	/* A power of two: offsets in a line are masks, not divisions. */
	uint64_t line_size = zuq_line_size(cache);
	uint64_t start = req->byte_position + offset;
	uint32_t io_class = req->ioi.io.io_class;
	uint64_t flags = req->ioi.io.flags;
	uint32_t first;
	uint64_t addr, bytes, done;
	struct zuq_io *io;
	unsigned int i;
	int ret;

	ENV_BUG_ON(offset + size > req->byte_length);

	// Map index of the line holding start. It is a difference of line numbers because the request
	// may begin inside a line: with 4096-byte lines, position 2048 and offset 3072, start is 5120
	// and the index is 1, though the offset is less than a line.
	first = static_cast<uint32_t>(zuq_bytes_2_lines(cache, start) -
	                              zuq_bytes_2_lines(cache, req->byte_position));
	ENV_BUG_ON(first + reqs > req->core_line_count);

	// The whole size goes out as one I/O from a single address, so if it spans several lines, they
	// must follow each other on the cache volume.
	if (reqs == 1) {
		addr = _zuq_cache_line_phys(cache, req, first) + (start & (line_size - 1));

		io = zuq_new_cache_io(cache, req->io_queue, addr, static_cast<uint32_t>(size), dir,
		                      io_class, flags);
		if (!io) {
			callback(req, -ZUQ_ERR_NO_MEM);
			return;
		}

		ret = _zuq_submit_prepare_req_io(io, req, offset, callback);
		if (ret) {
			callback(req, ret);
			return;
		}

		// Counted before the submit, as the callback may run inside it and end the request.
		zuq_core_stats_cache_block_update(req->core, io_class, dir, size);
		zuq_volume_submit_io(io);
		return;
	}

	done = 0;
	// One I/O per line, the first and last trimmed to the range. With 4096-byte lines, start 3072,
	// size 6144 and reqs 3, the pieces are 1024, 4096 and 1024 bytes.
	for (i = 0; i < reqs; i++) {
		addr = _zuq_cache_line_phys(cache, req, first + i);
		bytes = line_size;

		if (i == 0) {
			addr += start & (line_size - 1);
			bytes -= start & (line_size - 1);
		}

		// Cuts what lies beyond the end of the range. The outer mask turns a full line into 0 when
		// the range ends on a line boundary; without it the last piece would be empty.
		if (i == reqs - 1)
			bytes -= (line_size - ((start + size) & (line_size - 1))) & (line_size - 1);

		// Too large a reqs leaves 0 bytes here and trips the check; too small a one trips the
		// check on done after the loop.
		bytes = min(bytes, size - done);
		ENV_BUG_ON(bytes == 0);

		io = zuq_new_cache_io(cache, req->io_queue, addr, static_cast<uint32_t>(bytes), dir,
		                      io_class, flags);
		if (!io) {
			ret = -ZUQ_ERR_NO_MEM;
			goto fail;
		}

		ret = _zuq_submit_prepare_req_io(io, req, offset + done, callback);
		if (ret)
			goto fail;

		zuq_core_stats_cache_block_update(req->core, io_class, dir, bytes);
		zuq_volume_submit_io(io);
		done += bytes;
	}

	ENV_BUG_ON(done != size);
	return;

// With reqs 4 and a failure at i = 1, three callbacks run here and the fourth comes from the I/O
// already submitted.
fail:
	/* Once for this I/O and once for every one not yet submitted. */
	for (; i < reqs; i++)
		callback(req, ret);
}

// Sends the whole request as one I/O at its own position, without looking at the cache mapping.
// The callback runs once, with the error if the I/O can't be prepared.
void zuq_submit_volume_req(zuq_volume_t volume, struct zuq_request *req, zuq_req_end_t callback)
{
	uint32_t io_class = req->ioi.io.io_class;
	struct zuq_io *io;
	int ret;

	zuq_core_stats_core_block_update(req->core, io_class, req->rw, req->byte_length);

	io = zuq_volume_new_io(volume, req->io_queue, req->byte_position, req->byte_length, req->rw,
	                       io_class, req->ioi.io.flags);
	if (!io) {
		callback(req, -ZUQ_ERR_NO_MEM);
		return;
	}

	ret = _zuq_submit_prepare_req_io(io, req, 0, callback);
	if (ret) {
		callback(req, ret);
		return;
	}

	zuq_volume_submit_io(io);
}
