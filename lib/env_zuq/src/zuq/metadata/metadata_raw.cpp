/*
 * Keeps metadata containers as arrays of fixed-size records in memory and moves them to and from
 * device pages, with one table of operations per container type. Records are packed without gaps
 * in memory, while on the device each page is padded with zeros, so the code converts between
 * record, container page and device page numbers. Loads and flushes of a whole copy run
 * asynchronously with a context that the completion frees, and leave a checksum in the container
 * when every page was counted. Request flushes first mark the changed lines, then write the
 * distinct pages behind them. A container has to be initialised before its operations are used,
 * since that step selects the table entry.
 */
#include "metadata/metadata_raw.h"

#include "concurrency/zuq_mio_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_io.h"
#include "metadata/metadata_raw_atomic.h"
#include "metadata/metadata_raw_dynamic.h"
#include "metadata/metadata_raw_volatile.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_request.h"

/* One copy of a container on the device is a whole number of these. */
/* Long loops over pages give the environment a chance to yield this often. */
#define RAW_YIELD_PAGES 10000

/* The checksum of a whole copy taken while its pages pass, each while it
 * is in the cache: a CRC of each page's container bytes, joined in page
 * order at the end into the CRC of the whole container, as a pass over it
 * gives. Pages may come in any order. */
struct _raw_ram_crc_stream {
	uint32_t *page_crc; /* NULL: none taken, the full pass is made */
	// Number of pages whose CRC has been stored. Atomic because a load may be spread over several
	// queues, whose pages finish side by side.
	env_atomic pages;
};

// Lives from the start of a load until its completion callback, which frees it after calling cmpl.
struct _raw_ram_load_all_context {
	struct zuq_metadata_raw *raw;
	uint64_t ssd_pages_offset; /* first device page of the copy being read */
	zuq_metadata_end_t cmpl;
	void *priv;
	struct _raw_ram_crc_stream crc;
};

struct _raw_ram_flush_all_context {
	struct zuq_metadata_raw *raw;
	uint64_t ssd_pages_offset; /* first device page of the copy being written */
	zuq_metadata_end_t cmpl;
	void *priv;
	struct _raw_ram_crc_stream crc;
};

struct zuq_raw_ram_zero_ctx {
	zuq_metadata_end_t cmpl;
	void *priv;
};

// State shared by the page writes of one request flush. It is freed by whoever drops flush_req_cnt
// to zero, so neither a write nor the submitting loop may touch it after giving up its count.
struct _raw_ram_flush_ctx {
	struct zuq_metadata_raw *raw;
	struct zuq_request *req;
	zuq_req_end_t complete;
	env_atomic flush_req_cnt; /* page writes in flight, plus the submitting loop */
	env_atomic error;         /* the last error seen */
};

