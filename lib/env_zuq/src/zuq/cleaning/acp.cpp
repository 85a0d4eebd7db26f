/* The ACP cleaning policy. The space of every core is cut into chunks of
 * 100 MiB; each chunk counts its dirty lines and sits in one of 11 buckets
 * by the share of its lines that are dirty. A run takes the first chunk
 * that may be cleaned from the highest non-empty bucket, walks its core
 * lines in order and hands up to flush_max_buffers dirty ones to the
 * cleaner; a walk goes on over as many runs as it needs. A chunk whose
 * cleaning failed is held back for a while. Everything but one bit per line
 * lives in memory and is rebuilt from the line metadata. */
#include "cleaning/acp.h"

#include "cleaning/cleaning_ops.h"
#include "cleaning/cleaning_priv.h"
#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_lock_check.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_cleaner.h"
#include "utils/utils_parallelize.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_def_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_lru.h"
#include "zuq_request.h"

#define ACP_CHUNK_SIZE                  (100ull * 1024 * 1024)
#define ACP_MAX_BUCKETS                 11
#define ACP_BACKOFF_TIME_MS             1000
// In seconds, unlike the idle back-off above, which is in milliseconds.
#define ACP_CHUNK_CLEANING_BACKOFF_TIME 5
#define ZUQ_ACP_RECOVERY_SHARDS_CNT     32

