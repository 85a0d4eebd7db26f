/* IO classes of a cache: configured as a whole, described one by one and
 * visited. A class is a user partition: a name, the largest share of the
 * cache's lines it may hold, an eviction priority and a cache mode. */
#ifndef ZUQ_IO_CLASS_H
#define ZUQ_IO_CLASS_H

#include "zuq_cfg.h"
#include "zuq_def.h"
#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One class's entry of a configuration. */
struct zuq_mngt_io_class_config {
	uint32_t class_id; /* 0 .. ZUQ_IO_CLASS_ID_MAX */
	uint32_t max_size; /* percent of the cache's lines, 0 .. 100 */
	/* NULL removes the class; class 0 keeps its name "unclassified". */
	const char *name;
	/* zuq_cache_mode_none .. zuq_cache_mode_max; anything but the six
	 * modes follows the cache's mode. */
	zuq_cache_mode_t cache_mode;
	int16_t prio; /* -1 pinned, else 0 (evicted last) .. 255 */
};

/* Applied in array order: of two entries for one class the later decides. */
struct zuq_mngt_io_classes_config {
	struct zuq_mngt_io_class_config config[ZUQ_CONFIG_MAX_IO_CLASSES];
};

struct zuq_io_class_info {
	char name[ZUQ_IO_CLASS_NAME_MAX];
	zuq_cache_mode_t cache_mode;
	int16_t priority;
	uint32_t curr_size;                  /* lines held now; 0 without a cache device */
	uint32_t min_size;                   /* percent */
	uint32_t max_size;                   /* percent */
	zuq_cleaning_t cleaning_policy_type; /* the cache's */
};

/* A nonzero result ends the walk and is returned by it. */
typedef int (*zuq_io_class_visitor_t)(zuq_cache_t cache, uint32_t io_class, void *cntx);

/* All entries or none: 0; -ZUQ_ERR_INVAL without a cache device, for an
 * entry that is not valid (nothing changed) or for one that cannot be
 * applied (everything put back); -ZUQ_ERR_NO_MEM; -ZUQ_ERR_CACHE_STANDBY.
 * The caller holds the management lock. Reaches the device with the next
 * metadata save. */
int zuq_mngt_cache_io_classes_configure(zuq_cache_t cache,
                                        const struct zuq_mngt_io_classes_config *cfg);

/* 0, -ZUQ_ERR_INVAL (NULL info, class beyond the last),
 * -ZUQ_ERR_IO_CLASS_NOT_EXIST, -ZUQ_ERR_CACHE_STANDBY. Takes no lock. */
int zuq_cache_io_class_get_info(zuq_cache_t cache, uint32_t io_class,
                                struct zuq_io_class_info *info);

/* Calls visitor for each valid class in eviction order (the highest
 * priority value first). -ZUQ_ERR_INVAL for a NULL visitor,
 * -ZUQ_ERR_CACHE_STANDBY. */
int zuq_io_class_visit(zuq_cache_t cache, zuq_io_class_visitor_t visitor, void *cntx);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_IO_CLASS_H */