namespace
{

// Device pages of one copy, rounded up to the alignment unit. If the unit were 8, a container of 9
// pages would take 16. A second copy starts at this rounded distance, not at ssd_pages.
uint32_t _raw_ram_segment_size_on_ssd(struct zuq_metadata_raw *raw)
{
	uint64_t pages = ZUQ_DIV_ROUND_UP(raw->ssd_pages, (uint64_t)RAW_SSD_PAGES_ALIGN);

	return (uint32_t)(pages * RAW_SSD_PAGES_ALIGN);
}

uint32_t _raw_ram_page_bytes(struct zuq_metadata_raw *raw)
{
	uint32_t bytes = raw->entry_size * raw->entries_in_page;

	// A page's records have to fit in one device page; otherwise the padding length PAGE_SIZE -
	// bytes would wrap around.
	ENV_BUG_ON(bytes > PAGE_SIZE);
	return bytes;
}

// In memory a page starts right after the last record of the page before, not at a multiple of
// PAGE_SIZE. With 9-byte records, 455 to a page, page 2 starts at byte 2 * 455 * 9 = 8190.
void *_raw_ram_page_mem(struct zuq_metadata_raw *raw, uint64_t page)
{
	return (uint8_t *)raw->mem_pool + page * raw->entries_in_page * raw->entry_size;
}

int _raw_ram_init(zuq_cache_t cache, zuq_flush_page_synch_t lock_page_pfn,
                  zuq_flush_page_synch_t unlock_page_pfn, struct zuq_metadata_raw *raw)
{
	int ret;

	// Page-level write concurrency is set up just for containers that come with a lock hook.
	if (lock_page_pfn) {
		ret = zuq_mio_concurrency_init(&raw->mio_conc, raw->ssd_pages_offset,
		                               raw->ssd_pages, cache);
		if (ret)
			return ret;
	}

	// The pool is sized in full pages although the records are packed, so it can end in a tail
	// that holds no record. The checksum covers that tail too.
	raw->mem_pool_limit = raw->ssd_pages * PAGE_SIZE;
	/* A container has at least one page: clearing nothing is a fault. */
	ENV_BUG_ON(!raw->mem_pool_limit);
	// With clear_pending the memory is taken without being zeroed here, so its content is
	// undefined until that later clear has run.
	raw->mem_pool = raw->clear_pending ? env_vmalloc(raw->mem_pool_limit)
	                                   : env_secure_alloc(raw->mem_pool_limit);
	if (!raw->mem_pool) {
		zuq_mio_concurrency_deinit(&raw->mio_conc);
		return -ZUQ_ERR_NO_MEM;
	}
	if (!raw->clear_pending)
		ENV_BUG_ON(env_memset(raw->mem_pool, raw->mem_pool_limit, 0));

	raw->lock_page = lock_page_pfn;
	raw->unlock_page = unlock_page_pfn;
	return 0;
}

int _raw_ram_deinit(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	(void)cache;

	if (raw->mem_pool) {
		/* A copy whose clear has not run holds nothing yet: clearing it
		 * now would only fault in pages never touched. */
		if (raw->clear_pending)
			env_vfree(raw->mem_pool);
		else
			env_secure_free(raw->mem_pool, raw->mem_pool_limit);
		// Makes a repeated call skip the release of the pool.
		raw->mem_pool = NULL;
	}
	zuq_mio_concurrency_deinit(&raw->mio_conc);
	return 0;
}

size_t _raw_ram_size_of(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	(void)cache;
	return raw->ssd_pages * PAGE_SIZE;
}

uint32_t _raw_ram_size_on_ssd(struct zuq_metadata_raw *raw)
{
	// A flapping container keeps two copies one after the other on the device, each of the rounded
	// size.
	return _raw_ram_segment_size_on_ssd(raw) * (raw->flapping ? 2 : 1);
}

// The CRC of the whole pool, tail included. Each page continues from the CRC of the one before, so
// the result equals a single pass over all the bytes.
uint32_t _raw_ram_checksum(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	uint32_t crc = 0;
	uint64_t i;

	(void)cache;
	for (i = 0; i < raw->ssd_pages; i++) {
		crc = env_crc32(crc, (const uint8_t *)raw->mem_pool + i * PAGE_SIZE, PAGE_SIZE);
		if ((i + 1) % RAW_YIELD_PAGES == 0)
			env_cond_resched();
	}
	return crc;
}

/* CRC-32 arithmetic modulo its polynomial (reflected), to join the CRCs
 * of pieces: crc(A B) = crc(A) * x^(8 |B|) + crc(B). */
constexpr uint32_t CRC32_POLY = 0xedb88320u;

// Product of two polynomials in reflected form, where bit 31 stands for x^0 and bit 0 for x^31. It
// walks the terms of a from x^0 upwards and stops after the last one set, so a must not be zero:
// the loop would find no bit to end on. b may be zero, and callers therefore pass the power of x
// first and the CRC second.
uint32_t _crc32_mult(uint32_t a, uint32_t b)
{
	uint32_t m = 1u << 31, p = 0;

	for (;;) {
		if (a & m) {
			p ^= b;
			if (!(a & (m - 1)))
				break;
		}
		m >>= 1;
		// Multiplies b by x. The bit shifted out was x^31 and becomes x^32, which is folded back
		// in with the polynomial.
		b = b & 1 ? (b >> 1) ^ CRC32_POLY : b >> 1;
	}
	return p;
}

/* x^(8 bytes) modulo the polynomial. */
uint32_t _crc32_shift(uint64_t bytes)
{
	uint32_t p = 1u << 31;   /* x^0 */
	uint32_t x2n = 1u << 30; /* x^1, squared at each bit of 8 bytes */

	// Square and multiply over the bits of the exponent. For bytes = 1, n is 8: three squarings
	// bring x2n from x^1 to x^8, and the last round multiplies it into p, giving x^8, which is 1
	// << 23.
	for (uint64_t n = bytes * 8; n; n >>= 1) {
		if (n & 1)
			p = _crc32_mult(x2n, p);
		x2n = _crc32_mult(x2n, x2n);
	}
	return p;
}

/* Page page of the copy has just been moved. */
void _raw_ram_crc_page(struct zuq_metadata_raw *raw, struct _raw_ram_crc_stream *s, uint64_t page)
{
	if (!s->page_crc)
		return;
	// Each CRC starts from 0 and goes to the page's own slot, so it depends on no other page and
	// pages may arrive in any order.
	s->page_crc[page] = env_crc32(0, (const uint8_t *)_raw_ram_page_mem(raw, page),
	                              _raw_ram_page_bytes(raw));
	env_atomic_inc(&s->pages);
}

/* The copy has been moved: the page CRCs joined, then the rest of the
 * container (past the last page's records). */
void _raw_ram_crc_end(struct zuq_metadata_raw *raw, struct _raw_ram_crc_stream *s, int error,
                      bool loaded)
{
	// taken counts the packed record bytes of all pages, rest the bytes from there to the end of
	// the pool. With three 4096-byte pages of 4095 record bytes, rest is 3.
	uint64_t bytes = _raw_ram_page_bytes(raw), taken = raw->ssd_pages * bytes;
	uint64_t rest = raw->ssd_pages * PAGE_SIZE - taken;

	// A missing table, an error or an uncounted page leaves moved_crc_by at none, as set when the
	// context was made, so an incomplete checksum is not offered.
	if (s->page_crc && !error && (uint64_t)env_atomic_read(&s->pages) == raw->ssd_pages) {
		const uint32_t page_shift = _crc32_shift(bytes);
		/* The product by page_shift is linear in the other factor: one
		 * table per byte of it, built from the products of its bits,
		 * makes the join four lookups a page instead of a bit loop. */
		uint32_t by_bit[32], by_byte[4][256];
		uint32_t crc = 0;

		for (unsigned i = 0; i < 32; i++)
			by_bit[i] = _crc32_mult(page_shift, 1u << i);
		for (unsigned k = 0; k < 4; k++) {
			by_byte[k][0] = 0;
			// v & (v - 1) drops the lowest set bit and gives a smaller index, which is already
			// filled. For v = 6 the entry is that of 4 xor by_bit[8 * k + 1].
			for (unsigned v = 1; v < 256; v++)
				by_byte[k][v] =
				        by_byte[k][v & (v - 1)] ^ by_bit[8 * k + __builtin_ctz(v)];
		}
		for (uint64_t page = 0; page < raw->ssd_pages; page++) {
			// Shifts the CRC of the pages so far by one page length, then adds this page's CRC.
			// The first round shifts 0 and yields the CRC of page 0.
			crc = by_byte[0][crc & 0xff] ^ by_byte[1][(crc >> 8) & 0xff] ^
			      by_byte[2][(crc >> 16) & 0xff] ^ by_byte[3][crc >> 24] ^
			      s->page_crc[page];
		}
		// Appends the tail in the same way. When rest is 0 the shift is x^0, which leaves crc
		// unchanged.
		raw->moved_crc = _crc32_mult(_crc32_shift(rest), crc) ^
		                 env_crc32(0, (const uint8_t *)raw->mem_pool + taken, rest);
		// Records which direction produced the checksum, so that a reader can tell a loaded copy
		// from a flushed one.
		raw->moved_crc_by = loaded ? zuq_metadata_raw::moved_crc_loaded
		                           : zuq_metadata_raw::moved_crc_flushed;
	}
	env_vfree(s->page_crc);
	s->page_crc = NULL;
}

// The page number counts from the start of the container; users add the device offset themselves.
// With 455 records to a page, record 1000 is on page 2.
uint32_t _raw_ram_page(struct zuq_metadata_raw *raw, uint32_t entry)
{
	ENV_BUG_ON(entry >= raw->entries);
	return entry / raw->entries_in_page;
}

// Plain indexing works across page borders because the records are packed. Record 1000 of 9 bytes
// is at 9000, which is also page 2 at 8190 plus 90 records.
void *_raw_ram_access(zuq_cache_t cache, struct zuq_metadata_raw *raw, uint32_t entry)
{
	(void)cache;
	ENV_BUG_ON(entry >= raw->entries);
	return (uint8_t *)raw->mem_pool + (uint64_t)entry * raw->entry_size;
}

/* Device page image: the page's records, then zeros to the end of the page. */
void _raw_ram_fill_page(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                        uint32_t page)
{
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	uint32_t bytes = _raw_ram_page_bytes(raw);

	// The page lock is held just for the copy out of memory, so that the image is not mixed with a
	// change made under the same lock.
	if (raw->lock_page)
		raw->lock_page(cache, raw, page);
	ctx_data_wr_check(ctx, data, _raw_ram_page_mem(raw, page), bytes);
	if (raw->unlock_page)
		raw->unlock_page(cache, raw, page);
	// The padding also moves the data position to the next page, where the following fill
	// continues.
	ctx_data_zero_check(ctx, data, PAGE_SIZE - bytes);
}

void _raw_ram_drain_page(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                         uint64_t page)
{
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	uint32_t bytes;

	ENV_BUG_ON(page >= raw->ssd_pages);
	bytes = _raw_ram_page_bytes(raw);

	ctx_data_rd_check(ctx, _raw_ram_page_mem(raw, page), data, bytes);
	// Skips the padding, so that the next call finds the start of its page. Without it each later
	// page would be read from too early a position.
	ctx_data_seek_check(ctx, data, ctx_data_seek_current, PAGE_SIZE - bytes);
}

// Copies count consecutive pages into memory. The caller has to place data at the first of them,
// as the passive update does with its seek. No page lock is taken here.
int _raw_ram_update(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
                    uint64_t page, uint64_t count)
{
	uint64_t i;

	for (i = 0; i < count; i++)
		_raw_ram_drain_page(cache, raw, data, page + i);
	return 0;
}

/* The context of a whole-copy load or flush; NULL (cmpl called) without
 * memory. */
template <typename Context>
Context *_raw_ram_all_context_new(struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl, void *priv,
                                  unsigned flapping_idx)
{
	Context *context;

	_raw_check_flapping_idx(raw, flapping_idx);

	// Forgets the checksum of an earlier move before anything can fail, so an old value cannot
	// pass for the result of this one.
	raw->moved_crc_by = zuq_metadata_raw::moved_crc_none;
	context = (Context *)env_vzalloc(sizeof(*context));
	if (!context) {
		// The callback is called here, so a caller that gets NULL has to return without calling it
		// again.
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return NULL;
	}
	/* Without it the checksum is taken by the full pass. */
	context->crc.page_crc = (uint32_t *)env_vmalloc(sizeof(uint32_t) * raw->ssd_pages);

	context->raw = raw;
	context->cmpl = cmpl;
	context->priv = priv;
	// Start of the chosen copy. With an offset of 100 and a rounded size of 64, index 0 starts at
	// page 100 and index 1 at 164.
	context->ssd_pages_offset =
	        raw->ssd_pages_offset + (uint64_t)_raw_ram_segment_size_on_ssd(raw) * flapping_idx;
	return context;
}

int _raw_ram_load_all_drain(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *priv)
{
	struct _raw_ram_load_all_context *context = (struct _raw_ram_load_all_context *)priv;

	// page is a device page; subtracting the start of the copy being read gives the container
	// page, whichever copy it is.
	_raw_ram_drain_page(cache, context->raw, data, page - context->ssd_pages_offset);
	_raw_ram_crc_page(context->raw, &context->crc, page - context->ssd_pages_offset);
	return 0;
}

void _raw_ram_load_all_complete(zuq_cache_t cache, void *priv, int error)
{
	struct _raw_ram_load_all_context *context = (struct _raw_ram_load_all_context *)priv;

	(void)cache;
	// The checksum is joined before cmpl, which may then use it. After cmpl just the context
	// itself is touched, not the container.
	_raw_ram_crc_end(context->raw, &context->crc, error, true);
	context->cmpl(context->priv, error);
	env_vfree(context);
}

void _raw_ram_load_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                       void *priv, unsigned flapping_idx)
{
	auto *context = _raw_ram_all_context_new<struct _raw_ram_load_all_context>(raw, cmpl, priv,
	                                                                           flapping_idx);
	int result;

	if (!context)
		return;

	/* Pages land in pages of their own and their checksums are joined at
	 * the end: every queue can take a share. */
	result = metadata_io_read_i_asynch_spread(
	        cache, cache->mngt_queue, context, context->ssd_pages_offset, raw->ssd_pages, 0,
	        _raw_ram_load_all_drain, _raw_ram_load_all_complete);
	// A failed submission is finished here through the same completion, so the caller hears of it
	// by cmpl and the context is freed.
	if (result)
		_raw_ram_load_all_complete(cache, context, result);
}

