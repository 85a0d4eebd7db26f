/* The reports the host shows its users, built from the counter snapshots.
 * Nothing here locks: the snapshots are read while I/O goes on, so the
 * figures of one report need not agree exactly with each other. */
#include "metadata/metadata_superblock.h"
#include "utils/utils_stats.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_stats.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_stats_priv.h"

namespace
{

/* The parts of a whole are read one after another while they move: a part
 * read later than its whole may exceed it, which must read as nothing left
 * rather than as a wrapped count. */
uint64_t _less(uint64_t whole, uint64_t part)
{
	// A part of 7 read against a whole of 5 gives 0, where plain unsigned subtraction would give
	// 2^64 - 2.
	return whole > part ? whole - part : 0;
}

// zuq_core_visit passes its callback a single pointer, so the class to ask for and the record to
// sum into travel together in this one.
struct io_class_stats_context {
	// Must start zeroed, since _accumulate_io_class_stats adds each visited core to it.
	struct zuq_stats_io_class *stats;
	zuq_part_id_t part_id;
};

// Hits are not counted anywhere: they are what a direction's total leaves after both kinds of
// miss. Each figure is a share of all requests, pass-through included. With 10 reads, of which 2
// are full and 3 partial misses, 6 writes and 4 pass-through reads, serviced is 16, the whole is
// 20 and read hits are 5 of 20.
void _fill_req(struct zuq_stats_requests *req, const struct zuq_stats_req *rd,
               const struct zuq_stats_req *wr)
{
	uint64_t serviced = rd->total + wr->total;
	uint64_t total = serviced + rd->pass_through + wr->pass_through;

	_set(&req->rd_hits, _less(rd->total, rd->full_miss + rd->partial_miss), total);
	_set(&req->rd_partial_misses, rd->partial_miss, total);
	_set(&req->rd_full_misses, rd->full_miss, total);
	_set(&req->rd_total, rd->total, total);
	_set(&req->wr_hits, _less(wr->total, wr->full_miss + wr->partial_miss), total);
	_set(&req->wr_partial_misses, wr->partial_miss, total);
	_set(&req->wr_full_misses, wr->full_miss, total);
	_set(&req->wr_total, wr->total, total);
	_set(&req->rd_pt, rd->pass_through, total);
	_set(&req->wr_pt, wr->pass_through, total);
	_set(&req->serviced, serviced, total);
	_set(&req->total, total, total);
}

/* Read, write and their total, each as a share of the total. */
void _fill_volume(struct zuq_stat *rd, struct zuq_stat *wr, struct zuq_stat *total,
                  const struct zuq_stats_block *bytes)
{
	// Both directions are converted first and the total is formed from the converted figures, so
	// read and write add up to it exactly even where the conversion rounds.
	uint64_t read = _bytes4k(bytes->read);
	uint64_t write = _bytes4k(bytes->write);

	_set(rd, read, read + write);
	_set(wr, write, read + write);
	_set(total, read + write, read + write);
}

// The three sources have one type, so the compiler does not notice swapped arguments: core volume,
// cache volume, then the front volume. Each figure is a share of its own volume's total, not of
// the traffic of all three.
void _fill_blocks(struct zuq_stats_blocks *blocks, const struct zuq_stats_block *core_volume,
                  const struct zuq_stats_block *cache_volume, const struct zuq_stats_block *front)
{
	_fill_volume(&blocks->core_volume_rd, &blocks->core_volume_wr, &blocks->core_volume_total,
	             core_volume);
	_fill_volume(&blocks->cache_volume_rd, &blocks->cache_volume_wr,
	             &blocks->cache_volume_total, cache_volume);
	_fill_volume(&blocks->volume_rd, &blocks->volume_wr, &blocks->volume_total, front);
}

void _fill_errors(struct zuq_stats_errors *errors, const struct zuq_stats_core *s)
{
	// The snapshot holds 32-bit counts. Widening one operand makes the sum 64 bits wide, so
	// 4294967295 reads and 1 write give 4294967296 rather than 0.
	uint64_t core = (uint64_t)s->core_errors.read + s->core_errors.write;
	uint64_t cache = (uint64_t)s->cache_errors.read + s->cache_errors.write;

	_set(&errors->core_volume_rd, s->core_errors.read, core);
	_set(&errors->core_volume_wr, s->core_errors.write, core);
	_set(&errors->core_volume_total, core, core);
	_set(&errors->cache_volume_rd, s->cache_errors.read, cache);
	_set(&errors->cache_volume_wr, s->cache_errors.write, cache);
	_set(&errors->cache_volume_total, cache, cache);
	_set(&errors->total, core + cache, core + cache);
}

/* occupied and dirty of a core or class, as shares of cachelines and of
 * what it occupies. */
void _fill_usage(struct zuq_stats_usage *usage, uint64_t cachelines, uint64_t free,
                 uint64_t occupied, uint64_t dirty, zuq_cache_line_size_t line_size)
{
	// In a core's report free describes the whole cache while occupied is the core's own, so the
	// two need not add up to the whole. In a cache of 1000 lines with 700 in use, a core holding
	// 200 of them, 50 dirty, shows 200 occupied and 300 free of 1000, then 150 clean and 50 dirty
	// of 200.
	_set(&usage->occupancy, _lines4k(occupied, line_size), _lines4k(cachelines, line_size));
	_set(&usage->free, _lines4k(free, line_size), _lines4k(cachelines, line_size));
	_set(&usage->clean, _lines4k(_less(occupied, dirty), line_size),
	     _lines4k(occupied, line_size));
	_set(&usage->dirty, _lines4k(dirty, line_size), _lines4k(occupied, line_size));
}

// A NULL record means that the caller does not want that report. The collect functions test the
// same pointers again before they fill them.
void _zero(struct zuq_stats_usage *usage, struct zuq_stats_requests *req,
           struct zuq_stats_blocks *blocks, struct zuq_stats_errors *errors)
{
	if (usage)
		*usage = {};
	if (req)
		*req = {};
	if (blocks)
		*blocks = {};
	if (errors)
		*errors = {};
}

void accum_req(struct zuq_stats_req *to, const struct zuq_stats_req *from)
{
	to->partial_miss += from->partial_miss;
	to->full_miss += from->full_miss;
	to->total += from->total;
	to->pass_through += from->pass_through;
}

void accum_block(struct zuq_stats_block *to, const struct zuq_stats_block *from)
{
	to->read += from->read;
	to->write += from->write;
}

void accum_error(struct zuq_stats_error *to, const struct zuq_stats_error *from)
{
	to->read += from->read;
	to->write += from->write;
}

// Adds one core's snapshot to the record behind cntx. cache_occupancy, dirty and debug_stat are
// left out, as zuq_stats_collect_cache takes its line counts from zuq_cache_get_info. A core whose
// snapshot fails adds nothing, and its error goes back to the visitor.
int _accumulate_stats(zuq_core_t core, void *cntx)
{
	struct zuq_stats_core *total = static_cast<struct zuq_stats_core *>(cntx);
	struct zuq_stats_core stats;
	int result = zuq_core_get_stats(core, &stats);

	if (result)
		return result;

	accum_block(&total->cache_volume, &stats.cache_volume);
	accum_block(&total->core_volume, &stats.core_volume);
	accum_block(&total->core, &stats.core);
	accum_req(&total->read_reqs, &stats.read_reqs);
	accum_req(&total->write_reqs, &stats.write_reqs);
	accum_error(&total->cache_errors, &stats.cache_errors);
	accum_error(&total->core_errors, &stats.core_errors);
	return 0;
}

int _accumulate_io_class_stats(zuq_core_t core, void *cntx)
{
	struct io_class_stats_context *context = static_cast<struct io_class_stats_context *>(cntx);
	struct zuq_stats_io_class *total = context->stats;
	struct zuq_stats_io_class stats;
	int result = zuq_core_io_class_get_stats(core, context->part_id, &stats);

	if (result)
		return result;

	total->occupancy_clines += stats.occupancy_clines;
	total->dirty_clines += stats.dirty_clines;
	// Assigned, not added, because free lines are not divided among the cores: with 300 free and 3
	// cores a sum would show 900. The last core visited sets the figure.
	total->free_clines = stats.free_clines;
	accum_block(&total->blocks, &stats.blocks);
	accum_block(&total->cache_blocks, &stats.cache_blocks);
	accum_block(&total->core_blocks, &stats.core_blocks);
	accum_req(&total->read_reqs, &stats.read_reqs);
	accum_req(&total->write_reqs, &stats.write_reqs);
	return 0;
}

// The common end of both class reports, so that a class reads the same for one core as for the
// whole cache. Line counts are set against the cache's cachelines in both. There is no error
// report, since a class snapshot holds no error counts.
void _zuq_stats_part_fill(zuq_cache_t cache, const struct zuq_stats_io_class *stats,
                          struct zuq_stats_usage *usage, struct zuq_stats_requests *req,
                          struct zuq_stats_blocks *blocks)
{
	if (usage) {
		_fill_usage(usage, cache->conf_meta->cachelines, stats->free_clines,
		            stats->occupancy_clines, stats->dirty_clines,
		            zuq_cache_get_line_size(cache));
	}
	if (req)
		_fill_req(req, &stats->read_reqs, &stats->write_reqs);
	if (blocks)
		_fill_blocks(blocks, &stats->core_blocks, &stats->cache_blocks, &stats->blocks);
}

} // namespace

