/*
 * Turns the stored settings of IO classes into line limits, a cache mode and an eviction order,
 * and moves hit lines from one class to another. The settings live in each slot's config record,
 * while occupancy comes from the partition's run-time size. zuq_user_part_init must set up the
 * list before zuq_user_part_sort can order it, and the sort's comparisons also rewrite the
 * eviction flags. A change of validity or priority therefore reaches the order and the flags only
 * with the next sort.
 */
#include "utils/utils_user_part.h"

#include "cleaning/cleaning_ops.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_priv.h"
#include "zuq_lru.h"
#include "zuq_request.h"

namespace
{

constexpr char inactive_name[] = "Inactive";

/* Sort keys below and above every priority. */
constexpr int invalid_with_lines = 32767;
constexpr int invalid_empty = -32768;

/* The partition's key in the eviction order; sets its eviction flag as a
 * side effect, which is how the flags follow the sizes and priorities. */
int _user_part_sort_value(struct zuq_cache *cache, struct zuq_user_part *user_part)
{
	// Without a device the occupancy is not read and counts as 0, so an invalid class then sorts
	// as empty.
	uint32_t size = cache->device ? zuq_part_get_occupancy(&user_part->part) : 0;
	struct zuq_user_part_config *config = user_part->config;
	struct zuq_user_part_config::zuq_user_part_flags flags = zuq_part_cfg_get(config->flags);
	int value = zuq_part_cfg_get(config->priority);

	// Holds for valid classes only: the branch below overrides it for invalid ones, whatever their
	// priority.
	flags.eviction = value != ZUQ_IO_CLASS_PRIO_PINNED;

	if (!flags.valid) {
		if (size) {
			flags.eviction = 1;
			value = invalid_with_lines;
		} else {
			flags.eviction = 0;
			value = invalid_empty;
		}
	}
	// The flags are changed in a local copy and stored in one go, so a racing reader never sees
	// the half-made choice.
	zuq_part_cfg_set(config->flags, flags);

	return value;
}

} // namespace

bool zuq_user_part_is_name_valid(const char *name)
{
	uint32_t length = 0;

	for (const char *c = name; *c; c++) {
		// Unsigned, so that bytes from 0x80 up compare above 0x7E whether or not plain char is
		// signed.
		unsigned char byte = *c;

		if (byte < 0x20 || byte > 0x7E || byte == ',' || byte == '"')
			return false;
		// Stops at the first character too many, which leaves room for the terminator in the
		// config's name array.
		if (++length > ZUQ_IO_CLASS_NAME_MAX - 1)
			return false;
	}

	return true;
}

zuq_part_id_t zuq_user_part_class2id(struct zuq_cache *cache, uint64_t class_id)
{
	// The range test comes first because it guards the array index. The fallback is returned
	// without a look at its own valid flag.
	if (class_id < ZUQ_USER_IO_CLASS_MAX &&
	    zuq_user_part_is_valid(&cache->user_parts[class_id]))
		return class_id;

	return PARTITION_DEFAULT;
}

zuq_cache_mode_t zuq_user_part_get_cache_mode(struct zuq_cache *cache, zuq_part_id_t part_id)
{
	int32_t stored;

	if (part_id >= ZUQ_USER_IO_CLASS_MAX)
		return zuq_cache_mode_none;

	/* Loaded from the device: any 32-bit value. One that names no mode
	 * follows the cache's. */
	stored = zuq_part_cfg_get_mode(cache->user_parts[part_id].config);
	// Compared while still an integer; the cast below is reached only by values between the two
	// bounds.
	if (stored < zuq_cache_mode_none || stored > zuq_cache_mode_max)
		return zuq_cache_mode_max;

	return (zuq_cache_mode_t)stored;
}

uint32_t zuq_user_part_get_min_size(struct zuq_cache *cache, struct zuq_user_part *user_part)
{
	// Widened before the multiplication: 100 % of 50,000,000 lines is 5,000,000,000 before the
	// division, more than 32 bits hold.
	uint64_t lines = (uint64_t)zuq_part_cfg_get(user_part->config->min_size) *
	                 cache->conf_meta->cachelines;

	return lines / 100;
}

