/* Parameters of the ACP cleaning policy: dirty data is written back chunk
 * by chunk of core space, the dirtiest chunks first. */
#ifndef ZUQ_CLEANING_ACP_H
#define ZUQ_CLEANING_ACP_H

#ifdef __cplusplus
extern "C" {
#endif

enum zuq_cleaning_acp_parameters {
	zuq_acp_wake_up_time,      /* milliseconds between runs that walked a chunk */
	zuq_acp_flush_max_buffers, /* lines per run */
};

#define ZUQ_ACP_MIN_WAKE_UP     0
#define ZUQ_ACP_MAX_WAKE_UP     10000
#define ZUQ_ACP_DEFAULT_WAKE_UP 10

#define ZUQ_ACP_MIN_FLUSH_MAX_BUFFERS     1
#define ZUQ_ACP_MAX_FLUSH_MAX_BUFFERS     10000
#define ZUQ_ACP_DEFAULT_FLUSH_MAX_BUFFERS 128

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CLEANING_ACP_H */
