#include "metadata/metadata_io.h"

#include "concurrency/zuq_metadata_concurrency.h"
#include "concurrency/zuq_mio_concurrency.h"
#include "engine/engine_common.h"
#include "metadata/metadata_status.h"
#include "mpool.h"
#include "utils/utils_io.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_queue_priv.h"

static_assert(offsetof(struct metadata_io_request, req) == 0,
              "the page request is its engine request");
static_assert(offsetof(struct metadata_io_request_asynch, reqs) ==
                      sizeof(struct metadata_io_request_asynch),
              "the pool's header is the batch record");

#ifndef LIST_POISON1
#define LIST_POISON1 ((void *)0x00100100)
#endif

/* Batches of 16 page requests and more are few and large: bound them. */
#define MIO_RPOOL_LIMIT     16
#define MIO_RPOOL_THRESHOLD zuq_mio_size_16

enum zuq_mio_size {
	zuq_mio_size_1 = 0,
	zuq_mio_size_2,
	zuq_mio_size_4,
	zuq_mio_size_8,
	zuq_mio_size_16,
	zuq_mio_size_32,
	zuq_mio_size_64,
	zuq_mio_size_max,
};

/* The page buffers of metadata I/O are kept for reuse: a host data buffer
 * can be costly to make (mapped and zeroed), and a whole-container flush or
 * load moves thousands of chunks. A buffer is held only while its chunk is
 * in flight, so a device completing in order reuses one cache-warm buffer. A
 * chunk of n pages takes a buffer of the next power of two. */
#define MIO_BUFFER_CLASSES 7 /* 1 .. METADATA_IO_PAGES_MAX pages */
/* Enough for one full batch in flight, in buffers of a class and in pages
 * of all classes together. */
#define MIO_BUFFERS_KEPT      METADATA_IO_REQS_LIMIT
#define MIO_BUFFER_PAGES_KEPT (METADATA_IO_REQS_LIMIT * METADATA_IO_PAGES_MAX)

static_assert((1u << (MIO_BUFFER_CLASSES - 1)) == METADATA_IO_PAGES_MAX,
              "the largest class holds the largest chunk");

struct zuq_mio_buffers {
	env_spinlock lock;
	uint32_t pages; /* of all kept buffers */
	uint32_t count[MIO_BUFFER_CLASSES];
	ctx_data_t *kept[MIO_BUFFER_CLASSES][MIO_BUFFERS_KEPT];
};

/* Sectors of per-sector metadata read in one step: a page of 8-byte
 * entries. */
#define METADATA_IO_ATOMIC_STEP 512

struct metadata_io_read_i_atomic_context {
	struct zuq_request *req;
	ctx_data_t *data;
	zuq_cache_t cache;
	uint64_t count;       /* sectors not yet read */
	uint64_t curr_offset; /* first sector of this step, from the start of cache data */
	uint64_t curr_count;  /* sectors of this step */
	uint64_t step;        /* sectors of a full step */
	zuq_metadata_atomic_io_event_t drain_hndl;
	zuq_metadata_io_end_t compl_hndl;
	void *priv;
};

