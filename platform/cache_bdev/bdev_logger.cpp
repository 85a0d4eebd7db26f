/*
 * Turns the engine's logger callbacks into calls on the host's logger object, found through the
 * zuq logger's private pointer. A message is formatted before the mutex is taken, then captured if
 * asked and written out if its level passes. The one mutex guards the settings, captured lines,
 * rate-limit windows and counts.
 */
#include "bdev_logger.h"

#include <cstdarg>
#include <cstdio>
#include <execinfo.h>
#include <unistd.h>

namespace cache_bdev
{

namespace
{

constexpr const char *level_names[] = {"emerg", "alert",  "crit", "err",
                                       "warn",  "notice", "info", "debug"};

logger *of(zuq_logger_t l)
{
	return static_cast<logger *>(zuq_logger_get_priv(l));
}

} // namespace

// Outside the unnamed namespace, because the friend declaration in logger names
// cache_bdev::logger_access.
struct logger_access {
	static int open(zuq_logger_t l)
	{
		logger *self = of(l);
		std::lock_guard<std::mutex> g(self->mutex_);
		self->opens_++;
		return 0;
	}

	static void close(zuq_logger_t l)
	{
		logger *self = of(l);
		std::lock_guard<std::mutex> g(self->mutex_);
		self->closes_++;
	}

	static int print(zuq_logger_t l, zuq_logger_lvl_t level, const char *fmt, va_list args)
	{
		return of(l)->print(level, fmt, args);
	}

	static int print_rl(zuq_logger_t l, const char *func_name)
	{
		return of(l)->print_rl(func_name);
	}

	static int dump_stack(zuq_logger_t)
	{
		void *frames[64];
		int n = backtrace(frames, 64);
		backtrace_symbols_fd(frames, n, STDERR_FILENO);
		return 0;
	}
};

namespace
{
constexpr zuq_logger_ops g_logger_ops = {
        .open = logger_access::open,
        .close = logger_access::close,
        .print = logger_access::print,
        .print_rl = logger_access::print_rl,
        .dump_stack = logger_access::dump_stack,
};
} // namespace

const zuq_logger_ops &logger::ops()
{
	return g_logger_ops;
}

int logger::print(zuq_logger_lvl_t level, const char *fmt, va_list args)
{
	va_list copy;
	// The measuring pass uses up its argument list, and args is needed again for the real one.
	va_copy(copy, args);
	int n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n < 0)
		return n;

	std::string text(size_t(n), '\0');
	vsnprintf(text.data(), text.size() + 1, fmt, args);

	std::lock_guard<std::mutex> g(mutex_);
	if (capture_)
		lines_.push_back({level, text});
	if (level <= level_) {
		// Keeps the index inside level_names: 9 becomes 7, and so does a negative level once it is
		// unsigned.
		unsigned idx = unsigned(level) < 8 ? unsigned(level) : 7;
		fprintf(stderr, "zuq [%s]: %s", level_names[idx], text.c_str());
	}
	return n;
}

// Returns 1 to print and 0 to suppress. With a burst of 10 and an interval of 5000 ms, ten calls
// from one site pass and the rest get 0 until 5 s after the first, when a new window opens.
int logger::print_rl(const char *func_name)
{
	auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> g(mutex_);
	site &s = sites_[func_name ? func_name : ""];

	if (s.printed == 0 || now - s.window_start >= interval_) {
		s.window_start = now;
		s.printed = 0;
	}
	if (s.printed >= burst_)
		return 0;
	s.printed++;
	return 1;
}

void logger::set_level(zuq_logger_lvl_t level)
{
	std::lock_guard<std::mutex> g(mutex_);
	level_ = level;
}

void logger::set_capture(bool capture)
{
	std::lock_guard<std::mutex> g(mutex_);
	capture_ = capture;
}

std::vector<log_line> logger::lines() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return lines_;
}

void logger::clear()
{
	std::lock_guard<std::mutex> g(mutex_);
	lines_.clear();
}

void logger::set_rate_limit(unsigned burst, std::chrono::milliseconds interval)
{
	std::lock_guard<std::mutex> g(mutex_);
	burst_ = burst;
	interval_ = interval;
	// Forgetting the old windows lets each site start afresh under the new limits.
	sites_.clear();
}

unsigned logger::open_count() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return opens_;
}

unsigned logger::close_count() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return closes_;
}

} // namespace cache_bdev
