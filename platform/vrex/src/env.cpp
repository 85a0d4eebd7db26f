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
#include <linux/membarrier.h>
#include <sys/syscall.h>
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

/* Free objects sit in a magazine of the thread that last put them or in
 * the pool's shared stack. A magazine is its owner's alone on the hot path:
 * a get or put there is a few plain loads and stores, no locked instruction.
 * Others reach a magazine only to collect from it (an exhausted pool, an
 * exact count, the owner's exit): the collector marks it frozen, makes the
 * owners' stores visible with one process-wide barrier, and waits until the
 * owner is out of it. The shared stack is refilled from and drained to in
 * batches under its lock. Locks are taken in this order: the pool list's,
 * a pool's collect, its stack's. */
constexpr unsigned magazine_max = 64;
/* Threads with magazines at once; a thread beyond uses the shared stack. */
constexpr unsigned magazine_threads = 256;

struct alignas(64) magazine {
	std::atomic<unsigned> busy{0};   /* the owner is inside */
	std::atomic<unsigned> frozen{0}; /* a collector is, or is coming */
	unsigned n = 0;
	void *objs[magazine_max];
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
	size_t free_top;     /* objects free in the stack: free_stack[0 .. free_top) */
	spin lock;           /* of the stack */
	unsigned cache_size; /* objects a magazine keeps at most; 0: none */
	/* by thread slot; created by the slot's thread, freed with the pool */
	std::atomic<magazine *> mags[magazine_threads];
	std::mutex collect; /* one collector at a time */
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

/* ---- the barrier between owners and collectors ---- */

/* Set once, before the first pool exists: collectors use the kernel's
 * barrier, so owners need only keep the compiler from reordering. */
std::atomic<bool> g_membarrier{false};

void membarrier_setup()
{
	static std::once_flag once;
	std::call_once(once, [] {
		long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
		if (cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
		    !syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0))
			g_membarrier.store(true, std::memory_order_relaxed);
	});
}

/* The owner enters its magazine: false while a collector holds it. With
 * the kernel's barrier on the collectors' side, the owner's store of busy
 * and load of frozen need only stay in program order; without it, both
 * sides order them with sequentially consistent operations. */
inline bool owner_enter(magazine *m)
{
	if (g_membarrier.load(std::memory_order_relaxed)) {
		m->busy.store(1, std::memory_order_relaxed);
		std::atomic_signal_fence(std::memory_order_seq_cst);
	} else {
		m->busy.exchange(1, std::memory_order_seq_cst);
	}
	return !m->frozen.load(std::memory_order_seq_cst);
}

inline void owner_leave(magazine *m)
{
	m->busy.store(0, std::memory_order_release);
}

/* Between a collector's stores of frozen and its loads of busy. */
void collector_barrier()
{
	if (g_membarrier.load(std::memory_order_relaxed) &&
	    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0))
		abort(); /* registered, so it cannot fail */
}

/* ---- thread slots ---- */

std::mutex g_slots_mutex;
bool g_slot_used[magazine_threads];

constexpr unsigned slot_none = ~0u;
/* This thread's slot + 1; 0 before its first pool operation. */
thread_local unsigned t_slot;

void release_slot();

struct slot_keeper {
	bool armed = false;
	~slot_keeper()
	{
		if (armed)
			release_slot();
	}
};
thread_local slot_keeper t_keeper;

unsigned take_slot()
{
	std::lock_guard<std::mutex> g(g_slots_mutex);
	for (unsigned i = 0; i < magazine_threads; i++) {
		if (!g_slot_used[i]) {
			g_slot_used[i] = true;
			t_keeper.armed = true;
			return i + 1;
		}
	}
	return slot_none;
}

[[gnu::noinline]] magazine *my_magazine_slow(vrex_mempool *mp)
{
	if (!mp->cache_size)
		return nullptr;
	unsigned slot = t_slot;
	if (!slot)
		t_slot = slot = take_slot();
	if (slot == slot_none)
		return nullptr;
	magazine *m = mp->mags[slot - 1].load(std::memory_order_relaxed);
	if (!m) {
		m = new (std::nothrow) magazine();
		if (m)
			mp->mags[slot - 1].store(m, std::memory_order_release);
	}
	return m;
}

/* The magazine of this thread for mp, created on first use; NULL when the
 * pool keeps none or the thread has no slot. */
inline magazine *my_magazine(vrex_mempool *mp)
{
	/* no slot yet (0) and none to have (slot_none) both fall outside */
	unsigned index = t_slot - 1;
	if (mp->cache_size && index < magazine_threads) {
		magazine *m = mp->mags[index].load(std::memory_order_relaxed);
		if (m)
			return m;
	}
	return my_magazine_slow(mp);
}

/* ---- collecting ---- */

/* The magazines a collector froze. One made after the freeze is not among
 * them: its owner works in it undisturbed. */
struct frozen_set {
	magazine *m[magazine_threads];
	unsigned n = 0;
};

/* With mp->collect held: every magazine of mp is frozen and its owner out
 * of it until thaw, so it can be read and changed. */
