/* The cache front volume of a standby cache: I/O passed to the cache
 * device, ended once all of its completions are in. */
#include <gtest/gtest.h>

#include <vector>

#include "engine_cache.h"
#include "concurrency/zuq_pio_concurrency.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_passive_update.h"
#include "metadata/metadata_superblock.h"
#include "zuq_cache_volume.h"

namespace
{

using cache_bdev::ram_op;
using test::engine_cache;
using test::engine_cache_options;
using test::host_buffer;
using test::host_io;

/* A standby cache with its front volume open, as standby attach opens it. */
class standby_cache
{
      public:
	standby_cache() : ec(options())
	{
		ec.set_state(zuq_cache_state_running, false);
		ec.set_state(zuq_cache_state_standby, true);
		uuid.size = sizeof(ec.cache);
		uuid.data = ec.cache;
		EXPECT_EQ(zuq_volume_init(
		                  front(),
		                  zuq_ctx_get_volume_type_internal(ec.ctx, ZUQ_VOLUME_TYPE_CACHE),
		                  &uuid, false),
		          0);
		front()->cache = ec.cache;
		EXPECT_EQ(zuq_volume_open(front(), NULL), 0);
		EXPECT_EQ(zuq_metadata_passive_io_ctx_init(ec.cache), 0);
		EXPECT_EQ(zuq_pio_concurrency_init(&ec.cache->standby.concurrency, ec.cache), 0);
	}
	~standby_cache()
	{
		zuq_volume_close(front());
		zuq_volume_deinit(front());
		zuq_pio_concurrency_deinit(&ec.cache->standby.concurrency);
		zuq_metadata_passive_io_ctx_deinit(ec.cache);
	}

	static engine_cache_options options()
	{
		engine_cache_options o;
		o.device = true;
		o.metadata_frozen = false;
		o.cores = 0;
		o.volatile_metadata = false;
		o.device_size = 40ull << 20;
		return o;
	}

	zuq_volume_t front() { return zuq_cache_get_front_volume(ec.cache); }

	/* Where the metadata ends on the device: writes from here on are
	 * cache data. */
	uint64_t data_start() const { return uint64_t(ctrl()->count_pages) * 4096; }

	zuq_metadata_ctrl *ctrl() const
	{
		return static_cast<zuq_metadata_ctrl *>(ec.cache->metadata.priv);
	}

	uint64_t segment_page(zuq_metadata_segment_id id) const
	{
		return ctrl()->raw_desc[id].ssd_pages_offset;
	}

	/* A page holding a superblock configuration like ours, but for
	 * cachelines lines. */
	std::vector<uint8_t> sb_config_page(zuq_cache_line_t cachelines) const
	{
		std::vector<uint8_t> page(4096);
		zuq_superblock_config copy = *ec.cache->conf_meta;

		copy.cachelines = cachelines;
		memcpy(page.data(), &copy, sizeof(copy));
		return page;
	}

	int submit(uint32_t dir, uint64_t addr, uint32_t bytes, host_buffer *buf)
	{
		host_io io(front(), ec.queue(), addr, bytes, dir);

		EXPECT_NE(io.io, nullptr);
		if (buf) {
			EXPECT_EQ(zuq_io_set_data(io.io, buf->data, 0), 0);
		}
		zuq_volume_submit_io(io.io);
		EXPECT_EQ(io.calls(), 1);
		return io.error();
	}

	engine_cache ec;
	zuq_volume_uuid uuid;
};

TEST(CacheFrontVolume, DataWritesReachTheDeviceAndReadBack)
{
	standby_cache sc;
	const uint64_t addr = sc.data_start() + 8192;
	std::vector<uint8_t> data(8192);
	host_buffer w(sc.ec.ctx, 8192), r(sc.ec.ctx, 8192);

	test::stamp_sectors(data.data(), addr, 8192, 4);
	w.fill(data.data(), 8192);

	EXPECT_EQ(sc.submit(ZUQ_WRITE, addr, 8192, &w), 0);
	EXPECT_TRUE(test::sectors_are(sc.ec.cache_disk().raw(addr, 8192).data(), addr, 8192, 4));
	EXPECT_EQ(sc.submit(ZUQ_READ, addr, 8192, &r), 0);
	EXPECT_TRUE(test::sectors_are(r.contents(8192).data(), addr, 8192, 4));
	EXPECT_EQ(sc.ec.metadata_refs(), 0);
	EXPECT_EQ(zuq_volume_get_length(sc.front()), sc.ec.opts.device_size);
}

TEST(CacheFrontVolume, DeviceErrorEndsTheIo)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);

	sc.ec.cache_disk().fail_nth(ram_op::write, 1, -EIO);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, sc.data_start(), 4096, &w), -EIO);
	EXPECT_EQ(sc.ec.metadata_refs(), 0);
}