namespace
{

int metadata_io_restart_req(struct zuq_request *req);
int metadata_io_do(struct zuq_request *req);
int metadata_io_read_i_atomic_step(struct zuq_request *req);

const struct zuq_io_if metadata_io_restart_if = {
        .read = metadata_io_restart_req,
        .write = metadata_io_restart_req,
        .name = NULL,
};

const struct zuq_io_if metadata_io_do_if = {
        .read = metadata_io_do,
        .write = metadata_io_do,
        .name = NULL,
};

const struct zuq_io_if metadata_io_read_i_atomic_if = {
        .read = metadata_io_read_i_atomic_step,
        .write = metadata_io_read_i_atomic_step,
        .name = NULL,
};

unsigned mio_buffer_class(uint32_t pages)
{
	unsigned cls = pages <= 1 ? 0 : 32 - __builtin_clz(pages - 1);

	ENV_BUG_ON(cls >= MIO_BUFFER_CLASSES);
	return cls;
}

/* A buffer of at least pages pages, kept or new; *size gets its size. */
ctx_data_t *mio_buffer_get(zuq_ctx_t ctx, uint32_t pages, uint32_t *size)
{
	struct zuq_mio_buffers *b = ctx->resources.mio_buffers;
	unsigned cls = mio_buffer_class(pages);
	ctx_data_t *data = NULL;

	env_spinlock_lock(&b->lock);
	if (b->count[cls]) {
		data = b->kept[cls][--b->count[cls]];
		b->pages -= 1u << cls;
	}
	env_spinlock_unlock(&b->lock);

	*size = 1u << cls;
	return data ? data : ctx_data_alloc(ctx, *size);
}

void mio_buffer_put(zuq_ctx_t ctx, ctx_data_t *data, uint32_t size)
{
	struct zuq_mio_buffers *b = ctx->resources.mio_buffers;
	unsigned cls = mio_buffer_class(size);
	bool kept = false;

	if (!data)
		return;

	env_spinlock_lock(&b->lock);
	if (b->count[cls] < MIO_BUFFERS_KEPT && b->pages + size <= MIO_BUFFER_PAGES_KEPT) {
		b->kept[cls][b->count[cls]++] = data;
		b->pages += size;
		kept = true;
	}
	env_spinlock_unlock(&b->lock);

	if (!kept)
		ctx_data_free(ctx, data);
}

void metadata_io_put_data(struct metadata_io_request *m_req)
{
	mio_buffer_put(zuq_cache_get_ctx(m_req->cache), m_req->data, m_req->data_pages);
	m_req->data = NULL;
}

uint32_t metadata_io_max_page(zuq_cache_t cache)
{
	uint32_t max_io_pages = zuq_volume_get_max_io_size(zuq_cache_get_volume(cache)) / PAGE_SIZE;

	return ZUQ_MIN(max_io_pages, (uint32_t)METADATA_IO_PAGES_MAX);
}

void metadata_io_set_error(struct metadata_io_request_asynch *a, int error)
{
	if (error)
		env_atomic_cmpxchg(&a->error, 0, error);
}

int metadata_io_get_error(struct metadata_io_request_asynch *a)
{
	return env_atomic_read(&a->error);
}

/* Leaves the batch, whose last one returns the batch memory and completes
 * it. A request leaves only once it holds nothing: the completion may let
 * the cache and its queues go. */
void metadata_io_req_leave(struct metadata_io_request *m_req)
{
	struct metadata_io_request_asynch *a = m_req->asynch;
	zuq_cache_t cache = m_req->cache;
	zuq_metadata_io_end_t on_complete = a->on_complete;
	void *context = a->context;
	int error;

	ENV_BUG_ON(!on_complete);
	if (env_atomic_dec_return(&a->req_remaining))
		return;

	error = metadata_io_get_error(a);
	env_mpool_del(zuq_cache_get_ctx(cache)->resources.mio, a, a->alloc_req_count);
	on_complete(cache, context, error);
}

int metadata_io_put_held(struct zuq_request *req)
{
	auto *m_req = (struct metadata_io_request *)req->priv;

	zuq_queue_put(m_req->held_queue);
	metadata_io_req_leave(m_req);
	return 0;
}

const struct zuq_io_if metadata_io_put_held_if = {
        .read = metadata_io_put_held,
        .write = metadata_io_put_held,
        .name = NULL,
};

/* A queue the host has let go of meanwhile gets its last put, and with it
 * the host's stop, from the management queue: this may be the queue's own
 * thread, which a host's stop may wait for. */
void metadata_io_req_finalize(struct metadata_io_request *m_req)
{
	struct zuq_request *req = metadata_io_req(m_req);
	zuq_queue_t held = m_req->held_queue;
	zuq_queue_t mngt = m_req->cache->mngt_queue;

	if (held && !zuq_queue_try_put(held)) {
		if (mngt) {
			req->io_queue = mngt;
			zuq_engine_push_req_front_if(req, &metadata_io_put_held_if, false);
			return;
		}
		zuq_queue_put(held);
	}
	metadata_io_req_leave(m_req);
}

/* Request i of a spread batch goes to the (i mod Q)-th of queue and the
 * cache's I/O queues (at most a batch's worth), holding that queue. */
void metadata_io_spread(struct metadata_io_request_asynch *a, uint32_t reqs, zuq_queue_t queue)
{
	zuq_cache_t cache = a->reqs[0].cache;
	zuq_queue_t io_queue, taken[METADATA_IO_REQS_LIMIT];
	uint32_t n = 0;

	zuq_cache_io_queues_lock(cache);
	for_each_io_queue(cache, io_queue)
	{
		if (n + 1 >= reqs)
			break;
		if (io_queue != queue && zuq_queue_try_get(io_queue))
			taken[n++] = io_queue;
	}
	zuq_cache_io_queues_unlock(cache);

	for (uint32_t i = 0; i < reqs; i++) {
		uint32_t slot = i % (n + 1);

		if (!slot)
			continue;
		zuq_queue_get(taken[slot - 1]);
		metadata_io_req(&a->reqs[i])->io_queue = taken[slot - 1];
		a->reqs[i].held_queue = taken[slot - 1];
	}
	for (uint32_t k = 0; k < n; k++)
		zuq_queue_put(taken[k]);
}

/* Takes the next chunk, or ends the request when there is none or the batch
 * has failed. */
void metadata_io_req_advance(struct metadata_io_request *m_req)
{
	struct metadata_io_request_asynch *a = m_req->asynch;
	uint32_t max = a->max_pages;
	uint32_t chunks = ZUQ_DIV_ROUND_UP(a->count, max);

	if (!metadata_io_get_error(a)) {
		int c = env_atomic_inc_return(&a->req_current);

		if ((uint32_t)c < chunks) {
			m_req->page = a->page + max * c;
			m_req->count = ZUQ_MIN(a->count - max * c, max);
			metadata_io_req(m_req)->core_line_count = m_req->count;
			return;
		}
	}

	m_req->count = 0;
}

/* The batch failed after this request's chunk was handed out: the chunk is
 * not started. True when it was dropped. */
bool metadata_io_req_drop_chunk(struct metadata_io_request *m_req)
{
	if (!m_req->count || !metadata_io_get_error(m_req->asynch))
		return false;

	m_req->count = 0;
	return true;
}

void metadata_io_req_complete(struct metadata_io_request *m_req)
{
	metadata_io_req_drop_chunk(m_req);

	if (m_req->count) {
		/* Never run inside the kick when it holds its queue: ending there
		 * would leave the push's own reference the queue's last, on this
		 * thread, which may be the queue's own. */
		zuq_engine_push_req_front_if(metadata_io_req(m_req), &metadata_io_restart_if,
		                             !m_req->held_queue);
		return;
	}

	metadata_io_req_finalize(m_req);
}

/* The transfer of the current chunk has ended (or could not be made). */
void metadata_io_io_end(struct metadata_io_request *m_req, int error)
{
	struct metadata_io_request_asynch *a = m_req->asynch;
	zuq_cache_t cache = m_req->cache;
	uint32_t i;

	ENV_BUG_ON(!a || !a->on_complete);

	if (!error && metadata_io_req(m_req)->rw == ZUQ_READ) {
		ctx_data_seek_check(zuq_cache_get_ctx(cache), m_req->data, ctx_data_seek_begin, 0);
		for (i = 0; i < m_req->count && !error; i++)
			error = a->on_meta_drain(cache, m_req->data, m_req->page + i, a->context);
	}
	metadata_io_set_error(a, error);
	metadata_io_put_data(m_req);

	if (a->mio_conc)
		zuq_mio_async_unlock(a->mio_conc, m_req);

	metadata_io_req_advance(m_req);
	metadata_io_req_complete(m_req);
}

void metadata_io_end(struct zuq_io *io, int error)
{
	struct metadata_io_request *m_req = (struct metadata_io_request *)io->priv1;

	zuq_io_put(io);
	metadata_io_io_end(m_req, error);
}

int metadata_io_fill(struct metadata_io_request *m_req)
{
	struct metadata_io_request_asynch *a = m_req->asynch;
	zuq_cache_t cache = m_req->cache;
	unsigned lock_idx = m_req->page % ZUQ_NUM_GLOBAL_META_LOCKS;
	int error = 0;
	uint32_t i;

	zuq_metadata_start_shared_access(&cache->metadata.lock, lock_idx);
	for (i = 0; i < m_req->count && !error; i++)
		error = a->on_meta_fill(cache, m_req->data, m_req->page + i, a->context);
	zuq_metadata_end_shared_access(&cache->metadata.lock, lock_idx);

	return error;
}

int metadata_io_do(struct zuq_request *req)
{
	struct metadata_io_request *m_req = (struct metadata_io_request *)req->priv;
	struct metadata_io_request_asynch *a = m_req->asynch;
	zuq_cache_t cache = m_req->cache;
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	struct zuq_io *io;
	int error;

	m_req->data = mio_buffer_get(ctx, m_req->count, &m_req->data_pages);
	if (!m_req->data) {
		metadata_io_io_end(m_req, -ZUQ_ERR_NO_MEM);
		return 0;
	}
	ctx_data_seek_check(ctx, m_req->data, ctx_data_seek_begin, 0);

	if (req->rw == ZUQ_WRITE) {
		/* A page whose content could not be produced is not written. */
		error = metadata_io_fill(m_req);
		if (error) {
			metadata_io_io_end(m_req, error);
			return 0;
		}
	}

	io = zuq_new_cache_io(cache, req->io_queue, PAGES_TO_BYTES(m_req->page),
	                      PAGES_TO_BYTES(m_req->count), req->rw, 0, a->flags);
	if (!io) {
		metadata_io_io_end(m_req, -ZUQ_ERR_NO_MEM);
		return 0;
	}

	zuq_io_set_cmpl(io, m_req, NULL, metadata_io_end);
	ctx_data_seek_check(ctx, m_req->data, ctx_data_seek_begin, 0);
	error = zuq_io_set_data(io, m_req->data, 0);
	if (error) {
		zuq_io_put(io);
		metadata_io_io_end(m_req, error);
		return 0;
	}

	zuq_volume_submit_io(io);
	return 0;
}

/* Runs inside the page lock's waiter-list spinlock: only queue the request,
 * and never let the host run it inline here. */
void metadata_io_page_lock_acquired(struct zuq_request *req)
{
	zuq_engine_push_req_front(req, false);
}

int metadata_io_restart_req(struct zuq_request *req)
{
	struct metadata_io_request *m_req = (struct metadata_io_request *)req->priv;
	struct metadata_io_request_asynch *a = m_req->asynch;
	int lock;

	if (metadata_io_req_drop_chunk(m_req)) {
		metadata_io_req_finalize(m_req);
		return 0;
	}

	req->io_if = &metadata_io_do_if;

	if (!a->mio_conc) {
		metadata_io_do(req);
		return 0;
	}

	lock = zuq_mio_async_lock(a->mio_conc, m_req, metadata_io_page_lock_acquired);
	if (lock < 0) {
		metadata_io_set_error(a, lock);
		metadata_io_req_advance(m_req);
		metadata_io_req_finalize(m_req);
	} else if (lock == ZUQ_LOCK_ACQUIRED) {
		metadata_io_do(req);
	}
	return 0;
}

void metadata_io_req_start(struct metadata_io_request *m_req)
{
	struct metadata_io_request_asynch *a = m_req->asynch;

	env_atomic_inc(&a->req_remaining);

	metadata_io_req_advance(m_req);
	if (m_req->count == 0) {
		metadata_io_req_finalize(m_req);
		return;
	}

	/* Its chunks are for its own queue's thread from the first. */
	if (m_req->held_queue) {
		zuq_engine_push_req_front(metadata_io_req(m_req), false);
		return;
	}
	metadata_io_restart_req(metadata_io_req(m_req));
}

int metadata_io_i_asynch(zuq_cache_t cache, zuq_queue_t queue, int dir, void *context,
                         uint32_t page, uint32_t count, uint64_t flags,
                         zuq_metadata_io_event_t io_hndl, zuq_metadata_io_end_t compl_hndl,
                         struct zuq_alock *mio_conc, bool spread = false)
{
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	struct metadata_io_request_asynch *a;
	struct metadata_io_request *m_req;
	uint32_t max, chunks, reqs, i;

