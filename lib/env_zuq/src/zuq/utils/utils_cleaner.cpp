/* The cleaner engine. A set of lines is cut into batches; each batch is an
 * internal request with a data buffer for its lines that goes through six
 * stages on the caller's queue: read the lines from the cache volume, write
 * their dirty sectors to the cores, flush the cores, clear the dirty bits,
 * write the changed metadata, flush the cache volume. A line whose read,
 * write or core flush failed keeps its dirty bits. The first batch is the
 * master: it holds the caller's completion and the error of the whole set;
 * the others are slaves holding a reference on it. */
#include "utils/utils_cleaner.h"

#include <atomic>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_request.h"
#include "zuq_stats_priv.h"

namespace
{

constexpr uint32_t ZUQ_CLEANER_LARGE_SET = 4096;
constexpr uint32_t ZUQ_CLEANER_LARGE_BATCH = 1024;
constexpr uint32_t ZUQ_CLEANER_BATCH = 128;

/* The I/O completions of a stage run on several threads while the stage
 * still walks the map, so they never write map entries: they mark failed
 * lines here, and the marks become map[].invalid when the stage ends. */
struct zuq_cleaner_batch {
	// Kept here because the master's master_io_req field is already taken by the completion
	// function.
	void *cmpl_context; /* the master's: the caller's */
	uint8_t failed[];   /* one bit per map entry */
};

// A set of 5000 lines gives batches of 1024, or of 128 when memory is low. 4096 lines give 128,
// and 50 lines give 50. A count of 0 yields 0, which the allocation raises to one line.
uint32_t _zuq_cleaner_get_req_max_count(uint32_t count, bool low_mem)
{
	if (!low_mem && count > ZUQ_CLEANER_LARGE_SET)
		return ZUQ_CLEANER_LARGE_BATCH;
	return ZUQ_MIN(count, ZUQ_CLEANER_BATCH);
}

// For a slave, master_io_req points to the master. For the master itself the same field holds the
// caller's completion function, so it must not be followed without looking at the type first.
struct zuq_request *_zuq_cleaner_master(struct zuq_request *req)
{
	switch (req->master_io_req_type) {
	case zuq_cleaner_req_type_master:
		return req;
	case zuq_cleaner_req_type_slave:
		return static_cast<struct zuq_request *>(req->master_io_req);
	default:
		ENV_BUG();
	}
}

// For the master this is usable only until _zuq_cleaner_complete_req frees the batch and clears
// priv.
struct zuq_cleaner_batch *_zuq_cleaner_batch(struct zuq_request *req)
{
	return static_cast<struct zuq_cleaner_batch *>(req->priv);
}

/* The last failure recorded wins. */
void _zuq_cleaner_set_error(struct zuq_request *req, int error)
{
	// Completions of several batches may store here at the same time, hence the atomic access. The
	// value is read once, after the last batch has been counted down.
	std::atomic_ref<int>(_zuq_cleaner_master(req)->error)
	        .store(error, std::memory_order_relaxed);
}

void _zuq_cleaner_mark_failed(struct zuq_request *req, uint32_t idx)
{
	env_bit_set(idx, _zuq_cleaner_batch(req)->failed);
}

/* Only where no I/O of the stage is outstanding. */
void _zuq_cleaner_apply_failed(struct zuq_request *req)
{
	const uint8_t *failed = _zuq_cleaner_batch(req)->failed;

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		// Entry 10 is bit 2 of byte 1. Marks are not cleared between stages, so a line that failed
		// its read is still skipped when the dirty bits are cleared.
		if (std::atomic_ref<const uint8_t>(failed[i >> 3]).load(std::memory_order_relaxed) &
		    (1u << (i & 7)))
			req->map[i].invalid = 1;
	}
}

bool _zuq_cleaner_entry_skipped(const struct zuq_map_info *entry)
{
	// A miss is a spare entry without a line; an invalid entry failed in an earlier stage.
	return entry->status == LOOKUP_MISS || entry->invalid;
}

