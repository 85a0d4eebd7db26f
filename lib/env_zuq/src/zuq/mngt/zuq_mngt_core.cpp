/* Cores of a running cache: adding one or reopening an inactive one, its
 * id and sequence number, its name, uuid and user data in the stored
 * configuration, its front volume, and removing or detaching it. */
#include "mngt/zuq_mngt_core_priv.h"

#include <errno.h>

#include <algorithm>
#include <bit>

#include "cleaning/cleaning_ops.h"
#include "mngt/zuq_mngt_cache_priv.h"
#include "metadata/metadata.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_stats.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"
#include "zuq_volume_priv.h"

// Advances the counter in the superblock and returns the new value: with curr_core_seq_no at 4 the
// call stores and returns 5. At ZUQ_SEQ_NO_MAX the counter stays put and ZUQ_SEQ_NO_INVALID comes
// back, so numbers do not wrap round and repeat. The change is in memory only; the caller has to
// flush the superblock. An add that fails later does not give its number back.
zuq_seq_no_t _zuq_mngt_get_core_seq_no(zuq_cache_t cache)
{
	struct zuq_superblock_config *sb = cache->conf_meta;

	if (sb->curr_core_seq_no == ZUQ_SEQ_NO_MAX)
		return ZUQ_SEQ_NO_INVALID;

	return ++sb->curr_core_seq_no;
}

namespace
{

/* Words of the core bitmap that hold ids: the last one holds none. */
constexpr unsigned core_bitmap_words = ZUQ_CORE_MAX / 64;

// Private area of both the add and the try-add pipeline, which share one finish. The flags record
// which steps have succeeded, so that the error path undoes those and no others. No code here
// clears core or the flags, so the area has to come zeroed from zuq_pipeline_create.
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
		/* try-add opened the inactive core's volume */
		uint32_t try_add_opened : 1;
	} flags;
};

/* Consecutive one bits from bit 0. */
unsigned _ffz(uint64_t word)
{
	// A full word gives 64, which is no bit of that word, so the caller skips full words first.
	// Example: binary 0111 gives 3, the index of the lowest zero bit.
	return (unsigned)std::countr_one(word);
}

// Scans for the lowest clear bit, treating bit 0 as taken during the scan. Examples: an empty
// bitmap gives 1; with ids 1 and 2 in use, word 0 is 0x6, is read as 0x7 and gives 3; with word 0
// full and word 1 equal to 0x3 the result is 64 + 2 = 66.
zuq_core_id_t _zuq_mngt_find_first_free_core(const uint64_t *bitmap)
{
	// Remembered here because the loop sets bit 0 in its own copy of the word; the bitmap itself
	// is not changed.
	bool zero_free = !(bitmap[0] & 1);

	/* Id 0 is handed out last. */
	for (unsigned i = 0; i < core_bitmap_words; i++) {
		uint64_t word = i == 0 ? bitmap[0] | 1 : bitmap[i];

		if (word == ~0ull)
			continue;

		return (zuq_core_id_t)std::min<unsigned>(i * 64 + _ffz(word), ZUQ_CORE_MAX);
	}

	// Every id from 1 up is taken, so id 0 is the last one left to give.
	return zero_free ? 0 : ZUQ_CORE_ID_INVALID;
}

// Picks a slot without reserving it: the bitmap bit is set later, by the insert step. Two adds on
// one cache must therefore not overlap, or both could pick the same slot. A full bitmap shows up
// as a NULL slot for ZUQ_CORE_ID_INVALID.
int zuq_mngt_find_free_core(zuq_cache_t cache, zuq_core_t *core)
{
	zuq_core_id_t id = _zuq_mngt_find_first_free_core(cache->conf_meta->valid_core_bitmap);
	zuq_core_t slot = zuq_cache_get_core(cache, id);

	if (!slot)
		return -ZUQ_ERR_TOO_MANY_CORES;

	*core = slot;
	return 0;
}

