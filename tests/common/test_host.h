/* Layer 0 of the cache fixtures (see cache_fixtures.h): a context over the
 * host stand-in, RAM volumes, synchronous I/O and stamped sector data. */
#ifndef TEST_HOST_H
#define TEST_HOST_H

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "bdev_ctx.h"
#include "bdev_data.h"
#include "bdev_ram_volume.h"
#include "memzone_usage.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_err.h"
#include "vrex/env.h"
#include "zuq/zuq_volume.h"
#include "zuq_ctx_priv.h"
#include "zuq_request.h"

namespace test
{

/* A context with the host's callbacks and its volume types registered. */
class host_ctx
{
      public:
	explicit host_ctx(bool register_types = true, zuq_logger_lvl_t stderr_level = log_err)
	    : log(stderr_level)
	{
		log.set_capture(true);
		cache_bdev::ctx_config_init(cfg, "test", &log);
		EXPECT_EQ(zuq_ctx_create(&ctx, &cfg), 0);
		if (ctx && register_types) {
			EXPECT_EQ(cache_bdev::ctx_register_volume_types(ctx), 0);
		}
	}
	~host_ctx()
	{
		if (ctx)
			zuq_ctx_put(ctx);
	}
	host_ctx(const host_ctx &) = delete;
	host_ctx &operator=(const host_ctx &) = delete;

	/* Captured messages of exactly this text. */
	int count_lines(const std::string &text) const
	{
		int n = 0;
		for (const auto &l : log.lines())
			n += l.text == text;
		return n;
	}

	cache_bdev::logger log;
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
};

/* A host context with the engine's request pool. */
class engine_ctx : public host_ctx
{
      public:
	engine_ctx()
	{
		/* Context creation makes the pool once it knows the unit. */
		if (ctx && !ctx->resources.req) {
			EXPECT_EQ(zuq_req_allocator_init(ctx), 0);
			own_pool = true;
		}
	}
	~engine_ctx()
	{
		if (own_pool)
			zuq_req_allocator_deinit(ctx);
	}

	bool own_pool = false;
};

/* A string uuid whose data lives as long as this object. */
struct str_uuid {
	explicit str_uuid(const std::string &s) : text(s)
	{
		uuid.size = text.size() + 1;
		uuid.data = text.data();
	}
	str_uuid(const str_uuid &) = delete;
	std::string text;
	zuq_volume_uuid uuid;
};

/* A RAM volume of the host type, opened on its own disk. */
class ram_volume
{
      public:
	ram_volume(zuq_ctx_t ctx, const cache_bdev::ram_options &options,
	           const std::string &name = "ram", uint8_t type = cache_bdev::ram_volume_type_id)
	    : disk(std::make_shared<cache_bdev::ram_disk>(options)), uuid(name)
	{
		EXPECT_EQ(zuq_ctx_volume_create(ctx, &volume, &uuid.uuid, type), 0);
		EXPECT_EQ(zuq_volume_open(volume, disk.get()), 0);
	}
	~ram_volume()
	{
		zuq_volume_close(volume);
		zuq_volume_destroy(volume);
	}
	ram_volume(const ram_volume &) = delete;

	std::shared_ptr<cache_bdev::ram_disk> disk;
	str_uuid uuid;
	zuq_volume_t volume = nullptr;
};

/* The completion of a management call whose priv points at it; it may
 * come from a runner thread. */
struct mngt_result {
	std::atomic<int> calls{0};
	std::atomic<int> error{INT_MIN};
	zuq_core_t core = nullptr;

	static void end(zuq_cache_t, void *priv, int error)
	{
		auto *r = static_cast<mngt_result *>(priv);
		r->error.store(error);
		r->calls.fetch_add(1);
	}

	static void core_end(zuq_cache_t, zuq_core_t core, void *priv, int error)
	{
		auto *r = static_cast<mngt_result *>(priv);
		r->core = core;
		r->error.store(error);
		r->calls.fetch_add(1);
	}
};

/* Records the completion of an I/O whose priv1 points at it. */
struct io_result {
	std::atomic<int> calls{0};
	std::atomic<int> error{INT_MIN};

