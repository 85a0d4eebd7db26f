/*
 * Forwards the engine's logging calls to the operation table supplied by the host. zuq_logger_init
 * has to come first, because the other calls go through ops without testing it. Single operations
 * may be NULL: open then succeeds, close does nothing, and the printing calls return an error.
 */
#include "zuq_logger_priv.h"

namespace
{
/* What the logging functions return when the host lacks the operation. */
constexpr int zuq_log_not_supported = -ENOTSUP;
} // namespace

void zuq_logger_init(zuq_logger_t logger, const struct zuq_logger_ops *ops, void *priv)
{
	logger->ops = ops;
	logger->priv = priv;
}

int zuq_logger_open(zuq_logger_t logger)
{
	if (!logger->ops->open)
		return 0;
	return logger->ops->open(logger);
}

void zuq_logger_close(zuq_logger_t logger)
{
	if (logger->ops->close)
		logger->ops->close(logger);
}

int zuq_log_raw(zuq_logger_t logger, zuq_logger_lvl_t lvl, const char *fmt, ...)
{
	va_list args;
	int ret;

	if (!logger->ops->print)
		return zuq_log_not_supported;

	// The list is valid only until va_end, so the host's print has to finish with it before
	// returning.
	va_start(args, fmt);
	ret = logger->ops->print(logger, lvl, fmt, args);
	va_end(args);
	return ret;
}

int zuq_log_raw_rl(zuq_logger_t logger, const char *func_name)
{
	if (!logger->ops->print_rl)
		return zuq_log_not_supported;
	return logger->ops->print_rl(logger, func_name);
}

int zuq_log_stack_trace_raw(zuq_logger_t logger)
{
	if (!logger->ops->dump_stack)
		return zuq_log_not_supported;
	return logger->ops->dump_stack(logger);
}

void zuq_logger_set_priv(zuq_logger_t logger, void *priv)
{
	ENV_BUG_ON(!logger);
	logger->priv = priv;
}

void *zuq_logger_get_priv(zuq_logger_t logger)
{
	ENV_BUG_ON(!logger);
	return logger->priv;
}
