/* A device attached after a detach, of the other kind (atomic or not) than
 * the one the cores were added on, keeps what is written through it over a
 * clean stop and over a crash. */
#include <gtest/gtest.h>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

// The kinds of the first and second cache device, and whether the first cache ends in a crash or a
// clean stop.
struct row {
	const char *name;
	bool first_atomic, second_atomic, crash;
};

class Reattach : public ::testing::TestWithParam<row>
{
};

// Cache a adds the cores on the first device, moves to the second and writes there; cache b then
// loads from that second device and reads back.
TEST_P(Reattach, WritesThroughTheNewDeviceComeBackAfterItsLoad)
{
	const row &p = GetParam();
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 2;
	o.core_size = 4ull << 20;
	o.atomic = p.first_atomic;
	o.name = unique_name("reattach");
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), 2u);
	ASSERT_EQ(a.detach(), 0);

	a.opts.atomic = p.second_atomic;
	a.cache_ram.atomic = p.second_atomic;
	// Built only after the flag in cache_ram has changed, since the disk is made from it; the
	// options must name the same kind.
	a.cache_disk = std::make_shared<cache_bdev::ram_disk>(a.cache_ram);
	ASSERT_EQ(a.attach(), 0);
	std::vector<uint8_t> written[2];
	for (int k = 0; k < 2; k++) {
		written[k].resize(4096);
		// The stamp starts at 0 for core 0 and at 4 MiB for core 1, so data returned from the
		// wrong core would not match.
		stamp_sectors(written[k].data(), k * o.core_size, 4096, 7);
		ASSERT_EQ(host_io_bytes(a, k, ZUQ_WRITE, 8192 * k, 4096, &written[k]), 0);
	}
	if (p.crash)
		ASSERT_EQ(a.save_as_crashed(), 0);
	else
		ASSERT_EQ(a.stop(), 0);

	attached_cache_options ob = o;
	// Cache b starts with no cores and no device, so the reads below depend on the load bringing
	// both cores back.
	ob.cores = 0;
	ob.attach = false;
	// The options were copied from the first device's, so the kind must be replaced along with the
	// disk.
	ob.atomic = p.second_atomic;
	ob.disk = a.cache_disk;
	attached_cache b(ob);
	ASSERT_EQ(b.load(), 0);
	for (int k = 0; k < 2; k++) {
		std::vector<uint8_t> got;
		ASSERT_EQ(host_io_bytes(b, k, ZUQ_READ, 8192 * k, 4096, &got), 0);
		EXPECT_EQ(got, written[k]) << "core " << k;
	}
}

INSTANTIATE_TEST_SUITE_P(Rows, Reattach,
                         ::testing::Values(row{"plain_plain", false, false, false},
                                           row{"atomic_plain", true, false, false},
                                           row{"plain_atomic", false, true, false},
                                           row{"atomic_atomic", true, true, false},
                                           row{"atomic_plain_crash", true, false, true},
                                           row{"plain_atomic_crash", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
