/* The cores of a cache as the host sees them. A core's id is its slot in
 * its cache, 0 .. ZUQ_CORE_ID_MAX. */
#ifndef ZUQ_CORE_H
#define ZUQ_CORE_H

#include "zuq_cfg.h"
#include "zuq_def.h"
#include "zuq_types.h"
#include "zuq_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
	zuq_core_state_active = 0, /* its volume is open */
	zuq_core_state_inactive,
	zuq_core_state_max,
} zuq_core_state_t;

/* Filled by zuq_core_get_info. */
struct zuq_core_info {
	uint64_t core_size;            /* cache lines, rounded up */
	uint64_t core_size_bytes;      /* 0 while its volume is not open */
	uint32_t flushed;              /* lines written back by the flush in progress */
	uint32_t dirty;                /* dirty cache lines */
	uint64_t dirty_for;            /* seconds since it became dirty, 0 when clean */
	uint32_t seq_cutoff_threshold; /* bytes */
	zuq_seq_cutoff_policy seq_cutoff_policy;
};

/* The streams of a core's sequential-cutoff table, least recently used
 * first; filled by zuq_dbg_get_seq_cutoff_status. */
struct zuq_dbg_seq_cutoff_status {
	struct {
		uint64_t last;  /* where the stream's next request must start */
		uint64_t bytes; /* bytes seen */
		uint32_t rw : 1;
		uint32_t active : 1; /* bytes reached the threshold */
	} streams[ZUQ_SEQ_CUTOFF_PERCORE_STREAMS];
};

/* A nonzero result stops a visit and is returned by it. */
typedef int (*zuq_core_visitor_t)(zuq_core_t core, void *cntx);

/* A NULL handle is a fatal error in these. */
zuq_cache_t zuq_core_get_cache(zuq_core_t core);
zuq_volume_t zuq_core_get_volume(zuq_core_t core);
/* The volume the host submits I/O to; its address is the core's. */
zuq_volume_t zuq_core_get_front_volume(zuq_core_t core);
zuq_core_id_t zuq_core_get_id(zuq_core_t core);
/* At most ZUQ_CORE_NAME_SIZE bytes: not terminated when that long. */
const char *zuq_core_get_name(zuq_core_t core);
zuq_core_state_t zuq_core_get_state(zuq_core_t core);
void zuq_core_set_priv(zuq_core_t core, void *priv);
void *zuq_core_get_priv(zuq_core_t core);

/* Whether the stored configuration holds core id. */
bool zuq_core_is_valid(zuq_cache_t cache, zuq_core_id_t id);

/* 0 and *core, or -ZUQ_ERR_CORE_NOT_AVAIL. */
int zuq_core_get(zuq_cache_t cache, zuq_core_id_t id, zuq_core_t *core);

/* The added core of the lowest id whose name equals name over
 * min(name_len, ZUQ_CORE_NAME_SIZE) bytes: pass the size of the name buffer
 * to match whole names only. -ZUQ_ERR_CORE_NOT_EXIST, or
 * -ZUQ_ERR_CACHE_STANDBY on a standby cache. */
int zuq_core_get_by_name(zuq_cache_t cache, const char *name, size_t name_len, zuq_core_t *core);

/* Calls visitor on the stored cores (only those whose volume is open, with
 * only_opened) in ascending id, in the calling thread. -ZUQ_ERR_INVAL for a
 * NULL visitor, -ZUQ_ERR_CACHE_STANDBY on a standby cache. */
int zuq_core_visit(zuq_cache_t cache, zuq_core_visitor_t visitor, void *cntx, bool only_opened);

/* -ZUQ_ERR_CACHE_STANDBY on a standby cache, -ZUQ_ERR_INVAL for a NULL
 * info. */
int zuq_core_get_info(zuq_core_t core, struct zuq_core_info *info);

/* A NULL core or status is a fatal error. */
void zuq_dbg_get_seq_cutoff_status(zuq_core_t core, struct zuq_dbg_seq_cutoff_status *status);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CORE_H */
