/* Stand-in for the vrex environment library: DMA-capable memory, memory
 * pools, the time stamp counter and the memory-zone dump. */
#ifndef VREX_ENV_H
#define VREX_ENV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VREX_ENV_SOCKET_ID_ANY          (-1)
#define VREX_MALLOC_DMA                 1u
#define VREX_MEMPOOL_DEFAULT_CACHE_SIZE 256u
/* Every block and every pool object starts on this boundary. */
#define VREX_MIN_ALIGN 64u

struct vrex_mempool;

void *vrex_malloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void *vrex_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void vrex_free(void *buf);

struct vrex_mempool *vrex_mempool_create(const char *name, size_t count, size_t ele_size,
                                         size_t cache_size, int socket_id);
void *vrex_mempool_get(struct vrex_mempool *mp);
void vrex_mempool_put(struct vrex_mempool *mp, void *ele);
size_t vrex_mempool_count(const struct vrex_mempool *mp);
void vrex_mempool_free(struct vrex_mempool *mp);

uint64_t vrex_get_ticks(void);
uint64_t vrex_get_ticks_hz(void);
/* The same count at a few milliseconds' resolution, never ahead of
 * vrex_get_ticks; much cheaper to read. */
uint64_t vrex_get_ticks_coarse(void);

/* For tests: the counter reads ticks from now on, until released. */
void vrex_test_freeze_ticks(uint64_t ticks);
void vrex_test_release_ticks(void);

void vrex_memzone_dump(FILE *f);

#ifdef __cplusplus
}
#endif

#endif /* VREX_ENV_H */
