/* Standby caches: entering standby on a fresh device or on one that holds
 * metadata, leaving the device (standby detach), the standby stop, and the
 * activation of a detached standby into a running cache. The pipelines
 * share the attach context and most of their steps with attach and load. */
#include "cleaning/cleaning_ops.h"
#include "concurrency/zuq_concurrency.h"
#include "concurrency/zuq_pio_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_passive_update.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_attach_priv.h"
#include "mngt/zuq_mngt_cache_priv.h"
#include "mngt/zuq_mngt_common.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_volume_priv.h"

namespace
{

/* ---- the steps of standby attach and load ---- */

void _zuq_mngt_init_cache_front_volume(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_volume_t front = &cache->device->front_volume;
	/* The front volume finds its cache by this address. */
	struct zuq_volume_uuid uuid = {.size = sizeof(cache), .data = cache};
	zuq_volume_type_t type;
	int result;

	(void)arg;
	// A context without the cache volume type ends the pipeline before the front volume has been
	// touched.
	type = zuq_ctx_get_volume_type_internal(cache->owner, ZUQ_VOLUME_TYPE_CACHE);
	if (!type)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL);

	result = zuq_volume_init(front, type, &uuid, false);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	front->cache = cache;
	// Raised only once the init has succeeded, as is the opened flag after the open, so that a
	// flag never stands for something that did not happen.
	context->flags.front_volume_inited = 1;

	result = zuq_volume_open(front, NULL);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.front_volume_opened = 1;

	ZUQ_PL_NEXT_RET(pipeline);
}

// A step of both standby pipelines. In the attach it runs after the properties were read from the
// device, so the dirty status set here replaces the one that step may have left.
void _zuq_mngt_standby_init_properties(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	ENV_BUG_ON(!cache->device);

	/* What the device holds is never taken as cleanly shut down. */
	context->metadata.shutdown_status = zuq_metadata_dirty_shutdown;
	_zuq_mngt_init_properties_from_cfg(context);

	ZUQ_PL_NEXT_RET(pipeline);
}

// Passes true to have the collision table set up as well, since a fresh standby has no mapping to
// keep. The variant below passes false.
void _zuq_mngt_standby_init_structures_attach(zuq_pipeline_t pipeline, void *priv,
                                              zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	init_attached_data_structures_recovery(context->cache, true);
	ZUQ_PL_NEXT_RET(pipeline);
}

/* The collision table stays as loaded or passively updated. */
void _zuq_mngt_standby_init_structures_load(zuq_pipeline_t pipeline, void *priv,
                                            zuq_pipeline_arg_t arg)
{
	// Listed only in the activation pipeline; the standby load goes on to its rebuild without this
	// step.
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	init_attached_data_structures_recovery(context->cache, false);
	ZUQ_PL_NEXT_RET(pipeline);
}

// Sets up what the passive metadata updates need for their I/O. It outlives the pipeline: a
// successful activation or the standby stop releases it.
void _zuq_mngt_standby_prepare_mempool(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	int result;

	(void)arg;
	result = zuq_metadata_passive_io_ctx_init(context->cache);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.pio_mpool = 1;

	ZUQ_PL_NEXT_RET(pipeline);
}

// The lock state for passive updates is kept in the cache's standby part, not in the context,
// because it is used long after the pipeline has ended. It is released together with the passive
// I/O context.
void _zuq_mngt_standby_init_pio_concurrency(zuq_pipeline_t pipeline, void *priv,
                                            zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	result = zuq_pio_concurrency_init(&cache->standby.concurrency, cache);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.pio_concurrency = 1;

	ZUQ_PL_NEXT_RET(pipeline);
}

/* Last: from here on the front volume takes the active side's writes. */
void _zuq_mngt_standby_post_init(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	(void)arg;
	// The state of this counter also tells the two kinds of standby apart: unfrozen means attached
	// to a device, frozen means detached. Detach asks for the first and activation for the second.
	zuq_refcnt_split_unfreeze(&context->cache->refcnt.metadata);
	ZUQ_PL_NEXT_RET(pipeline);
}