int _raw_ram_flush_all_fill(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *priv)
{
	struct _raw_ram_flush_all_context *context = (struct _raw_ram_flush_all_context *)priv;
	struct zuq_metadata_raw *raw = context->raw;

	// Checks against the device range of all copies; the subtraction below then gives the page
	// within the copy being written.
	_raw_ssd_page_is_valid(raw, page);
	_raw_ram_fill_page(cache, raw, data, page - context->ssd_pages_offset);
	_raw_ram_crc_page(raw, &context->crc, page - context->ssd_pages_offset);
	return 0;
}

void _raw_ram_flush_all_complete(zuq_cache_t cache, void *priv, int error)
{
	struct _raw_ram_flush_all_context *context = (struct _raw_ram_flush_all_context *)priv;

	(void)cache;
	_raw_ram_crc_end(context->raw, &context->crc, error, false);
	context->cmpl(context->priv, error);
	env_vfree(context);
}

void _raw_ram_flush_all(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                        void *priv, unsigned flapping_idx)
{
	auto *context = _raw_ram_all_context_new<struct _raw_ram_flush_all_context>(raw, cmpl, priv,
	                                                                            flapping_idx);
	int result;

	if (!context)
		return;

	result = metadata_io_write_i_asynch(
	        cache, cache->mngt_queue, context, context->ssd_pages_offset, raw->ssd_pages, 0,
	        _raw_ram_flush_all_fill, _raw_ram_flush_all_complete, raw->mio_conc);
	if (result)
		_raw_ram_flush_all_complete(cache, context, result);
}

