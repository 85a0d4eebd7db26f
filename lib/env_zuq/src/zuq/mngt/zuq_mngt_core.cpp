/* Cores of a running cache: adding one, its id and sequence number, its
 * name and uuid in the stored configuration, and its front volume. */
#include "mngt/zuq_mngt_core_priv.h"

#include <errno.h>

#include <algorithm>
#include <bit>

#include "cleaning/cleaning_ops.h"
#include "metadata/metadata.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_stats.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"
#include "zuq_volume_priv.h"

namespace
{

/* Words of the core bitmap that hold ids: the last one holds none. */
constexpr unsigned core_bitmap_words = ZUQ_CORE_MAX / 64;

struct zuq_cache_add_core_context {
	zuq_mngt_cache_add_core_end_t cmpl;
	void *priv;
	zuq_pipeline_t pipeline;
	struct zuq_mngt_core_config cfg;
	zuq_cache_t cache;
	zuq_core_t core; /* the slot chosen, NULL until then */

	struct {
		uint32_t uuid_set : 1;
		uint32_t volume_inited : 1;
		uint32_t volume_opened : 1;
		uint32_t clean_pol_added : 1;
		uint32_t counters_allocated : 1;
		uint32_t cutoff_initialized : 1;
	} flags;
};

/* Consecutive one bits from bit 0. */
unsigned _ffz(uint64_t word)
{
	return (unsigned)std::countr_one(word);
}

zuq_core_id_t _zuq_mngt_find_first_free_core(const uint64_t *bitmap)
{
	bool zero_free = !(bitmap[0] & 1);

	/* Id 0 is handed out last. */
	for (unsigned i = 0; i < core_bitmap_words; i++) {
		uint64_t word = i == 0 ? bitmap[0] | 1 : bitmap[i];

		if (word == ~0ull)
			continue;

		return (zuq_core_id_t)std::min<unsigned>(i * 64 + _ffz(word), ZUQ_CORE_MAX);
	}

	return zero_free ? 0 : ZUQ_CORE_ID_INVALID;
}

int zuq_mngt_find_free_core(zuq_cache_t cache, zuq_core_t *core)
{
	zuq_core_id_t id = _zuq_mngt_find_first_free_core(cache->conf_meta->valid_core_bitmap);
	zuq_core_t slot = zuq_cache_get_core(cache, id);

	if (!slot)
		return -ZUQ_ERR_TOO_MANY_CORES;

	*core = slot;
	return 0;
}

zuq_seq_no_t _zuq_mngt_get_core_seq_no(zuq_cache_t cache)
{
	struct zuq_superblock_config *sb = cache->conf_meta;

	if (sb->curr_core_seq_no == ZUQ_SEQ_NO_MAX)
		return ZUQ_SEQ_NO_INVALID;

	return ++sb->curr_core_seq_no;
}

int _zuq_uuid_set(const struct zuq_volume_uuid *uuid, struct zuq_metadata_uuid *muuid)
{
	int result;

	if (!uuid->data)
		return -EINVAL;

	if (uuid->size > sizeof(muuid->data))
		return -ENOBUFS;

	result = env_memcpy(muuid->data, sizeof(muuid->data), uuid->data, uuid->size);
	if (result)
		return result;

	if (uuid->size < sizeof(muuid->data)) {
		ENV_BUG_ON(
		        env_memset(muuid->data + uuid->size, sizeof(muuid->data) - uuid->size, 0));
	}

	muuid->size = (uint32_t)uuid->size;
	return 0;
}

/* With out given, it is pointed at the stored bytes. -ENOBUFS for any
 * failure. */
int zuq_mngt_core_set_uuid_metadata(zuq_core_t core, const struct zuq_volume_uuid *uuid,
                                    struct zuq_volume_uuid *out)
{
	zuq_cache_t cache = zuq_core_get_cache(core);
	struct zuq_metadata_uuid *muuid = zuq_metadata_get_core_uuid(cache, zuq_core_get_id(core));

	if (!muuid || _zuq_uuid_set(uuid, muuid))
		return -ENOBUFS;

	if (out) {
		out->data = muuid->data;
		out->size = muuid->size;
	}

