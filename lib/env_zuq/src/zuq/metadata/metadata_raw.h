/* The container of one metadata segment: a descriptor bound to one of four
 * kinds through a table of operations. Every other unit reaches records and
 * whole-segment I/O only through the wrappers below. */
#ifndef METADATA_RAW_H
#define METADATA_RAW_H

#include "zuq/zuq_types.h"
#include "zuq_env.h"
#include "metadata/metadata_common.h"

struct zuq_request;
struct zuq_alock;
struct zuq_metadata_raw;

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096
#endif

/* Completion of a request-level operation (the request's own type). */
typedef void (*zuq_req_end_t)(struct zuq_request *req, int error);

/* Called around the copy of one container page into a write buffer; page is
 * the index within the container. */
typedef void (*zuq_flush_page_synch_t)(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                       uint32_t page);

enum zuq_metadata_raw_type {
	metadata_raw_type_ram = 0,
	metadata_raw_type_min = metadata_raw_type_ram,
	metadata_raw_type_dynamic,
	metadata_raw_type_volatile,
	metadata_raw_type_atomic,
	metadata_raw_type_max,
};

/* The state a line's sectors move to, as given to flush_mark. */
enum {
	INVALID = 0,
	VALID = 1,
	CLEAN = 2,
	DIRTY = 3,
};

/* Page numbers of at most this many lines are collected on the stack. */
#define MAX_STACK_TAB_SIZE 32

struct zuq_metadata_raw {
	/* Filled by the layout before init. */
	enum zuq_metadata_segment_id metadata_segment;
	enum zuq_metadata_raw_type raw_type;
	bool disabled; /* no container at all; never initialised */
	uint32_t entry_size;
	uint32_t entries_in_page;
	uint64_t entries;
	bool flapping; /* two alternating copies on the device */
	uint64_t ssd_pages_offset;
	uint64_t ssd_pages; /* pages of one copy */

	/* Filled by init. */
	const struct raw_iface *iface;
	void *mem_pool;
	size_t mem_pool_limit;
	void *priv;
	zuq_flush_page_synch_t lock_page;
	zuq_flush_page_synch_t unlock_page;
	struct zuq_alock *mio_conc;
	/* The checksum of the copy that the last whole load or flush moved,
	 * taken page by page as it went, until it is asked for once by the
	 * check after a load or the checksum step after a flush. */
	uint32_t moved_crc;
	enum { moved_crc_none, moved_crc_loaded, moved_crc_flushed } moved_crc_by;
	/* The container holds what the device holds (a load read it, its
	 * checksum matched, nothing changed it since): the next whole flush
	 * leaves the device and the stored checksum as they are. */
	bool as_on_device;
	bool flush_left;
	/* Set by init when the kind's access is the flat array's: the hot
	 * lookups then find a record without the call through the table. */
	bool flat_access;
	/* Its memory is not cleared yet: zuq_metadata_clear_variable_size
	 * does it. Asked for before its init. */
	bool clear_pending;
};

struct raw_iface {
	int (*init)(zuq_cache_t cache, zuq_flush_page_synch_t lock_page_pfn,
	            zuq_flush_page_synch_t unlock_page_pfn, struct zuq_metadata_raw *raw);
	int (*deinit)(zuq_cache_t cache, struct zuq_metadata_raw *raw);
	size_t (*size_of)(zuq_cache_t cache, struct zuq_metadata_raw *raw);
	/* Pages on the device, all copies. */
	uint32_t (*size_on_ssd)(struct zuq_metadata_raw *raw);
	uint32_t (*checksum)(zuq_cache_t cache, struct zuq_metadata_raw *raw);
	uint32_t (*page)(struct zuq_metadata_raw *raw, uint32_t entry);
	void *(*access)(zuq_cache_t cache, struct zuq_metadata_raw *raw, uint32_t entry);
	int (*update)(zuq_cache_t cache, struct zuq_metadata_raw *raw, ctx_data_t *data,
	              uint64_t page, uint64_t count);
	void (*zero)(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
	             void *priv);
	void (*load_all)(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
	                 void *priv, unsigned flapping_idx);
	void (*flush_all)(zuq_cache_t cache, struct zuq_metadata_raw *raw, zuq_metadata_end_t cmpl,
	                  void *priv, unsigned flapping_idx);
	void (*flush_mark)(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
	                   int to_state, uint8_t start, uint8_t stop);
	int (*flush_do_asynch)(zuq_cache_t cache, struct zuq_request *req,
	                       struct zuq_metadata_raw *raw, zuq_req_end_t complete);
};

extern const struct raw_iface IRAW[metadata_raw_type_max];

/* Binds the descriptor to its kind; iface stays set when the kind's init
 * fails, so that a following deinit is harmless. */
