#include "vrex/env.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sched.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n)   ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n)   ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace
{

/* A block carries its size in front of it so the zone dump can account for it. */
struct alignas(VREX_MIN_ALIGN) block_hdr {
	size_t offset; /* from the raw allocation to the caller's block */
	size_t size;
	uint64_t magic;
};
static_assert(sizeof(block_hdr) == VREX_MIN_ALIGN);
constexpr uint64_t block_magic = 0x76726578626c6b31ull;

std::atomic<uint64_t> g_live_blocks{0};
std::atomic<uint64_t> g_live_bytes{0};

class spin
{
      public:
	void lock()
	{
		while (flag_.test_and_set(std::memory_order_acquire)) {
			/* A holder preempted on a busy machine would be spun on for a
			 * whole time slice: give the processor up after a while. */
			for (unsigned spins = 0; flag_.test(std::memory_order_relaxed); spins++) {
				if (spins < 1024)
					__builtin_ia32_pause();
				else
					sched_yield();
			}
		}
	}
	void unlock() { flag_.clear(std::memory_order_release); }

      private:
	std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

} // namespace

struct vrex_mempool {
	char name[64];
	size_t count;
	size_t ele_size; /* as asked */
	size_t stride;   /* rounded up to the alignment */
	unsigned char *slab;
	void **free_stack;
	size_t free_top; /* objects free: free_stack[0 .. free_top) */
	spin lock;
	vrex_mempool *next;
	vrex_mempool *prev;
};

namespace
{
std::mutex g_pools_mutex;
vrex_mempool *g_pools;

void *alloc_block(size_t size, size_t align, bool zero)
{
	size_t a = align > VREX_MIN_ALIGN ? align : VREX_MIN_ALIGN;
	if (a & (a - 1))
		return nullptr;
	if (size > SIZE_MAX - a)
		return nullptr;
	void *raw = nullptr;
	if (posix_memalign(&raw, a, a + size))
		return nullptr;
	auto *user = static_cast<unsigned char *>(raw) + a;
	auto *hdr = reinterpret_cast<block_hdr *>(user) - 1;
	hdr->offset = a;
	hdr->size = size;
	hdr->magic = block_magic;
	if (zero)
		memset(user, 0, size);
	g_live_blocks.fetch_add(1, std::memory_order_relaxed);
	g_live_bytes.fetch_add(size, std::memory_order_relaxed);
	return user;
}
} // namespace

extern "C" {

void *vrex_malloc(size_t size, size_t align, uint64_t *phys_addr, int, uint32_t)
{
	void *p = alloc_block(size, align, false);
	if (p && phys_addr)
		*phys_addr = reinterpret_cast<uintptr_t>(p);
	return p;
}

void *vrex_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int, uint32_t)
{
	void *p = alloc_block(size, align, true);
	if (p && phys_addr)
		*phys_addr = reinterpret_cast<uintptr_t>(p);
	return p;
}

void vrex_free(void *buf)
{
	if (!buf)
		return;
	auto *user = static_cast<unsigned char *>(buf);
	auto *hdr = reinterpret_cast<block_hdr *>(user) - 1;
	if (hdr->magic != block_magic)
		abort(); /* not one of ours, or freed twice */
	hdr->magic = 0;
	g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
	g_live_bytes.fetch_sub(hdr->size, std::memory_order_relaxed);
	free(user - hdr->offset);
}

struct vrex_mempool *vrex_mempool_create(const char *name, size_t count, size_t ele_size, size_t,
                                         int)
{
	if (!name)
		return nullptr;
	size_t stride = (ele_size + VREX_MIN_ALIGN - 1) & ~size_t(VREX_MIN_ALIGN - 1);
	if (stride == 0)
		stride = VREX_MIN_ALIGN;
	if (count && stride > SIZE_MAX / count)
		return nullptr;
	auto *mp = new (std::nothrow) vrex_mempool();
	if (!mp)
		return nullptr;
	snprintf(mp->name, sizeof(mp->name), "%s", name);
	mp->count = count;
	mp->ele_size = ele_size;
	mp->stride = stride;
	void *slab = nullptr;
	if (count && posix_memalign(&slab, VREX_MIN_ALIGN, stride * count)) {
		delete mp;
		return nullptr;
	}
	mp->slab = static_cast<unsigned char *>(slab);
	mp->free_stack = static_cast<void **>(malloc((count ? count : 1) * sizeof(void *)));
	if (!mp->free_stack) {
		free(slab);
		delete mp;
		return nullptr;
	}
	/* Objects are handed out lowest address first. */
	for (size_t i = 0; i < count; i++)
		mp->free_stack[i] = mp->slab + (count - 1 - i) * stride;
	mp->free_top = count;
	/* Free objects are poisoned so a use after put is caught. */
	if (count)
		POOL_POISON(mp->slab, stride * count);

	std::lock_guard<std::mutex> g(g_pools_mutex);
	mp->next = g_pools;
	mp->prev = nullptr;
	if (g_pools)
		g_pools->prev = mp;
	g_pools = mp;
	return mp;
}

void *vrex_mempool_get(struct vrex_mempool *mp)
{
	void *ele = nullptr;
	mp->lock.lock();
	if (mp->free_top)
		ele = mp->free_stack[--mp->free_top];
	mp->lock.unlock();
	if (ele)
		POOL_UNPOISON(ele, mp->ele_size);
	return ele;
}

void vrex_mempool_put(struct vrex_mempool *mp, void *ele)
{
	auto *p = static_cast<unsigned char *>(ele);
	/* A foreign or misaligned object would corrupt the pool for good. */
	if (p < mp->slab || p >= mp->slab + mp->count * mp->stride ||
	    (size_t)(p - mp->slab) % mp->stride)
		abort();
	POOL_POISON(ele, mp->stride);
	mp->lock.lock();
	if (mp->free_top == mp->count) {
		mp->lock.unlock();
		abort(); /* more puts than gets */
	}
	mp->free_stack[mp->free_top++] = ele;
	mp->lock.unlock();
}

size_t vrex_mempool_count(const struct vrex_mempool *mp)
{
	auto *m = const_cast<vrex_mempool *>(mp);
	m->lock.lock();
	size_t n = m->free_top;
	m->lock.unlock();
	return n;
}

void vrex_mempool_free(struct vrex_mempool *mp)
{
	if (!mp)
		return;
	{
		std::lock_guard<std::mutex> g(g_pools_mutex);
		if (mp->prev)
			mp->prev->next = mp->next;
		else
			g_pools = mp->next;
		if (mp->next)
			mp->next->prev = mp->prev;
	}
	free(mp->free_stack);
	if (mp->slab)
		POOL_UNPOISON(mp->slab, mp->stride * mp->count);
	free(mp->slab);
	delete mp;
}

uint64_t vrex_get_ticks(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t vrex_get_ticks_hz(void)
{
	return 1000000000ull;
}

void vrex_memzone_dump(FILE *f)
{
	std::lock_guard<std::mutex> g(g_pools_mutex);
	size_t pools = 0, pool_bytes = 0;
	for (vrex_mempool *mp = g_pools; mp; mp = mp->next) {
		pools++;
		pool_bytes += mp->count * mp->stride;
	}
	fprintf(f, "memzones: %zu pools, %zu bytes; %llu blocks, %llu bytes allocated\n", pools,
	        pool_bytes, (unsigned long long)g_live_blocks.load(),
	        (unsigned long long)g_live_bytes.load());
	for (vrex_mempool *mp = g_pools; mp; mp = mp->next) {
		size_t free_objs = vrex_mempool_count(mp);
		fprintf(f, "mempool <%s>: size=%zu elt_size=%zu free=%zu in_use=%zu\n", mp->name,
		        mp->count, mp->ele_size, free_objs, mp->count - free_objs);
	}
}

} /* extern "C" */
