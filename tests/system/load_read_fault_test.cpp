/* A metadata read that fails part-way through a load shared out over the
 * I/O queues: the load is refused, and the same device then loads. */
#include <gtest/gtest.h>

#include "attached_cache.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

attached_cache_options opts(const std::string &name, int queues)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = 2;
	o.core_size = 4ull << 20;
	o.name = name;
	o.device_size = 256ull << 20;
	o.io_queues = queues;
	return o;
}

TEST(LoadReadFault, AReadFailingMidwayIsRefusedAndTheDeviceLoadsAfter)
{
	for (int queues : {0, 1, 4}) {
		for (auto id : {metadata_segment_collision, metadata_segment_hash,
		                metadata_segment_list_info}) {
			SCOPED_TRACE("queues " + std::to_string(queues) + " segment " +
			             zuq_metadata_segment_names[id]);
			attached_cache a(opts("ld-fault", 1));
			host_buffer buf(a.ctx, 4096);
			// Every second page is written, 32 in all, so the dirty lines are not one contiguous
			// run.
			for (uint64_t addr = 0; addr < 64 * 4096; addr += 2 * 4096)
				ASSERT_EQ(a.host_io(0, 0, ZUQ_WRITE, addr, 4096, buf.data), 0);
			auto *ctrl = static_cast<zuq_metadata_ctrl *>(a.cache->metadata.priv);
			const zuq_metadata_raw &raw = ctrl->raw_desc[id];
			// Byte address of the segment's middle page: with an offset of 100 and 10 pages, page
			// 105, byte 430080. It is worked out while the first cache still runs, since its
			// metadata is read here.
			uint64_t mid = (raw.ssd_pages_offset + raw.ssd_pages / 2) * 4096;
			ASSERT_GT(raw.ssd_pages, 8u);
			ASSERT_EQ(a.stop(), 0);

			attached_cache_options o = opts("ld-fault", queues);
			// No cores are added and nothing is attached up front; load() has to bring the cache
			// up from the stored metadata.
			o.cores = 0;
			o.attach = false;
			o.disk = a.cache_disk;
			{
				// The scope destroys the refused cache before another opens the same disk.
				attached_cache b(o);
				a.cache_disk->fail_range(cache_bdev::ram_op::read, mid, mid + 4096);
				EXPECT_NE(b.load(), 0);
				EXPECT_FALSE(zuq_cache_is_running(b.cache));
				a.cache_disk->clear_faults();
			}
			// Same options and queue count as the refused load, now with the fault cleared.
			attached_cache c(o);
			ASSERT_EQ(c.load(), 0);
			ASSERT_EQ(c.stop(), 0);
		}
	}
}

} // namespace
