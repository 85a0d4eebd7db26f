/* The ALRU cleaning policy. Each partition keeps its dirty lines on a list,
 * newest at the head; a run hands the lines at the tail that have not been
 * written for the staleness time to the cleaner, but only once the host has
 * been quiet for the activity threshold and the last run that found
 * nothing lies more than the wake-up time back. */
#include "cleaning/alru.h"

#include <new>

#include "cleaning/cleaning_ops.h"
#include "cleaning/cleaning_priv.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_lock_check.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_lines.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_line_lists.h"
#include "utils/utils_parallelize.h"
#include "utils/utils_realloc.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_lru.h"

// Recovery splits the cache lines into this many shards. Each shard builds its own chain per
// partition without a lock, and the finish step joins them to the real lists.
#define ZUQ_ALRU_RECOVERY_SHARDS_CNT 32

namespace
{

// State of a cleaning run, from the start in cleaning_alru_perform_cleaning to
// alru_clean_complete. It is embedded in the policy context, so there is room for one run at a
// time, and the context must outlive the run.
struct alru_flush_ctx {
	struct zuq_cleaner_attribs attribs;
	bool flush_perfomed;
	uint32_t clines_no;
	zuq_cache_t cache;
	zuq_cleaner_end_t cmpl;
	struct flush_data *flush_data;
	// Holds the current capacity of flush_data, kept up to date by zuq_realloc; both are reset at
	// the start of a run and released when it completes.
	size_t flush_data_limit;
};

// One lock per possible partition rather than per valid one, because a line may still belong to a
// class that has been removed, and its list still has to be guarded.
struct alru_context {
	struct alru_flush_ctx flush_ctx;
	env_spinlock list_lock[ZUQ_USER_IO_CLASS_MAX];
};

// Lives in the private area of the parallelize object and goes away with it. A shard writes only
// its own row of chains, which is why building them takes no list lock.
struct zuq_alru_recovery_context {
	zuq_cache_t cache;
	struct {
		struct {
			zuq_cache_line_t head;
			zuq_cache_line_t tail;
		} part[ZUQ_USER_IO_CLASS_MAX];
	} shard[ZUQ_ALRU_RECOVERY_SHARDS_CNT];
	zuq_cleaning_recovery_end_t cmpl;
	void *priv;
};

// The settings sit directly in the superblock's area for this policy, so a value stored through
// this pointer changes the configuration metadata and is not lost when the policy context is
// freed.
struct alru_cleaning_policy_config *_alru_config(zuq_cache_t cache)
{
	return reinterpret_cast<struct alru_cleaning_policy_config *>(
	        cache->conf_meta->cleaning[zuq_cleaning_alru]);
}

struct alru_context *_alru_context(zuq_cache_t cache)
{
	return static_cast<struct alru_context *>(cache->cleaner.cleaning_policy_context);
}

struct alru_cleaning_policy_meta *_alru_meta(zuq_cache_t cache, zuq_cache_line_t line)
{
	return &zuq_metadata_get_cleaning_policy(cache, line)->meta.alru;
}

struct alru_cleaning_policy *_alru_list(zuq_cache_t cache, zuq_part_id_t part_id)
{
	return &cache->user_parts[part_id].clean_pol->policy.alru;
}

// The number of lines serves as the null link, being one past the last valid index. With 100 lines
// the valid links are 0 to 99, 100 means no neighbour, and anything above 100 is corrupt.
zuq_cache_line_t _alru_end(zuq_cache_t cache)
{
	return zuq_metadata_collision_table_entries(cache);
}

uint32_t _alru_now_secs(void)
{
	return (uint32_t)env_ticks_to_secs(env_get_tick_count());
}

/* The policy's locks are the innermost of the engine. */
void _alru_lock(struct alru_context *ctx, zuq_part_id_t part_id)
{
	// The partition id comes from the line's metadata and indexes a fixed array, so it is checked
	// before a lock outside that array could be touched.
	ENV_BUG_ON(part_id >= ZUQ_USER_IO_CLASS_MAX);
	zuq_lock_check_wait(zuq_lock_class_policy, &ctx->list_lock[part_id], 0, 0);
	env_spinlock_lock(&ctx->list_lock[part_id]);
	zuq_lock_check_acquired(zuq_lock_class_policy, &ctx->list_lock[part_id], 0, 0, 1);
}

void _alru_unlock(struct alru_context *ctx, zuq_part_id_t part_id)
{
	zuq_lock_check_released(zuq_lock_class_policy, &ctx->list_lock[part_id], 0, 0, 1);
	env_spinlock_unlock(&ctx->list_lock[part_id]);
}

// Only the list's ends and count are reset. The links in the line records stay as they were, so a
// caller must also initialise the records before lines are added again.
void _alru_list_reset(zuq_cache_t cache, zuq_part_id_t part_id)
{
	struct alru_cleaning_policy *list = _alru_list(cache, part_id);

	env_atomic_set(&list->size, 0);
	list->lru_head = _alru_end(cache);
	list->lru_tail = _alru_end(cache);
}

/* ---- list primitives: under the partition's lock, but in recovery ---- */

/* A chain linked from head (newest) to tail (oldest) through lru_next. */
void append_alru_head(zuq_cache_t cache, zuq_part_id_t part_id, zuq_cache_line_t head,
                      zuq_cache_line_t tail)
{
	// Leaves the size alone: the caller counts the lines it adds. The outer links of the chain
	// must already be the end value, because an empty list takes the chain as it is.
	struct alru_cleaning_policy *list = _alru_list(cache, part_id);
	zuq_cache_line_t end = _alru_end(cache);

	if (head == end && tail == end)
		return;
	// A chain is either wholly empty or has both ends; one end alone would leave a list that can
	// be walked from one side only.
	ENV_BUG_ON(head == end);
	ENV_BUG_ON(tail == end);

	if (list->lru_head == end) {
		list->lru_head = head;
		list->lru_tail = tail;
		return;
	}

	// Joins the old head and the chain's tail in both directions before the head moves. With 7, 3
	// on the list and 9 added, 7 gets 9 as its previous line, 9 gets 7 as its next, and the head
	// becomes 9.
	_alru_meta(cache, list->lru_head)->lru_prev = tail;
	_alru_meta(cache, tail)->lru_next = list->lru_head;
	list->lru_head = head;
}

// Needs the partition's lock and a line that is on no list: the links are overwritten, so
// neighbours from an earlier place would keep pointing at it.
void add_alru_head(zuq_cache_t cache, zuq_part_id_t part_id, zuq_cache_line_t cline)
{
	struct alru_cleaning_policy_meta *meta;
	zuq_cache_line_t end = _alru_end(cache);

	ENV_BUG_ON(cline >= end);
	ENV_WARN_ON(!metadata_test_dirty(cache, cline));
	ENV_WARN_ON(!metadata_test_valid_any(cache, cline));

	meta = _alru_meta(cache, cline);
	meta->lru_next = end;
	meta->lru_prev = end;
	// Stamping at the moment of insertion at the head keeps the list ordered by time, which lets a
	// run stop at the first line from the tail that is too recent.
	meta->timestamp = _alru_now_secs();

	append_alru_head(cache, part_id, cline, cline);
	env_atomic_inc(&_alru_list(cache, part_id)->size);
}

// Takes the line out and sets its links to the end value, which is how later calls recognise an
// unlisted line. A line that is on no list is ignored, but calling this on an empty list is
// treated as a bug.
void remove_alru_list(zuq_cache_t cache, zuq_part_id_t part_id, zuq_cache_line_t cline)
{
	struct alru_cleaning_policy *list = _alru_list(cache, part_id);
	struct alru_cleaning_policy_meta *meta;
	zuq_cache_line_t end = _alru_end(cache);
	bool is_head, is_tail;

	ENV_BUG_ON(cline >= end);

	if (env_atomic_read(&list->size) == 0) {
		zuq_cache_log(
		        cache, log_err,
		        "ERROR: Attempt to remove item from empty ALRU Cleaning Policy queue!\n");
		ENV_BUG();
	}

	meta = _alru_meta(cache, cline);
	is_head = list->lru_head == cline;
	is_tail = list->lru_tail == cline;

	// With both links at the end value, only a sole entry can still be listed, and that one is
	// both head and tail. Returning here keeps the size from being lowered for a line that was
	// never counted.
	if (meta->lru_next == end && meta->lru_prev == end && !is_head && !is_tail)
		return;

	if (is_head && is_tail) {
		meta->lru_next = end;
		meta->lru_prev = end;
		list->lru_head = end;
		list->lru_tail = end;
	} else if (is_head) {
		ENV_BUG_ON(meta->lru_next >= end);
		list->lru_head = meta->lru_next;
		_alru_meta(cache, meta->lru_next)->lru_prev = end;
		meta->lru_next = end;
	} else if (is_tail) {
		ENV_BUG_ON(meta->lru_prev >= end);
		list->lru_tail = meta->lru_prev;
		_alru_meta(cache, meta->lru_prev)->lru_next = end;
		meta->lru_prev = end;
	} else {
		// Between two neighbours, each is linked to the other before this line's own links are
		// cleared. Removing 7 from 9, 7, 3 makes 9 the previous line of 3 and 3 the next line of
		// 9.
		ENV_BUG_ON(meta->lru_next >= end);
		ENV_BUG_ON(meta->lru_prev >= end);
		_alru_meta(cache, meta->lru_next)->lru_prev = meta->lru_prev;
		_alru_meta(cache, meta->lru_prev)->lru_next = meta->lru_next;
		meta->lru_next = end;
		meta->lru_prev = end;
	}

	env_atomic_dec(&list->size);
}

// Links alone are not enough: a line that is alone on its list has both set to the end value, so
// the head and tail are compared too.
bool is_on_alru_list(zuq_cache_t cache, zuq_part_id_t part_id, zuq_cache_line_t cline)
{
	struct alru_cleaning_policy *list = _alru_list(cache, part_id);
	struct alru_cleaning_policy_meta *meta;
	zuq_cache_line_t end = _alru_end(cache);

	ENV_BUG_ON(cline >= end);

	meta = _alru_meta(cache, cline);
	return list->lru_tail == cline || list->lru_head == cline || meta->lru_next != end ||
	       meta->lru_prev != end;
}

// Callback for purging a range. Unlike cleaning_policy_alru_purge_cache_block it accepts a line
// that is not listed, even when the list is empty. The test and the removal share one hold of the
// lock, so no other holder can unlink the line in between.
void __cleaning_policy_alru_purge_cache_block_any(zuq_cache_t cache, zuq_cache_line_t cline)
{
	struct alru_context *ctx = _alru_context(cache);
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, cline);

