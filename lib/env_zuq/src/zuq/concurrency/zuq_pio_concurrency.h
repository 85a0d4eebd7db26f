/* The passive-update page lock of a standby cache: a metadata write that the
 * active side sends holds the pages it touches of the superblock
 * configuration and collision segments while it is applied in memory; pages
 * of other segments are not locked. Entries number the pages of the two
 * segments one after the other. */
#ifndef ZUQ_PIO_CONCURRENCY_H
#define ZUQ_PIO_CONCURRENCY_H

#include "utils/utils_alock.h"
#include "zuq/zuq_types.h"

/* 0 and *self set, or -ZUQ_ERR_NO_MEM, a formatting error or -1. */
int zuq_pio_concurrency_init(struct zuq_alock **self, zuq_cache_t cache);

void zuq_pio_concurrency_deinit(struct zuq_alock **self);

/* The request covers device pages core_line_first .. + core_line_count - 1. */
int zuq_pio_async_lock(struct zuq_alock *alock, struct zuq_request *req,
                       zuq_req_async_lock_cb cmpl);

void zuq_pio_async_unlock(struct zuq_alock *alock, struct zuq_request *req);

#endif /* ZUQ_PIO_CONCURRENCY_H */
