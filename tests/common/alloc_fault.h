/* Fails a chosen allocation of the platform allocator, which takes every
 * block and pool from posix_memalign: the interposed posix_memalign below
 * fails the n-th call after arming. Exactly one file of a test executable
 * defines ALLOC_FAULT_IMPL before including this header. */
#ifndef ALLOC_FAULT_H
#define ALLOC_FAULT_H

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace test
{

/* The n-th (1 = next) posix_memalign from now fails with ENOMEM, and the
 * count - 1 after it too. */
void alloc_fault_arm(long n, long count = 1);
void alloc_fault_disarm();
/* Calls seen since arming. */
long alloc_fault_calls();

/* At the n-th (1 = next) posix_memalign from now, fn(arg) runs first, once,
 * and the allocation then goes on: a way to act at a chosen point of an
 * operation, between the steps around one of its allocations. */
void alloc_hook_arm(long n, void (*fn)(void *), void *arg);

} // namespace test

#ifdef ALLOC_FAULT_IMPL

#include <dlfcn.h>

namespace test
{
namespace
{
std::atomic<long> g_alloc_fail_at{0};
std::atomic<long> g_alloc_fail_count{1};
std::atomic<long> g_alloc_calls{0};
std::atomic<long> g_hook_at{0};
std::atomic<long> g_hook_calls{0};
void (*g_hook_fn)(void *);
void *g_hook_arg;
} // namespace

void alloc_hook_arm(long n, void (*fn)(void *), void *arg)
{
	g_hook_fn = fn;
	g_hook_arg = arg;
	g_hook_calls = 0;
	g_hook_at = n;
}

void alloc_fault_arm(long n, long count)
{
	g_alloc_calls = 0;
	g_alloc_fail_count = count;
	g_alloc_fail_at = n;
}

void alloc_fault_disarm()
{
	g_alloc_fail_at = 0;
}

long alloc_fault_calls()
{
	return g_alloc_calls;
}
} // namespace test

extern "C" int posix_memalign(void **memptr, size_t alignment, size_t size) noexcept
{
	using fn_t = int (*)(void **, size_t, size_t);
	static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "posix_memalign"));

	long hook = test::g_hook_at.load();
	if (hook && test::g_hook_calls.fetch_add(1) + 1 == hook) {
		test::g_hook_at = 0;
		test::g_hook_fn(test::g_hook_arg);
	}

	long at = test::g_alloc_fail_at.load();
	if (at) {
		long call = test::g_alloc_calls.fetch_add(1) + 1;
		if (call >= at && call < at + test::g_alloc_fail_count.load())
			return ENOMEM;
	}
	return real(memptr, alignment, size);
}

#endif /* ALLOC_FAULT_IMPL */

#endif /* ALLOC_FAULT_H */
