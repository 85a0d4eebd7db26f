/* Statistics as reported to the host. */
#ifndef ZUQ_STATS_H
#define ZUQ_STATS_H

#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A count and its share of some whole, in hundredths of a percent. */
struct zuq_stat {
	uint64_t value;
	uint64_t fraction;
};

/* Lines and bytes are reported in 4 KiB blocks whatever the line size. */
struct zuq_stats_usage {
	struct zuq_stat occupancy;
	struct zuq_stat free;
	struct zuq_stat clean;
	struct zuq_stat dirty;
};

/* Requests; every fraction is of all requests, pass-through included. */
struct zuq_stats_requests {
	struct zuq_stat rd_hits;
	struct zuq_stat rd_partial_misses;
	struct zuq_stat rd_full_misses;
	struct zuq_stat rd_total;
	struct zuq_stat wr_hits;
	struct zuq_stat wr_partial_misses;
	struct zuq_stat wr_full_misses;
	struct zuq_stat wr_total;
	struct zuq_stat rd_pt;
	struct zuq_stat wr_pt;
	struct zuq_stat serviced; /* not passed through */
	struct zuq_stat total;
};

/* 4 KiB blocks moved on the core volume, the cache volume and the front
 * volume the host uses; fractions are of each volume's own total. */
struct zuq_stats_blocks {
	struct zuq_stat core_volume_rd;
	struct zuq_stat core_volume_wr;
	struct zuq_stat core_volume_total;
	struct zuq_stat cache_volume_rd;
	struct zuq_stat cache_volume_wr;
	struct zuq_stat cache_volume_total;
	struct zuq_stat volume_rd;
	struct zuq_stat volume_wr;
	struct zuq_stat volume_total;
};

/* Failed I/Os. */
struct zuq_stats_errors {
	struct zuq_stat core_volume_rd;
	struct zuq_stat core_volume_wr;
	struct zuq_stat core_volume_total;
	struct zuq_stat cache_volume_rd;
	struct zuq_stat cache_volume_wr;
	struct zuq_stat cache_volume_total;
	struct zuq_stat total;
};

/* Reports of a core, of a whole cache (its opened cores summed), of one IO
 * class of a core and of one IO class of a cache. A NULL report is left
 * out. 0, -ZUQ_ERR_CACHE_STANDBY on a standby cache, -ZUQ_ERR_INVAL for a
 * class above ZUQ_IO_CLASS_ID_MAX, or the error of the snapshot taken
 * (-ZUQ_ERR_IO_CLASS_NOT_EXIST for a class not configured). Reports are
 * untouched when the collection was refused before any snapshot, and
 * zeroed when a class snapshot failed. A NULL core or cache is a fatal
 * error. */
int zuq_stats_collect_core(zuq_core_t core, struct zuq_stats_usage *usage,
                           struct zuq_stats_requests *req, struct zuq_stats_blocks *blocks,
                           struct zuq_stats_errors *errors);
int zuq_stats_collect_cache(zuq_cache_t cache, struct zuq_stats_usage *usage,
                            struct zuq_stats_requests *req, struct zuq_stats_blocks *blocks,
                            struct zuq_stats_errors *errors);
int zuq_stats_collect_part_core(zuq_core_t core, zuq_part_id_t part_id,
                                struct zuq_stats_usage *usage, struct zuq_stats_requests *req,
                                struct zuq_stats_blocks *blocks);
int zuq_stats_collect_part_cache(zuq_cache_t cache, zuq_part_id_t part_id,
                                 struct zuq_stats_usage *usage, struct zuq_stats_requests *req,
                                 struct zuq_stats_blocks *blocks);

/* Sets every request, block and error counter of the core to 0; its line
 * counts are left alone. A NULL core is a fatal error. */
void zuq_core_stats_initialize(zuq_core_t core);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_STATS_H */
