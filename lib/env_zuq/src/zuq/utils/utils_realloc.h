/* A growable zero-filled buffer held by its owner as (mem, limit): it keeps
 * its largest size and only grows. */
#ifndef UTILS_REALLOC_H
#define UTILS_REALLOC_H

#include "zuq_env.h"

void zuq_realloc_init(void **mem, size_t *limit);

/* Makes the buffer at least size * count bytes; the contents are lost when
 * it grows. Size and count both 0 free it. 0, or -1 when memory is short or
 * the size does not fit (the old buffer is kept). */
int zuq_realloc(void **mem, size_t size, size_t count, size_t *limit);

/* The same, keeping the contents when it grows, and zeroing the bytes beyond
 * size * count when it does not. */
int zuq_realloc_cp(void **mem, size_t size, size_t count, size_t *limit);

int _zuq_realloc_with_cp(void **mem, size_t size, size_t count, size_t *limit, bool cp);

#endif /* UTILS_REALLOC_H */
