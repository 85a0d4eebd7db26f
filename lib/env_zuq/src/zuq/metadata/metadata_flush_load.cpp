/* Saving all metadata of a cache, loading it back after a clean stop, and
 * recovering the mapping after a dirty one; the per-request write of changed
 * collision pages. */
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_io.h"
#include "metadata/metadata_segment.h"
#include "utils/utils_pipeline.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_request.h"

namespace
{

// Condition of the cleaning-segment steps in the flush and load pipelines. It is evaluated against
// the configuration metadata, and zuq_metadata_loaded_as_on_device tests the same flag, so that
// the three agree on whether the segment takes part.
bool zuq_check_if_cleaner_enabled(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;

	(void)pipeline;
	(void)arg;
	return !context->cache->conf_meta->cleaner_disabled;
}

} // namespace

// Common start of the pipelines in this unit. The properties must reserve a struct
// zuq_metadata_context as private data, because that area is filled here and handed to each step
// as priv.
void _zuq_metadata_start_pipeline(zuq_cache_t cache, struct zuq_pipeline_properties *props,
                                  zuq_metadata_end_t cmpl, void *priv)
{
	struct zuq_metadata_context *context;
	zuq_pipeline_t pipeline;
	int result;

	result = zuq_pipeline_create(&pipeline, cache, props);
	// No pipeline exists yet, so there is nothing to destroy and no finish handler to run; the
	// caller's completion gets the error directly, before this function returns.
	if (result) {
		cmpl(priv, result);
		return;
	}

	context = (struct zuq_metadata_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->pipeline = pipeline;
	context->cache = cache;
	context->ctrl = _zuq_metadata_ctrl(cache);

	// Comes last because the steps read cache and pipeline from the context, and the finish
	// handler reads cmpl and priv. The pipeline may already have ended when this returns, so the
	// context is not touched afterwards.
	zuq_pipeline_next(pipeline);
}

void _zuq_metadata_end_pipeline(zuq_pipeline_t pipeline, struct zuq_metadata_context *context,
                                int error)
{
	// The context lives in the pipeline's private area, so the completion has to be called before
	// the destroy releases it.
	context->cmpl(context->priv, error);
	zuq_pipeline_destroy(pipeline);
}

namespace
{

/* The end of a whole-cache pipeline: the outcome in the log (no line for a
 * success without a message); a failure marks the metadata failed. */
void _zuq_metadata_end_logged(zuq_pipeline_t pipeline, struct zuq_metadata_context *context,
                              int error, const char *failure, const char *success)
{
	zuq_cache_t cache = context->cache;

	// The cache pointer was copied out above, and the error is latched before the caller's
	// completion runs, so the completion already sees a cache marked failed.
	if (error) {
		zuq_cache_log(cache, log_err, "%s", failure);
		zuq_metadata_error(cache);
	} else if (success) {
		zuq_cache_log(cache, log_info, "%s", success);
	}
	_zuq_metadata_end_pipeline(pipeline, context, error);
}

/* ---- flush all ---- */

void zuq_metadata_flush_all_set_status_complete(void *priv, int error)
{
	auto *context = (struct zuq_metadata_context *)priv;

	// Resumes the pipeline that the status step left waiting: the next step on success, the finish
	// handler with the error otherwise.
	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

// Asynchronous step: it returns without advancing the pipeline, and the completion above does that
// once the status has been written. The status to store travels as the integer argument of the
// step.
void zuq_metadata_flush_all_set_status(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	auto status = (enum zuq_metadata_shutdown_status)zuq_pipeline_arg_get_int(arg);

	(void)pipeline;
	zuq_metadata_set_shutdown_status(context->cache, status,
	                                 zuq_metadata_flush_all_set_status_complete, context);
}

void zuq_metadata_flush_all_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	_zuq_metadata_end_logged(pipeline, (struct zuq_metadata_context *)priv, error,
	                         "Metadata Flush ERROR\n", "Done saving cache state!\n");
}

// Segments saved at a stop, apart from cleaning, which has its own conditional step. The table
// drives both the flush and the checksum pass, so an entry added here is covered by both.
struct zuq_pipeline_arg zuq_metadata_flush_all_args[] = {
        ZUQ_PL_ARG_INT(metadata_segment_sb_runtime),
        ZUQ_PL_ARG_INT(metadata_segment_part_runtime),
        ZUQ_PL_ARG_INT(metadata_segment_core_runtime),
        ZUQ_PL_ARG_INT(metadata_segment_lru),
        ZUQ_PL_ARG_INT(metadata_segment_collision),
        ZUQ_PL_ARG_INT(metadata_segment_list_info),
        ZUQ_PL_ARG_INT(metadata_segment_hash),
        ZUQ_PL_ARG_TERMINATOR(),
};

// The order carries the guarantee of a clean stop: segments are flushed, then their checksums
// calculated, and the clean status is set last. An error in an earlier step goes to the finish
// handler, so the status step is not reached and the stop does not count as clean.
struct zuq_pipeline_properties zuq_metadata_flush_all_pipeline_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_flush_all_finish,
        .steps =
                {
                        ZUQ_PL_STEP_COND_ARG_INT(zuq_check_if_cleaner_enabled,
                                                 zuq_metadata_flush_segment,
                                                 metadata_segment_cleaning),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_flush_segment,
                                            zuq_metadata_flush_all_args),
                        ZUQ_PL_STEP_COND_ARG_INT(zuq_check_if_cleaner_enabled,
                                                 zuq_metadata_calculate_flushed_crc,
                                                 metadata_segment_cleaning),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_calculate_flushed_crc,
                                            zuq_metadata_flush_all_args),
                        ZUQ_PL_STEP_ARG_INT(zuq_metadata_flush_all_set_status,
                                            zuq_metadata_clean_shutdown),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- load all ---- */

void zuq_metadata_load_all_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	_zuq_metadata_end_logged(pipeline, (struct zuq_metadata_context *)priv, error,
	                         "Metadata read FAILURE\n", "Done loading cache state\n");
}

