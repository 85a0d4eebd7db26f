/* Switching the cleaning policy of a running cache, and its parameters:
 * the new policy must track exactly the lines that are dirty, whatever the
 * writes did while the switch ran. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq/cleaning/alru.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

// Receives the completion of a policy switch. The error starts at INT_MIN, so a switch whose
// completion has not run can't be mistaken for one that ended with 0 or with a ZUQ error.
struct switch_result {
	std::atomic<int> calls{0};
	std::atomic<int> error{INT_MIN};

	static void end(void *priv, int error)
	{
		auto *r = static_cast<switch_result *>(priv);
		// The error is stored before the count is raised, so a thread that polls the count and
		// sees it non-zero reads the final error.
		r->error.store(error);
		r->calls.fetch_add(1);
	}
};

/* With the management lock held, as a host does. */
int set_policy(attached_cache &c, zuq_cleaning_t policy)
{
	switch_result r;
	c.lock();
	zuq_mngt_cache_cleaning_set_policy(c.cache, policy, switch_result::end, &r);
	// Without threads this loop has to run the queued steps itself. It gives up when pump_once()
	// finds nothing to do, so a switch that stalls fails the count check below instead of hanging
	// the test.
	while (!r.calls.load()) {
		if (c.opts.threads)
			std::this_thread::yield();
		else if (!c.pump_once())
			break;
	}
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

zuq_cleaning_t policy_of(attached_cache &c)
{
	// Starts as a value that is no policy, so a get that writes nothing can't pass for a match.
	zuq_cleaning_t p = zuq_cleaning_max;
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_policy(c.cache, &p), 0);
	return p;
}

std::string msg(attached_cache &c, const std::string &text)
{
	return std::string(zuq_cache_get_name(c.cache)) + ": " + text;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the writes down a lot, so fewer of them keep the run time bearable.
constexpr int writes_per_thread = 200;
#else
constexpr int writes_per_thread = 800;
#endif

class CleaningPolicySwitchTo : public ::testing::TestWithParam<zuq_cleaning_t>
{
};

/* Write-back writes on three threads while the policy changes under them;
 * then the cleaner alone, run while idle, must make the cache clean, and
 * the core must hold what was written. */
TEST_P(CleaningPolicySwitchTo, UnderWriteBackWritesTheNewPolicyTracksEveryDirtyLine)
{
	const zuq_cleaning_t last = GetParam();
	constexpr int threads = 3;
	constexpr uint64_t core_size = 8ull << 20;
	constexpr uint32_t chunk = 16 * 1024;
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.io_queues = threads;
	o.cores = 1;
	o.core_size = core_size;
	o.cleaner = true;
	attached_cache c(o);
	ASSERT_EQ(c.cores.size(), 1u);

	c.stamp_core(0, core_size);
	// Generation expected in each sector. Entries of sectors that no thread writes stay 0, the
	// generation expected of the initial stamp. The threads update it without a lock, which works
	// because no two of them share a chunk.
	std::vector<uint64_t> gen(core_size / sector_size, 0);
	std::atomic<uint64_t> next_gen{1};
	std::atomic<bool> stop{false};
	std::atomic<int> failures{0};

	auto worker = [&](int t) {
		std::mt19937_64 rng(5 + t);
		host_buffer buf(c.ctx, chunk);
		std::vector<uint8_t> bytes(chunk);
		const uint64_t chunks = core_size / chunk;
		// Each thread does at least its quota and then goes on until stop is set, so writes are in
		// flight during every switch. One failure ends all the threads.
		for (int i = 0; (i < writes_per_thread || !stop.load()) && !failures.load(); i++) {
			// Gives each thread its own chunks, those with ci % 3 == t. There are 512 chunks and
			// 512 / 3 is 170, so the highest index is 169 * 3 + 2 = 509 and the last two chunks
			// are not written.
			uint64_t ci = (rng() % (chunks / threads)) * threads + t;
			// One to four blocks of 4096 bytes, so a write stays within its 16 KiB chunk and can't
			// reach another thread's sectors.
			uint32_t len = (uint32_t)(1 + rng() % (chunk / 4096)) * 4096;
			uint64_t addr = ci * chunk;
			uint64_t g = next_gen.fetch_add(1);
			stamp_sectors(bytes.data(), addr, len, g);
			buf.fill(bytes.data(), len);
			if (c.host_io(0, t, ZUQ_WRITE, addr, len, buf.data)) {
				failures++;
				return;
			}
			// Recorded after the write was acknowledged. Later writes of the same sectors come
			// from this same thread, so the last entry is the newest data.
			for (uint32_t s = 0; s < len / sector_size; s++)
				gen[addr / sector_size + s] = g;
		}
	};

	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back(worker, t);
	// No two neighbours in the list are equal, and the nop before the last entry makes the switch
	// to the tested policy a real change even when that policy is alru.
	for (zuq_cleaning_t p :
	     {zuq_cleaning_nop, zuq_cleaning_acp, zuq_cleaning_alru, zuq_cleaning_nop, last}) {
		EXPECT_EQ(set_policy(c, p), 0);
		EXPECT_EQ(policy_of(c), p);
	}
	// Set after the last switch, so the writes also overlap the change to the tested policy.
	stop = true;
	for (auto &t : ts)
		t.join();
	ASSERT_EQ(failures.load(), 0);
	// With no dirty line left, the drain below would prove nothing.
	ASSERT_TRUE(zuq_mngt_cache_is_dirty(c.cache));

	// The disk is read directly afterwards, past the cache. A dirty line that the new policy had
	// lost track of would show there as an older generation.
	ASSERT_TRUE(c.drain_dirty());
	std::vector<uint8_t> raw = c.core_disk(0).raw(0, core_size);
	for (uint64_t s = 0; s < core_size / sector_size; s++)
		ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
		          (int64_t)gen[s])
		        << "sector " << s;
}

