/* Flush and purge: every dirty line of a cache, or of one core, written back
 * through the cleaner engine in portions sized to about a second each, the
 * cores of a cache side by side; a purge then drops the lines. Also whether
 * a cache or a core holds data that is not on its core yet. */
#include "mngt/zuq_mngt_flush.h"

#include <atomic>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_io.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_request.h"

typedef void (*zuq_flush_complete_t)(struct zuq_mngt_cache_flush_context *context, int error);

// State shared by the containers of one run. It sits inside the flush context, not in the
// container table, so the error can still be read after the table has been freed.
struct flush_containers_context {
	struct flush_container *fctbl;
	uint32_t fcnum;
	env_atomic error; /* the first one wins */
	env_atomic count; /* running containers, plus the launcher's share */
	env_atomic interrupt_seen;
	zuq_flush_complete_t complete;
};

enum zuq_mngt_flush_op {
	flush_cache = 0,
	flush_core,
	purge_cache,
	purge_core,
};

// Lives in the pipeline's private memory and is gone once the pipeline is destroyed. The entry
// functions fill it before the first step runs, and the steps pass it on as their private pointer.
struct zuq_mngt_cache_flush_context {
	zuq_pipeline_t pipeline;
	zuq_cache_t cache;
	zuq_core_t core;
	// Tell the finish what it has to undo. They are set after the matching step succeeded, so an
	// operation refused because another flush runs does not release that flush's lock.
	struct {
		uint8_t lock : 1;   /* holds the cache's flush lock */
		uint8_t freeze : 1; /* froze refcnt.dirty */
	} flags;
	enum zuq_mngt_flush_op op;
	// op says which member is valid; the finish picks the callback by it.
	union {
		zuq_mngt_cache_flush_end_t flush_cache;
		zuq_mngt_core_flush_end_t flush_core;
		zuq_mngt_cache_purge_end_t purge_cache;
		zuq_mngt_core_purge_end_t purge_core;
	} cmpl;
	void *priv;
	// end_byte and core_id are set by the purge entries. The other fields serve the clearing on
	// atomic devices.
	struct {
		uint64_t end_byte;
		uint64_t core_id;
		/* Atomic devices: the lines held while their sectors are
		 * cleared, one bit each. */
		unsigned long *held;
		env_atomic remaining;
		env_atomic error;
		int result;
	} purge;
	struct flush_containers_context fcs;
};

// Scales the last portion to what would have taken 1000 ms. With prev 1024 and 300 ms, 1024 * 1000
// / 300 gives 3413, which is rounded down to 3072 lines and then held between the minimum and
// maximum for the line size.
uint64_t zuq_mngt_flush_portion_size(uint64_t prev, uint64_t elapsed_ms, uint32_t line_size)
{
	uint64_t portion;

	// A portion done within the clock's resolution would otherwise divide by zero.
	if (!elapsed_ms)
		elapsed_ms = 1;
	portion = prev * 1000 / elapsed_ms;
	// Rounds down to a multiple of 1024. A result below 1024 becomes 0 here, and the lower bound
	// applied last lifts it again.
	portion &= ~0x3FFull;
	portion = ZUQ_MIN(portion, zuq_mngt_flush_max(line_size));
	return ZUQ_MAX(portion, zuq_mngt_flush_min(line_size));
}