// Shorter than the flush table: the superblock and partition runtime segments are saved there but
// not loaded by this pipeline. The same table also selects what is checked and what
// zuq_metadata_loaded_as_on_device marks, so the three stay in step.
struct zuq_pipeline_arg zuq_metadata_load_all_args[] = {
        ZUQ_PL_ARG_INT(metadata_segment_core_runtime), ZUQ_PL_ARG_INT(metadata_segment_lru),
        ZUQ_PL_ARG_INT(metadata_segment_collision),    ZUQ_PL_ARG_INT(metadata_segment_list_info),
        ZUQ_PL_ARG_INT(metadata_segment_hash),         ZUQ_PL_ARG_TERMINATOR(),
};

// Everything is read into memory first and checked against its checksum afterwards. A mismatch
// therefore shows up when the segments in memory have already been overwritten, and the finish
// handler marks the metadata failed.
struct zuq_pipeline_properties zuq_metadata_load_all_pipeline_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_load_all_finish,
        .steps =
                {
                        ZUQ_PL_STEP_COND_ARG_INT(zuq_check_if_cleaner_enabled,
                                                 zuq_metadata_load_segment,
                                                 metadata_segment_cleaning),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_load_segment, zuq_metadata_load_all_args),
                        ZUQ_PL_STEP_COND_ARG_INT(zuq_check_if_cleaner_enabled,
                                                 zuq_metadata_check_crc, metadata_segment_cleaning),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_check_crc, zuq_metadata_load_all_args),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

} // namespace

// Marks the segments that zuq_metadata_load_all reads, by walking its own argument table up to the
// terminator. Meant for after such a load: the flag claims that memory and device hold the same
// content.
void zuq_metadata_loaded_as_on_device(zuq_cache_t cache)
{
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);

	// Cleaning is not in the table, so it is marked separately, under the same condition that
	// decides whether it is loaded.
	if (!cache->conf_meta->cleaner_disabled)
		ctrl->raw_desc[metadata_segment_cleaning].as_on_device = true;
	for (const struct zuq_pipeline_arg *arg = zuq_metadata_load_all_args;
	     arg->type != zuq_pipeline_arg_terminator; arg++)
		ctrl->raw_desc[zuq_pipeline_arg_get_int(const_cast<zuq_pipeline_arg *>(arg))]
		        .as_on_device = true;
}

// Withdraws the mark for one segment. Whoever changes a marked segment in memory has to come
// through here, or the flag goes on claiming equality with the device.
void zuq_metadata_segment_changed(zuq_cache_t cache, enum zuq_metadata_segment_id segment)
{
	_zuq_metadata_ctrl(cache)->raw_desc[segment].as_on_device = false;
}