namespace
{

// Upper limits of the buckets in percent of a chunk's lines. The 0 gives chunks without dirty
// lines a bucket of their own, and the 100 gives a fully dirty chunk a place.
constexpr uint16_t ACP_BUCKET_DEFAULTS[ACP_MAX_BUCKETS] = {0,  10, 20, 30, 40, 50,
                                                           60, 70, 80, 90, 100};

// One chunk of a core. It is linked in the list of exactly the bucket named by bucket_id, and
// num_dirty equals the number of its lines whose dirty bit is set in the policy metadata. With 4
// KiB lines a chunk has 25600 lines, which fits the 16-bit count.
struct acp_chunk_info {
	struct list_head list;
	uint64_t chunk_id;
	uint64_t next_cleaning_timestamp; /* ticks; 0: no back-off */
	zuq_core_id_t core_id;
	uint16_t num_dirty;
	uint8_t bucket_id;
};

// Bucket b takes counts above the threshold of b - 1 and up to its own. With 4 KiB lines the
// thresholds are 0, 2560, 5120 and so on, so a chunk with 2561 dirty lines belongs in bucket 2.
struct acp_bucket {
	struct list_head chunk_list;
	uint16_t threshold; /* lines */
};

// The batch of the current run. Its lines stay read-locked from the time they are collected until
// _acp_flush_end. The chunk is kept here as well as in the walk state, because the walk may
// already be over when the flush reports an error.
struct acp_flush_context {
	uint64_t size;
	struct acp_chunk_info *chunk;
	struct flush_data data[ZUQ_ACP_MAX_FLUSH_MAX_BUFFERS];
	int error;
};

// Where the walk stands between runs: iter is the next line within the chunk. The chunk pointer
// may be used only while in_progress is set.
struct acp_state {
	struct acp_chunk_info *chunk;
	uint32_t iter;
	bool in_progress;
};

// chunks_lock guards the bucket lists, the chunk arrays and the dirty counts. The flush and state
// members exist once per cache and are used by the cleaning run outside that lock, so one run must
// end before the next begins.
struct acp_context {
	env_rwsem chunks_lock;
	uint64_t num_chunks[ZUQ_CORE_MAX];
	struct acp_chunk_info *chunk_info[ZUQ_CORE_MAX];
	struct acp_bucket bucket_info[ACP_MAX_BUCKETS];
	uint64_t chunks_total;
	struct acp_flush_context flush;
	struct acp_state state;
	zuq_cache_t cache;
	zuq_cleaner_end_t cmpl;
};

// Each shard counts dirty lines in rows of its own, so the shards need no lock among themselves;
// the finish step adds the rows up.
struct zuq_acp_recovery_context {
	zuq_cache_t cache;
	struct {
		uint16_t *chunk[ZUQ_CORE_MAX];
	} shard[ZUQ_ACP_RECOVERY_SHARDS_CNT];
	zuq_cleaning_recovery_end_t cmpl;
	void *priv;
};

struct acp_context *_acp_get_ctx(zuq_cache_t cache)
{
	return static_cast<struct acp_context *>(cache->cleaner.cleaning_policy_context);
}

struct acp_cleaning_policy_config *_acp_config(zuq_cache_t cache)
{
	return reinterpret_cast<struct acp_cleaning_policy_config *>(
	        cache->conf_meta->cleaning[zuq_cleaning_acp]);
}

struct acp_cleaning_policy_meta *_acp_meta(zuq_cache_t cache, zuq_cache_line_t line)
{
	return &zuq_metadata_get_cleaning_policy(cache, line)->meta.acp;
}

uint64_t _acp_lines_per_chunk(zuq_cache_t cache)
{
	return ACP_CHUNK_SIZE / zuq_line_size(cache);
}

/* Stored lengths are untrusted; a length of 0 has no chunk. */
uint64_t _acp_core_chunks(zuq_cache_t cache, zuq_core_id_t core_id)
{
	uint64_t length = cache->core[core_id].conf_meta->length;

	// Rounds up without adding to the length first, which could overflow. A core of 250 MiB gives
	// 2 + 1 = 3 chunks, the last one partly used.
	return length / ACP_CHUNK_SIZE + !!(length % ACP_CHUNK_SIZE);
}

/* NULL for a line whose core has no chunk there: a line past its core's
 * stored length, or of a core not loaded. */
struct acp_chunk_info *_acp_get_chunk(zuq_cache_t cache, struct acp_context *ctx,
                                      zuq_cache_line_t line)
{
	zuq_core_id_t core_id;
	uint64_t core_line, chunk_id;

	zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
	if (core_id >= ZUQ_CORE_MAX || !ctx->chunk_info[core_id])
		return NULL;
	chunk_id = core_line * zuq_line_size(cache) / ACP_CHUNK_SIZE;
	if (chunk_id >= ctx->num_chunks[core_id])
		return NULL;
	return &ctx->chunk_info[core_id][chunk_id];
}

/* The policy's locks are the innermost of the engine. */
void _acp_lock_wr(struct acp_context *ctx)
{
	zuq_lock_check_wait(zuq_lock_class_policy, &ctx->chunks_lock, 0, 0);
	env_rwsem_down_write(&ctx->chunks_lock);
	zuq_lock_check_acquired(zuq_lock_class_policy, &ctx->chunks_lock, 0, 0, 1);
}

void _acp_unlock_wr(struct acp_context *ctx)
{
	zuq_lock_check_released(zuq_lock_class_policy, &ctx->chunks_lock, 0, 0, 1);
	env_rwsem_up_write(&ctx->chunks_lock);
}

void _acp_lock_rd(struct acp_context *ctx)
{
	zuq_lock_check_wait(zuq_lock_class_policy, &ctx->chunks_lock, 0, 0);
	env_rwsem_down_read(&ctx->chunks_lock);
	zuq_lock_check_acquired(zuq_lock_class_policy, &ctx->chunks_lock, 0, 0, 0);
}

void _acp_unlock_rd(struct acp_context *ctx)
{
	zuq_lock_check_released(zuq_lock_class_policy, &ctx->chunks_lock, 0, 0, 0);
	env_rwsem_up_read(&ctx->chunks_lock);
}

/* A count moves by one and thresholds lie at least 160 lines apart: one
 * step restores the chunk's bucket. Under the chunk lock for writing. */
void _acp_update_bucket(struct acp_context *ctx, struct acp_chunk_info *chunk)
{
	uint8_t b = chunk->bucket_id;

	if (chunk->num_dirty > ctx->bucket_info[b].threshold) {
		// The top threshold is the full number of lines in a chunk, so going above it would mean
		// that the count no longer matches the lines.
		ENV_BUG_ON(b >= ACP_MAX_BUCKETS - 1);
		chunk->bucket_id = b + 1;
		// A chunk that gets dirtier queues behind those already in the bucket, while one that
		// drops a bucket goes to the front and is looked at first when that bucket's turn comes.
		list_move_tail(&chunk->list, &ctx->bucket_info[b + 1].chunk_list);
	} else if (b > 0 && chunk->num_dirty <= ctx->bucket_info[b - 1].threshold) {
		chunk->bucket_id = b - 1;
		list_move(&chunk->list, &ctx->bucket_info[b - 1].chunk_list);
	}
}

/* The lowest bucket that takes num_dirty lines; ACP_MAX_BUCKETS for more
 * lines than a chunk has. */
uint8_t _acp_bucket_of(struct acp_context *ctx, uint64_t num_dirty)
{
	// Searches from the bottom, for recovery, where a count arrives in one piece and the single
	// step of _acp_update_bucket would not be enough.
	uint8_t b = 0;

	while (b < ACP_MAX_BUCKETS && num_dirty > ctx->bucket_info[b].threshold)
		b++;
	return b;
}

// Skips cores without an array, so it also serves to undo a load that stopped halfway.
void _acp_remove_cores(zuq_cache_t cache)
{
	struct acp_context *ctx = _acp_get_ctx(cache);

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (ctx->chunk_info[id])
			cleaning_policy_acp_remove_core(cache, id);
	}
}

