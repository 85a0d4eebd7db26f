/* The metadata tests' context (which knows the atomic test volume type too)
 * and their cache: the layer-3 fixture (device_cache.h), whose device is
 * attached and detached by the test. A second fixture on the same disk
 * stands for the next start of the cache. */
#ifndef TESTS_METADATA_ENV_H
#define TESTS_METADATA_ENV_H

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atomic_volume.h"
#include "device_cache.h"
#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_io.h"
#include "metadata/metadata_segment.h"
#include "test_host.h"
#include "zuq/zuq_mngt.h"
#include "zuq/zuq_queue.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace metadata_test
{

/* The layer-3 fixture's options; the device is opened by open_device() or
 * attach(), and the cache is not yet running. */
using meta_options = test::device_options;

/* Every context used here knows the atomic test type too. */
class meta_host : public test::host_ctx
{
      public:
	meta_host() : test::host_ctx(true, log_crit)
	{
		EXPECT_EQ(zuq_ctx_register_volume_type(ctx, atomic_volume_type_id,
		                                       &atomic_volume_properties()),
		          0);
	}
};

/* The layer-3 cache fixture in the test's context; a device of the atomic
 * test type forgets its per-sector entries with the last fixture on it. */
class meta_cache : public test::device_cache
{
      public:
	meta_cache(zuq_ctx_t ctx, meta_options o) : test::device_cache(in_ctx(ctx, o)) {}

	~meta_cache() override
	{
		teardown();
		if (options.volume_type == atomic_volume_type_id && disk.use_count() == 1)
			atomic_forget(disk.get());
	}

      private:
	static meta_options in_ctx(zuq_ctx_t ctx, meta_options o)
	{
		o.ctx = ctx;
		o.open = false;
		o.running = false;
		return o;
	}
};

} // namespace metadata_test

#endif /* TESTS_METADATA_ENV_H */
