/* Live statistics counters of a core: per IO class and direction, the
 * requests served, the bytes moved on the front volume, the cache volume and
 * the core volume; per direction, the failed I/Os on either volume. Every
 * counter is an atomic; nothing here takes a lock. */
#ifndef ZUQ_STATS_PRIV_H
#define ZUQ_STATS_PRIV_H

#include "zuq/zuq_cfg.h"
#include "zuq/zuq_io.h"
#include "zuq/zuq_types.h"
#include "zuq_env.h"

struct zuq_counters_block {
	env_atomic64 read_bytes;
	env_atomic64 write_bytes;
};

struct zuq_counters_error {
	env_atomic read;
	env_atomic write;
};

struct zuq_counters_req {
	env_atomic64 partial_miss;
	env_atomic64 full_miss;
	env_atomic64 total; /* pass-through requests are not counted here */
	env_atomic64 pass_through;
};

struct zuq_counters_part {
	struct zuq_counters_req read_reqs;
	struct zuq_counters_req write_reqs;
	struct zuq_counters_block blocks;       /* host I/O on the front volume */
	struct zuq_counters_block core_blocks;  /* submitted to the core volume */
	struct zuq_counters_block cache_blocks; /* submitted to the cache volume */
};

struct zuq_counters_core {
	struct zuq_counters_error core_errors;
	struct zuq_counters_error cache_errors;
	struct zuq_counters_part part_counters[ZUQ_USER_IO_CLASS_MAX];
};

/* Update hooks: part_id below ZUQ_USER_IO_CLASS_MAX (host I/O with another
 * class is refused before it gets here); a direction other than ZUQ_READ
 * or ZUQ_WRITE is a broken invariant. */
void zuq_core_stats_vol_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                     uint64_t bytes);
void zuq_core_stats_cache_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                       uint64_t bytes);
void zuq_core_stats_core_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                      uint64_t bytes);
void zuq_core_stats_request_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                   uint64_t hit_no, uint64_t core_line_count);
void zuq_core_stats_request_pt_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                      uint64_t hit_no, uint64_t core_line_count);
void zuq_core_stats_core_error_update(zuq_core_t core, uint8_t dir);
void zuq_core_stats_cache_error_update(zuq_core_t core, uint8_t dir);

/* Called for every host I/O accepted on a front volume; records nothing. */
void zuq_core_update_stats(zuq_core_t core, struct zuq_io *io);

#endif /* ZUQ_STATS_PRIV_H */