	_alru_lock(ctx, part_id);
	if (is_on_alru_list(cache, part_id, cline))
		remove_alru_list(cache, part_id, cline);
	_alru_unlock(ctx, part_id);
}

/* ---- initialisation, rebuild and recovery ---- */

int cleaning_policy_alru_init_common(zuq_cache_t cache)
{
	struct alru_context *ctx;
	int result;

	ctx = static_cast<struct alru_context *>(env_vzalloc(sizeof(*ctx)));
	if (!ctx) {
		zuq_cache_log(cache, log_err, "alru context allocation error\n");
		return -ZUQ_ERR_NO_MEM;
	}

	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
		result = env_spinlock_init(&ctx->list_lock[i]);
		if (result) {
			// Destroys just the locks already set up: if number 3 fails, the loop destroys 2, 1
			// and 0.
			while (i--)
				env_spinlock_destroy(&ctx->list_lock[i]);
			env_vfree(ctx);
			return result;
		}
	}

	// Forgets the time of the last run that found nothing, which was counted on an earlier start's
	// clock and has no meaning against the present one.
	cache->device->runtime_meta->cleaning_thread_access = 0;
	cache->cleaner.cleaning_policy_context = ctx;
	return 0;
}

/* Every list, whether its class is valid or not: a dirty line of a class
 * removed meanwhile still goes to its class's list, which must then count
 * it. */
