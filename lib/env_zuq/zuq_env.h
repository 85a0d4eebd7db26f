/* The zuq engine's only view of the platform: memory, pools, strings,
 * sorting, CRC, fatal checks, atomics, bits, locks, completions, execution
 * contexts and time. Engine code reaches the framework and the C library
 * through this header alone. */
#ifndef ZUQ_ENV_H
#define ZUQ_ENV_H

#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "vrex/crc32.h"
#include "vrex/env.h"
#include "vrex/log.h"

#include "zuq/zuq_err.h"
#include "zuq_env_list.h"
#include "mpool.h"

/* ---- constants and small types ---- */

#define ENV_MEM_NORMAL 0
#define ENV_MEM_NOIO   0
#define ENV_MEM_ATOMIC 0

#define ENV_MAX_MEM            (512 * 1024)
#define ENV_MAX_STR            4096
#define ENV_ALLOCATOR_NBUFS    16383
#define ZUQ_ALLOCATOR_NAME_MAX 24

#define ENV_SECTOR_SHIFT   9
#define ENV_SECTOR_SIZE    (1 << ENV_SECTOR_SHIFT)
#define BYTES_TO_SECTOR(x) ((x) >> ENV_SECTOR_SHIFT)

#define ENV_PRIu64 PRIu64

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef uint64_t sector_t;

template <typename A, typename B> constexpr std::common_type_t<A, B> min(A x, B y)
{
	return x < y ? x : y;
}

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

#define ARRAY_SIZE(x) (sizeof(x) / sizeof(*(x)))

#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef __packed
#define __packed __attribute__((packed))
#endif
#ifndef __aligned
#define __aligned(x) __attribute__((aligned(x)))
#endif

/* ---- fatal checks and warnings ---- */

[[noreturn]] void env_bug(const char *file, int line, const char *func);

#define ENV_BUG() env_bug(__FILE__, __LINE__, __func__)

#define ENV_BUG_ON(cond)                                                                           \
	do {                                                                                       \
		if (unlikely((uintptr_t)(cond)))                                                   \
			ENV_BUG();                                                                 \
	} while (0)

#define ENV_WARN(cond, fmt, ...)                                                                   \
	do {                                                                                       \
		if (unlikely(cond))                                                                \
			vrex_log(VREX_LOG_WARN, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__); \
	} while (0)

#define ENV_WARN_ON(cond) ENV_WARN(cond, "\n")

#define ENV_BUILD_BUG_ON(cond) static_assert(!(cond), #cond)

/* ---- memory ---- */

static inline void *env_malloc(size_t size, int flags)
{
	(void)flags;
	return vrex_malloc(size, 0, NULL, VREX_ENV_SOCKET_ID_ANY, VREX_MALLOC_DMA);
}

static inline void *env_zalloc(size_t size, int flags)
{
	(void)flags;
	return vrex_zmalloc(size, 0, NULL, VREX_ENV_SOCKET_ID_ANY, VREX_MALLOC_DMA);
}

static inline void *env_vmalloc(size_t size)
{
	return env_malloc(size, 0);
}

static inline void *env_vzalloc(size_t size)
{
	return env_zalloc(size, 0);
}

static inline void *env_secure_alloc(size_t size)
{
	return env_zalloc(size, 0);
}

static inline void env_free(const void *ptr)
{
	vrex_free((void *)ptr);
}

static inline void env_vfree(const void *ptr)
{
	vrex_free((void *)ptr);
}

/* Secrets must not linger in released memory. */
static inline void env_secure_free(const void *ptr, size_t size)
{
	if (ptr && size)
		explicit_bzero((void *)ptr, size);
	vrex_free((void *)ptr);
}

static inline uint64_t env_get_free_memory(void)
{
	return UINT64_MAX;
}

/* ---- bounded memory and string operations: 1 when refused, else 0 ---- */

static inline int env_memset(void *dest, size_t len, uint8_t value)
{
	if (!dest || !len)
		return 1;
	memset(dest, value, len);
	return 0;
}

static inline int env_memcpy(void *dest, size_t dmax, const void *src, size_t len)
{
	if (!dest || !src || !dmax || dmax > ENV_MAX_MEM || !len || len > dmax)
		return 1;
	memcpy(dest, src, len);
	return 0;
}

