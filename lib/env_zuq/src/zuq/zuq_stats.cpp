/*
 * Counts requests, bytes and errors for each core and adds them up for reporting. A core's
 * counters are split into slots, and an update touches only the slot picked for the calling
 * thread, which lowers contention. A report first adds the slots into a private one, then copies
 * or accumulates that into the caller's structure. Occupancy and dirty line counts come from the
 * core's runtime metadata instead, so resetting the counters leaves them alone. No lock is taken
 * here, so a report made during I/O does not show one single moment.
 */
#include "zuq_stats_priv.h"

#include "metadata/metadata_superblock.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"

namespace
{

void zuq_stats_req_init(struct zuq_counters_req *req)
{
	env_atomic64_set(&req->partial_miss, 0);
	env_atomic64_set(&req->full_miss, 0);
	env_atomic64_set(&req->total, 0);
	env_atomic64_set(&req->pass_through, 0);
}

void zuq_stats_block_init(struct zuq_counters_block *block)
{
	env_atomic64_set(&block->read_bytes, 0);
	env_atomic64_set(&block->write_bytes, 0);
}

void zuq_stats_part_init(struct zuq_counters_part *part)
{
	zuq_stats_req_init(&part->read_reqs);
	zuq_stats_req_init(&part->write_reqs);
	zuq_stats_block_init(&part->blocks);
	zuq_stats_block_init(&part->core_blocks);
	zuq_stats_block_init(&part->cache_blocks);
}

void zuq_stats_error_init(struct zuq_counters_error *error)
{
	env_atomic_set(&error->read, 0);
	env_atomic_set(&error->write, 0);
}

// dir must be ZUQ_READ or ZUQ_WRITE; other values end in ENV_BUG.
void _zuq_stats_block_update(struct zuq_counters_block *block, int dir, uint64_t bytes)
{
	switch (dir) {
	case ZUQ_READ:
		env_atomic64_add(bytes, &block->read_bytes);
		break;
	case ZUQ_WRITE:
		env_atomic64_add(bytes, &block->write_bytes);
		break;
	default:
		ENV_BUG();
	}
}

void _zuq_core_stats_error_update(struct zuq_counters_error *error, uint8_t dir)
{
	switch (dir) {
	case ZUQ_READ:
		env_atomic_inc(&error->read);
		break;
	case ZUQ_WRITE:
		env_atomic_inc(&error->write);
		break;
	default:
		ENV_BUG();
	}
}

/* This thread's share of the core's counters. */
struct zuq_counters_slot *_zuq_core_stats_slot(zuq_core_t core)
{
	// Updates stay atomic even within a slot, since reports and resets reach it from other
	// threads.
	return &core->counters->slot[zuq_refcnt_split_thread_slot()];
}

struct zuq_counters_req *_zuq_stats_part_req(struct zuq_counters_part *part, uint8_t dir)
{
	switch (dir) {
	case ZUQ_READ:
		return &part->read_reqs;
	case ZUQ_WRITE:
		return &part->write_reqs;
	default:
		ENV_BUG();
	}
}

struct zuq_counters_req *_zuq_core_stats_req(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir)
{
	return _zuq_stats_part_req(&_zuq_core_stats_slot(core)->part_counters[part_id], dir);
}

void _zuq_stats_request_update(struct zuq_counters_req *counters, uint64_t hit_no,
                               uint64_t core_line_count)
{
	env_atomic64_inc(&counters->total);

	// A full hit raises only total, so hits are total less full_miss and partial_miss. Example for
	// a request of 8 lines: 0 hits count as a full miss, 5 as a partial miss, and 8 as neither.
	if (hit_no == 0)
		env_atomic64_inc(&counters->full_miss);
	else if (hit_no < core_line_count)
		env_atomic64_inc(&counters->partial_miss);
}

void _zuq_stats_add(env_atomic64 *sum, const env_atomic64 *from)
{
	// This is a separate read and write, not one atomic step, so sum must belong to the caller
	// alone, as the local slots in the get functions do. An increment of from that lands after the
	// read shows up in the next report.
	env_atomic64_set(sum, env_atomic64_read(sum) + env_atomic64_read(from));
}

void _zuq_stats_req_add(struct zuq_counters_req *sum, const struct zuq_counters_req *from)
{
	_zuq_stats_add(&sum->partial_miss, &from->partial_miss);
	_zuq_stats_add(&sum->full_miss, &from->full_miss);
	_zuq_stats_add(&sum->total, &from->total);
	_zuq_stats_add(&sum->pass_through, &from->pass_through);
}

void _zuq_stats_block_add(struct zuq_counters_block *sum, const struct zuq_counters_block *from)
{
	_zuq_stats_add(&sum->read_bytes, &from->read_bytes);
	_zuq_stats_add(&sum->write_bytes, &from->write_bytes);
}

void _zuq_stats_error_add(struct zuq_counters_error *sum, const struct zuq_counters_error *from)
{
	env_atomic_set(&sum->read, env_atomic_read(&sum->read) + env_atomic_read(&from->read));
	env_atomic_set(&sum->write, env_atomic_read(&sum->write) + env_atomic_read(&from->write));
}

// Overwrites dest, while accum_req_stats adds to it, so only the latter needs dest zeroed first.
void copy_req_stats(struct zuq_stats_req *dest, const struct zuq_counters_req *from)
{
	dest->partial_miss = env_atomic64_read(&from->partial_miss);
	dest->full_miss = env_atomic64_read(&from->full_miss);
	dest->total = env_atomic64_read(&from->total);
	dest->pass_through = env_atomic64_read(&from->pass_through);
}

void accum_req_stats(struct zuq_stats_req *dest, const struct zuq_counters_req *from)
{
	dest->partial_miss += env_atomic64_read(&from->partial_miss);
	dest->full_miss += env_atomic64_read(&from->full_miss);
	dest->total += env_atomic64_read(&from->total);
	dest->pass_through += env_atomic64_read(&from->pass_through);
}

void copy_block_stats(struct zuq_stats_block *dest, const struct zuq_counters_block *from)
{
	dest->read = env_atomic64_read(&from->read_bytes);
	dest->write = env_atomic64_read(&from->write_bytes);
}

void accum_block_stats(struct zuq_stats_block *dest, const struct zuq_counters_block *from)
{
	dest->read += env_atomic64_read(&from->read_bytes);
	dest->write += env_atomic64_read(&from->write_bytes);
}

void copy_error_stats(struct zuq_stats_error *dest, const struct zuq_counters_error *from)
{
	dest->read = env_atomic_read(&from->read);
	dest->write = env_atomic_read(&from->write);
}

} // namespace

