/* The stored records of the ALRU policy: a line's list entry and a
 * partition's list. Raw little-endian images, part of the metadata. */
#ifndef ALRU_STRUCTS_H
#define ALRU_STRUCTS_H

#include <stddef.h>

#include "zuq_env.h"

/* Links hold the collision-table size when they point nowhere. */
struct alru_cleaning_policy_meta {
	uint32_t timestamp; /* tick-counter second of the last set hot */
	uint32_t lru_prev;  /* newer neighbour */
	uint32_t lru_next;  /* older neighbour */
};

struct alru_cleaning_policy {
	env_atomic size;   /* lines listed */
	uint32_t lru_head; /* newest */
	uint32_t lru_tail; /* oldest */
};

static_assert(sizeof(struct alru_cleaning_policy_meta) == 12);
static_assert(offsetof(struct alru_cleaning_policy_meta, lru_prev) == 4);
static_assert(offsetof(struct alru_cleaning_policy_meta, lru_next) == 8);
static_assert(sizeof(struct alru_cleaning_policy) == 12);
static_assert(offsetof(struct alru_cleaning_policy, lru_head) == 4);
static_assert(offsetof(struct alru_cleaning_policy, lru_tail) == 8);

#endif /* ALRU_STRUCTS_H */