	if (count == 0)
		return 0;

	max = metadata_io_max_page(cache);
	if (max == 0) {
		zuq_cache_log(
		        cache, log_err,
		        "Cache volume's largest I/O (%u bytes) cannot carry a metadata page\n",
		        zuq_volume_get_max_io_size(zuq_cache_get_volume(cache)));
		return -ZUQ_ERR_INVAL_CACHE_DEV;
	}

	chunks = ZUQ_DIV_ROUND_UP(count, max);
	reqs = ZUQ_MIN(chunks, (uint32_t)METADATA_IO_REQS_LIMIT);

	a = (struct metadata_io_request_asynch *)env_mpool_new(ctx->resources.mio, reqs);
	if (!a)
		return -ZUQ_ERR_NO_MEM;

	env_atomic_set(&a->req_remaining, 1);
	env_atomic_set(&a->req_current, -1);
	env_atomic_set(&a->error, 0);
	a->on_complete = compl_hndl;
	a->context = context;
	a->page = page;
	a->alloc_req_count = reqs;
	a->count = count;
	a->max_pages = max;
	a->flags = flags;
	a->on_meta_fill = io_hndl;
	a->on_meta_drain = io_hndl;
	a->mio_conc = mio_conc;

	for (i = 0; i < reqs; i++) {
		m_req = &a->reqs[i];

		struct zuq_request *req = metadata_io_req(m_req);

		m_req->asynch = a;
		m_req->cache = cache;
		m_req->context = context;
		req->io_if = &metadata_io_restart_if;
		req->io_queue = queue;
		req->cache = cache;
		req->priv = m_req;
		req->info.internal = true;
		req->rw = dir;
		/* A page request has no cache-line map. */
		req->map = (struct zuq_map_info *)LIST_POISON1;
		req->alock_status = (uint8_t *)&m_req->alock_status;
		m_req->data = NULL;
		m_req->held_queue = NULL;
	}
	if (spread)
		metadata_io_spread(a, reqs, queue);

