/* A reader/writer semaphore whose reader count is split in slots, each on a
 * cache line of its own and taken by the threads that map to it, so that
 * readers on many threads (every host I/O takes one for read) write no
 * line they share. A writer raises its flag, which holds new readers back,
 * and waits until the slots sum to zero; so exclusive access still gets in
 * under steady reads. Writers exclude each other, and readers wait out a
 * writer, on an env_rwsem. A read hold may be released on another thread
 * than the one that took it. */
#ifndef ZUQ_RWSEM_SPLIT_H
#define ZUQ_RWSEM_SPLIT_H

#include "zuq_env.h"

#define ZUQ_RWSEM_SPLIT_SLOTS 16

struct zuq_rwsem_split {
	struct {
		/* Takes minus releases on this slot, wrapping around: only the
		 * sum of all slots is a count. */
		uint64_t readers;
	} __attribute__((aligned(64))) slot[ZUQ_RWSEM_SPLIT_SLOTS];
	/* Read by every reader, written by writers only. */
	uint32_t writer __attribute__((aligned(64)));
	uint32_t drain_seq;      /* the futex word of a writer waiting for readers */
	uint32_t drain_sleepers; /* writers in or about to enter that wait */
	env_rwsem writers;
};

void zuq_rwsem_split_init(struct zuq_rwsem_split *s);

/* Nonzero while it is held or waited for. */
int zuq_rwsem_split_destroy(struct zuq_rwsem_split *s);

void zuq_rwsem_split_down_read(struct zuq_rwsem_split *s);

/* 0, or -ZUQ_ERR_NO_LOCK while a writer holds or takes it. */
int zuq_rwsem_split_down_read_trylock(struct zuq_rwsem_split *s);

void zuq_rwsem_split_up_read(struct zuq_rwsem_split *s);

void zuq_rwsem_split_down_write(struct zuq_rwsem_split *s);

/* 0, or -ZUQ_ERR_NO_LOCK with nothing held. */
int zuq_rwsem_split_down_write_trylock(struct zuq_rwsem_split *s);

void zuq_rwsem_split_up_write(struct zuq_rwsem_split *s);

/* Read holds; exact only while nobody takes or releases one. */
int zuq_rwsem_split_readers(struct zuq_rwsem_split *s);

#endif /* ZUQ_RWSEM_SPLIT_H */
