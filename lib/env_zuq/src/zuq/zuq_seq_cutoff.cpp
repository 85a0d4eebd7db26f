/*
 * Tracks sequential runs of requests and decides when a run is long enough to go past the cache.
 * Streams live in fixed-size tables, one per queue and one per core, and each stream sits in both
 * a tree ordered by key and an LRU list, under the table's lock. The check tries the queue's
 * table, then the core's, and flags a core match in the request; the update reads that flag, so
 * the check has to come first. A stream normally starts in a queue and moves to the core once it
 * has enough bytes or requests.
 */
#include "zuq_seq_cutoff.h"

#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_lru.h"
#include "zuq_queue_priv.h"
#include "zuq_request.h"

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

	// Invalid streams sort before the valid ones, so a lookup, whose key counts as valid, passes
	// to their right and cannot match them.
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

// Puts each stream in the tree and the LRU, where it stays apart from removal and reinsertion
// under the lock. The LRU therefore has a first entry to recycle as long as nstreams is above
// zero.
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

// All use of the table must have ended, since its lock is destroyed before the memory is freed.
void zuq_queue_seq_cutoff_deinit(struct zuq_queue *queue)
{
	zuq_seq_cutoff_base_deinit(queue->seq_cutoff);
	env_vfree(queue->seq_cutoff);
	queue->seq_cutoff = NULL;
}

namespace
{

/* Policy full: only while the cache is nearly out of free lines. */
bool zuq_seq_cutoff_is_on(zuq_cache_t cache, struct zuq_request *req)
{
	if (!zuq_cache_is_device_attached(cache))
		return false;

	// Example: a request of 8 lines turns cutoff on at 520 free lines or fewer, and not at 521.
	return zuq_lru_num_free(cache) <= req->core_line_count + SEQ_CUTOFF_FULL_MARGIN;
}

/* The order of zuq_seq_cutoff_stream_cmp for a lookup key {valid 1, rw,
 * last} against a tree node's stream, without a probe stream to fill. */
inline int _zuq_seq_cutoff_key_cmp(uint64_t last, uint32_t rw, const struct zuq_rb_node *node)
{
	const struct zuq_seq_cutoff_stream *s =
	        container_of(node, const struct zuq_seq_cutoff_stream, node);

	const uint32_t s_rw = s->rw;

	// The order must stay in step with zuq_seq_cutoff_stream_cmp; if the two differ, the walk
	// turns the wrong way and misses streams that are in the tree.
	if (!s->valid)
		return 1;
	if (rw != s_rw)
		return rw < s_rw ? -1 : 1;
	if (last != s->last)
		return last < s->last ? -1 : 1;
	return 0;
}

/* The stream that ends at last. With next, also whether that stream may
 * take the key that ends at next in place (what zuq_rb_tree_can_update
 * answers), from the one walk: the search path's nearest ancestors on
 * either side bound the found node's place in the order, and its subtree
 * neighbours, where it has them, bound it closer. */
struct zuq_seq_cutoff_stream *_zuq_seq_cutoff_walk(struct zuq_seq_cutoff *base, uint64_t last,
                                                   int rw, const uint64_t *next, bool *can_update)
{
	// The stream keeps rw in one bit, so the key is cut to the same bit.
	const uint32_t key_rw = (uint32_t)rw & 1;
	struct zuq_rb_node *cur = base->tree.root;
	struct zuq_rb_node *lo = NULL, *hi = NULL, *bound;

	while (cur) {
		int c = _zuq_seq_cutoff_key_cmp(last, key_rw, cur);

		if (c == 0)
			break;
		if (c < 0) {
			hi = cur;
			cur = cur->left;
		} else {
			lo = cur;
			cur = cur->right;
		}
	}

	if (!cur)
		return NULL;
	if (!list_empty(&cur->list)) {
		/* Shares its key: never updated in place. */
		if (can_update)
			*can_update = false;
		// Several streams end here, so the tree's find callback picks the one with the most bytes.
		cur = base->tree.find(&cur->list);
		return cur ? _stream_of(cur) : NULL;
	}
	if (!next)
		return _stream_of(cur);

	if (*next == last) {
		*can_update = true;
	} else if (*next > last) {
		// Without a right child, the in-order successor is the last ancestor where the walk turned
		// left, which is hi. Example with ends 4096, 8192 and 16384 in one direction: 8192 can
		// become 12288 in place, as that is below 16384, but 16384 itself is an equal key and
		// needs a reinsertion.
		bound = cur->right ? zuq_rb_tree_successor(cur) : hi;
		*can_update = !bound || _zuq_seq_cutoff_key_cmp(*next, key_rw, bound) < 0;
	} else {
		// Reached when addr plus length wraps at 64 bits and the new end is lower than the old.
		bound = cur->left ? zuq_rb_tree_predecessor(cur) : lo;
		*can_update = !bound || _zuq_seq_cutoff_key_cmp(*next, key_rw, bound) > 0;
	}
	return _stream_of(cur);
}

struct zuq_seq_cutoff_stream *_zuq_seq_cutoff_find(struct zuq_seq_cutoff *base, uint64_t last,
                                                   int rw)
{
	return _zuq_seq_cutoff_walk(base, last, rw, NULL, NULL);
}

/* Whether a stream that the request continues has reached the threshold;
 * the stream, when there is one, goes to *out. */
bool zuq_core_seq_cutoff_base_check(struct zuq_seq_cutoff *base, uint64_t addr, uint32_t len,
                                    int rw, uint32_t threshold, struct zuq_seq_cutoff_stream **out)
{
	struct zuq_seq_cutoff_stream *stream = _zuq_seq_cutoff_find(base, addr, rw);

	if (!stream)
		return false;

	// Written only on a match, so a caller that presets it to NULL can tell no stream from one
	// below the threshold.
	if (out)
		*out = stream;

	// The current request counts too: with a threshold of 1048576, a stream of 1044480 bytes
	// reaches it on a 4096-byte request.
	return stream->bytes + len >= threshold;
}

// Advances the stream that ends at addr, or starts one if insert is set. The caller holds the
// table's write lock. NULL comes back only when nothing matched and insert is false.
struct zuq_seq_cutoff_stream *zuq_core_seq_cutoff_base_update(struct zuq_seq_cutoff *base,
                                                              uint64_t addr, uint32_t len, int rw,
                                                              bool insert)
{
	const uint64_t next = addr + len;
	bool can_update = false;
	// The walk compares against the old key, so it has to run before last is changed.
	struct zuq_seq_cutoff_stream *stream =
	        _zuq_seq_cutoff_walk(base, addr, rw, &next, &can_update);

	if (stream) {
		stream->last = addr + len;
		stream->bytes += len;
		stream->req_count++;
		if (!can_update) {
			// The new end reaches or passes a neighbour, or the key was shared, so the node needs
			// a new place in the tree.
			zuq_rb_tree_remove(&base->tree, &stream->node);
			zuq_rb_tree_insert(&base->tree, &stream->node);
		}
		list_move_tail(&stream->list, &base->lru);
		return stream;
	}

	if (!insert)
		return NULL;

	/* Recycle the least recently used stream, valid or not. */
	stream = list_first_entry(&base->lru, struct zuq_seq_cutoff_stream, list);
	// Taken out before its key is rewritten, because rw, last and valid decide its place in the
	// tree.
	zuq_rb_tree_remove(&base->tree, &stream->node);
	stream->rw = rw;
	stream->last = addr + len;
	stream->bytes = len;
	stream->req_count = 1;
	stream->valid = 1;
	zuq_rb_tree_insert(&base->tree, &stream->node);
	list_move_tail(&stream->list, &base->lru);

	return stream;
}

/* Moves a queue stream into the core's table. Both write locks held. */
void zuq_core_seq_cutoff_base_promote(struct zuq_seq_cutoff *core_base,
                                      struct zuq_seq_cutoff *queue_base,
                                      struct zuq_seq_cutoff_stream *s)
{
	struct zuq_seq_cutoff_stream *d;

