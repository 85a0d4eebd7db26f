/* Failure injection into the platform primitives behind the environment's
 * locks: the test binary interposes their initialisation and destruction,
 * counts the calls made by the arming thread and fails the n-th of a kind.
 * Calls of every other thread pass straight through. */
#ifndef CONCURRENCY_FAULT_INJECT_H
#define CONCURRENCY_FAULT_INJECT_H

#include <stddef.h>

enum fault_kind {
	fault_cond,   /* pthread_cond_init / _destroy: two per env_rwsem */
	fault_spin,   /* pthread_spin_init / _destroy: env_spinlock */
	fault_rwlock, /* pthread_rwlock_init / _destroy: env_rwlock */
	fault_kind_max,
};

struct fault_counts {
	long init[fault_kind_max];
	long destroy[fault_kind_max];
};

/* Starts counting on this thread; fail_at (1-based) of kind fails with
 * EAGAIN, 0 fails nothing. */
void fault_arm(enum fault_kind kind, long fail_at);

/* Fails, on this thread, every posix_memalign of at least min_size bytes
 * (the platform's allocator underneath env_vzalloc); 0 stops it. */
void fault_alloc_at_least(size_t min_size);

/* Stops counting and returns what was seen since fault_arm. */
struct fault_counts fault_disarm(void);

#endif
