/*
 * Binds a raw metadata container to the superblock's segment and supplies the pipeline steps that
 * load, write and checksum it. A step takes the segment id from its argument, finds the segment
 * through the context's control block, and moves the pipeline on or finishes it with an error.
 * Load and flush leave that to zuq_metadata_generic_complete, which the container's I/O calls at
 * its end. A flush and the flushed-checksum step share the container's flush_left flag, so the
 * checksum step must come after the flush of the same segment.
 */
#include "metadata/metadata_segment.h"

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_pipeline.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

struct zuq_metadata_segment *_zuq_metadata_segment_of(struct zuq_metadata_context *context,
                                                      zuq_pipeline_arg_t arg, int *segment_id)
{
	*segment_id = zuq_pipeline_arg_get_int(arg);
	// An id outside the enum is a programming error and fatal; an id in range may still give NULL,
	// which the caller has to handle.
	ENV_BUG_ON(*segment_id < 0 || *segment_id >= metadata_segment_max);
	return context->ctrl->segment[*segment_id];
}

/* A step on a segment that this layout does not have (the cleaning segment
 * of a cache laid out without cleaner, asked for by a stored configuration
 * that says otherwise) fails its pipeline: NULL then. */
struct zuq_metadata_segment *_zuq_metadata_segment_or_fail(zuq_pipeline_t pipeline,
                                                           struct zuq_metadata_context *context,
                                                           zuq_pipeline_arg_t arg, int *segment_id)
{
	struct zuq_metadata_segment *segment = _zuq_metadata_segment_of(context, arg, segment_id);

	if (!segment) {
		zuq_cache_log(context->cache, log_err, "Metadata segment %s is not laid out\n",
		              zuq_metadata_segment_names[*segment_id]);
		// The pipeline has ended here, so a caller that gets NULL must return at once, without
		// another next or finish.
		zuq_pipeline_finish(pipeline, -ZUQ_ERR_INVAL);
	}
	return segment;
}

} // namespace

int zuq_metadata_segment_init_in_place(struct zuq_metadata_segment *segment, zuq_cache_t cache,
                                       struct zuq_metadata_raw *raw,
                                       zuq_flush_page_synch_t lock_page_pfn,
                                       zuq_flush_page_synch_t unlock_page_pfn,
                                       struct zuq_metadata_segment *superblock)
{
	int result;

	result = zuq_metadata_raw_init(cache, lock_page_pfn, unlock_page_pfn, raw);
	if (result)
		return result;

	segment->raw = raw;
	segment->superblock = superblock;
	return 0;
}

int zuq_metadata_segment_init(struct zuq_metadata_segment **self, zuq_cache_t cache,
                              struct zuq_metadata_raw *raw, zuq_flush_page_synch_t lock_page_pfn,
                              zuq_flush_page_synch_t unlock_page_pfn,
                              struct zuq_metadata_segment *superblock)
{
	struct zuq_metadata_segment *segment;
	int result;

	segment = (struct zuq_metadata_segment *)env_vzalloc(sizeof(*segment));
	if (!segment)
		return -ZUQ_ERR_NO_MEM;

	result = zuq_metadata_segment_init_in_place(segment, cache, raw, lock_page_pfn,
	                                            unlock_page_pfn, superblock);
	if (result) {
		// Only the segment's own memory is released: the container failed to initialise, so
		// zuq_metadata_raw_deinit is not called for it.
		env_vfree(segment);
		return result;
	}

	*self = segment;
	return 0;
}

void zuq_metadata_segment_destroy(zuq_cache_t cache, struct zuq_metadata_segment *self)
{
	if (!self)
		return;

	// The container goes first because its pointer is read from the segment, which is freed next.
	// The segment must have been allocated as in zuq_metadata_segment_init; one set up in place
	// inside other memory must not be passed here.
	zuq_metadata_raw_deinit(cache, self->raw);
	env_vfree(self);
}

void zuq_metadata_generic_complete(void *priv, int error)
{
	struct zuq_metadata_context *context = (struct zuq_metadata_context *)priv;

	// Exactly one of finish and next is called for a completed I/O, so a step that passes this
	// completion must not advance the pipeline itself.
	if (error)
		zuq_pipeline_finish(context->pipeline, error);
	else
		zuq_pipeline_next(context->pipeline);
}