// The snapshot is taken before the caller's records are touched, so on an error they are left as
// they were. Past that point nothing fails, and the records asked for are cleared and filled.
int zuq_stats_collect_core(zuq_core_t core, struct zuq_stats_usage *usage,
                           struct zuq_stats_requests *req, struct zuq_stats_blocks *blocks,
                           struct zuq_stats_errors *errors)
{
	struct zuq_stats_core s;
	zuq_cache_t cache;
	int result;

	ENV_BUG_ON(!core);
	cache = zuq_core_get_cache(core);
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	result = zuq_core_get_stats(core, &s);
	if (result)
		return result;

	_zero(usage, req, blocks, errors);

	if (usage) {
		uint64_t cachelines = cache->conf_meta->cachelines;

		// Free is what all cores together leave, not just this one. Occupancy is read apart from
		// the snapshot and may have moved, hence _less.
		_fill_usage(usage, cachelines, _less(cachelines, zuq_get_cache_occupancy(cache)),
		            s.cache_occupancy, s.dirty, zuq_cache_get_line_size(cache));
	}
	if (req)
		_fill_req(req, &s.read_reqs, &s.write_reqs);
	if (blocks)
		_fill_blocks(blocks, &s.core_volume, &s.cache_volume, &s.core);
	if (errors)
		_fill_errors(errors, &s);
	return 0;
}