int _acp_load_cores(zuq_cache_t cache)
{
	zuq_core_t core;
	zuq_core_id_t core_id;
	int result;

	for_each_core(cache, core, core_id)
	{
		result = cleaning_policy_acp_add_core(cache, core_id);
		if (result) {
			_acp_remove_cores(cache);
			return result;
		}
	}
	return 0;
}

// Frees only the context itself. The chunk arrays must be gone by then, since their pointers are
// lost with it.
void _acp_destroy_ctx(zuq_cache_t cache)
{
	struct acp_context *ctx = _acp_get_ctx(cache);

	env_rwsem_destroy(&ctx->chunks_lock);
	env_vfree(ctx);
	cache->cleaner.cleaning_policy_context = NULL;
}

void _acp_rebuild(zuq_cache_t cache)
{
	zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);

	zuq_metadata_segment_changed(cache, metadata_segment_cleaning);
	for (zuq_cache_line_t line = 0; line < entries; line++) {
		zuq_core_id_t core_id;
		uint64_t core_line;

		if ((line + 1) % 1000000 == 0)
			env_cond_resched();

		zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
		if (core_id == ZUQ_CORE_MAX)
			continue;

		// The bit is cleared first because a line is counted only when its bit goes from 0 to 1. A
		// bit left set from before would keep a dirty line out of its chunk's count.
		_acp_meta(cache, line)->dirty = 0;
		if (metadata_test_dirty(cache, line))
			cleaning_policy_acp_set_hot_cache_line(cache, line);
	}

	zuq_cache_log(cache, log_info, "Finished rebuilding ACP metadata\n");
}

/* ---- recovery ---- */

int zuq_acp_recovery_handle(zuq_parallelize_t parallelize, void *priv, unsigned int shard_id,
                            unsigned int shards_cnt)
{
	auto *context = static_cast<struct zuq_acp_recovery_context *>(priv);
	zuq_cache_t cache = context->cache;
	struct acp_context *ctx = _acp_get_ctx(cache);
	uint64_t entries = zuq_metadata_collision_table_entries(cache);
	// The share is rounded up and both ends are clamped. 1000 entries over 32 shards give 32 each,
	// with 8 left for shard 31; 33 entries give 2 each, and shards from 17 on get an empty range.
	// The 64-bit arithmetic keeps the products from wrapping.
	uint64_t portion = ZUQ_DIV_ROUND_UP(entries, (uint64_t)shards_cnt);
	uint64_t begin = ZUQ_MIN((uint64_t)shard_id * portion, entries);
	uint64_t end = ZUQ_MIN(begin + portion, entries);

	(void)parallelize;

	for (uint64_t line = begin; line < end; line++) {
		auto cline = (zuq_cache_line_t)line;
		zuq_core_id_t core_id;
		uint64_t core_line, chunk_id;

		if ((line - begin + 1) % 1000000 == 0)
			env_cond_resched();

		zuq_metadata_get_core_info(cache, cline, &core_id, &core_line);
		if (core_id == ZUQ_CORE_MAX)
			continue;

		_acp_meta(cache, cline)->dirty = 0;
		if (!metadata_test_dirty(cache, cline))
			continue;

		/* As at run time, only a line inside a loaded core's chunks
		 * is counted. */
		if (core_id >= ZUQ_CORE_MAX || !context->shard[shard_id].chunk[core_id])
			continue;
		chunk_id = core_line * zuq_line_size(cache) / ACP_CHUNK_SIZE;
		if (chunk_id >= ctx->num_chunks[core_id])
			continue;

		// The bit is set only together with the count. A later purge of this line then takes off
		// exactly what was added here, and a line outside the chunks keeps a bit of 0.
		_acp_meta(cache, cline)->dirty = 1;
		context->shard[shard_id].chunk[core_id][chunk_id]++;
	}

	return 0;
}

void _acp_recovery_free_counters(struct zuq_acp_recovery_context *context)
{
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		/* Shard 0's row is the start of the core's array. */
		if (context->shard[0].chunk[id])
			env_vfree(context->shard[0].chunk[id]);
		for (auto &shard : context->shard)
			shard.chunk[id] = NULL;
	}
}