// Copies a uuid into its fixed-size record. The NULL and length checks come before any write, so a
// uuid refused by them leaves the record untouched. The size is stored last, after the bytes and
// the padding.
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

	// The record may still hold a longer uuid from an earlier core of this slot, since removal
	// leaves it in place. Zeroing the tail keeps those old bytes out of the stored configuration.
	// A uuid that fills the record has no tail to clear.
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

	// The caller gets the address of the record's own bytes, not a copy, so what it sees changes
	// with the next uuid stored for this core.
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

		// Two empty uuids match without a look at the bytes, so uuid is not read when size is 0.
		// As a result, an add with an empty uuid is refused if a valid core already has an empty
		// one.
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

	// Cleared first, because the slot may hold the longer name of a removed core: storing "ab"
	// over "core1" must not leave "abre1".
	ENV_BUG_ON(env_memset(dst, ZUQ_CORE_NAME_SIZE, 0));
	return env_memcpy(dst, ZUQ_CORE_NAME_SIZE, name, len);
}

// Undoes a failed add by its flags, or a failed try-add by try_add_opened. The two sets do not
// mix: the add steps do not set try_add_opened, and the try-add steps set nothing else.
void _zuq_mngt_cache_add_core_handle_error(struct zuq_cache_add_core_context *context)
{
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	zuq_core_id_t core_id;

	// The prepare step refused the request before it settled on a core, so nothing has been
	// changed.
	if (!core)
		return;

	core_id = (zuq_core_id_t)(core - cache->core);

	// This flag also stands for the bitmap bit, the core count and the valid, added and opened
	// marks: the insert step sets them all right after the allocation, with no failure possible in
	// between.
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

	/* A try-add that failed after opening leaves the core inactive, as
	 * it found it. */
	if (context->flags.try_add_opened) {
		// Mirrors the try-add insert step: the volume closes, the core counts as inactive again,
		// and the cache is incomplete again even if this was its last inactive core.
		zuq_volume_close(&core->volume);
		core->opened = false;
		cache->zuq_core_inactive_count++;
		env_bit_set(zuq_cache_state_incomplete, &cache->cache_state);
	}
}

// Common end of add and try-add. The rollback runs before the callback, so the caller already sees
// the cache as it is after the failure.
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

	// On an error the core is NULL if none had been settled on, otherwise the slot that was just
	// rolled back. The callback has to look at the error before it uses the core.
	context->cmpl(cache, context->core, context->priv, error);

	// The copy made by zuq_mngt_cache_add_core. It is freed before the pipeline goes, because the
	// pointer lives in the pipeline's private area. The core's volume names the bytes of the
	// metadata record, not these.
	env_vfree(context->cfg.uuid.data);
	zuq_pipeline_destroy(pipeline);
}

// Refuses a name or uuid that a core already has, then picks a slot. Both lookups return 0 when
// they find a match, hence the negation. The local core is only scratch until a free slot is
// found; setting context->core earlier would make the error path treat an existing core as the one
// being added.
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

// Any write error is reported as -ZUQ_ERR_WRITE_CACHE. The finish then takes the core out of the
// configuration in memory again.
void _zuq_mngt_cache_add_core_flush_sb_complete(void *priv, int error)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_WRITE_CACHE);

	ZUQ_PL_NEXT_RET(context->pipeline);
}

