/*
 * Keeps one metadata segment in memory as a directory of page pointers, where an empty slot stands
 * for a page of zeros. Access allocates a page the first time one of its entries is asked for. A
 * load reads the chosen device copy in chunks, with one internal request alternating between a
 * read step and an install step until the last page is in. A flush hands the segment's pages to
 * the metadata writer through a fill callback that supplies zeros for empty slots. Init must have
 * built the directory before the other operations touch it, and deinit releases it with its pages.
 */
#include "metadata/metadata_raw_dynamic.h"

#include <atomic>

#include "concurrency/zuq_mio_concurrency.h"
#include "engine/engine_common.h"
#include "metadata/metadata_io.h"
#include "utils/utils_io.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_request.h"

/* Long loops over pages give the environment a chance to yield this often. */
#define RAW_DYNAMIC_YIELD_PAGES 10000

/* The page directory. */
struct _raw_ctrl {
	env_mutex lock; /* serialises the allocation of a page on access */
	// Number of filled slots. It changes only when a slot goes from empty to held or back, not
	// when one page replaces another.
	env_atomic count;
	void *pages[]; /* ssd_pages slots: empty, or a page image */
};

// State of one whole load, shared by its steps and freed by raw_dynamic_load_all_complete.
struct raw_dynamic_load_all_context {
	struct zuq_metadata_raw *raw;
	unsigned flapping_idx;
	struct zuq_request *req;
	zuq_cache_t cache;
	struct zuq_io *io;
	// Chunk buffer, refilled by each read and emptied into the directory by the update that
	// follows.
	ctx_data_t *data;
	uint8_t *zpage;
	uint8_t *page; /* spare page: the next nonzero page is read into it */
	// First container page not installed yet. It moves only after an install, so a read and its
	// update compute the same page count.
	uint64_t i_page;
	uint64_t step_pages; /* pages of a full read */
	zuq_metadata_end_t cmpl;
	void *priv;
};

struct raw_dynamic_flush_all_context {
	struct zuq_metadata_raw *raw;
	// Start of the copy being written, flapping included; the fill callback subtracts it to get
	// the container page.
	uint64_t ssd_pages_offset;
	zuq_metadata_end_t cmpl;
	void *priv;
};