void zuq_core_stats_vol_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                     uint64_t bytes)
{
	_zuq_stats_block_update(&_zuq_core_stats_slot(core)->part_counters[part_id].blocks, dir,
	                        bytes);
}

void zuq_core_stats_cache_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                       uint64_t bytes)
{
	_zuq_stats_block_update(&_zuq_core_stats_slot(core)->part_counters[part_id].cache_blocks,
	                        dir, bytes);
}

void zuq_core_stats_core_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                      uint64_t bytes)
{
	_zuq_stats_block_update(&_zuq_core_stats_slot(core)->part_counters[part_id].core_blocks,
	                        dir, bytes);
}

void zuq_core_stats_request_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                   uint64_t hit_no, uint64_t core_line_count)
{
	_zuq_stats_request_update(_zuq_core_stats_req(core, part_id, dir), hit_no, core_line_count);
}

void zuq_core_stats_request_block_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                         uint64_t hit_no, uint64_t core_line_count, uint64_t bytes)
{
	// The slot is looked up once and serves both updates, so the request and its bytes land in the
	// same partition counters. One call does the work of the separate request and volume block
	// updates.
	struct zuq_counters_part *part = &_zuq_core_stats_slot(core)->part_counters[part_id];

	_zuq_stats_request_update(_zuq_stats_part_req(part, dir), hit_no, core_line_count);
	_zuq_stats_block_update(&part->blocks, dir, bytes);
}

void zuq_core_stats_request_pt_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                      uint64_t hit_no, uint64_t core_line_count)
{
	(void)hit_no;
	(void)core_line_count;
	// A passed-through request counts here alone: total and the two miss counters do not move, so
	// hits worked out from them are unaffected.
	env_atomic64_inc(&_zuq_core_stats_req(core, part_id, dir)->pass_through);
}

void zuq_core_stats_core_error_update(zuq_core_t core, uint8_t dir)
{
	_zuq_core_stats_error_update(&_zuq_core_stats_slot(core)->core_errors, dir);
}

void zuq_core_stats_cache_error_update(zuq_core_t core, uint8_t dir)
{
	_zuq_core_stats_error_update(&_zuq_core_stats_slot(core)->cache_errors, dir);
}

void zuq_core_update_stats(zuq_core_t core, struct zuq_io *io)
{
	(void)core;
	(void)io;
}

void zuq_core_stats_initialize(zuq_core_t core)
{
	struct zuq_counters_core *counters;

	ENV_BUG_ON(!core);

	counters = core->counters;
	// Clears every slot, not just the calling thread's, because counts left in the others would
	// still show in the sum. I/O running meanwhile may add counts before or after its slot is
	// cleared.
	for (auto &slot : counters->slot) {
		zuq_stats_error_init(&slot.core_errors);
		zuq_stats_error_init(&slot.cache_errors);
		for (auto &part : slot.part_counters)
			zuq_stats_part_init(&part);
	}
}

