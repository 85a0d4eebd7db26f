/*
 * Hands out blocks made of a header and a variable number of elements. The count is rounded up to
 * a power of two and served by the pool of that class; a larger count goes to the general
 * allocator when fallback is set, and fails otherwise. No block records where it came from:
 * deletion works it out again from the count, so a block must be deleted with the count it was
 * created with.
 */
#include "mpool.h"

#include "zuq_env.h"

namespace
{

env_allocator *env_mpool_get_allocator(struct env_mpool *mpool, uint32_t count)
{
	// A count of 5 gives clz(4) = 29, so class 3 with room for 8. A count of 1 is set apart
	// because clz of 0 is undefined.
	unsigned idx;

	if (count == 0)
		return mpool->allocator[0];
	/* smallest i with 2^i >= count */
	idx = count == 1 ? 0 : 32 - __builtin_clz(count - 1);
	if (idx >= ENV_MPOOL_MAX || idx > mpool->mpool_max)
		return NULL;
	return mpool->allocator[idx];
}

} // namespace

struct env_mpool *env_mpool_create(uint32_t hdr_size, uint32_t elem_size, int flags, int mpool_max,
                                   bool fallback, const uint32_t limits[], const char *name_prefix,
                                   bool zero)
{
	struct env_mpool *mpool;
	char name[ZUQ_ALLOCATOR_NAME_MAX];

	(void)flags;
	mpool = (struct env_mpool *)env_zalloc(sizeof(*mpool), ENV_MEM_NORMAL);
	if (!mpool)
		return NULL;

	mpool->hdr_size = hdr_size;
	mpool->elem_size = elem_size;
	mpool->mpool_max = (uint32_t)mpool_max;
	mpool->fallback = fallback;
	mpool->zero = zero;

	for (int i = 0; i < ENV_MPOOL_MAX && i <= mpool_max; i++) {
		/* A cut name could collide with another class: refuse it. */
		int len = snprintf(name, sizeof(name), "%s_%u", name_prefix, 1u << i);
		if (len < 0 || len >= (int)sizeof(name))
			goto err;
		/* An object size that wraps around 32 bits would be too small. */
		uint64_t size = hdr_size + ((uint64_t)elem_size << i);
		if (size > UINT32_MAX)
			goto err;
		int limit = limits ? (int)limits[i] : -1;
		mpool->allocator[i] =
		        env_allocator_create_extended((uint32_t)size, name, limit, zero);
		if (!mpool->allocator[i])
			goto err;
	}
	return mpool;

err:
	// The struct starts zeroed, so classes not yet created are NULL and are skipped.
	env_mpool_destroy(mpool);
	return NULL;
}

void env_mpool_destroy(struct env_mpool *mpool)
{
	if (!mpool)
		return;
	for (int i = 0; i < ENV_MPOOL_MAX; i++) {
		if (mpool->allocator[i])
			env_allocator_destroy(mpool->allocator[i]);
	}
	env_free(mpool);
}

void *env_mpool_new(struct env_mpool *mpool, uint32_t count)
{
	env_allocator *allocator = env_mpool_get_allocator(mpool, count);

	// A failure of the class pool is returned as it is; the fallback serves only counts without a
	// class.
	if (allocator)
		return env_allocator_new(allocator);
	if (!mpool->fallback)
		return NULL;
	/* In 64 bits: a size wrapped around 32 bits would give a short block. */
	size_t size = (size_t)mpool->hdr_size + (size_t)count * mpool->elem_size;
	return mpool->zero ? env_vzalloc(size) : env_vmalloc(size);
}

bool env_mpool_del(struct env_mpool *mpool, void *items, uint32_t count)
{
	env_allocator *allocator = env_mpool_get_allocator(mpool, count);

	if (allocator) {
		env_allocator_del(allocator, items);
		return true;
	}
	if (!mpool->fallback)
		return false;
	env_vfree(items);
	return true;
}