void _alru_reset_all_lists(zuq_cache_t cache)
{
	for (zuq_part_id_t part_id = 0; part_id < ZUQ_USER_IO_CLASS_MAX; part_id++)
		_alru_list_reset(cache, part_id);
}

// Builds the lists from the dirty state of the lines, ignoring any stored links. The locks must
// exist already, since set_hot_cache_line takes them. Lines are added in ascending order, so the
// highest dirty line of a partition ends up at its head.
void _alru_rebuild(zuq_cache_t cache)
{
	zuq_cache_line_t end = _alru_end(cache);
	zuq_core_id_t core_id;
	zuq_part_id_t part_id;

	_alru_reset_all_lists(cache);

	for (zuq_cache_line_t cline = 0; cline < end; cline++) {
		zuq_metadata_get_core_and_part_id(cache, cline, &core_id, &part_id);

		// Gives up the processor once per million lines, so that a large cache does not hold it
		// for the whole scan.
		if ((cline + 1) % 1000000 == 0)
			env_schedule();

		if (core_id == ZUQ_CORE_MAX)
			continue;

		// The links must be cleared first. With old links left in place, set_hot_cache_line would
		// take the line for a listed one and try to remove it from a list that was just emptied.
		cleaning_policy_alru_init_cache_block(cache, cline);
		if (metadata_test_dirty(cache, cline))
			cleaning_policy_alru_set_hot_cache_line(cache, cline);
	}
}

/* The stored times count seconds of the tick counter of the previous run,
 * which starts again at each start: a time beyond now is from then and
 * would keep its line from ever getting stale. True when one was. */
bool _alru_clamp_range(zuq_cache_t cache, zuq_cache_line_t first, zuq_cache_line_t last,
                       uint32_t now)
{
	bool changed = false;

	for (zuq_cache_line_t cline = first; cline < last; cline++) {
		struct alru_cleaning_policy_meta *meta = _alru_meta(cache, cline);

		if ((cline + 1) % 1000000 == 0)
			env_schedule();
		if (meta->timestamp > now) {
			meta->timestamp = now;
			changed = true;
		}
	}
	return changed;
}

// The segment is reported as changed only if a time was really altered, so an unaltered load
// leaves it as it was.
void _alru_clamp_timestamps(zuq_cache_t cache)
{
	if (_alru_clamp_range(cache, 0, _alru_end(cache), _alru_now_secs()))
		zuq_metadata_segment_changed(cache, metadata_segment_cleaning);
}

// Walks one list from the head and checks each link before following it. The seen bitmap is shared
// by the calls for all partitions, so it catches a loop within a list as well as a line that sits
// on two lists.
int _alru_check_list(zuq_cache_t cache, zuq_part_id_t part_id, uint64_t *seen)
{
	struct alru_cleaning_policy *list = _alru_list(cache, part_id);
	zuq_cache_line_t end = _alru_end(cache), prev = end;
	uint32_t size = 0;

	for (zuq_cache_line_t cline = list->lru_head; cline != end;) {
		struct alru_cleaning_policy_meta *meta;
		zuq_core_id_t core_id;
		zuq_part_id_t line_part;

		// Must come before the bitmap and the metadata are indexed with the line. The end value
		// itself never gets here, as it stops the loop.
		if (cline > end) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cleaning list of partition %u links to line %u, "
			              "beyond the %u lines\n",
			              part_id, cline, end);
			return -ZUQ_ERR_INVAL;
		}
		if (seen[cline / 64] & (1ull << (cline % 64))) {
			zuq_cache_log(
			        cache, log_err,
			        "ERROR: Cache line %u is linked twice in the cleaning lists\n",
			        cline);
			return -ZUQ_ERR_INVAL;
		}
		seen[cline / 64] |= 1ull << (cline % 64);

		zuq_metadata_get_core_and_part_id(cache, cline, &core_id, &line_part);
		meta = _alru_meta(cache, cline);
		// A listed line must be mapped, dirty and of this partition, and must point back to the
		// line just visited. For the head, that back link has to be the end value.
		if (core_id >= ZUQ_CORE_MAX || line_part != part_id ||
		    !metadata_test_dirty(cache, cline) || meta->lru_prev != prev) {
			zuq_cache_log(
			        cache, log_err,
			        "ERROR: Cache line %u does not belong on the cleaning list of "
			        "partition %u\n",
			        cline, part_id);
			return -ZUQ_ERR_INVAL;
		}
		size++;
		prev = cline;
		cline = meta->lru_next;
	}

	// After the walk prev is the last line visited, or the end value for an empty list, so this
	// comparison covers empty lists too.
	if (list->lru_tail != prev || (uint32_t)env_atomic_read(&list->size) != size) {
		zuq_cache_log(cache, log_err,
		              "ERROR: Cleaning list of partition %u does not match its lines\n",
		              part_id);
		return -ZUQ_ERR_INVAL;
	}
	return 0;
}

/* The cleaning lists as zuq_line_lists_sound sees them: one a partition. */
struct _alru_lists {
	zuq_cache_t cache;
	uint32_t entries, end;
	static constexpr uint32_t count = ZUQ_USER_IO_CLASS_MAX;
	struct zuq_metadata_lines lines;
	// Declared after lines because members are initialised in order of declaration, and init is
	// called on the lines member.
	bool direct;
	/* The records in place when they are held in one piece: the accessor's
	 * checks would come three times a step. */
	const uint8_t *records = nullptr;
	uint32_t record_size = 0;

