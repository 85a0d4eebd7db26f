/* The cache fixtures of the tests: one family of layers, each built on the
 * one below it, so that a test takes the least cache that shows its fault
 * and a new fixture is added as a layer (or an option of one), not as one
 * more cache made by hand.
 *
 *   0  test_host.h       host_ctx (a context over the host stand-in, its
 *                        volume types and logger), engine_ctx (and the
 *                        request pool), RAM volumes, synchronous I/O and
 *                        stamped sector data.
 *   1  cache_object.h    cache_object: a bare cache object, a device record
 *                        with its line and bucket counts and the lock set;
 *                        cache_request over it. No context, no metadata.
 *   2  metadata_cache.h  metadata_cache: a cache as start makes it, with
 *                        fixed-size metadata, listed in its context, no
 *                        device; cores marked added (cache_fixture.h holds
 *                        its gtest-free start and stop, for benchmarks).
 *   3  device_cache.h    device_cache: layer 2 with a cache device on a RAM
 *                        disk (fault injection, power cut, operation log,
 *                        raw access), management and I/O queues pumped or
 *                        threaded, per-line metadata attached on demand and
 *                        the metadata operations run to their end.
 *   3b engine_cache.h    engine_cache: layer 2 with pumped queues, cores over
 *                        RAM volumes with open front volumes, optionally a
 *                        cache_device; made by hand until attach exists.
 *   3c map_cache.h       map_cache: layer 3b with per-line metadata for an
 *                        exact line count, the cache-line lock, every line
 *                        in the free partition, partitions and the "always"
 *                        promotion policy, as lookup, mapping and eviction
 *                        see a cache; nothing is written to the device.
 *   4  started_cache.h   started_cache: started and stopped through the
 *                        management interface, without a device.
 *   5  attached_cache.h  attached_cache: layer 4 with a cache device (RAM disk
 *                        or file) attached through the management interface
 *                        and cores (RAM disks or files) added through it,
 *                        queues run by runner threads or pumped; stopped
 *                        through the management interface.
 *
 * Including this header brings every layer. */
#ifndef TEST_CACHE_FIXTURES_H
#define TEST_CACHE_FIXTURES_H

#include "attached_cache.h"
#include "cache_object.h"
#include "device_cache.h"
#include "engine_cache.h"
#include "map_cache.h"
#include "metadata_cache.h"
#include "started_cache.h"
#include "test_host.h"

#endif /* TEST_CACHE_FIXTURES_H */
