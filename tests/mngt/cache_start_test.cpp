/*
 * Checks what starting a cache accepts, refuses, sets up and undoes when it fails. The fixture
 * gives a test its own engine context, and the caches are started either through started_cache,
 * which stops its cache at the end of its scope, or directly, with stop_result recording the end
 * of the stop. Failure tests take the memory usage, context references or listed caches before the
 * start and compare them afterwards. The output handle is often preset to 0x1, which tells a
 * handle left untouched from one set to null. No device is attached, so the started caches stay in
 * the initializing state unless a test changes it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#define ALLOC_FAULT_IMPL
#include "alloc_fault.h"
#include "bdev_queue.h"
#include "metadata/metadata_superblock.h"
#include "mngt/zuq_mngt_cache_priv.h"
#include "started_cache.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_mngt.h"
#include "zuq_queue_priv.h"

namespace
{

using namespace test;

class CacheStart : public ::testing::Test
{
      protected:
	// host must be declared before ctx, because members are initialised in declaration order and
	// ctx is read from host.
	engine_ctx host;
	zuq_ctx_t ctx = host.ctx;
};

// A change made to an otherwise valid configuration, and the error the start must then return.
struct refusal {
	const char *what;
	std::function<void(zuq_mngt_cache_config &)> change;
	int expected;
};

const std::vector<refusal> refusals = {
        {"empty name", [](auto &c) { c.name[0] = 0; }, -ZUQ_ERR_INVAL},
        {"name of 32 characters", [](auto &c) { memset(c.name, 'n', sizeof(c.name)); },
         -ZUQ_ERR_INVAL},
        {"cache mode -1", [](auto &c) { c.cache_mode = zuq_cache_mode_none; },
         -ZUQ_ERR_INVALID_CACHE_MODE},
        {"cache mode 6", [](auto &c) { c.cache_mode = zuq_cache_mode_max; },
         -ZUQ_ERR_INVALID_CACHE_MODE},
        {"promotion policy 2", [](auto &c) { c.promotion_policy = zuq_promotion_max; },
         -ZUQ_ERR_INVAL},
        {"promotion policy -1", [](auto &c) { c.promotion_policy = (zuq_promotion_t)-1; },
         -ZUQ_ERR_INVAL},
        {"line size 0", [](auto &c) { c.cache_line_size = 0; }, -ZUQ_ERR_INVALID_CACHE_LINE_SIZE},
        {"line size 2 KiB", [](auto &c) { c.cache_line_size = 2048; },
         -ZUQ_ERR_INVALID_CACHE_LINE_SIZE},
        {"line size 12 KiB", [](auto &c) { c.cache_line_size = 12288; },
         -ZUQ_ERR_INVALID_CACHE_LINE_SIZE},
        {"line size 128 KiB", [](auto &c) { c.cache_line_size = 131072; },
         -ZUQ_ERR_INVALID_CACHE_LINE_SIZE},
        {"unblock one above the maximum",
         [](auto &c) {
	         // An unblock size of 11 against a maximum of 10 is the smallest excess. Equal sizes
	         // are accepted, as BoundaryConfigurationsAreAccepted shows.
	         c.backfill.max_queue_size = 10;
	         c.backfill.queue_unblock_size = 11;
         },
         -ZUQ_ERR_INVAL},
        /* The first failing check decides. */
        {"bad mode and bad line size",
         [](auto &c) {
	         // Both fields are bad, and the mode's error comes back, so the mode is checked before
	         // the line size.
	         c.cache_mode = zuq_cache_mode_max;
	         c.cache_line_size = 0;
         },
         -ZUQ_ERR_INVALID_CACHE_MODE},
        {"bad promotion and bad line size",
         [](auto &c) {
	         // The promotion policy's error wins over the line size's, so the policy is checked
	         // first of the two.
	         c.promotion_policy = zuq_promotion_max;
	         c.cache_line_size = 0;
         },
         -ZUQ_ERR_INVAL},
};

TEST_F(CacheStart, RefusedConfigurationsChangeAndLogNothing)
{
	for (const auto &r : refusals) {
		SCOPED_TRACE(r.what);
		zuq_mngt_cache_config cfg = cache_config();
		// A marker that is compared but never dereferenced. A configuration refused at this early
		// stage must leave the handle as it was, while a start that fails later sets it to null.
		zuq_cache_t cache = reinterpret_cast<zuq_cache_t>(0x1);
		zone_usage before = zone_usage_now();

		r.change(cfg);
		host.log.clear();
		EXPECT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr), r.expected);
		EXPECT_EQ(cache, reinterpret_cast<zuq_cache_t>(0x1));
		EXPECT_TRUE(host.log.lines().empty());
		EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 0u);
		EXPECT_EQ(zone_usage_now(), before);
	}
}

