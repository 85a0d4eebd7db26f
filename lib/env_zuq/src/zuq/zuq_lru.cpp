/* Partitions and their LRU lists. */
#include "zuq_lru.h"

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_status.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_generator.h"
#include "utils/utils_parallelize.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_queue_priv.h"

namespace
{

// Stands for "no line" in prev, next, head, tail and last_hot, so it can't be the number of a real
// line.
constexpr zuq_cache_line_t end_marker = ZUQ_LRU_END_MARKER;

inline struct zuq_lru_meta *_lru(zuq_cache_t cache, zuq_cache_line_t cline)
{
	return zuq_metadata_get_lru(cache, cline);
}

/* The hot flag changes only under the list's write lock, but a hit reads
 * it with no lock at all: a read lock would write the lock's word, which
 * every queue hitting lines of that list shares. */
inline bool _lru_is_hot(const struct zuq_lru_meta *node)
{
	return __atomic_load_n(&node->hot, __ATOMIC_RELAXED);
}

// A relaxed atomic store to pair with the unlocked load in _lru_is_hot. Writers are kept apart by
// the list's write lock, so no stronger order is needed.
inline void _lru_set_hot_flag(struct zuq_lru_meta *node, bool hot)
{
	__atomic_store_n(&node->hot, hot ? 1 : 0, __ATOMIC_RELAXED);
}

inline uint32_t _lru_idx(zuq_cache_line_t cline)
{
	return cline % ZUQ_NUM_LRU_LISTS;
}

inline bool _is_free(const struct zuq_part *part)
{
	return part->id == PARTITION_FREELIST;
}

// With track_hot false, nodes go in cold and balance_lru_list returns at once, so num_hot stays 0.
void _lru_list_clear(struct zuq_lru_list *list, bool track_hot)
{
	list->num_nodes = 0;
	list->head = end_marker;
	list->tail = end_marker;
	list->num_hot = 0;
	list->last_hot = end_marker;
	list->track_hot = track_hot;
}

/* Relinks the neighbours of node, and the list's ends, around it. */
void remove_update_ptrs(zuq_cache_t cache, struct zuq_lru_list *list, struct zuq_lru_meta *node)
{
	bool is_head = node->prev == end_marker;
	bool is_tail = node->next == end_marker;

	// The node's own links are left as they were, because remove_lru_list_nobalance still reads
	// node->prev after this.
	if (is_head && is_tail) {
		list->head = end_marker;
		list->tail = end_marker;
	} else if (is_head) {
		list->head = node->next;
		_lru(cache, node->next)->prev = end_marker;
	} else if (is_tail) {
		list->tail = node->prev;
		_lru(cache, node->prev)->next = end_marker;
	} else {
		_lru(cache, node->prev)->next = node->next;
		_lru(cache, node->next)->prev = node->prev;
	}
}

// Moves the border between the hot run at the head and the cold rest by at most one node. Adding,
// removing or moving one line shifts the counts by no more than that, so a larger change means
// that a balance was missed.
void balance_update_last_hot(zuq_cache_t cache, struct zuq_lru_list *list, int change)
{
	struct zuq_lru_meta *last;

	ENV_BUG_ON(change < -1 || change > 1);

	if (change == 1) {
		zuq_cache_line_t next_hot;

		// With no hot node yet, the hot run starts at the head. Otherwise it grows by the node
		// behind last_hot, which has to exist while fewer nodes are hot than the list holds.
		if (list->last_hot == end_marker) {
			next_hot = list->head;
		} else {
			next_hot = _lru(cache, list->last_hot)->next;
			ENV_BUG_ON(next_hot == end_marker);
		}
		_lru_set_hot_flag(_lru(cache, next_hot), true);
		list->last_hot = next_hot;
	} else if (change == -1) {
		ENV_BUG_ON(list->last_hot == end_marker);
		last = _lru(cache, list->last_hot);
		_lru_set_hot_flag(last, false);
		// Becomes end_marker when the head was the one hot node.
		list->last_hot = last->prev;
	}
}

/* ---- filling the free partition ---- */

struct zuq_lru_populate_context {
	zuq_cache_t cache;
	// Sum over all shards; the free partition's own count is set from it once, at the end.
	env_atomic curr_size;
	zuq_lru_populate_end_t cmpl;
	void *priv;
};

int zuq_lru_populate_handle(zuq_parallelize_t parallelize, void *priv, unsigned int shard_id,
                            unsigned int shards_cnt)
{
	auto *context = static_cast<struct zuq_lru_populate_context *>(priv);
	zuq_cache_t cache = context->cache;
	struct zuq_lru_list *list;
	struct zuq_generator_bisect_state generator;
	uint64_t entries = zuq_metadata_collision_table_entries(cache);
	uint32_t portion, offset, count = 0;

	(void)parallelize;
	ENV_BUG_ON(shards_cnt != ZUQ_NUM_LRU_LISTS);

	portion = static_cast<uint32_t>((entries + shards_cnt - 1) / shards_cnt);
	if (!portion)
		return 0;
	offset = static_cast<uint32_t>(uint64_t(shard_id) * portion / shards_cnt);
	zuq_generator_bisect_init(&generator, portion, offset);

	/* Every line of this shard has list index shard_id, and no other shard
	 * touches that list. */
	list = zuq_lru_get_list(&cache->free, shard_id, true);
	for (uint32_t i = 0; i < portion; i++) {
		// Kept in 64 bits because portion is rounded up: the result may lie past the table, so it
		// is compared with entries before it is narrowed to zuq_cache_line_t.
		uint64_t cline =
		        shard_id + uint64_t(shards_cnt) * zuq_generator_bisect_next(&generator);

		if (cline < entries) {
			zuq_metadata_set_partition_id(cache, static_cast<zuq_cache_line_t>(cline),
			                              PARTITION_FREELIST);
			add_lru_head_nobalance(cache, list, static_cast<zuq_cache_line_t>(cline));
			count++;
		}
		if ((i + 1) % 1000000 == 0)
			env_cond_resched();
	}

	// One add per shard, not one per line, keeps the shards from contending for the shared
	// counter.
	env_atomic_add(static_cast<int>(count), &context->curr_size);
	return 0;
}

void zuq_lru_populate_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	auto *context = static_cast<struct zuq_lru_populate_context *>(priv);
	zuq_lru_populate_end_t cmpl = context->cmpl;
	void *cmpl_priv = context->priv;

