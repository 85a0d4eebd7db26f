/*
 * Checks that creating a context either succeeds or leaves nothing behind, and that wrong use of
 * it is fatal. The first tests arm an allocation fault, call zuq_ctx_create and compare zone
 * usage, logger open and close counts and captured log lines with their state before the call.
 * Later ones replace host operations in the configuration to see a failing logger, a missing
 * operation or a short read handled. The death tests run the fatal call in a child process and
 * look for "BUG" in its output. The macro has to be defined before alloc_fault.h is included.
 */
#define ALLOC_FAULT_IMPL
#include "alloc_fault.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "test_host.h"
#include "zuq_ctx_priv.h"

namespace
{

/* Every allocation creation makes, failed in turn: each failure must be
 * reported and undo everything done before it. */
TEST(CtxCreate, EachFailingStepUnwindsEverything)
{
	cache_bdev::logger log(log_emerg);
	log.set_capture(true);
	zuq_ctx_config cfg;
	cache_bdev::ctx_config_init(cfg, "unwind", &log);

	// Taken once, before the first attempt; each attempt must return to exactly this usage.
	const test::zone_usage before = test::zone_usage_now();
	int failures = 0;

	// The loop has no bound of its own: it ends when n passes the number of allocations creation
	// makes. If there were 20, n = 1 to 20 would fail and n = 21 would succeed with 20 calls
	// counted.
	for (long n = 1;; n++) {
		SCOPED_TRACE("failing allocation " + std::to_string(n));
		zuq_ctx_t ctx = nullptr;
		// The counters run on over the attempts, so each attempt is measured against its own
		// start.
		unsigned opens = log.open_count(), closes = log.close_count();
		log.clear();

		test::alloc_fault_arm(n);
		int ret = zuq_ctx_create(&ctx, &cfg);
		long calls = test::alloc_fault_calls();
		test::alloc_fault_disarm();

		if (ret == 0) {
			/* Past the last allocation: creation works. */
			EXPECT_LT(calls, n);
			// Drops the only reference, which destroys the context, so usage must be back at its
			// starting value.
			zuq_ctx_put(ctx);
			EXPECT_EQ(test::zone_usage_now(), before);
			break;
		}

		failures++;
		EXPECT_EQ(ctx, nullptr);
		EXPECT_EQ(test::zone_usage_now(), before);
		if (n == 1) {
			/* The context itself: nothing else was done. */
			EXPECT_EQ(ret, -12);
			EXPECT_EQ(log.open_count(), opens);
			EXPECT_EQ(log.close_count(), closes);
		} else if (ret == -1) {
			/* The request or metadata-I/O pool: before any registration. */
			EXPECT_EQ(log.open_count(), opens + 1);
			EXPECT_EQ(log.close_count(), closes + 1);
			// rfind with position 0 can match only at the start of the text, so this is a prefix
			// test.
			for (const auto &l : log.lines())
				EXPECT_NE(l.text.rfind("Failed to register volume operations '", 0),
				          0u);
		} else {
			/* A private type: registration reports -22 and the message. */
			EXPECT_EQ(ret, -22);
			EXPECT_EQ(log.open_count(), opens + 1);
			EXPECT_EQ(log.close_count(), closes + 1);
			int failed_msgs = 0;
			for (const auto &l : log.lines())
				failed_msgs +=
				        l.text.rfind("Failed to register volume operations '", 0) ==
				        0;
			// Exactly one message: creation stops at the first type that fails and does not try
			// the next.
			EXPECT_EQ(failed_msgs, 1);
		}
	}
	/* The context, the two request pools' classes, and per private type its
	 * record, pool and slab; the core front type's I/O objects are requests,
	 * so it has no pool. */
	EXPECT_GE(failures, 8 + 2 * 7);
}

TEST(CtxCreate, CompositeFailureLeavesNoPrivateType)
{
	cache_bdev::logger log(log_emerg);
	log.set_capture(true);
	zuq_ctx_config cfg;
	cache_bdev::ctx_config_init(cfg, "unwind", &log);
	const test::zone_usage before = test::zone_usage_now();

	/* Find the last failing allocation: the composite type's. */
	long last_failing = 0;
	// The same search as above, keeping the largest n that still fails.
	for (long n = 1;; n++) {
		zuq_ctx_t ctx = nullptr;
		test::alloc_fault_arm(n);
		int ret = zuq_ctx_create(&ctx, &cfg);
		test::alloc_fault_disarm();
		if (ret == 0) {
			zuq_ctx_put(ctx);
			break;
		}
		last_failing = n;
	}
	// More than one failing step must exist, or the fault below would hit the context itself and
	// no type would be registered.
	ASSERT_GT(last_failing, 1);

	log.clear();
	zuq_ctx_t ctx = nullptr;
	// This relies on creation making the same sequence of allocations each time.
	test::alloc_fault_arm(last_failing);
	EXPECT_EQ(zuq_ctx_create(&ctx, &cfg), -22);
	test::alloc_fault_disarm();

	std::vector<std::string> texts;
	for (const auto &l : log.lines())
		texts.push_back(l.text);
	// The list is compared as a whole, so it also fixes the order of registration and shows that
	// undoing the first two types logs nothing.
	EXPECT_EQ(texts, (std::vector<std::string>{
	                         "'ZUQ_Core' volume operations registered\n",
	                         "'ZUQ_Cache' volume operations registered\n",
	                         "Failed to register volume operations 'ZUQ Composite'\n",
	                 }));
	EXPECT_EQ(test::zone_usage_now(), before);
}

// The logger callbacks are lambdas without captures, so they share these globals with the test.
int g_open_result;
int g_closes;

TEST(CtxCreate, LoggerOpenResultIsReturnedAndNothingStays)
{
	zuq_ctx_config cfg;
	cache_bdev::ctx_config_init(cfg, "open fails", nullptr);
	cfg.ops.logger.open = [](zuq_logger_t) { return g_open_result; };
	cfg.ops.logger.close = [](zuq_logger_t) { g_closes++; };
	// A value that creation does not use for its own failures, so the result must have come from
	// open.
	g_open_result = 5;
	g_closes = 0;

	const test::zone_usage before = test::zone_usage_now();
	zuq_ctx_t ctx = nullptr;
	EXPECT_EQ(zuq_ctx_create(&ctx, &cfg), 5);
	EXPECT_EQ(ctx, nullptr);
	// A logger that failed to open is not closed.
	EXPECT_EQ(g_closes, 0);
	EXPECT_EQ(test::zone_usage_now(), before);

	g_open_result = 0;
	ASSERT_EQ(zuq_ctx_create(&ctx, &cfg), 0);
	zuq_ctx_put(ctx);
	EXPECT_EQ(g_closes, 1);
}

TEST(CtxCreate, ReferencesKeepTheContext)
{
	test::host_ctx h;
	unsigned closes = h.log.close_count();

	zuq_ctx_get(h.ctx);
	zuq_ctx_put(h.ctx);
	// The get and put cancel out, so the reference held by h keeps the context alive and its
	// logger open.
	EXPECT_EQ(h.log.close_count(), closes);
	EXPECT_TRUE(zuq_ctx_get_volume_type(h.ctx, 0));
}

/* ---- fatal checks ---- */

struct missing_op {
	const char *name;
	void (*clear)(zuq_ctx_ops &ops);
};

// Builds one table row: MISSING(data, alloc) gives the name "data.alloc" and a function that sets
// ops.data.alloc to null.
#define MISSING(group, slot)                                                                       \
	missing_op                                                                                 \
	{                                                                                          \
#group "." #slot, [](zuq_ctx_ops & o) { o.group.slot = nullptr; }                  \
	}

const missing_op missing_ops[] = {
        MISSING(data, alloc),        MISSING(data, free),    MISSING(data, mlock),
        MISSING(data, munlock),      MISSING(data, read),    MISSING(data, write),
        MISSING(data, zero),         MISSING(data, seek),    MISSING(data, copy),
        MISSING(data, secure_erase), MISSING(cleaner, init), MISSING(cleaner, kick),
        MISSING(cleaner, stop),
};

TEST(CtxCreateDeathTest, EveryRequiredHostOperationIsChecked)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const missing_op &m : missing_ops) {
		SCOPED_TRACE(m.name);
		// A fresh configuration each round, so that exactly one operation is missing.
		zuq_ctx_config cfg;
		cache_bdev::ctx_config_init(cfg, "missing", nullptr);
		m.clear(cfg.ops);
		zuq_ctx_t ctx = nullptr;
		EXPECT_DEATH(zuq_ctx_create(&ctx, &cfg), "BUG");
	}
}