namespace
{

/* Lines between two yields of the gathering, which lets host I/O in. */
constexpr uint32_t ZUQ_FLUSH_GATHER_YIELD = 0x20000;

// The field is a plain int that the interrupt call sets from outside the flush, so it is accessed
// through an atomic_ref wherever this file touches it.
void _zuq_flush_interrupt_clear(zuq_cache_t cache)
{
	std::atomic_ref<int>(cache->flushing_interrupted).store(0);
}

bool _zuq_flush_interrupted(zuq_cache_t cache)
{
	return std::atomic_ref<int>(cache->flushing_interrupted).load() != 0;
}

// An error of 0 changes nothing, so callers can pass a result on unchecked. A write error recorded
// earlier is not replaced by the interruption that follows it.
void _zuq_flush_set_error(struct zuq_mngt_cache_flush_context *context, int error)
{
	if (error)
		env_atomic_cmpxchg(&context->fcs.error, 0, error);
}

bool _zuq_flush_line_dirty(zuq_cache_t cache, zuq_cache_line_t line)
{
	return metadata_test_valid_any(cache, line) && metadata_test_dirty(cache, line);
}

// The caller must hold exclusive access and gets it back on return. Mappings and dirty bits may
// have changed in between, so the gathering loops carry over just the line index and read each
// line's state afresh.
void _zuq_flush_yield(zuq_cache_t cache)
{
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	env_cond_resched();
	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
}

void _zuq_mngt_free_flush_containers(struct flush_container *fctbl, uint32_t num)
{
	for (uint32_t i = 0; i < num; i++)
		env_vfree(fctbl[i].flush_data);
	env_vfree(fctbl);
}

/* The stored dirty counters size the arrays, but do not bound the scan: a
 * counter loaded from a device may be short, and a flush that stopped at
 * it would report success with dirty lines left. count is the capacity
 * while gathering. */
uint32_t _zuq_flush_expected(zuq_cache_t cache, zuq_core_t core)
{
	// The counter is signed and may be off. Zero or less reserves nothing and leaves the growing
	// to the append; a value above the table size is cut to it, since there cannot be more dirty
	// lines than lines.
	int dirty = env_atomic_read(&core->runtime_meta->dirty_clines);

	if (dirty <= 0)
		return 0;
	return ZUQ_MIN((uint32_t)dirty, zuq_metadata_collision_table_entries(cache));
}

// Gives the container an array of count entries and keeps the iter entries gathered so far, so
// count must not be below iter. When the allocation fails, the old array stays in place and still
// belongs to the container.
int _zuq_flush_container_reserve(struct flush_container *fc, uint32_t count)
{
	struct flush_data *p;

	if (!count)
		return 0;
	p = static_cast<struct flush_data *>(env_vmalloc(sizeof(*p) * count));
	if (!p)
		return -ZUQ_ERR_NO_MEM;
	if (fc->iter)
		memcpy(p, fc->flush_data, sizeof(*p) * fc->iter);
	env_vfree(fc->flush_data);
	fc->flush_data = p;
	fc->count = count;
	return 0;
}

int _zuq_flush_container_append(zuq_cache_t cache, struct flush_container *fc,
                                zuq_cache_line_t line, zuq_core_id_t core_id, uint64_t core_line)
{
	if (fc->iter == fc->count) {
		// Doubles the capacity, starting at 64: 0, 64, 128, 256 and so on, up to the table size.
		// That limit is enough because a scan visits a line once and so appends it at most once.
		uint32_t more = ZUQ_MAX(2 * fc->count, 64u);

		if (_zuq_flush_container_reserve(
		            fc, ZUQ_MIN(more, zuq_metadata_collision_table_entries(cache))))
			return -ZUQ_ERR_NO_MEM;
	}
	fc->flush_data[fc->iter].cache_line = line;
	fc->flush_data[fc->iter].core_line = core_line;
	fc->flush_data[fc->iter].core_id = core_id;
	fc->iter++;
	return 0;
}

/* Every added core gets a container, also one without dirty lines. Under
 * exclusive access, let go every so often; lines cleaned meanwhile by
 * someone else are simply not found. */
int _zuq_mngt_get_flush_containers(zuq_cache_t cache, struct flush_container **fctbl,
                                   uint32_t *fcnum)
{
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	uint32_t num = cache->conf_meta->core_count;
	struct flush_container *fc = NULL;
	// The offset of one lets the zeroed array mean "no container": core 7 in container 0 is stored
	// as 1, while a core that was not added reads 0.
	uint32_t *core_revmap = NULL; /* core id -> container index + 1 */
	uint64_t dirty_found = 0;
	uint32_t j = 0;
	zuq_core_t core;
	zuq_core_id_t core_id;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);

	*fctbl = NULL;
	*fcnum = 0;
	if (!num)
		goto out;

	core_revmap = static_cast<uint32_t *>(env_vzalloc(sizeof(*core_revmap) * ZUQ_CORE_MAX));
	fc = static_cast<struct flush_container *>(env_vzalloc(sizeof(*fc) * num));
	if (!core_revmap || !fc)
		goto err;

	for_each_core(cache, core, core_id)
	{
		// fc has num elements, taken from core_count; this stops the loop from writing past them
		// if more cores turn up.
		if (j == num)
			break;
		fc[j].core_id = core_id;
		core_revmap[core_id] = j + 1;
		if (_zuq_flush_container_reserve(&fc[j], _zuq_flush_expected(cache, core))) {
			// Counts the container that just failed too, so the error path's cleanup covers it
			// along with those before it.
			j++;
			goto err;
		}
		j++;
	}

	for (zuq_cache_line_t line = 0; line < entries; line++) {
		uint64_t core_line;
		uint32_t idx;

		zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
		/* A line of a core that is not added has no container. */
		idx = core_id < ZUQ_CORE_MAX ? core_revmap[core_id] : 0;
		if (idx && _zuq_flush_line_dirty(cache, line)) {
			if (_zuq_flush_container_append(cache, &fc[idx - 1], line, core_id,
			                                core_line))
				goto err;
			dirty_found++;
		}
		if ((line + 1) % ZUQ_FLUSH_GATHER_YIELD == 0)
			_zuq_flush_yield(cache);
	}

	// With nothing dirty the caller gets success with a NULL table and zero containers, and the
	// run then completes at once.
	if (!dirty_found) {
		_zuq_mngt_free_flush_containers(fc, j);
		env_vfree(core_revmap);
		goto out;
	}

	// The fields change their meaning here. While gathering, count was the capacity and iter the
	// fill level; from now on count is the number of lines to clean and iter the position reached.
	// A capacity of 5000 with 3200 lines found becomes count 3200, iter 0.
	for (uint32_t i = 0; i < j; i++) {
		fc[i].count = fc[i].iter;
		fc[i].iter = 0;
	}

	env_vfree(core_revmap);
	*fctbl = fc;
	*fcnum = j;
out:
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	return 0;

err:
	if (fc)
		_zuq_mngt_free_flush_containers(fc, j);
	env_vfree(core_revmap);
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	return -ZUQ_ERR_NO_MEM;
}