TEST_F(CacheStart, NullArgumentsAreRefused)
{
	zuq_mngt_cache_config cfg = cache_config();
	zuq_cache_t cache = reinterpret_cast<zuq_cache_t>(0x1);

	host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_start(nullptr, &cache, &cfg, nullptr), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_start(ctx, nullptr, &cfg, nullptr), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_mngt_cache_start(ctx, &cache, nullptr, nullptr), -ZUQ_ERR_INVAL);
	EXPECT_EQ(cache, reinterpret_cast<zuq_cache_t>(0x1));
	EXPECT_TRUE(host.log.lines().empty());
}

TEST_F(CacheStart, BoundaryConfigurationsAreAccepted)
{
	const std::vector<std::pair<const char *, std::function<void(zuq_mngt_cache_config &)>>>
	        accepted = {
	                {"unblock equal to the maximum",
	                 [](auto &c) {
		                 c.backfill.queue_unblock_size = c.backfill.max_queue_size;
	                 }},
	                {"both backfill sizes 0",
	                 [](auto &c) {
		                 // With both sizes 0 the unblock size is still not above the maximum, so
		                 // zero needs no special treatment by the caller.
		                 c.backfill.max_queue_size = 0;
		                 c.backfill.queue_unblock_size = 0;
	                 }},
	                {"name of 31 characters", [](auto &c) { memset(c.name, 'n', 31); }},
	                {"name of one character", [](auto &c) { strcpy(c.name, "x"); }},
	                {"line size 64 KiB", [](auto &c) { c.cache_line_size = 65536; }},
	                {"write-only, nhit",
	                 [](auto &c) {
		                 c.cache_mode = zuq_cache_mode_wo;
		                 c.promotion_policy = zuq_promotion_nhit;
	                 }},
	                {"metadata kept on the device",
	                 [](auto &c) { c.metadata_volatile = false; }},
	        };

	for (const auto &[what, change] : accepted) {
		SCOPED_TRACE(what);
		zuq_mngt_cache_config cfg = cache_config();

		change(cfg);
		// The cache is stopped at the end of each pass, so the next configuration can use the same
		// default name.
		started_cache c(ctx, cfg);
		ASSERT_NE(c.cache, nullptr);
		EXPECT_EQ(zuq_cache_get_mode(c.cache), cfg.cache_mode);
		EXPECT_EQ(c.cache->conf_meta->promotion_policy_type, cfg.promotion_policy);
		EXPECT_EQ(zuq_cache_get_line_size(c.cache), cfg.cache_line_size);
		EXPECT_EQ(c.cache->metadata.is_volatile, cfg.metadata_volatile);
		EXPECT_EQ(strncmp(zuq_cache_get_name(c.cache), cfg.name, ZUQ_CACHE_NAME_SIZE), 0);
	}
}

