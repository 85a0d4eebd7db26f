/*
 * Adapts the generic zuq_alock to metadata page I/O by supplying the mapping from a request's page
 * index to a lock entry. Init places the page range directly behind the lock object in the same
 * allocation, and the callbacks find it there by pointer arithmetic. Locking and unlocking compute
 * entries with the same mapping, so a request's page and core_line_count must stay unchanged for
 * as long as it holds its locks.
 */
#include "concurrency/zuq_mio_concurrency.h"

#include "metadata/metadata_io.h"
#include "zuq_cache_priv.h"
#include "zuq_request.h"

/* The format's own size plus the longest cache name. */
#define ALLOCATOR_NAME_MAX (16 + ZUQ_CACHE_NAME_SIZE)

struct zuq_mio_alock {
	unsigned first_page;
	unsigned num_pages;
};

namespace
{

struct zuq_mio_alock *zuq_mio_alock_of(struct zuq_alock *alock)
{
	return (struct zuq_mio_alock *)((uint8_t *)alock + zuq_alock_obj_size());
}

zuq_cache_line_t zuq_mio_lock_get_entry(struct zuq_alock *alock, struct metadata_io_request *m_req,
                                        unsigned index)
{
	struct zuq_mio_alock *mio = zuq_mio_alock_of(alock);
	unsigned page = m_req->page + index;

	// All values are unsigned, so a page below first_page would wrap to a huge entry. With
	// first_page 100 and num_pages 50, pages 100 to 149 pass and page 120 becomes entry 20.
	ENV_BUG_ON(page < mio->first_page);
	ENV_BUG_ON(page >= mio->first_page + mio->num_pages);

	return page - mio->first_page;
}

zuq_cache_line_t zuq_mio_lock_entry_of(struct zuq_alock *alock, struct zuq_request *req, unsigned i)
{
	return zuq_mio_lock_get_entry(alock, metadata_io_req_of(req), i);
}

int zuq_mio_lock_fast(struct zuq_alock *alock, struct zuq_request *req, int rw)
{
	ENV_BUG_ON(rw != ZUQ_WRITE);
	return zuq_alock_lock_entries_fast(alock, req, rw, zuq_mio_lock_entry_of);
}

int zuq_mio_lock_slow(struct zuq_alock *alock, struct zuq_request *req, int rw,
                      zuq_req_async_lock_cb cmpl)
{
	ENV_BUG_ON(rw != ZUQ_WRITE);
	return zuq_alock_lock_entries_slow(alock, req, rw, cmpl, zuq_mio_lock_entry_of, false);
}

uint32_t zuq_mio_lock_get_entries_count(struct zuq_alock *alock, struct zuq_request *req)
{
	(void)alock;
	return req->core_line_count;
}

const struct zuq_alock_lock_cbs zuq_mio_conc_cbs = {
        .lock_entries_fast = zuq_mio_lock_fast,
        .lock_entries_slow = zuq_mio_lock_slow,
        .get_entries_count = zuq_mio_lock_get_entries_count,
};

} // namespace

int zuq_mio_concurrency_init(struct zuq_alock **self, unsigned first_page, unsigned num_pages,
                             zuq_cache_t cache)
{
	char name[ALLOCATOR_NAME_MAX];
	struct zuq_alock *alock;
	struct zuq_mio_alock *mio;
	int ret;

	ret = snprintf(name, sizeof(name), "zuq_%.32s_mio_conc", zuq_cache_get_name(cache));
	if (ret < 0)
		return ret;
	// snprintf returns the length it wanted to write, without the terminator, so a result equal to
	// the buffer size already means a cut name.
	if (ret >= ALLOCATOR_NAME_MAX)
		return -ZUQ_ERR_NO_MEM;

	alock = (struct zuq_alock *)env_vzalloc(zuq_alock_obj_size() +
	                                        sizeof(struct zuq_mio_alock));
	if (!alock)
		return -ZUQ_ERR_NO_MEM;

	ret = zuq_alock_init_inplace(alock, num_pages, name, &zuq_mio_conc_cbs, cache);
	if (ret) {
		// The lock has not been stored in *self yet, so it is freed here and the caller's pointer
		// keeps its old value.
		env_vfree(alock);
		return ret;
	}

	mio = zuq_mio_alock_of(alock);
	mio->first_page = first_page;
	mio->num_pages = num_pages;

	*self = alock;
	return 0;
}

void zuq_mio_concurrency_deinit(struct zuq_alock **self)
{
	zuq_alock_deinit(self);
}

int zuq_mio_async_lock(struct zuq_alock *alock, struct metadata_io_request *m_req,
                       zuq_req_async_lock_cb cmpl)
{
	return zuq_alock_lock_wr(alock, metadata_io_req(m_req), cmpl);
}

void zuq_mio_async_unlock(struct zuq_alock *alock, struct metadata_io_request *m_req)
{
	struct zuq_request *req = metadata_io_req(m_req);
	unsigned i;

	// Only indexes marked as locked are released, and each mark is cleared after its page, so a
	// partly locked request gives back just what it holds.
	for (i = 0; i < req->core_line_count; i++) {
		if (!zuq_alock_is_index_locked(alock, req, i))
			continue;
		zuq_alock_unlock_one_wr(alock, zuq_mio_lock_get_entry(alock, m_req, i));
		zuq_alock_mark_index_locked(alock, req, i, false);
	}

	m_req->alock_status = 0;
}