uint32_t zuq_user_part_get_max_size(struct zuq_cache *cache, struct zuq_user_part *user_part)
{
	uint64_t lines = (uint64_t)zuq_part_cfg_get(user_part->config->max_size) *
	                 cache->conf_meta->cachelines;

	// Adding 99 rounds up: 10 % of 1005 lines gives (10050 + 99) / 100 = 101, where the minimum
	// gives 100. A share of 0 stays 0, and any other share of a cache with lines is at least one
	// line.
	return (lines + 99) / 100;
}

uint32_t zuq_user_part_overflow_size(struct zuq_cache *cache, struct zuq_user_part *user_part)
{
	uint32_t occupancy = zuq_part_get_occupancy(&user_part->part);
	uint32_t max = zuq_user_part_get_max_size(cache, user_part);

	// Compared before subtracting, as the unsigned difference would wrap for a class below its
	// maximum.
	return occupancy > max ? occupancy - max : 0;
}

bool zuq_user_part_has_space(struct zuq_request *req)
{
	struct zuq_user_part *user_part = &req->cache->user_parts[req->part_id];
	const struct zuq_req_info *info = &req->info;
	/* Lines neither hit, invalid nor newly mapped still need a line. */
	uint32_t unmapped =
	        req->core_line_count - (info->hit_no + info->invalid_no + info->insert_no);
	// With 8 core lines, 3 hit, 1 invalid and 2 inserted, 2 are unmapped; 1 line to repartition
	// makes 3 needed. At a maximum of 100, an occupancy of 97 still fits and 98 does not.
	uint32_t needed = info->re_part_no + unmapped;
	uint64_t after = (uint64_t)zuq_part_get_occupancy(&user_part->part) + needed;

	return after <= zuq_user_part_get_max_size(req->cache, user_part);
}

struct zuq_lst_entry *zuq_user_part_lst_getter_valid(struct zuq_cache *cache, zuq_cache_line_t idx)
{
	// The bound itself is allowed, since slot ZUQ_IO_CLASS_INVALID is the list's head.
	ENV_BUG_ON(idx > ZUQ_USER_IO_CLASS_MAX);

	return &cache->user_parts[idx].lst_valid;
}

// A negative result puts e1 first, so the larger key leads: priorities 255 and 10 give 10 - 255 =
// -245. The extreme keys differ by 65535, which fits an int. Comparing is not free of side
// effects, as computing a key stores that class's eviction flag.
int zuq_user_part_lst_cmp_valid(struct zuq_cache *cache, struct zuq_lst_entry *e1,
                                struct zuq_lst_entry *e2)
{
	struct zuq_user_part *p1 = container_of(e1, struct zuq_user_part, lst_valid);
	struct zuq_user_part *p2 = container_of(e2, struct zuq_user_part, lst_valid);
	int v1 = _user_part_sort_value(cache, p1);
	int v2 = _user_part_sort_value(cache, p2);

	if (v1 == v2) {
		// Equal keys fall back to the slot index: slots 3 and 7 give 4, so slot 7 goes first. Two
		// different entries never compare equal.
		v1 = p1 - cache->user_parts;
		v2 = p2 - cache->user_parts;
	}

	return v2 - v1;
}

void zuq_user_part_sort(struct zuq_cache *cache)
{
	zuq_lst_sort(&cache->user_part_list);
}

void zuq_user_part_init(struct zuq_cache *cache)
{
	zuq_lst_init(cache, &cache->user_part_list, ZUQ_IO_CLASS_INVALID,
	             zuq_user_part_lst_getter_valid, zuq_user_part_lst_cmp_valid);

	// The bound is inclusive to give the list's head its id as well.
	for (zuq_part_id_t id = 0; id <= ZUQ_IO_CLASS_INVALID; id++)
		cache->user_parts[id].part.id = id;
}