void zuq_core_stats_sum(const struct zuq_counters_core *counters, struct zuq_counters_slot *sum)
{
	// The add helpers read sum before writing it, and callers pass an uninitialised local slot, so
	// it has to be zeroed first. Example: read totals of 3, 0 and 4 in three slots give 7.
	ENV_BUG_ON(env_memset(sum, sizeof(*sum), 0));

	for (const auto &slot : counters->slot) {
		_zuq_stats_error_add(&sum->core_errors, &slot.core_errors);
		_zuq_stats_error_add(&sum->cache_errors, &slot.cache_errors);
		for (uint32_t id = 0; id < ZUQ_CONFIG_MAX_IO_CLASSES; id++) {
			const struct zuq_counters_part *from = &slot.part_counters[id];
			struct zuq_counters_part *to = &sum->part_counters[id];

			_zuq_stats_req_add(&to->read_reqs, &from->read_reqs);
			_zuq_stats_req_add(&to->write_reqs, &from->write_reqs);
			_zuq_stats_block_add(&to->blocks, &from->blocks);
			_zuq_stats_block_add(&to->core_blocks, &from->core_blocks);
			_zuq_stats_block_add(&to->cache_blocks, &from->cache_blocks);
		}
	}
}

int zuq_core_stats_initialize_all(zuq_cache_t cache)
{
	// Refused before a core is touched, so on this error the counters keep their values.
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (env_bit_test(id, cache->conf_meta->valid_core_bitmap))
			zuq_core_stats_initialize(&cache->core[id]);
	}

	return 0;
}

int zuq_core_io_class_get_stats(zuq_core_t core, zuq_part_id_t part_id,
                                struct zuq_stats_io_class *stats)
{
	zuq_cache_t cache;
	struct zuq_counters_slot sum;
	const struct zuq_counters_part *part;

	ENV_BUG_ON(!core);
	ENV_BUG_ON(!stats);

	// Has to come before part_id indexes user_parts and part_counters. The standby and validity
	// checks also return before stats is written, so an error leaves the caller's structure as it
	// was.
	if (part_id > ZUQ_IO_CLASS_ID_MAX)
		return -ZUQ_ERR_INVAL;

	cache = zuq_core_get_cache(core);
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!zuq_user_part_is_valid(&cache->user_parts[part_id]))
		return -ZUQ_ERR_IO_CLASS_NOT_EXIST;

	zuq_core_stats_sum(core->counters, &sum);
	part = &sum.part_counters[part_id];

	stats->free_clines = 0;
	// Occupancy and dirty lines are kept once per core and partition, not per slot, so they need
	// no summing over slots.
	stats->occupancy_clines =
	        env_atomic_read(&core->runtime_meta->part_counters[part_id].cached_clines);
	stats->dirty_clines =
	        env_atomic_read(&core->runtime_meta->part_counters[part_id].dirty_clines);
	copy_req_stats(&stats->read_reqs, &part->read_reqs);
	copy_req_stats(&stats->write_reqs, &part->write_reqs);
	copy_block_stats(&stats->blocks, &part->blocks);
	copy_block_stats(&stats->cache_blocks, &part->cache_blocks);
	copy_block_stats(&stats->core_blocks, &part->core_blocks);

	return 0;
}

int zuq_core_get_stats(zuq_core_t core, struct zuq_stats_core *stats)
{
	struct zuq_counters_slot sum;

	ENV_BUG_ON(!core);

	if (!stats)
		return -ZUQ_ERR_INVAL;

	if (zuq_cache_is_standby(zuq_core_get_cache(core)))
		return -ZUQ_ERR_CACHE_STANDBY;

	zuq_core_stats_sum(core->counters, &sum);
	// The accum helpers below add to what is there, so stats must be zero before the loop.
	// Clearing comes after the checks, so an error return leaves it unchanged.
	ENV_BUG_ON(env_memset(stats, sizeof(*stats), 0));

	// Errors are not split by partition, so they are copied once, outside the loop.
	copy_error_stats(&stats->core_errors, &sum.core_errors);
	copy_error_stats(&stats->cache_errors, &sum.cache_errors);

	// Classes are not tested for validity here, unlike in zuq_core_io_class_get_stats, so counts
	// held for a class that is not valid still go into the core's totals.
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++) {
		const struct zuq_counters_part *part = &sum.part_counters[id];

		accum_req_stats(&stats->read_reqs, &part->read_reqs);
		accum_req_stats(&stats->write_reqs, &part->write_reqs);
		// Mind the names: core takes the counters fed by zuq_core_stats_vol_block_update, while
		// core_volume takes those fed by zuq_core_stats_core_block_update.
		accum_block_stats(&stats->core, &part->blocks);
		accum_block_stats(&stats->core_volume, &part->core_blocks);
		accum_block_stats(&stats->cache_volume, &part->cache_blocks);
		stats->cache_occupancy +=
		        env_atomic_read(&core->runtime_meta->part_counters[id].cached_clines);
		stats->dirty +=
		        env_atomic_read(&core->runtime_meta->part_counters[id].dirty_clines);
	}

	return 0;
}