// Builds the core in its slot: name and uuid, backing volume, user data, cleaning policy,
// sequential cutoff, counters, and finally the valid marks. Each flag is set directly after its
// step succeeds, so a new step that takes a resource needs its own flag and its own undo in the
// error handler. The superblock is flushed last, when the record is complete.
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
		// User data larger than ZUQ_CORE_USER_DATA_SIZE fails the whole add with -EINVAL instead
		// of being cut short.
		result = zuq_mngt_core_set_user_metadata(core, cfg->user_metadata.data,
		                                         cfg->user_metadata.size);
		if (result)
			ZUQ_PL_FINISH_RET(pipeline, result);
	}

	result = zuq_volume_open(&core->volume, NULL);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);
	context->flags.volume_opened = 1;

	// The length can only be judged once the volume is open. When it is zero, the finish closes
	// and deinitialises the volume through the two flags already set.
	length = zuq_volume_get_length(&core->volume);
	if (!length) {
		zuq_cache_log(cache, log_err, "Core %.32s is zero size\n", cfg->name);
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_NOT_AVAIL);
	}

	// Kept in the stored configuration so that a later try-add can tell whether the volume still
	// has the same size.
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

	// The slot may have served another core before, so the counts of cached and dirty lines start
	// from zero, for the core as a whole and for each partition.
	env_atomic_set(&runtime->cached_clines, 0);
	env_atomic_set(&runtime->dirty_clines, 0);
	env_atomic64_set(&runtime->dirty_since, 0);
	for (auto &part : runtime->part_counters) {
		env_atomic_set(&part.cached_clines, 0);
		env_atomic_set(&part.dirty_clines, 0);
	}

	// Bitmap bit, count and valid mark describe the same fact and have to change together; the
	// error handler reverts them together too.
	env_bit_set(core_id, cache->conf_meta->valid_core_bitmap);
	cache->conf_meta->core_count++;

	core->conf_meta->valid = true;
	core->added = true;
	core->opened = true;

	// The configuration supplies the threshold and the promotion settings, while the policy itself
	// starts at the default.
	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_default);
	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, (int)cfg->seq_cutoff_threshold);
	env_atomic_set(&core->conf_meta->seq_cutoff_promo_count,
	               (int)cfg->seq_cutoff_promotion_count);
	env_atomic_set(&core->conf_meta->seq_cutoff_promote_on_threshold,
	               cfg->seq_cutoff_promote_on_threshold ? 1 : 0);

	// Only a cache on an atomic volume numbers its cores; on others the record gets
	// ZUQ_SEQ_NO_INVALID. Since the counter only rises, a core that reuses a slot gets another
	// number than the core before it. An exhausted counter fails the add even when slots are free.
	if (zuq_volume_is_atomic(&cache->device->volume)) {
		seq_no = _zuq_mngt_get_core_seq_no(cache);
		if (seq_no == ZUQ_SEQ_NO_INVALID)
			ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_TOO_MANY_CORES);
	}
	core->conf_meta->seq_no = seq_no;

	// The pipeline resumes from the completion. The front volume is opened by the next step, so no
	// host request comes in through it before the core's record has been written.
	zuq_metadata_flush_superblock(cache, _zuq_mngt_cache_add_core_flush_sb_complete, context);
}

void zuq_mngt_cache_add_core_init_front_volume(zuq_pipeline_t pipeline, void *priv,
                                               zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	int result;

	(void)arg;
	/* An inactive core brought back by a load has its front volume. */
	if (context->core->front_volume.opened)
		ZUQ_PL_NEXT_RET(pipeline);

	// On failure the call leaves no half-made front volume behind, so no flag is needed for it.
	result = zuq_mngt_core_init_front_volume(context->core);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	ZUQ_PL_NEXT_RET(pipeline);
}

/* ---- try-add: an inactive core of the stored configuration opens again ---- */

/* Whether the uuid is the core's, in size and bytes. */
bool _zuq_mngt_core_uuid_is(zuq_core_t core, const struct zuq_volume_uuid *uuid)
{
	const struct zuq_volume_uuid *own = &core->volume.uuid;

	// Sizes are compared first, so memcmp never reads past the shorter uuid, and two empty uuids
	// are equal without either pointer being read.
	return own->size == uuid->size &&
	       (!uuid->size || !memcmp(own->data, uuid->data, uuid->size));
}