TEST(CacheFrontVolume, UnalignedMetadataWriteIsReportedButReachesTheDevice)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);
	const std::string warn = "cache1: Metadata update not aligned to page size!\n";
	const std::string crit =
	        "cache1: Metadata update error (error=" + std::to_string(-ZUQ_ERR_INVAL) + ")!\n";

	ASSERT_GT(sc.data_start(), 0u);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, 0, 512, &w), -ZUQ_ERR_INVAL);
	EXPECT_EQ(sc.ec.host.count_lines(warn), 1);
	EXPECT_EQ(sc.ec.host.count_lines(crit), 1);
	EXPECT_EQ(sc.ec.cache_disk().count(ram_op::write), 1u);
	EXPECT_EQ(sc.ec.metadata_refs(), 0);
}

TEST(CacheFrontVolume, RefusedUnlessStandbyAndOpen)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);

	sc.ec.set_state(zuq_cache_state_standby, false);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, sc.data_start(), 4096, &w), -ZUQ_ERR_CACHE_NOT_STANDBY);
	EXPECT_EQ(sc.ec.metadata_refs(), 0) << "the reference it took is given back";

	sc.ec.set_state(zuq_cache_state_standby, true);
	zuq_refcnt_freeze(&sc.ec.cache->refcnt.metadata);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, sc.data_start(), 4096, &w), -ZUQ_ERR_IO);
	zuq_refcnt_unfreeze(&sc.ec.cache->refcnt.metadata);

	EXPECT_TRUE(sc.ec.cache_disk().log().empty());
}

TEST(CacheFrontVolume, FlushAndDiscardGoToTheDevice)
{
	standby_cache sc;

	{
		host_io f(sc.front(), sc.ec.queue(), 0, 0, ZUQ_WRITE);
		zuq_volume_submit_flush(f.io);
		EXPECT_EQ(f.calls(), 1);
		EXPECT_EQ(f.error(), 0);
	}
	{
		sc.ec.cache_disk().fail_nth(ram_op::discard, 1, -EIO);
		host_io d(sc.front(), sc.ec.queue(), 4096, 8192, ZUQ_WRITE);
		zuq_volume_submit_discard(d.io);
		EXPECT_EQ(d.calls(), 1);
		EXPECT_EQ(d.error(), -EIO);
	}

	auto log = sc.ec.cache_disk().log();
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].op, ram_op::flush);
	EXPECT_EQ(log[1].op, ram_op::discard);
	EXPECT_EQ(log[1].addr, 4096u);
	EXPECT_EQ(log[1].bytes, 8192u);
	EXPECT_EQ(sc.ec.metadata_refs(), 0);
}

TEST(CacheFrontVolume, SetDataTakesOnlyOffsetZero)
{
	standby_cache sc;
	host_buffer b(sc.ec.ctx, 8192);
	host_io io(sc.front(), sc.ec.queue(), 0, 4096, ZUQ_READ);

	EXPECT_EQ(zuq_io_set_data(io.io, b.data, 512), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_io_get_data(io.io), nullptr);
	EXPECT_EQ(zuq_io_set_data(io.io, b.data, 0), 0);
	EXPECT_EQ(zuq_io_get_data(io.io), b.data);
	EXPECT_EQ(zuq_volume_to_cache(sc.front()), sc.ec.cache);
}

/* ---- the passive update of the in-memory metadata ---- */

TEST(PassiveUpdate, SuperblockPageReplacesTheConfiguration)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);
	auto page = sc.sb_config_page(777);

	ASSERT_EQ(sc.segment_page(metadata_segment_sb_config), 0u);
	w.fill(page.data(), 4096);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, 0, 4096, &w), 0);

	EXPECT_EQ(sc.ec.cache->conf_meta->cachelines, 777u);
	EXPECT_EQ(sc.ec.cache_disk().raw(0, 4096), page);
}