namespace
{

const uint8_t zero_page[PAGE_SIZE] = {};

struct _raw_ctrl *_raw_dynamic_ctrl(struct zuq_metadata_raw *raw)
{
	return (struct _raw_ctrl *)raw->priv;
}

/* A page is published only once cleared, and a held page is found without
 * the directory's mutex: the slot is the synchronisation point. */
void *_raw_dynamic_slot_get(struct _raw_ctrl *ctrl, uint64_t page)
{
	// Pairs with the release store in _raw_dynamic_slot_set: whoever sees the pointer also sees
	// the bytes written to the page before it was published.
	return std::atomic_ref<void *>(ctrl->pages[page]).load(std::memory_order_acquire);
}

void _raw_dynamic_slot_set(struct _raw_ctrl *ctrl, uint64_t page, void *mem)
{
	std::atomic_ref<void *>(ctrl->pages[page]).store(mem, std::memory_order_release);
}

bool _raw_dynamic_page_is_nonzero(const void *mem)
{
	int diff;

	ENV_BUG_ON(env_memcmp(mem, PAGE_SIZE, zero_page, PAGE_SIZE, &diff));
	return diff != 0;
}

// One pointer per page of a single copy, so ssd_pages must be final before init and stay unchanged
// until deinit.
size_t _raw_dynamic_ctrl_size(struct zuq_metadata_raw *raw)
{
	return sizeof(struct _raw_ctrl) + raw->ssd_pages * sizeof(void *);
}

// Finds an entry's record, allocating its page if the slot is empty. With 4 entries of 1000 bytes
// in a page, entry 10 is in page 2 at byte 2000. Returns NULL when the allocation fails, leaving
// the slot empty for a later try.
void *_raw_dynamic_get_item(zuq_cache_t cache, struct zuq_metadata_raw *raw, uint32_t entry)
{
	struct _raw_ctrl *ctrl = _raw_dynamic_ctrl(raw);
	uint64_t page;
	uint8_t *mem;

	(void)cache;
	ENV_BUG_ON(entry >= raw->entries);
	page = entry / raw->entries_in_page;

	mem = (uint8_t *)_raw_dynamic_slot_get(ctrl, page);
	if (!mem) {
		// Filling a slot takes a mutex and allocates, which may sleep; in interrupt context only
		// entries of held pages may be accessed.
		ENV_BUG_ON(env_in_interrupt());

		env_mutex_lock(&ctrl->lock);
		// Another caller may have filled the slot while this one waited for the mutex; without the
		// second look its page would be overwritten and leaked.
		mem = (uint8_t *)_raw_dynamic_slot_get(ctrl, page);
		if (!mem) {
			mem = (uint8_t *)env_secure_alloc(PAGE_SIZE);
			if (mem) {
				ENV_BUG_ON(env_memset(mem, PAGE_SIZE, 0));
				_raw_dynamic_slot_set(ctrl, page, mem);
				env_atomic_inc(&ctrl->count);
			}
		}
		env_mutex_unlock(&ctrl->lock);
	}

	if (!mem)
		return NULL;
	return mem + (entry % raw->entries_in_page) * raw->entry_size;
}

/* Installs count page images from data from container page page on: a page
 * of zeros empties its slot. *buffer is the caller's spare page. */
int raw_dynamic_update_pages(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                             uint64_t page, uint64_t count, uint8_t **buffer, const uint8_t *zpage)
{
	struct _raw_ctrl *ctrl = _raw_dynamic_ctrl(raw);
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	uint64_t i;
	void *old;
	int diff;

	// Slots are replaced here without the directory's mutex and the old page is freed at once, so
	// record pointers obtained earlier for these pages become stale. On a failed allocation the
	// pages already installed stay.
	for (i = 0; i < count; i++) {
		if (!*buffer) {
			*buffer = (uint8_t *)env_secure_alloc(PAGE_SIZE);
			if (!*buffer)
				return -ZUQ_ERR_NO_MEM;
		}

		ctx_data_rd_check(ctx, *buffer, data, PAGE_SIZE);

		/* Two whole pages: the comparison cannot be refused. */
		ENV_BUG_ON(env_memcmp(zpage, PAGE_SIZE, *buffer, PAGE_SIZE, &diff));

		old = _raw_dynamic_slot_get(ctrl, page + i);
		// A zero page leaves the spare with the caller, so the next round reads into the same
		// memory.
		if (!diff) {
			if (old) {
				_raw_dynamic_slot_set(ctrl, page + i, NULL);
				env_secure_free(old, PAGE_SIZE);
				env_atomic_dec(&ctrl->count);
			}
			continue;
		}

		// The directory now owns the spare. It is set to NULL below so that the next round
		// allocates another and the caller's final free does not hit an installed page.
		_raw_dynamic_slot_set(ctrl, page + i, *buffer);
		if (old)
			env_secure_free(old, PAGE_SIZE);
		else
			env_atomic_inc(&ctrl->count);
		*buffer = NULL;
	}

	return 0;
}

int raw_dynamic_load_all_read(struct zuq_request *req);
int raw_dynamic_load_all_update(struct zuq_request *req);

// Both directions run the same step, so the request's own direction does not matter.
const struct zuq_io_if _io_if_raw_dynamic_load_all_read = {
        .read = raw_dynamic_load_all_read,
        .write = raw_dynamic_load_all_read,
        .name = NULL,
};

const struct zuq_io_if _io_if_raw_dynamic_load_all_update = {
        .read = raw_dynamic_load_all_update,
        .write = raw_dynamic_load_all_update,
        .name = NULL,
};

void raw_dynamic_load_all_complete(struct raw_dynamic_load_all_context *context, int error)
{
	// Copied out because the context is gone by the time the callback runs.
	zuq_metadata_end_t cmpl = context->cmpl;
	void *priv = context->priv;

	/* Its request holds a queue, and with it the cache, until put: the
	 * caller may let the cache go once told. */
	ctx_data_free(zuq_cache_get_ctx(context->cache), context->data);
	env_secure_free(context->page, PAGE_SIZE);
	env_free(context->zpage);
	zuq_req_put(context->req);
	env_vfree(context);
	cmpl(priv, error);
}

uint64_t raw_dynamic_load_all_step_pages(struct raw_dynamic_load_all_context *context)
{
	// The last chunk may be short: with step_pages 128 and 300 pages the reads are 128, 128 and 44
	// pages.
	return ZUQ_MIN(context->step_pages, context->raw->ssd_pages - context->i_page);
}

void raw_dynamic_load_all_read_end(struct zuq_io *io, int error)
{
	struct raw_dynamic_load_all_context *context =
	        (struct raw_dynamic_load_all_context *)io->priv1;

	zuq_io_put(io);
	context->io = NULL;

	if (error) {
		raw_dynamic_load_all_complete(context, error);
		return;
	}

	// The install runs as the request's next step, from its queue, instead of inside the I/O
	// completion.
	zuq_engine_push_req_front_if(context->req, &_io_if_raw_dynamic_load_all_update, true);
}

// Submits the read of the next chunk. Failures go to the load's callback through the completion,
// which also puts the request, so the engine gets 0 either way.
int raw_dynamic_load_all_read(struct zuq_request *req)
{
	struct raw_dynamic_load_all_context *context =
	        (struct raw_dynamic_load_all_context *)req->priv;
	struct zuq_metadata_raw *raw = context->raw;
	uint64_t count = raw_dynamic_load_all_step_pages(context);
	// With the segment at page 1000, 33 pages per copy (64 once rounded), flapping_idx 1 and
	// i_page 5, the read starts at page 1069.
	uint64_t page = raw->ssd_pages_offset +
	                (uint64_t)raw_dynamic_segment_size_on_ssd(raw) * context->flapping_idx +
	                context->i_page;
	int result;

	context->io = zuq_new_cache_io(context->cache, req->io_queue, PAGES_TO_BYTES(page),
	                               (uint32_t)PAGES_TO_BYTES(count), ZUQ_READ, 0, 0);
	if (!context->io) {
		raw_dynamic_load_all_complete(context, -ZUQ_ERR_NO_MEM);
		return 0;
	}

	result = zuq_io_set_data(context->io, context->data, 0);
	if (result) {
		zuq_io_put(context->io);
		context->io = NULL;
		raw_dynamic_load_all_complete(context, result);
		return 0;
	}

	zuq_io_set_cmpl(context->io, context, NULL, raw_dynamic_load_all_read_end);
	zuq_volume_submit_io(context->io);
	return 0;
}

int raw_dynamic_load_all_update(struct zuq_request *req)
{
	struct raw_dynamic_load_all_context *context =
	        (struct raw_dynamic_load_all_context *)req->priv;
	zuq_cache_t cache = context->cache;
	uint64_t count = raw_dynamic_load_all_step_pages(context);
	int result;

	// The buffer is reused for every chunk, and the install reads it page by page from its current
	// position.
	ctx_data_seek_check(zuq_cache_get_ctx(cache), context->data, ctx_data_seek_begin, 0);

	result = raw_dynamic_update_pages(cache, context->raw, context->data, context->i_page,
	                                  count, &context->page, context->zpage);
	context->i_page += count;

	if (!result && context->i_page < context->raw->ssd_pages) {
		zuq_engine_push_req_front_if(req, &_io_if_raw_dynamic_load_all_read, true);
		return 0;
	}

	// Reached after the last page or on a failed install; in the second case the directory is left
	// partly loaded.
	raw_dynamic_load_all_complete(context, result);
	return 0;
}

// Supplies the contents of one device page to the writer.
int raw_dynamic_flush_all_fill(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *priv)
{
	struct raw_dynamic_flush_all_context *context =
	        (struct raw_dynamic_flush_all_context *)priv;
	struct zuq_metadata_raw *raw = context->raw;
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	uint64_t raw_page;
	void *mem;

	_raw_ssd_page_is_valid(raw, page);
	// With a copy starting at page 1064, device page 1069 is container page 5.
	raw_page = page - context->ssd_pages_offset;

	mem = _raw_dynamic_slot_get(_raw_dynamic_ctrl(raw), raw_page);
	if (!mem) {
		// Zeros must be written out, or the device would keep an older image of a page that is now
		// empty.
		ctx_data_zero_check(ctx, data, PAGE_SIZE);
		return 0;
	}

	if (raw->lock_page)
		raw->lock_page(cache, raw, (uint32_t)raw_page);
	ctx_data_wr_check(ctx, data, mem, PAGE_SIZE);
	if (raw->unlock_page)
		raw->unlock_page(cache, raw, (uint32_t)raw_page);
	return 0;
}

void raw_dynamic_flush_all_complete(zuq_cache_t cache, void *priv, int error)
{
	struct raw_dynamic_flush_all_context *context =
	        (struct raw_dynamic_flush_all_context *)priv;

	(void)cache;
	// The callback comes before the free because it is read from the context; afterwards only the
	// context is touched, not the cache or the container.
	context->cmpl(context->priv, error);
	env_vfree(context);
}

} // namespace

