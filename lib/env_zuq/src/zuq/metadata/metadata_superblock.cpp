/* The superblock: its segment object, validation, the raw read behind the
 * probe and the property read, and the pipelines that load and write it with
 * the configuration segments. */
#include "metadata/metadata_superblock.h"

#include <type_traits>

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_segment.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_io.h"
#include "utils/utils_pipeline.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

/* Memory only; its segment is the control block's segment 0. */
struct zuq_metadata_superblock {
	// Embedded rather than pointed to, so that _sb() can get from the generic segment handle back
	// to this struct.
	struct zuq_metadata_segment segment;
	// Points into the memory of the segment's raw, so a checksum set through it changes the very
	// record held there.
	struct zuq_superblock_config *config;
	// Kept because zuq_metadata_sb_zero() is handed only a segment and needs the cache for the raw
	// zeroing.
	zuq_cache_t cache;
};

namespace
{

// Valid only for the segment embedded in a zuq_metadata_superblock. container_of does plain
// pointer arithmetic, so any other segment gives a wild pointer and no error.
inline struct zuq_metadata_superblock *_sb(struct zuq_metadata_segment *self)
{
	return container_of(self, struct zuq_metadata_superblock, segment);
}

inline struct zuq_superblock_config *_sb_config(struct zuq_metadata_segment *self)
{
	return _sb(self)->config;
}

constexpr const char *sb_name = "Super block config";

/* A record read from a device may hold any bytes: its enumerations and
 * flags are looked at as the integers they are stored as. */
template <typename T> inline int64_t _stored(const T &field)
{
	// Only one-byte and four-byte fields have a branch below; a field of another size stops the
	// build instead of being read in part.
	static_assert(sizeof(T) == 4 || sizeof(T) == 1);
	if constexpr (sizeof(T) == 1) {
		uint8_t v;
		memcpy(&v, &field, 1);
		return v;
	} else if constexpr (std::is_same_v<T, zuq_cache_mode_t>) {
		// The mode is read as signed, so stored bytes FF FF FF FF give -1 and fail the "below
		// zero" test in validation. Other four-byte fields are read as unsigned, where the same
		// bytes give 4294967295 and fail the upper limit. The int64_t result holds both ranges
		// without wrapping.
		int32_t v;
		memcpy(&v, &field, 4);
		return v;
	} else {
		uint32_t v;
		memcpy(&v, &field, 4);
		return v;
	}
}

} // namespace

/* ---- the superblock object ---- */

int zuq_metadata_superblock_init(struct zuq_metadata_segment **self, zuq_cache_t cache,
                                 struct zuq_metadata_raw *raw)
{
	struct zuq_metadata_superblock *sb;
	int result;

	sb = (struct zuq_metadata_superblock *)env_vzalloc(sizeof(*sb));
	if (!sb)
		return -ZUQ_ERR_NO_MEM;

	// The object's own segment goes in as the last argument too: this is the superblock segment,
	// so there is no other one to name.
	result = zuq_metadata_segment_init_in_place(&sb->segment, cache, raw, NULL, NULL,
	                                            &sb->segment);
	// Until this call succeeds the object belongs to this function, so a failure frees it here and
	// leaves *self untouched.
	if (result) {
		env_vfree(sb);
		return result;
	}

	// Can be read only after the segment has been set up, since segment.raw comes from that call.
	sb->config = (struct zuq_superblock_config *)zuq_metadata_raw_get_mem(sb->segment.raw);
	sb->cache = cache;
	*self = &sb->segment;
	return 0;
}

void zuq_metadata_superblock_destroy(zuq_cache_t cache, struct zuq_metadata_segment *self)
{
	zuq_metadata_segment_destroy(cache, self);
}

uint32_t zuq_metadata_superblock_get_checksum(struct zuq_metadata_segment *self,
                                              enum zuq_metadata_segment_id segment)
{
	return _sb_config(self)->checksum[segment];
}

// Changes the record in memory only; the value reaches the device when the superblock segment is
// next written.
void zuq_metadata_superblock_set_checksum(struct zuq_metadata_segment *self,
                                          enum zuq_metadata_segment_id segment, uint32_t csum)
{
	_sb_config(self)->checksum[segment] = csum;
}