static inline int env_memcmp(const void *aptr, size_t dmax, const void *bptr, size_t len, int *diff)
{
	if (!diff || !aptr || !bptr || !dmax || dmax > ENV_MAX_MEM || !len || len > dmax)
		return 1;
	*diff = memcmp(aptr, bptr, len);
	return 0;
}

static inline int env_strncpy(char *dest, size_t dmax, const char *src, size_t len)
{
	if (!dest || !src || !dmax || dmax > ENV_MAX_STR || !len)
		return 1;
	strncpy(dest, src, min(dmax, len));
	return 0;
}

static inline size_t env_strnlen(const char *src, size_t dmax)
{
	return strnlen(src, dmax);
}

static inline int env_strncmp(const char *s1, size_t slen1, const char *s2, size_t slen2)
{
	return strncmp(s1, s2, min(slen1, slen2));
}

typedef int (*env_sort_cmp_fn)(const void *, const void *);
typedef void (*env_sort_swap_fn)(void *, void *, int);

static inline void env_sort(void *base, size_t num, size_t size, env_sort_cmp_fn cmp_fn,
                            env_sort_swap_fn swap_fn)
{
	(void)swap_fn;
	if (num > 1) /* qsort wants a valid base even for nothing to sort */
		qsort(base, num, size, cmp_fn);
}

/* ---- fixed-size object pools ---- */

typedef struct env_allocator {
	struct vrex_mempool *mempool;
	size_t element_size;
	size_t element_count;
	bool zero;
} env_allocator;

env_allocator *env_allocator_create(uint32_t size, const char *name, bool zero);
env_allocator *env_allocator_create_extended(uint32_t size, const char *name, int limit, bool zero);
void *env_allocator_new(env_allocator *allocator);
void env_allocator_del(env_allocator *allocator, void *item);
void env_allocator_destroy(env_allocator *allocator);

/* ---- CRC ---- */

static inline uint32_t env_crc32(uint32_t crc, const uint8_t *message, size_t len)
{
	return vrex_crc32_ieee_update(message, len, crc);
}

/* ---- atomics: plain loads and stores, sequentially consistent RMW ---- */

typedef struct {
	int counter;
} env_atomic;

typedef struct {
	long counter;
} env_atomic64;

#define ENV_ATOMIC_REF(a)                                                                          \
	std::atomic_ref<std::remove_const_t<decltype((a)->counter)>>(                              \
	        const_cast<std::remove_const_t<decltype((a)->counter)> &>((a)->counter))

static inline int env_atomic_read(const env_atomic *a)
{
	return ENV_ATOMIC_REF(a).load(std::memory_order_relaxed);
}

static inline void env_atomic_set(env_atomic *a, int i)
{
	ENV_ATOMIC_REF(a).store(i, std::memory_order_relaxed);
}

static inline void env_atomic_add(int i, env_atomic *a)
{
	ENV_ATOMIC_REF(a).fetch_add(i);
}

static inline void env_atomic_inc(env_atomic *a)
{
	env_atomic_add(1, a);
}

static inline void env_atomic_dec(env_atomic *a)
{
	env_atomic_add(-1, a);
}

/* The new value is formed as the atomic operation forms it, wrapping around
 * rather than overflowing. */
static inline int env_atomic_add_return(int i, env_atomic *a)
{
	return (int)((unsigned)ENV_ATOMIC_REF(a).fetch_add(i) + (unsigned)i);
}

static inline int env_atomic_sub_return(int i, env_atomic *a)
{
	return (int)((unsigned)ENV_ATOMIC_REF(a).fetch_sub(i) - (unsigned)i);
}

static inline int env_atomic_inc_return(env_atomic *a)
{
	return env_atomic_add_return(1, a);
}

static inline int env_atomic_dec_return(env_atomic *a)
{
	return env_atomic_sub_return(1, a);
}

static inline bool env_atomic_dec_and_test(env_atomic *a)
{
	return env_atomic_dec_return(a) == 0;
}

static inline int env_atomic_cmpxchg(env_atomic *a, int old, int new_value)
{
	ENV_ATOMIC_REF(a).compare_exchange_strong(old, new_value);
	return old;
}

static inline int env_atomic_add_unless(env_atomic *a, int i, int u)
{
	int c = env_atomic_read(a);

	while (c != u) {
		int found = env_atomic_cmpxchg(a, c, (int)((unsigned)c + (unsigned)i));
		if (found == c)
			break;
		c = found;
	}
	return c != u;
}