namespace
{

/* ---- recovery from the collision segment ---- */

void zuq_metadata_load_recovery_legacy_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	_zuq_metadata_end_logged(pipeline, (struct zuq_metadata_context *)priv, error,
	                         "Metadata read for recovery FAILURE\n",
	                         "Done loading cache state\n");
}

// Reads the collision segment alone. Hash heads, chain links and LRU lists are not loaded, and
// there is no checksum step, so the mapping records come back unverified and the chains have to be
// made anew from them.
struct zuq_pipeline_properties zuq_metadata_load_recovery_legacy_pl_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_load_recovery_legacy_finish,
        .steps =
                {
                        ZUQ_PL_STEP_ARG_INT(zuq_metadata_load_segment, metadata_segment_collision),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

void _zuq_metadata_load_recovery_legacy(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_load_recovery_legacy_pl_props, cmpl,
	                             priv);
}

/* ---- recovery from the per-sector metadata of an atomic device ---- */

/* A removed core keeps its sequence number in its slot: only a valid core
 * owns sectors. */
zuq_core_id_t _zuq_metadata_find_core_by_seq(zuq_cache_t cache, zuq_seq_no_t seq_no)
{
	// Answered before the search, so that a slot which happens to hold the invalid number can
	// never be matched.
	if (seq_no == ZUQ_SEQ_NO_INVALID)
		return ZUQ_CORE_ID_INVALID;

	// A linear search over all core slots. The drain below keeps the last answer so that this is
	// not repeated for each sector.
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		const struct zuq_core_meta_config *conf = cache->core[id].conf_meta;

		if ((conf->valid & 1) && conf->seq_no == seq_no)
			return id;
	}
	return ZUQ_CORE_ID_INVALID;
}

// Receives one run of per-sector records and turns them into line mappings and sector maps. The
// first sector of a line that is valid and belongs to a known core decides the line's mapping;
// later sectors count just when they name the same core and core line. A line without such a
// sector is left untouched.
int zuq_metadata_load_atomic_metadata_drain(void *priv, uint64_t sector_addr, uint32_t sector_no,
                                            ctx_data_t *data)
{
	auto *context = (struct zuq_metadata_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_ctx_t ctx = zuq_cache_get_ctx(cache);
	uint64_t sectors = zuq_line_sectors(cache);
	// Kept in the context and not on the stack, because a run may end in the middle of a line and
	// the next call has to continue with the same owner.
	auto &owner = context->atomic_owner;
	/* Neighbouring sectors mostly share their core: look it up once. */
	zuq_seq_no_t last_seq = ZUQ_SEQ_NO_INVALID;
	// The starting pair matches what the lookup returns for the invalid number, so leading sectors
	// that carry it need no search.
	zuq_core_id_t last_core = ZUQ_CORE_ID_INVALID;

	for (uint64_t sector = sector_addr; sector < sector_addr + sector_no; sector++) {
		struct zuq_atomic_metadata meta;
		zuq_cache_line_t line = (zuq_cache_line_t)(sector / sectors);
		uint8_t pos = (uint8_t)(sector % sectors);

		// Each record is taken from the stream before any decision to skip the sector; otherwise
		// the data would fall out of step with the sector number.
		ctx_data_rd_check(ctx, &meta, data, sizeof(meta));

		if (meta.core_seq_no != last_seq) {
			last_seq = (zuq_seq_no_t)meta.core_seq_no;
			last_core = _zuq_metadata_find_core_by_seq(cache, last_seq);
		}
		zuq_core_id_t core_id = last_core;

		// Has to precede the skip below: if the first sector of a line is itself invalid, the
		// owner of the previous line would otherwise stay in force for this one.
		if (pos == 0)
			owner.recorded = false;
		if (!meta.valid || core_id == ZUQ_CORE_ID_INVALID)
			continue;

		if (!owner.recorded) {
			zuq_metadata_set_core_info(cache, line, core_id, meta.core_line);
			owner.recorded = true;
			owner.core_id = core_id;
			owner.core_line = meta.core_line;
		} else if (core_id != owner.core_id || meta.core_line != owner.core_line) {
			/* Left by an earlier use of the line: another core line's
			 * data, which a read of this one must never return. */
			continue;
		}

		// Reached just for sectors of the recorded owner. The dirty bit is written either way, so
		// a clean sector does not keep a bit that was set before.
		metadata_set_valid_sec_one(cache, line, pos);
		if (meta.dirty)
			metadata_set_dirty_sec_one(cache, line, pos);
		else
			metadata_clear_dirty_sec_one(cache, line, pos);
	}
	return 0;
}

void zuq_metadata_load_atomic_metadata_complete(zuq_cache_t cache, void *priv, int error)
{
	auto *context = (struct zuq_metadata_context *)priv;

	(void)cache;
	ZUQ_PL_NEXT_ON_SUCCESS_RET(context->pipeline, error);
}

// The step's one asynchronous read over the cache device, run on the management queue. The drain
// consumes the records and the completion moves the pipeline on or ends it.
void zuq_metadata_load_atomic_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	result = metadata_io_read_i_atomic(cache, cache->mngt_queue, context,
	                                   zuq_metadata_load_atomic_metadata_drain,
	                                   zuq_metadata_load_atomic_metadata_complete);
	// The read was refused at once, so the pipeline is finished from here with that code instead
	// of waiting for the completion.
	if (result) {
		zuq_metadata_error(cache);
		zuq_cache_log(cache, log_err, "Metadata read for recovery FAILURE\n");
		ZUQ_PL_FINISH_RET(pipeline, result);
	}
}

