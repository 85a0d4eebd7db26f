/* Cache management inside the engine: the state transitions that end the
 * initialisation of a cache, and the core teardown that stop shares with
 * core removal. */
#ifndef ZUQ_MNGT_CACHE_PRIV_H
#define ZUQ_MNGT_CACHE_PRIV_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_types.h"

/* "wt" .. "wo"; NULL for any other value. */
const char *_zuq_cache_mode_get_name(zuq_cache_mode_t cache_mode);

/* Initializing to running: an attach or load succeeded. */
void _zuq_mngt_cache_set_valid(zuq_cache_t cache);

/* Initializing to standby: a standby attach or load succeeded. */
void _zuq_mngt_cache_set_standby(zuq_cache_t cache);

/* Standby to running: an activation succeeded. */
void _zuq_mngt_cache_set_active(zuq_cache_t cache);

/* Core teardown. */

/* Closes and deinitialises the core's front and backing volumes. */
void cache_mngt_core_deinit(zuq_core_t core);

/* Drops every line of the core from the metadata in memory, waiting for
 * lines locked by requests in flight. */
void cache_mngt_core_deinit_attached_meta(zuq_core_t core);

/* Tells the cleaning policy that the core is gone. */
void cache_mngt_core_remove_from_cleaning_pol(zuq_core_t core);

/* Takes the core out of the stored configuration: its record is no longer
 * valid and its bit and count go; its uuid record stays as it was. */
void cache_mngt_core_remove_from_meta(zuq_core_t core);

/* Frees the core's counters and sequential cutoff and takes it out of the
 * cache, leaving its stored configuration; the cache leaves the incomplete
 * state with its last inactive core. */
void cache_mngt_core_remove_from_cache(zuq_core_t core);

#endif /* ZUQ_MNGT_CACHE_PRIV_H */
