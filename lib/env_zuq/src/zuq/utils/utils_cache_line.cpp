/* State changes of a cache line's sectors and their side effects. */
#include "utils/utils_cache_line.h"

#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_raw.h"
#include "zuq_cache_priv.h"
#include "zuq_lru.h"

namespace
{

inline struct zuq_core_meta_runtime *_runtime(zuq_cache_t cache, zuq_core_id_t core_id)
{
	// Stops on an id outside the core array before it is used as an index.
	ENV_BUG_ON(core_id >= ZUQ_CORE_MAX);
	return cache->core[core_id].runtime_meta;
}

/* Only a user partition counts lines and has dirty lists. */
inline void _check_user_part(zuq_part_id_t part_id)
{
	ENV_BUG_ON(part_id >= ZUQ_CONFIG_MAX_IO_CLASSES);
}

/* The core's first dirty line sets the time since which it is dirty; a
 * concurrent first setter wins. Called after the count went up, so that a
 * clean of the last line meanwhile cannot leave a dirty core without a
 * time (see _line_became_clean). */
void _set_dirty_since(struct zuq_core_meta_runtime *runtime)
{
	// A time of 0 means none is set. The plain read spares the clock and the compare-exchange when
	// the core already has a time.
	if (env_atomic64_read(&runtime->dirty_since))
		return;
	env_atomic64_cmpxchg(&runtime->dirty_since, 0,
	                     (long)env_ticks_to_secs(env_get_tick_count()));
}

// Runs once when a line goes from wholly clean to partly dirty, so the counters count lines and
// not sectors. _line_became_clean is its counterpart.
void _line_became_dirty(zuq_cache_t cache, struct zuq_core_meta_runtime *runtime,
                        zuq_part_id_t part_id, zuq_cache_line_t line)
{
	env_atomic_inc(&runtime->dirty_clines);
	_set_dirty_since(runtime);
	env_atomic_inc(&runtime->part_counters[part_id].dirty_clines);
	zuq_lru_dirty_cline(cache, &cache->user_parts[part_id].part, line);
}

// Runs when the last dirty sector of a line is cleared. Besides undoing _line_became_dirty, it
// makes the cleaning policy drop the line.
void _line_became_clean(zuq_cache_t cache, struct zuq_core_meta_runtime *runtime,
                        zuq_part_id_t part_id, zuq_cache_line_t line)
{
	if (env_atomic_dec_and_test(&runtime->dirty_clines)) {
		env_atomic64_set(&runtime->dirty_since, 0);
		/* Another line of the core became dirty between the count
		 * reaching 0 and the reset: it found the old time and kept
		 * it, so give it one. */
		if (env_atomic_read(&runtime->dirty_clines))
			_set_dirty_since(runtime);
	}
	env_atomic_dec(&runtime->part_counters[part_id].dirty_clines);
	zuq_lru_clean_cline(cache, &cache->user_parts[part_id].part, line);
	zuq_purge_cleaning_policy(cache, line);
}

/* Clears the dirty bits of the range; whether any of them was set. */
bool _set_cache_line_clean(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                           zuq_cache_line_t line, zuq_core_id_t core_id, zuq_part_id_t part_id)
{
	bool line_is_clean;

	_check_user_part(part_id);
	// Cleaning a range that holds no dirty bit returns here, so repeating a clean cannot lower the
	// counters twice.
	if (!metadata_clear_dirty_sec_changed(cache, line, start_bit, end_bit, &line_is_clean))
		return false;
	// This concerns the whole line, not the range. If sectors 0 to 3 are dirty, cleaning 0 to 1
	// returns true but leaves the counters alone, and cleaning 2 to 3 afterwards does the
	// accounting.
	if (line_is_clean)
		_line_became_clean(cache, _runtime(cache, core_id), part_id, line);
	return true;
}

void _set_cache_line_invalid(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                             zuq_cache_line_t line, zuq_core_id_t core_id, zuq_part_id_t part_id)
{
	struct zuq_core_meta_runtime *runtime = _runtime(cache, core_id);
	bool is_valid;

	// A true result lowers the cached counts by one whole line. is_valid is judged separately
	// below, because a mapped line that held nothing valid even before this call must also be
	// given back.
	if (metadata_clear_valid_sec_changed(cache, line, start_bit, end_bit, &is_valid)) {
		// Checked only when counters are touched, because a line of the free partition with
		// nothing valid is accepted and simply left alone.
		_check_user_part(part_id);
		env_atomic_dec(&runtime->cached_clines);
		env_atomic_dec(&runtime->part_counters[part_id].cached_clines);
	}

	/* A line that a request waits for keeps its place: the request finds it
	 * mapped when it resumes. A line already free has nothing to give
	 * back. */
	if (is_valid || part_id == PARTITION_FREELIST ||
	    zuq_cache_line_are_waiters(zuq_cache_line_concurrency(cache), line))
		return;

	zuq_lru_rm_cline(cache, line);
	zuq_metadata_remove_cache_line(cache, line);
}

void _zuq_purge_cache_line_sec(struct zuq_request *req, uint32_t map_idx, uint8_t start_bit,
                               uint8_t end_bit)
{
	// Cleaning has to come first. Invalidating first would leave sectors dirty but not valid, and
	// might return the line to the free partition, where the clean step would no longer find a
	// user partition to account to.
	set_cache_line_clean(req->cache, start_bit, end_bit, req, map_idx);
	set_cache_line_invalid(req->cache, start_bit, end_bit, req, map_idx);
}

typedef void (*_map_setter_t)(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                              struct zuq_request *req, uint32_t map_idx);

// Applies one setter to each line over the sectors the request covers. With 8 sectors per line, a
// request at byte 3072 of length 6144 gives sectors 6 to 7 of the first line, 0 to 7 of the second
// and 0 to 1 of the third.
void _set_map_info(struct zuq_request *req, _map_setter_t setter)
{
	zuq_cache_t cache = req->cache;

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		zuq_cache_line_t line = req->map[i].coll_idx;

		zuq_metadata_start_collision_shared_access(cache, line);
		setter(cache, zuq_map_line_start_sector(req, i), zuq_map_line_end_sector(req, i),
		       req, i);
		zuq_metadata_end_collision_shared_access(cache, line);
	}
}

} // namespace

