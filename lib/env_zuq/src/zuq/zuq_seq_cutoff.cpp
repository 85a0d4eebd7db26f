#include "zuq_seq_cutoff.h"

#include "zuq_queue_priv.h"

namespace
{

inline struct zuq_seq_cutoff_stream *_stream_of(struct zuq_rb_node *node)
{
	return container_of(node, struct zuq_seq_cutoff_stream, node);
}

/* By validity, then direction, then end position. */
int zuq_seq_cutoff_stream_cmp(struct zuq_rb_node *n1, struct zuq_rb_node *n2)
{
	struct zuq_seq_cutoff_stream *s1 = _stream_of(n1);
	struct zuq_seq_cutoff_stream *s2 = _stream_of(n2);

	if (s1->valid != s2->valid)
		return s1->valid < s2->valid ? -1 : 1;
	if (s1->rw != s2->rw)
		return s1->rw < s2->rw ? -1 : 1;
	if (s1->last != s2->last)
		return s1->last < s2->last ? -1 : 1;
	return 0;
}

/* Of the streams chained behind a tree node, the one that has seen the
 * most bytes. */
struct zuq_rb_node *zuq_seq_cutoff_stream_list_find(struct list_head *node_list)
{
	struct zuq_seq_cutoff_stream *max = NULL;
	struct zuq_rb_node *node;

	list_for_each_entry(node, node_list, list)
	{
		struct zuq_seq_cutoff_stream *s = _stream_of(node);

		if (!max || s->bytes > max->bytes)
			max = s;
	}

	return max ? &max->node : NULL;
}

void zuq_seq_cutoff_base_init(struct zuq_seq_cutoff *base, int nstreams)
{
	env_rwlock_init(&base->lock);
	zuq_rb_tree_init(&base->tree, zuq_seq_cutoff_stream_cmp, zuq_seq_cutoff_stream_list_find);
	INIT_LIST_HEAD(&base->lru);

	for (int i = 0; i < nstreams; i++) {
		struct zuq_seq_cutoff_stream *s = &base->streams[i];

		/* Distinct end positions keep the unused streams' keys apart. */
		s->last = 4096ULL * (uint64_t)i;
		s->bytes = 0;
		s->rw = 0;
		s->valid = 0;
		zuq_rb_tree_insert(&base->tree, &s->node);
		list_add_tail(&s->list, &base->lru);
	}
}

void zuq_seq_cutoff_base_deinit(struct zuq_seq_cutoff *base)
{
	env_rwlock_destroy(&base->lock);
}

} // namespace

int zuq_queue_seq_cutoff_init(struct zuq_queue *queue)
{
	struct zuq_seq_cutoff *seq_cutoff;

	seq_cutoff = (struct zuq_seq_cutoff *)env_vmalloc(
	        sizeof(*seq_cutoff) +
	        ZUQ_SEQ_CUTOFF_PERQUEUE_STREAMS * sizeof(struct zuq_seq_cutoff_stream));
	if (!seq_cutoff)
		return -ZUQ_ERR_NO_MEM;

	zuq_seq_cutoff_base_init(seq_cutoff, ZUQ_SEQ_CUTOFF_PERQUEUE_STREAMS);
	queue->seq_cutoff = seq_cutoff;

	return 0;
}

void zuq_queue_seq_cutoff_deinit(struct zuq_queue *queue)
{
	zuq_seq_cutoff_base_deinit(queue->seq_cutoff);
	env_vfree(queue->seq_cutoff);
	queue->seq_cutoff = NULL;
}
