/* Names shared by every unit of the metadata: the segments' display names
 * and the completion of the asynchronous metadata operations. */
#ifndef ZUQ_METADATA_COMMON_H
#define ZUQ_METADATA_COMMON_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"
#include "metadata/metadata_segment_id.h"

/* Completion of flush, load, zero and the superblock operations. */
typedef void (*zuq_metadata_end_t)(void *priv, int error);

/* Display names for log messages, indexed by segment id. */
extern const char *const zuq_metadata_segment_names[metadata_segment_max];

#endif /* ZUQ_METADATA_COMMON_H */