/* The core's dirty lines, as the cache-wide gathering finds them, into fc. */
int _zuq_mngt_get_sectors(zuq_cache_t cache, zuq_core_id_t core_id, struct flush_container *fc)
{
	zuq_core_t core = &cache->core[core_id];
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	int result;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);

	// A failed reservation also keeps the loop below from starting, as its condition tests result.
	result = _zuq_flush_container_reserve(fc, _zuq_flush_expected(cache, core));

	for (zuq_cache_line_t line = 0; line < entries && !result; line++) {
		zuq_core_id_t id;
		uint64_t core_line;

		zuq_metadata_get_core_info(cache, line, &id, &core_line);
		if (id == core_id && _zuq_flush_line_dirty(cache, line))
			result = _zuq_flush_container_append(cache, fc, line, id, core_line);
		if ((line + 1) % ZUQ_FLUSH_GATHER_YIELD == 0)
			_zuq_flush_yield(cache);
	}

	// Only the array is released here. fc itself belongs to the caller, which frees it on error.
	if (result) {
		env_vfree(fc->flush_data);
		fc->flush_data = NULL;
	} else {
		zuq_core_log(core, log_debug, "%u dirty cache lines to clean\n", fc->iter);
		fc->count = fc->iter;
		fc->iter = 0;
	}

	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	return result;
}

/* ---- running the containers ---- */

int _zuq_mngt_flush_portion(struct zuq_request *req);

// Both directions lead to the same function: the request carries no data of its own and merely
// brings the next portion onto the management queue.
const struct zuq_io_if _io_if_flush_portion = {
        .read = _zuq_mngt_flush_portion,
        .write = _zuq_mngt_flush_portion,
        .name = NULL,
};

// Gives back one share of the run. Whoever gives back the last one frees the containers and
// reports the first error. The completion may finish the pipeline and with it the context, so
// nothing may be touched after it.
void _zuq_flush_container_complete(struct zuq_mngt_cache_flush_context *context)
{
	struct flush_containers_context *fcs = &context->fcs;

	if (env_atomic_dec_return(&fcs->count))
		return;

	_zuq_mngt_free_flush_containers(fcs->fctbl, fcs->fcnum);
	fcs->fctbl = NULL;
	fcs->fcnum = 0;
	fcs->complete(context, env_atomic_read(&fcs->error));
}

/* The cleaner's completion of one portion, on any thread. */
void _zuq_mngt_flush_portion_end(void *priv, int error)
{
	auto *fc = static_cast<struct flush_container *>(priv);
	struct zuq_mngt_cache_flush_context *context = fc->context;
	struct flush_containers_context *fcs = &context->fcs;
	zuq_cache_t cache = fc->cache;

	// One portion of a container runs at a time, so once it has ended iter equals the number of
	// lines handled so far. The core's progress is published from it.
	env_atomic_set(&cache->core[fc->core_id].flushed, (int)fc->iter);
	// Together with ticks1 this gives the time of the portion, from which the next one is sized.
	fc->ticks2 = env_get_tick_count();

	_zuq_flush_set_error(context, error);

	// Tested before the check for remaining lines, so an interrupt that arrives during the last
	// portion still makes the run report an interruption, unless an earlier error is already
	// recorded.
	if (_zuq_flush_interrupted(cache)) {
		// Several containers may see the same interrupt; the exchange lets the first of them write
		// the log line.
		if (!env_atomic_cmpxchg(&fcs->interrupt_seen, 0, 1))
			zuq_cache_log(cache, log_info, "Flushing interrupted by user\n");
		_zuq_flush_set_error(context, -ZUQ_ERR_FLUSHING_INTERRUPTED);
	}

	// An error in one container stops the others too, each at the end of its current portion,
	// because fcs->error is shared. Without an error the same request is queued again for the next
	// portion.
	if (!env_atomic_read(&fcs->error) && fc->iter != fc->count) {
		zuq_engine_push_req_back(fc->req, false);
		return;
	}

	// The request was created for this container and is released once, here. end comes last, as it
	// may free the container table that holds fc.
	zuq_req_put(fc->req);
	fc->end(context);
}

// Hands the next slice of flush_data to the cleaner. It runs once per portion, from the engine's
// queue, and _zuq_mngt_flush_portion_end either queues it again or ends the container.
int _zuq_mngt_flush_portion(struct zuq_request *req)
{
	auto *fc = static_cast<struct flush_container *>(req->priv);
	zuq_cache_t cache = fc->cache;
	uint64_t elapsed = env_ticks_to_msecs(fc->ticks2 - fc->ticks1);
	struct flush_data *first;
	uint32_t n;

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);

	fc->flush_portion =
	        zuq_mngt_flush_portion_size(fc->flush_portion, elapsed, zuq_line_size(cache));
	n = (uint32_t)ZUQ_MIN((uint64_t)(fc->count - fc->iter), fc->flush_portion);
	first = &fc->flush_data[fc->iter];
	// The position and the start time must be set before the cleaner is called, because the
	// completion reads iter and may run before that call returns. Otherwise a finished container
	// could look unfinished, or the same lines be sent twice.
	fc->iter += n;
	fc->ticks1 = env_get_tick_count();

	/* The portion may end, and with it the container, inside this call:
	 * nothing of fc is touched after it. */
	zuq_cleaner_do_flush_data_async(cache, first, n, &fc->attribs);

	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	return 0;
}

