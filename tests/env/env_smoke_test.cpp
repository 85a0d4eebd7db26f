/*
 * Checks env_crc32 with seed 0 against the standard CRC-32 check value.
 */
#include <gtest/gtest.h>

#include "zuq_env.h"

TEST(EnvCrc32, CheckValue)
{
	const char *s = "123456789";
	EXPECT_EQ(env_crc32(0, (const uint8_t *)s, 9), 0xCBF43926u);
}
