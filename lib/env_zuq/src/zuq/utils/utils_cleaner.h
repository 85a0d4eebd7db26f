/* The cleaner engine: writes a set of dirty cache lines back to their cores
 * and makes them clean, in batches of internal requests, with one completion
 * for the whole set. Also the gate of LRU-triggered cleaning: the cleaning
 * counters of the user partitions. */
#ifndef UTILS_CLEANER_H
#define UTILS_CLEANER_H

#include "zuq/zuq_types.h"
#include "zuq_env.h"

/* One line to clean, as the policies and flush collect them; core id and
 * core line are the sort key. */
struct flush_data {
	uint64_t core_line;
	uint32_t cache_line;
	zuq_core_id_t core_id;
};

/* 0: item is to be cleaned and *line holds it; anything else skips it. */
typedef int (*zuq_cleaner_get_item)(zuq_cache_t cache, void *getter_context, uint32_t item,
                                    zuq_cache_line_t *line);

typedef void (*zuq_cleaner_end_fn)(void *priv, int error);

/* Read only while zuq_cleaner_fire runs. */
struct zuq_cleaner_attribs {
	/* The engine read-locks each batch's lines; without it the caller
	 * holds them for the whole cleaning. */
	uint8_t lock_cacheline : 1;
	/* The hash bucket is held around the dirty test while choosing. */
	uint8_t lock_metadata : 1;
	uint8_t do_sort : 1; /* by core id, then core line */

	uint32_t count;

	void *cmpl_context;
	zuq_cleaner_end_fn cmpl_fn;

	zuq_cleaner_get_item getter;
	void *getter_context;
	uint32_t getter_item; /* the getter's own */

	zuq_queue_t io_queue; /* where the batches are created and run */
};

struct zuq_mngt_cache_flush_context;
struct zuq_request;

typedef void (*zuq_flush_containter_coplete_t)(struct zuq_mngt_cache_flush_context *context);

/* The write-back work of one core in a flush: its dirty lines, handed to
 * the cleaner a portion at a time by the container's own request. */
struct flush_container {
	zuq_core_id_t core_id;
	struct flush_data *flush_data;
	uint32_t count;
	/* Records filled while gathering; handed to the cleaner while running. */
	uint32_t iter;
	struct zuq_cleaner_attribs attribs;
	zuq_cache_t cache;
	struct zuq_request *req;
	uint64_t flush_portion; /* lines of the last portion */
	uint64_t ticks1;        /* the last portion was handed over */
	uint64_t ticks2;        /* the last portion completed */
	zuq_flush_containter_coplete_t end;
	struct zuq_mngt_cache_flush_context *context;
};

typedef void (*zuq_cleaner_refcnt_zero_cb_t)(void *priv);

/* Embedded by the caller, kept until cb has been called. */
struct zuq_cleaner_wait_context {
	env_atomic waiting;
	zuq_cleaner_refcnt_zero_cb_t cb;
	void *priv;
};

/* cmpl_fn(cmpl_context, error) exactly once, possibly before this returns:
 * 0, or the last failure recorded (a line left dirty, or the metadata not
 * written). The getter is called only within this call. */
void zuq_cleaner_fire(zuq_cache_t cache, const struct zuq_cleaner_attribs *attribs);

/* Cleans flush[0 .. count) through attribs, which gets the getter, its
 * context and the count; items whose line is not a cache line are skipped.
 * Always 0. */
int zuq_cleaner_do_flush_data_async(zuq_cache_t cache, struct flush_data *flush, uint32_t count,
                                    struct zuq_cleaner_attribs *attribs);

void zuq_cleaner_sort_sectors(struct flush_data *tbl, uint32_t num);

/* Sorts each container's records the same way. */
void zuq_cleaner_sort_flush_containers(struct flush_container *fctbl, uint32_t num);

/* The cleaning counters of the listed user partitions: frozen, no new
 * LRU-triggered cleaning run starts. */
void zuq_cleaner_refcnt_freeze(zuq_cache_t cache);

void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache);

/* cb(priv) once no run holds any of those counters (within the call when
 * none does). They must be frozen. */
void zuq_cleaner_refcnt_register_zero_cb(zuq_cache_t cache, struct zuq_cleaner_wait_context *ctx,
                                         zuq_cleaner_refcnt_zero_cb_t cb, void *priv);

#endif /* UTILS_CLEANER_H */
