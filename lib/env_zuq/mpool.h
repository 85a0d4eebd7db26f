/* Size-class pools: up to eight fixed-size pools of a header followed by
 * 2^i elements, with an optional general-allocation fallback beyond them. */
#ifndef ZUQ_ENV_MPOOL_H
#define ZUQ_ENV_MPOOL_H

#include <stdbool.h>
#include <stdint.h>

struct env_allocator;

#define ENV_MPOOL_MAX 8

struct env_mpool {
	struct env_allocator *allocator[ENV_MPOOL_MAX];
	uint32_t hdr_size;
	uint32_t elem_size;
	uint32_t mpool_max;
	bool fallback;
	bool zero;
};

struct env_mpool *env_mpool_create(uint32_t hdr_size, uint32_t elem_size, int flags, int mpool_max,
                                   bool fallback, const uint32_t limits[], const char *name_prefix,
                                   bool zero);
void env_mpool_destroy(struct env_mpool *mpool);
void *env_mpool_new(struct env_mpool *mpool, uint32_t count);
bool env_mpool_del(struct env_mpool *mpool, void *items, uint32_t count);

#endif /* ZUQ_ENV_MPOOL_H */
