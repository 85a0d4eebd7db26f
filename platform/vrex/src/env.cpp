#include "vrex/env.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <sched.h>
#include <sys/mman.h>
#include <sys/rseq.h>
#include <unistd.h>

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

/* Free objects sit in a per-processor cache or in the pool's shared stack.
 * Each cache has a lock of its own, so threads on different processors do
 * not meet; the shared stack is only touched to refill or drain a cache in
 * batches. Locks are taken caches first, in index order, then the stack. */
constexpr unsigned cache_max = 64;

struct alignas(64) cache_slot {
	spin lock;
	unsigned n;
	void *objs[cache_max];
};

struct vrex_mempool {
	char name[64];
	size_t count;
	size_t ele_size; /* as asked */
	size_t stride;   /* rounded up to the alignment */
	/* stride = odd << shift: an offset is a multiple of it when its low
	 * shift bits are clear and its high part times the inverse of odd
	 * (mod 2^64) stays at most max_quotient; no division per put. */
	unsigned stride_shift;
	uint64_t stride_low_mask; /* (1 << shift) - 1 */
	uint64_t stride_odd_inverse;
	uint64_t stride_max_quotient;
	unsigned char *slab;
	unsigned char *slab_end;
	void **free_stack;
	size_t free_top; /* objects free in the stack: free_stack[0 .. free_top) */
	spin lock;       /* of the stack */
	unsigned ncaches;
	unsigned cache_size; /* objects a cache keeps at most; 0: no caching */
	cache_slot *caches;
	vrex_mempool *next;
	vrex_mempool *prev;
};

