/* The cleaner of a cache: the host-driven object that runs the cache's
 * cleaning policy, and the policies' per-line and per-partition records. */
#ifndef CLEANING_H
#define CLEANING_H

#include "cleaning/acp_structs.h"
#include "cleaning/alru_structs.h"
#include "utils/utils_refcnt.h"
#include "zuq/zuq_cleaner.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

/* Interval of a run that reached no policy, in milliseconds. */
#define SLEEP_TIME_MS 1000

/* Interval that asks for no further run. */
#define ZUQ_CLEANER_DISABLE 0xffffffffu

struct nop_cleaning_policy_meta {
};

/* One per cache line, in the cleaning segment; only the current policy's
 * member means anything. */
union cleaning_policy_meta {
	union {
		struct nop_cleaning_policy_meta nop;
		struct alru_cleaning_policy_meta alru;
		struct acp_cleaning_policy_meta acp;
	} meta;
};

static_assert(sizeof(union cleaning_policy_meta) == 12);

struct nop_cleaning_policy {
};

/* One per user partition, behind its runtime record. */
struct cleaning_policy {
	union {
		struct nop_cleaning_policy nop;
		struct alru_cleaning_policy alru;
	} policy;
};

static_assert(sizeof(struct cleaning_policy) == 12);

struct zuq_cleaner {
	/* Held around every call into the policy; frozen while the policy is
	 * being switched. */
	struct zuq_refcnt refcnt;
	zuq_cleaning_t policy;
	void *cleaning_policy_context;
	zuq_queue_t io_queue; /* of the run in progress, referenced by it */
	zuq_cleaner_end_t end;
	void *priv;
	/* The stored lists were proved (and their times clamped) by the
	 * load's check: the initialize that follows takes them as they are. */
	bool loaded_lists_proven;
};

typedef void (*zuq_cleaning_recovery_end_t)(void *priv, int error);

/* The host's cleaner operations for this cache; start returns the host's
 * init result. */
int zuq_start_cleaner(zuq_cache_t cache);

void zuq_stop_cleaner(zuq_cache_t cache);

void zuq_kick_cleaner(zuq_cache_t cache);

#endif /* CLEANING_H */