void freeze(vrex_mempool *mp, frozen_set &f)
{
	for (auto &slot : mp->mags) {
		magazine *m = slot.load(std::memory_order_acquire);
		if (m) {
			m->frozen.store(1, std::memory_order_seq_cst);
			f.m[f.n++] = m;
		}
	}
	collector_barrier();
	for (unsigned i = 0; i < f.n; i++) {
		for (unsigned spins = 0; f.m[i]->busy.load(std::memory_order_seq_cst); spins++) {
			if (spins < 1024)
				__builtin_ia32_pause();
			else
				sched_yield();
		}
	}
}

void thaw(const frozen_set &f)
{
	for (unsigned i = 0; i < f.n; i++)
		f.m[i]->frozen.store(0, std::memory_order_release);
}

/* The exiting thread's objects go back to the stacks of their pools, so
 * that the slot's next thread finds its magazines empty. */
void release_slot()
{
	unsigned slot = t_slot;
	t_slot = slot_none; /* puts from later exit handlers use the stack */
	if (!slot || slot == slot_none)
		return;
	{
		std::lock_guard<std::mutex> g(g_pools_mutex);
		for (vrex_mempool *mp = g_pools; mp; mp = mp->next) {
			magazine *m = mp->mags[slot - 1].load(std::memory_order_relaxed);
			if (!m)
				continue;
			/* this thread, the owner, is not inside it: only a
			 * collector could be, and collectors hold collect */
			std::lock_guard<std::mutex> c(mp->collect);
			mp->lock.lock();
			while (m->n)
				mp->free_stack[mp->free_top++] = m->objs[--m->n];
			mp->lock.unlock();
		}
	}
	std::lock_guard<std::mutex> g(g_slots_mutex);
	g_slot_used[slot - 1] = false;
}

/* Exhausted where the caller looked: take an object from wherever one is
 * free. NULL only when none is. */
void *get_anywhere(vrex_mempool *mp)
{
	void *ele = nullptr;
	frozen_set f;

	std::lock_guard<std::mutex> c(mp->collect);
	freeze(mp, f);
	mp->lock.lock();
	if (mp->free_top) {
		ele = mp->free_stack[--mp->free_top];
	} else {
		for (unsigned i = 0; i < f.n && !ele; i++)
			if (f.m[i]->n)
				ele = f.m[i]->objs[--f.m[i]->n];
	}
	mp->lock.unlock();
	thaw(f);
	return ele;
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
	membarrier_setup();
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

	/* Magazines of as many threads as processors hold at most half the
	 * pool, so a small pool is not scattered over idle threads. */
	long cpus = sysconf(_SC_NPROCESSORS_CONF);
	size_t per_magazine = count / (2 * (size_t)(cpus > 0 ? cpus : 1));
	if (per_magazine > cache_size)
		per_magazine = cache_size;
	mp->cache_size = per_magazine > magazine_max ? magazine_max : (unsigned)per_magazine;

	void *slab = nullptr;
	if (count && posix_memalign(&slab, VREX_MIN_ALIGN, stride * count)) {
		delete mp;
		return nullptr;
	}
	mp->slab = static_cast<unsigned char *>(slab);
	mp->slab_end = mp->slab + stride * count;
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
	magazine *m = my_magazine(mp);

	if (m) {
		if (owner_enter(m)) {
			if (!m->n) {
				/* refill half the magazine, the caller's object
				 * included */
				mp->lock.lock();
				unsigned batch = mp->cache_size / 2 + 1;
				while (m->n < batch && mp->free_top)
					m->objs[m->n++] = mp->free_stack[--mp->free_top];
				mp->lock.unlock();
			}
			if (m->n)
				ele = m->objs[--m->n];
		}
		owner_leave(m);
	} else {
		mp->lock.lock();
		if (mp->free_top)
			ele = mp->free_stack[--mp->free_top];
		mp->lock.unlock();
	}
	/* Without magazines, none can hold an object. */
	if (!ele && mp->cache_size)
		ele = get_anywhere(mp);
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

	magazine *m = my_magazine(mp);
	if (m) {
		bool kept = false;
		if (owner_enter(m)) {
			if (m->n == mp->cache_size) {
				/* drain half the magazine */
				mp->lock.lock();
				unsigned keep = mp->cache_size / 2;
				if (mp->free_top + (m->n - keep) > mp->count)
					abort(); /* more puts than gets */
				while (m->n > keep)
					mp->free_stack[mp->free_top++] = m->objs[--m->n];
				mp->lock.unlock();
			}
			m->objs[m->n++] = ele;
			kept = true;
		}
		owner_leave(m);
		if (kept)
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
	if (!m->cache_size) {
		m->lock.lock();
		size_t n = m->free_top;
		m->lock.unlock();
		return n;
	}
	frozen_set f;
	std::lock_guard<std::mutex> c(m->collect);
	freeze(m, f);
	m->lock.lock();
	size_t n = m->free_top;
	for (unsigned i = 0; i < f.n; i++)
		n += f.m[i]->n;
	m->lock.unlock();
	thaw(f);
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
	for (auto &slot : mp->mags)
		delete slot.load(std::memory_order_relaxed);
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
