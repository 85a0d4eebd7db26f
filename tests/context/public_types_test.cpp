/* The public base types, as a C host sees them. */
#include <gtest/gtest.h>

#include "zuq/zuq_types.h"

extern "C" unsigned zuq_c_partition_unspecified(void);

namespace
{

TEST(PublicTypes, PartitionUnspecifiedIsTheAllOnesPartitionId)
{
	EXPECT_EQ(zuq_c_partition_unspecified(), 65535u);
	EXPECT_EQ(PARTITION_UNSPECIFIED, zuq_part_id_t(65535));
}

} // namespace