// Starts one container, or ends it on the spot if it is empty or no request can be had. In each
// case end runs once for the container, which keeps the share count of the run balanced.
void _zuq_mngt_flush_container(struct zuq_mngt_cache_flush_context *context,
                               struct flush_container *fc, zuq_flush_containter_coplete_t end)
{
	zuq_cache_t cache = context->cache;
	struct zuq_request *req;

	if (!fc->count) {
		end(context);
		return;
	}

	fc->end = end;
	fc->context = context;

	req = zuq_req_new(cache->mngt_queue, NULL, 0, 0, ZUQ_READ);
	if (!req) {
		_zuq_flush_set_error(context, -ZUQ_ERR_NO_MEM);
		end(context);
		return;
	}

	req->info.internal = true;
	req->io_if = &_io_if_flush_portion;
	req->priv = fc;
	fc->req = req;

	// The cleaner takes the line locks itself. It is told not to lock the metadata, since the
	// portion function already holds exclusive access when it calls it, and not to sort, since the
	// containers were sorted before the launch.
	fc->attribs.lock_cacheline = 1;
	fc->attribs.lock_metadata = 0;
	fc->attribs.do_sort = 0;
	fc->attribs.cmpl_context = fc;
	fc->attribs.cmpl_fn = _zuq_mngt_flush_portion_end;
	fc->attribs.io_queue = cache->mngt_queue;
	fc->cache = cache;
	fc->flush_portion = zuq_mngt_flush_min(zuq_line_size(cache));
	// There is no earlier portion to measure, so these stand for a very long one. Anything over a
	// second shrinks the computed size, and the lower bound brings it back to the minimum, with
	// which the container starts.
	fc->ticks1 = 0;
	fc->ticks2 = UINT32_MAX;

	zuq_engine_push_req_back(req, true);
}

// Takes over fctbl and its arrays, which the last share frees. It may return before the lines are
// written; complete tells the outcome, and with no containers it is called at once with 0.
void _zuq_mngt_flush_containers(struct zuq_mngt_cache_flush_context *context,
                                struct flush_container *fctbl, uint32_t fcnum,
                                zuq_flush_complete_t complete)
{
	struct flush_containers_context *fcs = &context->fcs;

	if (!fcnum) {
		complete(context, 0);
		return;
	}

	zuq_cleaner_sort_flush_containers(fctbl, fcnum);

	env_atomic_set(&fcs->error, 0);
	// The launcher's own share. Without it, a first container that ends immediately would bring
	// the count to zero and free the table while the loop below still walks it. With three
	// containers the count can reach 4, and the last call below gives the extra one back.
	env_atomic_set(&fcs->count, 1);
	env_atomic_set(&fcs->interrupt_seen, 0);
	fcs->complete = complete;
	fcs->fctbl = fctbl;
	fcs->fcnum = fcnum;

	for (uint32_t i = 0; i < fcnum; i++) {
		env_atomic_inc(&fcs->count);
		_zuq_mngt_flush_container(context, &fctbl[i], _zuq_flush_container_complete);
	}

	_zuq_flush_container_complete(context);
}

/* ---- pipeline steps ---- */

void _zuq_mngt_begin_flush_complete(void *priv)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);

	zuq_pipeline_next(context->pipeline);
}

// Claims the cache for one flush or purge at a time, then waits until no write is left that could
// make a line dirty. Without the freeze, lines dirtied after the gathering would be missed.
void _zuq_mngt_begin_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);
	zuq_cache_t cache = context->cache;

	(void)arg;

	// The exchange returns the old value, so nonzero means that another flush or purge holds the
	// lock. This one is then refused, not queued.
	if (env_atomic_cmpxchg(&cache->flush_mutex, 0, 1))
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_FLUSH_IN_PROGRESS);
	context->flags.lock = 1;

	/* Lazy writes go write-through from here on; wait for those that
	 * may still leave lines dirty. */
	zuq_refcnt_split_freeze(&cache->refcnt.dirty);
	context->flags.freeze = 1;
	// The pipeline goes on from the callback, once the last counted request is gone, so nothing
	// may follow this call.
	zuq_refcnt_split_register_zero_cb(&cache->refcnt.dirty, _zuq_mngt_begin_flush_complete,
	                                  context);
}

// Ends the cache-wide flush on all its paths: lines written, nothing dirty, or gathering failed.
// The progress values are reset before the pipeline moves on, and an error skips the remaining
// steps, so a purge drops no lines after a failed flush.
void _zuq_mngt_flush_all_cores_complete(struct zuq_mngt_cache_flush_context *context, int error)
{
	zuq_cache_t cache = context->cache;
	zuq_core_t core;
	zuq_core_id_t id;

	env_atomic_set(&cache->flush_in_progress, 0);
	for_each_core(cache, core, id) env_atomic_set(&core->flushed, 0);

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, error);

	if (context->op == flush_cache)
		zuq_cache_log(cache, log_info, "Flushing cache completed\n");
	zuq_pipeline_next(context->pipeline);
}

