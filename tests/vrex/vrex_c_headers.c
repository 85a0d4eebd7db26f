/* The framework stand-in's headers compile as C. */
#include "vrex/app.h"
#include "vrex/crc32.h"
#include "vrex/env.h"
#include "vrex/log.h"
#include "vrex/vhost.h"

int vrex_c_headers_usable(void)
{
	struct vrex_app_opts opts;

	vrex_app_opts_init(&opts, sizeof(opts));
	return opts.opts_size == sizeof(opts) && opts.name != NULL;
}