// Entering standby on a fresh device. The steps run from top to bottom, and the first one that
// finishes with an error skips the rest; the finish function is called either way. The passive I/O
// context and the concurrency have to be ready before the post init step, which lets the front
// volume take writes.
const struct zuq_pipeline_properties _zuq_mngt_cache_standby_attach_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_attach_context),
        .finish = _zuq_mngt_cache_attach_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_init_attached_nonpersistent),
                        ZUQ_PL_STEP(_zuq_mngt_attach_cache_device),
                        ZUQ_PL_STEP(_zuq_mngt_attach_read_properties),
                        ZUQ_PL_STEP(_zuq_mngt_standby_init_properties),
                        ZUQ_PL_STEP(_zuq_mngt_init_cache_front_volume),
                        ZUQ_PL_STEP(_zuq_mngt_attach_check_ram),
                        ZUQ_PL_STEP(_zuq_mngt_attach_prepare_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume),
                        ZUQ_PL_STEP(_zuq_mngt_init_cleaner),
                        ZUQ_PL_STEP(_zuq_mngt_standby_init_structures_attach),
                        ZUQ_PL_STEP(_zuq_mngt_attach_populate_free),
                        ZUQ_PL_STEP(_zuq_mngt_standby_prepare_mempool),
                        ZUQ_PL_STEP(_zuq_mngt_standby_init_pio_concurrency),
                        ZUQ_PL_STEP(_zuq_mngt_zero_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_attach_flush_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_attach_discard),
                        ZUQ_PL_STEP(_zuq_mngt_attach_flush),
                        ZUQ_PL_STEP(_zuq_mngt_standby_post_init),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

// Entering standby on a device that already holds metadata. In place of populating the free lines
// and zeroing, flushing and discarding, it loads the superblock and the metadata and rebuilds from
// them. The post init step is last here too, so no write reaches metadata that is still being
// loaded.
const struct zuq_pipeline_properties _zuq_mngt_cache_standby_load_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_attach_context),
        .finish = _zuq_mngt_cache_attach_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_init_attached_nonpersistent),
                        ZUQ_PL_STEP(_zuq_mngt_attach_cache_device),
                        ZUQ_PL_STEP(_zuq_mngt_init_cache_front_volume),
                        ZUQ_PL_STEP(_zuq_mngt_standby_init_properties),
                        ZUQ_PL_STEP(_zuq_mngt_attach_check_ram),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume),
                        ZUQ_PL_STEP(_zuq_mngt_attach_prepare_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_load_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_load_metadata_recovery),
                        ZUQ_PL_STEP(_zuq_mngt_init_cleaner),
                        ZUQ_PL_STEP(_zuq_mngt_standby_prepare_mempool),
                        ZUQ_PL_STEP(_zuq_mngt_standby_init_pio_concurrency),
                        ZUQ_PL_STEP(_zuq_mngt_load_rebuild_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_standby_post_init),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- the standby stop ---- */

void zuq_mngt_stop_standby_stop_prepare(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	// An unfrozen counter means that the standby is still attached, so its cache volume is open
	// and has to be closed and deinitialised by this stop. With a frozen one the detach has done
	// both already.
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)arg;
	/* Decided before the next step freezes the counter. */
	context->close_volume = !zuq_refcnt_split_frozen(&context->cache->refcnt.metadata);
	ZUQ_PL_NEXT_RET(pipeline);
}

// Runs after the wait for metadata I/O and before the volumes are closed, so that the cleaner is
// gone while they are still open.
void zuq_mngt_stop_standby_stop_cleaner(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;

	(void)arg;
	zuq_stop_cleaner(context->cache);
	ZUQ_PL_NEXT_RET(pipeline);
}

/* Both wait for the host I/O still on them. */
void zuq_mngt_cache_standby_close_cache_volume(zuq_pipeline_t pipeline, void *priv,
                                               zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	struct zuq_cache_device *device = context->cache->device;

	(void)arg;
	zuq_volume_close(&device->front_volume);
	// The front volume stays open across a detach, so it is closed in both cases, but the cache
	// volume only if the detach has not done so.
	if (context->close_volume)
		zuq_volume_close(&device->volume);
	ZUQ_PL_NEXT_RET(pipeline);
}

/* A detached standby's cache volume was deinitialised by the detach; its
 * device part is freed all the same. */