	_alru_lists(zuq_cache_t c)
	    : cache(c), entries(_alru_end(c)), end(_alru_end(c)), direct(lines.init(c))
	{
		// Records are read in place only if the segment is flat, has memory and its entries are
		// large enough for the policy's record. Otherwise records stays null and the accessor is
		// used.
		struct zuq_metadata_raw *raw = _zuq_metadata_raw(c, metadata_segment_cleaning);

		if (raw->flat_access && raw->mem_pool &&
		    raw->entry_size >= sizeof(struct alru_cleaning_policy_meta)) {
			records = (const uint8_t *)raw->mem_pool;
			record_size = raw->entry_size;
		}
	}

	// Names the list a line should be on. An unmapped or clean line gives count, meaning none, and
	// so stays distinct from a dirty line whose partition id is out of range, which gives count +
	// 1.
	uint32_t list(uint32_t line) const
	{
		zuq_core_id_t core_id;
		zuq_part_id_t part_id;

		if (direct) {
			core_id = lines.core_id(line);
			part_id = lines.partition(line);
			if (core_id >= ZUQ_CORE_MAX || !lines.status_of(line).any_dirty)
				return count;
		} else {
			zuq_metadata_get_core_and_part_id(cache, line, &core_id, &part_id);
			if (core_id >= ZUQ_CORE_MAX || !metadata_test_dirty(cache, line))
				return count;
		}
		/* Dirty in a partition that has no list. */
		return part_id < count ? part_id : count + 1;
	}
	const struct alru_cleaning_policy_meta *meta(uint32_t line) const
	{
		if (records)
			return (const struct alru_cleaning_policy_meta *)(records +
			                                                  (size_t)line *
			                                                          record_size);
		return _alru_meta(cache, line);
	}
	uint32_t next(uint32_t line) const { return meta(line)->lru_next; }
	uint32_t prev(uint32_t line) const { return meta(line)->lru_prev; }
	/* A record may straddle two cache lines. */
	void prefetch(uint32_t line) const
	{
		const uint8_t *m = (const uint8_t *)meta(line);

		__builtin_prefetch(m);
		__builtin_prefetch(m + sizeof(struct alru_cleaning_policy_meta) - 1);
	}
	uint32_t head(uint32_t list) const { return _alru_list(cache, list)->lru_head; }
};

/* The stored tails and sizes against what the proof found. */
bool _alru_spans_sound(zuq_cache_t cache, const struct zuq_line_list_span *spans)
{
	for (zuq_part_id_t part_id = 0; part_id < _alru_lists::count; part_id++) {
		struct alru_cleaning_policy *list = _alru_list(cache, part_id);

		if (list->lru_tail != spans[part_id].tail ||
		    (uint32_t)env_atomic_read(&list->size) != spans[part_id].nodes)
			return false;
	}
	return true;
}

/* What the walk below checks, answered without following each list a link
 * at a time; false when anything is amiss. */
bool _alru_sound(zuq_cache_t cache)
{
	struct _alru_lists lists(cache);
	struct zuq_line_list_span spans[_alru_lists::count];

	return zuq_line_lists_sound(lists, spans) && _alru_spans_sound(cache, spans);
}

/* Stored lists are walked before use: each dirty line on its partition's
 * list once, nothing else on any list, links within the table. */
int _alru_check_loaded(zuq_cache_t cache)
{
	zuq_cache_line_t end = _alru_end(cache);
	uint64_t *seen;
	int result = 0;

	/* Sound lists need no walk of their own; any doubt and the walk says
	 * what is wrong. */
	if (_alru_sound(cache))
		return 0;

	// The bitmap is rounded up to whole 64-bit words: 100 lines need two words, so 16 bytes.
	seen = static_cast<uint64_t *>(env_vzalloc(((uint64_t)end + 63) / 64 * 8));
	if (!seen)
		return -ZUQ_ERR_NO_MEM;

	for (zuq_part_id_t part_id = 0; part_id < ZUQ_USER_IO_CLASS_MAX && !result; part_id++)
		result = _alru_check_list(cache, part_id, seen);

	// The walks prove that the listed lines belong where they are; this pass proves the reverse,
	// that no mapped dirty line was left out. Such a line would never be found by a cleaning run.
	for (zuq_cache_line_t cline = 0; cline < end && !result; cline++) {
		zuq_core_id_t core_id;

		zuq_metadata_get_core_info(cache, cline, &core_id, NULL);
		if (core_id < ZUQ_CORE_MAX && metadata_test_dirty(cache, cline) &&
		    !(seen[cline / 64] & (1ull << (cline % 64)))) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Dirty cache line %u is on no cleaning list\n", cline);
			result = -ZUQ_ERR_INVAL;
		}
	}

	env_vfree(seen);
	return result;
}

// Puts the line at the head of the shard's private chain. The only other record it touches is the
// old chain head, which belongs to the same shard, so shards do not disturb each other.
void add_alru_head_recovery(zuq_cache_t cache, struct zuq_alru_recovery_context *context,
                            unsigned int shard_id, zuq_part_id_t part_id, zuq_cache_line_t cline,
                            uint32_t now)
{
	auto &chain = context->shard[shard_id].part[part_id];
	struct alru_cleaning_policy_meta *meta = _alru_meta(cache, cline);
	zuq_cache_line_t end = _alru_end(cache);

	meta->timestamp = now;
	meta->lru_prev = end;
	if (chain.head == end) {
		meta->lru_next = end;
		chain.head = cline;
		chain.tail = cline;
		return;
	}

	meta->lru_next = chain.head;
	_alru_meta(cache, chain.head)->lru_prev = cline;
	chain.head = cline;
}

