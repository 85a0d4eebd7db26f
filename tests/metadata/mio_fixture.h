/* Metadata-I/O tests run on the layer-3 cache fixture (device_cache.h):
 * a cache with volatile metadata, its device on a RAM disk, and two queues. */
#ifndef MIO_FIXTURE_H
#define MIO_FIXTURE_H

#include <atomic>
#include <climits>

#include "device_cache.h"

namespace mio_test
{

using test::device_cache;

/* A running cache of volatile metadata on a device of size bytes; runners
 * threads per queue, or none for queues pumped by the test. */
inline test::device_options ram_opts(uint64_t size = 64ull << 20, uint32_t max_io_size = 1u << 20,
                                     bool deferred = false, unsigned runners = 0)
{
	return {.is_volatile = true,
	        .device_size = size,
	        .deferred = deferred,
	        .max_io_size = max_io_size,
	        .runners = runners};
}

/* Counts the calls of a completion and keeps the last error. */
struct counted_end {
	std::atomic<int> calls{0};
	std::atomic<int> error{INT_MIN};

	void done(int e)
	{
		error.store(e);
		calls.fetch_add(1);
	}

	static void metadata_end(void *priv, int e) { static_cast<counted_end *>(priv)->done(e); }

	static void io_end(zuq_cache_t, void *priv, int e)
	{
		static_cast<counted_end *>(priv)->done(e);
	}
};

} // namespace mio_test

#endif /* MIO_FIXTURE_H */