// Finds the core by name, then checks that it is inactive and that volume type and uuid agree with
// the request. Nothing is changed here, and context->core is set only after all checks have
// passed, so a refusal leaves the error path nothing to undo.
void zuq_mngt_cache_try_add_core_prepare(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	struct zuq_mngt_core_config *cfg = &context->cfg;
	zuq_cache_t cache = context->cache;
	zuq_core_t core;
	int result;

	(void)arg;
	result = zuq_core_get_by_name(cache, cfg->name, ZUQ_CORE_NAME_SIZE, &core);
	if (result) {
		zuq_cache_log(cache, log_err, "Core with given uuid not found in cache metadata\n");
		ZUQ_PL_FINISH_RET(pipeline, result);
	}

	if (core->opened) {
		zuq_cache_log(cache, log_err, "Core already opened\n");
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_UUID_EXISTS);
	}

	// has_volume is tested first because the volume's type means nothing in a slot whose volume
	// was not initialised.
	if (!core->has_volume ||
	    zuq_ctx_get_volume_type_id(cache->owner, core->volume.type) != cfg->volume_type) {
		zuq_cache_log(cache, log_err, "Core with given uuid not found in cache metadata\n");
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL_VOLUME_TYPE);
	}

	if (!_zuq_mngt_core_uuid_is(core, &cfg->uuid)) {
		zuq_cache_log(cache, log_err, "Core with given uuid not found in cache metadata\n");
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL);
	}

	context->core = core;
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_mngt_cache_try_add_core_insert(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_cache_add_core_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	int result;

	(void)arg;
	zuq_core_log(core, log_debug, "Inserting core\n");

	result = zuq_volume_open(&core->volume, NULL);
	if (result)
		ZUQ_PL_FINISH_RET(pipeline, result);

	// The configuration and the cached lines belong to a volume of the recorded length, so a
	// volume that grew or shrank while the core was inactive is refused.
	if (zuq_volume_get_length(&core->volume) != core->conf_meta->length) {
		zuq_cache_log(cache, log_err,
		              "Size of core volume doesn't match with the size stored in cache "
		              "metadata!\n");
		// Closed by hand because try_add_opened is not set yet, and the finish would leave the
		// volume open.
		zuq_volume_close(&core->volume);
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_SIZE_MISMATCH);
	}

	core->opened = true;
	context->flags.try_add_opened = 1;
	// The cache stays incomplete while any core is inactive: going from 2 to 1 keeps the bit,
	// going from 1 to 0 clears it.
	if (--cache->zuq_core_inactive_count == 0)
		env_bit_clear(zuq_cache_state_incomplete, &cache->cache_state);

	ZUQ_PL_NEXT_RET(pipeline);
}

// Uses the add's finish, so its steps have to use the add's context type as well.
const struct zuq_pipeline_properties zuq_mngt_cache_try_add_core_pipeline_properties = {
        .priv_size = sizeof(struct zuq_cache_add_core_context),
        .finish = zuq_mngt_cache_add_core_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_mngt_cache_try_add_core_prepare),
                        ZUQ_PL_STEP(zuq_mngt_cache_try_add_core_insert),
                        ZUQ_PL_STEP(zuq_mngt_cache_add_core_init_front_volume),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* ---- remove and detach ---- */

/* The context of a removal and of a detach. */
struct zuq_mngt_cache_remove_core_context {
	zuq_mngt_cache_remove_core_end_t cmpl;
	void *priv;
	zuq_pipeline_t pipeline;
	zuq_cache_t cache;
	zuq_core_t core;
	const char *core_name; /* the record's, which keeps it after removal */
	// Storage for the cleaner's wait. It sits in the pipeline's private area, so it outlives the
	// step that registers it.
	struct zuq_cleaner_wait_context cleaner_wait;
	struct {
		// Each frozen flag stands for one freeze that the finish has to lift, whether the
		// operation succeeded or not.
		uint32_t cleaning_frozen : 1;
		uint32_t dirty_frozen : 1;
		uint32_t front_closed : 1;
	} flags;
};

