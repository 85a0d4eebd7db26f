/* The host's logger operations. Every message of the engine leaves it
 * through them; the engine formats nothing itself. */
#ifndef ZUQ_LOGGER_H
#define ZUQ_LOGGER_H

#include "zuq_def.h"
#include "zuq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* All slots are optional. */
struct zuq_logger_ops {
	/* Called once when the context is created; nonzero fails the creation. */
	int (*open)(zuq_logger_t logger);
	/* Called when the context is torn down. */
	void (*close)(zuq_logger_t logger);
	/* Formats and writes one message. */
	int (*print)(zuq_logger_t logger, zuq_logger_lvl_t lvl, const char *fmt, va_list args);
	/* Rate limiting by call site: nonzero prints, 0 suppresses. */
	int (*print_rl)(zuq_logger_t logger, const char *func_name);
	/* Writes a stack trace. */
	int (*dump_stack)(zuq_logger_t logger);
};

/* The host's private pointer of the logger (initially the context
 * configuration's logger_priv). */
void zuq_logger_set_priv(zuq_logger_t logger, void *priv);
void *zuq_logger_get_priv(zuq_logger_t logger);

#ifdef __cplusplus
}
#endif

#endif /* ZUQ_LOGGER_H */
