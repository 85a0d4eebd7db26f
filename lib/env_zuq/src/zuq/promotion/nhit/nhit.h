/* The nhit promotion policy: admits every miss while the cache fills, and
 * from the trigger occupancy on a core line only at its n-th sighting. */
#ifndef NHIT_H
#define NHIT_H

#include "promotion/nhit/nhit_hash.h"
#include "promotion/promotion.h"
#include "zuq/promotion/nhit.h"

/* The ring holds this many sightings per cache line. */
#define NHIT_MAPPING_RATIO 2

/* The policy's block of the superblock configuration, little-endian. */
struct nhit_promotion_policy_config {
	uint32_t insertion_threshold; /* sightings that admit a core line */
	uint32_t trigger_threshold;   /* % of the lines occupied from which to count */
};

/* The policy object's ctx. */
struct nhit_policy_context {
	nhit_hash_t hash_map;
};

void nhit_setup(zuq_cache_t cache);
int nhit_init(zuq_cache_t cache);
void nhit_deinit(zuq_promotion_policy_t policy);
int nhit_set_param(zuq_cache_t cache, uint8_t param_id, uint32_t param_value);
int nhit_get_param(zuq_cache_t cache, uint8_t param_id, uint32_t *param_value);
void nhit_req_purge(zuq_promotion_policy_t policy, struct zuq_request *req);
bool nhit_req_should_promote(zuq_promotion_policy_t policy, struct zuq_request *req);

#endif /* NHIT_H */