void _zuq_mngt_cache_remove_core_wait_cleaning_complete(void *priv)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;

	zuq_pipeline_next(context->pipeline);
}

/* Shared by removal and detach. */
void zuq_mngt_cache_remove_core_wait_cleaning(zuq_pipeline_t pipeline, void *priv,
                                              zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	// With no cache device attached there are no lines being cleaned, so there is nothing to wait
	// for.
	if (!zuq_cache_is_device_attached(cache))
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_cleaner_refcnt_freeze(cache);
	// Set before the callback is registered: from then on the pipeline may move on at any moment,
	// even as far as its finish, which reads this flag.
	context->flags.cleaning_frozen = 1;
	zuq_cleaner_refcnt_register_zero_cb(cache, &context->cleaner_wait,
	                                    _zuq_mngt_cache_remove_core_wait_cleaning_complete,
	                                    context);
}

// An error here ends the removal before any line or record has been touched. The core stays in the
// cache, and the finish lets writes leave dirty lines again.
void _zuq_mngt_cache_remove_core_flush_complete(zuq_core_t core, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;

	(void)core;
	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, error);

	ZUQ_PL_NEXT_RET(context->pipeline);
}

/* An open core's dirty data goes to the core before its lines go. Writes
 * that would leave lines dirty are served write-through from the entry on,
 * so none is dirty after the flush. */
void _zuq_mngt_cache_remove_core_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;

	(void)arg;
	// The flag is set only for an open core of a cache with a device, so it also tells whether a
	// flush is possible. An inactive core has its volume closed and nowhere to write to.
	if (!context->flags.dirty_frozen)
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_mngt_core_flush(context->core, _zuq_mngt_cache_remove_core_flush_complete, context);
}

// Runs only after dirty lines of an inactive core were dropped. The removal goes on once their
// absence has been written to the cache device.
void zuq_mngt_cache_remove_core_flush_collision_complete(void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;

	if (error) {
		/* The core stays; its lines are gone, only clean copies were
		 * lost. */
		if (context->flags.front_closed &&
		    !zuq_volume_open(&context->core->front_volume, NULL))
			context->flags.front_closed = 0;
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_CORE_NOT_REMOVED);
	}

	ZUQ_PL_NEXT_RET(context->pipeline);
}

// Drops the core's lines from the metadata. With 3 dirty lines left, an open core is refused with
// -ZUQ_ERR_DIRTY_EXISTS and keeps its mapping, while an inactive one loses them: a warning gives
// the number, and the collision metadata is flushed before the pipeline continues.
void _zuq_mngt_cache_remove_core_mapping(zuq_pipeline_t pipeline, void *priv,
                                         zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;
	uint32_t dirty;

	(void)arg;
	if (!zuq_cache_is_device_attached(cache))
		ZUQ_PL_NEXT_RET(pipeline);

	/* Removing the lines clears the count: read it first. The flush left
	 * an open core clean. */
	dirty = (uint32_t)env_atomic_read(&core->runtime_meta->dirty_clines);
	if (dirty && core->opened)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_DIRTY_EXISTS);

	/* No request of the core may map a line behind the walk. */
	if (core->front_volume.opened) {
		zuq_volume_close(&core->front_volume);
		context->flags.front_closed = 1;
	}

	cache_mngt_core_deinit_attached_meta(core);

	// Dropping clean lines loses no data, as the core holds the same contents, so the extra
	// metadata write is skipped.
	if (!dirty)
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_core_log(core, log_warn, "Dirty data of the inactive core dropped: %u cache lines\n",
	             dirty);
	/* Else a crash would bring the dropped lines back. */
	zuq_metadata_flush_collision(cache, zuq_mngt_cache_remove_core_flush_collision_complete,
	                             context);
}

// By this point the core is gone from the running cache and is not put back. The error tells the
// caller that the stored configuration may still list it.
void zuq_mngt_cache_remove_core_flush_superblock_complete(void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;

	if (error)
		ZUQ_PL_FINISH_RET(context->pipeline, -ZUQ_ERR_WRITE_CACHE);

	ZUQ_PL_NEXT_RET(context->pipeline);
}