	// Done on error too; the sum then covers the shards that got to their end.
	env_atomic_set(&context->cache->free.runtime->curr_size,
	               env_atomic_read(&context->curr_size));
	/* The context lives in the job: nothing of it is read after this. */
	zuq_parallelize_destroy(parallelize);
	cmpl(cmpl_priv, error);
}

/* ---- the metadata actor ---- */

bool _is_cache_line_acting(zuq_cache_t cache, zuq_cache_line_t cline, zuq_core_id_t core_id,
                           uint64_t start_line, uint64_t end_line)
{
	zuq_core_id_t tmp_core_id;
	uint64_t core_line;

	zuq_metadata_get_core_info(cache, cline, &tmp_core_id, &core_line);

	// ZUQ_CORE_ID_INVALID as the wanted core means any core: every mapped line matches and the
	// line range is ignored.
	if (core_id == ZUQ_CORE_ID_INVALID)
		return tmp_core_id != ZUQ_CORE_ID_INVALID;

	// Both ends of the range are included.
	return tmp_core_id == core_id && core_line >= start_line && core_line <= end_line;
}

/* Calls actor unless the line is in use; whether it was called. */
bool _zuq_metadata_act(zuq_cache_t cache, zuq_cache_line_t cline, zuq_metadata_actor_t actor)
{
	// A line in use is left alone and reported, which zuq_metadata_actor turns into
	// -ZUQ_ERR_AGAIN.
	if (zuq_cache_line_is_used(zuq_cache_line_concurrency(cache), cline))
		return false;
	actor(cache, cline);
	return true;
}

} // namespace

/* ---- list primitives ---- */

void add_lru_head_nobalance(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline)
{
	struct zuq_lru_meta *node;

	ENV_BUG_ON(cline == end_marker);
	node = _lru(cache, cline);

	// The first node goes in cold and last_hot stays end_marker; balance_lru_list makes it hot if
	// the target asks for that.
	if (list->num_nodes == 0) {
		_lru_set_hot_flag(node, false);
		list->head = cline;
		list->tail = cline;
		node->prev = end_marker;
		node->next = end_marker;
		list->num_nodes = 1;
		return;
	}

	ENV_BUG_ON(list->head == end_marker);
	struct zuq_lru_meta *old_head = _lru(cache, list->head);

	node->next = list->head;
	node->prev = end_marker;
	old_head->prev = cline;

	/* One store: a hit looking without the lock sees no passing value. */
	_lru_set_hot_flag(node, list->track_hot);
	if (list->track_hot) {
		// Hot nodes form one run from the head, so a cold old head means there were none: the new
		// node is then both the first and the last hot one.
		if (!old_head->hot)
			list->last_hot = cline;
		list->num_hot++;
	}

	list->head = cline;
	list->num_nodes++;
}

void add_lru_head(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline)
{
	add_lru_head_nobalance(cache, list, cline);
	balance_lru_list(cache, list);
}

// Unlinks cline and leaves its node unlinked and cold. The number of hot nodes may be one off its
// target until balance_lru_list runs, so a caller on a tracked list has to balance afterwards.
void remove_lru_list_nobalance(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline)
{
	struct zuq_lru_meta *node;

	ENV_BUG_ON(cline == end_marker);
	node = _lru(cache, cline);
	// The list's ends and the node's links have to agree. A mismatch means that cline is not on
	// this list, or that the links are damaged.
	ENV_BUG_ON((list->head == cline) != (node->prev == end_marker));
	ENV_BUG_ON((list->tail == cline) != (node->next == end_marker));

	remove_update_ptrs(cache, list, node);

	// The node in front now ends the hot run. If there is none, this stores end_marker, which
	// means no hot node.
	if (list->last_hot == cline)
		list->last_hot = node->prev;

	list->num_nodes--;
	if (node->hot)
		list->num_hot--;

	node->prev = end_marker;
	node->next = end_marker;
	_lru_set_hot_flag(node, false);
}