unsigned zuq_metadata_superblock_get_flapping_idx(struct zuq_metadata_segment *self)
{
	return _sb_config(self)->flapping_idx;
}

// Computes the other of the two indices, 0 to 1 and 1 to 0, without storing it. The stored index
// changes only in the write pipeline, after the new copies have been flushed.
unsigned zuq_metadata_superblock_get_next_flapping_idx(struct zuq_metadata_segment *self)
{
	return (_sb_config(self)->flapping_idx + 1) % 2;
}

bool zuq_metadata_superblock_get_clean_shutdown(struct zuq_metadata_segment *self)
{
	return _sb_config(self)->clean_shutdown != 0;
}

/* ---- validation ---- */

int zuq_metadata_validate_superblock(zuq_ctx_t ctx, struct zuq_superblock_config *superblock)
{
	uint32_t crc;

	// Comes first so that a volume without this metadata gets its own error code and an info
	// message, not a report of damage.
	if (superblock->magic_number != CACHE_MAGIC_NUMBER) {
		zuq_log(ctx, log_info, "Cannot detect pre-existing metadata\n");
		return -ZUQ_ERR_NO_METADATA;
	}

	// Checked before the checksum and the fields, because a record of another version need not
	// share this layout.
	if (superblock->metadata_version != METADATA_VERSION) {
		zuq_log(ctx, log_err, "Metadata version mismatch!\n");
		return -ZUQ_ERR_METADATA_VER;
	}

	// Start value and byte range must stay the same as in zuq_metadata_calculate_crc_sb_config(),
	// or each superblock written would be refused on load.
	crc = env_crc32(0, (const uint8_t *)superblock, ZUQ_SUPERBLOCK_CRC_BYTES);
	if (crc != superblock->checksum[metadata_segment_sb_config]) {
		zuq_log(ctx, log_err, "Loading %s: invalid %s\n", sb_name, "checksum");
		return -ZUQ_ERR_CRC_MISMATCH;
	}

	// A matching checksum shows only that the bytes are the ones summed, not that they are in
	// range, so each field is tested as well. The first failure in the chain is the one logged.
	// Limits that are counts may be reached, as with valid_parts_no, while enumerations must stay
	// below their max. A name whose length equals its array has no terminator and is refused,
	// which lets later code use it as a string.
	const char *invalid = NULL;

	/* Detached is a status the engine writes itself, not a damage. */
	if (superblock->clean_shutdown > zuq_metadata_detached)
		invalid = "shutdown status";
	else if (superblock->dirty_flushed > 1)
		invalid = "flush status";
	else if (superblock->flapping_idx > 1)
		invalid = "flapping index";
	else if (_stored(superblock->cache_mode) < 0 ||
	         _stored(superblock->cache_mode) >= zuq_cache_mode_max)
		invalid = "cache mode";
	else if (env_strnlen(superblock->name, sizeof(superblock->name)) ==
	         sizeof(superblock->name))
		invalid = "name";
	else if (superblock->valid_parts_no > ZUQ_USER_IO_CLASS_MAX)
		invalid = "partition count";
	else if (!zuq_cache_line_size_is_valid(superblock->line_size))
		invalid = "cache line size";
	else if (superblock->core_count > ZUQ_CORE_MAX)
		invalid = "core count";
	else if (_stored(superblock->cleaning_policy_type) >= zuq_cleaning_max)
		invalid = "cleaning policy";
	else if (_stored(superblock->cleaner_disabled) > 1)
		invalid = "cleaner state";

	if (invalid) {
		zuq_log(ctx, log_err, "Loading %s: invalid %s\n", sb_name, invalid);
		return -ZUQ_ERR_INVAL;
	}

	// A rule across two fields: a disabled cleaner is accepted only with the nop policy. It stands
	// after the chain, so the policy is already known to be in range.
	if (_stored(superblock->cleaner_disabled) &&
	    _stored(superblock->cleaning_policy_type) != zuq_cleaning_nop) {
		zuq_log(ctx, log_err,
		        "Loading %s: cleaner is disabled, but cleaning policy is not set to nop!\n",
		        sb_name);
		return -ZUQ_ERR_INVAL;
	}

	if (_stored(superblock->promotion_policy_type) >= zuq_promotion_max) {
		zuq_log(ctx, log_err, "Loading %s: invalid %s\n", sb_name, "promotion policy");
		return -ZUQ_ERR_INVAL;
	}

	return 0;
}