TEST_F(CacheStart, StartedCacheHoldsTheStartSettings)
{
	zuq_mngt_cache_config cfg = cache_config("fast0", zuq_cache_mode_wb);
	cfg.promotion_policy = zuq_promotion_nhit;
	cfg.cache_line_size = zuq_cache_line_size_16;
	cfg.pt_unaligned_io = true;
	cfg.use_submit_io_fast = true;
	cfg.backfill.max_queue_size = 77;
	cfg.backfill.queue_unblock_size = 66;
	// Ticks are read before and after the start, so that the cache's first access time can be
	// checked against a range rather than an exact value.
	uint64_t before_ms = env_ticks_to_msecs(env_get_tick_count());
	int host_priv;
	zuq_cache_t cache = nullptr;
	int ctx_refs = env_atomic_read(&ctx->ref_count);

	ASSERT_EQ(zuq_mngt_cache_start(ctx, &cache, &cfg, &host_priv), 0);
	uint64_t after_ms = env_ticks_to_msecs(env_get_tick_count());

	EXPECT_STREQ(cache->name, "fast0");
	EXPECT_STREQ(cache->conf_meta->name, "fast0");
	EXPECT_EQ(cache->owner, ctx);
	EXPECT_EQ(zuq_cache_get_priv(cache), &host_priv);
	// The state is a bit mask indexed by the state's number. Comparing the whole word also proves
	// that no other state bit is set.
	EXPECT_EQ(cache->cache_state, 1ul << zuq_cache_state_initializing);
	EXPECT_TRUE(zuq_cache_is_initializing(cache));
	EXPECT_FALSE(zuq_cache_is_running(cache));

	EXPECT_EQ(cache_refs(cache), 1);
	// A cache holds one reference on its context, which the end of this test expects back after
	// the stop.
	EXPECT_EQ(env_atomic_read(&ctx->ref_count), ctx_refs + 1);
	EXPECT_FALSE(zuq_mngt_cache_is_locked(cache));
	// The metadata counter starts frozen and the dirty counter does not, though both are at zero.
	// The count alone would not show the difference.
	EXPECT_TRUE(zuq_refcnt_split_frozen(&cache->refcnt.metadata));
	EXPECT_EQ(zuq_refcnt_split_count(&cache->refcnt.metadata), 0);
	EXPECT_FALSE(zuq_refcnt_split_frozen(&cache->refcnt.dirty));
	EXPECT_EQ(zuq_refcnt_split_count(&cache->refcnt.dirty), 0);

	// The stored time is a 32-bit atomic, so it is read as unsigned and both bounds are cut to 32
	// bits before the comparison.
	uint64_t last_access = (uint32_t)env_atomic_read(&cache->last_access_ms);
	EXPECT_GE(last_access, (uint32_t)before_ms);
	EXPECT_LE(last_access, (uint32_t)after_ms);
	EXPECT_EQ(cache->backfill.max_queue_size, 77u);
	EXPECT_EQ(cache->backfill.queue_unblock_size, 66u);
	EXPECT_TRUE(cache->pt_unaligned_io);
	EXPECT_TRUE(cache->use_submit_io_fast);
	EXPECT_TRUE(cache->metadata.is_volatile);

	EXPECT_TRUE(list_empty(&cache->io_queues));
	EXPECT_EQ(cache->mngt_queue, nullptr);
	EXPECT_EQ(cache->device, nullptr);
	EXPECT_FALSE(zuq_cache_is_device_attached(cache));
	EXPECT_EQ(cache->free.id, PARTITION_FREELIST);
	EXPECT_EQ(cache->cleaner.policy, zuq_cleaning_alru);

	const zuq_superblock_config *sb = cache->conf_meta;
	EXPECT_EQ(sb->cache_mode, zuq_cache_mode_wb);
	EXPECT_EQ(sb->promotion_policy_type, zuq_promotion_nhit);
	EXPECT_EQ(sb->cleaning_policy_type, zuq_cleaning_alru);
	EXPECT_EQ(sb->core_count, 0u);
	for (uint64_t word : sb->valid_core_bitmap)
		EXPECT_EQ(word, 0u);
	EXPECT_EQ(sb->metadata_version, 0x140300u);
	EXPECT_EQ(zuq_cache_get_line_size(cache), zuq_cache_line_size_16);
	EXPECT_EQ(sb->valid_parts_no, 1u);

	stop_result r;
	// Without a device the stop completes inside the call, so its result can be checked on the
	// next line without waiting.
	zuq_mngt_cache_stop(cache, stop_result::end, &r);
	EXPECT_EQ(r.calls, 1);
	/* The last put gave the context reference back. */
	EXPECT_EQ(env_atomic_read(&ctx->ref_count), ctx_refs);
}

