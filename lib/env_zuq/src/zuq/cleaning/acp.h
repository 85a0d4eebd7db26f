/* The ACP cleaning policy: each core's space is cut into 100 MiB chunks
 * that count their dirty lines and sit in buckets by how dirty they are; a
 * run walks the dirtiest chunk that may be cleaned. */
#ifndef CLEANING_ACP_H
#define CLEANING_ACP_H

#include "cleaning/cleaning.h"
#include "zuq/cleaning/acp.h"
#include "zuq/zuq_types.h"

/* The first 8 bytes of the policy's parameter block in the superblock. */
struct acp_cleaning_policy_config {
	uint32_t thread_wakeup_time; /* ms */
	uint32_t flush_max_buffers;  /* lines per run */
};

static_assert(sizeof(struct acp_cleaning_policy_config) == 8);
static_assert(offsetof(struct acp_cleaning_policy_config, flush_max_buffers) == 4);

void cleaning_policy_acp_setup(zuq_cache_t cache);
int cleaning_policy_acp_init_common(zuq_cache_t cache);
int cleaning_policy_acp_initialize(zuq_cache_t cache, int init_metadata);
void cleaning_policy_acp_recovery(zuq_cache_t cache, zuq_cleaning_recovery_end_t cmpl, void *priv);
void cleaning_policy_acp_deinitialize(zuq_cache_t cache);
int cleaning_policy_acp_add_core(zuq_cache_t cache, zuq_core_id_t core_id);
void cleaning_policy_acp_remove_core(zuq_cache_t cache, zuq_core_id_t core_id);
void cleaning_policy_acp_init_cache_block(zuq_cache_t cache, uint32_t cache_line);
void cleaning_policy_acp_purge_block(zuq_cache_t cache, uint32_t cache_line);
int cleaning_policy_acp_purge_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                                    uint64_t end_byte);
void cleaning_policy_acp_set_hot_cache_line(zuq_cache_t cache, uint32_t cache_line);
int cleaning_policy_acp_set_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                           uint32_t param_value);
int cleaning_policy_acp_get_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                           uint32_t *param_value);
void cleaning_policy_acp_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl);

/* For tests: the bucket of the chunk holding core_line of core_id, or -1
 * when the core has no such chunk. */
int cleaning_policy_acp_chunk_bucket(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t core_line);

/* For tests: the chunks of bucket b from head to tail, as (core id << 48 |
 * chunk id), at most max of them; how many there are. */
uint32_t cleaning_policy_acp_bucket_chunks(zuq_cache_t cache, uint8_t b, uint64_t *out,
                                           uint32_t max);

#endif /* CLEANING_ACP_H */