int _raw_ram_zero_fill(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *priv)
{
	(void)page;
	(void)priv;
	ctx_data_zero_check(zuq_cache_get_ctx(cache), data, PAGE_SIZE);
	return 0;
}

void _raw_ram_zero_complete(zuq_cache_t cache, void *priv, int error)
{
	struct zuq_raw_ram_zero_ctx *context = (struct zuq_raw_ram_zero_ctx *)priv;

	(void)cache;
	context->cmpl(context->priv, error);
	env_free(context);
}

// Overwrites the container's whole device area with zeros, both copies of a flapping one included.
// The copy in memory stays as it is.
void raw_ram_zero(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
                  void *priv)
{
	struct zuq_raw_ram_zero_ctx *context;
	int result;

	context = (struct zuq_raw_ram_zero_ctx *)env_malloc(sizeof(*context), ENV_MEM_NORMAL);
	if (!context) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context->cmpl = cmpl;
	context->priv = priv;

	// The length is looked up by container type, because the dynamic type uses this function as
	// well.
	result =
	        metadata_io_write_i_asynch(cache, cache->mngt_queue, context, raw->ssd_pages_offset,
	                                   zuq_metadata_raw_size_on_ssd(raw), 0, _raw_ram_zero_fill,
	                                   _raw_ram_zero_complete, NULL);
	if (result)
		_raw_ram_zero_complete(cache, context, result);
}