	d = list_first_entry(&core_base->lru, struct zuq_seq_cutoff_stream, list);
	zuq_rb_tree_remove(&core_base->tree, &d->node);
	d->rw = s->rw;
	d->last = s->last;
	d->bytes = s->bytes;
	d->req_count = s->req_count;
	d->valid = 1;
	zuq_rb_tree_insert(&core_base->tree, &d->node);
	list_move_tail(&d->list, &core_base->lru);

	/* Invalid, so never found again, and the queue's next to recycle. */
	zuq_rb_tree_remove(&queue_base->tree, &s->node);
	s->valid = 0;
	zuq_rb_tree_insert(&queue_base->tree, &s->node);
	// Goes to the head, where the next insert looks first; at the tail, live streams would be
	// recycled before this unused one.
	list_move(&s->list, &queue_base->lru);
}

} // namespace

int zuq_core_seq_cutoff_init(zuq_core_t core)
{
	struct zuq_seq_cutoff *seq_cutoff;

	zuq_core_log(core, log_info, "Seqential cutoff init\n");

	seq_cutoff = (struct zuq_seq_cutoff *)env_vmalloc(
	        sizeof(*seq_cutoff) +
	        ZUQ_SEQ_CUTOFF_PERCORE_STREAMS * sizeof(struct zuq_seq_cutoff_stream));
	if (!seq_cutoff)
		return -ZUQ_ERR_NO_MEM;

	zuq_seq_cutoff_base_init(seq_cutoff, ZUQ_SEQ_CUTOFF_PERCORE_STREAMS);
	core->seq_cutoff = seq_cutoff;

	return 0;
}

void zuq_core_seq_cutoff_deinit(zuq_core_t core)
{
	zuq_seq_cutoff_base_deinit(core->seq_cutoff);
	env_vfree(core->seq_cutoff);
	core->seq_cutoff = NULL;
}

