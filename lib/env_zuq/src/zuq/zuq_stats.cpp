/* Statistics counters: the update hooks of the I/O path. */
#include "zuq_stats_priv.h"

#include "zuq/zuq_def.h"
#include "zuq_core_priv.h"

namespace
{

void _zuq_stats_block_update(struct zuq_counters_block *counters, int dir, uint64_t bytes)
{
	switch (dir) {
	case ZUQ_READ:
		env_atomic64_add(static_cast<long>(bytes), &counters->read_bytes);
		break;
	case ZUQ_WRITE:
		env_atomic64_add(static_cast<long>(bytes), &counters->write_bytes);
		break;
	default:
		ENV_BUG();
	}
}

void _zuq_core_stats_error_update(struct zuq_counters_error *counters, uint8_t dir)
{
	switch (dir) {
	case ZUQ_READ:
		env_atomic_inc(&counters->read);
		break;
	case ZUQ_WRITE:
		env_atomic_inc(&counters->write);
		break;
	default:
		ENV_BUG();
	}
}

struct zuq_counters_req *_zuq_stats_reqs(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir)
{
	struct zuq_counters_part *part = &core->counters->part_counters[part_id];

	switch (dir) {
	case ZUQ_READ:
		return &part->read_reqs;
	case ZUQ_WRITE:
		return &part->write_reqs;
	default:
		ENV_BUG();
	}
}

} // namespace

void zuq_core_stats_vol_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                     uint64_t bytes)
{
	_zuq_stats_block_update(&core->counters->part_counters[part_id].blocks, dir, bytes);
}

void zuq_core_stats_cache_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                       uint64_t bytes)
{
	_zuq_stats_block_update(&core->counters->part_counters[part_id].cache_blocks, dir, bytes);
}

void zuq_core_stats_core_block_update(zuq_core_t core, zuq_part_id_t part_id, int dir,
                                      uint64_t bytes)
{
	_zuq_stats_block_update(&core->counters->part_counters[part_id].core_blocks, dir, bytes);
}

void zuq_core_stats_request_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                   uint64_t hit_no, uint64_t core_line_count)
{
	struct zuq_counters_req *counters = _zuq_stats_reqs(core, part_id, dir);

	env_atomic64_inc(&counters->total);

	if (hit_no == 0)
		env_atomic64_inc(&counters->full_miss);
	else if (hit_no < core_line_count)
		env_atomic64_inc(&counters->partial_miss);
}

void zuq_core_stats_request_pt_update(zuq_core_t core, zuq_part_id_t part_id, uint8_t dir,
                                      uint64_t hit_no, uint64_t core_line_count)
{
	(void)hit_no;
	(void)core_line_count;

	env_atomic64_inc(&_zuq_stats_reqs(core, part_id, dir)->pass_through);
}

void zuq_core_stats_core_error_update(zuq_core_t core, uint8_t dir)
{
	_zuq_core_stats_error_update(&core->counters->core_errors, dir);
}

void zuq_core_stats_cache_error_update(zuq_core_t core, uint8_t dir)
{
	_zuq_core_stats_error_update(&core->counters->cache_errors, dir);
}

void zuq_core_update_stats(zuq_core_t core, struct zuq_io *io)
{
	(void)core;
	(void)io;
}