void _raw_ram_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx, int to_state,
                         uint8_t start, uint8_t stop)
{
	(void)cache;
	(void)start;
	(void)stop;

	// Changes to other states mark nothing. The flag on the map entry selects the line, and the
	// one on the request lets the flush return early when no line was marked.
	if (to_state == DIRTY || to_state == CLEAN) {
		req->map[map_idx].flush = true;
		req->info.flush_metadata = true;
	}
}

int _raw_ram_flush_do_asynch_fill(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *context)
{
	struct _raw_ram_flush_ctx *ctx = (struct _raw_ram_flush_ctx *)context;
	struct zuq_metadata_raw *raw;

	ENV_BUG_ON(!ctx);
	raw = ctx->raw;
	ENV_BUG_ON(!raw);

	// Request flushes write at the container's first device page onwards, with no copy index
	// added.
	_raw_ram_fill_page(cache, raw, data, page - raw->ssd_pages_offset);
	return 0;
}

// Runs once for each submitted write and once for the submitting loop. The call that brings the
// count to zero completes the request and frees the context.
void _raw_ram_flush_do_asynch_io_complete(zuq_cache_t cache, void *context, int error)
{
	struct _raw_ram_flush_ctx *ctx = (struct _raw_ram_flush_ctx *)context;
	int ctx_error;

	// The error is stored before the count is dropped, so the last caller sees it.
	if (error) {
		env_atomic_set(&ctx->error, error);
		zuq_metadata_error(cache);
	}

	if (env_atomic_dec_return(&ctx->flush_req_cnt))
		return;

	ctx_error = env_atomic_read(&ctx->error);
	ctx->req->error |= ctx_error;
	ctx->complete(ctx->req, ctx_error);
	env_free(ctx);
}