// Brings the hot count back to num_nodes / ZUQ_LRU_HOT_RATIO, rounded down. Suppose the ratio is
// 2. Taking a hot node from 5 nodes with 2 hot leaves 4 with 1 hot: target 2, change +1, and the
// node behind last_hot turns hot. Adding to 4 nodes with 2 hot gives 5 with 3 hot: target 2,
// change -1, and the last hot node cools.
void balance_lru_list(zuq_cache_t cache, struct zuq_lru_list *list)
{
	uint32_t target;
	int change;

	if (!list->track_hot)
		return;

	target = list->num_nodes / ZUQ_LRU_HOT_RATIO;
	change = static_cast<int>(target) - static_cast<int>(list->num_hot);
	list->num_hot = target;
	balance_update_last_hot(cache, list, change);
}

void zuq_lru_remove_locked(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline)
{
	remove_lru_list_nobalance(cache, list, cline);
	balance_lru_list(cache, list);
}

// Takes the line out and puts it back at the head of the same list, balancing once at the end. The
// node count is the same as before, so a balance between the two steps could move the border for
// nothing.
void zuq_lru_set_hot(zuq_cache_t cache, struct zuq_lru_list *list, zuq_cache_line_t cline)
{
	remove_lru_list_nobalance(cache, list, cline);
	add_lru_head_nobalance(cache, list, cline);
	balance_lru_list(cache, list);
}

// Both lists are balanced, since the node count of each changes. The caller holds the LRU write
// lock that covers them.
void zuq_lru_move(zuq_cache_t cache, zuq_cache_line_t cline, struct zuq_lru_list *src_list,
                  struct zuq_lru_list *dst_list)
{
	zuq_lru_remove_locked(cache, src_list, cline);
	add_lru_head(cache, dst_list, cline);
}

// Needs the LRU write lock of cline. The list, the partition id and both size counters change
// together, so that lru_get_cline_list and zuq_lru_num_free agree with where the line really is.
void zuq_lru_repart_locked(zuq_cache_t cache, zuq_cache_line_t cline, struct zuq_part *src_part,
                           struct zuq_part *dst_part)
{
	bool clean = !metadata_test_dirty(cache, cline);
	uint32_t lru_idx = _lru_idx(cline);

	zuq_lru_move(cache, cline, zuq_lru_get_list(src_part, lru_idx, clean),
	             zuq_lru_get_list(dst_part, lru_idx, clean));
	zuq_metadata_set_partition_id(cache, cline, dst_part->id);
	env_atomic_dec(&src_part->runtime->curr_size);
	env_atomic_inc(&dst_part->runtime->curr_size);
}

// Goes by the line's current partition id and dirty bits, so these must match the list the line is
// on, or is about to join. Not for free lines, which have no entry in user_parts.
struct zuq_lru_list *lru_get_cline_list(zuq_cache_t cache, zuq_cache_line_t cline)
{
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, cline);

	ENV_BUG_ON(part_id > ZUQ_IO_CLASS_INVALID);
	return zuq_lru_get_list(&cache->user_parts[part_id].part, _lru_idx(cline),
	                        !metadata_test_dirty(cache, cline));
}

/* ---- set-up ---- */

void zuq_lru_init(zuq_cache_t cache, struct zuq_part *part)
{
	(void)cache;
	for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++) {
		// The dirty lists of the free partition are left alone, as zuq_lru_get_list does not hand
		// them out.
		if (_is_free(part)) {
			_lru_list_clear(&part->runtime->lru[i].clean, false);
		} else {
			_lru_list_clear(&part->runtime->lru[i].clean, true);
			_lru_list_clear(&part->runtime->lru[i].dirty, true);
		}
	}
	env_atomic_set(&part->runtime->curr_size, 0);
}

// Gives the node the same state that removal leaves behind: no neighbours and cold.
void zuq_lru_init_cline(zuq_cache_t cache, zuq_cache_line_t cline)
{
	struct zuq_lru_meta *node = _lru(cache, cline);

	node->prev = end_marker;
	node->next = end_marker;
	_lru_set_hot_flag(node, false);
}

// Partition id and dirty bits have to be set before the call, because they select the list. The
// partition's curr_size is not changed here.
void zuq_lru_add(zuq_cache_t cache, zuq_cache_line_t cline)
{
	add_lru_head(cache, lru_get_cline_list(cache, cline), cline);
}

// No balance is needed, since free lists don't track hot nodes. Here too curr_size is left to the
// caller.
void zuq_lru_add_free(zuq_cache_t cache, zuq_cache_line_t cline)
{
	add_lru_head_nobalance(cache, zuq_lru_get_list(&cache->free, _lru_idx(cline), true), cline);
}

// Reports through cmpl: called right here when the job can't be created, otherwise by
// zuq_lru_populate_finish.
void zuq_lru_populate(zuq_cache_t cache, zuq_lru_populate_end_t cmpl, void *priv)
{
	struct zuq_lru_populate_context *context;
	zuq_parallelize_t parallelize;
	int result;

	result = zuq_parallelize_create(&parallelize, cache, ZUQ_NUM_LRU_LISTS, sizeof(*context),
	                                zuq_lru_populate_handle, zuq_lru_populate_finish);
	if (result) {
		cmpl(priv, result);
		return;
	}

	context = static_cast<struct zuq_lru_populate_context *>(
	        zuq_parallelize_get_priv(parallelize));
	// Filled in before the run, because the shards read it. Once the job runs, it may finish and
	// be destroyed together with this context.
	context->cache = cache;
	env_atomic_set(&context->curr_size, 0);
	context->cmpl = cmpl;
	context->priv = priv;

	zuq_parallelize_run(parallelize);
}

/* ---- run time ---- */