int zuq_alru_recovery_handle(zuq_parallelize_t parallelize, void *priv, unsigned int shard_id,
                             unsigned int shards_cnt)
{
	auto *context = static_cast<struct zuq_alru_recovery_context *>(priv);
	zuq_cache_t cache = context->cache;
	zuq_cache_line_t entries = _alru_end(cache);
	uint64_t portion = ZUQ_DIV_ROUND_UP((uint64_t)entries, (uint64_t)shards_cnt);
	uint64_t begin = ZUQ_MIN((uint64_t)shard_id * portion, (uint64_t)entries);
	uint64_t end = ZUQ_MIN(begin + portion, (uint64_t)entries);
	uint32_t count[ZUQ_USER_IO_CLASS_MAX] = {};
	zuq_core_id_t core_id;
	zuq_part_id_t part_id;

	(void)parallelize;

	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
		context->shard[shard_id].part[i].head = entries;
		context->shard[shard_id].part[i].tail = entries;
	}

	// When init succeeds, core, partition and status are read directly through lines; otherwise
	// the general accessors give the same facts.
	struct zuq_metadata_lines lines;
	const bool direct = lines.init(cache);
	/* A reading of the clock costs more than the rest of a line. */
	const uint32_t now = _alru_now_secs();

	for (uint64_t cline = begin; cline < end; cline++) {
		bool dirty;

		if (direct) {
			core_id = lines.core_id((zuq_cache_line_t)cline);
			part_id = lines.partition((zuq_cache_line_t)cline);
		} else {
			zuq_metadata_get_core_and_part_id(cache, (zuq_cache_line_t)cline, &core_id,
			                                  &part_id);
		}

		if ((cline - begin + 1) % 1000000 == 0)
			env_schedule();

		if (core_id == ZUQ_CORE_MAX)
			continue;

		dirty = direct ? lines.status_of((zuq_cache_line_t)cline).any_dirty
		               : metadata_test_dirty(cache, (zuq_cache_line_t)cline);
		if (dirty) {
			/* Loaded from the device: a dirty line outside every class
			 * fails the recovery. */
			if (part_id >= ZUQ_USER_IO_CLASS_MAX)
				return -ZUQ_ERR_INVAL;
			add_alru_head_recovery(cache, context, shard_id, part_id,
			                       (zuq_cache_line_t)cline, now);
			count[part_id]++;
		} else {
			cleaning_policy_alru_init_cache_block(cache, (zuq_cache_line_t)cline);
		}
	}

	// Several shards may hold lines of one partition, so each adds its count atomically. The
	// counts are gathered locally first, which takes one atomic step per partition instead of one
	// per line.
	for (zuq_part_id_t i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
		if (count[i])
			env_atomic_add(count[i], &_alru_list(cache, i)->size);
	}

	return 0;
}

// Joins the chains in shard order, each ahead of the ones before it. Shards cover ascending ranges
// and add to the head, so the highest dirty line of a partition ends up at its head, as in
// _alru_rebuild.
void zuq_alru_recovery_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	auto *context = static_cast<struct zuq_alru_recovery_context *>(priv);
	zuq_cache_t cache = context->cache;
	// Copied out first, because the context is part of the parallelize object destroyed before the
	// completion is called.
	zuq_cleaning_recovery_end_t cmpl = context->cmpl;
	void *cmpl_priv = context->priv;

	if (!error) {
		for (zuq_part_id_t part_id = 0; part_id < ZUQ_USER_IO_CLASS_MAX; part_id++) {
			for (int shard = 0; shard < ZUQ_ALRU_RECOVERY_SHARDS_CNT; shard++) {
				append_alru_head(cache, part_id,
				                 context->shard[shard].part[part_id].head,
				                 context->shard[shard].part[part_id].tail);
			}
		}
		zuq_kick_cleaner(cache);
	}

	zuq_parallelize_destroy(parallelize);
	cmpl(cmpl_priv, error);
}

/* ---- a cleaning run ---- */

/* The tick-counter second before which a line is stale; 0 while the counter
 * has run for less than the staleness time. */
uint32_t compute_timestamp(uint32_t stale_time)
{
	uint64_t now = env_get_tick_count();
	uint64_t stale = env_secs_to_ticks(stale_time);

	// Without this test the unsigned subtraction would wrap to a huge time and make every line
	// look stale. A cutoff of 0 selects nothing, since no timestamp is below 0.
	if (now < stale)
		return 0;
	return (uint32_t)env_ticks_to_secs(now - stale);
}

// The unsigned difference stays right when the 32-bit millisecond count wraps: a last access at
// 4294967290 and a present time of 4 give 10 ms. A threshold of 0 turns the check off, as no
// difference is below it.
bool check_for_io_activity(zuq_cache_t cache, const struct alru_cleaning_policy_config *config)
{
	uint32_t now_ms = (uint32_t)env_ticks_to_msecs(env_get_tick_count());
	uint32_t last_ms = (uint32_t)env_atomic_read(&cache->last_access_ms);

	return now_ms - last_ms < config->activity_threshold;
}

bool clean_later(zuq_cache_t cache, const struct alru_cleaning_policy_config *config)
{
	uint32_t last = cache->device->runtime_meta->cleaning_thread_access;

	// The full time must be exceeded: with a wake-up time of 20 and the last empty run at second
	// 100, runs are held off through second 120 and allowed from 121.
	return _alru_now_secs() - last <= config->thread_wakeup_time;
}

bool is_cleanup_possible(zuq_cache_t cache, const struct alru_flush_ctx *fctx)
{
	const struct alru_cleaning_policy_config *config = _alru_config(cache);

	if (check_for_io_activity(cache, config))
		return false;
	if (clean_later(cache, config))
		return false;
	return fctx->clines_no != 0;
}

// A line whose core is missing or not opened counts as busy, because there is no open core to
// write it back to. Such lines are passed over and stay on the list.
bool block_is_busy(zuq_cache_t cache, zuq_cache_line_t cline)
{
	zuq_core_id_t core_id;
	zuq_core_t core;

	zuq_metadata_get_core_info(cache, cline, &core_id, NULL);
	core = zuq_cache_get_core(cache, core_id);
	if (!core || !core->opened)
		return true;
	return zuq_cache_line_is_used(zuq_cache_line_concurrency(cache), cline);
}

void get_block_to_flush(struct flush_data *dst, zuq_cache_line_t cline, zuq_cache_t cache)
{
	zuq_core_id_t core_id;
	uint64_t core_line;

	zuq_metadata_get_core_info(cache, cline, &core_id, &core_line);
	dst->cache_line = cline;
	dst->core_id = core_id;
	dst->core_line = core_line;
}