// Compares instead of subtracting, as the difference of two unsigned page numbers may not fit in
// an int.
int _raw_ram_flush_do_page_cmp(const void *item1, const void *item2)
{
	uint32_t page1 = *(const uint32_t *)item1;
	uint32_t page2 = *(const uint32_t *)item2;

	if (page1 > page2)
		return 1;
	if (page1 < page2)
		return -1;
	return 0;
}

// Lists the page of each marked line, so a page appears once per line on it. The table needs room
// for core_line_count entries, the case of every line being marked.
uint32_t __raw_ram_flush_do_asynch_add_pages(struct zuq_request *req, uint32_t *pages_tab,
                                             struct zuq_metadata_raw *raw)
{
	uint32_t n = 0;
	uint32_t i;

	for (i = 0; i < req->core_line_count; i++) {
		if (!req->map[i].flush)
			continue;
		pages_tab[n++] = req->map[i].coll_idx / raw->entries_in_page;
	}
	return n;
}

int _raw_ram_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                             struct zuq_metadata_raw *raw, zuq_req_end_t complete)
{
	uint32_t stack_tab[MAX_STACK_TAB_SIZE];
	uint32_t *pages_tab;
	struct _raw_ram_flush_ctx *ctx;
	uint32_t line_no = req->core_line_count;
	uint32_t count, i, start_page, pages;
	int result = 0;

	ENV_BUG_ON(!complete);

	if (!req->info.flush_metadata) {
		complete(req, 0);
		return 0;
	}

	ctx = (struct _raw_ram_flush_ctx *)env_zalloc(sizeof(*ctx), ENV_MEM_NOIO);
	if (!ctx) {
		complete(req, -ZUQ_ERR_NO_MEM);
		return -ZUQ_ERR_NO_MEM;
	}

	ctx->req = req;
	ctx->complete = complete;
	ctx->raw = raw;
	// The first count belongs to the submitting loop. Without it an early write could finish,
	// complete the request and free ctx while more writes are still to be submitted.
	env_atomic_set(&ctx->flush_req_cnt, 1);

	if (line_no <= MAX_STACK_TAB_SIZE) {
		pages_tab = stack_tab;
	} else {
		pages_tab = (uint32_t *)env_zalloc(sizeof(*pages_tab) * line_no, ENV_MEM_NOIO);
		if (!pages_tab) {
			env_free(ctx);
			complete(req, -ZUQ_ERR_NO_MEM);
			return -ZUQ_ERR_NO_MEM;
		}
	}

	count = __raw_ram_flush_do_asynch_add_pages(req, pages_tab, raw);
	// Sorting puts equal and neighbouring pages side by side, which the loop below relies on.
	env_sort(pages_tab, count, sizeof(*pages_tab), _raw_ram_flush_do_page_cmp, NULL);

	/* Runs of consecutive distinct pages, each written once. */
	i = 0;
	while (i < count) {
		// Sorted pages 4, 4, 5, 7 give two writes: the second 4 is skipped, 5 extends the run to
		// two pages from 4, and 7 starts a run of its own.
		start_page = pages_tab[i];
		pages = 1;

		while (i + 1 < count) {
			if (pages_tab[i + 1] == pages_tab[i]) {
				i++;
			} else if (pages_tab[i + 1] == pages_tab[i] + 1) {
				i++;
				pages++;
			} else {
				break;
			}
		}
		i++;

		// Counted before submission, because the write may complete before the call returns.
		env_atomic_inc(&ctx->flush_req_cnt);
		result = metadata_io_write_i_asynch(
		        cache, req->io_queue, ctx, raw->ssd_pages_offset + start_page, pages,
		        req->ioi.io.flags, _raw_ram_flush_do_asynch_fill,
		        _raw_ram_flush_do_asynch_io_complete, raw->mio_conc);
		// The write was not submitted, so its count is taken back. The loop's own count keeps ctx
		// alive here, and the remaining runs are not written.
		if (result) {
			env_atomic_dec(&ctx->flush_req_cnt);
			break;
		}
	}

	// Drops the loop's count and passes on a submission error. Afterwards ctx and req may be gone,
	// so the code below uses local variables, line_no among them.
	_raw_ram_flush_do_asynch_io_complete(cache, ctx, result);

	if (line_no > MAX_STACK_TAB_SIZE)
		env_free(pages_tab);

	// The request's completion is called even when an error is returned, so the caller must not
	// complete it again.
	return result;
}

} // namespace