struct zuq_lru_list *zuq_lru_get_list(struct zuq_part *part, uint32_t lru_idx, bool clean)
{
	ENV_BUG_ON(lru_idx >= ZUQ_NUM_LRU_LISTS);
	// A free line has a single list per index, so a request for its dirty list gives the clean one
	// as well.
	return (_is_free(part) || clean) ? &part->runtime->lru[lru_idx].clean
	                                 : &part->runtime->lru[lru_idx].dirty;
}

void zuq_lru_repart(zuq_cache_t cache, zuq_cache_line_t cline, struct zuq_part *src_part,
                    struct zuq_part *dst_part)
{
	ZUQ_METADATA_LRU_WR_LOCK(cline);
	zuq_lru_repart_locked(cache, cline, src_part, dst_part);
	ZUQ_METADATA_LRU_WR_UNLOCK(cline);
}

// Sends a line back to the free partition. Its mapping to a core line is not touched here and has
// to be dropped separately.
void zuq_lru_rm_cline(zuq_cache_t cache, zuq_cache_line_t cline)
{
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, cline);

	/* Already free (a second invalidation of the same line): the free
	 * partition has no slot in the user-partition array. */
	if (part_id == PARTITION_FREELIST)
		return;
	ENV_BUG_ON(part_id >= ZUQ_USER_IO_CLASS_MAX);

	zuq_lru_repart(cache, cline, &cache->user_parts[part_id].part, &cache->free);
}

// Names both lists outright and doesn't ask for the dirty bit, so it makes no difference whether
// the caller has changed that bit yet. part must be the line's own partition, whose size stays the
// same.
void zuq_lru_clean_cline(zuq_cache_t cache, struct zuq_part *part, zuq_cache_line_t cline)
{
	uint32_t lru_idx = _lru_idx(cline);

	ZUQ_METADATA_LRU_WR_LOCK(cline);
	zuq_lru_move(cache, cline, zuq_lru_get_list(part, lru_idx, false),
	             zuq_lru_get_list(part, lru_idx, true));
	ZUQ_METADATA_LRU_WR_UNLOCK(cline);
}

// The mirror of zuq_lru_clean_cline. On the dirty list the line is out of reach of eviction, which
// walks clean lists.
void zuq_lru_dirty_cline(zuq_cache_t cache, struct zuq_part *part, zuq_cache_line_t cline)
{
	uint32_t lru_idx = _lru_idx(cline);

	ZUQ_METADATA_LRU_WR_LOCK(cline);
	zuq_lru_move(cache, cline, zuq_lru_get_list(part, lru_idx, true),
	             zuq_lru_get_list(part, lru_idx, false));
	ZUQ_METADATA_LRU_WR_UNLOCK(cline);
}

void zuq_lru_hot_cline(zuq_cache_t cache, zuq_cache_line_t cline)
{
	struct zuq_lru_meta *node = _lru(cache, cline);
	struct zuq_lru_list *list;

	// Spares repeated hits the write lock. The flag may change right after the read; at worst the
	// line moves to the head once more, or misses one promotion.
	if (_lru_is_hot(node))
		return;

	/* The line's partition and dirty bits change only under its hash
	 * bucket held for writing, which the caller holds for reading: the
	 * list found here is the one the line is on. */
	ZUQ_METADATA_LRU_WR_LOCK(cline);
	list = lru_get_cline_list(cache, cline);
	ENV_BUG_ON(node->next == end_marker && list->tail != cline);
	ENV_BUG_ON(node->prev == end_marker && list->head != cline);
	zuq_lru_set_hot(cache, list, cline);
	ZUQ_METADATA_LRU_WR_UNLOCK(cline);
}

// Drops the mapping of cline and takes it out of the counters of core_id and part_id. Both ids are
// passed in, because the line's stored partition id may already be a new one.
void zuq_lru_invalidate(zuq_cache_t cache, zuq_cache_line_t cline, zuq_core_id_t core_id,
                        zuq_part_id_t part_id)
{
	struct zuq_core_meta_runtime *runtime;
	bool is_valid, went_invalid;

	ENV_BUG_ON(core_id >= ZUQ_CORE_MAX);
	ENV_BUG_ON(part_id >= ZUQ_CONFIG_MAX_IO_CLASSES);

	zuq_metadata_start_collision_shared_access(cache, cline);
	went_invalid =
	        metadata_clear_valid_sec_changed(cache, cline, 0, _zuq_line_end(cache), &is_valid);
	zuq_metadata_remove_from_collision(cache, cline, part_id);
	zuq_metadata_end_collision_shared_access(cache, cline);

	/* A line that lost its last valid sector while others waited for it
	 * stayed mapped and was uncounted then: count it out only once. */
	if (!went_invalid)
		return;
	runtime = cache->core[core_id].runtime_meta;
	env_atomic_dec(&runtime->cached_clines);
	env_atomic_dec(&runtime->part_counters[part_id].cached_clines);
}

// Reads the count that zuq_lru_populate sets and repartitioning updates. No lock is taken, so the
// value may be outdated as soon as it is returned.
uint32_t zuq_lru_num_free(zuq_cache_t cache)
{
	return static_cast<uint32_t>(env_atomic_read(&cache->free.runtime->curr_size));
}