void _zuq_mngt_cache_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);
	zuq_cache_t cache = context->cache;
	struct flush_container *fctbl;
	uint32_t fcnum;
	int result;

	(void)pipeline;
	(void)arg;

	// Forgets an interrupt raised earlier, also one that came while the step before was still
	// waiting for writes. One raised from here on is seen when a portion ends.
	_zuq_flush_interrupt_clear(cache);
	if (context->op == flush_cache)
		zuq_cache_log(cache, log_info, "Flushing cache\n");
	else
		zuq_cache_log(cache, log_info, "Purging cache\n");

	env_atomic_set(&cache->flush_in_progress, 1);

	result = _zuq_mngt_get_flush_containers(cache, &fctbl, &fcnum);
	if (result) {
		zuq_cache_log(cache, log_err, "Flushing operation aborted, no memory\n");
		_zuq_mngt_flush_all_cores_complete(context, result);
		return;
	}

	_zuq_mngt_flush_containers(context, fctbl, fcnum, _zuq_mngt_flush_all_cores_complete);
}

void _zuq_mngt_flush_core_complete(struct zuq_mngt_cache_flush_context *context, int error)
{
	zuq_core_t core = context->core;

	env_atomic_set(&core->flushed, 0);

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, error);

	if (context->op == flush_core)
		zuq_cache_log(context->cache, log_info, "Flushing completed\n");
	zuq_pipeline_next(context->pipeline);
}

// Flushes one core as a run with a single container. The container is allocated on its own because
// the run frees it as a table of one element. A core without dirty lines leaves count at 0, and
// its container ends as soon as it is started.
void _zuq_mngt_flush_core(struct zuq_mngt_cache_flush_context *context)
{
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	struct flush_container *fc;
	int result;

	fc = static_cast<struct flush_container *>(env_vzalloc(sizeof(*fc)));
	if (!fc) {
		_zuq_mngt_flush_core_complete(context, -ZUQ_ERR_NO_MEM);
		return;
	}

	result = _zuq_mngt_get_sectors(cache, zuq_core_get_id(core), fc);
	if (result) {
		zuq_core_log(core, log_err, "Flushing operation aborted, no memory\n");
		env_vfree(fc);
		_zuq_mngt_flush_core_complete(context, result);
		return;
	}

	// Needed by the portion's completion, which finds the core whose progress it updates through
	// this id.
	fc->core_id = zuq_core_get_id(core);
	_zuq_mngt_flush_containers(context, fc, 1, _zuq_mngt_flush_core_complete);
}

void _zuq_mngt_core_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);

	(void)pipeline;
	(void)arg;

	if (context->op == flush_core)
		zuq_cache_log(context->cache, log_info, "Flushing core\n");
	else
		zuq_cache_log(context->cache, log_info, "Purging core\n");

	_zuq_flush_interrupt_clear(context->cache);
	_zuq_mngt_flush_core(context);
}

/* A mapped line of the purged core (every core: ZUQ_CORE_ID_INVALID) up to
 * end_line. */
bool _zuq_mngt_purge_candidate(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t end_line,
                               zuq_cache_line_t line)
{
	zuq_core_id_t id;
	uint64_t core_line;

	zuq_metadata_get_core_info(cache, line, &id, &core_line);
	// An id at or above ZUQ_CORE_MAX marks a line that is mapped to no core, so there is nothing
	// to drop.
	if (id >= ZUQ_CORE_MAX)
		return false;
	// A purge of the whole cache ignores end_line. For one core, end_line itself still belongs to
	// the range.
	return core_id == ZUQ_CORE_ID_INVALID || (id == core_id && core_line <= end_line);
}

/* Drops the range's lines; a line in use, or one that is still dirty (its
 * write-back failed or was skipped), stays. */
int _zuq_mngt_purge_range(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t end_byte)
{
	struct zuq_alock *alock = zuq_cache_line_concurrency(cache);
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	uint64_t end_line = zuq_bytes_2_lines(cache, end_byte);
	int result = 0;

	for (zuq_cache_line_t line = 0; line < entries; line++) {
		if ((line + 1) % 1000000 == 0)
			env_cond_resched();

		if (!_zuq_mngt_purge_candidate(cache, core_id, end_line, line))
			continue;
		if (zuq_cache_line_is_used(alock, line) || metadata_test_dirty(cache, line)) {
			// The scan goes on, so whatever can be dropped is dropped, and the caller learns that
			// some lines stayed.
			result = -ZUQ_ERR_AGAIN;
			continue;
		}
		zuq_metadata_sparse_cache_line(cache, line);
	}
	return result;
}

/* On an atomic device the sectors of a dropped line keep their records,
 * dirty ones too (cleaning does not rewrite them): a recovery would bring
 * the line back over whatever the core got since. So the lines are held,
 * their sectors cleared, and only then dropped. */
bool _zuq_mngt_purge_held(const unsigned long *held, zuq_cache_line_t line)
{
	return env_bit_test(int(line % (8 * sizeof(long))), &held[line / (8 * sizeof(long))]);
}

