/* The metadata control block of a cache and the private record of the
 * metadata pipelines. */
#ifndef ZUQ_METADATA_INTERNAL_H
#define ZUQ_METADATA_INTERNAL_H

#include "metadata/metadata_common.h"
#include "metadata/metadata_raw.h"
#include "zuq_cache_priv.h"

struct zuq_metadata_segment;
struct zuq_pipeline;
struct zuq_pipeline_properties;

/* One per cache, from the fixed stage to its teardown. */
struct zuq_metadata_ctrl {
	zuq_cache_line_t cachelines; /* after the fit; the collision table's size */
	zuq_cache_line_t start_page; /* always 0 */
	zuq_cache_line_t count_pages;
	uint32_t device_lines; /* device bytes / line size */
	size_t mapping_size;   /* collision record bytes */
	struct zuq_metadata_raw raw_desc[metadata_segment_max];
	/* [0] is the superblock's segment; NULL for a disabled segment and
	 * before its stage. */
	struct zuq_metadata_segment *segment[metadata_segment_max];
	/* A superblock write's page 0 reached the device but the flush after
	 * it failed: the device may name either copy until a flush succeeds,
	 * so the next write flushes before it touches a copy. */
	bool sb_flush_owed;
};

static inline struct zuq_metadata_ctrl *_zuq_metadata_ctrl(zuq_cache_t cache)
{
	return (struct zuq_metadata_ctrl *)cache->metadata.priv;
}

static inline struct zuq_metadata_raw *_zuq_metadata_raw(zuq_cache_t cache,
                                                         enum zuq_metadata_segment_id id)
{
	return &_zuq_metadata_ctrl(cache)->raw_desc[id];
}

/* Private data of every metadata pipeline. */
struct zuq_metadata_context {
	zuq_metadata_end_t cmpl;
	void *priv;
	struct zuq_pipeline *pipeline;
	zuq_cache_t cache;
	struct zuq_metadata_ctrl *ctrl;
	/* Snapshots of the fixed segments taken by the superblock load. */
	struct zuq_metadata_raw segment_copy[metadata_segment_fixed_size_max];
	/* The superblock write has switched flapping_idx (undone on failure
	 * unless page 0 has reached the device). */
	bool sb_flapped;
	/* The superblock write's page 0 has reached the device. */
	bool sb_written;
	/* Atomic recovery: the owner of the line being rebuilt, from its first
	 * usable sector; kept across reads, which may end inside a line. */
	struct {
		bool recorded;
		zuq_core_id_t core_id;
		uint64_t core_line;
	} atomic_owner;
};

/* Runs a metadata pipeline over a fresh context; cmpl gets the error of a
 * failed creation too. */
void _zuq_metadata_start_pipeline(zuq_cache_t cache, struct zuq_pipeline_properties *props,
                                  zuq_metadata_end_t cmpl, void *priv);
/* A finish handler's last step: completes the caller and frees the pipeline. */
void _zuq_metadata_end_pipeline(struct zuq_pipeline *pipeline, struct zuq_metadata_context *context,
                                int error);

/* The stages' own steps. */
int zuq_metadata_init_fixed_size(zuq_cache_t cache, zuq_cache_line_size_t line_size);
void zuq_metadata_deinit_fixed_size(zuq_cache_t cache);
struct zuq_metadata_ctrl *zuq_metadata_ctrl_init(bool metadata_volatile);
void zuq_metadata_config_init(zuq_cache_t cache, zuq_cache_line_size_t line_size);
int zuq_metadata_calculate_metadata_size(zuq_cache_t cache, struct zuq_metadata_ctrl *ctrl,
                                         zuq_cache_line_size_t line_size);
bool zuq_metadata_calculate_exception_hndl(zuq_cache_t cache, int64_t unused_lines,
                                           int64_t device_lines);

#endif /* ZUQ_METADATA_INTERNAL_H */