	for (i = 0; i < reqs; i++)
		metadata_io_req_start(&a->reqs[i]);

	if (env_atomic_dec_return(&a->req_remaining) == 0) {
		int error = metadata_io_get_error(a);

		env_mpool_del(ctx->resources.mio, a, reqs);
		compl_hndl(cache, context, error);
	}
	return 0;
}

void metadata_io_read_i_atomic_complete(struct metadata_io_read_i_atomic_context *context,
                                        int error)
{
	zuq_cache_t cache = context->cache;
	zuq_metadata_io_end_t compl_hndl = context->compl_hndl;
	void *priv = context->priv;

	/* Its request holds a queue until put: the caller may let the cache
	 * go once told. */
	mio_buffer_put(zuq_cache_get_ctx(cache), context->data, 1);
	zuq_req_put(context->req);
	env_vfree(context);
	compl_hndl(cache, priv, error);
}

void metadata_io_read_i_atomic_step_end(struct zuq_io *io, int error)
{
	struct metadata_io_read_i_atomic_context *context =
	        (struct metadata_io_read_i_atomic_context *)io->priv1;

	zuq_io_put(io);

	if (!error)
		error = context->drain_hndl(context->priv, context->curr_offset,
		                            (uint32_t)context->curr_count, context->data);
	if (error) {
		metadata_io_read_i_atomic_complete(context, error);
		return;
	}

	context->count -= context->curr_count;
	context->curr_offset += context->curr_count;

	if (context->count > 0)
		zuq_engine_push_req_front(context->req, true);
	else
		metadata_io_read_i_atomic_complete(context, 0);
}

int metadata_io_read_i_atomic_step(struct zuq_request *req)
{
	struct metadata_io_read_i_atomic_context *context =
	        (struct metadata_io_read_i_atomic_context *)req->priv;
	zuq_cache_t cache = context->cache;
	struct zuq_io *io;
	int result;

	context->curr_count = ZUQ_MIN(context->step, context->count);

	ctx_data_seek_check(zuq_cache_get_ctx(cache), context->data, ctx_data_seek_begin, 0);

	io = zuq_new_cache_io(cache, req->io_queue,
	                      cache->device->metadata_offset +
	                              SECTORS_TO_BYTES(context->curr_offset),
	                      (uint32_t)SECTORS_TO_BYTES(context->curr_count), ZUQ_READ, 0, 0);
	if (!io) {
		metadata_io_read_i_atomic_complete(context, -ZUQ_ERR_NO_MEM);
		return 0;
	}

	zuq_io_set_cmpl(io, context, NULL, metadata_io_read_i_atomic_step_end);
	result = zuq_io_set_data(io, context->data, 0);
	if (result) {
		zuq_io_put(io);
		metadata_io_read_i_atomic_complete(context, result);
		return 0;
	}

	zuq_volume_submit_metadata(io);
	return 0;
}

} // namespace