// Runs once, after the last clear has completed. The mappings are removed first and the line locks
// released in a second pass, so whoever gets one of these locks next no longer finds the old
// mapping.
void _zuq_mngt_purge_atomic_drop(struct zuq_mngt_cache_flush_context *context)
{
	zuq_cache_t cache = context->cache;
	struct zuq_alock *alock = zuq_cache_line_concurrency(cache);
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	unsigned long *held = context->purge.held;
	int result = context->purge.result;
	int error = env_atomic_read(&context->purge.error);

	/* Dropped even when clearing failed: they are clean, the core has
	 * their data, and the device may no longer. Their records may still
	 * say otherwise, as after a failed clear of a request's lines: the
	 * metadata error stops the cache. */
	if (error)
		zuq_metadata_error(cache);
	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	for (zuq_cache_line_t line = 0; line < entries; line++) {
		if (_zuq_mngt_purge_held(held, line))
			zuq_metadata_sparse_cache_line(cache, line);
	}
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);
	for (zuq_cache_line_t line = 0; line < entries; line++) {
		if (_zuq_mngt_purge_held(held, line))
			zuq_cache_line_unlock_wr(alock, line);
	}
	env_vfree(held);
	context->purge.held = NULL;

	// A failed clear outranks the -ZUQ_ERR_AGAIN for lines that were skipped.
	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error ? error : result);
}

// Completion of one cleared run, and also the way the launcher gives back its own share. The last
// caller goes on to drop the lines.
void _zuq_mngt_purge_atomic_cleared(void *priv, int error)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);

	if (error)
		env_atomic_cmpxchg(&context->purge.error, 0, error);
	if (env_atomic_dec_return(&context->purge.remaining))
		return;
	_zuq_mngt_purge_atomic_drop(context);
}

void _zuq_mngt_purge_atomic_clear_run(struct zuq_mngt_cache_flush_context *context,
                                      zuq_cache_line_t first, zuq_cache_line_t end)
{
	zuq_cache_t cache = context->cache;
	zuq_volume_t volume = zuq_cache_get_volume(cache);
	uint64_t line_size = zuq_line_size(cache);
	uint64_t addr = cache->device->metadata_offset + first * line_size;

	// Counted before the submission, because the completion may come before the submit call
	// returns.
	env_atomic_inc(&context->purge.remaining);
	zuq_submit_volume_clear(volume, addr, (end - first) * line_size,
	                        _zuq_mngt_purge_atomic_cleared, context);
}

void _zuq_mngt_purge_atomic(struct zuq_mngt_cache_flush_context *context)
{
	zuq_cache_t cache = context->cache;
	struct zuq_alock *alock = zuq_cache_line_concurrency(cache);
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);
	uint64_t end_line = zuq_bytes_2_lines(cache, context->purge.end_byte);
	zuq_core_id_t core_id = (zuq_core_id_t)context->purge.core_id;
	// The extra word covers the remainder of the division: with 64-bit longs, 100 lines need 100 /
	// 64 + 1 = 2 words.
	size_t words = entries / (8 * sizeof(long)) + 1;
	unsigned long *held;
	int result = 0;

	held = static_cast<unsigned long *>(env_vzalloc(words * sizeof(long)));
	if (!held)
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_NO_MEM);

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	for (zuq_cache_line_t line = 0; line < entries; line++) {
		if (!_zuq_mngt_purge_candidate(cache, core_id, end_line, line))
			continue;
		// The dirty test comes first, so a dirty line is never locked. The lock is only tried:
		// waiting for a request here, with exclusive access held, would block the others that need
		// the metadata.
		if (metadata_test_dirty(cache, line) || !zuq_cache_line_try_lock_wr(alock, line)) {
			result = -ZUQ_ERR_AGAIN;
			continue;
		}
		env_bit_set(int(line % (8 * sizeof(long))), &held[line / (8 * sizeof(long))]);
	}
	// The clears run without the metadata lock, so I/O to other lines can go on. The line locks
	// alone protect the held lines until they are dropped.
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	context->purge.held = held;
	context->purge.result = result;
	env_atomic_set(&context->purge.error, 0);
	// The launcher's share keeps an early completion from starting the drop while runs are still
	// being submitted. If no line is held, the final call below brings it to zero directly, and
	// the drop just passes on the result.
	env_atomic_set(&context->purge.remaining, 1);
	for (zuq_cache_line_t line = 0; line < entries;) {
		zuq_cache_line_t end;

		if (!_zuq_mngt_purge_held(held, line)) {
			line++;
			continue;
		}
		// Extends the run over neighbouring held lines, so that adjacent lines are cleared by one
		// request instead of one each.
		for (end = line + 1; end < entries && _zuq_mngt_purge_held(held, end); end++)
			;
		_zuq_mngt_purge_atomic_clear_run(context, line, end);
		line = end;
	}
	_zuq_mngt_purge_atomic_cleared(context, 0);
}