// Ends the recovery job: sums the shard rows of each chunk, moves the chunk from bucket 0, where
// adding the core put it, to the bucket of its sum, and reports. The chunks are placed even when
// the job failed, so the lists and counts agree with each other either way.
void zuq_acp_recovery_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	auto *context = static_cast<struct zuq_acp_recovery_context *>(priv);
	zuq_cache_t cache = context->cache;
	struct acp_context *ctx = _acp_get_ctx(cache);
	// Copied out now because the context is the job's private area and may not be read once the
	// job is destroyed.
	zuq_cleaning_recovery_end_t cmpl = context->cmpl;
	void *cmpl_priv = context->priv;
	uint64_t placed = 0;
	zuq_core_t core;
	zuq_core_id_t core_id;

	for_each_core(cache, core, core_id)
	{
		if (!ctx->chunk_info[core_id])
			continue;
		for (uint64_t i = 0; i < ctx->num_chunks[core_id]; i++) {
			struct acp_chunk_info *chunk = &ctx->chunk_info[core_id][i];
			uint64_t num_dirty = 0;
			uint8_t b;

			for (auto &shard : context->shard)
				num_dirty += shard.chunk[core_id][i];

			/* More dirty lines than the chunk has: two lines of the
			 * device map the same core line. */
			b = _acp_bucket_of(ctx, num_dirty);
			if (b == ACP_MAX_BUCKETS) {
				if (!error)
					error = -ZUQ_ERR_INVAL;
				// The count is cut to a full chunk, which keeps it within 16 bits and within the
				// top bucket's limit. An error that came in earlier is kept in preference to this
				// one.
				b = ACP_MAX_BUCKETS - 1;
				num_dirty = ctx->bucket_info[b].threshold;
			}
			chunk->num_dirty = (uint16_t)num_dirty;
			chunk->bucket_id = b;
			list_move_tail(&chunk->list, &ctx->bucket_info[b].chunk_list);

			if (++placed % 1000000 == 0)
				env_cond_resched();
		}
	}

	zuq_cache_log(cache, log_info, "Finished rebuilding ACP metadata\n");
	zuq_kick_cleaner(cache);

	/* The job's shards hold their queues until destroyed; the caller may
	 * let the cache go once told. */
	_acp_recovery_free_counters(context);
	zuq_parallelize_destroy(parallelize);
	cmpl(cmpl_priv, error);
}

/* ---- a cleaning run ---- */

bool _acp_can_clean_chunk(zuq_cache_t cache, struct acp_chunk_info *chunk)
{
	// The deadline is not cleared once it has passed; the comparison simply stays true until
	// another failure sets a new one.
	uint64_t deadline = chunk->next_cleaning_timestamp;

	if (!cache->core[chunk->core_id].opened)
		return false;
	return !deadline || env_get_tick_count() >= deadline;
}

struct acp_chunk_info *_acp_get_cleaning_candidate(zuq_cache_t cache)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	struct acp_chunk_info *chunk, *found = NULL;

	_acp_lock_rd(ctx);
	// Bucket 0 is left out, as its chunks have no dirty line. Within a bucket, chunks held back or
	// of a core not opened are passed over, so a lower bucket may supply the chunk when a higher
	// one has none that qualifies.
	for (int b = ACP_MAX_BUCKETS - 1; b > 0 && !found; b--) {
		list_for_each_entry(chunk, &ctx->bucket_info[b].chunk_list, list)
		{
			if (_acp_can_clean_chunk(cache, chunk)) {
				found = chunk;
				break;
			}
		}
	}
	_acp_unlock_rd(ctx);

	// Used after the lock is dropped: a chunk may move between buckets meanwhile, but its memory
	// is freed only when its core is removed.
	return found;
}

/* The cache line of core_line when it is cached, dirty and could be
 * read-locked without waiting; else the number of cache lines. */
zuq_cache_line_t _acp_trylock_dirty(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t core_line)
{
	struct zuq_metadata_lock *lock = &cache->metadata.lock;
	unsigned lock_idx = zuq_metadata_concurrency_next_idx(cache->cleaner.io_queue);
	zuq_cache_line_t line = zuq_metadata_collision_table_entries(cache);
	struct zuq_map_info info;
	bool locked = false;

	// The hash bucket stays locked across the lookup and the line lock, so the line cannot be
	// mapped to another core line between the two.
	zuq_hb_cline_prot_lock_rd(lock, lock_idx, core_id, core_line);
	zuq_engine_lookup_map_entry(cache, &info, core_id, core_line);
	// Only a try: waiting here would hold up the hash bucket and the lines already collected in
	// this batch. A busy line is passed over, remains counted as dirty, and can be cleaned in a
	// later walk of the chunk.
	if (info.status == LOOKUP_HIT && metadata_test_dirty(cache, info.coll_idx))
		locked = zuq_cache_line_try_lock_rd(zuq_cache_line_concurrency(cache),
		                                    info.coll_idx);
	zuq_hb_cline_prot_unlock_rd(lock, lock_idx, core_id, core_line);

	return locked ? info.coll_idx : line;
}

