/* The metadata-I/O page lock of one metadata container: page requests of
 * metadata page I/O hold the pages of their chunk for writing while its I/O
 * runs. Entries are pages counted from the container's first page. */
#ifndef ZUQ_MIO_CONCURRENCY_H
#define ZUQ_MIO_CONCURRENCY_H

#include "utils/utils_alock.h"
#include "zuq/zuq_types.h"

struct metadata_io_request;

/* 0 and *self set, or -ZUQ_ERR_NO_MEM, a formatting error or -1. */
int zuq_mio_concurrency_init(struct zuq_alock **self, unsigned first_page, unsigned num_pages,
                             zuq_cache_t cache);

/* NULL (or a NULL lock) does nothing. */
void zuq_mio_concurrency_deinit(struct zuq_alock **self);

/* Write locks on the pages of the request's current chunk: ZUQ_LOCK_ACQUIRED,
 * ZUQ_LOCK_NOT_ACQUIRED (cmpl follows once) or -ZUQ_ERR_NO_MEM (nothing held
 * or queued). A page outside the lock's range is fatal. */
int zuq_mio_async_lock(struct zuq_alock *alock, struct metadata_io_request *m_req,
                       zuq_req_async_lock_cb cmpl);

void zuq_mio_async_unlock(struct zuq_alock *alock, struct metadata_io_request *m_req);

#endif /* ZUQ_MIO_CONCURRENCY_H */
