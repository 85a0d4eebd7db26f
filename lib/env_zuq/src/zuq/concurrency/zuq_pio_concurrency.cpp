/*
 * Gives passive metadata updates page-level write locks by mapping the device pages of two
 * metadata segments onto one dense run of zuq_alock entries. Init copies the segments' page ranges
 * from raw_desc into a pio_ctx placed right behind the lock object, so the descriptors must be
 * filled in first, and a later change to them is not seen. Locking, counting and unlocking share
 * zuq_pio_lock_get_entry, which must give the same answers from lock to unlock; the request's
 * core_line_first and core_line_count therefore have to stay fixed in between.
 */
#include "concurrency/zuq_pio_concurrency.h"

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"
#include "zuq_request.h"

/* The format's own size plus the longest cache name. */
#define ALLOCATOR_NAME_MAX (16 + ZUQ_CACHE_NAME_SIZE)

/* A page outside both sections has no entry and is not locked. */
#define PIO_NO_ENTRY ZUQ_ALOCK_NO_ENTRY

#define PIO_SEGMENTS 2

// Lives behind the zuq_alock in one allocation. begin and end are device pages, end exclusive;
// first_entry is the number of entries taken by the segments before this one.
struct pio_ctx {
	uint32_t segments_number;
	struct {
		enum zuq_metadata_segment_id id;
		uint64_t first_entry;
		uint64_t begin;
		uint64_t end;
	} segments[PIO_SEGMENTS];
};

namespace
{

constexpr enum zuq_metadata_segment_id pio_segments[PIO_SEGMENTS] = {
        metadata_segment_sb_config,
        metadata_segment_collision,
};

struct pio_ctx *pio_ctx_of(struct zuq_alock *alock)
{
	return (struct pio_ctx *)((uint8_t *)alock + zuq_alock_obj_size());
}

zuq_cache_line_t zuq_pio_lock_get_entry(struct zuq_alock *alock, struct zuq_request *req,
                                        unsigned index)
{
	struct pio_ctx *pio = pio_ctx_of(alock);
	uint32_t page = (uint32_t)(req->core_line_first + index);
	uint32_t i;

	// If the first segment covers pages 8 to 11 and the second 40 to 99, page 42 gives 4 + 42 - 40
	// = entry 6, while page 20 matches neither.
	for (i = 0; i < pio->segments_number; i++) {
		if (page >= pio->segments[i].begin && page < pio->segments[i].end)
			return (zuq_cache_line_t)(pio->segments[i].first_entry + page -
			                          pio->segments[i].begin);
	}

	return PIO_NO_ENTRY;
}

int zuq_pio_lock_fast(struct zuq_alock *alock, struct zuq_request *req, int rw)
{
	ENV_BUG_ON(rw != ZUQ_WRITE);
	return zuq_alock_lock_entries_fast(alock, req, rw, zuq_pio_lock_get_entry);
}

int zuq_pio_lock_slow(struct zuq_alock *alock, struct zuq_request *req, int rw,
                      zuq_req_async_lock_cb cmpl)
{
	ENV_BUG_ON(rw != ZUQ_WRITE);
	/* A page without entry is not counted either: nothing to decrement. */
	return zuq_alock_lock_entries_slow(alock, req, rw, cmpl, zuq_pio_lock_get_entry, false);
}

uint32_t zuq_pio_lock_get_entries_count(struct zuq_alock *alock, struct zuq_request *req)
{
	uint32_t i, count = 0;

	// Uses the same mapping as the lock callbacks, so the result can be below core_line_count, and
	// is 0 for a request wholly outside both segments.
	for (i = 0; i < req->core_line_count; i++) {
		if (zuq_pio_lock_get_entry(alock, req, i) != PIO_NO_ENTRY)
			count++;
	}
	return count;
}

const struct zuq_alock_lock_cbs zuq_pio_conc_cbs = {
        .lock_entries_fast = zuq_pio_lock_fast,
        .lock_entries_slow = zuq_pio_lock_slow,
        .get_entries_count = zuq_pio_lock_get_entries_count,
};

} // namespace

int zuq_pio_concurrency_init(struct zuq_alock **self, zuq_cache_t cache)
{
	struct zuq_metadata_ctrl *ctrl = (struct zuq_metadata_ctrl *)cache->metadata.priv;
	char name[ALLOCATOR_NAME_MAX];
	struct zuq_metadata_raw *raw;
	struct zuq_alock *alock;
	struct pio_ctx *pio;
	uint64_t pages = 0;
	uint32_t i;
	int ret;

	ret = snprintf(name, sizeof(name), "zuq_%.32s_pio_conc", zuq_cache_get_name(cache));
	if (ret < 0)
		return ret;
	if (ret >= ALLOCATOR_NAME_MAX)
		return -ZUQ_ERR_NO_MEM;

	alock = (struct zuq_alock *)env_vzalloc(zuq_alock_obj_size() + sizeof(struct pio_ctx));
	if (!alock)
		return -ZUQ_ERR_NO_MEM;

	pio = pio_ctx_of(alock);
	pio->segments_number = PIO_SEGMENTS;
	// The ranges are laid out before the lock is initialised because the running total in pages
	// becomes its number of entries.
	for (i = 0; i < PIO_SEGMENTS; i++) {
		raw = &ctrl->raw_desc[pio_segments[i]];
		pio->segments[i].first_entry = pages;
		pio->segments[i].id = pio_segments[i];
		pio->segments[i].begin = raw->ssd_pages_offset;
		pio->segments[i].end = raw->ssd_pages_offset + raw->ssd_pages;
		pages += raw->ssd_pages;
	}

	ret = zuq_alock_init_inplace(alock, (zuq_cache_line_t)pages, name, &zuq_pio_conc_cbs,
	                             cache);
	if (ret) {
		env_vfree(alock);
		return ret;
	}

	*self = alock;
	return 0;
}

void zuq_pio_concurrency_deinit(struct zuq_alock **self)
{
	zuq_alock_deinit(self);
}

int zuq_pio_async_lock(struct zuq_alock *alock, struct zuq_request *req, zuq_req_async_lock_cb cmpl)
{
	return zuq_alock_lock_wr(alock, req, cmpl);
}

void zuq_pio_async_unlock(struct zuq_alock *alock, struct zuq_request *req)
{
	zuq_cache_line_t entry;
	unsigned i;

	for (i = 0; i < req->core_line_count; i++) {
		if (!zuq_alock_is_index_locked(alock, req, i))
			continue;
		entry = zuq_pio_lock_get_entry(alock, req, i);
		// PIO_NO_ENTRY is a marker and not an entry number, so it must not reach the unlock call.
		if (entry == PIO_NO_ENTRY)
			continue;
		zuq_alock_unlock_one_wr(alock, entry);
		zuq_alock_mark_index_locked(alock, req, i, false);
	}

	req->alock_status = NULL;
}