// False for the end value, so it also ends the walk at the head. The comparison is strict: at
// second 500 with a staleness time of 120 the cutoff is 380, so a line stamped 379 is taken and
// one stamped 380 is not.
bool more_blocks_to_flush(zuq_cache_t cache, zuq_cache_line_t cline, uint32_t cutoff)
{
	if (cline >= _alru_end(cache))
		return false;
	return _alru_meta(cache, cline)->timestamp < cutoff;
}

/* Collects from the oldest end of each valid class's list; moves nothing. */
uint32_t get_data_to_flush(struct alru_context *ctx)
{
	// The caller must hold the metadata lock exclusively and have room for clines_no entries in
	// flush_data. That limit is shared by all partitions, so earlier ones can use it up.
	struct alru_flush_ctx *fctx = &ctx->flush_ctx;
	zuq_cache_t cache = fctx->cache;
	const struct alru_cleaning_policy_config *config = _alru_config(cache);
	struct zuq_user_part *user_part;
	zuq_cache_line_t id;
	uint32_t n = 0;

	for_each_user_part(cache, user_part, id)
	{
		zuq_part_id_t part_id = (zuq_part_id_t)id;
		zuq_cache_line_t cline;
		uint32_t cutoff;

		if (!zuq_user_part_is_valid(user_part))
			continue;

		_alru_lock(ctx, part_id);
		cline = _alru_list(cache, part_id)->lru_tail;
		cutoff = compute_timestamp(config->stale_buffer_time);

		while (more_blocks_to_flush(cache, cline, cutoff)) {
			// Checked before the entry is written, which keeps n within the array. This return
			// leaves from inside the locked section and so has to release the lock itself.
			if (n >= fctx->clines_no) {
				_alru_unlock(ctx, part_id);
				return n;
			}
			if (!block_is_busy(cache, cline)) {
				get_block_to_flush(&fctx->flush_data[n], cline, cache);
				n++;
			}
			// A busy line is skipped without ending the walk, so one line in use does not hold
			// back newer stale lines behind it.
			cline = _alru_meta(cache, cline)->lru_prev;
		}
		_alru_unlock(ctx, part_id);
	}

	return n;
}

// Every way out of a run ends here, with or without a flush. After a flush it asks for the next
// run at once, as more stale lines may wait; otherwise it asks for the wake-up time in
// milliseconds, so 20 seconds becomes 20000.
void alru_clean_complete(void *priv, int error)
{
	auto *fctx = static_cast<struct alru_flush_ctx *>(priv);
	zuq_cache_t cache = fctx->cache;
	uint32_t interval;

	(void)error;
	interval = fctx->flush_perfomed ? 0 : _alru_config(cache)->thread_wakeup_time * 1000;
	zuq_realloc((void **)&fctx->flush_data, 0, 0, &fctx->flush_data_limit);
	fctx->cmpl(&cache->cleaner, interval);
}

void alru_clean(struct alru_context *ctx)
{
	struct alru_flush_ctx *fctx = &ctx->flush_ctx;
	zuq_cache_t cache = fctx->cache;
	uint32_t n;

	if (!is_cleanup_possible(cache, fctx)) {
		alru_clean_complete(fctx, 0);
		return;
	}

	// A non-zero result means the lock was not obtained. The run is then given up instead of
	// waiting, and the lock must not be released on this path.
	if (zuq_metadata_try_start_exclusive_access(&cache->metadata.lock)) {
		alru_clean_complete(fctx, 0);
		return;
	}

	if (zuq_realloc((void **)&fctx->flush_data, sizeof(struct flush_data), fctx->clines_no,
	                &fctx->flush_data_limit)) {
		zuq_cache_log(cache, log_warn,
		              "No memory to allocate flush data for ALRU cleaning policy");
		zuq_metadata_end_exclusive_access(&cache->metadata.lock);
		alru_clean_complete(fctx, 0);
		return;
	}

	n = get_data_to_flush(ctx);
	if (n) {
		// Set before the hand-over, because the completion reads it and may run before this
		// function returns.
		fctx->flush_perfomed = true;
		zuq_cleaner_do_flush_data_async(cache, fctx->flush_data, n, &fctx->attribs);
		zuq_metadata_end_exclusive_access(&cache->metadata.lock);
		return;
	}

	// Recorded only when nothing was stale. A run that flushed leaves the old time, so clean_later
	// does not hold off the run that follows it.
	cache->device->runtime_meta->cleaning_thread_access = _alru_now_secs();
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	alru_clean_complete(fctx, 0);
}

} // namespace

void cleaning_policy_alru_setup(zuq_cache_t cache)
{
	struct alru_cleaning_policy_config *config = _alru_config(cache);

	config->thread_wakeup_time = ZUQ_ALRU_DEFAULT_WAKE_UP;
	config->stale_buffer_time = ZUQ_ALRU_DEFAULT_STALENESS_TIME;
	config->flush_max_buffers = ZUQ_ALRU_DEFAULT_FLUSH_MAX_BUFFERS;
	config->activity_threshold = ZUQ_ALRU_DEFAULT_ACTIVITY_THRESHOLD;
}

int cleaning_policy_alru_initialize(zuq_cache_t cache, int init_metadata)
{
	int result = cleaning_policy_alru_init_common(cache);

	if (result)
		return result;

	if (init_metadata) {
		// init_common must already have run, as both the rebuild and the undoing of a failed check
		// rely on the policy context.
		_alru_rebuild(cache);
	} else {
		if (!cache->cleaner.loaded_lists_proven) {
			result = _alru_check_loaded(cache);
			if (result) {
				cleaning_policy_alru_deinitialize(cache);
				return result;
			}
			_alru_clamp_timestamps(cache);
		}
		// The proof holds for this one load. Clearing the flag makes a later initialisation check
		// its lists again. While it is set the clamp is skipped too, since
		// cleaning_policy_alru_loaded_check_mark already clamps the times.
		cache->cleaner.loaded_lists_proven = false;
	}

	zuq_kick_cleaner(cache);
	return 0;
}