struct zuq_request *_zuq_cleaner_alloc_req(zuq_cache_t cache, uint32_t count,
                                           const struct zuq_cleaner_attribs *attribs)
{
	zuq_ctx_t ctx = cache->owner;
	uint32_t line_size = zuq_line_size(cache);
	/* An empty set still makes one batch, which flushes the cache. */
	uint32_t lines = ZUQ_MAX(count, 1u);
	struct zuq_cleaner_batch *batch;
	struct zuq_request *req;

	// The length serves to size the map: whole lines from address 0 give one entry per line of the
	// batch.
	req = zuq_req_new_extended(attribs->io_queue, NULL, 0, lines * line_size, ZUQ_READ);
	if (!req)
		return NULL;

	// Ten lines need 2 bytes of marks. The memory must start zeroed, or lines would count as
	// failed before any I/O.
	batch = static_cast<struct zuq_cleaner_batch *>(
	        env_zalloc(sizeof(*batch) + (lines + 7) / 8, ENV_MEM_NOIO));
	if (!batch)
		goto err_batch;
	req->priv = batch;

	// One slot of a full line per entry. The size is computed in 64 bits and rounded up to pages.
	req->data = ctx_data_alloc(
	        ctx, (uint32_t)ZUQ_DIV_ROUND_UP((uint64_t)lines * line_size, (uint64_t)PAGE_SIZE));
	if (!req->data)
		goto err_data;
	if (ctx_data_mlock(ctx, req->data))
		goto err_mlock;

	req->info.internal = true;
	// Copied into the request because the batch ends long after the caller's attributes may have
	// gone, and _zuq_cleaner_finish_req must know whether to unlock.
	req->info.cleaner_cache_line_lock = attribs->lock_cacheline;
	return req;

// The labels undo the steps in reverse order, each entered at the last step that succeeded.
err_mlock:
	ctx_data_free(ctx, req->data);
err_data:
	env_free(batch);
err_batch:
	zuq_req_put(req);
	return NULL;
}

struct zuq_request *_zuq_cleaner_alloc_master_req(zuq_cache_t cache, uint32_t count,
                                                  const struct zuq_cleaner_attribs *attribs)
{
	struct zuq_request *req = _zuq_cleaner_alloc_req(cache, count, attribs);

	if (!req)
		return NULL;

	req->master_io_req_type = zuq_cleaner_req_type_master;
	_zuq_cleaner_batch(req)->cmpl_context = attribs->cmpl_context;
	req->master_io_req = reinterpret_cast<void *>(attribs->cmpl_fn);
	// The one count stands for the master's own batch. Slaves and zuq_cleaner_fire add theirs.
	env_atomic_set(&req->master_remaining, 1);
	return req;
}

struct zuq_request *_zuq_cleaner_alloc_slave_req(struct zuq_request *master, uint32_t count,
                                                 const struct zuq_cleaner_attribs *attribs)
{
	struct zuq_request *req = _zuq_cleaner_alloc_req(master->cache, count, attribs);

	if (!req)
		return NULL;

	req->master_io_req_type = zuq_cleaner_req_type_slave;
	req->master_io_req = master;
	// The slave reports its error and its end through the master, so the master must outlive it.
	// _zuq_cleaner_dealloc_req drops this reference.
	zuq_req_get(master);
	// Raised while zuq_cleaner_fire still holds its own count, so the total cannot touch 0 before
	// this slave is included.
	env_atomic_inc(&master->master_remaining);
	return req;
}

/* Whoever counts the master down holds a reference on it. */
void _zuq_cleaner_complete_req(struct zuq_request *req)
{
	struct zuq_request *master = _zuq_cleaner_master(req);
	struct zuq_cleaner_batch *batch;
	zuq_cleaner_end_fn cmpl;
	void *cmpl_context;
	int error;

	// With two slaves the count reaches 4: the master's batch, the hold of zuq_cleaner_fire and
	// one for each slave. Whichever drop comes last runs the caller's completion, on whatever
	// thread that happens.
	if (env_atomic_dec_return(&master->master_remaining))
		return;

	/* Every batch has finished: nothing marks the master's lines any
	 * more, while its request may live on until the last put. */
	batch = _zuq_cleaner_batch(master);
	// Everything the callback needs is copied out before the batch that holds the context is
	// freed.
	cmpl = reinterpret_cast<zuq_cleaner_end_fn>(master->master_io_req);
	cmpl_context = batch->cmpl_context;
	error = std::atomic_ref<int>(master->error).load(std::memory_order_relaxed);
	master->priv = NULL;
	env_free(batch);

	cmpl(cmpl_context, error);
}

void _zuq_cleaner_dealloc_req(struct zuq_request *req)
{
	zuq_ctx_t ctx = req->cache->owner;

	switch (req->master_io_req_type) {
	case zuq_cleaner_req_type_master:
		// The master's batch data is not freed here, because slaves may still be running and need
		// it. _zuq_cleaner_complete_req frees it with the last count.
		break;
	case zuq_cleaner_req_type_slave:
		env_free(req->priv);
		req->priv = NULL;
		zuq_req_put(static_cast<struct zuq_request *>(req->master_io_req));
		break;
	default:
		ENV_BUG();
	}

	// The buffer holds copies of cached data, so it is erased while its pages are still locked in
	// memory, and only then unlocked and freed.
	ctx_data_secure_erase(ctx, req->data);
	ctx_data_munlock(ctx, req->data);
	ctx_data_free(ctx, req->data);
	req->data = NULL;
	zuq_req_put(req);
}