void _zuq_mngt_cache_invalidate(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;

	if (zuq_volume_is_atomic(&cache->device->volume)) {
		// This path completes asynchronously and moves the pipeline on by itself, so the step must
		// not do it as well.
		_zuq_mngt_purge_atomic(context);
		return;
	}

	zuq_metadata_start_exclusive_access(&cache->metadata.lock);
	result = _zuq_mngt_purge_range(cache, (zuq_core_id_t)context->purge.core_id,
	                               context->purge.end_byte);
	zuq_metadata_end_exclusive_access(&cache->metadata.lock);

	ZUQ_PL_NEXT_ON_SUCCESS_RET(pipeline, result);
}

// The end of all four operations, with or without an error. The freeze and the lock are released
// before the callback, so the callback may start another flush without being refused because of
// this one. The pipeline goes last, as the context lives in it.
void _zuq_mngt_flush_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = static_cast<struct zuq_mngt_cache_flush_context *>(priv);
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	void *cmpl_priv = context->priv;

	if (context->flags.freeze)
		zuq_refcnt_split_unfreeze(&cache->refcnt.dirty);
	if (context->flags.lock)
		env_atomic_set(&cache->flush_mutex, 0);

	switch (context->op) {
	case flush_cache:
		context->cmpl.flush_cache(cache, cmpl_priv, error);
		break;
	case flush_core:
		context->cmpl.flush_core(core, cmpl_priv, error);
		break;
	case purge_cache:
		context->cmpl.purge_cache(cache, cmpl_priv, error);
		break;
	case purge_core:
		context->cmpl.purge_core(core, cmpl_priv, error);
		break;
	default:
		ENV_BUG();
	}

	zuq_pipeline_destroy(pipeline);
}

const struct zuq_pipeline_properties _zuq_mngt_cache_flush_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_flush_context),
        .finish = _zuq_mngt_flush_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_begin_flush),
                        ZUQ_PL_STEP(_zuq_mngt_cache_flush),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

const struct zuq_pipeline_properties _zuq_mngt_core_flush_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_flush_context),
        .finish = _zuq_mngt_flush_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_begin_flush),
                        ZUQ_PL_STEP(_zuq_mngt_core_flush),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

// The flush comes first and ends the pipeline on error, so the invalidation is reached only after
// the write-back succeeded.
const struct zuq_pipeline_properties _zuq_mngt_cache_purge_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_flush_context),
        .finish = _zuq_mngt_flush_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_begin_flush),
                        ZUQ_PL_STEP(_zuq_mngt_cache_flush),
                        ZUQ_PL_STEP(_zuq_mngt_cache_invalidate),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

// As for the cache, but the flush and the invalidation are limited to one core.
const struct zuq_pipeline_properties _zuq_mngt_core_purge_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_flush_context),
        .finish = _zuq_mngt_flush_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_begin_flush),
                        ZUQ_PL_STEP(_zuq_mngt_core_flush),
                        ZUQ_PL_STEP(_zuq_mngt_cache_invalidate),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- entries ---- */

/* The checks shared by the four entries; 0 to go on, else the error for
 * the completion. A purge refuses what a flush refuses: its invalidation
 * needs the cache's lines, and must not drop the data of a core that the
 * flush could not reach. */
int _zuq_mngt_flush_check(zuq_cache_t cache, zuq_core_t core, enum zuq_mngt_flush_op op)
{
	bool purge = op == purge_cache || op == purge_core;

	if (zuq_cache_is_state(cache, zuq_cache_state_standby)) {
		if (op == flush_cache)
			zuq_cache_log(cache, log_err, "Cannot flush cache - cache is standby\n");
		return -ZUQ_ERR_CACHE_STANDBY;
	}

	if (!zuq_cache_is_device_attached(cache)) {
		if (core)
			zuq_cache_log(cache, log_err, "Cannot %s core - cache device is detached\n",
			              purge ? "purge" : "flush");
		else
			zuq_cache_log(cache, log_err,
			              "Cannot %s cache - cache device is detached\n",
			              purge ? "purge" : "flush");
		return -ZUQ_ERR_INVAL;
	}

	// An incomplete cache refuses only the cache-wide operations. A single core may still be
	// flushed or purged if it is open, which the next check decides.
	if (!core && zuq_cache_is_state(cache, zuq_cache_state_incomplete)) {
		zuq_cache_log(cache, log_err, "Cannot %s cache - cache is in incomplete state\n",
		              purge ? "purge" : "flush");
		return -ZUQ_ERR_CACHE_IN_INCOMPLETE_STATE;
	}

	if (core && !core->opened) {
		zuq_core_log(core, log_err, "Cannot %s - core is in inactive state\n",
		             purge ? "purge" : "flush");
		return -ZUQ_ERR_CORE_IN_INACTIVE_STATE;
	}

	// The portions are run by requests created on this queue, so without it no container could be
	// started.
	if (!cache->mngt_queue) {
		if (core)
			zuq_core_log(core, log_err, "Cannot %s core - no flush queue set\n",
			             purge ? "purge" : "flush");
		else
			zuq_cache_log(cache, log_err, "Cannot %s cache - no flush queue set\n",
			              purge ? "purge" : "flush");
		return -ZUQ_ERR_INVAL;
	}

	return 0;
}