	return 0;
}

/* The valid core whose stored uuid is exactly this one: same size and same
 * bytes, so that no uuid matches another one's prefix. */
int zuq_core_get_by_uuid(zuq_cache_t cache, const void *uuid, size_t size, zuq_core_t *core)
{
	zuq_core_t i_core;
	zuq_core_id_t i_core_id;

	for_each_core_metadata(cache, i_core, i_core_id)
	{
		const struct zuq_metadata_uuid *muuid =
		        zuq_metadata_get_core_uuid(cache, i_core_id);

		if (!muuid || muuid->size != size)
			continue;

		if (size == 0 || !memcmp(muuid->data, uuid, size)) {
			*core = i_core;
			return 0;
		}
	}

	return -ZUQ_ERR_CORE_NOT_EXIST;
}

/* All ZUQ_CORE_NAME_SIZE bytes may be used, unterminated. */
int zuq_mngt_core_set_name(zuq_core_t core, const char *name)
{
	char *dst = core->conf_meta->name;
	size_t len = env_strnlen(name, ZUQ_CORE_NAME_SIZE);

	ENV_BUG_ON(env_memset(dst, ZUQ_CORE_NAME_SIZE, 0));
	return env_memcpy(dst, ZUQ_CORE_NAME_SIZE, name, len);
}

void _zuq_mngt_cache_add_core_handle_error(struct zuq_cache_add_core_context *context)
{
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	zuq_core_id_t core_id;

	if (!core)
		return;

	core_id = (zuq_core_id_t)(core - cache->core);

	if (context->flags.counters_allocated) {
		env_bit_clear(core_id, (unsigned long *)cache->conf_meta->valid_core_bitmap);
		cache->conf_meta->core_count--;
		core->conf_meta->valid = false;
		core->added = false;
		core->opened = false;
		env_free(core->counters);
		core->counters = NULL;
	}

	if (context->flags.clean_pol_added)
		zuq_cleaning_remove_core(cache, core_id);

	if (context->flags.cutoff_initialized)
		zuq_core_seq_cutoff_deinit(core);

	if (context->flags.volume_opened)
		zuq_volume_close(&core->volume);

	if (context->flags.volume_inited)
		zuq_volume_deinit(&core->volume);

	/* The uuid record is left as it is: the slot is free by its valid bit
	 * and bitmap bit alone. */
}

void zuq_mngt_cache_add_core_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	zuq_cache_t cache = context->cache;

	if (error) {
		_zuq_mngt_cache_add_core_handle_error(context);
		zuq_cache_log(cache, log_err, "Adding core %.32s failed\n", context->cfg.name);
	} else {
		zuq_core_log(context->core, log_info, "Successfully added\n");
	}

	context->cmpl(cache, context->core, context->priv, error);

	env_vfree(context->cfg.uuid.data);
	zuq_pipeline_destroy(pipeline);
}

void zuq_mngt_cache_add_core_prepare(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_core_t core;
	int result;

	(void)arg;
	if (!zuq_core_get_by_name(cache, context->cfg.name, ZUQ_CORE_NAME_SIZE, &core))
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_EXIST);

	if (!zuq_core_get_by_uuid(cache, context->cfg.uuid.data, context->cfg.uuid.size, &core))
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_UUID_EXISTS);

	result = zuq_mngt_find_free_core(cache, &core);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	context->core = core;
	ZUQ_PL_NEXT_RET(pipeline);
}

void _zuq_mngt_cache_add_core_flush_sb_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_WRITE_CACHE);

	ZUQ_PL_NEXT_RET(context->pipeline);
}

void zuq_mngt_cache_add_core_insert(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	struct zuq_mngt_core_config *cfg = &context->cfg;
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	zuq_core_id_t core_id = (zuq_core_id_t)(core - cache->core);
	struct zuq_core_meta_runtime *runtime = core->runtime_meta;
	struct zuq_volume_uuid volume_uuid;
	zuq_volume_type_t type;
	zuq_seq_no_t seq_no = ZUQ_SEQ_NO_INVALID;
	uint64_t length;
	int result;

	(void)arg;
	zuq_cache_log(cache, log_debug, "Inserting core %.32s\n", cfg->name);

	core->volume.cache = cache;

	result = zuq_mngt_core_set_name(core, cfg->name);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	result = zuq_mngt_core_set_uuid_metadata(core, &cfg->uuid, &volume_uuid);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, -ENOBUFS);
	context->flags.uuid_set = 1;

	type = zuq_ctx_get_volume_type(cache->owner, cfg->volume_type);
	if (!type)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL_VOLUME_TYPE);

	/* The volume names the bytes of the uuid record itself. */
	result = zuq_volume_init(&core->volume, type, &volume_uuid, false);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	core->volume.cache = cache;
	core->has_volume = true;
	context->flags.volume_inited = 1;

	if (cfg->user_metadata.data && cfg->user_metadata.size) {
		result = zuq_mngt_core_set_user_metadata(core, cfg->user_metadata.data,
		                                         cfg->user_metadata.size);
		if (result)
			ZUQ_PL_FINISH_RET(pipeline, result);
	}

	result = zuq_volume_open(&core->volume, NULL);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.volume_opened = 1;

	length = zuq_volume_get_length(&core->volume);
	if (!length) {
		zuq_cache_log(cache, log_err, "Core %.32s is zero size\n", cfg->name);
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_NOT_AVAIL);
	}

	core->conf_meta->length = length;
	core->conf_meta->type = cfg->volume_type;

	if (zuq_cache_is_device_attached(cache)) {
		result = zuq_cleaning_add_core(cache, core_id);
		if (result)
			ZUQ_PL_FINISH_RET(pipeline, result);
		context->flags.clean_pol_added = 1;
	}

	result = zuq_core_seq_cutoff_init(core);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.cutoff_initialized = 1;

	core->counters =
	        (struct zuq_counters_core *)env_zalloc(sizeof(*core->counters), ENV_MEM_NORMAL);
	if (!core->counters)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_NO_MEM);
	context->flags.counters_allocated = 1;
	zuq_core_stats_initialize(core);

	env_atomic_set(&runtime->cached_clines, 0);
	env_atomic_set(&runtime->dirty_clines, 0);
	env_atomic64_set(&runtime->dirty_since, 0);
	for (auto &part : runtime->part_counters) {
		env_atomic_set(&part.cached_clines, 0);
		env_atomic_set(&part.dirty_clines, 0);
	}

	env_bit_set(core_id, cache->conf_meta->valid_core_bitmap);
	cache->conf_meta->core_count++;

	core->conf_meta->valid = true;
	core->added = true;
	core->opened = true;

	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_default);
	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, (int)cfg->seq_cutoff_threshold);
	env_atomic_set(&core->conf_meta->seq_cutoff_promo_count,
	               (int)cfg->seq_cutoff_promotion_count);
	env_atomic_set(&core->conf_meta->seq_cutoff_promote_on_threshold,
	               cfg->seq_cutoff_promote_on_threshold ? 1 : 0);

	if (zuq_volume_is_atomic(&cache->device->volume)) {
		seq_no = _zuq_mngt_get_core_seq_no(cache);
		if (seq_no == ZUQ_SEQ_NO_INVALID)
			ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_TOO_MANY_CORES);
	}
	core->conf_meta->seq_no = seq_no;

	zuq_metadata_flush_superblock(cache, _zuq_mngt_cache_add_core_flush_sb_complete, context);
}

