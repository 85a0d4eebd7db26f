/* Pass-through reads of lines left dirty by write-back race the cleaner
 * over the same lines: the read must have them cleaned before it reads the
 * core, and holds them only for reading, so the cleaner may be cleaning
 * them at the same moment. Every read returns the last write, and so does
 * the core once both are done. */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t region = 64 * 1024;
constexpr int readers_n = 3;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int rounds = 40;
#else
constexpr int rounds = 300;
#endif

void set_mode(attached_cache &c, zuq_cache_mode_t mode)
{
	c.lock();
	EXPECT_EQ(zuq_mngt_cache_set_mode(c.cache, mode), 0);
	zuq_mngt_cache_unlock(c.cache);
}

TEST(CleanRace, PassThroughReadsOfDirtyLinesRaceTheCleaner)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.io_queues = 1 + readers_n;
	o.cores = 1;
	o.core_size = 1ull << 20;
	o.cleaner = true;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);
	env_atomic_set(&c.cores[0]->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);

	host_buffer buf(c.ctx, region);
	std::vector<uint8_t> bytes(region);
	for (int n = 1; n <= rounds; n++) {
		set_mode(c, zuq_cache_mode_wb);
		stamp_sectors(bytes.data(), 0, region, n);
		buf.fill(bytes.data(), region);
		ASSERT_EQ(c.host_io(0, 0, ZUQ_WRITE, 0, region, buf.data), 0);
		set_mode(c, zuq_cache_mode_pt);

		/* Several readers line by line, each from another line: each read
		 * has the dirty lines it holds cleaned, while other reads and the
		 * cleaner clean them too. */
		std::vector<std::thread> readers;
		for (int t = 0; t < readers_n; t++) {
			readers.emplace_back([&, t] {
				host_buffer line(c.ctx, 4096);
				for (uint64_t i = 0; i < region / 4096; i++) {
					uint64_t a = ((i + t * 5) % (region / 4096)) * 4096;
					ASSERT_EQ(c.host_io(0, 1 + t, ZUQ_READ, a, 4096, line.data),
					          0);
					std::vector<uint8_t> got = line.contents(4096);
					ASSERT_TRUE(std::equal(got.begin(), got.end(),
					                       bytes.begin() + a))
					        << "round " << n << ", line at " << a;
				}
			});
		}
		EXPECT_TRUE(c.drain_dirty());
		for (auto &r : readers)
			r.join();
		ASSERT_FALSE(HasFatalFailure());
		ASSERT_TRUE(c.core_disk(0).raw(0, region) == bytes) << "round " << n;
	}
	ASSERT_EQ(c.stop(), 0);
}

} // namespace
