/* The ALRU cleaning policy: per partition, a list of dirty lines ordered by
 * their last write, cleaned from the oldest end while the cache is idle. */
#ifndef CLEANING_ALRU_H
#define CLEANING_ALRU_H

#include "cleaning/cleaning.h"
#include "zuq/cleaning/alru.h"
#include "zuq/zuq_types.h"

/* The first 16 bytes of the policy's parameter block in the superblock. */
struct alru_cleaning_policy_config {
	uint32_t thread_wakeup_time; /* s */
	uint32_t stale_buffer_time;  /* s */
	uint32_t flush_max_buffers;  /* lines per run */
	uint32_t activity_threshold; /* ms */
};

static_assert(sizeof(struct alru_cleaning_policy_config) == 16);
static_assert(offsetof(struct alru_cleaning_policy_config, stale_buffer_time) == 4);
static_assert(offsetof(struct alru_cleaning_policy_config, flush_max_buffers) == 8);
static_assert(offsetof(struct alru_cleaning_policy_config, activity_threshold) == 12);

void cleaning_policy_alru_setup(zuq_cache_t cache);
int cleaning_policy_alru_initialize(zuq_cache_t cache, int init_metadata);
void cleaning_policy_alru_recovery(zuq_cache_t cache, zuq_cleaning_recovery_end_t cmpl, void *priv);
void cleaning_policy_alru_deinitialize(zuq_cache_t cache);
void cleaning_policy_alru_init_cache_block(zuq_cache_t cache, uint32_t cache_line);
void cleaning_policy_alru_purge_cache_block(zuq_cache_t cache, uint32_t cache_line);
int cleaning_policy_alru_purge_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                                     uint64_t end_byte);
void cleaning_policy_alru_set_hot_cache_line(zuq_cache_t cache, uint32_t cache_line);
int cleaning_policy_alru_set_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                            uint32_t param_value);
int cleaning_policy_alru_get_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                            uint32_t *param_value);
void cleaning_alru_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl);

/* The stored lists of a clean load proved in parts, beside the load's
 * check of the metadata: mark() every range of lines (which clamps their
 * times as the initialize would), then walk() every part, then finish()
 * once, which says whether they are sound; end() in every case. */
struct zuq_alru_loaded_check;
struct zuq_alru_loaded_check *cleaning_policy_alru_loaded_check_new(zuq_cache_t cache);
void cleaning_policy_alru_loaded_check_mark(struct zuq_alru_loaded_check *check, uint32_t first,
                                            uint32_t last);
void cleaning_policy_alru_loaded_check_walk(struct zuq_alru_loaded_check *check, unsigned part,
                                            unsigned parts);
bool cleaning_policy_alru_loaded_check_finish(struct zuq_alru_loaded_check *check);
void cleaning_policy_alru_loaded_check_end(struct zuq_alru_loaded_check *check);

#endif /* CLEANING_ALRU_H */
