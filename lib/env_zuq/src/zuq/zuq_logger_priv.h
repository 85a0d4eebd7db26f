/* The engine's logger: a binding of the host's logger operations, and the
 * logging macros every unit uses. The macros reach a context's logger, so a
 * unit that logs includes zuq_ctx_priv.h. */
#ifndef ZUQ_LOGGER_PRIV_H
#define ZUQ_LOGGER_PRIV_H

#include "zuq/zuq_cfg.h"
#include "zuq/zuq_logger.h"
#include "zuq_env.h"

struct zuq_logger {
	const struct zuq_logger_ops *ops;
	void *priv;
};

void zuq_logger_init(zuq_logger_t logger, const struct zuq_logger_ops *ops, void *priv);

/* 0 without the host's open. */
int zuq_logger_open(zuq_logger_t logger);

void zuq_logger_close(zuq_logger_t logger);

/* -95 (-ENOTSUP) and nothing printed without the host's print. */
int zuq_log_raw(zuq_logger_t logger, zuq_logger_lvl_t lvl, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));

/* Nonzero: print. -95 without the host's print_rl, so then everything is
 * printed. */
int zuq_log_raw_rl(zuq_logger_t logger, const char *func_name);

int zuq_log_stack_trace_raw(zuq_logger_t logger);

/* The prefix is joined to the format at compile time. */
#define zuq_log_prefix(ctx, lvl, prefix, fmt, ...)                                                 \
	zuq_log_raw(&(ctx)->logger, lvl, prefix fmt, ##__VA_ARGS__)

#define zuq_log(ctx, lvl, fmt, ...) zuq_log_prefix(ctx, lvl, "", fmt, ##__VA_ARGS__)

#define zuq_log_rl(ctx) zuq_log_raw_rl(&(ctx)->logger, __func__)

#define zuq_log_stack_trace(ctx) zuq_log_stack_trace_raw(&(ctx)->logger)

/* Names of caches and cores fill their buffers without a terminator when
 * they are exactly ZUQ_CACHE_NAME_SIZE long: print at most that much. */
#define zuq_cache_log_prefix(cache, lvl, prefix, fmt, ...)                                         \
	zuq_log_prefix(zuq_cache_get_ctx(cache), lvl, "%.32s" prefix, fmt,                         \
	               zuq_cache_get_name(cache), ##__VA_ARGS__)

#define zuq_cache_log(cache, lvl, fmt, ...)                                                        \
	zuq_cache_log_prefix(cache, lvl, ": ", fmt, ##__VA_ARGS__)

#define zuq_cache_log_rl(cache) zuq_log_rl(zuq_cache_get_ctx(cache))

#define zuq_core_log_prefix(core, lvl, prefix, fmt, ...)                                           \
	zuq_cache_log_prefix(zuq_core_get_cache(core), lvl, ".%.32s" prefix, fmt,                  \
	                     zuq_core_get_name(core), ##__VA_ARGS__)

#define zuq_core_log(core, lvl, fmt, ...) zuq_core_log_prefix(core, lvl, ": ", fmt, ##__VA_ARGS__)

static_assert(ZUQ_CACHE_NAME_SIZE == 32 && ZUQ_CORE_NAME_SIZE == 32,
              "the name precision in the log prefixes");

#endif /* ZUQ_LOGGER_PRIV_H */