int metadata_io_write_i_asynch(zuq_cache_t cache, zuq_queue_t queue, void *context, uint32_t page,
                               uint32_t count, uint64_t flags, zuq_metadata_io_event_t fill_hndl,
                               zuq_metadata_io_end_t compl_hndl, struct zuq_alock *mio_conc)
{
	return metadata_io_i_asynch(cache, queue, ZUQ_WRITE, context, page, count, flags, fill_hndl,
	                            compl_hndl, mio_conc);
}

int metadata_io_read_i_asynch(zuq_cache_t cache, zuq_queue_t queue, void *context, uint32_t page,
                              uint32_t count, uint64_t flags, zuq_metadata_io_event_t drain_hndl,
                              zuq_metadata_io_end_t compl_hndl)
{
	return metadata_io_i_asynch(cache, queue, ZUQ_READ, context, page, count, flags, drain_hndl,
	                            compl_hndl, NULL);
}

int metadata_io_read_i_asynch_spread(zuq_cache_t cache, zuq_queue_t queue, void *context,
                                     uint32_t page, uint32_t count, uint64_t flags,
                                     zuq_metadata_io_event_t drain_hndl,
                                     zuq_metadata_io_end_t compl_hndl)
{
	return metadata_io_i_asynch(cache, queue, ZUQ_READ, context, page, count, flags, drain_hndl,
	                            compl_hndl, NULL, true);
}