void _zuq_cleaner_finish_req(struct zuq_request *req)
{
	// The lines are unlocked before the caller can be told, so its completion does not find them
	// still held by this batch.
	if (req->info.cleaner_cache_line_lock)
		zuq_req_unlock(zuq_cache_line_concurrency(req->cache), req);

	// Completion precedes deallocation because a slave's reference on the master, needed for the
	// count-down, is dropped in the latter.
	_zuq_cleaner_complete_req(req);
	_zuq_cleaner_dealloc_req(req);
}

int _zuq_cleaner_fire_cache(struct zuq_request *req);
int _zuq_cleaner_fire_core(struct zuq_request *req);
int _zuq_cleaner_fire_flush_cores(struct zuq_request *req);
int _zuq_cleaner_update_metadata(struct zuq_request *req);
int _zuq_cleaner_fire_flush_cache(struct zuq_request *req);

// In this table and the next four, read and write name the same function, as a stage does the same
// work whatever direction the request carries.
const struct zuq_io_if _io_if_fire_cache = {
        .read = _zuq_cleaner_fire_cache,
        .write = _zuq_cleaner_fire_cache,
        .name = "Cleaner read cache",
};

const struct zuq_io_if _io_if_fire_core = {
        .read = _zuq_cleaner_fire_core,
        .write = _zuq_cleaner_fire_core,
        .name = "Cleaner write core",
};

const struct zuq_io_if _io_if_fire_flush_cores = {
        .read = _zuq_cleaner_fire_flush_cores,
        .write = _zuq_cleaner_fire_flush_cores,
        .name = "Cleaner flush cores",
};

const struct zuq_io_if _io_if_update_metadata = {
        .read = _zuq_cleaner_update_metadata,
        .write = _zuq_cleaner_update_metadata,
        .name = "Cleaner update metadata",
};

const struct zuq_io_if _io_if_fire_flush_cache = {
        .read = _zuq_cleaner_fire_flush_cache,
        .write = _zuq_cleaner_fire_flush_cache,
        .name = "Cleaner flush cache",
};

/* Drops one count of the stage; the last one moves the request on. */
void _zuq_cleaner_stage_put(struct zuq_request *req, const struct zuq_io_if *next, bool allow_sync)
{
	// A stage holds one count of its own while it issues I/O, so early completions cannot move the
	// request on while the map is still being walked.
	if (env_atomic_dec_return(&req->req_remaining))
		return;

	_zuq_cleaner_apply_failed(req);
	req->io_if = next;
	zuq_engine_push_req_front(req, allow_sync);
}

/* ---- stage 1: read the lines from the cache volume ---- */

void _zuq_cleaner_cache_io_end(struct zuq_io *io, int error)
{
	auto *req = static_cast<struct zuq_request *>(io->priv1);
	auto idx = (uint32_t)(uintptr_t)io->priv2;

	// The line stays dirty and is not written to its core, while the other lines of the batch go
	// on.
	if (error) {
		_zuq_cleaner_mark_failed(req, idx);
		_zuq_cleaner_set_error(req, -ZUQ_ERR_IO);
		zuq_core_stats_cache_error_update(
		        zuq_cache_get_core(req->cache, req->map[idx].core_id), ZUQ_READ);
	}
	zuq_io_put(io);
	/* This stage may run inside zuq_cleaner_fire, whose caller may hold
	 * metadata locks (ALRU holds exclusive access): the host never runs
	 * the next stage inline from here. */
	_zuq_cleaner_stage_put(req, &_io_if_fire_core, false);
}

int _zuq_cleaner_fire_cache(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	uint32_t line_size = zuq_line_size(cache);

	/* req_remaining already counts one per placed line; this is the hold
	 * until every read is issued. */
	env_atomic_inc(&req->req_remaining);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		zuq_part_id_t part_id;
		struct zuq_io *io;

		if (entry->status == LOOKUP_MISS)
			continue;

		part_id = zuq_metadata_get_partition_id(cache, entry->coll_idx);
		// The whole line is read, whatever part of it is dirty. With 4096-byte lines, coll_idx 10
		// lies 40960 bytes past metadata_offset.
		io = zuq_new_cache_io(cache, req->io_queue,
		                      (uint64_t)entry->coll_idx * line_size +
		                              cache->device->metadata_offset,
		                      line_size, ZUQ_READ, part_id, 0);
		// The hash field serves here as the entry's slot in the data buffer: slot 3 starts at byte
		// 12288 with 4096-byte lines.
		if (io && zuq_io_set_data(io, req->data, entry->hash * line_size)) {
			zuq_io_put(io);
			io = NULL;
		}
		if (!io) {
			_zuq_cleaner_mark_failed(req, i);
			_zuq_cleaner_set_error(req, -ZUQ_ERR_IO);
			// No completion will come for this line, so its count is dropped here. Without that
			// the stage would never end.
			_zuq_cleaner_stage_put(req, &_io_if_fire_core, false);
			continue;
		}

		zuq_io_set_cmpl(io, req, (void *)(uintptr_t)i, _zuq_cleaner_cache_io_end);
		zuq_core_stats_cache_block_update(zuq_cache_get_core(cache, entry->core_id),
		                                  part_id, ZUQ_READ, line_size);
		zuq_volume_submit_io(io);
	}

	_zuq_cleaner_stage_put(req, &_io_if_fire_core, false);
	return 0;
}