// Checks loaded lists in separate steps: mark over ranges of lines, walk over parts, then finish
// for the verdict and end to release it. It does not use the policy context, so it can run before
// the policy is initialised.
struct zuq_alru_loaded_check {
	zuq_cache_t cache;
	uint32_t now;
	// Atomic, so that mark calls on different ranges can set it without a lock; it is only ever
	// raised after construction.
	env_atomic clamped;
	struct _alru_lists lists;
	// Must stay declared after lists, from which it is constructed.
	zuq_line_lists_proof<_alru_lists> proof;

	explicit zuq_alru_loaded_check(zuq_cache_t c)
	    : cache(c), now(_alru_now_secs()), lists(c), proof(lists)
	{
		env_atomic_set(&clamped, 0);
	}
};

struct zuq_alru_loaded_check *cleaning_policy_alru_loaded_check_new(zuq_cache_t cache)
{
	// The raw memory is filled by placement new, so cleaning_policy_alru_loaded_check_end has to
	// run the destructor by hand before freeing it. Null is returned when there is no memory.
	void *room = env_vmalloc(sizeof(struct zuq_alru_loaded_check));

	return room ? new (room) zuq_alru_loaded_check(cache) : NULL;
}

void cleaning_policy_alru_loaded_check_mark(struct zuq_alru_loaded_check *check, uint32_t first,
                                            uint32_t last)
{
	bool clamped = false;

	/* In place when held in one piece: the accessor's checks cost more
	 * than the clamp. */
	if (check->lists.records) {
		auto *records =
		        (uint8_t *)_zuq_metadata_raw(check->cache, metadata_segment_cleaning)
		                ->mem_pool;

		for (uint32_t line = first; line < last; line++) {
			auto *meta = (struct alru_cleaning_policy_meta
			                      *)(records + (size_t)line * check->lists.record_size);

			if (meta->timestamp > check->now) {
				meta->timestamp = check->now;
				clamped = true;
			}
		}
	} else {
		clamped = _alru_clamp_range(check->cache, first, last, check->now);
	}
	if (clamped)
		env_atomic_set(&check->clamped, 1);
	check->proof.mark(first, last);
}

void cleaning_policy_alru_loaded_check_walk(struct zuq_alru_loaded_check *check, unsigned part,
                                            unsigned parts)
{
	check->proof.walk(part, parts);
}

bool cleaning_policy_alru_loaded_check_finish(struct zuq_alru_loaded_check *check)
{
	struct zuq_line_list_span spans[_alru_lists::count];

	return check->proof.finish(spans) && _alru_spans_sound(check->cache, spans);
}

/* Times clamped are changes, whatever the proof said. */
void cleaning_policy_alru_loaded_check_end(struct zuq_alru_loaded_check *check)
{
	if (env_atomic_read(&check->clamped))
		zuq_metadata_segment_changed(check->cache, metadata_segment_cleaning);
	check->~zuq_alru_loaded_check();
	env_vfree(check);
}

void cleaning_policy_alru_recovery(zuq_cache_t cache, zuq_cleaning_recovery_end_t cmpl, void *priv)
{
	struct zuq_alru_recovery_context *context;
	zuq_parallelize_t parallelize;
	int result;

	// Created before the policy context, so that a failure here leaves nothing to undo. A failure
	// of the second step has just this object to destroy, and either way the error reaches the
	// caller through cmpl.
	result = zuq_parallelize_create(&parallelize, cache, ZUQ_ALRU_RECOVERY_SHARDS_CNT,
	                                sizeof(*context), zuq_alru_recovery_handle,
	                                zuq_alru_recovery_finish);
	if (result) {
		cmpl(priv, result);
		return;
	}

	result = cleaning_policy_alru_init_common(cache);
	if (result) {
		zuq_parallelize_destroy(parallelize);
		cmpl(priv, result);
		return;
	}

	// Must be done before the shards start: they add to the list sizes, and the finish step
	// expects empty lists to join the chains to.
	_alru_reset_all_lists(cache);

	context = static_cast<struct zuq_alru_recovery_context *>(
	        zuq_parallelize_get_priv(parallelize));
	context->cache = cache;
	context->cmpl = cmpl;
	context->priv = priv;

	zuq_parallelize_run(parallelize);
}

// No run may be under way, since its state and the list locks are inside the context freed here.
void cleaning_policy_alru_deinitialize(zuq_cache_t cache)
{
	struct alru_context *ctx = _alru_context(cache);

	for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++)
		env_spinlock_destroy(&ctx->list_lock[i]);
	env_vfree(ctx);
	cache->cleaner.cleaning_policy_context = NULL;
}

void cleaning_policy_alru_init_cache_block(zuq_cache_t cache, uint32_t cache_line)
{
	struct alru_cleaning_policy_meta *meta = _alru_meta(cache, cache_line);

	meta->timestamp = 0;
	meta->lru_prev = _alru_end(cache);
	meta->lru_next = _alru_end(cache);
}

// For a line known to be on its list. If the list is empty, remove_alru_list stops with a bug, so
// lines that may be unlisted go through the callback used by purge_range.
void cleaning_policy_alru_purge_cache_block(zuq_cache_t cache, uint32_t cache_line)
{
	struct alru_context *ctx = _alru_context(cache);
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, cache_line);

	_alru_lock(ctx, part_id);
	remove_alru_list(cache, part_id, cache_line);
	_alru_unlock(ctx, part_id);
}