// Offers lines that match the core and the range to actor. One that is in use makes the result
// -ZUQ_ERR_AGAIN, but doesn't stop the walk.
int zuq_metadata_actor(zuq_cache_t cache, zuq_part_id_t part_id, zuq_core_id_t core_id,
                       uint64_t start_byte, uint64_t end_byte, zuq_metadata_actor_t actor)
{
	uint64_t start_line = zuq_bytes_2_lines(cache, start_byte);
	uint64_t end_line = zuq_bytes_2_lines(cache, end_byte);
	uint64_t acted = 0;
	int result = 0;

	// Without a partition the whole table is scanned by line number, so it doesn't matter which
	// list a line is on.
	if (part_id == PARTITION_UNSPECIFIED) {
		zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);

		for (zuq_cache_line_t cline = 0; cline < entries; cline++) {
			if (_is_cache_line_acting(cache, cline, core_id, start_line, end_line) &&
			    !_zuq_metadata_act(cache, cline, actor))
				result = -ZUQ_ERR_AGAIN;
			if ((cline + 1) % 1000000 == 0)
				env_cond_resched();
		}
		return result;
	}

	ENV_BUG_ON(part_id == PARTITION_FREELIST);
	ENV_BUG_ON(part_id >= ZUQ_USER_IO_CLASS_MAX);

	struct zuq_part *part = &cache->user_parts[part_id].part;

	for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++) {
		struct zuq_lru_list *lists[] = {zuq_lru_get_list(part, i, false),
		                                zuq_lru_get_list(part, i, true)};

		for (struct zuq_lru_list *list : lists) {
			zuq_cache_line_t cline = list->tail;

			while (cline != end_marker) {
				if (!_is_cache_line_acting(cache, cline, core_id, start_line,
				                           end_line)) {
					cline = _lru(cache, cline)->prev;
					continue;
				}
				if (!_zuq_metadata_act(cache, cline, actor))
					result = -ZUQ_ERR_AGAIN;
				cline = _lru(cache, cline)->prev;
				if (++acted % 1000000 == 0)
					env_cond_resched();
			}
		}
	}

	return result;
}

/* ---- victim iterators, eviction and LRU cleaning ---- */

