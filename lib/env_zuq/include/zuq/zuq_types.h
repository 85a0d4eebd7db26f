/* Handles and base index types of the zuq engine. Every handle is an opaque
 * pointer: the host holds it and passes it back, never looks inside. */
#ifndef ZUQ_TYPES_H
#define ZUQ_TYPES_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine context: the root object and the boundary towards the host. */
typedef struct zuq_ctx *zuq_ctx_t;

/* One cache instance. */
typedef struct zuq_cache *zuq_cache_t;

/* One core of a cache. */
typedef struct zuq_core *zuq_core_t;

/* A volume of a registered volume type. */
typedef struct zuq_volume *zuq_volume_t;

/* A registered kind of volume. */
typedef struct zuq_volume_type *zuq_volume_type_t;

/* A request queue run by the host. */
typedef struct zuq_queue *zuq_queue_t;

/* The cleaner of a cache, driven by the host. */
typedef struct zuq_cleaner *zuq_cleaner_t;

/* The context's logger, bound to the host's logger operations. */
typedef struct zuq_logger *zuq_logger_t;

/* A data buffer of the host; the engine reaches it only through the
 * context's data operations. */
typedef void ctx_data_t;

/* Index of a cache line in the collision table; the number of collision-table
 * entries of a cache stands for no line. */
typedef uint32_t zuq_cache_line_t;

/* Index of a core in its cache (ZUQ_CORE_ID_MIN .. ZUQ_CORE_ID_MAX). */
typedef uint16_t zuq_core_id_t;

/* Index of a partition (IO class). */
typedef uint16_t zuq_part_id_t;

/* No partition given. */
#define PARTITION_UNSPECIFIED ((zuq_part_id_t)-1)

/* Sequence number of a core (ZUQ_SEQ_NO_MIN .. ZUQ_SEQ_NO_MAX). */
typedef uint16_t zuq_seq_no_t;

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_TYPES_H */