void _raw_ssd_page_is_valid(struct zuq_metadata_raw *raw, uint32_t page)
{
	ENV_BUG_ON(page < raw->ssd_pages_offset);
	ENV_BUG_ON(page >= raw->ssd_pages_offset + zuq_metadata_raw_size_on_ssd(raw));
}

// Indexed by raw_type, so the entries have to stay in the order of the enum. The volatile type
// shares the memory operations of the first entry but not its device ones; the atomic type differs
// from it in the two request flush steps alone.
const struct raw_iface IRAW[metadata_raw_type_max] = {
        /* metadata_raw_type_ram */
        {
                .init = _raw_ram_init,
                .deinit = _raw_ram_deinit,
                .size_of = _raw_ram_size_of,
                .size_on_ssd = _raw_ram_size_on_ssd,
                .checksum = _raw_ram_checksum,
                .page = _raw_ram_page,
                .access = _raw_ram_access,
                .update = _raw_ram_update,
                .zero = raw_ram_zero,
                .load_all = _raw_ram_load_all,
                .flush_all = _raw_ram_flush_all,
                .flush_mark = _raw_ram_flush_mark,
                .flush_do_asynch = _raw_ram_flush_do_asynch,
        },
        /* metadata_raw_type_dynamic */
        {
                .init = raw_dynamic_init,
                .deinit = raw_dynamic_deinit,
                .size_of = raw_dynamic_size_of,
                .size_on_ssd = raw_dynamic_size_on_ssd,
                .checksum = raw_dynamic_checksum,
                .page = raw_dynamic_page,
                .access = raw_dynamic_access,
                .update = raw_dynamic_update,
                .zero = raw_ram_zero,
                .load_all = raw_dynamic_load_all,
                .flush_all = raw_dynamic_flush_all,
                .flush_mark = raw_dynamic_flush_mark,
                .flush_do_asynch = raw_dynamic_flush_do_asynch,
        },
        /* metadata_raw_type_volatile */
        {
                .init = _raw_ram_init,
                .deinit = _raw_ram_deinit,
                .size_of = _raw_ram_size_of,
                .size_on_ssd = raw_volatile_size_on_ssd,
                .checksum = raw_volatile_checksum,
                .page = _raw_ram_page,
                .access = _raw_ram_access,
                .update = raw_volatile_update,
                .zero = raw_volatile_zero,
                .load_all = raw_volatile_load_all,
                .flush_all = raw_volatile_flush_all,
                .flush_mark = raw_volatile_flush_mark,
                .flush_do_asynch = raw_volatile_flush_do_asynch,
        },
        /* metadata_raw_type_atomic */
        {
                .init = _raw_ram_init,
                .deinit = _raw_ram_deinit,
                .size_of = _raw_ram_size_of,
                .size_on_ssd = _raw_ram_size_on_ssd,
                .checksum = _raw_ram_checksum,
                .page = _raw_ram_page,
                .access = _raw_ram_access,
                .update = _raw_ram_update,
                .zero = raw_ram_zero,
                .load_all = _raw_ram_load_all,
                .flush_all = _raw_ram_flush_all,
                .flush_mark = raw_atomic_flush_mark,
                .flush_do_asynch = raw_atomic_flush_do_asynch,
        },
};

