/* The cache object as the host sees it: its settings, its state and a
 * summary of its contents. */
#ifndef ZUQ_CACHE_H
#define ZUQ_CACHE_H

#include "zuq_def.h"
#include "zuq_stats.h"
#include "zuq_types.h"
#include "zuq_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of a cache's state (zuq_cache_info.state). */
enum zuq_cache_state {
	zuq_cache_state_running = 0,      /* serves I/O */
	zuq_cache_state_stopping = 1,     /* a stop is under way */
	zuq_cache_state_initializing = 2, /* started, not yet attached or loaded */
	zuq_cache_state_incomplete = 3,   /* some added core is inactive */
	zuq_cache_state_standby = 4,      /* a passive standby copy */
	zuq_cache_state_max,
};

/* Filled by zuq_cache_get_info. Line counts are in cache lines, the
 * inactive shares in 4 KiB units. */
struct zuq_cache_info {
	bool attached;       /* a cache device is attached */
	uint8_t volume_type; /* type id of the cache device's volume */
	uint8_t state;       /* the low bits of the cache's state */
	uint32_t size;       /* cache lines of the attached device */
	struct {
		struct zuq_stat occupancy; /* of the whole cache */
		struct zuq_stat clean;     /* of the occupied part */
		struct zuq_stat dirty;     /* of the occupied part */
	} inactive;                        /* held by cores that are not open */
	uint32_t occupancy;
	uint32_t dirty;
	uint64_t dirty_for; /* seconds since the oldest core became dirty */
	uint32_t dirty_initial;
	zuq_cache_mode_t cache_mode;
	struct {
		int error_counter;
		bool status; /* fallback pass-through is on */
	} fallback_pt;
	zuq_cleaning_t cleaning_policy;
	zuq_promotion_t promotion_policy;
	zuq_cache_line_size_t cache_line_size;
	uint32_t flushed; /* lines written back by a flush of all cores */
	uint32_t core_count;
	uint64_t metadata_footprint;  /* bytes of memory */
	uint32_t metadata_end_offset; /* 4 KiB units */
	bool standby_detached;
};

/* A NULL handle is a fatal error in every call below. */

/* At most ZUQ_CACHE_NAME_SIZE bytes: not terminated when that long. */
const char *zuq_cache_get_name(zuq_cache_t cache);

zuq_ctx_t zuq_cache_get_ctx(zuq_cache_t cache);

/* NULL while no cache device is attached. */
zuq_volume_t zuq_cache_get_volume(zuq_cache_t cache);
zuq_volume_t zuq_cache_get_front_volume(zuq_cache_t cache);
const struct zuq_volume_uuid *zuq_cache_get_uuid(zuq_cache_t cache);

/* 255 while no cache device is attached. */
uint8_t zuq_cache_get_type_id(zuq_cache_t cache);

bool zuq_cache_is_running(zuq_cache_t cache);
bool zuq_cache_is_initializing(zuq_cache_t cache);
bool zuq_cache_is_incomplete(zuq_cache_t cache);
bool zuq_cache_is_standby(zuq_cache_t cache);
bool zuq_cache_is_device_attached(zuq_cache_t cache);

zuq_cache_mode_t zuq_cache_get_mode(zuq_cache_t cache);

/* zuq_cache_mode_wt .. zuq_cache_mode_wo. */
bool zuq_cache_mode_is_valid(zuq_cache_mode_t mode);

zuq_cache_line_size_t zuq_cache_get_line_size(zuq_cache_t cache);

/* Whole cache lines in bytes, rounded down. */
uint64_t zuq_cache_bytes_2_lines(zuq_cache_t cache, uint64_t bytes);

uint32_t zuq_cache_get_core_count(zuq_cache_t cache);

void zuq_cache_set_priv(zuq_cache_t cache, void *priv);
void *zuq_cache_get_priv(zuq_cache_t cache);

/* 0, or -ZUQ_ERR_INVAL for a NULL info. A standby cache reports only
 * whether it is attached, its state, line size and metadata. */
int zuq_cache_get_info(zuq_cache_t cache, struct zuq_cache_info *info);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CACHE_H */