TEST_F(CacheStart, PartitionsAreTheDefaultClassAndInactiveOnes)
{
	started_cache c(ctx);
	zuq_cache_t cache = c.cache;

	for (zuq_part_id_t id = 0; id < ZUQ_USER_IO_CLASS_MAX; id++) {
		SCOPED_TRACE(id);
		struct zuq_user_part *part = &cache->user_parts[id];
		const zuq_user_part_config *cfg = part->config;

		EXPECT_STREQ(cfg->name, id == 0 ? "unclassified" : "Inactive");
		EXPECT_EQ(cfg->min_size, 0u);
		EXPECT_EQ(cfg->max_size, 100u);
		EXPECT_EQ(cfg->priority, 255);
		EXPECT_EQ(cfg->cache_mode, zuq_cache_mode_max);
		// Only class 0 is valid after a start. The others are still added to the list, so being
		// listed does not mean that a class is usable.
		EXPECT_EQ(zuq_user_part_is_valid(part), id == 0);
		EXPECT_TRUE(zuq_user_part_is_added(part));
		EXPECT_EQ(part->part.id, id);
		EXPECT_TRUE(zuq_refcnt_frozen(&part->cleaning.counter));
	}
	// There is one more entry for the invalid class, and it too carries its own id.
	EXPECT_EQ(cache->user_parts[ZUQ_IO_CLASS_INVALID].part.id, ZUQ_IO_CLASS_INVALID);

	/* Every class is listed: the default first, the others by id
	 * downwards, as they all hold nothing. */
	std::vector<uint32_t> order;
	struct zuq_user_part *part;
	zuq_cache_line_t id;
	for_each_user_part(cache, part, id) order.push_back(id);

	std::vector<uint32_t> expected = {0};
	for (uint32_t i = ZUQ_IO_CLASS_ID_MAX; i >= 1; i--)
		expected.push_back(i);
	EXPECT_EQ(order, expected);
}

TEST_F(CacheStart, LogsInsertMetadataSuccessAndModeInOrder)
{
	host.log.clear();
	{
		started_cache c(ctx, cache_config("c7"));
		// The lines are copied while the cache is still running, so the message of its stop cannot
		// get into the count of four.
		std::vector<cache_bdev::log_line> lines = host.log.lines();

		ASSERT_EQ(lines.size(), 4u);
		EXPECT_EQ(lines[0].text, "Inserting cache c7\n");
		EXPECT_EQ(lines[0].level, log_info);
		EXPECT_EQ(lines[1].text, "c7: Metadata initialized\n");
		EXPECT_EQ(lines[1].level, log_debug);
		EXPECT_EQ(lines[2].text, "c7: Successfully added\n");
		EXPECT_EQ(lines[2].level, log_info);
		EXPECT_EQ(lines[3].text, "c7: Cache mode : wt\n");
		EXPECT_EQ(lines[3].level, log_info);
	}
}

TEST_F(CacheStart, DuplicateNameFailsAndLeavesTheFirstIntact)
{
	started_cache first(ctx);
	// The duplicate check finds the first cache, and the unchanged count shows that it leaves no
	// reference behind on it.
	int refs = cache_refs(first.cache);
	zuq_mngt_cache_config cfg = cache_config();
	zuq_cache_t second = reinterpret_cast<zuq_cache_t>(0x1);
	zone_usage before = zone_usage_now();

	host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_start(ctx, &second, &cfg, nullptr), -ZUQ_ERR_CACHE_EXIST);
	// Here the handle does become null, unlike with a refused configuration: this start got past
	// the argument checks.
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(cache_refs(first.cache), refs);
	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 1u);
	EXPECT_EQ(zone_usage_now(), before);
	EXPECT_EQ(host.count_lines("cache1: Inserting cache failed\n"), 1);
	// The name clash is found before the insertion is announced, so only the failure line appears.
	// A start that runs out of memory logs both.
	EXPECT_EQ(host.count_lines("Inserting cache cache1\n"), 0);

	zuq_cache_t found = nullptr;
	ASSERT_EQ(zuq_mngt_cache_get_by_name(ctx, "cache1", ZUQ_CACHE_NAME_SIZE, &found), 0);
	EXPECT_EQ(found, first.cache);
	// The successful lookup took a reference, and without this put the first cache would never be
	// freed.
	zuq_mngt_cache_put(found);
}

/* While an old cache of a name is being stopped (frozen, still listed), a
 * new start of the name succeeds, and a second one does not. */
TEST_F(CacheStart, TwoStartsOfANameBeingStoppedDoNotBothSucceed)
{
	started_cache old(ctx);
	zuq_mngt_cache_config cfg = cache_config();
	zuq_cache_t first = nullptr, second = nullptr;

	// Freezing the reference counter by hand imitates the middle of a stop: the old cache is still
	// listed, but its name no longer blocks a new start.
	zuq_refcnt_freeze(&old.cache->refcnt.cache);
	EXPECT_EQ(zuq_mngt_cache_start(ctx, &first, &cfg, nullptr), 0);
	EXPECT_EQ(zuq_mngt_cache_start(ctx, &second, &cfg, nullptr), -ZUQ_ERR_CACHE_EXIST);
	EXPECT_EQ(second, nullptr);
	// The two listed caches are the frozen old one and the first new one; the refused second start
	// added nothing.
	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 2u);

	stop_result r;
	zuq_mngt_cache_stop(first, stop_result::end, &r);
	EXPECT_EQ(r.error, 0);
	// The counter has to be unfrozen before old leaves its scope, because its normal stop follows
	// there.
	zuq_refcnt_unfreeze(&old.cache->refcnt.cache);
}