namespace
{
std::mutex g_pools_mutex;
vrex_mempool *g_pools;

/* The framework's DMA memory is made of huge pages: large blocks get them
 * too, or every walk over a big table pays a TLB miss per step. */
constexpr size_t huge_page = 2u << 20;
constexpr size_t huge_block = 4u << 20;

void *alloc_block(size_t size, size_t align, bool zero)
{
	if (align & (align - 1))
		return nullptr;
	size_t a = align > VREX_MIN_ALIGN ? align : VREX_MIN_ALIGN;
	if (size > SIZE_MAX - a)
		return nullptr;
	void *raw = nullptr;
	bool huge = size >= huge_block;
	if (huge)
		a = huge_page;
	if (posix_memalign(&raw, a, a + size))
		return nullptr;
	auto *user = static_cast<unsigned char *>(raw) + a;
	if (huge)
		madvise(user, size & ~(huge_page - 1), MADV_HUGEPAGE);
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

struct vrex_mempool *vrex_mempool_create(const char *name, size_t count, size_t ele_size,
                                         size_t cache_size, int)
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
	mp->stride_shift = (unsigned)__builtin_ctzll(stride);
	mp->stride_low_mask = (uint64_t(1) << mp->stride_shift) - 1;
	uint64_t odd = stride >> mp->stride_shift;
	uint64_t inverse = odd; /* right in 3 bits; each step doubles them */
	for (int i = 0; i < 5; i++)
		inverse *= 2 - odd * inverse;
	mp->stride_odd_inverse = inverse;
	mp->stride_max_quotient = UINT64_MAX / odd;

	long cpus = sysconf(_SC_NPROCESSORS_CONF);
	mp->ncaches = cpus > 0 ? (unsigned)cpus : 1;
	/* Caches together hold at most half the pool, so a small pool is not
	 * scattered over idle processors. */
	size_t per_cache = count / (2 * (size_t)mp->ncaches);
	if (per_cache > cache_size)
		per_cache = cache_size;
	mp->cache_size = per_cache > cache_max ? cache_max : (unsigned)per_cache;
	mp->caches = new (std::nothrow) cache_slot[mp->ncaches]();

	void *slab = nullptr;
	if (!mp->caches || (count && posix_memalign(&slab, VREX_MIN_ALIGN, stride * count))) {
		delete[] mp->caches;
		delete mp;
		return nullptr;
	}
	mp->slab = static_cast<unsigned char *>(slab);
	mp->slab_end = mp->slab + stride * count;
	mp->free_stack = static_cast<void **>(malloc((count ? count : 1) * sizeof(void *)));
	if (!mp->free_stack) {
		free(slab);
		delete[] mp->caches;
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

namespace
{

unsigned current_cpu()
{
	/* The C library's restartable-sequence area, where it registered one,
	 * tells the processor without a call. */
	if (__rseq_size) {
		auto *rs = (volatile struct rseq *)((char *)__builtin_thread_pointer() +
		                                    __rseq_offset);
		int cpu = (int)rs->cpu_id;
		if (cpu >= 0)
			return (unsigned)cpu;
	}
	int cpu = sched_getcpu();
	return cpu < 0 ? 0u : (unsigned)cpu;
}

cache_slot *local_cache(vrex_mempool *mp)
{
	unsigned cpu = current_cpu();
	/* processors are numbered below the configured count: no division */
	return &mp->caches[cpu < mp->ncaches ? cpu : cpu % mp->ncaches];
}

void lock_all(vrex_mempool *mp)
{
	for (unsigned i = 0; i < mp->ncaches; i++)
		mp->caches[i].lock.lock();
	mp->lock.lock();
}

void unlock_all(vrex_mempool *mp)
{
	mp->lock.unlock();
	for (unsigned i = mp->ncaches; i-- > 0;)
		mp->caches[i].lock.unlock();
}

/* With every lock held no object can be in transit: NULL means none is free. */
void *get_anywhere(vrex_mempool *mp)
{
	void *ele = nullptr;

	lock_all(mp);
	if (mp->free_top) {
		ele = mp->free_stack[--mp->free_top];
	} else {
		for (unsigned i = 0; i < mp->ncaches && !ele; i++)
			if (mp->caches[i].n)
				ele = mp->caches[i].objs[--mp->caches[i].n];
	}
	unlock_all(mp);
	return ele;
}

} // namespace

void *vrex_mempool_get(struct vrex_mempool *mp)
{
	void *ele = nullptr;

	if (mp->cache_size) {
		cache_slot *c = local_cache(mp);
		c->lock.lock();
		if (!c->n) {
			/* refill half the cache, the caller's object included */
			mp->lock.lock();
			unsigned batch = mp->cache_size / 2 + 1;
			while (c->n < batch && mp->free_top)
				c->objs[c->n++] = mp->free_stack[--mp->free_top];
			mp->lock.unlock();
		}
		if (c->n)
			ele = c->objs[--c->n];
		c->lock.unlock();
		if (!ele)
			ele = get_anywhere(mp);
	} else {
		mp->lock.lock();
		if (mp->free_top)
			ele = mp->free_stack[--mp->free_top];
		mp->lock.unlock();
	}
	if (ele)
		POOL_UNPOISON(ele, mp->ele_size);
	return ele;
}

void vrex_mempool_put(struct vrex_mempool *mp, void *ele)
{
	auto *p = static_cast<unsigned char *>(ele);
	/* A foreign or misaligned object would corrupt the pool for good. */
	if (p < mp->slab || p >= mp->slab_end)
		abort();
	uint64_t offset = (uint64_t)(p - mp->slab);
	if ((offset & mp->stride_low_mask) ||
	    (offset >> mp->stride_shift) * mp->stride_odd_inverse > mp->stride_max_quotient)
		abort();
	POOL_POISON(ele, mp->stride);

	if (mp->cache_size) {
		cache_slot *c = local_cache(mp);
		c->lock.lock();
		if (c->n == mp->cache_size) {
			/* drain half the cache */
			mp->lock.lock();
			unsigned keep = mp->cache_size / 2;
			if (mp->free_top + (c->n - keep) > mp->count)
				abort(); /* more puts than gets */
			while (c->n > keep)
				mp->free_stack[mp->free_top++] = c->objs[--c->n];
			mp->lock.unlock();
		}
		c->objs[c->n++] = ele;
		c->lock.unlock();
		return;
	}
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
	lock_all(m);
	size_t n = m->free_top;
	for (unsigned i = 0; i < m->ncaches; i++)
		n += m->caches[i].n;
	unlock_all(m);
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
	delete[] mp->caches;
	delete mp;
}

static std::atomic<bool> g_ticks_frozen{false};
static std::atomic<uint64_t> g_frozen_ticks{0};

uint64_t vrex_get_ticks(void)
{
	if (g_ticks_frozen.load(std::memory_order_acquire))
		return g_frozen_ticks.load(std::memory_order_relaxed);

	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

namespace
{

/* The coarse count is a fine reading that a ticker thread renews every
 * millisecond while it is read: on the I/O road a load of it costs a
 * fraction of a clock read (vDSO or time-stamp counter alike). 0 while no
 * ticker runs, and then readers read the clock and start one. */
struct alignas(64) coarse_clock {
	std::atomic<uint64_t> ticks{0};
	/* Set by readers, cleared by the ticker: unread for a while, it stops. */
	std::atomic<bool> read{false};
};
coarse_clock g_coarse;
std::mutex g_ticker_mutex;
bool g_ticker_running; /* under g_ticker_mutex */
/* No thread may or could be had: every read goes to the clock. */
std::atomic<bool> g_ticker_failed{false};

constexpr long ticker_period_ns = 1000000;
/* Periods without a read before the ticker stops. */
constexpr unsigned ticker_idle_periods = 100;

uint64_t fine_ticks(clockid_t clock)
{
	struct timespec ts;
	clock_gettime(clock, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void ticker()
{
	const struct timespec period = {0, ticker_period_ns};
	unsigned idle = 0;

	for (;;) {
		g_coarse.ticks.store(fine_ticks(CLOCK_MONOTONIC), std::memory_order_release);
		nanosleep(&period, nullptr);
		if (g_coarse.read.exchange(false, std::memory_order_relaxed)) {
			idle = 0;
			continue;
		}
		if (++idle < ticker_idle_periods)
			continue;
		/* Under the mutex, so that a reader that finds no ticker starts
		 * the next one only after this one has let go. */
		std::lock_guard<std::mutex> g(g_ticker_mutex);
		if (g_coarse.read.load(std::memory_order_relaxed)) {
			idle = 0;
			continue;
		}
		g_coarse.ticks.store(0, std::memory_order_relaxed);
		g_ticker_running = false;
		return;
	}
}

/* A child of fork has no ticker, whatever its parent had, and may not
 * start threads: it reads the clock. */
void ticker_forget()
{
	g_ticker_failed.store(true, std::memory_order_relaxed);
	g_coarse.ticks.store(0, std::memory_order_relaxed);
}

void ticker_start()
{
	static std::once_flag at_fork;
	std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, ticker_forget); });

	std::lock_guard<std::mutex> g(g_ticker_mutex);
	if (g_ticker_running)
		return;
	try {
		std::thread(ticker).detach();
		g_ticker_running = true;
	} catch (const std::system_error &) {
		g_ticker_failed.store(true, std::memory_order_relaxed);
	}
}

} // namespace

uint64_t vrex_get_ticks_coarse(void)
{
	if (g_ticks_frozen.load(std::memory_order_acquire))
		return g_frozen_ticks.load(std::memory_order_relaxed);

	uint64_t ticks = g_coarse.ticks.load(std::memory_order_acquire);

	if (ticks) {
		/* Written once per period at most: every queue's pushes read it. */
		if (!g_coarse.read.load(std::memory_order_relaxed))
			g_coarse.read.store(true, std::memory_order_relaxed);
		return ticks;
	}
	if (!g_ticker_failed.load(std::memory_order_relaxed))
		ticker_start();
	return fine_ticks(CLOCK_MONOTONIC);
}

uint64_t vrex_get_ticks_hz(void)
{
	return 1000000000ull;
}

void vrex_test_freeze_ticks(uint64_t ticks)
{
	g_frozen_ticks.store(ticks, std::memory_order_relaxed);
	g_ticks_frozen.store(true, std::memory_order_release);
}

void vrex_test_release_ticks(void)
{
	g_ticks_frozen.store(false, std::memory_order_release);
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