namespace
{

/* Whether the request holds the bucket of (core_id, core_line) already. */
typedef bool (*_lru_hash_locked_pfn)(struct zuq_request *req, zuq_core_id_t core_id,
                                     uint64_t core_line);

/* Walks the 32 lists of one partition, one line per list per turn. */
struct zuq_lru_iter {
	/* Where the cleaning walk of each list goes on. */
	zuq_cache_line_t curr_cline[ZUQ_NUM_LRU_LISTS];
	zuq_cache_t cache;
	struct zuq_alock *c;
	struct zuq_part *part;
	/* Bit 31: lru_idx; bit k: lru_idx + k + 1 (mod 32); set while the
	 * list may still give a line. */
	uint64_t next_avail_lru;
	// Number of bits set in next_avail_lru; the walk is over at 0.
	uint32_t num_avail_lrus;
	uint32_t lru_idx;
	_lru_hash_locked_pfn hash_locked;
	struct zuq_request *req;
	// Selects the lists to walk: clean ones for eviction, dirty ones for cleaning.
	bool clean;
};

/* The next list that may still give a line. */
uint32_t _lru_next_lru(struct zuq_lru_iter *iter)
{
	// The lowest set bit gives the distance to the nearest list still available, and the rotation
	// brings its bit to bit 31. For start_lru 5 the walk begins at lru_idx 4 with 32 bits set:
	// increment 1, index 5. If list 5 is then crossed off, the mask is 0x7fffffff; the next step
	// goes to 6 and makes it 0xbfffffff, where bit 30 stands for list 5, to be skipped in the next
	// round.
	const unsigned increment = __builtin_ffsll(iter->next_avail_lru);

	iter->next_avail_lru = zuq_rotate_right(iter->next_avail_lru, increment, ZUQ_NUM_LRU_LISTS);
	iter->lru_idx = (iter->lru_idx + increment) % ZUQ_NUM_LRU_LISTS;
	return iter->lru_idx;
}

// Looks at the current list's bit. It is clear after a step only if the whole mask is 0: the
// increment is then 0 and the walk stays where it was.
bool _lru_lru_is_empty(struct zuq_lru_iter *iter)
{
	return !(iter->next_avail_lru & (1ULL << (ZUQ_NUM_LRU_LISTS - 1)));
}

// To be called once per list: a second call would lower num_avail_lrus again, and the walk would
// end early or the count would wrap below zero.
void _lru_lru_set_empty(struct zuq_lru_iter *iter)
{
	iter->next_avail_lru &= ~(1ULL << (ZUQ_NUM_LRU_LISTS - 1));
	iter->num_avail_lrus--;
}

bool _lru_lru_all_empty(struct zuq_lru_iter *iter)
{
	return iter->num_avail_lrus == 0;
}

void lru_iter_init(struct zuq_lru_iter *iter, zuq_cache_t cache, struct zuq_part *part,
                   uint32_t start_lru, bool clean, _lru_hash_locked_pfn hash_locked,
                   struct zuq_request *req)
{
	/* The first step lands on start_lru. */
	iter->lru_idx = (start_lru + ZUQ_NUM_LRU_LISTS - 1) % ZUQ_NUM_LRU_LISTS;
	iter->num_avail_lrus = ZUQ_NUM_LRU_LISTS;
	// The constant has to be 64 bits wide, since shifting a 32-bit value by 32 is undefined.
	iter->next_avail_lru = (1ULL << ZUQ_NUM_LRU_LISTS) - 1;
	/* Only the cleaning walk continues where it was, under every LRU
	 * lock; eviction starts at the tail each time. */
	for (uint32_t i = 0; i < ZUQ_NUM_LRU_LISTS; i++)
		iter->curr_cline[i] = clean ? end_marker : zuq_lru_get_list(part, i, clean)->tail;
	iter->cache = cache;
	iter->c = zuq_cache_line_concurrency(cache);
	iter->part = part;
	iter->hash_locked = hash_locked;
	iter->req = req;
	iter->clean = clean;
}

// Walks clean lists, whose lines can be dropped without writing anything back.
void lru_iter_eviction_init(struct zuq_lru_iter *iter, zuq_cache_t cache, struct zuq_part *part,
                            uint32_t start_lru, struct zuq_request *req)
{
	lru_iter_init(iter, cache, part, start_lru, true, zuq_req_hash_in_range, req);
}

// Walks dirty lists. There is no request behind this walk and the lines keep their mapping, so it
// needs no bucket test.
void lru_iter_cleaning_init(struct zuq_lru_iter *iter, zuq_cache_t cache, struct zuq_part *part,
                            uint32_t start_lru)
{
	lru_iter_init(iter, cache, part, start_lru, false, NULL, NULL);
}

/* The start list of the next walk on the queue: successive walks start at
 * successive lists. */
uint32_t _lru_start_idx(zuq_queue_t queue)
{
	return zuq_queue_next_lru_idx(queue) % ZUQ_NUM_LRU_LISTS;
}

bool _lru_trylock_hash(struct zuq_lru_iter *iter, zuq_core_id_t core_id, uint64_t core_line)
{
	// A bucket the request holds counts as locked. Trying it again would fail on the request's own
	// hold, and the lines in that bucket could not be evicted.
	if (iter->hash_locked && iter->hash_locked(iter->req, core_id, core_line))
		return true;
	return zuq_hb_cline_naked_trylock_wr(&iter->cache->metadata.lock, core_id, core_line);
}

void _lru_unlock_hash(struct zuq_lru_iter *iter, zuq_core_id_t core_id, uint64_t core_line)
{
	// Has to give the same answer as in _lru_trylock_hash, otherwise a bucket the request still
	// needs would be released, or one taken there would stay locked.
	if (iter->hash_locked && iter->hash_locked(iter->req, core_id, core_line))
		return;
	zuq_hb_cline_naked_unlock_wr(&iter->cache->metadata.lock, core_id, core_line);
}

/* Whether cline can be evicted without waiting; if so it is returned
 * write-locked with the bucket of what it holds write-locked too (or covered
 * by the request's own). */
bool _lru_iter_evition_lock(struct zuq_lru_iter *iter, zuq_cache_line_t cline,
                            zuq_core_id_t *core_id, uint64_t *core_line)
{
	struct zuq_request *req = iter->req;

	// Locks are only tried here, because the LRU lock is held, while zuq_lru_hot_cline takes that
	// lock with a bucket held: waiting in the opposite order could deadlock. The line comes first,
	// so that no other request evicts it while its mapping is read.
	if (!zuq_cache_line_try_lock_wr(iter->c, cline))
		return false;

	zuq_metadata_get_core_info(iter->cache, cline, core_id, core_line);

	/* A request never evicts its own target lines. */
	if (*core_id == zuq_core_get_id(req->core) && *core_line >= req->core_line_first &&
	    *core_line <= req->core_line_last) {
		zuq_cache_line_unlock_wr(iter->c, cline);
		return false;
	}

	if (!_lru_trylock_hash(iter, *core_id, *core_line)) {
		zuq_cache_line_unlock_wr(iter->c, cline);
		return false;
	}

	// Someone is queued for the line as it is mapped now, and would wake up to other contents if
	// it were evicted.
	if (zuq_cache_line_are_waiters(iter->c, cline)) {
		_lru_unlock_hash(iter, *core_id, *core_line);
		zuq_cache_line_unlock_wr(iter->c, cline);
		return false;
	}

	return true;
}

/* The next victim of the walked user partition, moved to the head of
 * dst_part's list; end_marker when no list can give one. */
zuq_cache_line_t lru_iter_eviction_next(struct zuq_lru_iter *iter, struct zuq_part *dst_part,
                                        zuq_core_id_t *core_id, uint64_t *core_line)
{
	zuq_cache_t cache = iter->cache;
	struct zuq_part *part = iter->part;
	zuq_cache_line_t cline;

	do {
		const uint32_t curr_lru = _lru_next_lru(iter);
		struct zuq_lru_list *list;

		zuq_metadata_lru_wr_lock(&cache->metadata.lock, curr_lru);

		/* From the tail each time: a line taken has left the tail
		 * region, and those refused before may be free now. */
		list = zuq_lru_get_list(part, curr_lru, iter->clean);
		cline = list->tail;
		while (cline != end_marker &&
		       !_lru_iter_evition_lock(iter, cline, core_id, core_line))
			cline = zuq_metadata_get_lru(cache, cline)->prev;

		if (cline != end_marker) {
			// When a partition evicts from itself, the line just moves to the head, away from the
			// tail where the next walk begins; partition id and sizes stay as they are.
			if (dst_part != part)
				zuq_lru_repart_locked(cache, cline, part, dst_part);
			else
				zuq_lru_set_hot(cache, list, cline);
		}

		// The LRU lock can go now, because the victim is held by its own lock and by its bucket.
		zuq_metadata_lru_wr_unlock(&cache->metadata.lock, curr_lru);

		// The whole list was walked without a victim, so this iterator skips it from now on, even
		// if one of its lines is unlocked meanwhile.
		if (cline == end_marker && !_lru_lru_is_empty(iter))
			_lru_lru_set_empty(iter);
	} while (cline == end_marker && !_lru_lru_all_empty(iter));

	return cline;
}

/* The next line of the free partition, moved to the head of dst_part's
 * clean list; end_marker when every free line is locked or none is left. */
zuq_cache_line_t lru_iter_free_next(struct zuq_lru_iter *iter, struct zuq_part *dst_part)
{
	zuq_cache_t cache = iter->cache;
	struct zuq_part *free_part = &cache->free;
	zuq_cache_line_t cline;

	ENV_BUG_ON(dst_part == free_part);

	do {
		const uint32_t curr_lru = _lru_next_lru(iter);
		struct zuq_lru_list *list;

		zuq_metadata_lru_wr_lock(&cache->metadata.lock, curr_lru);

		list = zuq_lru_get_list(free_part, curr_lru, true);
		cline = list->tail;
		// Just the line lock is tried: a free line holds no core line, so there is no bucket to
		// lock.
		while (cline != end_marker && !zuq_cache_line_try_lock_wr(iter->c, cline))
			cline = zuq_metadata_get_lru(cache, cline)->prev;

		if (cline != end_marker)
			zuq_lru_repart_locked(cache, cline, free_part, dst_part);

		zuq_metadata_lru_wr_unlock(&cache->metadata.lock, curr_lru);

		if (cline == end_marker && !_lru_lru_is_empty(iter))
			_lru_lru_set_empty(iter);
	} while (cline == end_marker && !_lru_lru_all_empty(iter));

	return cline;
}

/* The next dirty line that can be read-locked at once, left on its list;
 * the caller holds every LRU lock. */
zuq_cache_line_t lru_iter_cleaning_next(struct zuq_lru_iter *iter)
{
	zuq_cache_line_t cline;

	do {
		const uint32_t curr_lru = _lru_next_lru(iter);

		cline = iter->curr_cline[curr_lru];
		// A read lock is enough, as cleaning reads the data in order to write it back. Lines that
		// can't be locked at once are passed over in this run.
		while (cline != end_marker && !zuq_cache_line_try_lock_rd(iter->c, cline))
			cline = zuq_metadata_get_lru(iter->cache, cline)->prev;

		if (cline != end_marker) {
			// Moved on before the line is handed out: read locks can be shared, so starting at the
			// same line again could return it twice.
			iter->curr_cline[curr_lru] = zuq_metadata_get_lru(iter->cache, cline)->prev;
		} else if (!_lru_lru_is_empty(iter)) {
			_lru_lru_set_empty(iter);
		}
	} while (cline == end_marker && !_lru_lru_all_empty(iter));

	return cline;
}

int zuq_lru_clean_get(zuq_cache_t cache, void *getter_context, uint32_t idx, zuq_cache_line_t *line)
{
	(void)cache;
	auto *ctx = static_cast<struct zuq_part_cleaning_ctx *>(getter_context);

	// An empty slot: there is no line to clean at this index.
	if (ctx->cline[idx] == end_marker)
		return -1;

	*line = ctx->cline[idx];
	return 0;
}

void zuq_lru_clean_end(void *private_data, int error)
{
	(void)error;
	auto *ctx = static_cast<struct zuq_part_cleaning_ctx *>(private_data);
	struct zuq_alock *c = zuq_cache_line_concurrency(ctx->cache);

	// Goes through all slots whatever the error, because each filled one holds a read lock taken
	// during zuq_lru_clean.
	for (uint32_t i = 0; i < ZUQ_EVICTION_CLEAN_SIZE; i++) {
		if (ctx->cline[i] != end_marker)
			zuq_cache_line_unlock_rd(c, ctx->cline[i]);
	}

	// Comes last, since dropping the count lets the next run on this partition overwrite
	// ctx->cline.
	zuq_refcnt_dec(&ctx->counter);
}

} // namespace