// Takes the core out of the cleaning policy, the configuration and the cache, then closes its
// volumes. The flush comes after the record has been marked invalid, since it writes the
// superblock as it stands in memory.
void _zuq_mngt_cache_remove_core(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;

	(void)arg;
	zuq_core_log(core, log_debug, "Removing core\n");

	if (zuq_cache_is_device_attached(cache))
		cache_mngt_core_remove_from_cleaning_pol(core);
	cache_mngt_core_remove_from_meta(core);
	cache_mngt_core_remove_from_cache(core);
	cache_mngt_core_deinit(core);

	/* Without a device the configuration lives in memory only. */
	if (!zuq_cache_is_device_attached(cache))
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_metadata_flush_superblock(cache, zuq_mngt_cache_remove_core_flush_superblock_complete,
	                              context);
}

void zuq_mngt_cache_remove_core_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;
	zuq_cache_t cache = context->cache;

	// Logged through the cache and the saved name, because after a successful removal the core is
	// no longer part of the cache.
	if (error)
		zuq_cache_log(cache, log_err, "Removing core %.32s failed\n", context->core_name);
	else
		zuq_cache_log(cache, log_info, "Core %.32s successfully removed\n",
		              context->core_name);

	// Both freezes are lifted before the callback, so the caller gets back a cache whose cleaner
	// runs and whose writes may leave dirty lines again.
	if (context->flags.cleaning_frozen)
		zuq_cleaner_refcnt_unfreeze(cache);
	if (context->flags.dirty_frozen)
		zuq_refcnt_split_unfreeze(&cache->refcnt.dirty);

	context->cmpl(context->priv, error);
	zuq_pipeline_destroy(pipeline);
}

// The order matters: the flush makes an open core clean, the cleaner is then drained so that no
// cleaning in flight works on a line being dropped, and only after that do the lines and finally
// the core itself go.
const struct zuq_pipeline_properties zuq_mngt_cache_remove_core_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_remove_core_context),
        .finish = zuq_mngt_cache_remove_core_finish,
        .steps =
                {
                        ZUQ_PL_STEP(_zuq_mngt_cache_remove_core_flush),
                        ZUQ_PL_STEP(zuq_mngt_cache_remove_core_wait_cleaning),
                        ZUQ_PL_STEP(_zuq_mngt_cache_remove_core_mapping),
                        ZUQ_PL_STEP(_zuq_mngt_cache_remove_core),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

// Turns an open core into an inactive one. Its lines, dirty ones included, stay in the cache and
// its record stays valid, so a try-add can bring it back.
void _zuq_mngt_cache_detach_core(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;
	zuq_cache_t cache = context->cache;
	zuq_core_t core = context->core;

	(void)arg;
	zuq_core_log(core, log_debug, "Detaching core\n");

	if (!core->opened)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_CORE_IN_INACTIVE_STATE);

	/* Waits for the core's host I/O in flight. */
	zuq_volume_close(&core->front_volume);
	// Deinitialised as well as closed, so that the front volume step of a later try-add builds it
	// anew.
	zuq_volume_deinit(&core->front_volume);
	/* It stays initialised, with its uuid, for a try-add. */
	zuq_volume_close(&core->volume);
	core->opened = false;
	cache->zuq_core_inactive_count++;
	env_bit_set(zuq_cache_state_incomplete, &cache->cache_state);

	ZUQ_PL_NEXT_RET(pipeline);
}

// Has no dirty freeze to lift, unlike the removal's finish, because a detach is started without
// one.
void zuq_mngt_cache_detach_core_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_mngt_cache_remove_core_context *)priv;
	zuq_cache_t cache = context->cache;

	if (error)
		zuq_cache_log(cache, log_err, "Detaching core %.32s failed\n", context->core_name);
	else
		zuq_cache_log(cache, log_info, "Core %.32s successfully detached\n",
		              context->core_name);

	if (context->flags.cleaning_frozen)
		zuq_cleaner_refcnt_unfreeze(cache);

	context->cmpl(context->priv, error);
	zuq_pipeline_destroy(pipeline);
}