int zuq_metadata_raw_init(zuq_cache_t cache, zuq_flush_page_synch_t lock_page_pfn,
                          zuq_flush_page_synch_t unlock_page_pfn, struct zuq_metadata_raw *raw);

/* 0 for a descriptor that was never bound. */
int zuq_metadata_raw_deinit(zuq_cache_t cache, struct zuq_metadata_raw *raw);

/* Usable before init: the layout places the next segment with it. */
size_t zuq_metadata_raw_size_on_ssd(struct zuq_metadata_raw *raw);

static inline size_t zuq_metadata_raw_size_of(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	if (!raw->iface)
		return 0;
	return raw->iface->size_of(cache, raw);
}

static inline uint32_t zuq_metadata_raw_checksum(zuq_cache_t cache, struct zuq_metadata_raw *raw)
{
	return raw->iface->checksum(cache, raw);
}

/* The checksum right after a whole load (loaded) or flush: the one taken
 * as the pages went when there is one from that, else a pass over the
 * container. */
static inline uint32_t zuq_metadata_raw_moved_checksum(zuq_cache_t cache,
                                                       struct zuq_metadata_raw *raw, bool loaded)
{
	bool taken = raw->moved_crc_by == (loaded ? zuq_metadata_raw::moved_crc_loaded
	                                          : zuq_metadata_raw::moved_crc_flushed);

	raw->moved_crc_by = zuq_metadata_raw::moved_crc_none;
	return taken ? raw->moved_crc : zuq_metadata_raw_checksum(cache, raw);
}

static inline uint32_t zuq_metadata_raw_page(struct zuq_metadata_raw *raw, uint32_t entry)
{
	return raw->iface->page(raw, entry);
}

static inline void *zuq_metadata_raw_wr_access(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                               uint32_t entry)
{
	if (raw->flat_access) {
		ENV_BUG_ON(entry >= raw->entries);
		return (uint8_t *)raw->mem_pool + (uint64_t)entry * raw->entry_size;
	}
	return raw->iface->access(cache, raw, entry);
}

static inline const void *zuq_metadata_raw_rd_access(zuq_cache_t cache,
                                                     struct zuq_metadata_raw *raw, uint32_t entry)
{
	return zuq_metadata_raw_wr_access(cache, raw, entry);
}

static inline int zuq_metadata_raw_update(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                          ctx_data_t *data, uint64_t page, uint64_t count)
{
	return raw->iface->update(cache, raw, data, page, count);
}

static inline void zuq_metadata_raw_zero(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                         zuq_metadata_end_t cmpl, void *priv)
{
	raw->iface->zero(cache, raw, cmpl, priv);
}

static inline void zuq_metadata_raw_load_all(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                             zuq_metadata_end_t cmpl, void *priv,
                                             unsigned flapping_idx)
{
	raw->iface->load_all(cache, raw, cmpl, priv, flapping_idx);
}

static inline void zuq_metadata_raw_flush_all(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                              zuq_metadata_end_t cmpl, void *priv,
                                              unsigned flapping_idx)
{
	raw->iface->flush_all(cache, raw, cmpl, priv, flapping_idx);
}

static inline void zuq_metadata_raw_flush_mark(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                               struct zuq_request *req, uint32_t map_idx,
                                               int to_state, uint8_t start, uint8_t stop)
{
	raw->iface->flush_mark(cache, req, map_idx, to_state, start, stop);
}

static inline int zuq_metadata_raw_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                                   struct zuq_metadata_raw *raw,
                                                   zuq_req_end_t complete)
{
	return raw->iface->flush_do_asynch(cache, req, raw, complete);
}

static inline void *zuq_metadata_raw_get_mem(struct zuq_metadata_raw *raw)
{
	return raw->mem_pool;
}

static inline bool _raw_is_valid(struct zuq_metadata_raw *raw, uint32_t entry)
{
	if (!raw)
		return false;
	return entry < raw->entries;
}

static inline void _raw_bug_on(struct zuq_metadata_raw *raw, uint32_t entry)
{
	ENV_BUG_ON(!_raw_is_valid(raw, entry));
}

/* Device pages of one copy are rounded up to this; both persistent kinds
 * place their copies alike. */
#define RAW_SSD_PAGES_ALIGN 32

/* Only a flapping container has a second copy. */
static inline void _raw_check_flapping_idx(struct zuq_metadata_raw *raw, unsigned flapping_idx)
{
	ENV_BUG_ON(flapping_idx > (raw->flapping ? 1u : 0u));
}

/* Fatal unless page lies in the container's device area (all copies,
 * rounding included). */
void _raw_ssd_page_is_valid(struct zuq_metadata_raw *raw, uint32_t page);

#endif /* METADATA_RAW_H */