/* ---- stage 2: write the dirty sectors to the cores ---- */

void _zuq_cleaner_core_io_end(struct zuq_io *io, int error)
{
	auto *req = static_cast<struct zuq_request *>(io->priv1);
	auto idx = (uint32_t)(uintptr_t)io->priv2;

	if (error) {
		_zuq_cleaner_mark_failed(req, idx);
		_zuq_cleaner_set_error(req, -ZUQ_ERR_IO);
		zuq_core_stats_core_error_update(
		        zuq_cache_get_core(req->cache, req->map[idx].core_id), ZUQ_WRITE);
	}
	zuq_io_put(io);
	// The next stage may run inline from here, because this one was itself started from the queue
	// and not under the locks of a caller of zuq_cleaner_fire.
	_zuq_cleaner_stage_put(req, &_io_if_fire_flush_cores, true);
}

/* Sectors [begin, end) of entry idx. */
void _zuq_cleaner_core_io_for_dirty_range(struct zuq_request *req, uint32_t idx, uint64_t begin,
                                          uint64_t end)
{
	zuq_cache_t cache = req->cache;
	struct zuq_map_info *entry = &req->map[idx];
	zuq_core_t core = zuq_cache_get_core(cache, entry->core_id);
	uint32_t line_size = zuq_line_size(cache);
	uint32_t bytes = (uint32_t)SECTORS_TO_BYTES(end - begin);
	zuq_part_id_t part_id = zuq_metadata_get_partition_id(cache, entry->coll_idx);
	struct zuq_io *io;

	io = zuq_new_core_io(core, req->io_queue,
	                     entry->core_line * line_size + SECTORS_TO_BYTES(begin), bytes,
	                     ZUQ_WRITE, part_id, 0);
	if (io && zuq_io_set_data(io, req->data,
	                          entry->hash * line_size + (uint32_t)SECTORS_TO_BYTES(begin))) {
		zuq_io_put(io);
		io = NULL;
	}
	if (!io) {
		// The count has not been raised yet for this write, so unlike in the read stage there is
		// none to drop.
		_zuq_cleaner_mark_failed(req, idx);
		_zuq_cleaner_set_error(req, -ZUQ_ERR_IO);
		return;
	}

	zuq_io_set_cmpl(io, req, (void *)(uintptr_t)idx, _zuq_cleaner_core_io_end);
	zuq_core_stats_core_block_update(core, part_id, ZUQ_WRITE, bytes);
	// Raised before submission, since the completion may run before the submit call returns.
	env_atomic_inc(&req->req_remaining);
	zuq_volume_submit_io(io);
}

/* A wholly valid line goes in one write; otherwise each run of valid and
 * dirty sectors goes in its own. */
void _zuq_cleaner_core_submit_io(struct zuq_request *req, uint32_t idx)
{
	zuq_cache_t cache = req->cache;
	zuq_cache_line_t line = req->map[idx].coll_idx;
	uint64_t sectors = zuq_line_sectors(cache);
	uint64_t begin = 0;
	bool in_run = false;

	// Clean sectors may go along, because the core receives the same valid data it should already
	// hold, and one larger write replaces several small ones.
	if (metadata_test_valid(cache, line) && metadata_test_dirty(cache, line)) {
		_zuq_cleaner_core_io_for_dirty_range(req, idx, 0, sectors);
		return;
	}

	// With 8 sectors and 1, 2, 5, 6 and 7 dirty, the write of [1, 3) is issued on reaching sector
	// 3. The run from 5 is still open when the loop ends, so [5, 8) is written after it.
	for (uint64_t s = 0; s < sectors; s++) {
		bool dirty = metadata_test_dirty_one(cache, line, (uint8_t)s);
		bool valid = metadata_test_valid_one(cache, line, (uint8_t)s);

		// A dirty sector that is not valid would send meaningless buffer contents to the core.
		ENV_BUG_ON(dirty && !valid);

		if (dirty) {
			if (!in_run)
				begin = s;
			in_run = true;
		} else if (in_run) {
			_zuq_cleaner_core_io_for_dirty_range(req, idx, begin, s);
			in_run = false;
		}
	}
	if (in_run)
		_zuq_cleaner_core_io_for_dirty_range(req, idx, begin, sectors);
}

