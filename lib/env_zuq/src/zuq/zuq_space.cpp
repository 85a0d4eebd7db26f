/* Space requests: the free partition first, then partitions above their
 * maximum share, then partitions of the same or lower priority than the
 * request's; or, when the request's own partition is full, that partition
 * alone. */
#include "zuq_space.h"

#include "engine/engine_common.h"
#include "utils/utils_replacing.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_def_priv.h"
#include "zuq_lru.h"
#include "zuq_request.h"

namespace
{

/* Never below the partition's minimum. */
uint32_t zuq_evict_calculate(zuq_cache_t cache, struct zuq_user_part *user_part, uint32_t to_evict)
{
	const uint32_t curr_size = zuq_part_get_occupancy(&user_part->part);
	const uint32_t min_size = zuq_user_part_get_min_size(cache, user_part);

	// Also guards the unsigned subtraction, which would wrap below the minimum. Example: 100 lines
	// held, a minimum of 80 and 50 wanted give 20.
	if (curr_size <= min_size)
		return 0;
	return ZUQ_MIN(curr_size - min_size, to_evict);
}

/* All or nothing: a full partition makes room for the whole request or
 * none of it. */
uint32_t zuq_evict_part_do(struct zuq_request *req, struct zuq_user_part *user_part)
{
	const uint32_t unmapped = zuq_engine_unmapped_count(req);
	const uint32_t to_evict = zuq_evict_calculate(req->cache, user_part, unmapped);

	// A short count means the partition's minimum got in the way; returning here leaves its lines
	// untouched.
	if (to_evict < unmapped)
		return 0;
	return zuq_lru_req_clines(req, &user_part->part, to_evict);
}

uint32_t zuq_evict_user_partitions(zuq_cache_t cache, struct zuq_request *req,
                                   uint32_t evict_cline_no, bool overflown_only,
                                   int16_t max_priority)
{
	struct zuq_user_part *user_part;
	zuq_part_id_t part_id;
	uint32_t evicted = 0;

	for_each_user_part(cache, user_part, part_id)
	{
		uint32_t overflow_size = 0;
		uint32_t to_evict;

		// Lower numbers rank higher, so this stops at partitions that outrank max_priority. Using
		// break rather than continue relies on the walk visiting partitions from the highest
		// number down.
		if (zuq_part_cfg_get(user_part->config->priority) < max_priority)
			break;
		if (!overflown_only && !zuq_part_cfg_get(user_part->config->flags).eviction)
			break;

		if (overflown_only) {
			overflow_size = zuq_user_part_overflow_size(cache, user_part);
			if (overflow_size == 0)
				continue;
		}

		// The loop ends once evicted reaches evict_cline_no, so this difference cannot wrap.
		to_evict = zuq_evict_calculate(cache, user_part, evict_cline_no - evicted);
		if (to_evict == 0)
			continue;
		// Example: with 25 lines wanted, a partition 10 over its share is asked for 10 at most,
		// and the walk goes on for the rest.
		if (overflown_only)
			to_evict = ZUQ_MIN(to_evict, overflow_size);

		evicted += zuq_lru_req_clines(req, &user_part->part, to_evict);
		if (evicted >= evict_cline_no)
			break;
	}

	return evicted;
}

uint32_t zuq_remap_do(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	const uint32_t remap_cline_no = zuq_engine_unmapped_count(req);
	uint32_t remapped = 0;

	if (zuq_lru_num_free(cache) > 0) {
		remapped = zuq_lru_req_clines(req, &cache->free, remap_cline_no);
		if (remapped >= remap_cline_no)
			return remapped;
	}

	// Each stage asks only for what the earlier ones left: if 8 lines are needed and the free
	// partition gave 5, this one is asked for 3.
	remapped += zuq_evict_user_partitions(cache, req, remap_cline_no - remapped, true,
	                                      ZUQ_IO_CLASS_PRIO_PINNED);
	if (remapped >= remap_cline_no)
		return remapped;

	remapped += zuq_evict_user_partitions(
	        cache, req, remap_cline_no - remapped, false,
	        zuq_part_cfg_get(cache->user_parts[req->part_id].config->priority));
	return remapped;
}

} // namespace

int zuq_space_managment_remap_do(struct zuq_request *req)
{
	// Counted before anything is mapped, since remapping lowers the number of unmapped entries and
	// the final test needs the original one.
	const uint32_t needed = zuq_engine_unmapped_count(req);
	uint32_t mapped;

	if (zuq_volume_is_atomic(&req->cache->device->volume))
		zuq_replacing_begin(req);
	if (zuq_req_part_evict(req))
		mapped = zuq_evict_part_do(req, &req->cache->user_parts[req->part_id]);
	else
		mapped = zuq_remap_do(req);

	return mapped >= needed ? LOOKUP_REMAPPED : LOOKUP_MISS;
}
