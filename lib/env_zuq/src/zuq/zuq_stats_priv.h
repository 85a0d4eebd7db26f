/* Statistics counters of a core, updated by the I/O path without a lock,
 * and the plain snapshots taken of them. Counters live in memory only. */
#ifndef ZUQ_STATS_PRIV_H
#define ZUQ_STATS_PRIV_H

#include "zuq/zuq_cfg.h"
#include "zuq/zuq_stats.h"
#include "zuq/zuq_types.h"
#include "utils/utils_refcnt_split.h"
#include "zuq_env.h"

struct zuq_io;

/* Requests of one class and direction. */
struct zuq_counters_req {
	env_atomic64 partial_miss;
	env_atomic64 full_miss;
	env_atomic64 total;        /* pass-through requests are not in it */
	env_atomic64 pass_through; /* counted by the pass-through update only */
};

/* Bytes. */
struct zuq_counters_block {
	env_atomic64 read_bytes;
	env_atomic64 write_bytes;
};

/* Failed I/Os. */
struct zuq_counters_error {
	env_atomic read;
	env_atomic write;
};

struct zuq_counters_part {
	struct zuq_counters_req read_reqs;
	struct zuq_counters_req write_reqs;
	struct zuq_counters_block blocks;       /* host I/O on the front volume */
	struct zuq_counters_block core_blocks;  /* submitted to the core volume */
	struct zuq_counters_block cache_blocks; /* submitted to the cache volume */
};

/* A core's counters as one thread slot holds them, or their sum. */
struct zuq_counters_slot {
	struct zuq_counters_error core_errors;
	struct zuq_counters_error cache_errors;
	struct zuq_counters_part part_counters[ZUQ_CONFIG_MAX_IO_CLASSES];
} __attribute__((aligned(64)));

#define ZUQ_STATS_SLOTS ZUQ_REFCNT_SPLIT_SLOTS

/* One block per core, allocated (zero-filled) with the core. Each thread
 * adds to the slot it maps to, the one it uses in split reference
 * counters, so that threads serving one core do not write a shared line
 * on every I/O; a snapshot sums the slots. */
struct zuq_counters_core {
	struct zuq_counters_slot slot[ZUQ_STATS_SLOTS];
};

/* The sum of every slot, as plain totals in a record of the same shape;
 * exact when no update runs meanwhile. */
void zuq_core_stats_sum(const struct zuq_counters_core *counters, struct zuq_counters_slot *sum);

/* ---- snapshots ---- */

struct zuq_stats_req {
	uint64_t partial_miss;
	uint64_t full_miss;
	uint64_t total;
	uint64_t pass_through;
};

/* Bytes. */
struct zuq_stats_block {
	uint64_t read;
	uint64_t write;
};

struct zuq_stats_error {
	uint32_t read;
	uint32_t write;
};

/* One class of one core; line counts in cache lines. */
struct zuq_stats_io_class {
	uint64_t free_clines;
	uint64_t occupancy_clines;
	uint64_t dirty_clines;
	struct zuq_stats_req read_reqs;
	struct zuq_stats_req write_reqs;
	struct zuq_stats_block blocks;
	struct zuq_stats_block cache_blocks;
	struct zuq_stats_block core_blocks;
};

#define IO_PACKET_NO 12
#define IO_ALIGN_NO  4

/* Not filled by anything: a snapshot gives zeros. */
struct zuq_stats_core_debug {
	uint64_t read_size[IO_PACKET_NO];
	uint64_t write_size[IO_PACKET_NO];
	uint64_t read_align[IO_ALIGN_NO];
	uint64_t write_align[IO_ALIGN_NO];
};

/* One core over every class, valid or not. */
struct zuq_stats_core {
	uint32_t cache_occupancy; /* cache lines */
	uint32_t dirty;           /* cache lines */
	struct zuq_stats_req read_reqs;
	struct zuq_stats_req write_reqs;
	struct zuq_stats_block cache_volume;
	struct zuq_stats_block core_volume;
	struct zuq_stats_block core; /* the front volume */
	struct zuq_stats_error cache_errors;
	struct zuq_stats_error core_errors;
	struct zuq_stats_core_debug debug_stat;
};

/* ---- update hooks: any thread, no lock; the class must be below
 * ZUQ_USER_IO_CLASS_MAX and a direction other than ZUQ_READ and ZUQ_WRITE
 * is a fatal error ---- */

void zuq_core_stats_vol_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                     uint64_t bytes);
void zuq_core_stats_cache_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                       uint64_t bytes);
void zuq_core_stats_core_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                      uint64_t bytes);

/* One request with hit_no of its core_line_count lines hit: a full miss
 * without a hit, a partial miss with fewer hits than lines. */
void zuq_core_stats_request_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                   uint64_t hit_no, uint64_t core_line_count);

/* zuq_core_stats_request_update and zuq_core_stats_vol_block_update of the
 * same request together, on one share of the counters. */
void zuq_core_stats_request_block_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                         uint64_t hit_no, uint64_t core_line_count, uint64_t bytes);

/* One pass-through request; hit_no and core_line_count are not used. */
void zuq_core_stats_request_pt_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                      uint64_t hit_no, uint64_t core_line_count);

void zuq_core_stats_core_error_update(zuq_core_t core, uint8_t dir);
void zuq_core_stats_cache_error_update(zuq_core_t core, uint8_t dir);

/* Called for every host I/O accepted on a core; records nothing. */
void zuq_core_update_stats(zuq_core_t core, struct zuq_io *io);

/* ---- resets and snapshots: plain loads and stores of the atomics, slot
 * by slot, so a snapshot taken while I/O runs is no consistent cut ---- */

/* Every core in the stored configuration; -ZUQ_ERR_CACHE_STANDBY. */
int zuq_core_stats_initialize_all(zuq_cache_t cache);

/* -ZUQ_ERR_INVAL above the last class, -ZUQ_ERR_CACHE_STANDBY,
 * -ZUQ_ERR_IO_CLASS_NOT_EXIST for a class that is not valid; stats is left
 * as it was on every error. A NULL core or stats is a fatal error. */
int zuq_core_io_class_get_stats(zuq_core_t core, zuq_part_id_t part_id,
                                struct zuq_stats_io_class *stats);

/* Sums every class, valid or not. -ZUQ_ERR_INVAL for a NULL stats,
 * -ZUQ_ERR_CACHE_STANDBY. A NULL core is a fatal error. */
int zuq_core_get_stats(zuq_core_t core, struct zuq_stats_core *stats);

#endif /* ZUQ_STATS_PRIV_H */