void zuq_mngt_cache_standby_deinit_cache_volume(zuq_pipeline_t pipeline, void *priv,
                                                zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	if (context->close_volume)
		zuq_volume_deinit(&cache->device->volume);
	zuq_volume_deinit(&cache->device->front_volume);
	// Both volumes are members of this structure, so it can be freed only after their deinit. The
	// NULL keeps later code from using the freed part.
	env_vfree(cache->device);
	cache->device = NULL;
	ZUQ_PL_NEXT_RET(pipeline);
}

// Undoes the two standby steps that set up passive updates. It comes last in the stop, after the
// front volume was closed, when no write from the active side can still be using them.
void zuq_mngt_cache_standby_deinit_pio(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_stop_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	zuq_metadata_passive_io_ctx_deinit(cache);
	zuq_pio_concurrency_deinit(&cache->standby.concurrency);
	ZUQ_PL_NEXT_RET(pipeline);
}

// The stop pipeline given to the launcher by standby attach and load; activation replaces it with
// the normal one. The volumes are closed before the metadata is deinitialised, and the device part
// holding them is freed only after that.
const struct zuq_pipeline_properties zuq_mngt_cache_stop_standby_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_stop_context),
        .finish = zuq_mngt_cache_stop_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_mngt_stop_standby_stop_prepare),
                        ZUQ_PL_STEP(zuq_mngt_cache_stop_wait_metadata_io),
                        ZUQ_PL_STEP(zuq_mngt_stop_standby_stop_cleaner),
                        ZUQ_PL_STEP(zuq_mngt_cache_standby_close_cache_volume),
                        ZUQ_PL_STEP(zuq_mngt_cache_deinit_metadata),
                        ZUQ_PL_STEP(zuq_mngt_cache_standby_deinit_cache_volume),
                        ZUQ_PL_STEP(zuq_mngt_cache_stop_put_io_queues),
                        ZUQ_PL_STEP(zuq_mngt_cache_standby_deinit_pio),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- entering standby ---- */

int _zuq_mngt_standby_check_entry(zuq_cache_t cache)
{
	// Entry checks shared by standby attach and load. They run before anything is allocated, so a
	// refusal needs no cleanup.
	if (!cache->mngt_queue)
		return -ZUQ_ERR_INVAL;

	if (cache->metadata.is_volatile)
		return -ZUQ_ERR_INVAL;

	/* A second device part and stop pipeline would take the place of
	 * the ones in use. */
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;
	// Only a cache that is still initialising and has no device may enter. Standby was tested
	// first, so that such a cache gets its own error code and not the general one.
	if (zuq_cache_is_device_attached(cache) ||
	    !zuq_cache_is_state(cache, zuq_cache_state_initializing))
		return -ZUQ_ERR_INVAL;

	return 0;
}

// Ends the attach pipeline for the caller. The caller's callback arrives as priv1 and its argument
// as priv2. The standby state is set before the callback runs, so the callback already finds a
// standby cache; after an error the state is left alone and only the callback is called.
void _zuq_mngt_cache_standby_attach_complete(zuq_cache_t cache, void *priv1, void *priv2, int error)
{
	auto cmpl = (zuq_mngt_cache_standby_attach_end_t)priv1;

	if (!error) {
		_zuq_mngt_cache_set_standby(cache);
		zuq_cache_log(cache, log_info, "Successfully attached standby cache\n");
	}

	cmpl(cache, priv2, error);
}

// Same as for the attach, with the load's callback type and message. The cast has to match the
// type that zuq_mngt_cache_standby_load passes as priv1.
void _zuq_mngt_cache_standby_load_complete(zuq_cache_t cache, void *priv1, void *priv2, int error)
{
	auto cmpl = (zuq_mngt_cache_standby_load_end_t)priv1;

	if (!error) {
		_zuq_mngt_cache_set_standby(cache);
		zuq_cache_log(cache, log_info, "Successfully loaded standby cache\n");
	}

	cmpl(cache, priv2, error);
}

/* ---- standby detach ---- */