// The cleaner is drained first because cleaning writes to the core's volume, which the second step
// closes.
const struct zuq_pipeline_properties zuq_mngt_cache_detach_core_pipeline_properties = {
        .priv_size = sizeof(struct zuq_mngt_cache_remove_core_context),
        .finish = zuq_mngt_cache_detach_core_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_mngt_cache_remove_core_wait_cleaning),
                        ZUQ_PL_STEP(_zuq_mngt_cache_detach_core),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

/* Refusals before a removal or detach starts; 0 when it may. */
int _zuq_mngt_cache_remove_core_check(zuq_core_t core)
{
	zuq_cache_t cache = zuq_core_get_cache(core);

	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;
	if (!cache->mngt_queue)
		return -ZUQ_ERR_INVAL;
	if (!core->added)
		return -ZUQ_ERR_CORE_NOT_EXIST;
	return 0;
}

// Common start of removal and detach. Every refusal is reported through cmpl, which may therefore
// run before this function returns; callers must not hold anything the callback needs.
void _zuq_mngt_cache_remove_core_start(zuq_core_t core,
                                       const struct zuq_pipeline_properties *properties,
                                       zuq_mngt_cache_remove_core_end_t cmpl, void *priv,
                                       bool freeze_dirty)
{
	struct zuq_mngt_cache_remove_core_context *context;
	zuq_cache_t cache = zuq_core_get_cache(core);
	zuq_pipeline_t pipeline;
	int result;

	result = _zuq_mngt_cache_remove_core_check(core);
	if (result) {
		cmpl(priv, result);
		return;
	}

	if (zuq_pipeline_create(&pipeline, cache, properties)) {
		cmpl(priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_mngt_cache_remove_core_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->pipeline = pipeline;
	context->cache = cache;
	context->core = core;
	context->core_name = core->conf_meta->name;

	// Frozen before the first step, or new writes could keep making lines dirty behind the flush.
	// A detach passes false, as its dirty lines stay in the cache. An inactive core is left out
	// because it cannot be flushed.
	if (freeze_dirty && core->opened && zuq_cache_is_device_attached(cache)) {
		zuq_refcnt_split_freeze(&cache->refcnt.dirty);
		context->flags.dirty_frozen = 1;
	}

	zuq_pipeline_next(pipeline);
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

// Changes the record in memory and does not write it to the device. Data shorter than the area
// replaces only its first size bytes; the rest keeps its earlier contents. Larger data is refused
// with -EINVAL, not truncated.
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

// Copies exactly size bytes from the start of the area. The length last stored is not recorded, so
// the caller has to know how many of the bytes are meaningful.
int zuq_mngt_core_get_user_metadata(zuq_core_t core, void *data, size_t size)
{
	ENV_BUG_ON(!core);
	ENV_BUG_ON(!data);

	if (zuq_cache_is_standby(zuq_core_get_cache(core)))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (size > ZUQ_CORE_USER_DATA_SIZE)
		return -EINVAL;

	return env_memcpy(data, size, core->conf_meta->user_data, size);
}

int zuq_mngt_core_set_uuid(zuq_core_t core, const struct zuq_volume_uuid *uuid)
{
	struct zuq_volume_uuid stored;
	zuq_core_t other;
	zuq_cache_t cache;
	int result;

	ENV_BUG_ON(!core);
	ENV_BUG_ON(!uuid);
	ENV_BUG_ON(!uuid->data);

	cache = zuq_core_get_cache(core);
	if (zuq_cache_is_standby(cache))
		return -ZUQ_ERR_CACHE_STANDBY;

	if (!core->added)
		return -ZUQ_ERR_CORE_NOT_EXIST;

	// An empty uuid is not stored, and the answer is a positive 1: a caller testing for negative
	// values takes it as no error, one testing for nonzero does not.
	if (!uuid->size)
		return 1;

	// Has to come before the search for duplicates, which would otherwise find this very core and
	// report its own uuid as taken.
	if (_zuq_mngt_core_uuid_is(core, uuid))
		return 0;

	/* Two cores of one uuid could not be told apart by a try-add or a
	 * load. */
	if (!zuq_core_get_by_uuid(cache, uuid->data, uuid->size, &other))
		return -ZUQ_ERR_CORE_UUID_EXISTS;

	// A uuid longer than the record gives -ENOBUFS, and the volume then keeps its current one.
	result = zuq_mngt_core_set_uuid_metadata(core, uuid, &stored);
	if (result)
		return result;

	/* The volume names the stored bytes, never the caller's. */
	zuq_volume_set_uuid(&core->volume, &stored);
	return 0;
}

void zuq_mngt_core_clear_uuid_metadata(zuq_core_t core)
{
	/* The record keeps the uuid last stored: a slot is free by its valid
	 * bit and bitmap bit alone. */
	(void)core;
}

void zuq_mngt_cache_remove_core(zuq_core_t core, zuq_mngt_cache_remove_core_end_t cmpl, void *priv)
{
	ENV_BUG_ON(!core);
	_zuq_mngt_cache_remove_core_start(core, &zuq_mngt_cache_remove_core_pipeline_properties,
	                                  cmpl, priv, true);
}

void zuq_mngt_cache_detach_core(zuq_core_t core, zuq_mngt_cache_detach_core_end_t cmpl, void *priv)
{
	ENV_BUG_ON(!core);
	_zuq_mngt_cache_remove_core_start(core, &zuq_mngt_cache_detach_core_pipeline_properties,
	                                  cmpl, priv, false);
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

	// If the open fails, the volume is deinitialised again, so callers have nothing to clean up
	// after an error.
	result = zuq_volume_open(&core->front_volume, NULL);
	if (result) {
		zuq_volume_deinit(&core->front_volume);
		return result;
	}

	return 0;
}

// Checks the request, copies it into a pipeline and starts the add or the try-add. All results go
// through cmpl, with a NULL core for the refusals made here.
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

	/* Without a device there is no superblock to record a new core in; a
	 * try-add writes nothing. */
	if (!cache->mngt_queue || !cfg->name[0] ||
	    (!cfg->try_add && !zuq_cache_is_device_attached(cache))) {
		cmpl(cache, NULL, priv, -ZUQ_ERR_INVAL);
		return;
	}

	if (zuq_pipeline_create(&pipeline, cache,
	                        cfg->try_add ? &zuq_mngt_cache_try_add_core_pipeline_properties
	                                     : &zuq_mngt_cache_add_core_pipeline_properties)) {
		cmpl(cache, NULL, priv, -ZUQ_ERR_NO_MEM);
		return;
	}

	context = (struct zuq_cache_add_core_context *)zuq_pipeline_get_priv(pipeline);
	context->cmpl = cmpl;
	context->priv = priv;
	context->pipeline = pipeline;
	context->cache = cache;
	// A shallow copy: the uuid bytes are duplicated below, but user_metadata.data still names the
	// caller's buffer, which has to stay valid until the insert step has read it.
	context->cfg = *cfg;

	// An empty uuid still gets one byte, so that a NULL result can only mean lack of memory and
	// the later check for NULL uuid data does not refuse it.
	data = env_vmalloc(cfg->uuid.size ? cfg->uuid.size : 1);
	if (!data) {
		// Destroyed directly and not through the finish, which would free cfg.uuid.data while it
		// still points at the caller's bytes.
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

	// From here on the finish owns the buffer and frees it on success and on failure alike.
	context->cfg.uuid.data = data;
	zuq_pipeline_next(pipeline);
}
