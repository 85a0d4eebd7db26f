/* Freezable reference counter with a one-shot callback at zero: the way the
 * engine waits for work to drain without blocking a thread. */
#ifndef UTILS_REFCNT_H
#define UTILS_REFCNT_H

#include "zuq_env.h"

typedef void (*zuq_refcnt_cb_t)(void *priv);

/* Zero-filled memory is a valid open counter. */
struct zuq_refcnt {
	env_atomic counter;
	env_atomic freeze;
	env_atomic callback;
	zuq_refcnt_cb_t cb;
	void *priv;
};

void zuq_refcnt_init(struct zuq_refcnt *rc);

/* Returns the new count, or 0 when refused (frozen): then do not dec. A
 * refused increment is undone with zuq_refcnt_dec, which only fires the
 * zero callback. */
int zuq_refcnt_inc(struct zuq_refcnt *rc);

/* For a counter whose last put does more than the zero callback (frees its
 * object): as zuq_refcnt_inc, but when a freeze overtakes the increment it
 * is kept and -1 returned, and the caller undoes it with its own put, which
 * may be the last. */
int zuq_refcnt_try_inc(struct zuq_refcnt *rc);

int zuq_refcnt_dec(struct zuq_refcnt *rc);

void zuq_refcnt_freeze(struct zuq_refcnt *rc);

void zuq_refcnt_unfreeze(struct zuq_refcnt *rc);

/* The counter must be frozen; cb may run before this returns. */
void zuq_refcnt_register_zero_cb(struct zuq_refcnt *rc, zuq_refcnt_cb_t cb, void *priv);

bool zuq_refcnt_frozen(struct zuq_refcnt *rc);

#endif /* UTILS_REFCNT_H */