struct zuq_cache_standby_detach_context {
	// Needed besides the argument of each step, because the wait for metadata I/O takes the
	// pipeline from here.
	zuq_pipeline_t pipeline;
	zuq_cache_t cache;
	// Gets only priv and the error, not the cache, unlike the callbacks of attach, load and
	// activation.
	zuq_mngt_cache_standby_detach_end_t cmpl;
	void *priv;
};

void _zuq_mngt_standby_detach_wait_metadata_io(zuq_pipeline_t pipeline, void *priv,
                                               zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_standby_detach_context *)priv;

	(void)pipeline;
	(void)arg;
	// The helper is given the pipeline and moves it on when the I/O has drained, so this step must
	// not do so itself. It also leaves the counter frozen, which marks the standby as detached
	// from now on.
	_zuq_mngt_wait_metadata_io(context->cache, context->pipeline);
}

// Only the cache volume goes. The device part, the front volume, the metadata in memory and the
// passive update structures all stay, as activation or a later stop still needs them.
void _zuq_mngt_standby_detach_close_volume(zuq_pipeline_t pipeline, void *priv,
                                           zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_standby_detach_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	zuq_volume_close(&cache->device->volume);
	zuq_volume_deinit(&cache->device->volume);
	ZUQ_PL_NEXT_RET(pipeline);
}

// The context lies in the pipeline's private area, so the callback is called before the pipeline
// is destroyed.
void zuq_mngt_cache_standby_detach_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_cache_standby_detach_context *)priv;

	context->cmpl(context->priv, error);
	zuq_pipeline_destroy(pipeline);
}

// The wait has to come before the close, so that no metadata I/O is under way on a volume that is
// being taken down.
const struct zuq_pipeline_properties _zuq_mngt_cache_standby_detach_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_standby_detach_context),
        .finish = zuq_mngt_cache_standby_detach_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_standby_detach_wait_metadata_io),
                        ZUQ_PL_STEP(_zuq_mngt_standby_detach_close_volume),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- activation ---- */

void _zuq_mngt_activate_set_cache_device(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	int result;

	(void)arg;
	/* The device part stays from the standby; only its volume is new. */
	result = _zuq_mngt_attach_open_device_volume(context);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	ZUQ_PL_NEXT_RET(pipeline);
}

// Listed twice in the pipeline: once before the superblock is compared and again after it was
// loaded and checked. The second run makes sure that the dirty status and the line size in memory
// hold for the later steps, whatever the load left in these fields.
void _zuq_mngt_activate_init_properties(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	ENV_BUG_ON(!cache->device);

	/* A recovery: the superblock in recovery mode, the lines rebuilt. */
	context->metadata.shutdown_status = zuq_metadata_dirty_shutdown;
	context->metadata.line_size = cache->metadata.line_size;

	ZUQ_PL_NEXT_RET(pipeline);
}

// Called when the superblock read has ended, and responsible for moving the pipeline on or
// finishing it. The device's superblock has to equal the configuration in memory byte for byte,
// otherwise the activation fails.
void _zuq_mngt_activate_compare_superblock_end(struct zuq_metadata_read_sb_ctx *sb_ctx)
{
	auto *context = (struct zuq_cache_attach_context *)sb_ctx->priv1;
	zuq_cache_t cache = context->cache;
	const struct zuq_superblock_config *disk = &sb_ctx->superblock;
	const struct zuq_superblock_config *mem = cache->conf_meta;

	/* An unread page is no superblock to compare with. */
	if (sb_ctx->error) {
		zuq_cache_log(cache, log_err, "ERROR: Cannot read superblock\n");
		ZUQ_PL_FINISH_RET(context->pipeline, sb_ctx->error);
	}

	// The macro also returns from this function, so everything below deals with a mismatch only.
	if (!memcmp(disk, mem, sizeof(*mem)))
		ZUQ_PL_NEXT_RET(context->pipeline);

	// A different line size gets its own error code, as the caller can tell from it that the two
	// sides were set up differently. With equal line sizes the difference lies somewhere else in
	// the superblock.
	if (disk->line_size == mem->line_size) {
		zuq_cache_log(cache, log_err, "Superblock mismatch!\n");
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_SUPERBLOCK_MISMATCH);
	}

	// The sizes are held in bytes: 4096 in memory and 65536 on disk are logged as 4 KiB and 64
	// KiB.
	zuq_cache_log(cache, log_err,
	              "Superblock mismatch. Cache line size in RAM: %lu KiB. "
	              "Cache line size on disk: %lu KiB.\n",
	              (unsigned long)mem->line_size / 1024, (unsigned long)disk->line_size / 1024);
	ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_CACHE_LINE_SIZE_MISMATCH);
}