TEST_F(CacheStart, NameIsFreeAgainAfterStop)
{
	{
		started_cache c(ctx);
	}
	started_cache again(ctx);
	EXPECT_NE(again.cache, nullptr);
	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 1u);
}

TEST_F(CacheStart, CachesAreListedInStartOrder)
{
	// Declarators are initialised from left to right, so the start order is a, b, c, which the
	// visit must repeat.
	started_cache a(ctx, cache_config("a")), b(ctx, cache_config("b")),
	        c(ctx, cache_config("c"));
	std::string names;

	EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 3u);
	zuq_mngt_cache_visit(
	        ctx,
	        [](zuq_cache_t cache, void *cntx) {
		        *static_cast<std::string *>(cntx) += zuq_cache_get_name(cache);
		        return 0;
	        },
	        &names);
	EXPECT_EQ(names, "abc");
}

TEST_F(CacheStart, LockedStartKeepsTheWriteLockAndItsReference)
{
	zuq_mngt_cache_config cfg = cache_config();
	cfg.locked = true;
	started_cache c(ctx, cfg);

	EXPECT_TRUE(zuq_mngt_cache_is_locked(c.cache));
	// One reference belongs to the start and one to the write lock that was kept. The unlock below
	// gives the second one back, which leaves 1.
	EXPECT_EQ(cache_refs(c.cache), 2);
	EXPECT_EQ(zuq_mngt_cache_trylock(c.cache), -ZUQ_ERR_NO_LOCK);

	zuq_mngt_cache_unlock(c.cache);
	EXPECT_FALSE(zuq_mngt_cache_is_locked(c.cache));
	EXPECT_EQ(cache_refs(c.cache), 1);
}

TEST_F(CacheStart, LockRequestQueuedBehindALockedStartIsGrantedAtUnlock)
{
	zuq_mngt_cache_config cfg = cache_config();
	cfg.locked = true;
	started_cache c(ctx, cfg);
	// INT_MIN is no result a callback would plausibly give, so an error still at that value means
	// that no callback has run.
	struct grant {
		int calls = 0;
		int error = INT_MIN;
	} g;

	zuq_mngt_cache_read_lock(
	        c.cache,
	        [](zuq_cache_t, void *priv, int error) {
		        auto *r = static_cast<grant *>(priv);
		        r->calls++;
		        r->error = error;
	        },
	        &g);
	EXPECT_EQ(g.calls, 0);

	// The unlock runs the waiting request's callback before it returns, so the grant is visible at
	// once. The read lock then belongs to this test and has to be released.
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(g.calls, 1);
	EXPECT_EQ(g.error, 0);
	zuq_mngt_cache_read_unlock(c.cache);
	EXPECT_EQ(cache_refs(c.cache), 1);
}

TEST_F(CacheStart, CacheModeNames)
{
	const std::pair<int, const char *> names[] = {
	        {zuq_cache_mode_wt, "wt"}, {zuq_cache_mode_wb, "wb"}, {zuq_cache_mode_wa, "wa"},
	        {zuq_cache_mode_pt, "pt"}, {zuq_cache_mode_wi, "wi"}, {zuq_cache_mode_wo, "wo"},
	};

	for (const auto &[mode, name] : names)
		EXPECT_STREQ(_zuq_cache_mode_get_name((zuq_cache_mode_t)mode), name);
	// The values just outside the range on either side, 6 and -1, must give null rather than read
	// past the table of names.
	EXPECT_EQ(_zuq_cache_mode_get_name(zuq_cache_mode_max), nullptr);
	EXPECT_EQ(_zuq_cache_mode_get_name(zuq_cache_mode_none), nullptr);
}