void zuq_mngt_cache_add_core_init_front_volume(zuq_pipeline_t pipeline, void *priv,
                                               zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	int result;

	(void)arg;
	result = zuq_mngt_core_init_front_volume(context->core);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	ZUQ_PL_NEXT_RET(pipeline);
}

const struct zuq_pipeline_properties zuq_mngt_cache_add_core_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_add_core_context),
        .finish = zuq_mngt_cache_add_core_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_mngt_cache_add_core_prepare),
                        ZUQ_PL_STEP(zuq_mngt_cache_add_core_insert),
                        ZUQ_PL_STEP(zuq_mngt_cache_add_core_init_front_volume),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

} // namespace

int zuq_mngt_core_set_user_metadata(zuq_core_t core, void *data, size_t size)
{
	ENV_BUG_ON(!core);
	ENV_BUG_ON(!data);

	if (zuq_cache_is_standby(zuq_core_get_cache(core)))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (size > ZUQ_CORE_USER_DATA_SIZE)
		return -EINVAL;

	return env_memcpy(core->conf_meta->user_data, ZUQ_CORE_USER_DATA_SIZE, data, size);
}

int zuq_mngt_core_init_front_volume(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);
	zuq_volume_type_t type =
	        zuq_ctx_get_volume_type_internal(cache->owner, ZUQ_VOLUME_TYPE_CORE);
	/* The front volume is named by the core's address. */
	struct zuq_volume_uuid uuid = {.size = sizeof(core), .data = core};
	int result;

	if (!type)
		return -ZUQ_ERR_INVAL;

	result = zuq_volume_init(&core->front_volume, type, &uuid, false);
	if (result)
		return result;
	core->front_volume.cache = cache;

	result = zuq_volume_open(&core->front_volume, NULL);
	if (result) {
		zuq_volume_deinit(&core->front_volume);
		return result;
	}

	return 0;
}

void zuq_mngt_cache_add_core(zuq_cache_t cache, struct zuq_mngt_core_config *cfg,
                             zuq_mngt_cache_add_core_end_t cmpl, void *priv)
{
	struct zuq_cache_add_core_context *context;
	zuq_pipeline_t pipeline;
	void *data;
	int result;

	ENV_BUG_ON(!cache);

	if (zuq_cache_is_standby(cache)) {
		cmpl(cache, NULL, priv, -ZUQ_ERR_CACHE_STANDBY);
		return;
	}

	/* Without a device there is no superblock to record the core in. */
	if (!cache->mngt_queue || !cfg->name[0] || !zuq_cache_is_device_attached(cache)) {
		cmpl(cache, NULL, priv, -ZUQ_ERR_INVAL);
		return;
	}

	/* Reopening a core known from loaded metadata comes with load. */
	if (cfg->try_add) {
		cmpl(cache, NULL, priv, -ZUQ_ERR_NOT_SUPP);
		return;
	}

	if (zuq_pipeline_create(&pipeline, cache, &zuq_mngt_cache_add_core_pipeline_properties)) {
		cmpl(cache, NULL, priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_cache_add_core_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->pipeline = pipeline;
	context->cache = cache;
	context->cfg = *cfg;

	data = env_vmalloc(cfg->uuid.size ? cfg->uuid.size : 1);
	if (!data) {
		zuq_pipeline_destroy(pipeline);
		cmpl(cache, NULL, priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	result = env_memcpy(data, cfg->uuid.size, cfg->uuid.data, cfg->uuid.size);
	if (result) {
		env_vfree(data);
		zuq_pipeline_destroy(pipeline);
		cmpl(cache, NULL, priv, result);
		return;
	}

	context->cfg.uuid.data = data;
	zuq_pipeline_next(pipeline);
}
