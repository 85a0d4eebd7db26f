/* Parameters of the nhit promotion policy: once the cache is filled to the
 * trigger, a core line enters it only at its n-th sighting. */
#ifndef ZUQ_PROMOTION_NHIT_H
#define ZUQ_PROMOTION_NHIT_H

#ifdef __cplusplus
extern "C" {
#endif

enum zuq_nhit_param {
	zuq_nhit_insertion_threshold, /* sightings that admit a core line */
	zuq_nhit_trigger_threshold,   /* occupancy, % of the lines, from which to count */
	zuq_nhit_param_max,
};

#define ZUQ_NHIT_MIN_THRESHOLD     2
#define ZUQ_NHIT_MAX_THRESHOLD     1000
#define ZUQ_NHIT_THRESHOLD_DEFAULT 3

#define ZUQ_NHIT_MIN_TRIGGER     0
#define ZUQ_NHIT_MAX_TRIGGER     100
#define ZUQ_NHIT_TRIGGER_DEFAULT 80

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_PROMOTION_NHIT_H */