// Fills the batch from where the last run stopped. Clean, uncached and busy lines advance the walk
// without using a slot, so one run may pass over many lines to collect a few.
void _acp_prepare_flush_data(zuq_cache_t cache, struct acp_context *ctx)
{
	struct acp_chunk_info *chunk = ctx->state.chunk;
	uint64_t lines = _acp_lines_per_chunk(cache);
	zuq_cache_line_t none = zuq_metadata_collision_table_entries(cache);
	/* The stored value is untrusted: the array holds no more. */
	uint32_t limit = ZUQ_MIN(_acp_config(cache)->flush_max_buffers,
	                         (uint32_t)ZUQ_ACP_MAX_FLUSH_MAX_BUFFERS);

	ctx->flush.size = 0;
	ctx->flush.chunk = chunk;

	while (ctx->state.iter < lines && ctx->flush.size < limit) {
		uint64_t core_line = chunk->chunk_id * lines + ctx->state.iter;
		zuq_cache_line_t line = _acp_trylock_dirty(cache, chunk->core_id, core_line);

		if (line != none) {
			struct flush_data *d = &ctx->flush.data[ctx->flush.size++];

			d->core_line = core_line;
			d->cache_line = line;
			d->core_id = chunk->core_id;
		}
		ctx->state.iter++;
	}

	// The walk ends as soon as its last line has been looked at, before the batch is written; the
	// next run then chooses a chunk afresh.
	if (ctx->state.iter == lines) {
		ctx->state.in_progress = false;
		ctx->state.iter = 0;
		ctx->state.chunk = NULL;
	}
}

/* It only keeps the chunk from being chosen; a walk on it goes on. */
void _acp_handle_flush_error(zuq_cache_t cache, struct acp_context *ctx)
{
	struct acp_chunk_info *chunk = ctx->flush.chunk;

	chunk->next_cleaning_timestamp =
	        env_get_tick_count() + env_secs_to_ticks(ACP_CHUNK_CLEANING_BACKOFF_TIME);

	if (zuq_cache_log_rl(cache)) {
		zuq_core_log(&cache->core[chunk->core_id], log_err,
		             "Cleaning error (%d) in range <%llu; %llu) backing off for %u "
		             "seconds\n",
		             ctx->flush.error,
		             (unsigned long long)(chunk->chunk_id * ACP_CHUNK_SIZE),
		             (unsigned long long)((chunk->chunk_id + 1) * ACP_CHUNK_SIZE),
		             (unsigned)ACP_CHUNK_CLEANING_BACKOFF_TIME);
	}
}

// Ends every run that had a chunk, including one whose batch stayed empty. The lines must be
// unlocked before cmpl is called, since the next run refills the same array and the record of what
// is locked would be lost.
void _acp_flush_end(void *priv, int error)
{
	auto *ctx = static_cast<struct acp_context *>(priv);
	zuq_cache_t cache = ctx->cache;
	struct zuq_alock *alock = zuq_cache_line_concurrency(cache);

	for (uint64_t i = 0; i < ctx->flush.size; i++)
		zuq_cache_line_unlock_rd(alock, ctx->flush.data[i].cache_line);

	if (error) {
		ctx->flush.error = error;
		_acp_handle_flush_error(cache, ctx);
	}

	// The second argument is the time until the next run, read from the configuration at each end
	// so that a changed setting is picked up.
	ctx->cmpl(&cache->cleaner, _acp_config(cache)->thread_wakeup_time);
}

} // namespace

// Writes the defaults into the stored configuration and needs no policy context, so it can be
// called before the policy is initialized.
void cleaning_policy_acp_setup(zuq_cache_t cache)
{
	struct acp_cleaning_policy_config *config = _acp_config(cache);

	config->thread_wakeup_time = ZUQ_ACP_DEFAULT_WAKE_UP;
	config->flush_max_buffers = ZUQ_ACP_DEFAULT_FLUSH_MAX_BUFFERS;
}