// No success message is given, so a good recovery of this kind ends without a log line; a failure
// is logged and latched as for the other pipelines.
void zuq_metadata_load_recovery_atomic_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	_zuq_metadata_end_logged(pipeline, (struct zuq_metadata_context *)priv, error,
	                         "Metadata read for recovery FAILURE\n", NULL);
}

struct zuq_pipeline_properties zuq_metadata_load_recovery_atomic_pl_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_load_recovery_atomic_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_metadata_load_atomic_metadata),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

void _zuq_metadata_load_recovery_atomic(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_load_recovery_atomic_pl_props, cmpl,
	                             priv);
}

} // namespace

void zuq_metadata_flush_all(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_flush_all_pipeline_props, cmpl, priv);
}

void zuq_metadata_load_all(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_load_all_pipeline_props, cmpl, priv);
}

// The device type decides the source of the mapping: an atomic volume stores metadata beside each
// sector and is rebuilt from that, any other volume from its collision segment. Both ways restore
// line mappings but no hash chains or LRU lists.
void zuq_metadata_load_recovery(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	if (zuq_volume_is_atomic(zuq_cache_get_volume(cache)))
		_zuq_metadata_load_recovery_atomic(cache, cmpl, priv);
	else
		_zuq_metadata_load_recovery_legacy(cache, cmpl, priv);
}

// Bypasses the pipelines: one segment goes straight to the raw layer, with the caller's completion
// passed along. Neither checksum nor shutdown status is updated here.
void zuq_metadata_flush_collision(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	zuq_metadata_raw_flush_all(cache,
	                           &_zuq_metadata_ctrl(cache)->raw_desc[metadata_segment_collision],
	                           cmpl, priv, 0);
}

// First half of the per-request write: notes on the request which sectors, start to stop, of the
// line at map_idx change to to_state. zuq_metadata_flush_do_asynch then submits for the same
// segment, so marking has to come before it.
void zuq_metadata_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                             int to_state, uint8_t start, uint8_t stop)
{
	zuq_metadata_raw_flush_mark(
	        cache, &_zuq_metadata_ctrl(cache)->raw_desc[metadata_segment_collision], req,
	        map_idx, to_state, start, stop);
}

void zuq_metadata_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                                  zuq_req_end_t complete)
{
	int result;

	// The request is charged for this write before it is submitted, because the completion may run
	// before the call returns and must find itself already counted.
	env_atomic_inc(&req->req_remaining);
	result = zuq_metadata_raw_flush_do_asynch(
	        cache, req, &_zuq_metadata_ctrl(cache)->raw_desc[metadata_segment_collision],
	        complete);
	// The function returns nothing, so a failed submission is visible to the caller just through
	// the metadata error and the log.
	if (result) {
		zuq_metadata_error(cache);
		zuq_cache_log(cache, log_err, "Metadata Flush ERROR\n");
	}
}