int zuq_metadata_raw_init(zuq_cache_t cache, zuq_flush_page_synch_t lock_page_pfn,
                          zuq_flush_page_synch_t unlock_page_pfn, struct zuq_metadata_raw *raw)
{
	ENV_BUG_ON(raw->raw_type >= metadata_raw_type_max);

	raw->iface = &IRAW[raw->raw_type];
	// True for the types whose records lie in one packed pool, false for the dynamic type, so a
	// reader may index the pool directly instead of calling through the table.
	raw->flat_access = raw->iface->access == _raw_ram_access;
	return raw->iface->init(cache, lock_page_pfn, unlock_page_pfn, raw);
}

int zuq_metadata_raw_deinit(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	int ret;

	// A container that was not initialised, or is already released, counts as success.
	if (!raw->iface)
		return 0;

	ret = raw->iface->deinit(cache, raw);
	// Cleared whatever deinit returned. A passive update skips containers without an interface.
	raw->iface = NULL;
	raw->flat_access = false;
	return ret;
}

size_t zuq_metadata_raw_size_on_ssd(struct zuq_metadata_raw *raw)
{
	ENV_BUG_ON(raw->raw_type >= metadata_raw_type_max);

	// Goes through the table rather than raw->iface, so the size can be asked for before the
	// container is initialised.
	return IRAW[raw->raw_type].size_on_ssd(raw);
}