INSTANTIATE_TEST_SUITE_P(Policies, CleaningPolicySwitchTo,
                         ::testing::Values(zuq_cleaning_alru, zuq_cleaning_acp),
                         [](const auto &info) {
	                         return std::string(info.param == zuq_cleaning_acp ? "acp"
	                                                                           : "alru");
                         });

/* The switch leaves the cache on nop with the initialisation's error. */
TEST(CleaningPolicySwitch, AFailedInitialisationLeavesNop)
{
	attached_cache c([] {
		attached_cache_options o;
		o.cores = 1;
		return o;
	}());
	// Starting from nop makes the switch to alru below a real change.
	ASSERT_EQ(set_policy(c, zuq_cleaning_nop), 0);

	switch_result r;
	c.lock();
	// Requested by hand rather than through set_policy(), because the faults must be armed between
	// the request and the running of its steps.
	zuq_mngt_cache_cleaning_set_policy(c.cache, zuq_cleaning_alru, switch_result::end, &r);
	/* Every allocation from here on: the pipeline exists already. */
	alloc_fault_arm(1, 1000000);
	while (!r.calls.load() && c.pump_once())
		;
	// Disarmed before the unlock and the checks, so that the faults hit the steps of the switch
	// and nothing after them.
	alloc_fault_disarm();
	zuq_mngt_cache_unlock(c.cache);

	EXPECT_EQ(r.error.load(), -ZUQ_ERR_NO_MEM);
	EXPECT_EQ(policy_of(c), zuq_cleaning_nop);
	EXPECT_EQ(c.host.count_lines(msg(
	                  c, "Failed to initialize alru cleaning policy. Setting nop instead\n")),
	          1);
	// A counter left frozen would mean that the failure path skipped the second half of the freeze
	// and unfreeze pair.
	EXPECT_FALSE(zuq_refcnt_frozen(&c.cache->cleaner.refcnt));

	EXPECT_EQ(set_policy(c, zuq_cleaning_alru), 0);
	EXPECT_EQ(policy_of(c), zuq_cleaning_alru);
	// The log still holds the failed attempt, so a count of 1 shows that the failure did not
	// report a change.
	EXPECT_EQ(c.host.count_lines(msg(c, "Changing cleaning policy from nop to alru\n")), 1);
}

/* A host that runs I/O and management on one thread: host I/O queued
 * between the two steps of the switch runs, and the switch ends. */
TEST(CleaningPolicySwitch, OneThreadHostRunsItsIoBetweenTheSteps)
{
	attached_cache c([] {
		attached_cache_options o;
		o.cores = 1;
		o.cache_mode = zuq_cache_mode_wb;
		return o;
	}());

	switch_result r;
	c.lock();
	zuq_mngt_cache_cleaning_set_policy(c.cache, zuq_cleaning_nop, switch_result::end, &r);
	/* The first step: the counter is frozen, the second step queued. */
	ASSERT_EQ(c.pump_once(), 1u);
	ASSERT_TRUE(zuq_refcnt_frozen(&c.cache->cleaner.refcnt));

	host_buffer buf(c.ctx, 4096);
	std::vector<uint8_t> bytes(4096);
	stamp_sectors(bytes.data(), 0, 4096, 9);
	buf.fill(bytes.data(), 4096);
	// The write must complete while the switch is half done, which it could not if the frozen
	// counter held up host I/O.
	EXPECT_EQ(c.host_io(0, 0, ZUQ_WRITE, 0, 4096, buf.data), 0);

	// Skipped if the switch has already ended while the write was being served.
	while (!r.calls.load() && c.pump_once())
		;
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.error.load(), 0);
	EXPECT_EQ(policy_of(c), zuq_cleaning_nop);
	EXPECT_FALSE(zuq_refcnt_frozen(&c.cache->cleaner.refcnt));
}

