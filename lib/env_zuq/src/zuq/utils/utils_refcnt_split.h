/* A freezable reference counter split in slots, each on a cache line of
 * its own and taken by the threads that map to it, so that threads taking
 * and dropping references on one object (a volume, the cache's metadata)
 * do not share a line, as per-CPU references do. The slots are summed only
 * while the counter is frozen, when no new reference can be taken, so that
 * a sum read slot by slot is never below the count. Freeze and the zero
 * callback behave as zuq_refcnt's, but the last unfreeze must come after
 * the callback ran (open again, the slots could not be summed). A reference
 * may be dropped on another thread than the one that took it. No count is
 * returned: one slot alone means nothing. */
#ifndef UTILS_REFCNT_SPLIT_H
#define UTILS_REFCNT_SPLIT_H

#include "utils_refcnt.h"
#include "zuq_env.h"

#define ZUQ_REFCNT_SPLIT_SLOTS 16

/* Zero-filled memory is a valid open counter. */
struct zuq_refcnt_split {
	struct {
		/* Takes minus drops on this slot, wrapping around: only the
		 * sum of all slots is a count. */
		env_atomic count;
	} __attribute__((aligned(64))) slot[ZUQ_REFCNT_SPLIT_SLOTS];
	/* Read by every drop, written rarely. */
	env_atomic freeze __attribute__((aligned(64)));
	env_atomic callback;
	zuq_refcnt_cb_t cb;
	void *priv;
};

/* The slot this thread uses, below ZUQ_REFCNT_SPLIT_SLOTS: handed out in
 * turn on first use, for other per-thread splits too. */
unsigned zuq_refcnt_split_thread_slot(void);

void zuq_refcnt_split_init(struct zuq_refcnt_split *rc);

/* True when taken; false when refused (frozen): then do not dec. */
bool zuq_refcnt_split_inc(struct zuq_refcnt_split *rc);

void zuq_refcnt_split_dec(struct zuq_refcnt_split *rc);

void zuq_refcnt_split_freeze(struct zuq_refcnt_split *rc);

void zuq_refcnt_split_unfreeze(struct zuq_refcnt_split *rc);

/* The counter must be frozen until cb has run; cb may run before this
 * returns. */
void zuq_refcnt_split_register_zero_cb(struct zuq_refcnt_split *rc, zuq_refcnt_cb_t cb, void *priv);

bool zuq_refcnt_split_frozen(struct zuq_refcnt_split *rc);

/* The sum of the slots; exact only while nobody takes or drops. */
int zuq_refcnt_split_count(struct zuq_refcnt_split *rc);

#endif /* UTILS_REFCNT_SPLIT_H */
