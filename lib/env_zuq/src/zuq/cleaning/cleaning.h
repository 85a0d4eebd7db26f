/* The cleaner of a cache: the host-driven object that runs the cache's
 * cleaning policy. */
#ifndef CLEANING_H
#define CLEANING_H

#include "utils/utils_refcnt.h"
#include "zuq/zuq_cleaner.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

struct zuq_cleaner {
	/* Held around every call into the policy; frozen while the policy is
	 * being switched. */
	struct zuq_refcnt refcnt;
	zuq_cleaning_t policy;
	void *cleaning_policy_context;
	zuq_queue_t io_queue; /* of the run in progress, referenced by it */
	zuq_cleaner_end_t end;
	void *priv;
};

#endif /* CLEANING_H */