int _zuq_cleaner_fire_core(struct zuq_request *req)
{
	struct zuq_metadata_lock *lock = &req->cache->metadata.lock;

	env_atomic_set(&req->req_remaining, 1);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];

		if (_zuq_cleaner_entry_skipped(entry))
			continue;

		// The bucket lock keeps the valid and dirty bits stable while the runs are worked out. It
		// is released once the writes are submitted, not when they finish.
		zuq_hb_cline_prot_lock_rd(lock, req->lock_idx, entry->core_id, entry->core_line);
		_zuq_cleaner_core_submit_io(req, i);
		zuq_hb_cline_prot_unlock_rd(lock, req->lock_idx, entry->core_id, entry->core_line);
	}

	_zuq_cleaner_stage_put(req, &_io_if_fire_flush_cores, true);
	return 0;
}

/* ---- stage 3: flush every core written to ---- */

void _zuq_cleaner_core_failed(struct zuq_request *req, zuq_core_id_t core_id)
{
	// Walks the entire map, since in an unsorted batch a core's lines need not be adjacent.
	// Without a successful flush none of them may lose its dirty bits, even if its own write
	// succeeded.
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		if (req->map[i].status != LOOKUP_MISS && req->map[i].core_id == core_id)
			_zuq_cleaner_mark_failed(req, i);
	}
	_zuq_cleaner_set_error(req, -ZUQ_ERR_IO);
}

void _zuq_cleaner_flush_core_end(struct zuq_io *io, int error)
{
	auto *req = static_cast<struct zuq_request *>(io->priv1);

	// Here priv2 carries a core id, not a map index as in the two stages before.
	if (error)
		_zuq_cleaner_core_failed(req, (zuq_core_id_t)(uintptr_t)io->priv2);
	zuq_io_put(io);
	_zuq_cleaner_stage_put(req, &_io_if_update_metadata, true);
}

/* One flush per run of one core's entries: a sorted batch flushes each
 * core once. */
int _zuq_cleaner_fire_flush_cores(struct zuq_request *req)
{
	zuq_core_id_t last = ZUQ_CORE_ID_INVALID;

	env_atomic_set(&req->req_remaining, 1);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		struct zuq_io *io;

		// Cores 1, 1, 2 give two flushes, while the unsorted order 1, 2, 1 gives three. A core
		// whose lines have all failed is not flushed.
		if (_zuq_cleaner_entry_skipped(entry) || entry->core_id == last)
			continue;
		last = entry->core_id;

		io = zuq_new_core_io(zuq_cache_get_core(req->cache, last), req->io_queue, 0, 0,
		                     ZUQ_WRITE, 0, 0);
		if (!io) {
			_zuq_cleaner_core_failed(req, last);
			continue;
		}
		zuq_io_set_cmpl(io, req, (void *)(uintptr_t)last, _zuq_cleaner_flush_core_end);
		env_atomic_inc(&req->req_remaining);
		zuq_volume_submit_flush(io);
	}

	_zuq_cleaner_stage_put(req, &_io_if_update_metadata, true);
	return 0;
}

/* ---- stage 4: clear the dirty bits and write the metadata ---- */

void _zuq_cleaner_metadata_io_end(struct zuq_request *req, int error)
{
	// The batch ends without the cache flush. The failure concerns the cache's own metadata, so it
	// is reported for the whole cache and not for single lines.
	if (error) {
		zuq_metadata_error(req->cache);
		_zuq_cleaner_set_error(req, error);
		_zuq_cleaner_finish_req(req);
		return;
	}

	req->io_if = &_io_if_fire_flush_cache;
	zuq_engine_push_req_front(req, true);
}