int metadata_io_read_i_atomic(zuq_cache_t cache, zuq_queue_t queue, void *priv,
                              zuq_metadata_atomic_io_event_t drain_hndl,
                              zuq_metadata_io_end_t compl_hndl)
{
	struct metadata_io_read_i_atomic_context *context;
	uint64_t io_sectors_count =
	        (uint64_t)cache->device->collision_table_entries * zuq_line_sectors(cache);
	/* A step is at most a page of entries and at most the largest I/O. */
	uint64_t step = ZUQ_MIN((uint64_t)METADATA_IO_ATOMIC_STEP,
	                        (uint64_t)zuq_volume_get_max_io_size(zuq_cache_get_volume(cache)) /
	                                ENV_SECTOR_SIZE);

	ENV_BUG_ON(!drain_hndl || !compl_hndl);

	if (!step) {
		zuq_cache_log(cache, log_err,
		              "Cache volume's largest I/O (%u bytes) cannot carry a sector\n",
		              zuq_volume_get_max_io_size(zuq_cache_get_volume(cache)));
		return -ZUQ_ERR_INVAL_CACHE_DEV;
	}

	context = (struct metadata_io_read_i_atomic_context *)env_vzalloc(sizeof(*context));
	if (!context)
		return -ZUQ_ERR_NO_MEM;

	context->req = zuq_req_new(queue, NULL, 0, 0, 0);
	if (!context->req) {
		env_vfree(context);
		return -ZUQ_ERR_NO_MEM;
	}

	context->req->info.internal = true;
	context->req->io_if = &metadata_io_read_i_atomic_if;
	context->req->priv = context;

	uint32_t data_pages;

	context->data = mio_buffer_get(zuq_cache_get_ctx(cache), 1, &data_pages);
	if (!context->data) {
		zuq_req_put(context->req);
		env_vfree(context);
		return -ZUQ_ERR_NO_MEM;
	}

	context->cache = cache;
	context->count = io_sectors_count;
	context->step = step;
	context->curr_offset = 0;
	context->drain_hndl = drain_hndl;
	context->compl_hndl = compl_hndl;
	context->priv = priv;

	zuq_engine_push_req_front(context->req, true);
	return 0;
}

