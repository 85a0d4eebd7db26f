/*
 * Manages zero-filled buffers that callers hold as a pointer and its size. The size decides which
 * allocator a block comes from and how it is freed, so the two must change together. Both public
 * variants go through one function, which gets the new block first and releases the old one only
 * after that succeeds.
 */
#include "utils_realloc.h"

namespace
{

/* Larger blocks come from the framework's allocator. */
constexpr size_t ZUQ_REALLOC_ZALLOC_MAX = 128 * 1024;

void *_zuq_realloc_alloc(size_t size)
{
	return size <= ZUQ_REALLOC_ZALLOC_MAX ? env_zalloc(size, ENV_MEM_NORMAL)
	                                      : env_vzalloc(size);
}

void _zuq_realloc_free(void *mem, size_t size)
{
	if (size <= ZUQ_REALLOC_ZALLOC_MAX)
		env_free(mem);
	else
		env_vfree(mem);
}

/* env_memcpy takes at most ENV_MAX_MEM bytes at a time. */
void _zuq_realloc_copy(void *dst, const void *src, size_t bytes)
{
	for (size_t done = 0; done < bytes;) {
		size_t chunk = min(bytes - done, (size_t)ENV_MAX_MEM);

		ENV_BUG_ON(env_memcpy((char *)dst + done, chunk, (const char *)src + done, chunk));
		done += chunk;
	}
}

} // namespace

void zuq_realloc_init(void **mem, size_t *limit)
{
	ENV_BUG_ON(!mem);
	ENV_BUG_ON(!limit);

	*mem = NULL;
	*limit = 0;
}

int _zuq_realloc_with_cp(void **mem, size_t size, size_t count, size_t *limit, bool cp)
{
	size_t wanted;

	ENV_BUG_ON(!mem);
	ENV_BUG_ON(!limit);

	if (size && count) {
		if (__builtin_mul_overflow(size, count, &wanted))
			return -1;

		// The limit grows to exactly the wanted size: with 100 held, 10 * 24 gives 240, without
		// spare room.
		if (wanted > *limit) {
			void *buf = _zuq_realloc_alloc(wanted);

			if (!buf)
				return -1;
			if (*mem) {
				if (cp)
					_zuq_realloc_copy(buf, *mem, *limit);
				// The old limit, not the wanted size, tells which allocator this block belongs to.
				_zuq_realloc_free(*mem, *limit);
			}
			*mem = buf;
			*limit = wanted;
		} else if (cp && wanted < *limit) {
			ENV_BUG_ON(env_memset((char *)*mem + wanted, *limit - wanted, 0));
		}
		return 0;
	}

	// Only both being 0 asks for a free; a single 0 stops here.
	ENV_BUG_ON(size || count);

	if (*mem && *limit) {
		_zuq_realloc_free(*mem, *limit);
		*mem = NULL;
		*limit = 0;
		return 0;
	}

	/* A pair of a buffer without size, or a size without buffer, is corrupt. */
	ENV_BUG_ON(*mem || *limit);
	return 0;
}

int zuq_realloc(void **mem, size_t size, size_t count, size_t *limit)
{
	return _zuq_realloc_with_cp(mem, size, count, limit, false);
}

int zuq_realloc_cp(void **mem, size_t size, size_t count, size_t *limit)
{
	return _zuq_realloc_with_cp(mem, size, count, limit, true);
}