// Builds the context with every chunk in bucket 0 and counts no line; the callers do that, one by
// a plain scan and the other by a sharded job. On failure no context is left attached to the
// cache.
int cleaning_policy_acp_init_common(zuq_cache_t cache)
{
	struct acp_context *ctx;
	uint64_t lines = 0;
	int result;

	ENV_BUG_ON(cache->cleaner.cleaning_policy_context);

	ctx = static_cast<struct acp_context *>(env_vzalloc(sizeof(*ctx)));
	if (!ctx) {
		zuq_cache_log(cache, log_err, "acp context allocation error\n");
		return -ZUQ_ERR_NO_MEM;
	}

	result = env_rwsem_init(&ctx->chunks_lock);
	if (result) {
		env_vfree(ctx);
		return result;
	}

	// Attached before the cores are loaded because adding a core fetches the context from the
	// cache. The bucket lists must be ready by then too, as the new chunks are linked into them.
	cache->cleaner.cleaning_policy_context = ctx;
	ctx->cache = cache;

	lines = _acp_lines_per_chunk(cache);
	for (int b = 0; b < ACP_MAX_BUCKETS; b++) {
		INIT_LIST_HEAD(&ctx->bucket_info[b].chunk_list);
		// With 4 KiB lines, bucket 3 gets 25600 * 30 / 100 = 7680 lines.
		ctx->bucket_info[b].threshold = (uint16_t)(lines * ACP_BUCKET_DEFAULTS[b] / 100);
	}

	if (!cache->conf_meta->core_count)
		return 0;

	result = _acp_load_cores(cache);
	// The failed load has already removed the cores it had added, so only the context is left to
	// free.
	if (result)
		_acp_destroy_ctx(cache);
	return result;
}

int cleaning_policy_acp_initialize(zuq_cache_t cache, int init_metadata)
{
	int result;

	/* The counts come from the lines whatever the caller says. */
	(void)init_metadata;

	result = cleaning_policy_acp_init_common(cache);
	if (result)
		return result;

	_acp_rebuild(cache);
	// Kicked only after the rebuild, so that the cleaner finds the chunks in their proper buckets.
	zuq_kick_cleaner(cache);
	return 0;
}

// Does the work of the plain rebuild with a sharded job. The result is reported through cmpl on
// every path: from here when the preparation fails, else from zuq_acp_recovery_finish.
void cleaning_policy_acp_recovery(zuq_cache_t cache, zuq_cleaning_recovery_end_t cmpl, void *priv)
{
	struct zuq_acp_recovery_context *context;
	zuq_parallelize_t parallelize;
	zuq_core_t core;
	zuq_core_id_t core_id;
	int result;

	result = zuq_parallelize_create(&parallelize, cache, ZUQ_ACP_RECOVERY_SHARDS_CNT,
	                                sizeof(*context), zuq_acp_recovery_handle,
	                                zuq_acp_recovery_finish);
	if (result) {
		cmpl(priv, result);
		return;
	}

	context = static_cast<struct zuq_acp_recovery_context *>(
	        zuq_parallelize_get_priv(parallelize));
	context->cache = cache;
	context->cmpl = cmpl;
	context->priv = priv;

	for_each_core(cache, core, core_id)
	{
		uint64_t chunks = _acp_core_chunks(cache, core_id);
		uint16_t *counters;

		// One allocation per core holds the rows of all shards, with at least one element per
		// shard so that a core of length 0 also gets a non-NULL pointer and counts as loaded.
		counters = static_cast<uint16_t *>(env_vzalloc(
		        sizeof(*counters) * ZUQ_ACP_RECOVERY_SHARDS_CNT * ZUQ_MAX(chunks, 1ull)));
		if (!counters) {
			result = -ZUQ_ERR_NO_MEM;
			break;
		}
		// With 3 chunks, shard 5 starts at element 15. With 0 chunks all rows share one address,
		// which is harmless as no chunk index is in range.
		for (int s = 0; s < ZUQ_ACP_RECOVERY_SHARDS_CNT; s++)
			context->shard[s].chunk[core_id] = counters + s * chunks;
	}

	// Comes after the counters, so a failed allocation there leaves no context to take down.
	if (!result)
		result = cleaning_policy_acp_init_common(cache);

	if (result) {
		_acp_recovery_free_counters(context);
		zuq_parallelize_destroy(parallelize);
		cmpl(priv, result);
		return;
	}

	zuq_parallelize_run(parallelize);
}

// The cores go first because their arrays are reached through the context. No flush may still be
// under way, as its end callback uses the context.
void cleaning_policy_acp_deinitialize(zuq_cache_t cache)
{
	_acp_remove_cores(cache);
	_acp_destroy_ctx(cache);
}

// Enters the core's chunks as clean, in bucket 0. Its lines are not scanned here; dirty ones are
// counted as they are reported or by a rebuild. The number of chunks is fixed from the stored
// length at this point.
int cleaning_policy_acp_add_core(zuq_cache_t cache, zuq_core_id_t core_id)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	uint64_t chunks = _acp_core_chunks(cache, core_id);
	struct acp_chunk_info *info;

	_acp_lock_wr(ctx);

	// Adding a core twice would lose the first array while its chunks are still linked in the
	// buckets.
	ENV_BUG_ON(ctx->chunk_info[core_id]);

	/* A core without chunks still has an array: it is loaded. */
	info = static_cast<struct acp_chunk_info *>(
	        env_vzalloc(sizeof(*info) * ZUQ_MAX(chunks, 1ull)));
	if (!info) {
		_acp_unlock_wr(ctx);
		return -ZUQ_ERR_NO_MEM;
	}

	ctx->chunk_info[core_id] = info;
	ctx->num_chunks[core_id] = chunks;
	ctx->chunks_total += chunks;

	for (uint64_t i = 0; i < chunks; i++) {
		info[i].core_id = core_id;
		info[i].chunk_id = i;
		list_add(&info[i].list, &ctx->bucket_info[0].chunk_list);
	}

	_acp_unlock_wr(ctx);
	return 0;
}

