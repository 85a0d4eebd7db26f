/* What a host written in C can name of the public types. */
#include "zuq/zuq_types.h"

unsigned zuq_c_partition_unspecified(void)
{
	zuq_part_id_t none = PARTITION_UNSPECIFIED;

	return none;
}