// Reads the superblock into a buffer of its own, leaving the configuration in memory as it is.
// Once the read has started, this step returns without moving the pipeline on; the callback above
// does that.
void _zuq_mngt_activate_compare_superblock(zuq_pipeline_t pipeline, void *priv,
                                           zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	result = zuq_metadata_read_sb(cache->owner, &cache->device->volume,
	                              _zuq_mngt_activate_compare_superblock_end, context, NULL);
	// The read could not be started, so the pipeline is finished here instead of in the callback.
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
}

// Checks the configuration after the superblock was loaded over it: first whether it is valid in
// itself, then whether it fits this cache in line size and name. Each failure has its own error
// code.
void _zuq_mngt_activate_check_superblock(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	int result;

	(void)arg;
	result = zuq_metadata_validate_superblock(cache->owner, cache->conf_meta);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	// The metadata in memory was laid out for metadata.line_size when standby was entered, so a
	// superblock with another size cannot be used with it.
	if (cache->conf_meta->line_size != cache->metadata.line_size) {
		zuq_cache_log(cache, log_err,
		              "Failed to activate standby instance: invaild cache line size\n");
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CACHE_LINE_SIZE_MISMATCH);
	}

	// The name the cache is listed under has to be the one stored in the superblock, so that a
	// device belonging to another cache is not activated by mistake.
	if (env_strncmp(cache->conf_meta->name, ZUQ_CACHE_NAME_SIZE, zuq_cache_get_name(cache),
	                ZUQ_CACHE_NAME_SIZE)) {
		zuq_cache_log(cache, log_err,
		              "Failed to activate standby instance: cache name mismtach\n");
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CACHE_NAME_MISMATCH);
	}

	ZUQ_PL_NEXT_RET(pipeline);
}

/* Before the metadata counter is unfrozen: a front volume write from now
 * on is refused as not in standby, so none reaches the active metadata.
 * The normal stop pipeline is made here, so that nothing fails after. */
void _zuq_mngt_activate_leave_standby(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_attach_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_pipeline_t stop_pipeline;

	(void)arg;
	// Created before the old one is destroyed. If this fails, the standby stop pipeline is still
	// in place and the cache can go back to a detached standby.
	if (zuq_pipeline_create(&stop_pipeline, cache, &zuq_mngt_cache_stop_pipeline_properties))
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_NO_MEM);

	zuq_pipeline_destroy(cache->stop_pipeline);
	cache->stop_pipeline = stop_pipeline;
	env_bit_clear(zuq_cache_state_standby, &cache->cache_state);

	ZUQ_PL_NEXT_RET(pipeline);
}

/* Back to the detached standby: no step after the cleaning policy's can
 * fail, so the counters are still frozen and the standby stop pipeline is
 * in place. */
void _zuq_mngt_activate_handle_error(struct zuq_cache_attach_context *context)
{
	zuq_cache_t cache = context->cache;

	// Undoes the steps in the reverse of their order, each one only if its flag says that it was
	// done.
	if (context->flags.cleaning_policy_inited)
		zuq_cleaning_deinitialize(cache);
	// Not tied to a flag: the policy held in the context is set after every failed activation,
	// whichever step failed.
	__set_cleaning_policy(cache, context->cleaning_policy);

	if (context->flags.promotion_initialized)
		__deinit_promotion_policy(cache);

	if (context->flags.cores_opened)
		_zuq_mngt_deinit_added_cores(context);

	if (context->flags.volume_opened)
		zuq_volume_close(&cache->device->volume);

	// A volume that was initialised in the device part is deinitialised there. If the pipeline
	// failed before that, the volume from the configuration is released instead, unless it was
	// handed over already opened; then it stays with the caller.
	if (context->flags.volume_inited)
		zuq_volume_deinit(&cache->device->volume);
	else if (!context->cfg.device.volume->opened)
		/* Ours once the pipeline began, as for attach. */
		zuq_volume_deinit(context->cfg.device.volume);
}

