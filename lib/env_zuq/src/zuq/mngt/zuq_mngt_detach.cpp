/* Giving up a cache device while the cache and its cores go on, saving the
 * stored configuration, and dropping one core's lines from the metadata.
 * Detach runs the stop's unplug and device steps, marking the device
 * detached instead of writing the metadata, and the cache goes on. */
#include "cleaning/cleaning.h"
#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_attach_priv.h"
#include "mngt/zuq_mngt_cache_priv.h"
#include "promotion/promotion.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"

namespace
{

/* ---- save ---- */

struct zuq_mngt_cache_save_context {
	zuq_mngt_cache_save_end_t cmpl;
	void *priv;
	zuq_pipeline_t pipeline;
	zuq_cache_t cache;
};

void zuq_mngt_cache_save_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_save_context *)priv;

	context->cmpl(context->cache, context->priv, error);
	zuq_pipeline_destroy(pipeline);
}

const struct zuq_pipeline_properties zuq_mngt_cache_save_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_save_context),
        .finish = zuq_mngt_cache_save_finish,
        .steps =
                {
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

void zuq_mngt_cache_save_flush_sb_complete(void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_save_context *)priv;

	if (error) {
		zuq_cache_log(context->cache, log_err,
		              "Failed to flush superblock! Changes in cache config are not "
		              "persistent!\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_WRITE_CACHE);
	}

	ZUQ_PL_NEXT_RET(context->pipeline);
}

/* ---- detach ---- */

struct zuq_mngt_cache_detach_context {
	/* First: the stop's steps that detach runs take it as theirs. */
	struct zuq_mngt_cache_stop_context stop;
	zuq_mngt_cache_detach_end_t cmpl;
	void *priv;
	struct zuq_cleaner_wait_context cleaner_wait;
	struct {
		uint32_t metadata_frozen : 1;
		uint32_t cleaner_frozen : 1;
	} flags;
};
static_assert(offsetof(struct zuq_mngt_cache_detach_context, stop) == 0);

void zuq_mngt_cache_detach_flush_cmpl(zuq_cache_t cache, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;

	(void)cache;
	if (error)
		ZUQ_PL_FINISH_RET(context->stop.pipeline, error);

	ZUQ_PL_NEXT_RET(context->stop.pipeline);
}

void zuq_mngt_cache_detach_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;

	(void)pipeline;
	(void)arg;
	zuq_mngt_cache_flush(context->stop.cache, zuq_mngt_cache_detach_flush_cmpl, context);
}

/* From here new host requests go direct to the cores. */
void zuq_mngt_cache_detach_stop_cache_io(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;

	context->flags.metadata_frozen = 1;
	zuq_mngt_cache_stop_wait_metadata_io(pipeline, &context->stop, arg);
}

void zuq_mngt_cache_detach_stop_cleaner_io_finish(void *priv)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;

	zuq_pipeline_next(context->stop.pipeline);
}

void zuq_mngt_cache_detach_stop_cleaner_io(zuq_pipeline_t pipeline, void *priv,
                                           zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;
	zuq_cache_t cache = context->stop.cache;

	(void)pipeline;
	(void)arg;
	zuq_cleaner_refcnt_freeze(cache);
	context->flags.cleaner_frozen = 1;
	zuq_cleaner_refcnt_register_zero_cb(cache, &context->cleaner_wait,
	                                    zuq_mngt_cache_detach_stop_cleaner_io_finish, context);
}

/* Before any line is dropped: dirty data left here would be lost with
 * them. The flush and the frozen dirty counter should make it impossible. */
void zuq_mngt_cache_detach_check_dirty(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;
	zuq_cache_t cache = context->stop.cache;

	(void)arg;
	if (zuq_mngt_cache_is_dirty(cache)) {
		zuq_cache_log(cache, log_err, "Cache is still dirty, keeping the device\n");
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_DIRTY_EXISTS);
	}

	cache->conf_meta->dirty_flushed = DIRTY_FLUSHED;
	ZUQ_PL_NEXT_RET(pipeline);
}

/* Only the metadata in memory changes. */
void zuq_mngt_cache_detach_update_metadata(zuq_pipeline_t pipeline, void *priv,
                                           zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;
	zuq_cache_t cache = context->stop.cache;
	uint32_t no = cache->conf_meta->core_count;
	zuq_core_t core;
	zuq_core_id_t core_id;

	(void)arg;
	for_each_core_metadata(cache, core, core_id)
	{
		if (no-- == 0)
			break;
		cache_mngt_core_deinit_attached_meta(core);
		cache_mngt_core_remove_from_cleaning_pol(core);
	}

	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_detach_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_detach_context *)priv;
	zuq_cache_t cache = context->stop.cache;
	int result = error ? error : context->stop.cache_write_error;

	zuq_refcnt_split_unfreeze(&cache->refcnt.dirty);

	if (error) {
		/* The cache goes on with its device as before. */
		if (context->flags.cleaner_frozen)
			zuq_cleaner_refcnt_unfreeze(cache);
		if (context->flags.metadata_frozen)
			zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
		zuq_cache_log(cache, log_err, "Detaching device failed\n");
	} else if (context->stop.cache_write_error) {
		zuq_cache_log(cache, log_warn, "Device detached with errors\n");
	} else {
		zuq_cache_log(cache, log_info, "Device successfully detached\n");
	}

	/* A cache without a device is stopped without a pipeline; done before
	 * the caller hears of the detach, which may stop the cache at once. */
	if (!error) {
		zuq_pipeline_destroy(cache->stop_pipeline);
		cache->stop_pipeline = NULL;
	}

	context->cmpl(cache, context->priv, result);
	zuq_pipeline_destroy(pipeline);
}

