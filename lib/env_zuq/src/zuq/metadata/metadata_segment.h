/* A metadata segment: one container bound to the superblock, which keeps the
 * segment's checksum and the current copy of the alternating segments; and
 * the pipeline steps that load, write and checksum a segment. */
#ifndef METADATA_SEGMENT_H
#define METADATA_SEGMENT_H

#include "metadata/metadata_raw.h"
#include "utils/utils_pipeline.h"

struct zuq_metadata_segment {
	struct zuq_metadata_raw *raw; /* lives in the control block, not owned */
	/* The superblock's own segment; the superblock object begins with it. */
	struct zuq_metadata_segment *superblock;
};

/* Initialises the container; on its error the segment is left unchanged. */
int zuq_metadata_segment_init_in_place(struct zuq_metadata_segment *segment, zuq_cache_t cache,
                                       struct zuq_metadata_raw *raw,
                                       zuq_flush_page_synch_t lock_page_pfn,
                                       zuq_flush_page_synch_t unlock_page_pfn,
                                       struct zuq_metadata_segment *superblock);

/* Allocates the segment; *self is set only on success. */
int zuq_metadata_segment_init(struct zuq_metadata_segment **self, zuq_cache_t cache,
                              struct zuq_metadata_raw *raw, zuq_flush_page_synch_t lock_page_pfn,
                              zuq_flush_page_synch_t unlock_page_pfn,
                              struct zuq_metadata_segment *superblock);

/* Deinitialises the container and frees the segment; NULL does nothing. */
void zuq_metadata_segment_destroy(zuq_cache_t cache, struct zuq_metadata_segment *self);

/* Completion of a container's whole-segment I/O: priv is the pipeline's
 * zuq_metadata_context. */
void zuq_metadata_generic_complete(void *priv, int error);

/* Pipeline steps over a zuq_metadata_context; arg is the segment id. */
void zuq_metadata_load_segment(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void zuq_metadata_flush_segment(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void zuq_metadata_calculate_crc(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
/* The same, right after the segment's whole flush in the same pipeline:
 * the checksum taken as its pages were written. */
void zuq_metadata_calculate_flushed_crc(zuq_pipeline_t pipeline, void *priv,
                                        zuq_pipeline_arg_t arg);
void zuq_metadata_check_crc(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);

#endif /* METADATA_SEGMENT_H */