void set_cache_line_valid(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                          struct zuq_request *req, uint32_t map_idx)
{
	zuq_cache_line_t line = req->map[map_idx].coll_idx;
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, line);
	struct zuq_core_meta_runtime *runtime;

	// The counts are in lines, so they rise only on the change reported here, and
	// _set_cache_line_invalid lowers them on the opposite one.
	if (!metadata_set_valid_sec_changed(cache, line, start_bit, end_bit))
		return;

	_check_user_part(part_id);
	runtime = req->core->runtime_meta;
	env_atomic_inc(&runtime->cached_clines);
	env_atomic_inc(&runtime->part_counters[part_id].cached_clines);
}

void set_cache_line_invalid(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                            struct zuq_request *req, uint32_t map_idx)
{
	zuq_cache_line_t line;

	ENV_BUG_ON(!req);
	line = req->map[map_idx].coll_idx;
	// The partition is read before the call, which may unmap the line. Unlike the clean path, the
	// flush mark below is made whether or not a valid bit changed.
	_set_cache_line_invalid(cache, start_bit, end_bit, line, zuq_core_get_id(req->core),
	                        zuq_metadata_get_partition_id(cache, line));
	zuq_metadata_flush_mark(cache, req, map_idx, INVALID, start_bit, end_bit);
}

void set_cache_line_invalid_no_flush(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                                     zuq_cache_line_t line)
{
	zuq_core_id_t core_id;
	zuq_part_id_t part_id;

	// Both ids are fetched before any bit is cleared, since clearing the last valid sector may
	// remove the mapping they come from.
	zuq_metadata_get_core_and_part_id(cache, line, &core_id, &part_id);
	_set_cache_line_invalid(cache, start_bit, end_bit, line, core_id, part_id);
}

void set_cache_line_clean(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                          struct zuq_request *req, uint32_t map_idx)
{
	zuq_cache_line_t line = req->map[map_idx].coll_idx;

	// No flush mark is made when the range was already clean, which spares a needless metadata
	// write.
	if (_set_cache_line_clean(cache, start_bit, end_bit, line, zuq_core_get_id(req->core),
	                          zuq_metadata_get_partition_id(cache, line)))
		zuq_metadata_flush_mark(cache, req, map_idx, CLEAN, start_bit, end_bit);
}

