/* Giving up a cache device while the cache and its cores go on, saving the
 * stored configuration, and dropping one core's lines from the metadata. */
#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_cache_priv.h"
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

} // namespace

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