/* The context of a started operation, or NULL with the error in *error. */
struct zuq_mngt_cache_flush_context *
_zuq_mngt_flush_start(zuq_cache_t cache, zuq_core_t core, enum zuq_mngt_flush_op op,
                      const struct zuq_pipeline_properties *properties, void *priv, int *error)
{
	struct zuq_mngt_cache_flush_context *context;
	zuq_pipeline_t pipeline;

	*error = _zuq_mngt_flush_check(cache, core, op);
	// Nothing has been locked or frozen at this point, so a refusal needs no undoing.
	if (*error)
		return NULL;

	*error = zuq_pipeline_create(&pipeline, cache, properties);
	if (*error)
		return NULL;

	context =
	        static_cast<struct zuq_mngt_cache_flush_context *>(zuq_pipeline_get_priv(pipeline));
	context->pipeline = pipeline;
	context->cache = cache;
	context->core = core;
	context->op = op;
	context->priv = priv;
	// Prepared but not yet running: the caller must still store its callback, and the range for a
	// purge, before it calls zuq_pipeline_next.
	return context;
}

} // namespace

// Writes back the dirty lines of all added cores. cmpl is called in every case; when the flush is
// refused, that happens before this function returns.
void zuq_mngt_cache_flush(zuq_cache_t cache, zuq_mngt_cache_flush_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_flush_context *context;
	int error;

	ENV_BUG_ON(!cache);

	context = _zuq_mngt_flush_start(cache, NULL, flush_cache,
	                                &_zuq_mngt_cache_flush_pipeline_properties, priv, &error);
	if (!context) {
		cmpl(cache, priv, error);
		return;
	}
	// Must be set before the pipeline starts, as a refused or empty flush can reach the finish,
	// and so the callback, within zuq_pipeline_next.
	context->cmpl.flush_cache = cmpl;
	zuq_pipeline_next(context->pipeline);
}

void zuq_mngt_core_flush(zuq_core_t core, zuq_mngt_core_flush_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_flush_context *context;
	int error;

	ENV_BUG_ON(!core);

	context = _zuq_mngt_flush_start(zuq_core_get_cache(core), core, flush_core,
	                                &_zuq_mngt_core_flush_pipeline_properties, priv, &error);
	if (!context) {
		cmpl(core, priv, error);
		return;
	}
	context->cmpl.flush_core = cmpl;
	zuq_pipeline_next(context->pipeline);
}

void zuq_mngt_cache_purge(zuq_cache_t cache, zuq_mngt_cache_purge_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_flush_context *context;
	int error;

	ENV_BUG_ON(!cache);

	context = _zuq_mngt_flush_start(cache, NULL, purge_cache,
	                                &_zuq_mngt_cache_purge_pipeline_properties, priv, &error);
	if (!context) {
		cmpl(cache, priv, error);
		return;
	}
	context->cmpl.purge_cache = cmpl;
	// Selects the lines of every core; with this id the range limit below has no effect.
	context->purge.core_id = ZUQ_CORE_ID_INVALID;
	context->purge.end_byte = ~0ull;
	zuq_pipeline_next(context->pipeline);
}

void zuq_mngt_core_purge(zuq_core_t core, zuq_mngt_core_purge_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_flush_context *context;
	uint64_t length;
	int error;

	ENV_BUG_ON(!core);

	length = zuq_volume_get_length(&core->volume);
	context = _zuq_mngt_flush_start(zuq_core_get_cache(core), core, purge_core,
	                                &_zuq_mngt_core_purge_pipeline_properties, priv, &error);
	if (!context) {
		cmpl(core, priv, error);
		return;
	}
	context->cmpl.purge_core = cmpl;
	context->purge.core_id = zuq_core_get_id(core);
	// A volume that reports a length of 0 would limit the purge to the first lines, so it is
	// treated as having no upper limit.
	context->purge.end_byte = length ? length : ~0ull;
	zuq_pipeline_next(context->pipeline);
}

// Asks a running flush or purge to stop; it does not wait for that. Portions already given to the
// cleaner finish, and their completions then see the flag and end the containers with
// -ZUQ_ERR_FLUSHING_INTERRUPTED. A purge interrupted this way keeps its lines.
void zuq_mngt_cache_flush_interrupt(zuq_cache_t cache)
{
	ENV_BUG_ON(!cache);

	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return;

	zuq_cache_log(cache, log_alert, "Flushing interrupt\n");
	std::atomic_ref<int>(cache->flushing_interrupted).store(1);
}

bool zuq_mngt_core_is_dirty(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);

	/* A standby copy's counters describe the active instance's lines. */
	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return false;
	// Compared with zero rather than tested for being positive, so a counter that is off to the
	// negative side counts as dirty too.
	return env_atomic_read(&core->runtime_meta->dirty_clines) != 0;
}

// Looks at the counters of the added cores, not at the lines themselves, and stops at the first
// dirty core. The answer is a snapshot: unless refcnt.dirty is frozen and drained, a write may
// change it right away.
bool zuq_mngt_cache_is_dirty(zuq_cache_t cache)
{
	zuq_core_t core;
	zuq_core_id_t id;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_state(cache, zuq_cache_state_standby))
		return false;

	for_each_core(cache, core, id)
	{
		if (zuq_mngt_core_is_dirty(core))
			return true;
	}
	return false;
}
