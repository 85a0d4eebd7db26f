/*
 * Formats a printf-style message into a fixed stack buffer and writes it to stderr behind its
 * level, source position and function name.
 */
#include "vrex/log.h"

#include <cstdarg>
#include <cstdio>

namespace
{
const char *level_name(enum vrex_log_level level)
{
	switch (level) {
	case VREX_LOG_ERROR:
		return "ERROR";
	case VREX_LOG_WARN:
		return "WARNING";
	case VREX_LOG_NOTICE:
		return "NOTICE";
	case VREX_LOG_INFO:
		return "INFO";
	case VREX_LOG_DEBUG:
		return "DEBUG";
	}
	// Reached by a value outside the enumerators.
	return "LOG";
}
} // namespace

extern "C" void vrex_log(enum vrex_log_level level, const char *file, int line, const char *func,
                         const char *format, ...)
{
	char msg[1024];
	va_list ap;

	va_start(ap, format);
	// Text beyond 1023 bytes is cut; the result stays terminated.
	vsnprintf(msg, sizeof(msg), format, ap);
	va_end(ap);
	/* One write per message so lines of concurrent threads do not mix. */
	fprintf(stderr, "[%s] %s:%d %s: %s", level_name(level), file, line, func, msg);
}