int raw_dynamic_init(zuq_cache_t cache, zuq_flush_page_synch_t lock_page_pfn,
                     zuq_flush_page_synch_t unlock_page_pfn, struct zuq_metadata_raw *raw)
{
	struct _raw_ctrl *ctrl;
	size_t size = _raw_dynamic_ctrl_size(raw);
	int ret;

	// A record is located by its offset within one page, so it may not span two.
	if (raw->entry_size > PAGE_SIZE)
		return -1;

	// The page I/O concurrency object is created only for containers that have a page lock
	// callback; otherwise flush passes on mio_conc as it stands in the descriptor.
	if (lock_page_pfn) {
		ret = zuq_mio_concurrency_init(&raw->mio_conc, raw->ssd_pages_offset,
		                               raw->ssd_pages, cache);
		if (ret)
			return ret;
	}

	ctrl = (struct _raw_ctrl *)env_vmalloc(size);
	if (!ctrl) {
		zuq_mio_concurrency_deinit(&raw->mio_conc);
		return -1;
	}
	ENV_BUG_ON(env_memset(ctrl, size, 0));

	if (env_mutex_init(&ctrl->lock)) {
		zuq_mio_concurrency_deinit(&raw->mio_conc);
		env_vfree(ctrl);
		return -1;
	}

	// Set only once nothing can fail any more: if priv was NULL before, a deinit after a failed
	// init finds no directory and returns 0.
	raw->priv = ctrl;
	raw->lock_page = lock_page_pfn;
	raw->unlock_page = unlock_page_pfn;
	return 0;
}

