/* The occurrence hash of the nhit policy: a fixed ring of sightings (core
 * line and count), reused oldest first, with chained buckets over it for
 * lookup by core line. Safe for any number of concurrent callers. */
#ifndef NHIT_HASH_H
#define NHIT_HASH_H

#include "zuq/zuq_types.h"
#include "zuq_env.h"

#define HASH_PRIME 4099

struct nhit_list_elem {
	uint64_t core_lba;
	env_atomic counter;
	/* Newer and older slot of the bucket's chain; rb_entries for none. */
	zuq_cache_line_t coll_prev;
	zuq_cache_line_t coll_next;
	zuq_core_id_t core_id; /* ZUQ_CORE_ID_INVALID: empty */
	/* False while an insertion rewrites the slot. */
	bool valid;
};

struct nhit_hash {
	/* Guards rb_pointer and every slot's valid flag. */
	env_spinlock rb_pointer_lock;
	/* As a bucket number: no bucket. */
	zuq_cache_line_t hash_entries;
	/* As a slot index: no slot. */
	uint64_t rb_entries;
	zuq_cache_line_t *hash_map; /* newest slot of each bucket */
	env_rwsem *hash_locks;
	struct nhit_list_elem *ring_buffer;
	uint64_t rb_pointer; /* next slot to reuse */
};

typedef struct nhit_hash *nhit_hash_t;

/* Buckets for a ring of hash_size slots, at least 4. */
uint64_t calculate_hash_buckets(uint64_t hash_size);

/* Bytes a ring of rb_entries slots takes with its buckets and their
 * locks. */
uint64_t nhit_hash_sizeof(uint64_t rb_entries);

/* 0 and *ctx, or -ZUQ_ERR_NO_MEM, -ZUQ_ERR_UNKNOWN (a lock that cannot be
 * made) and -ZUQ_ERR_INVAL for a ring of fewer than 4 slots or more than
 * 32-bit indexes can name; nothing is kept on failure. */
int nhit_hash_init(uint64_t rb_entries, nhit_hash_t *ctx);

void nhit_hash_deinit(nhit_hash_t ctx);

/* When the core line is recorded: its count incremented, in *counter, and
 * true. */
bool nhit_hash_query(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba, int32_t *counter);

/* Records the core line in the oldest slot with a count of 1; the slot's
 * previous core line is forgotten. Dropped when that slot is still being
 * rewritten by another insertion. */
void nhit_hash_insert(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba);

/* Sets the core line's count when it is recorded. */
void nhit_hash_set_occurences(nhit_hash_t ctx, zuq_core_id_t core_id, uint64_t core_lba,
                              int32_t occurences);

#endif /* NHIT_HASH_H */
