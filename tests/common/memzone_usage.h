/* What the platform's allocator holds, read from its zone dump. */
#ifndef MEMZONE_USAGE_H
#define MEMZONE_USAGE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "vrex/env.h"

namespace test
{

inline std::string memzone_dump()
{
	char *text = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&text, &len);
	vrex_memzone_dump(f);
	fclose(f);
	std::string s(text, len);
	free(text);
	return s;
}

/* A step that is undone gives back every block and every pool it took. */
struct zone_usage {
	long long pools = -1;
	long long blocks = -1;
	bool operator==(const zone_usage &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const zone_usage &u)
{
	return os << u.pools << " pools, " << u.blocks << " blocks";
}

/* From the dump's first line. */
inline zone_usage zone_usage_now()
{
	zone_usage u;
	long long pool_bytes = 0;
	EXPECT_EQ(sscanf(memzone_dump().c_str(), "memzones: %lld pools, %lld bytes; %lld blocks",
	                 &u.pools, &pool_bytes, &u.blocks),
	          3);
	return u;
}

} // namespace test

#endif /* MEMZONE_USAGE_H */