void _zuq_mngt_cache_activate_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_cache_attach_context *)priv;

	// Cleaned up before the callback is called, so the caller finds a detached standby again and
	// may retry or stop the cache.
	if (error)
		_zuq_mngt_activate_handle_error(context);

	env_vfree(context->saved_config);
	context->saved_config = NULL;

	// The callback, its arguments and the cache are all read from the context, which goes away
	// with the pipeline on the next line.
	context->cmpl(context->cache, context->priv1, context->priv2, error);
	zuq_pipeline_destroy(pipeline);
}

// Turns a detached standby into a running cache. The superblock is compared before it is loaded,
// because the load overwrites the configuration in memory that the comparison needs. Leaving
// standby comes just before the post init step, which lets requests in, so none of them meets a
// cache that still counts as standby.
const struct zuq_pipeline_properties _zuq_mngt_cache_activate_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_attach_context),
        .finish = _zuq_mngt_cache_activate_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_activate_set_cache_device),
                        ZUQ_PL_STEP(_zuq_mngt_activate_init_properties),
                        ZUQ_PL_STEP(_zuq_mngt_activate_compare_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_load_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_activate_check_superblock),
                        ZUQ_PL_STEP(_zuq_mngt_activate_init_properties),
                        ZUQ_PL_STEP(_zuq_mngt_test_volume),
                        ZUQ_PL_STEP(_zuq_mngt_init_promotion),
                        ZUQ_PL_STEP(_zuq_mngt_load_add_cores),
                        ZUQ_PL_STEP(_zuq_mngt_standby_init_structures_load),
                        ZUQ_PL_STEP(_zuq_mngt_load_rebuild_metadata),
                        ZUQ_PL_STEP(_zuq_mngt_load_init_cleaning),
                        ZUQ_PL_STEP(_zuq_mngt_attach_shutdown_status),
                        ZUQ_PL_STEP(_zuq_mngt_activate_leave_standby),
                        ZUQ_PL_STEP(_zuq_mngt_attach_post_init),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

void _zuq_mngt_cache_standby_activate_complete(zuq_cache_t cache, void *priv1, void *priv2,
                                               int error)
{
	auto cmpl = (zuq_mngt_cache_standby_activate_end_t)priv1;

	if (!error) {
		/* The standby bit went before the counter was unfrozen. */
		_zuq_mngt_cache_set_active(cache);
		zuq_cache_log(cache, log_info, "Successfully activated\n");
		// Released only after a success. A failed activation falls back to a detached standby,
		// which keeps them for the next attempt or for the standby stop to release.
		zuq_pio_concurrency_deinit(&cache->standby.concurrency);
		zuq_metadata_passive_io_ctx_deinit(cache);
	}

	cmpl(cache, priv2, error);
}

} // namespace

// Checks the cache and the configuration, then leaves the rest to the attach pipeline. A refused
// call runs the callback before this function returns, so the caller must be ready for it from
// within the call, for example by not holding a lock the callback takes.
void zuq_mngt_cache_standby_attach(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                                   zuq_mngt_cache_standby_attach_end_t cmpl, void *priv)
{
	int result;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);

	result = _zuq_mngt_standby_check_entry(cache);
	if (!result)
		result = _zuq_mngt_cache_validate_attach_cfg(cfg);
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	// The caller's cmpl and priv travel as priv1 and priv2 to the completion function, which casts
	// cmpl back to its type.
	_zuq_mngt_cache_attach_launch(cache, cfg,
	                              &_zuq_mngt_cache_standby_attach_pipeline_properties,
	                              &zuq_mngt_cache_stop_standby_pipeline_properties, false,
	                              _zuq_mngt_cache_standby_attach_complete, (void *)cmpl, priv);
}