TEST(CleaningPolicySwitch, Refusals)
{
	attached_cache c([] {
		attached_cache_options o;
		o.cores = 1;
		return o;
	}());

	EXPECT_EQ(set_policy(c, zuq_cleaning_max), -ZUQ_ERR_INVAL);
	EXPECT_EQ(set_policy(c, (zuq_cleaning_t)-1), -ZUQ_ERR_INVAL);

	// Setting the policy that is already active succeeds and leaves a message. It also shows that
	// a new cache starts on alru, since the calls before it were refused.
	EXPECT_EQ(set_policy(c, zuq_cleaning_alru), 0);
	EXPECT_EQ(c.host.count_lines(msg(c, "Cleaning policy alru is already set\n")), 1);

	// Standby is simulated by setting its state bit directly, and cleared again before the policy
	// is read back.
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	zuq_cleaning_t p;
	uint32_t v;
	EXPECT_EQ(set_policy(c, zuq_cleaning_nop), -ZUQ_ERR_CACHE_STANDBY);
	// The policy value is checked before the cache state: in standby an invalid policy still
	// yields INVAL, while a valid one yields CACHE_STANDBY.
	EXPECT_EQ(set_policy(c, zuq_cleaning_max), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_policy(c.cache, &p), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(c.cache, zuq_cleaning_alru,
	                                            zuq_alru_wake_up_time, 5),
	          -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_param(c.cache, zuq_cleaning_alru,
	                                            zuq_alru_wake_up_time, &v),
	          -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(c.cache, zuq_cleaning_max, 0, 5),
	          -ZUQ_ERR_INVAL);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
	EXPECT_EQ(policy_of(c), zuq_cleaning_alru);

	attached_cache disabled([] {
		attached_cache_options o;
		o.disable_cleaner = true;
		return o;
	}());
	// With the cleaner disabled nop is the policy that can still be set, as it needs no cleaner.
	EXPECT_EQ(set_policy(disabled, zuq_cleaning_alru), -ZUQ_ERR_CLEANER_DISABLED);
	EXPECT_EQ(set_policy(disabled, zuq_cleaning_nop), 0);
	/* Parameters may still be set. */
	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(disabled.cache, zuq_cleaning_alru,
	                                            zuq_alru_flush_max_buffers, 7),
	          0);

	attached_cache detached([] {
		attached_cache_options o;
		o.attach = false;
		return o;
	}());
	// Without a device even nop is refused, and so are the parameters, unlike on a cache whose
	// cleaner is merely disabled.
	EXPECT_EQ(set_policy(detached, zuq_cleaning_nop), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(detached.cache, zuq_cleaning_alru,
	                                            zuq_alru_wake_up_time, 5),
	          -ZUQ_ERR_INVAL);
}

TEST(CleaningParams, SetAndGetByPolicy)
{
	attached_cache c([] {
		attached_cache_options o;
		o.cores = 1;
		return o;
	}());
	// A recognisable value, so that a refused get can be seen to leave the output untouched.
	uint32_t v = 12345;

	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(c.cache, zuq_cleaning_nop, 0, 1),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_param(c.cache, zuq_cleaning_nop, 0, &v),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(v, 12345u);

	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(c.cache, zuq_cleaning_alru,
	                                            zuq_alru_stale_buffer_time, 33),
	          0);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_param(c.cache, zuq_cleaning_alru,
	                                            zuq_alru_stale_buffer_time, &v),
	          0);
	EXPECT_EQ(v, 33u);
	/* Out of range: refused, unchanged. */
	EXPECT_EQ(zuq_mngt_cache_cleaning_set_param(c.cache, zuq_cleaning_alru,
	                                            zuq_alru_stale_buffer_time, 0),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_param(c.cache, zuq_cleaning_alru,
	                                            zuq_alru_stale_buffer_time, &v),
	          0);
	EXPECT_EQ(v, 33u);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_param(c.cache, zuq_cleaning_alru, 4, &v),
	          -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_param(c.cache, (zuq_cleaning_t)7, 0, &v),
	          -ZUQ_ERR_INVAL);
}

} // namespace