	static void end(zuq_io *io, int error)
	{
		auto *r = static_cast<io_result *>(io->priv1);
		r->error.store(error);
		r->calls.fetch_add(1);
	}
};

enum class submit_kind { io, flush, discard };

/* Creates and submits one data I/O whose end r records, for a volume that
 * may complete it later; the caller puts it. nullptr when it could not be
 * made. */
inline zuq_io *start_io(zuq_volume_t volume, uint32_t dir, uint64_t addr, uint32_t bytes,
                        ctx_data_t *data, io_result &r)
{
	zuq_io *io = zuq_volume_new_io(volume, nullptr, addr, bytes, dir, 0, 0);
	if (!io)
		return nullptr;
	if (zuq_io_set_data(io, data, 0)) {
		zuq_io_put(io);
		return nullptr;
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	return io;
}

/* Creates, submits and puts one I/O; the volume must complete it inline.
 * Returns its error, or INT_MIN when it could not be created or did not
 * complete exactly once. */
inline int sync_io(zuq_volume_t volume, submit_kind kind, uint32_t dir, uint64_t addr,
                   uint32_t bytes, ctx_data_t *data = nullptr, uint32_t offset = 0)
{
	zuq_io *io = zuq_volume_new_io(volume, nullptr, addr, bytes, dir, 0, 0);
	if (!io)
		return INT_MIN;
	io_result r;
	if (data) {
		EXPECT_EQ(zuq_io_set_data(io, data, offset), 0);
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	switch (kind) {
	case submit_kind::io:
		zuq_volume_submit_io(io);
		break;
	case submit_kind::flush:
		zuq_volume_submit_flush(io);
		break;
	case submit_kind::discard:
		zuq_volume_submit_discard(io);
		break;
	}
	zuq_io_put(io);
	return r.calls.load() == 1 ? r.error.load() : INT_MIN;
}

inline int sync_write(zuq_volume_t v, uint64_t addr, uint32_t bytes, ctx_data_t *data,
                      uint32_t offset = 0)
{
	return sync_io(v, submit_kind::io, ZUQ_WRITE, addr, bytes, data, offset);
}

inline int sync_read(zuq_volume_t v, uint64_t addr, uint32_t bytes, ctx_data_t *data,
                     uint32_t offset = 0)
{
	return sync_io(v, submit_kind::io, ZUQ_READ, addr, bytes, data, offset);
}

inline int sync_flush(zuq_volume_t v)
{
	return sync_io(v, submit_kind::flush, ZUQ_WRITE, 0, 0);
}

/* ---- stamped sectors: each 512-byte sector names its address and the
 * generation of the write that put it there ---- */

constexpr uint32_t sector_size = 512;

struct sector_stamp {
	uint64_t addr;
	uint64_t generation;
};

inline void stamp_sectors(uint8_t *buf, uint64_t addr, uint32_t bytes, uint64_t generation)
{
	for (uint32_t off = 0; off < bytes; off += sector_size) {
		sector_stamp s{addr + off, generation};
		memcpy(buf + off, &s, sizeof(s));
		/* The rest of the sector follows from the stamp, so a torn or
		 * shifted sector does not pass either. */
		for (uint32_t i = sizeof(s); i < sector_size; i++)
			buf[off + i] = uint8_t((s.addr >> 9) * 31 + s.generation * 7 + i);
	}
}

/* The generation found in the sector, or -1 when the sector is not a
 * well-formed stamp of address addr. */
inline int64_t sector_generation(const uint8_t *sector, uint64_t addr)
{
	sector_stamp s;
	memcpy(&s, sector, sizeof(s));
	if (s.addr != addr)
		return -1;
	for (uint32_t i = sizeof(s); i < sector_size; i++) {
		if (sector[i] != uint8_t((s.addr >> 9) * 31 + s.generation * 7 + i))
			return -1;
	}
	return int64_t(s.generation);
}

/* Every sector of [addr, addr + bytes) in buf carries generation. */
inline ::testing::AssertionResult sectors_are(const uint8_t *buf, uint64_t addr, uint32_t bytes,
                                              uint64_t generation)
{
	for (uint32_t off = 0; off < bytes; off += sector_size) {
		int64_t g = sector_generation(buf + off, addr + off);
		if (g != int64_t(generation))
			return ::testing::AssertionFailure()
			       << "sector at " << addr + off << ": generation " << g
			       << ", expected " << generation;
	}
	return ::testing::AssertionSuccess();
}

inline bool all_zero(const uint8_t *buf, uint64_t bytes)
{
	for (uint64_t i = 0; i < bytes; i++) {
		if (buf[i])
			return false;
	}
	return true;
}

} // namespace test

#endif /* TEST_HOST_H */
