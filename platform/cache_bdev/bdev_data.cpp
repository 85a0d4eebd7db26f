/*
 * Implements the engine's data buffers on page-aligned heap memory. Read, write and zero work from
 * a position kept in the buffer and advance it, seek moves it, and copy and secure erase ignore
 * it. Requests beyond the end are cut short and the count actually handled is returned. Two global
 * counters follow allocations and frees, and data_buffer ties one buffer to an object's lifetime.
 */
#include "bdev_data.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cache_bdev
{

namespace
{

struct buffer {
	uint8_t *bytes;
	uint64_t size;
	// Stays within 0 to size, so the unsigned subtraction in remaining cannot wrap.
	uint64_t position;
	bool locked;
};

// Falls again on free, while g_allocated only grows. Relaxed order is enough because no other data
// is published through these counts.
std::atomic<long> g_live{0};
std::atomic<long> g_allocated{0};

buffer *to_buffer(ctx_data_t *data)
{
	return static_cast<buffer *>(data);
}

ctx_data_t *data_alloc(uint32_t pages)
{
	// Widened before multiplying, so a large page count does not overflow 32 bits.
	uint64_t size = uint64_t(pages) * data_page_size;
	auto *b = new (std::nothrow) buffer{};
	if (!b)
		return nullptr;
	/* A zero-page buffer still gets a valid, distinct pointer. */
	b->bytes =
	        static_cast<uint8_t *>(aligned_alloc(data_page_size, size ? size : data_page_size));
	if (!b->bytes) {
		// The counters have not been touched yet, so a failed allocation leaves no trace in them.
		delete b;
		return nullptr;
	}
	memset(b->bytes, 0, size);
	b->size = size;
	g_live.fetch_add(1, std::memory_order_relaxed);
	g_allocated.fetch_add(1, std::memory_order_relaxed);
	return b;
}

void data_free(ctx_data_t *data)
{
	buffer *b = to_buffer(data);
	if (!b)
		return;
	/* The engine unlocks before it frees: a locked buffer here is a bug. */
	if (b->locked)
		abort();
	free(b->bytes);
	delete b;
	g_live.fetch_sub(1, std::memory_order_relaxed);
}

/* Heap memory needs no pinning in this host; the lock is tracked so that
 * tests see the engine pair mlock with munlock. */
int data_mlock(ctx_data_t *data)
{
	to_buffer(data)->locked = true;
	return 0;
}

void data_munlock(ctx_data_t *data)
{
	to_buffer(data)->locked = false;
}

uint64_t remaining(const buffer *b)
{
	return b->size - b->position;
}

uint32_t data_read(void *dst, ctx_data_t *src, uint32_t size)
{
	buffer *b = to_buffer(src);
	// Compared in 64 bits so a large remainder is not truncated; the result is at most size and
	// fits the cast. With 4096 bytes and position 4090, a request for 20 yields 6, and the next
	// one yields 0.
	uint32_t n = uint32_t(std::min<uint64_t>(size, remaining(b)));
	memcpy(dst, b->bytes + b->position, n);
	b->position += n;
	return n;
}

uint32_t data_write(ctx_data_t *dst, const void *src, uint32_t size)
{
	buffer *b = to_buffer(dst);
	uint32_t n = uint32_t(std::min<uint64_t>(size, remaining(b)));
	memcpy(b->bytes + b->position, src, n);
	b->position += n;
	return n;
}

uint32_t data_zero(ctx_data_t *dst, uint32_t size)
{
	buffer *b = to_buffer(dst);
	uint32_t n = uint32_t(std::min<uint64_t>(size, remaining(b)));
	memset(b->bytes + b->position, 0, n);
	b->position += n;
	return n;
}

// From the beginning, the return value is the new position; from the current position, it is the
// distance moved. Both stop at the end of the buffer.
uint32_t data_seek(ctx_data_t *dst, ctx_data_seek_t seek, uint32_t size)
{
	buffer *b = to_buffer(dst);
	uint32_t n;

	switch (seek) {
	case ctx_data_seek_begin:
		n = uint32_t(std::min<uint64_t>(size, b->size));
		b->position = n;
		return n;
	case ctx_data_seek_current:
		n = uint32_t(std::min<uint64_t>(size, remaining(b)));
		b->position += n;
		return n;
	}
	return 0;
}

uint64_t data_copy(ctx_data_t *dst, ctx_data_t *src, uint64_t to, uint64_t from, uint64_t bytes)
{
	buffer *d = to_buffer(dst);
	buffer *s = to_buffer(src);

	// Must precede the subtractions below, which would wrap for an offset past the end. An offset
	// equal to the size passes and copies 0 bytes.
	if (to > d->size || from > s->size)
		return 0;
	uint64_t n = std::min({bytes, d->size - to, s->size - from});
	/* Source and destination may be one buffer. */
	memmove(d->bytes + to, s->bytes + from, n);
	return n;
}

void data_secure_erase(ctx_data_t *dst)
{
	buffer *b = to_buffer(dst);
	// Unlike a plain memset, this is not optimised away when the memory is freed next.
	explicit_bzero(b->bytes, b->size);
}

constexpr zuq_data_ops g_data_ops = {
        .alloc = data_alloc,
        .free = data_free,
        .mlock = data_mlock,
        .munlock = data_munlock,
        .read = data_read,
        .write = data_write,
        .zero = data_zero,
        .seek = data_seek,
        .copy = data_copy,
        .secure_erase = data_secure_erase,
};

} // namespace

const zuq_data_ops &data_ops()
{
	return g_data_ops;
}

long data_live_count()
{
	return g_live.load(std::memory_order_relaxed);
}

long data_alloc_count()
{
	return g_allocated.load(std::memory_order_relaxed);
}

uint8_t *data_bytes(ctx_data_t *data)
{
	return to_buffer(data)->bytes;
}

uint64_t data_size(ctx_data_t *data)
{
	return to_buffer(data)->size;
}

uint64_t data_position(ctx_data_t *data)
{
	return to_buffer(data)->position;
}

bool data_is_locked(ctx_data_t *data)
{
	return to_buffer(data)->locked;
}

// Rounds up to whole pages: with 4096-byte pages, 4097 bytes take two. Zero bytes give zero pages,
// which data_alloc still backs with a valid pointer.
data_buffer::data_buffer(uint64_t bytes)
    : data_(data_alloc(uint32_t((bytes + data_page_size - 1) / data_page_size)))
{
	if (!data_)
		abort();
}

data_buffer::~data_buffer()
{
	data_free(data_);
}

} // namespace cache_bdev