/* Only lines whose data reached their core and whose core was flushed. */
int _zuq_cleaner_update_metadata(struct zuq_request *req)
{
	zuq_cache_t cache = req->cache;
	struct zuq_metadata_lock *lock = &cache->metadata.lock;

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];
		zuq_cache_line_t line = entry->coll_idx;
		zuq_core_id_t core_id;

		if (_zuq_cleaner_entry_skipped(entry))
			continue;

		// Taken for writing this time, because the dirty bits are about to change.
		zuq_hb_cline_prot_lock_wr(lock, req->lock_idx, entry->core_id, entry->core_line);
		// Tested again because the line was last looked at two stages ago and may have been
		// cleaned since.
		if (metadata_test_dirty(cache, line)) {
			zuq_metadata_get_core_and_part_id(cache, line, &core_id, &req->part_id);
			// set_cache_line_clean takes the core from the request, and a batch can mix cores, so
			// it is set anew for each line.
			req->core = zuq_cache_get_core(cache, core_id);

			zuq_metadata_start_collision_shared_access(cache, line);
			// Clears the full line, so no sector may have become dirty since the write stage read
			// the bits. The line lock, whether taken by the batch or by its caller, has to keep
			// writers out until here.
			set_cache_line_clean(cache, 0, _zuq_line_end(cache), req, i);
			zuq_metadata_end_collision_shared_access(cache, line);
		}
		zuq_hb_cline_prot_unlock_wr(lock, req->lock_idx, entry->core_id, entry->core_line);
	}

	env_atomic_set(&req->req_remaining, 0);
	// Writes what the flush marks made above call for, then continues in
	// _zuq_cleaner_metadata_io_end.
	zuq_metadata_flush_do_asynch(cache, req, _zuq_cleaner_metadata_io_end);
	return 0;
}

/* ---- stage 5: flush the cache volume ---- */

void _zuq_cleaner_flush_cache_end(struct zuq_io *io, int error)
{
	auto *req = static_cast<struct zuq_request *>(io->priv1);

	zuq_io_put(io);
	// The metadata was written, but without this flush it may not have reached stable storage.
	if (error) {
		zuq_metadata_error(req->cache);
		_zuq_cleaner_set_error(req, error);
	}
	_zuq_cleaner_finish_req(req);
}

int _zuq_cleaner_fire_flush_cache(struct zuq_request *req)
{
	struct zuq_io *io;

	io = zuq_new_cache_io(req->cache, req->io_queue, 0, 0, ZUQ_WRITE, 0, 0);
	if (!io) {
		// No completion will follow, so the batch is finished here, and the missing flush is
		// treated like a failed one.
		zuq_metadata_error(req->cache);
		_zuq_cleaner_set_error(req, -ZUQ_ERR_NO_MEM);
		_zuq_cleaner_finish_req(req);
		return 0;
	}

	zuq_io_set_cmpl(io, req, NULL, _zuq_cleaner_flush_cache_end);
	zuq_volume_submit_flush(io);
	return 0;
}

/* ---- firing a batch ---- */

/* Shared by every sort of every thread; only paces the yield hook. */
thread_local uint32_t _zuq_cleaner_cmp_calls;

void _zuq_cleaner_cmp_count(void)
{
	// Each thread counts its own comparisons and offers to yield after a million of them, so
	// sorting a large table does not hold the processor for too long.
	if (++_zuq_cleaner_cmp_calls >= 1000000) {
		_zuq_cleaner_cmp_calls = 0;
		env_cond_resched();
	}
}

int _zuq_cleaner_cmp(const void *a, const void *b)
{
	auto *l = static_cast<const struct flush_data *>(a);
	auto *r = static_cast<const struct flush_data *>(b);

	_zuq_cleaner_cmp_count();
	// Orders by core first and core line second, so (1, 9) comes before (2, 3). That puts a core's
	// lines side by side and in ascending order for the writes.
	if (l->core_id > r->core_id || (l->core_id == r->core_id && l->core_line > r->core_line))
		return 1;
	return -1;
}

int _zuq_cleaner_cmp_private(const void *a, const void *b)
{
	auto *l = static_cast<const struct zuq_map_info *>(a);
	auto *r = static_cast<const struct zuq_map_info *>(b);

	_zuq_cleaner_cmp_count();
	if (l->core_id > r->core_id || (l->core_id == r->core_id && l->core_line > r->core_line))
		return 1;
	return -1;
}

// Works on whole flush_data records, so it fits only tables of that type and has no use for the
// size.
void _zuq_cleaner_swap(void *a, void *b, int size)
{
	auto *l = static_cast<struct flush_data *>(a);
	auto *r = static_cast<struct flush_data *>(b);
	struct flush_data t = *l;

	(void)size;
	*l = *r;
	*r = t;
}

/* A late grant runs on the releasing thread inside the lock's waiter list:
 * only queue the request. */
void _zuq_cleaner_on_resume(struct zuq_request *req)
{
	zuq_engine_push_req_front(req, false);
}