const struct zuq_pipeline_properties zuq_mngt_cache_detach_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_detach_context),
        .finish = zuq_mngt_cache_detach_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_mngt_cache_detach_flush),
                        ZUQ_PL_STEP(zuq_mngt_cache_detach_stop_cache_io),
                        ZUQ_PL_STEP(zuq_mngt_cache_detach_stop_cleaner_io),
                        ZUQ_PL_STEP(zuq_mngt_cache_detach_check_dirty),
                        ZUQ_PL_STEP(zuq_mngt_cache_detach_update_metadata),
                        ZUQ_PL_STEP_ARG_INT(zuq_mngt_cache_stop_unplug, false),
                        ZUQ_PL_STEP(zuq_mngt_cache_close_cache_volume),
                        ZUQ_PL_STEP(zuq_mngt_cache_deinit_metadata),
                        ZUQ_PL_STEP(zuq_mngt_cache_deinit_cache_volume),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

} // namespace

void zuq_mngt_cache_detach(zuq_cache_t cache, zuq_mngt_cache_detach_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_detach_context *context;
	zuq_pipeline_t pipeline;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache)) {
		cmpl(cache, priv, -ZUQ_ERR_CACHE_STANDBY);
		return;
	}

	if (!cache->mngt_queue || !zuq_cache_is_device_attached(cache)) {
		cmpl(cache, priv, -ZUQ_ERR_INVAL);
		return;
	}

	if (zuq_pipeline_create(&pipeline, cache, &zuq_mngt_cache_detach_pipeline_properties)) {
		cmpl(cache, priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_mngt_cache_detach_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->stop.pipeline = pipeline;
	context->stop.cache = cache;

	/* Writes that would leave lines dirty are served write-through until
	 * the finish. */
	zuq_refcnt_split_freeze(&cache->refcnt.dirty);
	zuq_pipeline_next(pipeline);
}

/* Lines of the core locked by a request in flight are waited for, with no
 * lock held, bucket by bucket. */
void cache_mngt_core_deinit_attached_meta(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);
	zuq_core_id_t core_id = zuq_core_get_id(core);
	const zuq_cache_line_t end = cache->device->collision_table_entries;
	struct zuq_alock *line_locks = cache->device->concurrency.cache_line;
	zuq_cache_line_t bucket = 0;

	while (bucket < cache->device->hash_table_entries) {
		unsigned lock_idx = zuq_metadata_concurrency_next_idx(cache->mngt_queue);
		zuq_cache_line_t prev = end, curr;
		bool busy = false;

		zuq_hb_id_prot_lock_wr(&cache->metadata.lock, lock_idx, bucket);

		curr = zuq_metadata_get_hash(cache, bucket);
		while (curr != end) {
			zuq_core_id_t line_core;

			zuq_metadata_get_core_info(cache, curr, &line_core, NULL);
			if (line_core != core_id) {
				prev = curr;
				curr = zuq_metadata_get_collision_next(cache, curr);
				continue;
			}

			if (!zuq_cache_line_try_lock_wr(line_locks, curr)) {
				busy = true;
				break;
			}

			/* Cleaning the line takes it off the cleaning policy. */
			zuq_metadata_sparse_cache_line(cache, curr);
			zuq_cache_line_unlock_wr(line_locks, curr);

			/* The line left the chain: go on from its predecessor. */
			curr = prev == end ? zuq_metadata_get_hash(cache, bucket)
			                   : zuq_metadata_get_collision_next(cache, prev);
		}

		zuq_hb_id_prot_unlock_wr(&cache->metadata.lock, lock_idx, bucket);

		if (busy)
			env_msleep(100);
		else
			bucket++;
	}
}

void zuq_mngt_cache_save(zuq_cache_t cache, zuq_mngt_cache_save_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_save_context *context;
	zuq_pipeline_t pipeline;
	int result;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache)) {
		cmpl(cache, priv, -ZUQ_ERR_CACHE_STANDBY);
		return;
	}

	/* Without a device there is nothing to write to. */
	if (!cache->mngt_queue || !zuq_cache_is_device_attached(cache)) {
		cmpl(cache, priv, -ZUQ_ERR_INVAL);
		return;
	}

	result = zuq_pipeline_create(&pipeline, cache, &zuq_mngt_cache_save_pipeline_properties);
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	context = (struct zuq_mngt_cache_save_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->pipeline = pipeline;
	context->cache = cache;

	zuq_metadata_flush_superblock(cache, zuq_mngt_cache_save_flush_sb_complete, context);
}