/* ---- raw read of a volume's superblock ---- */

namespace
{

// Ends a read that was submitted: copies the record into the context, gives back the buffer and
// the I/O, then calls the caller's completion. The context is freed as soon as that returns, so
// the completion must copy whatever it wants to keep.
void zuq_metadata_read_sb_complete(struct zuq_io *io, int error)
{
	auto *context = (struct zuq_metadata_read_sb_ctx *)io->priv1;
	ctx_data_t *data = zuq_io_get_data(io);

	// After a failed read the buffer is not looked at and context->superblock keeps the zeros of
	// its allocation; completions must test context->error first.
	if (!error) {
		ctx_data_seek_check(context->ctx, data, ctx_data_seek_begin, 0);
		ctx_data_rd_check(context->ctx, &context->superblock, data,
		                  sizeof(context->superblock));
	}

	ctx_data_free(context->ctx, data);
	zuq_io_put(io);

	context->error = error;
	context->cmpl(context);
	env_free(context);
}

} // namespace

// A non-zero return means that nothing was submitted and cmpl will not be called, so the caller
// must report the error itself. After 0 the outcome arrives through cmpl, with priv1 and priv2 in
// the context.
int zuq_metadata_read_sb(zuq_ctx_t ctx, zuq_volume_t volume, zuq_metadata_read_sb_end_t cmpl,
                         void *priv1, void *priv2)
{
	// Rounds up to whole 4096-byte pages: a record of 4096 bytes takes 1 page, one of 4097 bytes
	// takes (4097 + 4095) / 4096 = 2.
	constexpr uint32_t sb_pages = (sizeof(struct zuq_superblock_config) + 4095) / 4096;
	struct zuq_metadata_read_sb_ctx *context;
	struct zuq_io *io;
	ctx_data_t *data;

	context = (struct zuq_metadata_read_sb_ctx *)env_zalloc(sizeof(*context), ENV_MEM_NORMAL);
	if (!context) {
		zuq_log(ctx, log_err, "Memory allocation error");
		return -ZUQ_ERR_NO_MEM;
	}
	context->cmpl = cmpl;
	context->ctx = ctx;
	context->priv1 = priv1;
	context->priv2 = priv2;

	io = zuq_volume_new_io(volume, NULL, 0, sb_pages * 4096, ZUQ_READ, 0, 0);
	if (!io) {
		zuq_log(ctx, log_err, "Memory allocation error");
		env_free(context);
		return -ZUQ_ERR_NO_MEM;
	}

	// From here on each failure path undoes what was obtained before it: the I/O and the context
	// here, and the data buffer as well in the next one.
	data = ctx_data_alloc(ctx, sb_pages);
	if (!data) {
		zuq_log(ctx, log_err, "Memory allocation error");
		zuq_io_put(io);
		env_free(context);
		return -ZUQ_ERR_NO_MEM;
	}

	if (zuq_io_set_data(io, data, 0)) {
		zuq_log(ctx, log_err, "Metadata IO configuration error\n");
		ctx_data_free(ctx, data);
		zuq_io_put(io);
		env_free(context);
		return -ZUQ_ERR_IO;
	}

	// The completion must be set before the submit. Once submitted, the buffer, the I/O and the
	// context belong to it and may already be gone when the submit returns, so nothing here
	// touches them again.
	zuq_io_set_cmpl(io, context, NULL, zuq_metadata_read_sb_complete);
	zuq_volume_submit_io(io);
	return 0;
}

/* ---- probe ---- */