TEST(PassiveUpdate, OtherSegmentsReachOnlyTheDevice)
{
	standby_cache sc;
	const uint64_t addr = sc.segment_page(metadata_segment_part_config) * 4096;
	host_buffer w(sc.ec.ctx, 4096);
	std::vector<uint8_t> junk(4096, 0x5a);
	const uint32_t cachelines = sc.ec.cache->conf_meta->cachelines;
	const uint32_t max_size = sc.ec.cache->user_parts[0].config->max_size;

	ASSERT_GT(addr, 0u);
	ASSERT_LT(addr, sc.data_start());
	w.fill(junk.data(), 4096);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, addr, 4096, &w), 0);

	EXPECT_EQ(sc.ec.cache->conf_meta->cachelines, cachelines);
	EXPECT_EQ(sc.ec.cache->user_parts[0].config->max_size, max_size);
	EXPECT_EQ(sc.ec.cache_disk().raw(addr, 4096), junk);
}

/* An empty write at byte 0 covers no page: nothing is copied from the
 * host's buffer, whatever it holds. */
TEST(PassiveUpdate, EmptyWriteCopiesNothing)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);
	auto page = sc.sb_config_page(777);
	const uint32_t cachelines = sc.ec.cache->conf_meta->cachelines;

	w.fill(page.data(), 4096);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, 0, 0, &w), 0);
	EXPECT_EQ(sc.ec.cache->conf_meta->cachelines, cachelines);
}

TEST(PassiveUpdate, SizeLimit)
{
	standby_cache sc;
	const uint32_t max = MAX_PASSIVE_IO_SIZE;
	host_buffer w(sc.ec.ctx, max + 4096);
	auto page = sc.sb_config_page(555);
	const std::string warn = "cache1: IO size exceedes max supported size!\n";

	w.fill(page.data(), 4096);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, 0, max + 4096, &w), -ZUQ_ERR_INVAL);
	EXPECT_EQ(sc.ec.host.count_lines(warn), 1);
	EXPECT_NE(sc.ec.cache->conf_meta->cachelines, 555u);

	EXPECT_EQ(sc.submit(ZUQ_WRITE, 0, max, &w), 0);
	EXPECT_EQ(sc.ec.cache->conf_meta->cachelines, 555u);
	EXPECT_EQ(sc.ec.host.count_lines(warn), 1);
}

TEST(PassiveUpdate, WaitsForTheLockAndResumesWithoutSyncRun)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);
	auto page = sc.sb_config_page(321);
	zuq_cache_t cache = sc.ec.cache;
	cache_bdev::pump_queue &pump = sc.ec.pump_of(sc.ec.queue());

	/* Another update holds page 0. */
	auto *holder = static_cast<zuq_request *>(env_allocator_new(cache->standby.allocator));
	holder->cache = cache;
	holder->core_line_first = 0;
	holder->core_line_count = 1;
	holder->alock_status = reinterpret_cast<uint8_t *>(holder->__map);
	ASSERT_EQ(zuq_pio_async_lock(cache->standby.concurrency, holder, nullptr),
	          ZUQ_LOCK_ACQUIRED);

	w.fill(page.data(), 4096);
	host_io io(sc.front(), sc.ec.queue(), 0, 4096, ZUQ_WRITE);
	ASSERT_EQ(zuq_io_set_data(io.io, w.data, 0), 0);
	zuq_volume_submit_io(io.io);
	EXPECT_EQ(io.calls(), 0);
	EXPECT_NE(cache->conf_meta->cachelines, 321u);

	/* The grant only queues the update, with the plain kick. */
	const uint64_t sync_kicks = pump.counters.sync_kicks;
	zuq_pio_async_unlock(cache->standby.concurrency, holder);
	env_allocator_del(cache->standby.allocator, holder);
	EXPECT_EQ(io.calls(), 0);
	EXPECT_EQ(zuq_queue_pending_io(sc.ec.queue()), 1u);
	EXPECT_EQ(pump.counters.sync_kicks, sync_kicks);

	pump.run();
	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(io.error(), 0);
	EXPECT_EQ(cache->conf_meta->cachelines, 321u);
}

} // namespace