void cleaning_policy_acp_remove_core(zuq_cache_t cache, zuq_core_id_t core_id)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	struct acp_chunk_info *info = ctx->chunk_info[core_id];

	ENV_BUG_ON(ctx->chunks_total < ctx->num_chunks[core_id]);
	ENV_BUG_ON(!info);

	// A walk on this core is dropped before the array is freed, else the next run would go on with
	// a chunk that no longer exists.
	if (ctx->state.in_progress && ctx->state.chunk->core_id == core_id) {
		ctx->state.in_progress = false;
		ctx->state.iter = 0;
		ctx->state.chunk = NULL;
	}

	_acp_lock_wr(ctx);
	for (uint64_t i = 0; i < ctx->num_chunks[core_id]; i++)
		list_del(&info[i].list);
	ctx->chunks_total -= ctx->num_chunks[core_id];
	ctx->num_chunks[core_id] = 0;
	// From here on _acp_get_chunk finds no chunk for lines of this core, and reports about them
	// change nothing.
	ctx->chunk_info[core_id] = NULL;
	env_vfree(info);
	_acp_unlock_wr(ctx);
}

// Touches no count. A line that is still counted has to be purged first, or its chunk would stay
// one too high.
void cleaning_policy_acp_init_cache_block(zuq_cache_t cache, uint32_t cache_line)
{
	_acp_meta(cache, cache_line)->dirty = 0;
}

// Takes a line off its chunk's count. The chunk is found through the line's core mapping, so this
// must run while the mapping is still in place.
void cleaning_policy_acp_purge_block(zuq_cache_t cache, uint32_t cache_line)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	struct acp_cleaning_policy_meta *meta = _acp_meta(cache, cache_line);
	struct acp_chunk_info *chunk;

	_acp_lock_wr(ctx);
	chunk = _acp_get_chunk(cache, ctx, cache_line);
	if (chunk) {
		// The bit makes a repeated purge harmless; without the test a second call could take the
		// unsigned count below 0.
		if (meta->dirty) {
			meta->dirty = 0;
			chunk->num_dirty--;
		}
		_acp_update_bucket(ctx, chunk);
	}
	_acp_unlock_wr(ctx);
}

int cleaning_policy_acp_purge_range(zuq_cache_t cache, int core_id, uint64_t start_byte,
                                    uint64_t end_byte)
{
	// The lines are purged whatever their partition, each under its own turn of the chunk lock, so
	// the range as a whole is not one atomic step.
	return zuq_metadata_actor(cache, PARTITION_UNSPECIFIED, (zuq_core_id_t)core_id, start_byte,
	                          end_byte, cleaning_policy_acp_purge_block);
}

// Counts a line as dirty and may raise its chunk by one bucket. The bit ensures that a line
// reported several times adds one to the count, not one per call.
void cleaning_policy_acp_set_hot_cache_line(zuq_cache_t cache, uint32_t cache_line)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	struct acp_cleaning_policy_meta *meta = _acp_meta(cache, cache_line);
	struct acp_chunk_info *chunk;

	_acp_lock_wr(ctx);
	chunk = _acp_get_chunk(cache, ctx, cache_line);
	if (chunk) {
		if (!meta->dirty) {
			meta->dirty = 1;
			chunk->num_dirty++;
		}
		_acp_update_bucket(ctx, chunk);
	}
	_acp_unlock_wr(ctx);
}

