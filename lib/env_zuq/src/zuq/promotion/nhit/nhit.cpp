/*
 * Decides whether a request may enter the cache by counting how often its core lines were seen.
 * Setup writes the default thresholds into the policy's configuration block, init builds the hash
 * of sightings behind the policy's context, and deinit frees both hash and context, so purge and
 * the promotion check need a successful init first. Below the trigger occupancy a request passes
 * uncounted; above it every line is looked up and either counted or newly recorded. The thresholds
 * are read from the block in place, so a changed parameter applies from the next request.
 */
#include "promotion/nhit/nhit.h"

#include <bit>
#include <stddef.h>

#include "engine/engine_common.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_superblock.h"
#include "promotion/nhit/nhit_hash.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_lru.h"
#include "zuq_request.h"

static_assert(std::endian::native == std::endian::little, "the block is stored as it lies");
// The block is accessed through a cast pointer, so these offsets are its stored layout; a moved
// field would misread a block written earlier.
static_assert(offsetof(struct nhit_promotion_policy_config, insertion_threshold) == 0);
static_assert(offsetof(struct nhit_promotion_policy_config, trigger_threshold) == 4);
static_assert(sizeof(struct nhit_promotion_policy_config) <= PROMOTION_POLICY_CONFIG_BYTES);

namespace
{

struct nhit_promotion_policy_config *_nhit_config(zuq_cache_t cache)
{
	// Points into the cache's own metadata and copies nothing: what setup and nhit_set_param write
	// here is what the promotion check reads.
	return reinterpret_cast<struct nhit_promotion_policy_config *>(
	        cache->conf_meta->promotion[zuq_promotion_nhit]);
}

/* A line of a request may enter once seen often enough. */
bool core_line_should_promote(zuq_promotion_policy_t policy, zuq_core_id_t core_id,
                              uint64_t core_lba)
{
	struct nhit_policy_context *ctx = static_cast<struct nhit_policy_context *>(policy->ctx);
	struct nhit_promotion_policy_config *cfg = _nhit_config(policy->owner);
	int32_t counter;

	// With a threshold of 3, the first sighting misses and is recorded with count 1, the second
	// query returns 2 and is refused, the third returns 3 and passes.
	if (nhit_hash_query(ctx->hash_map, core_id, core_lba, &counter))
		return (uint32_t)counter >= cfg->insertion_threshold;

	// A first sighting is refused whatever the threshold. The insertion may also be dropped, and
	// then the next sighting is again a first one.
	nhit_hash_insert(ctx->hash_map, core_id, core_lba);
	return false;
}

} // namespace

void nhit_setup(zuq_cache_t cache)
{
	struct nhit_promotion_policy_config *cfg = _nhit_config(cache);

	cfg->insertion_threshold = ZUQ_NHIT_THRESHOLD_DEFAULT;
	cfg->trigger_threshold = ZUQ_NHIT_TRIGGER_DEFAULT;
}

int nhit_init(zuq_cache_t cache)
{
	// Widened before multiplying so that the product cannot overflow 32 bits; 1000 cache lines
	// give a ring of 2000 slots.
	uint64_t ring = (uint64_t)zuq_metadata_collision_table_entries(cache) * NHIT_MAPPING_RATIO;
	struct nhit_policy_context *ctx;
	uint64_t available, needed;
	int result;

	// Checked before anything is allocated, so this failure has nothing to undo and returns
	// directly with its own message.
	needed = nhit_hash_sizeof(ring) + sizeof(*ctx);
	available = env_get_free_memory();
	if (!(needed < available)) {
		zuq_cache_log(cache, log_err,
		              "Not enough memory to initialize 'nhit' promotion policy! Required "
		              "%lu, available %lu\n",
		              (unsigned long)needed, (unsigned long)available);
		return -ZUQ_ERR_NO_FREE_RAM;
	}

	ctx = static_cast<struct nhit_policy_context *>(env_vmalloc(sizeof(*ctx)));
	if (!ctx) {
		result = -ZUQ_ERR_NO_MEM;
		goto exit;
	}

	result = nhit_hash_init(ring, &ctx->hash_map);
	if (result) {
		// A failed hash init keeps nothing itself, so only the context is left to free.
		env_vfree(ctx);
		goto exit;
	}

	// The policy is touched only after everything has succeeded; on failure its ctx keeps its
	// former value.
	cache->promotion_policy->ctx = ctx;
	cache->promotion_policy->config = _nhit_config(cache);
	return 0;

exit:
	zuq_cache_log(cache, log_err, "Error initializing nhit promotion policy\n");
	return result;
}