int zuq_metadata_io_ctx_init(zuq_ctx_t ctx)
{
	/* Below the threshold each class has the environment's default size. */
	static constexpr uint32_t limits[zuq_mio_size_max] = {
	        (uint32_t)-1,    (uint32_t)-1,    (uint32_t)-1,    (uint32_t)-1,
	        MIO_RPOOL_LIMIT, MIO_RPOOL_LIMIT, MIO_RPOOL_LIMIT,
	};
	static_assert(MIO_RPOOL_THRESHOLD == 4, "the first bounded class");

	ctx->resources.mio = env_mpool_create(sizeof(struct metadata_io_request_asynch),
	                                      sizeof(struct metadata_io_request), 0,
	                                      zuq_mio_size_max - 1, true, limits, "zuq_mio", true);
	if (!ctx->resources.mio)
		return -1;

	struct zuq_mio_buffers *b = (struct zuq_mio_buffers *)env_zalloc(
	        sizeof(struct zuq_mio_buffers), ENV_MEM_NORMAL);
	if (b && env_spinlock_init(&b->lock)) {
		env_free(b);
		b = NULL;
	}
	ctx->resources.mio_buffers = b;
	if (!b) {
		zuq_metadata_io_ctx_deinit(ctx);
		return -1;
	}
	return 0;
}

void zuq_metadata_io_ctx_deinit(zuq_ctx_t ctx)
{
	struct zuq_mio_buffers *b = ctx->resources.mio_buffers;

	if (b) {
		for (unsigned cls = 0; cls < MIO_BUFFER_CLASSES; cls++)
			while (b->count[cls])
				ctx_data_free(ctx, b->kept[cls][--b->count[cls]]);
		env_spinlock_destroy(&b->lock);
		env_free(b);
		ctx->resources.mio_buffers = NULL;
	}
	env_mpool_destroy(ctx->resources.mio);
	ctx->resources.mio = NULL;
}

uint32_t zuq_metadata_io_buffers_kept(zuq_ctx_t ctx)
{
	struct zuq_mio_buffers *b = ctx->resources.mio_buffers;
	uint32_t kept = 0;

	env_spinlock_lock(&b->lock);
	for (unsigned cls = 0; cls < MIO_BUFFER_CLASSES; cls++)
		kept += b->count[cls];
	env_spinlock_unlock(&b->lock);
	return kept;
}
