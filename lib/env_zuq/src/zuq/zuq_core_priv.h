/* The core object: one slot of its cache's core array, holding the front
 * volume the host submits to, the backing volume it caches, and pointers to
 * its records in the metadata. */
#ifndef ZUQ_CORE_PRIV_H
#define ZUQ_CORE_PRIV_H

#include "zuq/zuq_cfg.h"
#include "zuq/zuq_core.h"
#include "zuq_env.h"
#include "zuq_volume_priv.h"

struct zuq_seq_cutoff;
struct zuq_counters_core;

/* The core's stored configuration, one per slot, in the metadata. */
struct zuq_core_meta_config {
	char name[ZUQ_CORE_NAME_SIZE]; /* terminated only when shorter */
	uint8_t type;                  /* volume type id of the backing volume */
	uint8_t valid : 1;             /* the record describes a core */
	zuq_seq_no_t seq_no;
	env_atomic seq_cutoff_threshold; /* bytes */
	env_atomic seq_cutoff_policy;    /* zuq_seq_cutoff_policy */
	env_atomic seq_cutoff_promo_count;
	env_atomic seq_cutoff_promote_on_threshold;
	/* Length of the backing volume when the core was added: an inactive
	 * core comes back only on a volume of this length. */
	uint64_t length;
	uint8_t user_data[ZUQ_CORE_USER_DATA_SIZE];
};

static_assert(sizeof(struct zuq_core_meta_config) == 128);
static_assert(offsetof(struct zuq_core_meta_config, name) == 0);
static_assert(offsetof(struct zuq_core_meta_config, type) == 32);
static_assert(offsetof(struct zuq_core_meta_config, seq_no) == 34);
static_assert(offsetof(struct zuq_core_meta_config, seq_cutoff_threshold) == 36);
static_assert(offsetof(struct zuq_core_meta_config, seq_cutoff_policy) == 40);
static_assert(offsetof(struct zuq_core_meta_config, seq_cutoff_promo_count) == 44);
static_assert(offsetof(struct zuq_core_meta_config, seq_cutoff_promote_on_threshold) == 48);
static_assert(offsetof(struct zuq_core_meta_config, length) == 56);
static_assert(offsetof(struct zuq_core_meta_config, user_data) == 64);

/* The core's stored counters, one per slot, in the metadata. */
struct zuq_core_meta_runtime {
	env_atomic cached_clines;
	env_atomic dirty_clines;
	/* Dirty lines when the cache left a lazy-write mode. */
	env_atomic initial_dirty_clines;
	/* Seconds of the engine clock when the first line became dirty; 0
	 * while nothing is dirty. */
	env_atomic64 dirty_since;
	struct {
		env_atomic cached_clines;
		env_atomic dirty_clines;
	} part_counters[ZUQ_CONFIG_MAX_IO_CLASSES];
};

static_assert(sizeof(env_atomic) == 4 && sizeof(env_atomic64) == 8);
static_assert(sizeof(struct zuq_core_meta_runtime) == 288);
static_assert(offsetof(struct zuq_core_meta_runtime, cached_clines) == 0);
static_assert(offsetof(struct zuq_core_meta_runtime, dirty_clines) == 4);
static_assert(offsetof(struct zuq_core_meta_runtime, initial_dirty_clines) == 8);
static_assert(offsetof(struct zuq_core_meta_runtime, dirty_since) == 16);
static_assert(offsetof(struct zuq_core_meta_runtime, part_counters) == 24);
static_assert(offsetof(struct zuq_core_meta_runtime, part_counters[1].dirty_clines) == 36);

/* The backing volume's uuid, one per slot, in the metadata. */
struct zuq_metadata_uuid {
	uint32_t size;
	uint8_t data[ZUQ_VOLUME_UUID_MAX_SIZE];
};

static_assert(sizeof(struct zuq_metadata_uuid) == 4096);
static_assert(offsetof(struct zuq_metadata_uuid, size) == 0);
static_assert(offsetof(struct zuq_metadata_uuid, data) == 4);

struct zuq_core {
	/* First, so that the core and its front volume share an address. */
	struct zuq_volume front_volume;
	/* Its cache field leads to the owning cache. */
	struct zuq_volume volume;
	struct zuq_core_meta_config *conf_meta;
	struct zuq_core_meta_runtime *runtime_meta;
	struct zuq_seq_cutoff *seq_cutoff;
	env_atomic flushed;      /* lines written back by the flush in progress */
	uint32_t has_volume : 1; /* volume initialised: deinitialise it */
	uint32_t opened : 1;     /* volume open; added but not opened is inactive */
	uint32_t added : 1;      /* the slot holds a core */
	struct zuq_counters_core *counters;
	void *priv;
} __attribute__((aligned(64)));

static_assert(offsetof(struct zuq_core, front_volume) == 0);

/* Seconds since dirty_since; 0 for a core that is clean. */
static inline uint64_t _calc_dirty_for(uint64_t dirty_since)
{
	uint64_t current_time = env_ticks_to_secs(env_get_tick_count());

	return dirty_since ? current_time - dirty_since : 0;
}

/* Stored sequential-cutoff settings; no NULL check. */
uint32_t zuq_core_get_seq_cutoff_threshold(zuq_core_t core);
zuq_seq_cutoff_policy zuq_core_get_seq_cutoff_policy(zuq_core_t core);
uint32_t zuq_core_get_seq_cutoff_promotion_count(zuq_core_t core);
bool zuq_core_get_seq_cutoff_promote_on_threshold(zuq_core_t core);

#endif /* ZUQ_CORE_PRIV_H */