static inline long env_atomic64_read(const env_atomic64 *a)
{
	return ENV_ATOMIC_REF(a).load(std::memory_order_relaxed);
}

static inline void env_atomic64_set(env_atomic64 *a, long i)
{
	ENV_ATOMIC_REF(a).store(i, std::memory_order_relaxed);
}

static inline void env_atomic64_add(long i, env_atomic64 *a)
{
	ENV_ATOMIC_REF(a).fetch_add(i);
}

static inline void env_atomic64_inc(env_atomic64 *a)
{
	env_atomic64_add(1, a);
}

static inline long env_atomic64_cmpxchg(env_atomic64 *a, long old, long new_value)
{
	ENV_ATOMIC_REF(a).compare_exchange_strong(old, new_value);
	return old;
}

/* ---- bits: byte-addressed, bit nr is bit nr & 7 of byte nr >> 3 ---- */

static inline void env_bit_set(int nr, volatile void *addr)
{
	auto *byte = (uint8_t *)addr + (nr >> 3);
	std::atomic_ref<uint8_t>(*byte).fetch_or((uint8_t)(1u << (nr & 7)));
}

static inline void env_bit_clear(int nr, volatile void *addr)
{
	auto *byte = (uint8_t *)addr + (nr >> 3);
	std::atomic_ref<uint8_t>(*byte).fetch_and((uint8_t) ~(1u << (nr & 7)));
}

static inline bool env_bit_test(int nr, const volatile unsigned long *addr)
{
	auto *byte = (uint8_t *)addr + (nr >> 3);
	return (std::atomic_ref<uint8_t>(*byte).load(std::memory_order_relaxed) >> (nr & 7)) & 1;
}

/* ---- mutex and recursive mutex ---- */

typedef struct {
	pthread_mutex_t m;
} env_mutex;

typedef env_mutex env_rmutex;

static inline int env_mutex_init(env_mutex *mutex)
{
	return pthread_mutex_init(&mutex->m, NULL) ? 1 : 0;
}

static inline void env_mutex_lock(env_mutex *mutex)
{
	ENV_BUG_ON(pthread_mutex_lock(&mutex->m));
}

static inline int env_mutex_lock_interruptible(env_mutex *mutex)
{
	env_mutex_lock(mutex);
	return 0;
}

static inline int env_mutex_trylock(env_mutex *mutex)
{
	return pthread_mutex_trylock(&mutex->m) ? -ZUQ_ERR_NO_LOCK : 0;
}

static inline void env_mutex_unlock(env_mutex *mutex)
{
	ENV_BUG_ON(pthread_mutex_unlock(&mutex->m));
}

static inline int env_mutex_destroy(env_mutex *mutex)
{
	return pthread_mutex_destroy(&mutex->m) ? 1 : 0;
}

static inline int env_rmutex_init(env_rmutex *rmutex)
{
	pthread_mutexattr_t attr;

	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	int ret = pthread_mutex_init(&rmutex->m, &attr);
	pthread_mutexattr_destroy(&attr);
	return ret ? 1 : 0;
}

static inline void env_rmutex_lock(env_rmutex *rmutex)
{
	env_mutex_lock(rmutex);
}

static inline int env_rmutex_lock_interruptible(env_rmutex *rmutex)
{
	return env_mutex_lock_interruptible(rmutex);
}

static inline void env_rmutex_unlock(env_rmutex *rmutex)
{
	env_mutex_unlock(rmutex);
}

static inline int env_rmutex_destroy(env_rmutex *rmutex)
{
	return env_mutex_destroy(rmutex);
}

/* ---- reader/writer semaphore ----
 * A request may take it on one queue thread and release it on another, which
 * a POSIX rwlock does not allow. One atomic word holds the readers, the
 * writers waiting and the writer, so a reader gets in with one atomic add
 * and nothing else is written; sleepers wait on a futex word that every
 * wake moves on. A waiting writer holds new readers back, so management
 * gets exclusive access under steady host I/O. */

#define ENV_RWSEM_READER  1ull
#define ENV_RWSEM_READERS 0xffffffffull
#define ENV_RWSEM_WAITER  (1ull << 32) /* a writer waiting */
#define ENV_RWSEM_WAITERS (0x7fffffffull << 32)
#define ENV_RWSEM_WRITER  (1ull << 63)

typedef struct {
	uint64_t state;
	uint32_t wake_seq; /* the futex word */
	uint32_t sleepers; /* in or about to enter a futex wait */
} env_rwsem;