namespace
{

// Turns the raw record into a probe status using far fewer checks than
// zuq_metadata_validate_superblock(). The two flags are judged before the version, since they are
// reported even for another version.
void zuq_metadata_probe_cmpl(struct zuq_metadata_read_sb_ctx *context)
{
	// priv1 carries the caller's function as a void pointer; the type here must match the one
	// zuq_metadata_probe() was given.
	auto cmpl = (zuq_metadata_probe_end_t)context->priv1;
	void *priv = context->priv2;
	struct zuq_superblock_config *sb = &context->superblock;
	struct zuq_metadata_probe_status status = {};

	if (context->error) {
		cmpl(priv, context->error, NULL);
		return;
	}
	if (sb->magic_number != CACHE_MAGIC_NUMBER) {
		cmpl(priv, -ZUQ_ERR_NO_METADATA, NULL);
		return;
	}
	if (sb->clean_shutdown > zuq_metadata_detached || sb->dirty_flushed > 1) {
		cmpl(priv, -ZUQ_ERR_INVAL, NULL);
		return;
	}

	status.clean_shutdown = sb->clean_shutdown != zuq_metadata_dirty_shutdown;
	// The stored flag has the opposite sense: dirty_flushed 1 gives cache_dirty false, 0 gives
	// true.
	status.cache_dirty = !sb->dirty_flushed;

	// The one error that comes with a status. Only clean_shutdown and cache_dirty are filled in;
	// name, mode and line size are still zero and must not be used.
	if (sb->metadata_version != METADATA_VERSION) {
		cmpl(priv, -ZUQ_ERR_METADATA_VER, &status);
		return;
	}

	/* The stored name need not be terminated: a foreign or damaged
	 * superblock must not hand the caller an unterminated string. */
	ENV_BUG_ON(env_strncpy(status.cache_name, sizeof(status.cache_name), sb->name,
	                       sizeof(sb->name)));
	status.cache_name[sizeof(status.cache_name) - 1] = '\0';
	/* Not validated here: a mode no cache can have is reported as none. */
	int64_t mode = _stored(sb->cache_mode);
	status.cache_mode = mode >= 0 && mode < zuq_cache_mode_max ? (zuq_cache_mode_t)mode
	                                                           : zuq_cache_mode_none;
	status.cache_line_size = sb->line_size;

	// The status lives on this stack frame, so the callback must copy it and not keep the pointer.
	cmpl(priv, 0, &status);
}

} // namespace

void zuq_metadata_probe(zuq_ctx_t ctx, zuq_volume_t volume, zuq_metadata_probe_end_t cmpl,
                        void *priv)
{
	int result;

	ENV_BUG_ON(!ctx);
	ENV_BUG_ON(!volume);

	// The caller's completion and its argument travel as priv1 and priv2. A read that could not be
	// started is reported through the same completion, so the caller has one place to handle
	// errors, but that call can come before this function returns.
	result = zuq_metadata_read_sb(ctx, volume, zuq_metadata_probe_cmpl, (void *)cmpl, priv);
	if (result)
		cmpl(priv, result, NULL);
}

/* ---- property read ---- */

namespace
{

// Unlike the probe, this demands a fully valid superblock and passes no properties on any error, a
// version mismatch included.
void zuq_metadata_load_properties_cmpl(struct zuq_metadata_read_sb_ctx *context)
{
	auto cmpl = (zuq_metadata_load_properties_end_t)context->priv1;
	void *priv = context->priv2;
	struct zuq_superblock_config *sb = &context->superblock;
	struct zuq_metadata_load_properties properties = {};
	int result;

	if (context->error) {
		cmpl(priv, context->error, NULL);
		return;
	}

	result = zuq_metadata_validate_superblock(context->ctx, sb);
	if (result) {
		cmpl(priv, result, NULL);
		return;
	}

	// The cast is sound because validation has refused any value above zuq_metadata_detached.
	properties.shutdown_status = (enum zuq_metadata_shutdown_status)sb->clean_shutdown;
	properties.dirty_flushed = sb->dirty_flushed;
	properties.cache_mode = sb->cache_mode;
	properties.line_size = sb->line_size;
	// Points into the read context, which is freed right after this completion returns; a caller
	// that needs the name longer must copy it.
	properties.cache_name = sb->name; /* validated: terminated */
	properties.cleaner_disabled = _stored(sb->cleaner_disabled) != 0;

	cmpl(priv, 0, &properties);
}

} // namespace