int _zuq_cleaner_do_fire(struct zuq_request *req, uint32_t count, bool do_sort)
{
	int result;

	// One count per placed line, for the reads to come. The read stage adds its own hold on top.
	env_atomic_set(&req->req_remaining, count);

	// Entries beyond count were never filled. Turning them into misses makes every stage pass over
	// them.
	for (uint32_t i = count; i < req->core_line_count; i++) {
		req->map[i].core_id = ZUQ_CORE_ID_INVALID;
		req->map[i].core_line = ULLONG_MAX;
		req->map[i].status = LOOKUP_MISS;
		req->map[i].hash = i;
	}

	if (do_sort) {
		/* Spare entries sort last; the buffer follows the new order. */
		env_sort(req->map, req->core_line_count, sizeof(req->map[0]),
		         _zuq_cleaner_cmp_private, NULL);
		// The sort moved the slot numbers along with the entries. Nothing has been read yet, so
		// slots can still be renumbered to follow the map.
		for (uint32_t i = 0; i < req->core_line_count; i++)
			req->map[i].hash = i;
	}

	// Set before the lock is requested: a grant that comes later queues the request from another
	// thread, and it must already know its first stage.
	req->io_if = &_io_if_fire_cache;
	if (req->info.cleaner_cache_line_lock) {
		result = zuq_req_async_lock_rd(zuq_cache_line_concurrency(req->cache), req,
		                               _zuq_cleaner_on_resume);
		if (result < 0)
			return result;
		// The request now belongs to the lock and may already be running elsewhere, so it is not
		// touched again. _zuq_cleaner_on_resume carries it on.
		if (result == ZUQ_LOCK_NOT_ACQUIRED)
			return 0;
	}

	_zuq_cleaner_fire_cache(req);
	return 0;
}

/* Fires the current batch; false when it failed and the walk stops. */
bool _zuq_cleaner_fire_batch(struct zuq_request *req, uint32_t count,
                             const struct zuq_cleaner_attribs *attribs)
{
	int result = _zuq_cleaner_do_fire(req, count, attribs->do_sort);

	if (!result)
		return true;

	_zuq_cleaner_set_error(req, result);
	// Not _zuq_cleaner_finish_req, because that would release line locks this batch never
	// obtained.
	_zuq_cleaner_complete_req(req);
	_zuq_cleaner_dealloc_req(req);
	return false;
}

int _zuq_cleaner_do_flush_data_getter(zuq_cache_t cache, void *getter_context, uint32_t item,
                                      zuq_cache_line_t *line)
{
	auto *flush = static_cast<struct flush_data *>(getter_context);

	// An entry that points past the collision table is refused, and zuq_cleaner_fire then passes
	// over it without an error.
	if (flush[item].cache_line >= zuq_metadata_collision_table_entries(cache))
		return -1;
	*line = flush[item].cache_line;
	return 0;
}

void _zuq_cleaner_refcnt_register_zero_cb_finish(void *priv)
{
	auto *ctx = static_cast<struct zuq_cleaner_wait_context *>(priv);

	// Runs once for each partition and once for the registration itself; the last of them calls
	// back.
	if (!env_atomic_dec_return(&ctx->waiting))
		ctx->cb(ctx->priv);
}

} // namespace