void set_cache_line_clean_no_flush(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                                   zuq_cache_line_t line)
{
	zuq_core_id_t core_id;
	zuq_part_id_t part_id;

	zuq_metadata_get_core_and_part_id(cache, line, &core_id, &part_id);
	// The result only decides about a flush mark, and there is no request here to carry one.
	_set_cache_line_clean(cache, start_bit, end_bit, line, core_id, part_id);
}

void set_cache_line_dirty(zuq_cache_t cache, uint8_t start_bit, uint8_t end_bit,
                          struct zuq_request *req, uint32_t map_idx)
{
	zuq_cache_line_t line = req->map[map_idx].coll_idx;
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, line);
	bool line_was_dirty;

	_check_user_part(part_id);
	// Two separate questions: did a sector change, which calls for a flush mark, and was the line
	// clean before, which calls for accounting. Dirtying sectors 2 to 5 of a line already dirty in
	// 0 to 3 makes a mark but leaves the counters alone.
	if (metadata_set_dirty_sec_changed(cache, line, start_bit, end_bit, &line_was_dirty)) {
		zuq_metadata_flush_mark(cache, req, map_idx, DIRTY, start_bit, end_bit);
		if (!line_was_dirty)
			_line_became_dirty(cache, req->core->runtime_meta, part_id, line);
	}

	// Done even when no bit changed, so rewriting sectors that are already dirty still counts as
	// fresh use for the cleaning policy.
	zuq_cleaning_set_hot_cache_line(cache, line);
}

void zuq_purge_cleaning_policy(zuq_cache_t cache, zuq_cache_line_t line)
{
	zuq_cleaning_purge_cache_block(cache, line);
}

void zuq_set_valid_map_info(struct zuq_request *req)
{
	// A loop of its own, so that a miss anywhere in the request stops things before the first line
	// is changed.
	for (uint32_t i = 0; i < req->core_line_count; i++)
		ENV_BUG_ON(req->map[i].status == LOOKUP_MISS);
	_set_map_info(req, set_cache_line_valid);
}

void zuq_set_dirty_map_info(struct zuq_request *req)
{
	_set_map_info(req, set_cache_line_dirty);
}

void zuq_set_clean_map_info(struct zuq_request *req)
{
	_set_map_info(req, set_cache_line_clean);
}

namespace
{

enum class purge_of { all, clean };

/* Clean sectors only: the runs of the line's range that are not dirty. */
void _zuq_purge_clean_sectors(struct zuq_request *req, uint32_t map_idx)
{
	zuq_cache_t cache = req->cache;
	zuq_cache_line_t line = req->map[map_idx].coll_idx;
	uint8_t last = zuq_map_line_end_sector(req, map_idx);

	// Walks runs of equal dirty state. Over sectors 0 to 7 with 2 to 3 dirty, the runs are 0 to 1,
	// 2 to 3 and 4 to 7, and the first and last are purged. A purged run that is not the last has
	// dirty, hence valid, sectors after it, so the line cannot be given back in mid-walk.
	for (unsigned sec = zuq_map_line_start_sector(req, map_idx); sec <= last;) {
		bool dirty = metadata_test_dirty_one(cache, line, (uint8_t)sec);
		unsigned end = sec;

		while (end < last &&
		       metadata_test_dirty_one(cache, line, (uint8_t)(end + 1)) == dirty)
			end++;
		if (!dirty)
			_zuq_purge_cache_line_sec(req, map_idx, (uint8_t)sec, (uint8_t)end);
		sec = end + 1;
	}
}

void _zuq_purge_map_info(struct zuq_request *req, purge_of which)
{
	zuq_cache_t cache = req->cache;

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		zuq_cache_line_t line = req->map[i].coll_idx;

		// A miss has no cache line behind it, so its coll_idx must not be used.
		if (req->map[i].status == LOOKUP_MISS)
			continue;
		zuq_metadata_start_collision_shared_access(cache, line);
		if (which == purge_of::clean)
			_zuq_purge_clean_sectors(req, i);
		else
			_zuq_purge_cache_line_sec(req, i, zuq_map_line_start_sector(req, i),
			                          zuq_map_line_end_sector(req, i));
		zuq_metadata_end_collision_shared_access(cache, line);
	}
}

} // namespace

void zuq_purge_map_info(struct zuq_request *req)
{
	_zuq_purge_map_info(req, purge_of::all);
}

void zuq_purge_clean_map_info(struct zuq_request *req)
{
	_zuq_purge_map_info(req, purge_of::clean);
}