void zuq_metadata_load_segment(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	struct zuq_metadata_context *context = (struct zuq_metadata_context *)priv;
	struct zuq_metadata_segment *segment;
	unsigned copy = 0;
	int segment_id;

	segment = _zuq_metadata_segment_or_fail(pipeline, context, arg, &segment_id);
	if (!segment)
		return;
	// Only a flapping segment asks the superblock which copy is current, so the superblock must
	// hold its loaded contents by then. Other segments use copy 0.
	if (segment->raw->flapping)
		copy = zuq_metadata_superblock_get_flapping_idx(segment->superblock);

	zuq_metadata_raw_load_all(context->cache, segment->raw, zuq_metadata_generic_complete,
	                          context, copy);
}

void zuq_metadata_flush_segment(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	struct zuq_metadata_context *context = (struct zuq_metadata_context *)priv;
	struct zuq_metadata_segment *segment;
	unsigned copy = 0;
	int segment_id;

	segment = _zuq_metadata_segment_or_fail(pipeline, context, arg, &segment_id);
	if (!segment)
		return;
	// The write is skipped once: as_on_device is consumed here, and flush_left tells
	// zuq_metadata_calculate_flushed_crc that no pages were written in this round. No I/O is
	// started, so the step moves the pipeline on by itself.
	if (segment->raw->as_on_device) {
		segment->raw->as_on_device = false;
		segment->raw->flush_left = true;
		zuq_pipeline_next(pipeline);
		return;
	}
	/* A flapping segment goes to the copy that the superblock does not name. */
	if (segment->raw->flapping)
		copy = zuq_metadata_superblock_get_next_flapping_idx(segment->superblock);

	zuq_metadata_raw_flush_all(context->cache, segment->raw, zuq_metadata_generic_complete,
	                           context, copy);
}

namespace
{

void _zuq_metadata_calculate_crc(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg,
                                 bool flushed)
{
	struct zuq_metadata_context *context = (struct zuq_metadata_context *)priv;
	struct zuq_metadata_segment *segment;
	int segment_id;
	uint32_t crc;

	segment = _zuq_metadata_segment_or_fail(pipeline, context, arg, &segment_id);
	if (!segment)
		return;
	/* Left on the device: its stored checksum stands. */
	if (flushed && segment->raw->flush_left) {
		// Consumed as well, so that the next flush that does write its pages gets a new checksum.
		segment->raw->flush_left = false;
		zuq_pipeline_next(pipeline);
		return;
	}
	// The flushed variant reuses the sum gathered during the write, while the plain one has the
	// container compute it now. The last argument is false after a flush and true after a load, as
	// in zuq_metadata_check_crc.
	crc = flushed ? zuq_metadata_raw_moved_checksum(context->cache, segment->raw, false)
	              : zuq_metadata_raw_checksum(context->cache, segment->raw);
	zuq_metadata_superblock_set_checksum(segment->superblock,
	                                     (enum zuq_metadata_segment_id)segment_id, crc);

	zuq_pipeline_next(pipeline);
}

} // namespace

void zuq_metadata_calculate_crc(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	// This variant does not look at flush_left and leaves it as it finds it.
	_zuq_metadata_calculate_crc(pipeline, priv, arg, false);
}

void zuq_metadata_calculate_flushed_crc(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	_zuq_metadata_calculate_crc(pipeline, priv, arg, true);
}

void zuq_metadata_check_crc(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg)
{
	struct zuq_metadata_context *context = (struct zuq_metadata_context *)priv;
	struct zuq_metadata_segment *segment;
	int segment_id;
	uint32_t crc;

	segment = _zuq_metadata_segment_or_fail(pipeline, context, arg, &segment_id);
	if (!segment)
		return;
	// Relies on the load step of the same segment having run earlier, since the sum belongs to the
	// pages that were moved then.
	crc = zuq_metadata_raw_moved_checksum(context->cache, segment->raw, true);

	if (crc != zuq_metadata_superblock_get_checksum(segment->superblock,
	                                                (enum zuq_metadata_segment_id)segment_id)) {
		zuq_cache_log(context->cache, log_err, "Loading %s ERROR, invalid checksum\n",
		              zuq_metadata_segment_names[segment_id]);
		// A mismatch ends the whole pipeline, so the steps queued after this one do not go on with
		// the segment's contents.
		zuq_pipeline_finish(pipeline, -ZUQ_ERR_CRC_MISMATCH);
		return;
	}

	zuq_pipeline_next(pipeline);
}