// Walks the items through the getter, collects the dirty ones in the current batch and fires it
// when full. The attributes and the getter's data are used only during this call, while the
// completion may run before it returns or much later.
void zuq_cleaner_fire(zuq_cache_t cache, const struct zuq_cleaner_attribs *attribs)
{
	struct zuq_request *master, *req;
	uint32_t count = attribs->count;
	uint32_t max, placed = 0;

	max = _zuq_cleaner_get_req_max_count(count, false);
	master = _zuq_cleaner_alloc_master_req(cache, max, attribs);
	if (!master) {
		// For 5000 lines the second attempt asks for 128 instead of 1024. For 4096 or fewer it is
		// a plain retry of the same size.
		max = _zuq_cleaner_get_req_max_count(count, true);
		master = _zuq_cleaner_alloc_master_req(cache, max, attribs);
	}
	if (!master) {
		// Even this failure reaches the caller through its completion, here before the function
		// returns.
		attribs->cmpl_fn(attribs->cmpl_context, -ZUQ_ERR_NO_MEM);
		return;
	}

	/* Held until every batch is handed out. */
	zuq_req_get(master);
	// Without this count the master's batch could finish early and report the whole set done while
	// slaves are still being made. The reference keeps the master alive for the error store and
	// the final count-down.
	env_atomic_inc(&master->master_remaining);
	req = master;

	for (uint32_t i = 0; i < count; i++) {
		struct zuq_metadata_lock *lock = &cache->metadata.lock;
		zuq_cache_line_t line;
		zuq_core_id_t core_id;
		uint64_t core_line;
		zuq_core_t core;
		bool dirty;

		if (!req) {
			// The last batch is cut to what remains: 300 items with none skipped make batches of
			// 128, 128 and 44.
			max = ZUQ_MIN(max, count - i);
			req = _zuq_cleaner_alloc_slave_req(master, max, attribs);
			if (!req) {
				max = _zuq_cleaner_get_req_max_count(max, true);
				req = _zuq_cleaner_alloc_slave_req(master, max, attribs);
			}
			if (!req) {
				// Batches already fired run to their end. The items not yet reached stay dirty,
				// and the caller learns of it through the error.
				_zuq_cleaner_set_error(master, -ZUQ_ERR_NO_MEM);
				break;
			}
		}

		if (attribs->getter(cache, attribs->getter_context, i, &line))
			continue;

		zuq_metadata_get_core_info(cache, line, &core_id, &core_line);

		// The bucket depends on core and core line, so those are looked up before the lock can be
		// taken. Callers that already hold the metadata locks leave lock_metadata unset.
		if (attribs->lock_metadata)
			zuq_hb_cline_prot_lock_rd(lock, req->lock_idx, core_id, core_line);
		dirty = metadata_test_dirty(cache, line);
		ENV_BUG_ON(dirty && !metadata_test_valid_any(cache, line));
		if (attribs->lock_metadata)
			zuq_hb_cline_prot_unlock_rd(lock, req->lock_idx, core_id, core_line);

		// Clean lines, and below those of a core that is not open, are passed over without an
		// error and use no map entry.
		if (!dirty)
			continue;

		core = zuq_cache_get_core(cache, core_id);
		if (!core || !core->opened)
			continue;

		req->map[placed].core_id = core_id;
		req->map[placed].core_line = core_line;
		req->map[placed].coll_idx = line;
		req->map[placed].status = LOOKUP_HIT;
		req->map[placed].hash = placed;
		placed++;

		if (placed == max) {
			bool fired = _zuq_cleaner_fire_batch(req, placed, attribs);

			// A fired batch may already have been freed, so the pointer is dropped at once. The
			// next item allocates a new slave.
			req = NULL;
			placed = 0;
			if (!fired)
				break;
		}
	}

	// Fires the partly filled batch. With no items, or none dirty, this is the master with 0
	// lines, which still goes through to the cache flush.
	if (req)
		_zuq_cleaner_fire_batch(req, placed, attribs);

	// Drops the hold taken above. If every batch has already ended, the caller's completion runs
	// right here.
	_zuq_cleaner_complete_req(master);
	zuq_req_put(master);
}

int zuq_cleaner_do_flush_data_async(zuq_cache_t cache, struct flush_data *flush, uint32_t count,
                                    struct zuq_cleaner_attribs *attribs)
{
	// Replaces any getter, context and count the caller had set. The flush table is read only
	// until this function returns.
	attribs->getter = _zuq_cleaner_do_flush_data_getter;
	attribs->getter_context = flush;
	attribs->count = count;

	zuq_cleaner_fire(cache, attribs);
	// Failures are reported through the completion alone, so this result says nothing about the
	// cleaning.
	return 0;
}

void zuq_cleaner_sort_sectors(struct flush_data *tbl, uint32_t num)
{
	env_sort(tbl, num, sizeof(*tbl), _zuq_cleaner_cmp, _zuq_cleaner_swap);
}

void zuq_cleaner_sort_flush_containers(struct flush_container *fctbl, uint32_t num)
{
	// Each container is sorted by itself; no order is made between containers.
	for (uint32_t i = 0; i < num; i++)
		zuq_cleaner_sort_sectors(fctbl[i].flush_data, fctbl[i].count);
}

/* Every user partition, listed or not: start freezes them all, and a class
 * made valid later must be let through as well. */
void zuq_cleaner_refcnt_freeze(zuq_cache_t cache)
{
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++)
		zuq_refcnt_freeze(&cache->user_parts[id].cleaning.counter);
}

void zuq_cleaner_refcnt_unfreeze(zuq_cache_t cache)
{
	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++)
		zuq_refcnt_unfreeze(&cache->user_parts[id].cleaning.counter);
}

void zuq_cleaner_refcnt_register_zero_cb(zuq_cache_t cache, struct zuq_cleaner_wait_context *ctx,
                                         zuq_cleaner_refcnt_zero_cb_t cb, void *priv)
{
	// Starts at 1 so that partitions whose counter is already 0 cannot bring the total to 0 while
	// others are still being registered. The context must stay in place until cb has been called.
	env_atomic_set(&ctx->waiting, 1);
	ctx->cb = cb;
	ctx->priv = priv;

	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++) {
		env_atomic_inc(&ctx->waiting);
		zuq_refcnt_register_zero_cb(&cache->user_parts[id].cleaning.counter,
		                            _zuq_cleaner_refcnt_register_zero_cb_finish, ctx);
	}

	// Gives back the initial count. If all partitions have reported by now, cb runs from this
	// call.
	_zuq_cleaner_refcnt_register_zero_cb_finish(ctx);
}
