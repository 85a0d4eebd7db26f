/* The cache front volume of a standby cache: I/O passed to the cache
 * device, ended once all of its completions are in. */
#include <gtest/gtest.h>

#include <vector>

#include "engine_cache.h"
#include "metadata/metadata_internal.h"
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
	// Swaps the running state for standby, since submissions are refused otherwise, then
	// initialises and opens the front volume by hand. The volume's uuid carries the cache pointer
	// itself as its data, with the size of a pointer.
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
		// Links the volume back to its cache before the open; zuq_volume_to_cache is later
		// expected to return this same pointer.
		front()->cache = ec.cache;
		EXPECT_EQ(zuq_volume_open(front(), NULL), 0);
		/* The metadata of the attached device ends where its data begins. */
		ctrl()->count_pages = ec.cache->device->metadata_offset / 4096;
	}
	// Closes the volume before deinitialising it. This body runs before the members are destroyed,
	// so the cache behind the volume still exists.
	~standby_cache()
	{
		zuq_volume_close(front());
		zuq_volume_deinit(front());
	}

	static engine_cache_options options()
	{
		engine_cache_options o;
		o.device = true;
		// I/O on the front volume takes a metadata reference, and with that counter frozen a
		// submission ends with -ZUQ_ERR_IO.
		o.metadata_frozen = false;
		o.cores = 0;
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

	// Sends one request and returns its error. The io lives on this stack frame, so its completion
	// has to arrive before the submit call returns, which the check for exactly one call confirms.
	// A null buf leaves the request without data.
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
	// Two pages past the end of the metadata, so the write is handled as cache data and skips the
	// metadata update path.
	const uint64_t addr = sc.data_start() + 8192;
	std::vector<uint8_t> data(8192);
	host_buffer w(sc.ec.ctx, 8192), r(sc.ec.ctx, 8192);

	test::stamp_sectors(data.data(), addr, 8192, 4);
	w.fill(data.data(), 8192);

	EXPECT_EQ(sc.submit(ZUQ_WRITE, addr, 8192, &w), 0);
	// Reads the disk at the same address, which shows that the front volume maps onto the device
	// without an offset.
	EXPECT_TRUE(test::sectors_are(sc.ec.cache_disk().raw(addr, 8192).data(), addr, 8192, 4));
	EXPECT_EQ(sc.submit(ZUQ_READ, addr, 8192, &r), 0);
	EXPECT_TRUE(test::sectors_are(r.contents(8192).data(), addr, 8192, 4));
	// The reference taken for the I/O must be dropped on completion, or a later freeze of the
	// counter would never drain.
	EXPECT_EQ(sc.ec.metadata_refs(), 0);
	EXPECT_EQ(zuq_volume_get_length(sc.front()), sc.ec.opts.device_size);
}

TEST(CacheFrontVolume, DeviceErrorEndsTheIo)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);

	// Makes the first write from here on fail; its error must come back through the front volume
	// unchanged.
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
	// Address 0 lies inside the metadata and 512 bytes is not a whole 4096-byte page, so the
	// update is rejected. The device write is still made, hence one write in the count below
	// alongside the error.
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
	// The cache is standby again here, so the refusal comes from the frozen metadata counter alone
	// and carries a different error.
	zuq_refcnt_freeze(&sc.ec.cache->refcnt.metadata);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, sc.data_start(), 4096, &w), -ZUQ_ERR_IO);
	zuq_refcnt_unfreeze(&sc.ec.cache->refcnt.metadata);

	// Both refusals happen before the device is touched, so the disk has logged nothing.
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
		// The error is injected before the submit; the discard is still logged by the disk, which
		// lets the test check its address and length.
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
	// A refused offset must leave the request without data rather than half set. The io is never
	// submitted in this test.
	EXPECT_EQ(zuq_io_get_data(io.io), nullptr);
	EXPECT_EQ(zuq_io_set_data(io.io, b.data, 0), 0);
	EXPECT_EQ(zuq_io_get_data(io.io), b.data);
	EXPECT_EQ(zuq_volume_to_cache(sc.front()), sc.ec.cache);
}

} // namespace