void zuq_metadata_load_properties(zuq_volume_t volume, zuq_metadata_load_properties_end_t cmpl,
                                  void *priv)
{
	// The context is reached through the volume's cache, so the volume has to belong to one.
	// zuq_metadata_probe() takes the context as an argument instead.
	zuq_ctx_t ctx = zuq_cache_get_ctx(zuq_volume_get_cache(volume));
	int result;

	result = zuq_metadata_read_sb(ctx, volume, zuq_metadata_load_properties_cmpl, (void *)cmpl,
	                              priv);
	if (result)
		cmpl(priv, result, NULL);
}

/* ---- superblock load ---- */

namespace
{

// Saves one segment's memory before the load overwrites it, so that a failed load can be undone by
// zuq_metadata_load_sb_restore(). Runs once for each entry of the store list, and all of them come
// before the first load.
void zuq_metadata_store_segment(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	int segment = zuq_pipeline_arg_get_int(arg);
	struct zuq_metadata_raw *raw = &context->ctrl->raw_desc[segment];
	size_t size = raw->mem_pool_limit;
	void *copy;

	copy = env_vmalloc(size);
	if (!copy)
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_NO_MEM);

	if (env_memcpy(copy, size, raw->mem_pool, size)) {
		env_vfree(copy);
		ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL);
	}

	// Recorded only once the copy is complete. A failed store leaves mem_pool unset, and the
	// restore skips that segment instead of writing half a copy back.
	context->segment_copy[segment].mem_pool = copy;
	context->segment_copy[segment].mem_pool_limit = size;
	ZUQ_PL_NEXT_RET(pipeline);
}

// Puts the saved bytes back in place, so pointers into the segments' memory stay good. A size
// mismatch cannot be handled at this point and is treated as a bug.
void zuq_metadata_load_sb_restore(struct zuq_metadata_context *context)
{
	for (int i = 0; i < metadata_segment_fixed_size_max; i++) {
		struct zuq_metadata_raw *copy = &context->segment_copy[i];
		struct zuq_metadata_raw *raw = &context->ctrl->raw_desc[i];

		// No copy was taken, either because the segment is not in the store list or because the
		// pipeline failed before reaching it.
		if (!copy->mem_pool)
			continue;
		ENV_BUG_ON(env_memcpy(raw->mem_pool, raw->mem_pool_limit, copy->mem_pool,
		                      copy->mem_pool_limit));
	}
}

void zuq_metadata_load_sb_free_copies(struct zuq_metadata_context *context)
{
	for (int i = 0; i < metadata_segment_fixed_size_max; i++) {
		env_vfree(context->segment_copy[i].mem_pool);
		context->segment_copy[i].mem_pool = NULL;
	}
}

// Pipeline step over the superblock just loaded into memory. It stands before the other loads, so
// they start only when the version, checksum and flapping index have been accepted.
void _zuq_metadata_validate_superblock(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	zuq_cache_t cache = context->cache;

	(void)arg;
	ZUQ_PL_NEXT_ON_SUCCESS_RET(pipeline, zuq_metadata_validate_superblock(
	                                             zuq_cache_get_ctx(cache), cache->conf_meta));
}

// The set of valid cores is stored twice, as a bitmap in the superblock and as a flag in each
// core's config. The two segments have separate checksums, so both can be intact and still
// disagree; a difference either way fails the load.
void _zuq_metadata_validate_core_config(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	zuq_cache_t cache = context->cache;
	const uint64_t *bitmap = cache->conf_meta->valid_core_bitmap;

	(void)arg;
	for (unsigned id = 0; id < ZUQ_CORE_MAX; id++) {
		// Core 70, for example, is bit 70 % 64 = 6 of word 70 / 64 = 1.
		bool in_bitmap = (bitmap[id / 64] >> (id % 64)) & 1;
		bool in_config = cache->core[id].conf_meta->valid & 1;

		if (in_bitmap && !in_config) {
			zuq_log(zuq_cache_get_ctx(cache), log_err,
			        "Core is marked as valid in bitmap but not in core metadata!\n");
			ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL);
		}
		if (in_config && !in_bitmap) {
			zuq_log(zuq_cache_get_ctx(cache), log_err,
			        "Core is marked as valid in core metadata but not in bitmap!\n");
			ZUQ_PL_FINISH_RET(pipeline, -ZUQ_ERR_INVAL);
		}
	}
	ZUQ_PL_NEXT_RET(pipeline);
}