// Gives up to count misses of the request a line from src_part and returns how many it served,
// possibly fewer. Lines already taken then stay mapped in the request and write-locked, so the
// caller has to go on from there.
uint32_t zuq_lru_req_clines(struct zuq_request *req, struct zuq_part *src_part, uint32_t count)
{
	zuq_cache_t cache = req->cache;
	struct zuq_alock *c = zuq_cache_line_concurrency(cache);
	const bool from_free = src_part->id == PARTITION_FREELIST;
	struct zuq_part *dst_part;
	struct zuq_lru_iter iter;
	uint32_t req_idx = 0;
	uint32_t taken = 0;

	if (count == 0)
		return 0;

	// Makes sure that there is a miss for each line to be taken; the search in the loop relies on
	// it.
	if (unlikely(zuq_engine_unmapped_count(req) < count)) {
		zuq_cache_log(cache, log_err,
		              "Not enough space inrequest: unmapped %u, requested %u",
		              zuq_engine_unmapped_count(req), count);
		ENV_BUG();
	}
	ENV_BUG_ON(req->part_id == PARTITION_FREELIST);

	dst_part = &cache->user_parts[req->part_id].part;
	// Set up for the free partition as well: lru_iter_free_next uses its rotation over the lists
	// and its line locks, not the bucket test.
	lru_iter_eviction_init(&iter, cache, src_part, _lru_start_idx(req->io_queue), req);

	while (taken < count) {
		// Set by the eviction walk alone; a free line has no mapping to report.
		zuq_core_id_t core_id = ZUQ_CORE_MAX;
		uint64_t core_line = 0;
		zuq_cache_line_t cline;

		if (from_free)
			cline = lru_iter_free_next(&iter, dst_part);
		else
			cline = lru_iter_eviction_next(&iter, dst_part, &core_id, &core_line);
		if (cline == end_marker)
			break;

		/* Only clean lists are walked: a dirty line here would lose its
		 * data. */
		ENV_BUG_ON(metadata_test_dirty(cache, cline));

		// Finds the next miss, stopping at the last entry so that the index stays inside the map.
		// For hit, miss, hit, miss and count 2 it serves entries 1 and 3, and req_idx ends at 4
		// with taken at 2.
		while (req_idx + 1 < req->core_line_count &&
		       req->map[req_idx].status != LOOKUP_MISS)
			req_idx++;
		ENV_BUG_ON(req->map[req_idx].status != LOOKUP_MISS);

		if (!from_free) {
			// The old mapping goes before the bucket is released, so that a lookup under the
			// bucket lock can't find the line in between. The counters to lower are those of
			// src_part, which held the line until now.
			zuq_lru_invalidate(cache, cline, core_id, src_part->id);
			_lru_unlock_hash(&iter, core_id, core_line);
		}

		zuq_map_cache_line(req, req_idx, cline);
		req->map[req_idx].status = LOOKUP_REMAPPED;
		zuq_engine_patch_req_info(cache, req, req_idx);
		// The walk locked the line directly, so the request's own lock record has to be told about
		// it.
		zuq_alock_mark_index_locked(c, req, req_idx, true);
		req->alock_rw = ZUQ_WRITE;

		req_idx++;
		taken++;
		// The map must not run out before count lines are placed.
		ENV_BUG_ON(req_idx == req->core_line_count && taken != count);
	}

	return taken;
}