void nhit_deinit(zuq_promotion_policy_t policy)
{
	struct nhit_policy_context *ctx = static_cast<struct nhit_policy_context *>(policy->ctx);

	// The hash goes first because its pointer is read from the context. No request may still be
	// using the policy, as nothing here waits for one.
	nhit_hash_deinit(ctx->hash_map);
	env_vfree(ctx);
	policy->ctx = NULL;
}

int nhit_set_param(zuq_cache_t cache, uint8_t param_id, uint32_t param_value)
{
	struct nhit_promotion_policy_config *cfg = _nhit_config(cache);

	switch (param_id) {
	case zuq_nhit_insertion_threshold:
		if (param_value < ZUQ_NHIT_MIN_THRESHOLD || param_value > ZUQ_NHIT_MAX_THRESHOLD) {
			zuq_cache_log(cache, log_err,
			              "Invalid nhit promotion policy insertion threshold!\n");
			return -ZUQ_ERR_INVAL;
		}
		cfg->insertion_threshold = param_value;
		zuq_cache_log(cache, log_info, "Nhit PP insertion threshold value set to %u",
		              param_value);
		return 0;
	case zuq_nhit_trigger_threshold:
		// Zero is accepted and makes counting start with an empty cache.
		if (param_value > ZUQ_NHIT_MAX_TRIGGER) {
			zuq_cache_log(
			        cache, log_err,
			        "Invalid nhit promotion policy insertion trigger threshold!\n");
			return -ZUQ_ERR_INVAL;
		}
		cfg->trigger_threshold = param_value;
		zuq_cache_log(cache, log_info, "Nhit PP trigger threshold value set to %u%%\n",
		              param_value);
		return 0;
	default:
		zuq_cache_log(cache, log_err, "Invalid nhit promotion policy parameter (%u)!\n",
		              param_id);
		return -ZUQ_ERR_INVAL;
	}
}

int nhit_get_param(zuq_cache_t cache, uint8_t param_id, uint32_t *param_value)
{
	struct nhit_promotion_policy_config *cfg = _nhit_config(cache);

	// The pointer is mandatory; for an unknown parameter the value behind it is left unwritten.
	ENV_BUG_ON(!param_value);

	switch (param_id) {
	case zuq_nhit_insertion_threshold:
		*param_value = cfg->insertion_threshold;
		return 0;
	case zuq_nhit_trigger_threshold:
		*param_value = cfg->trigger_threshold;
		return 0;
	default:
		zuq_cache_log(cache, log_err, "Invalid nhit promotion policy parameter (%u)!\n",
		              param_id);
		return -ZUQ_ERR_INVAL;
	}
}

void nhit_req_purge(zuq_promotion_policy_t policy, struct zuq_request *req)
{
	struct nhit_policy_context *ctx = static_cast<struct nhit_policy_context *>(policy->ctx);

	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];

		// The entry stays in the ring with count 0, so its next sighting returns 1, just as a
		// newly recorded line starts at 1. Lines that are not recorded are skipped.
		nhit_hash_set_occurences(ctx->hash_map, entry->core_id, entry->core_line, 0);
	}
}

bool nhit_req_should_promote(zuq_promotion_policy_t policy, struct zuq_request *req)
{
	zuq_cache_t cache = policy->owner;
	struct nhit_promotion_policy_config *cfg = _nhit_config(cache);
	uint32_t lines = zuq_metadata_collision_table_entries(cache);
	uint32_t occupied = lines - zuq_lru_num_free(cache);
	// Rounded up, in 64 bits: 80 % of 1001 lines is (80080 + 99) / 100 = 801, so 800 occupied
	// lines still admit everything and 801 start the counting.
	uint64_t trigger = ((uint64_t)cfg->trigger_threshold * lines + 99) / 100;
	bool result = true;

	/* While the cache fills, everything enters and nothing is counted. */
	if (occupied < trigger)
		return true;

	/* Every line is counted, also once the answer is known. */
	for (uint32_t i = 0; i < req->core_line_count; i++) {
		struct zuq_map_info *entry = &req->map[i];

		if (!core_line_should_promote(policy, entry->core_id, entry->core_line))
			result = false;
	}

	// One refused line refuses the whole request, unless the engine reports a nonzero mapped count
	// for it. That is asked after the loop, so the sightings are counted either way.
	return result || zuq_engine_mapped_count(req);
}