bool zuq_core_seq_cutoff_check(zuq_core_t core, struct zuq_request *req)
{
	zuq_seq_cutoff_policy policy = zuq_core_get_seq_cutoff_policy(core);
	uint32_t threshold = zuq_core_get_seq_cutoff_threshold(core);
	struct zuq_seq_cutoff *queue_base = req->io_queue->seq_cutoff;
	struct zuq_seq_cutoff *core_base = core->seq_cutoff;
	struct zuq_seq_cutoff_stream *stream = NULL;
	bool result;

	switch (policy) {
	case zuq_seq_cutoff_policy_always:
		break;
	case zuq_seq_cutoff_policy_full:
		if (zuq_seq_cutoff_is_on(req->cache, req))
			break;
		return false;
	case zuq_seq_cutoff_policy_never:
		return false;
	default:
		ENV_WARN(true, "Invalid sequential cutoff policy!");
		return false;
	}

	// A match in the queue's table is final, even below the threshold; the core's table is tried
	// only when there is none.
	env_rwlock_read_lock(&queue_base->lock);
	result = zuq_core_seq_cutoff_base_check(queue_base, req->byte_position, req->byte_length,
	                                        req->rw, threshold, &stream);
	env_rwlock_read_unlock(&queue_base->lock);
	if (stream)
		return result;

	env_rwlock_read_lock(&core_base->lock);
	result = zuq_core_seq_cutoff_base_check(core_base, req->byte_position, req->byte_length,
	                                        req->rw, threshold, &stream);
	env_rwlock_read_unlock(&core_base->lock);
	// Tells zuq_core_seq_cutoff_update to look in the core's table. It is set even when the result
	// is false, since the stream still has to advance there to reach the threshold.
	if (stream)
		req->seq_cutoff_core = true;

	return result;
}

void zuq_core_seq_cutoff_update(zuq_core_t core, struct zuq_request *req)
{
	struct zuq_seq_cutoff *queue_base = req->io_queue->seq_cutoff;
	struct zuq_seq_cutoff *core_base = core->seq_cutoff;
	struct zuq_seq_cutoff_stream *stream;
	uint32_t threshold, promotion_count;
	bool promote, promote_on_threshold;

	if (zuq_core_get_seq_cutoff_policy(core) == zuq_seq_cutoff_policy_never)
		return;

	threshold = zuq_core_get_seq_cutoff_threshold(core);
	promotion_count = zuq_core_get_seq_cutoff_promotion_count(core);
	promote_on_threshold = zuq_core_get_seq_cutoff_promote_on_threshold(core);
	// One request can qualify alone, by its length or because a promotion count of 1 is met at
	// once; it then goes straight to the core's table.
	promote = (req->byte_length >= threshold && promote_on_threshold) || promotion_count == 1;

	if (req->seq_cutoff_core || promote) {
		env_rwlock_write_lock(&core_base->lock);
		// With promote false this only advances an existing stream. If that stream was recycled
		// after the check, NULL comes back and the queue's table takes the request.
		stream = zuq_core_seq_cutoff_base_update(core_base, req->byte_position,
		                                         req->byte_length, req->rw, promote);
		env_rwlock_write_unlock(&core_base->lock);
		if (stream)
			return;
	}

	env_rwlock_write_lock(&queue_base->lock);
	stream = zuq_core_seq_cutoff_base_update(queue_base, req->byte_position, req->byte_length,
	                                         req->rw, true);
	// promote is still false here, as the core update would otherwise have returned a stream.
	// Example: with a promotion count of 8, the request that brings req_count to 8 promotes the
	// stream.
	if ((promote_on_threshold && stream->bytes >= threshold) ||
	    stream->req_count >= promotion_count)
		promote = true;
	env_rwlock_write_unlock(&queue_base->lock);

	if (!promote)
		return;

	// The core's lock is taken before the queue's; other code that holds both must keep this
	// order, or two threads could deadlock.
	env_rwlock_write_lock(&core_base->lock);
	env_rwlock_write_lock(&queue_base->lock);
	zuq_core_seq_cutoff_base_promote(core_base, queue_base, stream);
	env_rwlock_write_unlock(&queue_base->lock);
	env_rwlock_write_unlock(&core_base->lock);
}

void zuq_dbg_get_seq_cutoff_status(zuq_core_t core, struct zuq_dbg_seq_cutoff_status *status)
{
	struct zuq_seq_cutoff_stream *stream;
	struct zuq_seq_cutoff *base;
	uint32_t threshold;
	int i = 0;

	ENV_BUG_ON(!core);
	ENV_BUG_ON(!status);

	threshold = zuq_core_get_seq_cutoff_threshold(core);
	base = core->seq_cutoff;

	env_rwlock_read_lock(&base->lock);
	// Entries come out least recently used first, and unused streams appear with zero bytes, so
	// status needs room for each stream of the table.
	list_for_each_entry(stream, &base->lru, list)
	{
		status->streams[i].last = stream->last;
		status->streams[i].bytes = stream->bytes;
		status->streams[i].rw = stream->rw;
		status->streams[i].active = stream->bytes >= threshold;
		i++;
	}
	env_rwlock_read_unlock(&base->lock);
}