// Requests, blocks and errors are summed over the cores, while usage comes from
// zuq_cache_get_info. A standby cache or a failed info call leaves the caller's records as they
// were; a failed visit leaves them zeroed, because they are cleared before it.
int zuq_stats_collect_cache(zuq_cache_t cache, struct zuq_stats_usage *usage,
                            struct zuq_stats_requests *req, struct zuq_stats_blocks *blocks,
                            struct zuq_stats_errors *errors)
{
	struct zuq_cache_info info;
	struct zuq_stats_core s = {};
	int result;

	ENV_BUG_ON(!cache);
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	result = zuq_cache_get_info(cache, &info);
	if (result)
		return result;

	_zero(usage, req, blocks, errors);

	result = zuq_core_visit(cache, _accumulate_stats, &s, true);
	if (result)
		return result;

	if (usage) {
		zuq_cache_line_size_t line_size = zuq_cache_get_line_size(cache);
		uint64_t size = _lines4k(info.size, line_size);

		// Unlike in a core's report, clean and dirty are shares of the cache size here, not of the
		// occupied lines. With a size of 1000, 200 occupied and 50 dirty, the figures are 200,
		// 800, 150 and 50, each of 1000.
		_set(&usage->occupancy, _lines4k(info.occupancy, line_size), size);
		_set(&usage->free, _lines4k(_less(info.size, info.occupancy), line_size), size);
		_set(&usage->clean, _lines4k(_less(info.occupancy, info.dirty), line_size), size);
		_set(&usage->dirty, _lines4k(info.dirty, line_size), size);
	}
	if (req)
		_fill_req(req, &s.read_reqs, &s.write_reqs);
	if (blocks)
		_fill_blocks(blocks, &s.core_volume, &s.cache_volume, &s.core);
	if (errors)
		_fill_errors(errors, &s);
	return 0;
}

int zuq_stats_collect_part_core(zuq_core_t core, zuq_part_id_t part_id,
                                struct zuq_stats_usage *usage, struct zuq_stats_requests *req,
                                struct zuq_stats_blocks *blocks)
{
	struct zuq_stats_io_class s;
	zuq_cache_t cache;
	int result;

	ENV_BUG_ON(!core);
	cache = zuq_core_get_cache(core);
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;
	// Checked before the records are cleared, so an id out of range leaves them untouched. An id
	// in range whose class is not valid fails later, with the records already zeroed.
	if (part_id > ZUQ_IO_CLASS_ID_MAX)
		return -ZUQ_ERR_INVAL;

	_zero(usage, req, blocks, nullptr);

	// On an error s is left unset, so it must not be used before the result is checked.
	result = zuq_core_io_class_get_stats(core, part_id, &s);
	if (result)
		return result;

	_zuq_stats_part_fill(cache, &s, usage, req, blocks);
	return 0;
}

int zuq_stats_collect_part_cache(zuq_cache_t cache, zuq_part_id_t part_id,
                                 struct zuq_stats_usage *usage, struct zuq_stats_requests *req,
                                 struct zuq_stats_blocks *blocks)
{
	struct zuq_stats_io_class s = {};
	// Context and sum live on this stack frame: the visit must be finished with both when it
	// returns, and the sum is read right after it.
	struct io_class_stats_context context = {&s, part_id};
	int result;

	ENV_BUG_ON(!cache);
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;
	if (part_id > ZUQ_IO_CLASS_ID_MAX)
		return -ZUQ_ERR_INVAL;

	_zero(usage, req, blocks, nullptr);

	result = zuq_core_visit(cache, _accumulate_io_class_stats, &context, true);
	if (result)
		return result;

	_zuq_stats_part_fill(cache, &s, usage, req, blocks);
	return 0;
}
