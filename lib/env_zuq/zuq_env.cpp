/*
 * Supplies the parts of the platform layer that need code or state of their own: the fatal stop,
 * fixed-size object pools and execution contexts. A pool hands out equal items and may be
 * destroyed only when all are back. A context is a mutex picked by the current processor, made
 * before main runs and held from get to put.
 */
#include "zuq_env.h"

#include <sched.h>

static env_atomic g_env_allocator_index;

/* glibc declares it only without NDEBUG; the checks must fire in every build. */
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

void env_bug(const char *file, int line, const char *func)
{
	vrex_log(VREX_LOG_ERROR, file, line, func, "BUG\n");
	__assert_fail("0", file, (unsigned)line, func);
}

/* ---- fixed-size object pools ---- */

env_allocator *env_allocator_create_extended(uint32_t size, const char *name, int limit, bool zero)
{
	char pool_name[ZUQ_ALLOCATOR_NAME_MAX];
	env_allocator *allocator;
	size_t capacity;
	int n;

	// With number 1 the prefix takes 10 of the 24 bytes, which leaves 13 characters of name and
	// the terminator.
	n = env_atomic_inc_return(&g_env_allocator_index);
	/* A long name is cut; the number keeps pools apart. */
	snprintf(pool_name, sizeof(pool_name), "zuq_env_%d:%s", n, name);

	allocator = (env_allocator *)env_zalloc(sizeof(*allocator), ENV_MEM_NORMAL);
	if (!allocator)
		return NULL;

	// A negative limit, as env_allocator_create passes, selects ENV_ALLOCATOR_NBUFS.
	capacity = limit >= 0 ? (size_t)limit : ENV_ALLOCATOR_NBUFS;
	allocator->mempool = vrex_mempool_create(
	        pool_name, capacity, size, VREX_MEMPOOL_DEFAULT_CACHE_SIZE, VREX_ENV_SOCKET_ID_ANY);
	if (!allocator->mempool) {
		vrex_log(VREX_LOG_ERROR, __FILE__, __LINE__, __func__, "mempool creation failed\n");
		env_free(allocator);
		return NULL;
	}
	allocator->element_size = size;
	allocator->element_count = capacity;
	allocator->zero = zero;
	return allocator;
}

env_allocator *env_allocator_create(uint32_t size, const char *name, bool zero)
{
	return env_allocator_create_extended(size, name, -1, zero);
}

void *env_allocator_new(env_allocator *allocator)
{
	void *item = vrex_mempool_get(allocator->mempool);

	if (item && allocator->zero)
		memset(item, 0, allocator->element_size);
	return item;
}

void env_allocator_del(env_allocator *allocator, void *item)
{
	vrex_mempool_put(allocator->mempool, item);
}

void env_allocator_destroy(env_allocator *allocator)
{
	if (!allocator)
		return;
	// An item still out would be left pointing into freed memory, so a short count is fatal.
	if (vrex_mempool_count(allocator->mempool) != allocator->element_count) {
		vrex_log(VREX_LOG_ERROR, __FILE__, __LINE__, __func__,
		         "Not all objects deallocated\n");
		__assert_fail("0", __FILE__, __LINE__, __func__);
	}
	vrex_mempool_free(allocator->mempool);
	env_free(allocator);
}

/* ---- execution contexts ---- */

static pthread_mutex_t *exec_context_mutex;
static unsigned exec_context_count;

unsigned env_get_execution_context_count(void)
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? (unsigned)n : 0;
}

// Returns with the context's mutex held. The thread may move to another processor meanwhile, so
// the returned number, not a new lookup, goes to env_put_execution_context. With 8 contexts,
// processor 9 gets context 1.
unsigned env_get_execution_context(void)
{
	int cpu = sched_getcpu();
	unsigned ctx = cpu < 0 ? 0 : (unsigned)cpu;

	/* Processors numbered beyond the start-up count share a context. */
	ctx %= exec_context_count;
	ENV_BUG_ON(pthread_mutex_lock(&exec_context_mutex[ctx]));
	return ctx;
}

void env_put_execution_context(unsigned ctx)
{
	ENV_BUG_ON(ctx >= exec_context_count);
	pthread_mutex_unlock(&exec_context_mutex[ctx]);
}

__attribute__((constructor)) static void init_execution_context(void)
{
	unsigned count = env_get_execution_context_count();

	// The count is later a divisor in env_get_execution_context, so 0 must stop the program here.
	ENV_BUG_ON(count == 0);
	exec_context_mutex = (pthread_mutex_t *)malloc(count * sizeof(*exec_context_mutex));
	ENV_BUG_ON(!exec_context_mutex);
	for (unsigned i = 0; i < count; i++)
		ENV_BUG_ON(pthread_mutex_init(&exec_context_mutex[i], NULL));
	exec_context_count = count;
}

__attribute__((destructor)) static void deinit_execution_context(void)
{
	ENV_BUG_ON(!exec_context_mutex);
	for (unsigned i = 0; i < exec_context_count; i++)
		ENV_BUG_ON(pthread_mutex_destroy(&exec_context_mutex[i]));
	free(exec_context_mutex);
	exec_context_mutex = NULL;
}