// Runs on success and on failure. The order matters: the restore needs the copies, and the copies
// must be freed while the context that holds their pointers is still there, so ending the pipeline
// comes last.
void zuq_metadata_load_superblock_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_metadata_context *)priv;
	zuq_cache_t cache = context->cache;

	if (error) {
		zuq_cache_log(cache, log_err, "Metadata read FAILURE\n");
		zuq_metadata_error(cache);
		zuq_metadata_load_sb_restore(context);
	}

	zuq_metadata_load_sb_free_copies(context);
	_zuq_metadata_end_pipeline(pipeline, context, error);
}

// Segments whose memory is saved before a load. Both load pipelines use this list, the recovery
// one included, although it loads no runtime segments.
struct zuq_pipeline_arg zuq_metadata_load_sb_store_segment_args[] = {
        ZUQ_PL_ARG_INT(metadata_segment_sb_config),   ZUQ_PL_ARG_INT(metadata_segment_sb_runtime),
        ZUQ_PL_ARG_INT(metadata_segment_part_config), ZUQ_PL_ARG_INT(metadata_segment_part_runtime),
        ZUQ_PL_ARG_INT(metadata_segment_core_config), ZUQ_PL_ARG_TERMINATOR(),
};

// Serves both the load and the checksum steps, so whatever is loaded here is also checked. The
// superblock config is absent because it is loaded and validated on its own beforehand.
struct zuq_pipeline_arg zuq_metadata_load_sb_load_segment_args[] = {
        ZUQ_PL_ARG_INT(metadata_segment_sb_runtime),   ZUQ_PL_ARG_INT(metadata_segment_part_config),
        ZUQ_PL_ARG_INT(metadata_segment_part_runtime), ZUQ_PL_ARG_INT(metadata_segment_core_config),
        ZUQ_PL_ARG_INT(metadata_segment_core_uuid),    ZUQ_PL_ARG_TERMINATOR(),
};

// As the list above but without the two runtime segments, whose memory a recovery load leaves as
// it was.
struct zuq_pipeline_arg zuq_metadata_load_sb_recov_load_segment_args[] = {
        ZUQ_PL_ARG_INT(metadata_segment_part_config),
        ZUQ_PL_ARG_INT(metadata_segment_core_config),
        ZUQ_PL_ARG_INT(metadata_segment_core_uuid),
        ZUQ_PL_ARG_TERMINATOR(),
};

// Save, load the superblock, validate it, load the rest, check their checksums, compare the core
// sets. The checksum step must follow validation, because the expected sums are themselves part of
// the superblock.
struct zuq_pipeline_properties zuq_metadata_load_sb_pipeline_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_load_superblock_finish,
        .steps =
                {
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_store_segment,
                                            zuq_metadata_load_sb_store_segment_args),
                        ZUQ_PL_STEP_ARG_INT(zuq_metadata_load_segment, metadata_segment_sb_config),
                        ZUQ_PL_STEP(_zuq_metadata_validate_superblock),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_load_segment,
                                            zuq_metadata_load_sb_load_segment_args),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_check_crc,
                                            zuq_metadata_load_sb_load_segment_args),
                        ZUQ_PL_STEP(_zuq_metadata_validate_core_config),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

struct zuq_pipeline_properties zuq_metadata_load_sb_recov_pipeline_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_load_superblock_finish,
        .steps =
                {
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_store_segment,
                                            zuq_metadata_load_sb_store_segment_args),
                        ZUQ_PL_STEP_ARG_INT(zuq_metadata_load_segment, metadata_segment_sb_config),
                        ZUQ_PL_STEP(_zuq_metadata_validate_superblock),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_load_segment,
                                            zuq_metadata_load_sb_recov_load_segment_args),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_check_crc,
                                            zuq_metadata_load_sb_recov_load_segment_args),
                        ZUQ_PL_STEP(_zuq_metadata_validate_core_config),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