int cleaning_policy_acp_set_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                           uint32_t param_value)
{
	struct acp_cleaning_policy_config *config = _acp_config(cache);

	switch (param_id) {
	case zuq_acp_wake_up_time:
		ZUQ_CLEANING_CHECK_PARAM(cache, param_value, ZUQ_ACP_MIN_WAKE_UP,
		                         ZUQ_ACP_MAX_WAKE_UP, "thread_wakeup_time");
		config->thread_wakeup_time = param_value;
		zuq_cache_log(cache, log_info, "Write-back flush thread wake-up time: %d\n",
		              (int)param_value);
		// The stored time is otherwise read when a run ends, so the kick keeps a shorter setting
		// from waiting for that.
		zuq_kick_cleaner(cache);
		return 0;
	case zuq_acp_flush_max_buffers:
		ZUQ_CLEANING_CHECK_PARAM(cache, param_value, ZUQ_ACP_MIN_FLUSH_MAX_BUFFERS,
		                         ZUQ_ACP_MAX_FLUSH_MAX_BUFFERS, "flush_max_buffers");
		// Read anew for each batch: a flush under way keeps its size and the next one uses the new
		// limit, even in the middle of a chunk.
		config->flush_max_buffers = param_value;
		zuq_cache_log(cache, log_info,
		              "Write-back flush thread max buffers flushed per iteration: %d\n",
		              (int)param_value);
		return 0;
	default:
		return -ZUQ_ERR_INVAL;
	}
}

// An unknown parameter leaves the output untouched.
int cleaning_policy_acp_get_cleaning_param(zuq_cache_t cache, uint32_t param_id,
                                           uint32_t *param_value)
{
	struct acp_cleaning_policy_config *config = _acp_config(cache);

	switch (param_id) {
	case zuq_acp_wake_up_time:
		*param_value = config->thread_wakeup_time;
		return 0;
	case zuq_acp_flush_max_buffers:
		*param_value = config->flush_max_buffers;
		return 0;
	default:
		return -ZUQ_ERR_INVAL;
	}
}

// One cleaning run: goes on with the current walk or starts one on a new chunk, collects a batch
// and sends it off. The context has room for one callback and one batch, so the next call must
// wait until cmpl has been called.
void cleaning_policy_acp_perform_cleaning(zuq_cache_t cache, zuq_cleaner_end_t cmpl)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	struct zuq_cleaner_attribs attribs = {};

	ctx->cmpl = cmpl;

	if (!ctx->state.in_progress) {
		struct acp_chunk_info *chunk = _acp_get_cleaning_candidate(cache);

		if (!chunk) {
			// With no chunk to clean, the idle back-off is asked for instead of the configured
			// wake-up time, and no lock or batch is left to release.
			cmpl(&cache->cleaner, ACP_BACKOFF_TIME_MS);
			return;
		}
		ctx->state.chunk = chunk;
		ctx->state.iter = 0;
		ctx->state.in_progress = true;
	}

	_acp_prepare_flush_data(cache, ctx);

	if (!ctx->flush.size) {
		_acp_flush_end(ctx, 0);
		return;
	}

	// The lines are read-locked already by the collection and are unlocked in _acp_flush_end, so
	// the cleaner must not lock them itself. Sorting is not needed because the walk collects them
	// in ascending core line order.
	attribs.lock_cacheline = 0;
	attribs.lock_metadata = 1;
	attribs.do_sort = 0;
	attribs.cmpl_context = ctx;
	attribs.cmpl_fn = _acp_flush_end;
	attribs.io_queue = cache->cleaner.io_queue;

	zuq_cleaner_do_flush_data_async(cache, ctx->flush.data, (uint32_t)ctx->flush.size,
	                                &attribs);
}

// Gives the bucket of the chunk that holds core_line, or -1 when the core is not loaded or the
// line lies past its last chunk.
int cleaning_policy_acp_chunk_bucket(zuq_cache_t cache, zuq_core_id_t core_id, uint64_t core_line)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	uint64_t chunk_id = core_line * zuq_line_size(cache) / ACP_CHUNK_SIZE;
	int b = -1;

	_acp_lock_rd(ctx);
	if (core_id < ZUQ_CORE_MAX && ctx->chunk_info[core_id] &&
	    chunk_id < ctx->num_chunks[core_id])
		b = ctx->chunk_info[core_id][chunk_id].bucket_id;
	_acp_unlock_rd(ctx);
	return b;
}

// Lists a bucket from its head, the order in which candidates are tried. The result is the full
// number of chunks and may exceed max, though no more than max entries are written; a max of 0
// just counts.
uint32_t cleaning_policy_acp_bucket_chunks(zuq_cache_t cache, uint8_t b, uint64_t *out,
                                           uint32_t max)
{
	struct acp_context *ctx = _acp_get_ctx(cache);
	struct acp_chunk_info *chunk;
	uint32_t n = 0;

	ENV_BUG_ON(b >= ACP_MAX_BUCKETS);

	_acp_lock_rd(ctx);
	list_for_each_entry(chunk, &ctx->bucket_info[b].chunk_list, list)
	{
		// The core id sits in the top 16 bits and the chunk number below: core 2, chunk 5 gives
		// 0x0002000000000005.
		if (n < max)
			out[n] = (uint64_t)chunk->core_id << 48 | chunk->chunk_id;
		n++;
	}
	_acp_unlock_rd(ctx);
	return n;
}