// Frees the pages without writing them to the device. Slots are read plainly, so no other user of
// the container may be left.
int raw_dynamic_deinit(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	struct _raw_ctrl *ctrl = _raw_dynamic_ctrl(raw);
	uint64_t i;

	(void)cache;
	if (!ctrl)
		return 0;

	zuq_mio_concurrency_deinit(&raw->mio_conc);

	for (i = 0; i < raw->ssd_pages; i++)
		env_secure_free(ctrl->pages[i], PAGE_SIZE);

	env_mutex_destroy(&ctrl->lock);
	env_vfree(ctrl);
	raw->priv = NULL;
	return 0;
}

size_t raw_dynamic_size_of(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	struct _raw_ctrl *ctrl = _raw_dynamic_ctrl(raw);

	(void)cache;
	// Memory in use now, not the segment's full size: 3 held pages count 3 * PAGE_SIZE plus the
	// directory.
	return (size_t)env_atomic_read(&ctrl->count) * PAGE_SIZE + _raw_dynamic_ctrl_size(raw);
}

// Device pages of one copy, rounded up to the alignment: 33 pages take 2 groups of 32, thus 64.
// Load and flush both place the second copy by this figure, so they must keep sharing it.
uint32_t raw_dynamic_segment_size_on_ssd(struct zuq_metadata_raw *raw)
{
	uint64_t pages = ZUQ_DIV_ROUND_UP(raw->ssd_pages, (uint64_t)RAW_SSD_PAGES_ALIGN);

	return (uint32_t)(pages * RAW_SSD_PAGES_ALIGN);
}

uint32_t raw_dynamic_size_on_ssd(struct zuq_metadata_raw *raw)
{
	return raw_dynamic_segment_size_on_ssd(raw) * (raw->flapping ? 2 : 1);
}

// Chains the CRC over the nonzero pages in directory order. Skipping zeros gives the same result
// before a flush and after a load, which empties the slots of zero pages.
uint32_t raw_dynamic_checksum(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	struct _raw_ctrl *ctrl = _raw_dynamic_ctrl(raw);
	uint32_t crc = 0;
	uint64_t i;
	void *mem;

	(void)cache;
	for (i = 0; i < raw->ssd_pages; i++) {
		mem = _raw_dynamic_slot_get(ctrl, i);
		/* A held page of zeros counts as an absent one. */
		if (mem && _raw_dynamic_page_is_nonzero(mem))
			crc = env_crc32(crc, (const uint8_t *)mem, PAGE_SIZE);
		if ((i + 1) % RAW_DYNAMIC_YIELD_PAGES == 0)
			env_cond_resched();
	}
	return crc;
}

uint32_t raw_dynamic_page(struct zuq_metadata_raw *raw, uint32_t entry)
{
	ENV_BUG_ON(entry >= raw->entries);
	return entry / raw->entries_in_page;
}

void *raw_dynamic_access(zuq_cache_t cache, struct zuq_metadata_raw *raw, uint32_t entry)
{
	return _raw_dynamic_get_item(cache, raw, entry);
}