TEST(CtxCreateDeathTest, NullArgumentsAreFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zuq_ctx_config cfg;
	cache_bdev::ctx_config_init(cfg, "null", nullptr);
	zuq_ctx_t ctx;
	EXPECT_DEATH(zuq_ctx_create(nullptr, &cfg), "BUG");
	EXPECT_DEATH(zuq_ctx_create(&ctx, nullptr), "BUG");
	EXPECT_DEATH(zuq_ctx_put(nullptr), "BUG");
	EXPECT_DEATH(zuq_ctx_get_volume_type(nullptr, 0), "BUG");
}

TEST(CtxCreateDeathTest, LastPutWithAListedCacheIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The whole block runs in the child, so this process never holds a context with a listed
	// cache.
	EXPECT_DEATH(
	        {
		        test::host_ctx h;
		        static list_head cache_link;
		        list_add_tail(&cache_link, &h.ctx->caches);
		        zuq_ctx_put(h.ctx);
	        },
	        "BUG");
}

// Copies nothing and reports one byte less than asked, for example 15 for 16.
uint32_t short_read(void *, ctx_data_t *, uint32_t size)
{
	return size - 1;
}

TEST(CtxDataDeathTest, CheckedReadOfAShortCopyIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zuq_ctx_config cfg;
	cache_bdev::ctx_config_init(cfg, "short", nullptr);
	cfg.ops.data.read = short_read;
	zuq_ctx_t ctx;
	ASSERT_EQ(zuq_ctx_create(&ctx, &cfg), 0);

	char dst[16];
	ctx_data_t *data = ctx_data_alloc(ctx, 1);
	/* The plain form passes the count on. */
	EXPECT_EQ(ctx_data_rd(ctx, dst, data, 16), 15u);
	EXPECT_DEATH(ctx_data_rd_check(ctx, dst, data, 16), "BUG");
	ctx_data_free(ctx, data);
	zuq_ctx_put(ctx);
}

} // namespace