// Both loads write into segment memory that must already exist, so a missing control block or
// superblock segment stops here and not in the middle of a pipeline.
void _zuq_metadata_check_fixed(zuq_cache_t cache)
{
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);

	ENV_BUG_ON(!ctrl);
	ENV_BUG_ON(!zuq_metadata_raw_get_mem(&ctrl->raw_desc[metadata_segment_sb_config]));
	ENV_BUG_ON(!zuq_metadata_raw_get_mem(&ctrl->raw_desc[metadata_segment_sb_runtime]));
}

} // namespace

void zuq_metadata_load_superblock(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_check_fixed(cache);
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_load_sb_pipeline_props, cmpl, priv);
}

// Differs from the normal load only in skipping the runtime segments; validation, the core check
// and the undo on failure are the same.
void zuq_metadata_load_superblock_recovery(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_check_fixed(cache);
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_load_sb_recov_pipeline_props, cmpl, priv);
}

/* ---- superblock write ---- */

namespace
{

// Used twice in a write. The first flush makes the new copies durable before the superblock names
// them; the second makes the superblock itself durable. The step only submits: the pipeline is
// resumed from zuq_metadata_generic_complete().
void zuq_metadata_flush_disk(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;

	(void)pipeline;
	(void)arg;
	zuq_submit_volume_flush(zuq_cache_get_volume(context->cache), zuq_metadata_generic_complete,
	                        context);
}

void zuq_metadata_settle_flush_end(void *priv, int error)
{
	auto *context = (struct zuq_metadata_context *)priv;

	// A failed flush leaves the debt standing, so the next write tries it again before it
	// overwrites anything.
	if (!error)
		context->ctrl->sb_flush_owed = false;
	zuq_metadata_generic_complete(priv, error);
}

/* Once the flush owed by a failed write has succeeded, the device names the
 * copy that memory names, and the other one may be overwritten. */
void zuq_metadata_settle_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;

	(void)arg;
	// The usual case: the last write did not fail after its superblock was written, so no extra
	// flush is spent.
	if (!context->ctrl->sb_flush_owed)
		ZUQ_PL_NEXT_RET(pipeline);

	zuq_submit_volume_flush(zuq_cache_get_volume(context->cache), zuq_metadata_settle_flush_end,
	                        context);
}

// Marks the point after which the flip may no longer be undone. Only the final flush follows, and
// the finish handler reads this mark to choose between its two ways of handling a failure.
void zuq_metadata_superblock_written(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;

	(void)arg;
	context->sb_written = true;
	ZUQ_PL_NEXT_RET(pipeline);
}

void zuq_metadata_flush_superblock_flap(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	struct zuq_superblock_config *sb = context->cache->conf_meta;

	(void)arg;
	// Flips which of the two copies is current, 0 to 1 or 1 to 0. Doing this before the first disk
	// flush could leave a superblock naming copies that are not yet durable.
	sb->flapping_idx = (sb->flapping_idx + 1) % 2;
	// Lets the finish handler tell whether there is a flip to undo; without it, a failure in an
	// earlier step would flip an index that never changed.
	context->sb_flapped = true;
	ZUQ_PL_NEXT_RET(pipeline);
}

// Has to run after the flip and right before the superblock is written, so that the sum covers the
// record as it goes to the device.
void zuq_metadata_calculate_crc_sb_config(zuq_pipeline_t pipeline, void *priv,
                                          zuq_pipeline_arg_t arg)
{
	auto *context = (struct zuq_metadata_context *)priv;
	struct zuq_superblock_config *sb = context->cache->conf_meta;

	(void)arg;
	sb->checksum[metadata_segment_sb_config] =
	        env_crc32(0, (const uint8_t *)sb, ZUQ_SUPERBLOCK_CRC_BYTES);
	ZUQ_PL_NEXT_RET(pipeline);
}