int cleaning_policy_alru_purge_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                                     uint64_t end_byte)
{
	struct zuq_user_part *user_part;
	zuq_cache_line_t id;
	int result = 0;

	for_each_user_part(cache, user_part, id)
	{
		zuq_part_id_t part_id = (zuq_part_id_t)id;

		// The size is read without the lock, just to skip partitions with nothing to purge; the
		// callback takes the lock for each line.
		if (!zuq_user_part_is_valid(user_part) ||
		    env_atomic_read(&_alru_list(cache, part_id)->size) == 0)
			continue;

		// A failure in one partition does not stop the others; the result is zero only if all
		// calls returned zero.
		result |=
		        zuq_metadata_actor(cache, part_id, (zuq_core_id_t)core_id, start_byte,
		                           end_byte, __cleaning_policy_alru_purge_cache_block_any);
	}

	return result;
}

// Moves a dirty line to the head with a fresh time, or adds it if it was not listed. For a listed
// line the removal and the insertion cancel out in the size, and both happen under one hold of the
// lock.
void cleaning_policy_alru_set_hot_cache_line(zuq_cache_t cache, uint32_t cache_line)
{
	struct alru_context *ctx = _alru_context(cache);
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, cache_line);
	struct alru_cleaning_policy *list = _alru_list(cache, part_id);
	struct alru_cleaning_policy_meta *meta;
	zuq_cache_line_t end = _alru_end(cache);

	ENV_WARN_ON(!metadata_test_dirty(cache, cache_line));
	ENV_WARN_ON(!metadata_test_valid_any(cache, cache_line));

	_alru_lock(ctx, part_id);
	meta = _alru_meta(cache, cache_line);
	// The second half catches a line that is alone on its list and so has no links. Without it the
	// line would be added in front of itself and linked to itself.
	if (meta->lru_next != end || meta->lru_prev != end ||
	    (list->lru_head == cache_line && list->lru_tail == cache_line))
		remove_alru_list(cache, part_id, cache_line);
	add_alru_head(cache, part_id, cache_line);
	_alru_unlock(ctx, part_id);
}

int cleaning_policy_alru_set_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                            uint32_t param_value)
{
	struct alru_cleaning_policy_config *config = _alru_config(cache);

	switch (param_id) {
	case zuq_alru_wake_up_time:
		ZUQ_CLEANING_CHECK_PARAM(cache, param_value, ZUQ_ALRU_MIN_WAKE_UP,
		                         ZUQ_ALRU_MAX_WAKE_UP, "thread_wakeup_time");
		config->thread_wakeup_time = param_value;
		zuq_cache_log(cache, log_info, "Write-back flush thread wake-up time: %d\n",
		              (int)param_value);
		// The cleaner may still be waiting for an interval computed from the old time, so it is
		// woken. The other settings are simply read by the next run.
		zuq_kick_cleaner(cache);
		return 0;
	case zuq_alru_stale_buffer_time:
		ZUQ_CLEANING_CHECK_PARAM(cache, param_value, ZUQ_ALRU_MIN_STALENESS_TIME,
		                         ZUQ_ALRU_MAX_STALENESS_TIME, "stale_buffer_time");
		config->stale_buffer_time = param_value;
		zuq_cache_log(cache, log_info, "Write-back flush thread staleness time: %d\n",
		              (int)param_value);
		return 0;
	case zuq_alru_flush_max_buffers:
		ZUQ_CLEANING_CHECK_PARAM(cache, param_value, ZUQ_ALRU_MIN_FLUSH_MAX_BUFFERS,
		                         ZUQ_ALRU_MAX_FLUSH_MAX_BUFFERS, "flush_max_buffers");
		config->flush_max_buffers = param_value;
		zuq_cache_log(cache, log_info,
		              "Write-back flush thread max buffers flushed per iteration: %d\n",
		              (int)param_value);
		return 0;
	case zuq_alru_activity_threshold:
		ZUQ_CLEANING_CHECK_PARAM(cache, param_value, ZUQ_ALRU_MIN_ACTIVITY_THRESHOLD,
		                         ZUQ_ALRU_MAX_ACTIVITY_THRESHOLD, "activity_threshold");
		config->activity_threshold = param_value;
		zuq_cache_log(cache, log_info,
		              "Write-back flush thread activity time threshold: %d\n",
		              (int)param_value);
		return 0;
	default:
		return -ZUQ_ERR_INVAL;
	}
}

int cleaning_policy_alru_get_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                            uint32_t *param_value)
{
	struct alru_cleaning_policy_config *config = _alru_config(cache);

	switch (param_id) {
	case zuq_alru_wake_up_time:
		*param_value = config->thread_wakeup_time;
		return 0;
	case zuq_alru_stale_buffer_time:
		*param_value = config->stale_buffer_time;
		return 0;
	case zuq_alru_flush_max_buffers:
		*param_value = config->flush_max_buffers;
		return 0;
	case zuq_alru_activity_threshold:
		*param_value = config->activity_threshold;
		return 0;
	default:
		// An unknown id leaves the caller's value untouched.
		return -ZUQ_ERR_INVAL;
	}
}

void cleaning_alru_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl)
{
	struct alru_context *ctx = _alru_context(cache);
	struct alru_flush_ctx *fctx = &ctx->flush_ctx;

	// The buffer of the previous run was released by its completion, so each run starts with none
	// and allocates only once the checks in alru_clean have passed.
	zuq_realloc_init((void **)&fctx->flush_data, &fctx->flush_data_limit);

	fctx->attribs.cmpl_context = fctx;
	fctx->attribs.cmpl_fn = alru_clean_complete;
	fctx->attribs.lock_cacheline = 1;
	// alru_clean holds the metadata lock exclusively while it hands the lines over, so the cleaner
	// is told not to take it; the lines themselves are left for the cleaner to lock.
	fctx->attribs.lock_metadata = 0;
	fctx->attribs.do_sort = 1;
	fctx->attribs.io_queue = cache->cleaner.io_queue;

	// Copied once per run, so that the size of the array and the limit used while filling it agree
	// even if the setting changes in between.
	fctx->clines_no = _alru_config(cache)->flush_max_buffers;
	fctx->cache = cache;
	fctx->cmpl = cmpl;
	fctx->flush_perfomed = false;

	alru_clean(ctx);
}