// Picks dirty lines from the cold end of the partition's lists, read-locks them and hands them to
// the cleaner. From then on zuq_lru_clean_end answers for the locks and for ctx.
void zuq_lru_clean(zuq_cache_t cache, struct zuq_user_part *user_part, zuq_queue_t io_queue,
                   uint32_t count)
{
	struct zuq_part_cleaning_ctx *ctx = &user_part->cleaning;
	struct zuq_cleaner_attribs attribs = {};
	struct zuq_lru_iter iter;
	unsigned lock_idx;
	uint32_t start;
	uint32_t i;
	int cnt;

	attribs.lock_cacheline = false; /* read-locked here */
	attribs.lock_metadata = true;
	attribs.do_sort = true;
	// ctx->cline has ZUQ_EVICTION_CLEAN_SIZE slots, so the cleaner must not ask the getter for
	// more.
	attribs.count = ZUQ_MIN(count, ZUQ_EVICTION_CLEAN_SIZE);
	attribs.cmpl_context = ctx;
	attribs.cmpl_fn = zuq_lru_clean_end;
	attribs.getter = zuq_lru_clean_get;
	attribs.getter_context = ctx;
	attribs.io_queue = io_queue;

	// A locked cache makes this run a no-op; it does not wait for the lock.
	if (zuq_mngt_cache_is_locked(cache))
		return;

	// Doubles as a busy mark: 1 means that this call has ctx to itself, 2 or more that an earlier
	// run has not completed. The count is kept until zuq_lru_clean_end.
	cnt = zuq_refcnt_inc(&ctx->counter);
	if (cnt == 0)
		return; /* frozen */
	if (cnt > 1) {
		/* One run per partition at a time. */
		zuq_refcnt_dec(&ctx->counter);
		return;
	}

	ctx->cache = cache;

	start = _lru_start_idx(io_queue);
	lock_idx = zuq_metadata_concurrency_next_idx(io_queue);
	zuq_metadata_start_shared_access(&cache->metadata.lock, lock_idx);
	// All lists are locked for the whole walk, so the positions saved in curr_cline stay valid
	// from one turn to the next.
	zuq_metadata_lru_wr_lock_all(&cache->metadata.lock);

	lru_iter_cleaning_init(&iter, cache, &user_part->part, start);

	for (i = 0; i < ZUQ_EVICTION_CLEAN_SIZE; i++) {
		ctx->cline[i] = lru_iter_cleaning_next(&iter);
		if (ctx->cline[i] == end_marker)
			break;
	}
	// Clears what an earlier run left in the slots, which zuq_lru_clean_end would otherwise unlock
	// a second time.
	for (; i < ZUQ_EVICTION_CLEAN_SIZE; i++)
		ctx->cline[i] = end_marker;

	// From here on the read locks alone hold the picked lines: eviction can't get its write lock
	// on them.
	zuq_metadata_lru_wr_unlock_all(&cache->metadata.lock);
	zuq_metadata_end_shared_access(&cache->metadata.lock, lock_idx);

	// Called even if no line was found, because the count taken above is dropped in the
	// completion.
	zuq_cleaner_fire(cache, &attribs);
}