void zuq_mngt_cache_standby_load(zuq_cache_t cache, struct zuq_mngt_cache_attach_config *cfg,
                                 zuq_mngt_cache_standby_load_end_t cmpl, void *priv)
{
	int result;

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);

	result = _zuq_mngt_standby_check_entry(cache);
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	// A load has to accept the metadata on the device as it is, so the flag is refused with a
	// message rather than ignored.
	if (cfg->force) {
		zuq_cache_log(cache, log_err,
		              "Using 'force' flag is forbidden for standby load operation.");
		cmpl(cache, priv, -ZUQ_ERR_INVAL);
		return;
	}

	result = _zuq_mngt_cache_validate_attach_cfg(cfg);
	if (result) {
		cmpl(cache, priv, result);
		return;
	}

	_zuq_mngt_cache_attach_launch(cache, cfg, &_zuq_mngt_cache_standby_load_pipeline_properties,
	                              &zuq_mngt_cache_stop_standby_pipeline_properties, true,
	                              _zuq_mngt_cache_standby_load_complete, (void *)cmpl, priv);
}

// Does the detach without any checks of its own. The caller has to make sure that the cache is in
// standby and still attached, since the steps close the cache volume without asking.
void _zuq_mngt_cache_standby_detach(zuq_cache_t cache, zuq_mngt_cache_standby_detach_end_t cmpl,
                                    void *priv)
{
	struct zuq_cache_standby_detach_context *context;
	zuq_pipeline_t pipeline;

	if (zuq_pipeline_create(&pipeline, cache,
	                        &_zuq_mngt_cache_standby_detach_pipeline_properties)) {
		// The context is part of the pipeline and does not exist yet, so the error goes straight
		// to the callback.
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_cache_standby_detach_context *)zuq_pipeline_get_priv(pipeline);
	context->pipeline = pipeline;
	context->cache = cache;
	context->cmpl = cmpl;
	context->priv = priv;

	// Starts the first step, so the context has to be filled in completely before this line.
	zuq_pipeline_next(pipeline);
}

void zuq_mngt_cache_standby_detach(zuq_cache_t cache, zuq_mngt_cache_standby_detach_end_t cmpl,
                                   void *priv)
{
	ENV_BUG_ON(!cache);

	if (!cache->mngt_queue) {
		cmpl(priv, -ZUQ_ERR_INVAL);
		return;
	}

	if (!zuq_cache_is_standby(cache)) {
		cmpl(priv, -ZUQ_ERR_CACHE_EXIST);
		return;
	}

	// A frozen counter means that the standby was detached before. Its cache volume is closed and
	// deinitialised by now and must not be closed a second time.
	if (zuq_refcnt_split_frozen(&cache->refcnt.metadata)) {
		cmpl(priv, -ZUQ_ERR_INVAL);
		return;
	}

	_zuq_mngt_cache_standby_detach(cache, cmpl, priv);
}

// Accepts only a detached standby: a cache that is not in standby and a standby that still has its
// device are refused with different error codes. The caller has to detach first and then pass the
// volume to activate on.
void zuq_mngt_cache_standby_activate(zuq_cache_t cache,
                                     struct zuq_mngt_cache_standby_activate_config *cfg,
                                     zuq_mngt_cache_standby_activate_end_t cmpl, void *priv)
{
	struct zuq_mngt_cache_attach_config attach_cfg = {};

	ENV_BUG_ON(!cache);
	ENV_BUG_ON(!cfg);

	if (!cache->mngt_queue || !cfg->device.volume) {
		cmpl(cache, priv, -ZUQ_ERR_INVAL);
		return;
	}

	if (!zuq_cache_is_standby(cache)) {
		cmpl(cache, priv, -ZUQ_ERR_CACHE_EXIST);
		return;
	}

	if (!zuq_refcnt_split_frozen(&cache->refcnt.metadata)) {
		cmpl(cache, priv, -ZUQ_ERR_STANDBY_ATTACHED);
		return;
	}

	// The fields not set here stay zero. The line size comes from the metadata in memory and not
	// from the caller, as the activation cannot change it.
	attach_cfg.device = cfg->device;
	attach_cfg.cache_line_size = cache->metadata.line_size;
	attach_cfg.open_cores = cfg->open_cores;

	/* The normal stop pipeline replaces the standby one in a step. */
	_zuq_mngt_cache_attach_launch(
	        cache, &attach_cfg, &_zuq_mngt_cache_activate_pipeline_properties, NULL, true,
	        _zuq_mngt_cache_standby_activate_complete, (void *)cmpl, priv);
}