static inline std::atomic_ref<uint64_t> _env_rwsem_state(env_rwsem *s)
{
	return std::atomic_ref<uint64_t>(s->state);
}

static inline void _env_rwsem_wake(env_rwsem *s)
{
	std::atomic_ref<uint32_t>(s->wake_seq).fetch_add(1);
	if (std::atomic_ref<uint32_t>(s->sleepers).load())
		syscall(SYS_futex, &s->wake_seq, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

/* Returns once the state may have left the blocked one (mask bits set):
 * after a short spin, or a wake. The caller looks again. Every state change
 * that can unblock is followed by a wake, and the sleeper reads the futex
 * word before it looks at the state, so no wake is lost. */
static inline void _env_rwsem_wait(env_rwsem *s, uint64_t mask)
{
	std::atomic_ref<uint32_t> seq(s->wake_seq), sleepers(s->sleepers);

	for (int i = 0; i < 128; i++) {
		if (!(_env_rwsem_state(s).load() & mask))
			return;
		__builtin_ia32_pause();
	}

	sleepers.fetch_add(1);
	uint32_t seen = seq.load();
	if (_env_rwsem_state(s).load() & mask)
		syscall(SYS_futex, &s->wake_seq, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
	sleepers.fetch_sub(1);
}

static inline int env_rwsem_init(env_rwsem *s)
{
	s->state = 0;
	s->wake_seq = 0;
	s->sleepers = 0;
	return 0;
}

/* Leaves a read hold; the last reader out lets a waiting writer in. */
static inline void env_rwsem_up_read(env_rwsem *s)
{
	uint64_t old = _env_rwsem_state(s).fetch_sub(ENV_RWSEM_READER);

	ENV_BUG_ON(!(old & ENV_RWSEM_READERS));
	if ((old & ENV_RWSEM_READERS) == 1 && (old & ENV_RWSEM_WAITERS))
		_env_rwsem_wake(s);
}

/* One try for a reader: the add comes first, and is taken back when a
 * writer holds or waits. */
static inline bool _env_rwsem_read_once(env_rwsem *s)
{
	const uint64_t busy = ENV_RWSEM_WRITER | ENV_RWSEM_WAITERS;

	if (_env_rwsem_state(s).load(std::memory_order_relaxed) & busy)
		return false;
	if (!(_env_rwsem_state(s).fetch_add(ENV_RWSEM_READER) & busy))
		return true;
	env_rwsem_up_read(s);
	return false;
}

static inline void env_rwsem_down_read(env_rwsem *s)
{
	while (!_env_rwsem_read_once(s))
		_env_rwsem_wait(s, ENV_RWSEM_WRITER | ENV_RWSEM_WAITERS);
}

static inline int env_rwsem_down_read_trylock(env_rwsem *s)
{
	return _env_rwsem_read_once(s) ? 0 : -ZUQ_ERR_NO_LOCK;
}

/* Takes the writer bit from a state without readers or writer. */
static inline bool _env_rwsem_write_once(env_rwsem *s, uint64_t waiter)
{
	uint64_t st = _env_rwsem_state(s).load();

	while (!(st & (ENV_RWSEM_WRITER | ENV_RWSEM_READERS))) {
		if (_env_rwsem_state(s).compare_exchange_weak(st, st - waiter + ENV_RWSEM_WRITER))
			return true;
	}
	return false;
}

static inline void env_rwsem_down_write(env_rwsem *s)
{
	_env_rwsem_state(s).fetch_add(ENV_RWSEM_WAITER);
	while (!_env_rwsem_write_once(s, ENV_RWSEM_WAITER))
		_env_rwsem_wait(s, ENV_RWSEM_WRITER | ENV_RWSEM_READERS);
}

static inline int env_rwsem_down_write_trylock(env_rwsem *s)
{
	return _env_rwsem_write_once(s, 0) ? 0 : -ZUQ_ERR_NO_LOCK;
}

static inline void env_rwsem_up_write(env_rwsem *s)
{
	uint64_t old = _env_rwsem_state(s).fetch_and(~ENV_RWSEM_WRITER);

	ENV_BUG_ON(!(old & ENV_RWSEM_WRITER));
	_env_rwsem_wake(s);
}

/* Nonzero while it is held or waited for. */
static inline int env_rwsem_destroy(env_rwsem *s)
{
	return _env_rwsem_state(s).load() || std::atomic_ref<uint32_t>(s->sleepers).load() ? -EBUSY
	                                                                                   : 0;
}

/* ---- reader/writer lock ---- */

typedef struct {
	pthread_rwlock_t lock;
} env_rwlock;

static inline void env_rwlock_init(env_rwlock *l)
{
	ENV_BUG_ON(pthread_rwlock_init(&l->lock, NULL));
}

static inline void env_rwlock_read_lock(env_rwlock *l)
{
	ENV_BUG_ON(pthread_rwlock_rdlock(&l->lock));
}

static inline void env_rwlock_read_unlock(env_rwlock *l)
{
	ENV_BUG_ON(pthread_rwlock_unlock(&l->lock));
}

static inline void env_rwlock_write_lock(env_rwlock *l)
{
	ENV_BUG_ON(pthread_rwlock_wrlock(&l->lock));
}

static inline void env_rwlock_write_unlock(env_rwlock *l)
{
	ENV_BUG_ON(pthread_rwlock_unlock(&l->lock));
}

static inline void env_rwlock_destroy(env_rwlock *l)
{
	ENV_BUG_ON(pthread_rwlock_destroy(&l->lock));
}

/* ---- spinlock ---- */

typedef struct {
	pthread_spinlock_t lock;
} env_spinlock;

static inline int env_spinlock_init(env_spinlock *l)
{
	return pthread_spin_init(&l->lock, PTHREAD_PROCESS_PRIVATE);
}

static inline void env_spinlock_lock(env_spinlock *l)
{
	ENV_BUG_ON(pthread_spin_lock(&l->lock));
}

static inline void env_spinlock_unlock(env_spinlock *l)
{
	ENV_BUG_ON(pthread_spin_unlock(&l->lock));
}

#define env_spinlock_lock_irqsave(l, flags)                                                        \
	do {                                                                                       \
		(void)(flags);                                                                     \
		env_spinlock_lock(l);                                                              \
	} while (0)

#define env_spinlock_unlock_irqrestore(l, flags)                                                   \
	do {                                                                                       \
		(void)(flags);                                                                     \
		env_spinlock_unlock(l);                                                            \
	} while (0)

static inline void env_spinlock_destroy(env_spinlock *l)
{
	ENV_BUG_ON(pthread_spin_destroy(&l->lock));
}

/* ---- completion: a counting semaphore starting at 0 ---- */

struct completion {
	sem_t sem;
};

typedef struct completion env_completion;

static inline void env_completion_init(env_completion *completion)
{
	sem_init(&completion->sem, 0, 0);
}

static inline void env_completion_wait(env_completion *completion)
{
	/* A signal handler may cut the wait short: wait again. */
	while (sem_wait(&completion->sem) && errno == EINTR)
		;
}

static inline void env_completion_complete(env_completion *completion)
{
	sem_post(&completion->sem);
}

static inline void env_completion_destroy(env_completion *completion)
{
	sem_destroy(&completion->sem);
}

/* ---- execution contexts ---- */

unsigned env_get_execution_context_count(void);
unsigned env_get_execution_context(void);
void env_put_execution_context(unsigned ctx);

/* ---- time and scheduling ---- */

static inline uint64_t env_get_tick_count(void)
{
	return vrex_get_ticks();
}

/* Milliseconds' resolution, for time stamps taken on every I/O. */
static inline uint64_t env_get_tick_count_coarse(void)
{
	return vrex_get_ticks_coarse();
}

static inline uint64_t env_ticks_to_secs(uint64_t j)
{
	uint64_t hz = vrex_get_ticks_hz();
	return hz ? j / hz : 0;
}

static inline uint64_t env_ticks_to_msecs(uint64_t j)
{
	uint64_t hz = vrex_get_ticks_hz();

	if (hz >= 1000)
		return j / (hz / 1000);
	/* A clock slower than 1 kHz: scale up rather than divide by zero. */
	return hz ? j * 1000 / hz : 0;
}

static inline uint64_t env_secs_to_ticks(uint64_t j)
{
	return j * vrex_get_ticks_hz();
}

static inline void env_msleep(uint64_t n)
{
	usleep((uint32_t)(n * 1000));
}

static inline void env_schedule(void) {}

static inline void env_cond_resched(void) {}

static inline int env_in_interrupt(void)
{
	return 0;
}

#endif /* ZUQ_ENV_H */
