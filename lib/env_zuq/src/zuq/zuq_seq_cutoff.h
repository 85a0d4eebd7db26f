/* Sequential cutoff: recent streams of host I/O per queue and per core, so
 * that long sequential streams can be sent past the cache. */
#ifndef ZUQ_SEQ_CUTOFF_H
#define ZUQ_SEQ_CUTOFF_H

#include "utils/utils_rbtree.h"
#include "zuq_env.h"
#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

/* Policy full: cutoff applies once free lines are at most the request's
 * lines plus this. */
#define SEQ_CUTOFF_FULL_MARGIN 512

struct zuq_queue;
struct zuq_request;

struct zuq_seq_cutoff_stream {
	uint64_t last;  /* where the stream's next request must start */
	uint64_t bytes; /* bytes seen */
	uint32_t rw : 1;
	uint32_t valid : 1;
	uint32_t req_count : 16;
	struct zuq_rb_node node;
	struct list_head list;
};

/* One table of a core or of a queue, allocated with its streams. */
struct zuq_seq_cutoff {
	env_rwlock lock;
	struct zuq_rb_tree tree; /* every stream, valid or not */
	struct list_head lru;    /* least recently used first */
	struct zuq_seq_cutoff_stream streams[];
};

/* 0 or -ZUQ_ERR_NO_MEM. */
int zuq_queue_seq_cutoff_init(struct zuq_queue *queue);
void zuq_queue_seq_cutoff_deinit(struct zuq_queue *queue);

/* The core's table; 0 or -ZUQ_ERR_NO_MEM. */
int zuq_core_seq_cutoff_init(zuq_core_t core);
void zuq_core_seq_cutoff_deinit(zuq_core_t core);

/* Whether the request continues a stream long enough to be sent past the
 * cache; sets seq_cutoff_core when that stream is in the core's table.
 * Takes the tables' locks: no metadata lock may be held. */
bool zuq_core_seq_cutoff_check(zuq_core_t core, struct zuq_request *req);

/* Records the request in the streams of its queue or of the core. */
void zuq_core_seq_cutoff_update(zuq_core_t core, struct zuq_request *req);

#endif /* ZUQ_SEQ_CUTOFF_H */