// Keeps the index in memory in step with the device after a failure. Say it was 0. If the
// superblock write fails, it went 0 to 1 and is set back to 0. If only the last flush fails, it
// stays 1 and a flush is owed. If a step before the flip fails, neither mark is set and it is
// still 0.
void zuq_metadata_flush_superblock_finish(zuq_pipeline_t pipeline, void *priv, int error)
{
	auto *context = (struct zuq_metadata_context *)priv;
	zuq_cache_t cache = context->cache;

	if (error) {
		zuq_metadata_error(cache);
		if (context->sb_written) {
			/* Page 0 naming the new copies may be on the device: the
			 * next write must not overwrite them, so memory keeps
			 * naming them, and that write flushes first. */
			context->ctrl->sb_flush_owed = true;
		} else if (context->sb_flapped) {
			/* The device still names the old copies: so must memory,
			 * so that the next write goes to the copies this one was
			 * writing. */
			struct zuq_superblock_config *sb = cache->conf_meta;

			sb->flapping_idx = (sb->flapping_idx + 1) % 2;
		}
	}

	_zuq_metadata_end_pipeline(pipeline, context, error);
}

// The segments a superblock write brings along; for each, the checksum is computed before the
// segment is written. Runtime segments are not among them.
struct zuq_pipeline_arg zuq_metadata_flush_sb_args[] = {
        ZUQ_PL_ARG_INT(metadata_segment_part_config),
        ZUQ_PL_ARG_INT(metadata_segment_core_config),
        ZUQ_PL_ARG_INT(metadata_segment_core_uuid),
        ZUQ_PL_ARG_TERMINATOR(),
};

// The order of steps is what keeps an interrupted write recoverable: the new copies are written
// and flushed while the superblock on the device still names the old ones, and only then is the
// superblock switched over. Moving the flip or either flush breaks this.
struct zuq_pipeline_properties zuq_metadata_flush_sb_pipeline_props = {
        .priv_size = sizeof(struct zuq_metadata_context),
        .finish = zuq_metadata_flush_superblock_finish,
        .steps =
                {
                        ZUQ_PL_STEP(zuq_metadata_settle_flush),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_calculate_crc, zuq_metadata_flush_sb_args),
                        ZUQ_PL_STEP_FOREACH(zuq_metadata_flush_segment, zuq_metadata_flush_sb_args),
                        ZUQ_PL_STEP(zuq_metadata_flush_disk),
                        ZUQ_PL_STEP(zuq_metadata_flush_superblock_flap),
                        ZUQ_PL_STEP(zuq_metadata_calculate_crc_sb_config),
                        ZUQ_PL_STEP_ARG_INT(zuq_metadata_flush_segment, metadata_segment_sb_config),
                        ZUQ_PL_STEP(zuq_metadata_superblock_written),
                        ZUQ_PL_STEP(zuq_metadata_flush_disk),
                        ZUQ_PL_STEP_TERMINATOR(),
                },
};

} // namespace

// Writes the configuration as it stands in memory, so callers change cache->conf_meta first. The
// result comes through cmpl.
void zuq_metadata_flush_superblock(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	_zuq_metadata_start_pipeline(cache, &zuq_metadata_flush_sb_pipeline_props, cmpl, priv);
}

void zuq_metadata_set_shutdown_status(zuq_cache_t cache,
                                      enum zuq_metadata_shutdown_status shutdown_status,
                                      zuq_metadata_end_t cmpl, void *priv)
{
	struct zuq_superblock_config *sb = cache->conf_meta;

	sb->clean_shutdown = shutdown_status;
	// Without the magic number, both validation and the probe would take the volume for one that
	// has no metadata.
	sb->magic_number = CACHE_MAGIC_NUMBER;
	zuq_metadata_flush_superblock(cache, cmpl, priv);
}

/* ---- zeroing ---- */

namespace
{

void zuq_metadata_sb_zero(struct zuq_metadata_segment *segment, zuq_metadata_end_t cmpl, void *priv)
{
	zuq_metadata_raw_zero(_sb(segment)->cache, segment->raw, cmpl, priv);
}

} // namespace

// Looks the segment up in the control block, which must therefore exist; completion is reported
// through cmpl with the given context.
void zuq_metadata_zero_superblock(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *context)
{
	zuq_metadata_sb_zero(_zuq_metadata_ctrl(cache)->segment[metadata_segment_sb_config], cmpl,
	                     context);
}
