/* Stand-in for the vrex log library. */
#ifndef VREX_LOG_H
#define VREX_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum vrex_log_level {
	VREX_LOG_ERROR = 0,
	VREX_LOG_WARN = 1,
	VREX_LOG_NOTICE = 2,
	VREX_LOG_INFO = 3,
	VREX_LOG_DEBUG = 4,
};

/* The format attribute has the compiler check the variable arguments, from argument 6 on, against
   the printf-style string in argument 5. */
void vrex_log(enum vrex_log_level level, const char *file, int line, const char *func,
              const char *format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif /* VREX_LOG_H */
