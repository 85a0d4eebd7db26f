/*
 * Checks that log calls reach the host's logger operations and that a missing operation yields -95
 * instead of a crash. The parameterised test wires a partly filled operation table to a local
 * recorder through the logger's private pointer, then compares what the callbacks recorded with
 * what the calls returned. The later tests use the shared host context and its captured lines to
 * check per-site rate limiting and the name prefixes that the cache and core macros put before a
 * message.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "test_host.h"
#include "zuq_ctx_priv.h"

namespace
{

/* A host logger with only some operations, recording what reaches it. */
struct recording {
	std::vector<std::string> printed;
	std::vector<std::string> rl_sites;
	int stacks = 0;
};

// Works because the test stores the recorder's address in cfg.logger_priv before creating the
// context; the recorder must outlive that context.
recording &rec(zuq_logger_t l)
{
	return *static_cast<recording *>(zuq_logger_get_priv(l));
}

int rec_print(zuq_logger_t l, zuq_logger_lvl_t, const char *fmt, va_list args)
{
	char buf[256];
	// The returned length leaves out the terminator, so "x=5 y\n" gives the 6 that the test
	// expects back from zuq_log.
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	rec(l).printed.push_back(buf);
	return n;
}

int rec_print_rl(zuq_logger_t l, const char *func)
{
	rec(l).rl_sites.push_back(func);
	// Zero tells the caller to suppress the message, and the test expects zuq_log_rl to hand it
	// back unchanged.
	return 0;
}

int rec_dump_stack(zuq_logger_t l)
{
	rec(l).stacks++;
	// A value unlike 0 or -95, so the test can tell that the callback's own result was passed
	// through.
	return 7;
}

struct variant {
	const char *name;
	bool print, print_rl, dump_stack;

	friend void PrintTo(const variant &v, std::ostream *os) { *os << v.name; }
};

class LoggerVariant : public ::testing::TestWithParam<variant>
{
};

TEST_P(LoggerVariant, EachOperationIsUsedOnlyWhenPresent)
{
	const variant &v = GetParam();
	recording r;
	zuq_ctx_config cfg;
	cache_bdev::ctx_config_init(cfg, "logger", nullptr);
	cfg.ops.logger.print = v.print ? rec_print : nullptr;
	cfg.ops.logger.print_rl = v.print_rl ? rec_print_rl : nullptr;
	cfg.ops.logger.dump_stack = v.dump_stack ? rec_dump_stack : nullptr;
	cfg.logger_priv = &r;

	zuq_ctx_t ctx;
	ASSERT_EQ(zuq_ctx_create(&ctx, &cfg), 0);
	/* Without open, creation goes on; registrations were printed if they could be. */
	EXPECT_EQ(r.printed.size(), v.print ? 3u : 0u);
	// Drops the lines printed during creation, so the comparison below sees just the one message.
	r.printed.clear();

	int ret = zuq_log(ctx, log_info, "x=%d %s\n", 5, "y");
	if (v.print) {
		EXPECT_EQ(ret, 6);
		EXPECT_EQ(r.printed, std::vector<std::string>{"x=5 y\n"});
	} else {
		EXPECT_EQ(ret, -95);
	}

	/* The engine's rate-limit test: print unless the host says 0. */
	ret = zuq_log_rl(ctx);
	EXPECT_EQ(ret, v.print_rl ? 0 : -95);
	if (v.print_rl) {
		// The recorded site is the calling function's name, and googletest compiles a test's body
		// into a method named TestBody.
		EXPECT_EQ(r.rl_sites, std::vector<std::string>{"TestBody"});
	}

	EXPECT_EQ(zuq_log_stack_trace(ctx), v.dump_stack ? 7 : -95);
	EXPECT_EQ(r.stacks, v.dump_stack ? 1 : 0);

	zuq_ctx_put(ctx);
}

INSTANTIATE_TEST_SUITE_P(Table, LoggerVariant,
                         ::testing::Values(variant{"all", true, true, true},
                                           variant{"only_print", true, false, false},
                                           variant{"none", false, false, false},
                                           variant{"no_print", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Logger, HostLoggerCapturesAndRateLimitsPerCallSite)
{
	test::host_ctx h(false, log_emerg);
	h.log.clear();
	// Two messages per site in a window of an hour, long enough that it does not roll over while
	// the loop runs.
	h.log.set_rate_limit(2, std::chrono::hours(1));

	zuq_log(h.ctx, log_debug, "debug %u\n", 1u);
	zuq_log(h.ctx, log_crit, "crit\n");
	auto lines = h.log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].level, log_debug);
	EXPECT_EQ(lines[0].text, "debug 1\n");
	EXPECT_EQ(lines[1].level, log_crit);

	int printed_a = 0, printed_b = 0;
	for (int i = 0; i < 5; i++) {
		// The two sites alternate, so one budget shared between them would give 2 in total rather
		// than 2 for each.
		printed_a += zuq_log_raw_rl(&h.ctx->logger, "site_a") != 0;
		printed_b += zuq_log_raw_rl(&h.ctx->logger, "site_b") != 0;
	}
	EXPECT_EQ(printed_a, 2);
	EXPECT_EQ(printed_b, 2);

	EXPECT_EQ(zuq_logger_get_priv(&h.ctx->logger), &h.log);
	int other;
	zuq_logger_set_priv(&h.ctx->logger, &other);
	EXPECT_EQ(zuq_logger_get_priv(&h.ctx->logger), &other);
	// Put back before h is torn down, because the host's callbacks find their log through this
	// pointer and other is just a local int.
	zuq_logger_set_priv(&h.ctx->logger, &h.log);
}

/* Cache and core stand-ins found by the prefix macros through
 * argument-dependent lookup. */
namespace fake
{
struct cache {
	zuq_ctx_t ctx;
	char name[ZUQ_CACHE_NAME_SIZE];
};
struct core {
	cache *owner;
	char name[ZUQ_CORE_NAME_SIZE];
};
zuq_ctx_t zuq_cache_get_ctx(cache *c)
{
	return c->ctx;
}
const char *zuq_cache_get_name(cache *c)
{
	return c->name;
}
cache *zuq_core_get_cache(core *c)
{
	return c->owner;
}
const char *zuq_core_get_name(core *c)
{
	return c->name;
}
} // namespace fake

TEST(Logger, CacheAndCorePrefixes)
{
	test::host_ctx h(false, log_emerg);
	/* Filled up to the last byte of each buffer: no terminator. */
	struct {
		fake::cache c;
		char guard[8];
	} full;
	full.c.ctx = h.ctx;
	memset(full.c.name, 'n', sizeof(full.c.name));
	// Sits right behind the unterminated name, so a read past the buffer would show up as X in the
	// logged line.
	memset(full.guard, 'X', sizeof(full.guard));

	fake::cache cache{h.ctx, "cache1"};
	fake::core core{&cache, "core2"};
	h.log.clear();

	zuq_cache_log(&cache, log_warn, "text %d\n", 5);
	zuq_core_log(&core, log_err, "text\n");
	// The given prefix takes the place of the usual ": " after the cache name.
	zuq_cache_log_prefix(&cache, log_info, " [x] ", "done\n");
	zuq_cache_log(&full.c, log_info, "long\n");

	auto lines = h.log.lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0].text, "cache1: text 5\n");
	EXPECT_EQ(lines[0].level, log_warn);
	EXPECT_EQ(lines[1].text, "cache1.core2: text\n");
	EXPECT_EQ(lines[2].text, "cache1 [x] done\n");
	EXPECT_EQ(lines[3].text, std::string(32, 'n') + ": long\n");
}

} // namespace
