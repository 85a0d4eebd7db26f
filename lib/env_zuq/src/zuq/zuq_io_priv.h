/* Engine side of I/O objects: the bookkeeping in front of every zuq_io and
 * the I/O allocators that hand the objects out. */
#ifndef ZUQ_IO_PRIV_H
#define ZUQ_IO_PRIV_H

#include "zuq/zuq_io.h"
#include "zuq/zuq_volume.h"
#include "zuq_env.h"

struct zuq_request;

struct zuq_io_meta {
	zuq_volume_t volume;
	const struct zuq_io_ops *ops;
	env_atomic ref_count;
	struct zuq_request *req;
};

/* One I/O object: this record, then the type's private area. */
struct zuq_io_internal {
	struct zuq_io_meta meta;
	struct zuq_io io;
};

/* The private area starts right behind the zuq_io. */
static_assert(sizeof(struct zuq_io_internal) ==
              offsetof(struct zuq_io_internal, io) + sizeof(struct zuq_io));

#define ZUQ_IO_TOTAL(priv_size) (sizeof(struct zuq_io_internal) + (priv_size))

typedef struct zuq_io_allocator *zuq_io_allocator_t;
typedef const struct zuq_io_allocator_type *zuq_io_allocator_type_t;

struct zuq_io_allocator_ops {
	int (*allocator_init)(zuq_io_allocator_t allocator, uint32_t priv_size, const char *name);
	void (*allocator_deinit)(zuq_io_allocator_t allocator);
	void *(*allocator_new)(zuq_io_allocator_t allocator, zuq_volume_t volume, zuq_queue_t queue,
	                       uint64_t addr, uint32_t bytes, uint32_t dir);
	void (*allocator_del)(zuq_io_allocator_t allocator, void *obj);
};

struct zuq_io_allocator_type {
	struct zuq_io_allocator_ops ops;
};

struct zuq_io_allocator {
	zuq_io_allocator_type_t type;
	void *priv;
};

/* The default allocator: a fixed pool of zeroed objects named after the
 * volume type. */
zuq_io_allocator_type_t zuq_io_allocator_get_type_default(void);

int zuq_io_allocator_default_init(zuq_io_allocator_t allocator, uint32_t priv_size,
                                  const char *name);
void zuq_io_allocator_default_deinit(zuq_io_allocator_t allocator);
void *zuq_io_allocator_default_new(zuq_io_allocator_t allocator, zuq_volume_t volume,
                                   zuq_queue_t queue, uint64_t addr, uint32_t bytes, uint32_t dir);
void zuq_io_allocator_default_del(zuq_io_allocator_t allocator, void *obj);

static inline int zuq_io_allocator_init(zuq_io_allocator_t allocator, zuq_io_allocator_type_t type,
                                        uint32_t size, const char *name)
{
	allocator->type = type;
	return type->ops.allocator_init(allocator, size, name);
}

static inline void zuq_io_allocator_deinit(zuq_io_allocator_t allocator)
{
	allocator->type->ops.allocator_deinit(allocator);
}

static inline void *zuq_io_allocator_new(zuq_io_allocator_t allocator, zuq_volume_t volume,
                                         zuq_queue_t queue, uint64_t addr, uint32_t bytes,
                                         uint32_t dir)
{
	return allocator->type->ops.allocator_new(allocator, volume, queue, addr, bytes, dir);
}

static inline void zuq_io_allocator_del(zuq_io_allocator_t allocator, void *obj)
{
	allocator->type->ops.allocator_del(allocator, obj);
}

/* NULL when the range is not sector aligned, the volume refuses new I/O or
 * the allocator is empty. */
struct zuq_io *zuq_io_new(zuq_volume_t volume, zuq_queue_t queue, uint64_t addr, uint32_t bytes,
                          uint32_t dir, uint32_t io_class, uint64_t flags);

static inline struct zuq_io_internal *zuq_io_get_internal(struct zuq_io *io)
{
	return container_of(io, struct zuq_io_internal, io);
}

#endif /* ZUQ_IO_PRIV_H */