void zuq_user_part_set_valid(struct zuq_cache *cache, zuq_part_id_t id, bool valid)
{
	struct zuq_user_part_config *config = cache->user_parts[id].config;
	struct zuq_user_part_config::zuq_user_part_flags flags = zuq_part_cfg_get(config->flags);

	// Setting the same state twice must not count twice in valid_parts_no.
	if (flags.valid == valid)
		return;

	flags.valid = valid;
	zuq_part_cfg_set(config->flags, flags);
	if (valid) {
		// Only the flag and the count change here; name, sizes and priority keep what the record
		// held.
		cache->conf_meta->valid_parts_no++;
		return;
	}

	cache->conf_meta->valid_parts_no--;
	/* No trace of the old name is stored. */
	ENV_BUG_ON(env_memset(config->name, sizeof(config->name), 0));
	ENV_BUG_ON(env_strncpy(config->name, sizeof(config->name), inactive_name,
	                       sizeof(inactive_name)));
	// The cache mode and the added flag are not reset with the rest.
	zuq_part_cfg_set(config->priority, (int16_t)ZUQ_IO_CLASS_PRIO_LOWEST);
	zuq_part_cfg_set(config->min_size, (uint32_t)PARTITION_SIZE_MIN);
	zuq_part_cfg_set(config->max_size, (uint32_t)PARTITION_SIZE_MAX);
}

void zuq_user_part_config_copy(struct zuq_user_part_config *dst,
                               const struct zuq_user_part_config *src)
{
	// Each scalar below is copied whole but on its own, so a racing reader may pair a new minimum
	// with an old maximum. The name is copied as plain bytes.
	memcpy(dst->name, src->name, sizeof(dst->name));
	zuq_part_cfg_set(dst->min_size, zuq_part_cfg_get(src->min_size));
	zuq_part_cfg_set(dst->max_size, zuq_part_cfg_get(src->max_size));
	zuq_part_cfg_set(dst->flags, zuq_part_cfg_get(src->flags));
	zuq_part_cfg_set(dst->priority, zuq_part_cfg_get(src->priority));
	// Copied as an integer, so a stored value that names no mode survives unchanged.
	__atomic_store_n(reinterpret_cast<int32_t *>(&dst->cache_mode), zuq_part_cfg_get_mode(src),
	                 __ATOMIC_RELAXED);
}

void zuq_user_part_move(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	struct zuq_core_meta_runtime *runtime = req->core->runtime_meta;
	zuq_part_id_t new_id = req->part_id;

	ENV_BUG_ON(new_id >= ZUQ_USER_IO_CLASS_MAX);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		zuq_cache_line_t line;
		zuq_part_id_t old_id;
		bool dirty;

		// Only a line found by the lookup is moved; the flag alone is not enough.
		if (!entry->re_part || entry->status != LOOKUP_HIT)
			continue;

		line = entry->coll_idx;
		old_id = zuq_metadata_get_partition_id(cache, line);
		ENV_BUG_ON(old_id >= ZUQ_USER_IO_CLASS_MAX);
		if (old_id == new_id)
			continue;

		/* The cleaning policy tracks a dirty line per partition. */
		dirty = metadata_test_dirty(cache, line);
		// Purged before the move and set hot after it, so the policy drops the line under the old
		// partition and takes it up under the new one. The dirty state is read once to keep the
		// two steps paired.
		if (dirty)
			zuq_cleaning_purge_cache_block(cache, line);

		zuq_lru_repart(cache, line, &cache->user_parts[old_id].part,
		               &cache->user_parts[new_id].part);

		if (dirty) {
			zuq_cleaning_set_hot_cache_line(cache, line);
			env_atomic_inc(&runtime->part_counters[new_id].dirty_clines);
			env_atomic_dec(&runtime->part_counters[old_id].dirty_clines);
		}
		/* A mapped line without a valid sector (kept for its waiters) is
		 * counted in no partition. */
		if (metadata_test_valid_any(cache, line)) {
			// Each increment has its matching decrement, so the sums over partitions are kept; the
			// core's own totals are not touched, as the line stays with its core.
			env_atomic_inc(&runtime->part_counters[new_id].cached_clines);
			env_atomic_dec(&runtime->part_counters[old_id].cached_clines);
		}
	}
}