TEST_F(CacheStart, StateTransitionsThatEndInitialisation)
{
	started_cache c(ctx);
	zuq_cache_t cache = c.cache;

	_zuq_mngt_cache_set_valid(cache);
	EXPECT_EQ(cache->cache_state, 1ul << zuq_cache_state_running);

	// Put back by hand, because the standby transition is to be tested from the initializing state
	// and the first transition has left it.
	cache->cache_state = 1ul << zuq_cache_state_initializing;
	_zuq_mngt_cache_set_standby(cache);
	EXPECT_EQ(cache->cache_state, 1ul << zuq_cache_state_standby);
	_zuq_mngt_cache_set_active(cache);
	EXPECT_EQ(cache->cache_state, 1ul << zuq_cache_state_running);
}

TEST_F(CacheStart, ManagementQueueIsSetOnce)
{
	started_cache c(ctx);
	cache_bdev::pump_queue first, second;

	ASSERT_EQ(first.create(c.cache), 0);
	ASSERT_EQ(second.create(c.cache), 0);
	// These counts are taken after the creation, so the later checks see only what setting the
	// management queue adds.
	int first_refs = env_atomic_read(&first.queue->ref_count);
	int second_refs = env_atomic_read(&second.queue->ref_count);

	host.log.clear();
	EXPECT_EQ(zuq_mngt_cache_set_mngt_queue(c.cache, first.queue), 0);
	EXPECT_EQ(c.cache->mngt_queue, first.queue);
	// The cache takes a reference of its own on the management queue. The refused second call must
	// not take one, or that queue would never end.
	EXPECT_EQ(env_atomic_read(&first.queue->ref_count), first_refs + 1);

	EXPECT_EQ(zuq_mngt_cache_set_mngt_queue(c.cache, second.queue), -ZUQ_ERR_INVAL);
	EXPECT_EQ(c.cache->mngt_queue, first.queue);
	EXPECT_EQ(env_atomic_read(&second.queue->ref_count), second_refs);
	EXPECT_TRUE(host.log.lines().empty());

	/* The host's own references outlive the stop, which drops the
	 * creation references. */
	zuq_queue_get(second.queue);
	c.stop();
	// Neither queue has stopped, because each still has a reference: the second from the explicit
	// get, the first from being set as the management queue.
	EXPECT_EQ(first.counters.stops, 0u);
	EXPECT_EQ(second.counters.stops, 0u);
}

TEST_F(CacheStart, FailedStartLeavesNothingAtAnyAllocation)
{
	zone_usage before = zone_usage_now();
	int ctx_refs = env_atomic_read(&ctx->ref_count);
	int failures = 0;

	// Each pass makes one later allocation fail. If a start needs k allocations, passes 1 to k
	// fail and pass k + 1 succeeds and ends the loop.
	for (long n = 1;; n++) {
		SCOPED_TRACE(n);
		zuq_mngt_cache_config cfg = cache_config();
		zuq_cache_t cache = reinterpret_cast<zuq_cache_t>(0x1);

		host.log.clear();
		alloc_fault_arm(n);
		int result = zuq_mngt_cache_start(ctx, &cache, &cfg, nullptr);
		// Whether the armed allocation was reached has to be read before disarming. A start that
		// succeeds although it was reached has ignored a failed allocation, which the check below
		// rejects.
		bool reached = alloc_fault_calls() >= n;
		alloc_fault_disarm();

		if (result == 0) {
			EXPECT_FALSE(reached);
			stop_result r;
			zuq_mngt_cache_stop(cache, stop_result::end, &r);
			EXPECT_EQ(r.calls, 1);
			break;
		}

		failures++;
		EXPECT_EQ(result, -ZUQ_ERR_NO_MEM);
		EXPECT_EQ(cache, nullptr);
		EXPECT_EQ(zuq_mngt_cache_get_count(ctx), 0u);
		EXPECT_EQ(env_atomic_read(&ctx->ref_count), ctx_refs);
		EXPECT_EQ(zone_usage_now(), before);
		EXPECT_EQ(host.count_lines("Inserting cache cache1\n"), 1);
		EXPECT_EQ(host.count_lines("cache1: Inserting cache failed\n"), 1);
		// Bounds the loop, which would otherwise run forever if the start kept failing for another
		// reason.
		ASSERT_LT(n, 10000) << "start never succeeded";
	}

	/* The cache object and the metadata at least. */
	EXPECT_GE(failures, 2);
	EXPECT_EQ(zone_usage_now(), before);
	EXPECT_EQ(env_atomic_read(&ctx->ref_count), ctx_refs);
}

} // namespace
