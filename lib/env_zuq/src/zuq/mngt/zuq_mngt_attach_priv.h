/* What the attach, load and stop pipelines share with the standby ones:
 * their private areas and the steps that standby attach, standby load,
 * activation and the standby stop run as they are. */
#ifndef ZUQ_MNGT_ATTACH_PRIV_H
#define ZUQ_MNGT_ATTACH_PRIV_H

#include "cleaning/cleaning.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_pipeline.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_types.h"

/* ---- stop ---- */

typedef void (*_zuq_mngt_cache_unplug_end_t)(void *priv, int error);

struct _zuq_mngt_cache_unplug_context {
	_zuq_mngt_cache_unplug_end_t cmpl;
	void *priv;
	zuq_cache_t cache;
};

struct zuq_mngt_cache_stop_context {
	struct _zuq_mngt_cache_unplug_context unplug_context;
	zuq_mngt_cache_stop_end_t cmpl;
	void *priv;
	zuq_pipeline_t pipeline;
	zuq_cache_t cache;
	zuq_ctx_t ctx;
	char cache_name[ZUQ_CACHE_NAME_SIZE];
	int cache_write_error;
	/* Standby: the cache volume is still open (not standby-detached). */
	bool close_volume;
};

extern const struct zuq_pipeline_properties zuq_mngt_cache_stop_pipeline_properties;

/* Freezes the metadata counter; the pipeline goes on once the metadata I/O
 * in flight has ended. */
void _zuq_mngt_wait_metadata_io(zuq_cache_t cache, zuq_pipeline_t pipeline);

void zuq_mngt_cache_stop_wait_metadata_io(zuq_pipeline_t pipeline, void *priv,
                                          zuq_pipeline_arg_t arg);
/* Its int arg: true flushes all the metadata, false marks the device
 * detached (what detach runs). */
void zuq_mngt_cache_stop_unplug(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void zuq_mngt_cache_close_cache_volume(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void zuq_mngt_cache_deinit_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void zuq_mngt_cache_deinit_cache_volume(zuq_pipeline_t pipeline, void *priv,
                                        zuq_pipeline_arg_t arg);
void zuq_mngt_cache_stop_put_io_queues(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void zuq_mngt_cache_stop_finish(zuq_pipeline_t pipeline, void *priv, int error);

void __deinit_promotion_policy(zuq_cache_t cache);

/* ---- attach and load ---- */

typedef void (*_zuq_mngt_cache_attach_end_t)(zuq_cache_t cache, void *priv1, void *priv2,
                                             int error);

struct zuq_load_saved_config;

/* One attach: what is obtained so far, so that a failure releases exactly
 * that. */
struct zuq_cache_attach_context {
	struct zuq_mngt_cache_attach_config cfg;
	zuq_cache_t cache;
	uint64_t volume_size;

	struct {
		uint32_t device_alloc : 1;
		uint32_t volume_inited : 1;
		uint32_t volume_opened : 1;
		uint32_t attached_metadata_inited : 1;
		uint32_t cleaner_started : 1;
		uint32_t promotion_initialized : 1;
		uint32_t concurrency_inited : 1;
		uint32_t cleaning_policy_inited : 1;
		uint32_t cores_opened : 1;
		uint32_t superblock_loaded : 1;
		/* standby */
		uint32_t front_volume_inited : 1;
		uint32_t front_volume_opened : 1;
		uint32_t pio_mpool : 1;
		uint32_t pio_concurrency : 1;
	} flags;

	struct {
		zuq_cache_line_size_t line_size;
		enum zuq_metadata_shutdown_status shutdown_status;
		uint8_t dirty_flushed;
		bool cleaner_disabled;
	} metadata;

	/* In force before the attach; a failed attach leaves them so. */
	zuq_cleaning_t cleaning_policy;
	bool cleaner_disabled;

	/* Load only: the configuration the loaded one replaced, put back when
	 * the load fails, so that a later attach does not inherit the
	 * device's cores. */
	struct zuq_load_saved_config *saved_config;

	struct {
		void *rw_buffer;
		void *cmp_buffer;
		uint64_t reserved_lba_addr;
		zuq_pipeline_t pipeline;
	} test;

	_zuq_mngt_cache_attach_end_t cmpl;
	void *priv1;
	void *priv2;
	zuq_pipeline_t pipeline;
};

int _zuq_mngt_cache_validate_attach_cfg(const struct zuq_mngt_cache_attach_config *cfg);

/* Makes the pipeline and, unless stop_properties is NULL, the cache's stop
 * pipeline, fills the context (with the room to save the configuration a
 * load replaces when load) and runs it; cmpl gets -ZUQ_ERR_NO_MEM when any
 * of them cannot be made. */
void _zuq_mngt_cache_attach_launch(zuq_cache_t cache,
                                   const struct zuq_mngt_cache_attach_config *cfg,
                                   const struct zuq_pipeline_properties *properties,
                                   const struct zuq_pipeline_properties *stop_properties, bool load,
                                   _zuq_mngt_cache_attach_end_t cmpl, void *priv1, void *priv2);

/* Undoes by the context's flags, calls the context's cmpl and destroys
 * the pipeline. */
void _zuq_mngt_cache_attach_finish(zuq_pipeline_t pipeline, void *priv, int error);

/* Releases every core a load added. */
void _zuq_mngt_deinit_added_cores(struct zuq_cache_attach_context *context);

/* Hash table (and collision table when init_collision), partitions,
 * per-core statistics and metadata version of a cache being recovered. */
void init_attached_data_structures_recovery(zuq_cache_t cache, bool init_collision);

/* Takes the configured volume over as the cache device's and opens it:
 * 0, or the error to end the pipeline with (logged). Sets volume_size. */
int _zuq_mngt_attach_open_device_volume(struct zuq_cache_attach_context *context);

/* The line size (the configured one, else the cache's) and the cleaner
 * setting an attach takes from its configuration. */
void _zuq_mngt_init_properties_from_cfg(struct zuq_cache_attach_context *context);

/* Steps; each takes the attach context. */
void _zuq_mngt_init_attached_nonpersistent(zuq_pipeline_t pipeline, void *priv,
                                           zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_cache_device(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_read_properties(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_check_ram(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_prepare_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_test_volume(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_init_cleaner(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_init_promotion(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_populate_free(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_zero_superblock(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_flush_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_discard(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_flush(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_shutdown_status(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_attach_post_init(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_load_superblock(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_load_add_cores(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_load_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_load_metadata_recovery(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_load_rebuild_metadata(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);
void _zuq_mngt_load_init_cleaning(zuq_pipeline_t pipeline, void *priv, zuq_pipeline_arg_t arg);

#endif /* ZUQ_MNGT_ATTACH_PRIV_H */
