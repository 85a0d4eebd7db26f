/* The host's logger: writes engine messages to standard error, filtered by
 * level, and can keep them for tests. */
#ifndef CACHE_BDEV_LOGGER_H
#define CACHE_BDEV_LOGGER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zuq/zuq_logger.h"

namespace cache_bdev
{

struct log_line {
	zuq_logger_lvl_t level;
	std::string text;
};

/* Bound to the engine through its logger private pointer (the context
 * configuration's logger_priv). */
class logger
{
      public:
	explicit logger(zuq_logger_lvl_t level = log_warn) : level_(level) {}

	/* All five operations; the logger is found through the private pointer. */
	static const zuq_logger_ops &ops();

	/* Messages above this level are not written to standard error. */
	void set_level(zuq_logger_lvl_t level);

	/* Keep every message (whatever its level) for lines(). */
	void set_capture(bool capture);
	std::vector<log_line> lines() const;
	void clear();

	/* Rate limit of print_rl: at most `burst` messages per call site in
	 * each `interval`. */
	void set_rate_limit(unsigned burst, std::chrono::milliseconds interval);

	unsigned open_count() const;
	unsigned close_count() const;

      private:
	int print(zuq_logger_lvl_t level, const char *fmt, va_list args);
	int print_rl(const char *func_name);

	struct site {
		std::chrono::steady_clock::time_point window_start;
		unsigned printed = 0;
	};

	mutable std::mutex mutex_;
	zuq_logger_lvl_t level_;
	bool capture_ = false;
	std::vector<log_line> lines_;
	unsigned burst_ = 10;
	std::chrono::milliseconds interval_{5000};
	std::map<std::string, site> sites_;
	unsigned opens_ = 0;
	unsigned closes_ = 0;

	friend struct logger_access;
};

} // namespace cache_bdev

#endif /* CACHE_BDEV_LOGGER_H */