int raw_dynamic_update(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                       uint64_t page, uint64_t count)
{
	uint8_t *zpage, *buffer = NULL;
	int result;

	zpage = (uint8_t *)env_vzalloc(PAGE_SIZE);
	if (!zpage)
		return -ZUQ_ERR_NO_MEM;

	result = raw_dynamic_update_pages(cache, raw, data, page, count, &buffer, zpage);

	// Frees the spare left over when the last page read was zeros or the install stopped early; it
	// is NULL after a nonzero last page.
	env_secure_free(buffer, PAGE_SIZE);
	env_vfree(zpage);
	return result;
}

void raw_dynamic_load_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                          void *priv, unsigned flapping_idx)
{
	struct raw_dynamic_load_all_context *context;
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	/* Chunked as the save is: no read above the volume's largest I/O. */
	uint64_t step_pages = ZUQ_MIN(
	        (uint64_t)RAW_DYNAMIC_LOAD_PAGES,
	        (uint64_t)zuq_volume_get_max_io_size(zuq_cache_get_volume(cache)) / PAGE_SIZE);

	_raw_check_flapping_idx(raw, flapping_idx);

	// A largest I/O below one page gives a step of 0, and the load would then issue empty reads
	// without ever advancing.
	if (!step_pages) {
		zuq_cache_log(
		        cache, log_err,
		        "Cache volume's largest I/O (%u bytes) cannot carry a metadata page\n",
		        zuq_volume_get_max_io_size(zuq_cache_get_volume(cache)));
		cmpl(priv, -ZUQ_ERR_INVAL_CACHE_DEV);
		return;
	}

	// Zeroed memory matters: i_page starts at 0, and the NULL spare page makes the first update
	// allocate one.
	context = (struct raw_dynamic_load_all_context *)env_vzalloc(sizeof(*context));
	if (!context) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}
	context->step_pages = step_pages;

	context->raw = raw;
	context->flapping_idx = flapping_idx;
	context->cache = cache;
	context->cmpl = cmpl;
	context->priv = priv;

	context->data = ctx_data_alloc(ctx, RAW_DYNAMIC_LOAD_PAGES);
	if (!context->data)
		goto err_data;

	context->zpage = (uint8_t *)env_zalloc(PAGE_SIZE, ENV_MEM_NORMAL);
	if (!context->zpage)
		goto err_zpage;

	// An internal request on the management queue carries the steps; it is put only when the load
	// completes.
	context->req = zuq_req_new(cache->mngt_queue, NULL, 0, 0, 0);
	if (!context->req)
		goto err_req;

	context->req->info.internal = true;
	context->req->priv = context;
	zuq_engine_push_req_front_if(context->req, &_io_if_raw_dynamic_load_all_read, true);
	return;

err_req:
	env_free(context->zpage);
err_zpage:
	ctx_data_free(ctx, context->data);
err_data:
	env_vfree(context);
	cmpl(priv, -ZUQ_ERR_NO_MEM);
}

void raw_dynamic_flush_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                           void *priv, unsigned flapping_idx)
{
	struct raw_dynamic_flush_all_context *context;
	int result;

	_raw_check_flapping_idx(raw, flapping_idx);

	context = (struct raw_dynamic_flush_all_context *)env_vmalloc(sizeof(*context));
	if (!context) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context->raw = raw;
	context->cmpl = cmpl;
	context->priv = priv;
	context->ssd_pages_offset = raw->ssd_pages_offset +
	                            (uint64_t)raw_dynamic_segment_size_on_ssd(raw) * flapping_idx;

	// Writes all pages of the copy, empty ones included. A submission error goes through the same
	// completion, which tells the caller and frees the context.
	result = metadata_io_write_i_asynch(
	        cache, cache->mngt_queue, context, context->ssd_pages_offset, raw->ssd_pages, 0,
	        raw_dynamic_flush_all_fill, raw_dynamic_flush_all_complete, raw->mio_conc);
	if (result)
		raw_dynamic_flush_all_complete(cache, context, result);
}

// This kind has no flush on behalf of a request: its contents reach the device through flush_all,
// and marking a line here is fatal.
void raw_dynamic_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                            int to_state, uint8_t start, uint8_t stop)
{
	(void)cache;
	(void)req;
	(void)map_idx;
	(void)to_state;
	(void)start;
	(void)stop;
	ENV_BUG();
}

int raw_dynamic_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                struct zuq_metadata_raw *raw, zuq_req_end_t complete)
{
	(void)cache;
	(void)req;
	(void)raw;
	(void)complete;
	ENV_BUG();
	// Gives the function a return value should ENV_BUG return; complete is not called on this
	// path.
	return -ZUQ_ERR_NOT_SUPP;
}
