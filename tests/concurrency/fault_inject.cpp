/*
 * Replaces posix_memalign and the pthread cond, spin and rwlock init and destroy calls, so that a
 * test can make one fail and compare inits with destroys. Calls not chosen to fail go on to the
 * real functions. Arming resets and starts the counts, disarming returns them; the allocation
 * threshold works independently of both. All this state is thread-local, so other threads' calls
 * are neither counted nor failed.
 */
#include "fault_inject.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

namespace
{

thread_local bool armed;
thread_local fault_kind fail_kind;
thread_local long fail_at;
thread_local fault_counts counts;
thread_local size_t alloc_fail_size;

template <typename Fn> Fn real(const char *name)
{
	// RTLD_NEXT skips the definitions here; a plain lookup could find the wrapper itself and
	// recurse.
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool count_init(fault_kind kind)
{
	if (!armed)
		return false;
	// Failed inits count too: with fail_at 2, only the second init of fail_kind fails, and the
	// third passes.
	return ++counts.init[kind] == fail_at && kind == fail_kind;
}

void count_destroy(fault_kind kind)
{
	if (armed)
		counts.destroy[kind]++;
}

} // namespace

void fault_arm(enum fault_kind kind, long n)
{
	counts = {};
	fail_kind = kind;
	fail_at = n;
	armed = true;
}

void fault_alloc_at_least(size_t min_size)
{
	// Zero turns failures off; otherwise each request this large fails until the next call.
	alloc_fail_size = min_size;
}

struct fault_counts fault_disarm(void)
{
	armed = false;
	return counts;
}

extern "C" {

int posix_memalign(void **memptr, size_t alignment, size_t size)
{
	static auto fn = real<int (*)(void **, size_t, size_t)>("posix_memalign");
	if (alloc_fail_size && size >= alloc_fail_size)
		return ENOMEM;
	return fn(memptr, alignment, size);
}

int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
	static auto fn =
	        real<int (*)(pthread_cond_t *, const pthread_condattr_t *)>("pthread_cond_init");
	if (count_init(fault_cond))
		return EAGAIN;
	return fn(cond, attr);
}

int pthread_cond_destroy(pthread_cond_t *cond)
{
	static auto fn = real<int (*)(pthread_cond_t *)>("pthread_cond_destroy");
	count_destroy(fault_cond);
	return fn(cond);
}

int pthread_spin_init(pthread_spinlock_t *lock, int pshared)
{
	static auto fn = real<int (*)(pthread_spinlock_t *, int)>("pthread_spin_init");
	if (count_init(fault_spin))
		return EAGAIN;
	return fn(lock, pshared);
}

int pthread_spin_destroy(pthread_spinlock_t *lock)
{
	static auto fn = real<int (*)(pthread_spinlock_t *)>("pthread_spin_destroy");
	count_destroy(fault_spin);
	return fn(lock);
}

int pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr)
{
	static auto fn = real<int (*)(pthread_rwlock_t *, const pthread_rwlockattr_t *)>(
	        "pthread_rwlock_init");
	if (count_init(fault_rwlock))
		return EAGAIN;
	return fn(lock, attr);
}

int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
	static auto fn = real<int (*)(pthread_rwlock_t *)>("pthread_rwlock_destroy");
	// Counted but never failed.
	count_destroy(fault_rwlock);
	return fn(lock);
}
}
