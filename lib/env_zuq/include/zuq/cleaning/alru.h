/* Parameters of the ALRU cleaning policy: lines that have not been written
 * for the staleness time are written back while the cache is idle. */
#ifndef ZUQ_CLEANING_ALRU_H
#define ZUQ_CLEANING_ALRU_H

#ifdef __cplusplus
extern "C" {
#endif

enum zuq_cleaning_alru_parameters {
	zuq_alru_wake_up_time,       /* seconds between runs that found nothing */
	zuq_alru_stale_buffer_time,  /* seconds since the last write */
	zuq_alru_flush_max_buffers,  /* lines per run */
	zuq_alru_activity_threshold, /* milliseconds without host requests */
};

#define ZUQ_ALRU_MIN_WAKE_UP     0
#define ZUQ_ALRU_MAX_WAKE_UP     3600
#define ZUQ_ALRU_DEFAULT_WAKE_UP 20

#define ZUQ_ALRU_MIN_STALENESS_TIME     1
#define ZUQ_ALRU_MAX_STALENESS_TIME     3600
#define ZUQ_ALRU_DEFAULT_STALENESS_TIME 120

#define ZUQ_ALRU_MIN_FLUSH_MAX_BUFFERS     1
#define ZUQ_ALRU_MAX_FLUSH_MAX_BUFFERS     10000
#define ZUQ_ALRU_DEFAULT_FLUSH_MAX_BUFFERS 100

#define ZUQ_ALRU_MIN_ACTIVITY_THRESHOLD     0
#define ZUQ_ALRU_MAX_ACTIVITY_THRESHOLD     1000000
#define ZUQ_ALRU_DEFAULT_ACTIVITY_THRESHOLD 10000

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_CLEANING_ALRU_H */
