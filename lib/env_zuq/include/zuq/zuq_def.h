/* Definitions shared by the engine and its host: cache modes, line sizes,
 * policies, log levels and I/O directions. */
#ifndef ZUQ_DEF_H
#define ZUQ_DEF_H

#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cache mode of a cache or of an IO class. */
typedef enum {
	zuq_cache_mode_none = -1,
	zuq_cache_mode_wt = 0,
	zuq_cache_mode_wb,
	zuq_cache_mode_wa,
	zuq_cache_mode_pt,
	zuq_cache_mode_wi,
	zuq_cache_mode_wo,
	zuq_cache_mode_max,
	zuq_cache_mode_default = zuq_cache_mode_wt,
} zuq_cache_mode_t;

/* Cache line size in bytes. A 64-bit quantity (it is stored on the cache
 * device), so the type is an integer and the sizes are its named values. */
typedef uint64_t zuq_cache_line_size_t;

enum {
	zuq_cache_line_size_none = 0,
	zuq_cache_line_size_4 = 4 * 1024,
	zuq_cache_line_size_8 = 8 * 1024,
	zuq_cache_line_size_16 = 16 * 1024,
	zuq_cache_line_size_32 = 32 * 1024,
	zuq_cache_line_size_64 = 64 * 1024,
	zuq_cache_line_size_default = zuq_cache_line_size_4,
	zuq_cache_line_size_min = zuq_cache_line_size_4,
	zuq_cache_line_size_max = zuq_cache_line_size_64,
};

#define zuq_cache_line_size_inf ((zuq_cache_line_size_t)UINT64_MAX)

/* Cleaning policies. */
typedef enum {
	zuq_cleaning_nop = 0,
	zuq_cleaning_alru,
	zuq_cleaning_acp,
	zuq_cleaning_max,
	zuq_cleaning_default = zuq_cleaning_alru,
} zuq_cleaning_t;

/* Promotion policies. */
typedef enum {
	zuq_promotion_always = 0,
	zuq_promotion_nhit,
	zuq_promotion_max,
	zuq_promotion_default = zuq_promotion_always,
} zuq_promotion_t;

/* When sequential streams are detected and sent past the cache. */
typedef enum {
	zuq_seq_cutoff_policy_always = 0,
	zuq_seq_cutoff_policy_full,
	zuq_seq_cutoff_policy_never,
	zuq_seq_cutoff_policy_max,
	zuq_seq_cutoff_policy_default = zuq_seq_cutoff_policy_full,
} zuq_seq_cutoff_policy;

/* Streams tracked per core and per queue. */
#define ZUQ_SEQ_CUTOFF_PERCORE_STREAMS  128
#define ZUQ_SEQ_CUTOFF_PERQUEUE_STREAMS 64

/* Accepted values of a core's sequential-cutoff settings. */
#define ZUQ_SEQ_CUTOFF_MIN_THRESHOLD       1
#define ZUQ_SEQ_CUTOFF_MAX_THRESHOLD       4294841344u
#define ZUQ_SEQ_CUTOFF_MIN_PROMOTION_COUNT 1
#define ZUQ_SEQ_CUTOFF_MAX_PROMOTION_COUNT 65535

/* Log levels of the messages handed to the host's logger. */
typedef enum {
	log_emerg = 0,
	log_alert,
	log_crit,
	log_err,
	log_warn,
	log_notice,
	log_info,
	log_debug,
} zuq_logger_lvl_t;

/* Direction of an I/O. */
#define ZUQ_READ  0
#define ZUQ_WRITE 1

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_DEF_H */
