/* TEMPORARY, never committed: stand-ins until clean's cleaner engine lands. */
#ifndef ZUQ_PENDING_H
#define ZUQ_PENDING_H
#include "zuq/zuq_types.h"
void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache);
#endif
