/* The cache front volume of a standby cache: I/O passed to the cache
 * device, ended once all of its completions are in. */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine_cache.h"
#include "concurrency/zuq_pio_concurrency.h"
#include "metadata/metadata.h"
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
using test::io_result;

/* A standby cache with its front volume open, as standby attach opens it. */
class standby_cache
{
      public:
	// The set-up order matters: the cache is put into standby first, then the front volume is
	// opened, then the metadata is laid out, and last come the request pool and page lock that
	// passive updates use. Each step is an EXPECT, so a failing one is reported but does not stop
	// the constructor.
	standby_cache() : ec(options())
	{
		// Running is cleared before standby is set, so the two states are never on together.
		ec.set_state(zuq_cache_state_running, false);
		ec.set_state(zuq_cache_state_standby, true);
		// The identifier is the cache handle itself: size is that of a pointer, not of the
		// structure behind it, and data is the pointer.
		uuid.size = sizeof(ec.cache);
		uuid.data = ec.cache;
		EXPECT_EQ(zuq_volume_init(
		                  front(),
		                  zuq_ctx_get_volume_type_internal(ec.ctx, ZUQ_VOLUME_TYPE_CACHE),
		                  &uuid, false),
		          0);
		front()->cache = ec.cache;
		EXPECT_EQ(zuq_volume_open(front(), NULL), 0);
		/* The per-line segments laid out on the device, as attach lays
		 * them out, with the collision segment among them. */
		EXPECT_EQ(zuq_metadata_init_variable_size(ec.cache, ec.opts.device_size,
		                                          ec.opts.line_size, false),
		          0);
		EXPECT_EQ(zuq_metadata_passive_io_ctx_init(ec.cache), 0);
		EXPECT_EQ(zuq_pio_concurrency_init(&ec.cache->standby.concurrency, ec.cache), 0);
	}
	// The volume is closed first, so that no I/O can still be using the lock or the pool when they
	// are torn down. Lock, pool and metadata then go in the reverse of the constructor's order.
	~standby_cache()
	{
		zuq_volume_close(front());
		zuq_volume_deinit(front());
		zuq_pio_concurrency_deinit(&ec.cache->standby.concurrency);
		zuq_metadata_passive_io_ctx_deinit(ec.cache);
		zuq_metadata_deinit_variable_size(ec.cache);
	}

	static engine_cache_options options()
	{
		engine_cache_options o;
		o.device = true;
		o.metadata_frozen = false;
		o.cores = 0;
		o.volatile_metadata = false;
		// Larger than the 32 MiB limit on one passive update, so that a write of the limit plus
		// one page from address 0 still lies inside the device.
		o.device_size = 40ull << 20;
		return o;
	}

	zuq_volume_t front() { return zuq_cache_get_front_volume(ec.cache); }

	/* Where the metadata ends on the device: writes from here on are
	 * cache data. */
	uint64_t data_start() const { return uint64_t(ctrl()->count_pages) * 4096; }

	// The tests read the real layout through the engine's private metadata control instead of
	// repeating its numbers. The layout of the per-line segments can be relied on only after the
	// constructor has run.
	zuq_metadata_ctrl *ctrl() const
	{
		return static_cast<zuq_metadata_ctrl *>(ec.cache->metadata.priv);
	}

	// A page number, not a byte address: callers multiply it by 4096 for an I/O address, but use
	// it as it is for the page lock.
	uint64_t segment_page(zuq_metadata_segment_id id) const
	{
		return ctrl()->raw_desc[id].ssd_pages_offset;
	}

	/* A page holding a superblock configuration like ours, but for
	 * cachelines lines. */
	std::vector<uint8_t> sb_config_page(zuq_cache_line_t cachelines) const
	{
		std::vector<uint8_t> page(4096);
		// Only cachelines differs from the live configuration, so that one field tells a test
		// whether the page has reached memory. What follows the structure in the page stays zero.
		zuq_superblock_config copy = *ec.cache->conf_meta;

		copy.cachelines = cachelines;
		memcpy(page.data(), &copy, sizeof(copy));
		return page;
	}

	// Sends one I/O through the front volume and returns the error it ended with. The queue is
	// never pumped here, so this suits only I/O that completes inside the submit; an update
	// waiting for the page lock would fail the check on calls().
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
	// Lives as long as the object, so the address given to zuq_volume_init stays valid until the
	// destructor body has closed and deinitialised the volume.
	zuq_volume_uuid uuid;
};

TEST(CacheFrontVolume, DataWritesReachTheDeviceAndReadBack)
{
	standby_cache sc;
	// Two pages past the end of the metadata, so no passive update has anything to take from this
	// write.
	const uint64_t addr = sc.data_start() + 8192;
	std::vector<uint8_t> data(8192);
	host_buffer w(sc.ec.ctx, 8192), r(sc.ec.ctx, 8192);

	test::stamp_sectors(data.data(), addr, 8192, 4);
	w.fill(data.data(), 8192);

	EXPECT_EQ(sc.submit(ZUQ_WRITE, addr, 8192, &w), 0);
	// The disk is checked before the read, so that a wrong address used the same way in both
	// directions cannot go unnoticed.
	EXPECT_TRUE(test::sectors_are(sc.ec.cache_disk().raw(addr, 8192).data(), addr, 8192, 4));
	EXPECT_EQ(sc.submit(ZUQ_READ, addr, 8192, &r), 0);
	EXPECT_TRUE(test::sectors_are(r.contents(8192).data(), addr, 8192, 4));
	EXPECT_EQ(sc.ec.metadata_refs(), 0);
	// The front volume spans the whole device, metadata included, which is why data addresses have
	// to be offset by data_start().
	EXPECT_EQ(zuq_volume_get_length(sc.front()), sc.ec.opts.device_size);
}

TEST(CacheFrontVolume, DeviceErrorEndsTheIo)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);

	// The write goes to the data area, where an update has nothing to refuse, so the -EIO can only
	// come from the device.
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

	// Address 0 has to be metadata, or the short write below would be plain cache data and would
	// succeed.
	ASSERT_GT(sc.data_start(), 0u);
	// The device write and the update of memory are separate parts of one I/O. The first succeeds,
	// the second refuses 512 bytes as less than a page, and the I/O ends with the refusal even
	// though the bytes are on the device.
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

	// With standby on again the state check passes, so the next refusal comes from the frozen
	// counter alone: no metadata reference can be taken, and the error is a different one.
	sc.ec.set_state(zuq_cache_state_standby, true);
	zuq_refcnt_split_freeze(&sc.ec.cache->refcnt.metadata);
	EXPECT_EQ(sc.submit(ZUQ_WRITE, sc.data_start(), 4096, &w), -ZUQ_ERR_IO);
	zuq_refcnt_split_unfreeze(&sc.ec.cache->refcnt.metadata);

	// Neither refusal may leave a trace on the device, not even a write that is failed afterwards.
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
		// The discard is made to fail so that one I/O shows both that the device's error reaches
		// the host and that the range was passed on unchanged.
		sc.ec.cache_disk().fail_nth(ram_op::discard, 1, -EIO);
		host_io d(sc.front(), sc.ec.queue(), 4096, 8192, ZUQ_WRITE);
		zuq_volume_submit_discard(d.io);
		EXPECT_EQ(d.calls(), 1);
		EXPECT_EQ(d.error(), -EIO);
	}

	// The failed discard is in the log as well, so two records are expected, in the order of
	// submission.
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

	// A refused offset must leave the I/O without data, which the null pointer below shows; the
	// same I/O then accepts offset 0. It is never submitted.
	EXPECT_EQ(zuq_io_set_data(io.io, b.data, 512), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_io_get_data(io.io), nullptr);
	EXPECT_EQ(zuq_io_set_data(io.io, b.data, 0), 0);
	EXPECT_EQ(zuq_io_get_data(io.io), b.data);
	EXPECT_EQ(zuq_volume_to_cache(sc.front()), sc.ec.cache);
}

/* ---- the passive update of the in-memory metadata ---- */

/* What the metadata containers hold in memory, page by page as the device
 * holds them: the records of each page, without the page's padding. */
struct memory_image {
	/* pages[segment][page] */
	std::vector<std::vector<std::vector<uint8_t>>> pages;

	// Copies the records out, so an image taken before an update stays as it was while the live
	// metadata changes. Segments that are disabled or have no interface keep an empty page list,
	// and loops over their pages do nothing.
	static memory_image of(const standby_cache &sc)
	{
		memory_image m;

		m.pages.resize(metadata_segment_max);
		for (int id = 0; id < metadata_segment_max; id++) {
			zuq_metadata_raw *raw = &sc.ctrl()->raw_desc[id];

			if (raw->disabled || !raw->iface)
				continue;
			/* The records of one page lie side by side in memory. */
			for (uint64_t p = 0; p < raw->ssd_pages; p++) {
				// The last pages may be part full or empty. With 100 entries in a page and 250
				// entries, page 2 starts at entry 200 and holds 50, and a page 3 would hold none.
				const uint64_t first = p * raw->entries_in_page;
				const uint64_t n =
				        first < raw->entries
				                ? std::min<uint64_t>(raw->entries_in_page,
				                                     raw->entries - first)
				                : 0;
				// Entry first does not exist when n is 0, so it must not be looked up; the null
				// pointer with length 0 then gives an empty record list.
				const uint8_t *rec =
				        n ? static_cast<const uint8_t *>(zuq_metadata_raw_rd_access(
				                    sc.ec.cache, raw, static_cast<uint32_t>(first)))
				          : nullptr;

				m.pages[id].emplace_back(rec, rec + n * raw->entry_size);
			}
		}
		return m;
	}
};

constexpr uint32_t segment_bit(zuq_metadata_segment_id id)
{
	return 1u << id;
}

const std::string align_warning = "cache1: Metadata update not aligned to page size!\n";
const std::string size_warning = "cache1: IO size exceedes max supported size!\n";

struct passive_case {
	const char *name;
	uint32_t dir;
	// Functions and not numbers, because addresses and some lengths depend on the layout, known
	// only once a cache exists.
	uint64_t (*addr)(const standby_cache &);
	uint64_t (*bytes)(const standby_cache &);
	int error; /* both the completion's and the returned */
	// Null, or the address of align_warning or size_warning. The test compares addresses, so an
	// equal string held elsewhere would not match.
	const std::string *warning;
	uint32_t updated; /* segments whose written pages reach memory */
};

uint64_t at_page0(const standby_cache &)
{
	return 0;
}
uint64_t one_page(const standby_cache &)
{
	return 4096;
}
// A byte address, unlike segment_page(): the page number times 4096.
uint64_t collision_page(const standby_cache &sc)
{
	return sc.segment_page(metadata_segment_collision) * 4096;
}

// The cases run in this order on one cache, so what one case writes to memory is still there for
// the next. The write beginning inside the last metadata page counts as cache data: its start,
// data_start() - 3584, rounds up to data_start(), so it is neither refused nor applied.
const passive_case passive_cases[] = {
        {.name = "read of the superblock",
         .dir = ZUQ_READ,
         .addr = at_page0,
         .bytes = one_page,
         .error = 0,
         .warning = nullptr,
         .updated = 0},
        {.name = "unaligned write in the data area",
         .dir = ZUQ_WRITE,
         .addr = [](const standby_cache &sc) { return sc.data_start() + 512; },
         .bytes = [](const standby_cache &) -> uint64_t { return 1536; },
         .error = 0,
         .warning = nullptr,
         .updated = 0},
        {.name = "write beginning inside the last metadata page",
         .dir = ZUQ_WRITE,
         .addr = [](const standby_cache &sc) { return sc.data_start() - 4096 + 512; },
         .bytes = one_page,
         .error = 0,
         .warning = nullptr,
         .updated = 0},
        {.name = "512 bytes at page 0",
         .dir = ZUQ_WRITE,
         .addr = at_page0,
         .bytes = [](const standby_cache &) -> uint64_t { return 512; },
         .error = -ZUQ_ERR_INVAL,
         .warning = &align_warning,
         .updated = 0},
        {.name = "aligned address, length not a page multiple",
         .dir = ZUQ_WRITE,
         .addr = collision_page,
         .bytes = [](const standby_cache &) -> uint64_t { return 4096 + 512; },
         .error = -ZUQ_ERR_INVAL,
         .warning = &align_warning,
         .updated = 0},
        {.name = "exactly 32 MiB",
         .dir = ZUQ_WRITE,
         .addr = at_page0,
         .bytes = [](const standby_cache &) -> uint64_t { return MAX_PASSIVE_IO_SIZE; },
         .error = 0,
         .warning = nullptr,
         .updated = segment_bit(metadata_segment_sb_config)},
        {.name = "32 MiB and one page",
         .dir = ZUQ_WRITE,
         .addr = at_page0,
         .bytes = [](const standby_cache &) -> uint64_t { return MAX_PASSIVE_IO_SIZE + 4096; },
         .error = -ZUQ_ERR_INVAL,
         .warning = &size_warning,
         .updated = 0},
        {.name = "32 MiB ending in the collision segment",
         .dir = ZUQ_WRITE,
         .addr =
                 [](const standby_cache &sc) {
	                 // The write covers the first two collision pages and nothing after them; with
	                 // the segment at 32 MiB it would start at 8192. The subtraction is unsigned,
	                 // so a segment starting below 32 MiB less two pages would make the address
	                 // wrap.
	                 return collision_page(sc) + 2 * 4096 - MAX_PASSIVE_IO_SIZE;
                 },
         .bytes = [](const standby_cache &) -> uint64_t { return MAX_PASSIVE_IO_SIZE; },
         .error = 0,
         .warning = nullptr,
         .updated = segment_bit(metadata_segment_collision)},
        {.name = "from the LRU segment into the collision segment",
         .dir = ZUQ_WRITE,
         .addr = [](const standby_cache &sc) { return collision_page(sc) - 2 * 4096; },
         .bytes = [](const standby_cache &) -> uint64_t { return 4 * 4096; },
         .error = 0,
         .warning = nullptr,
         .updated = segment_bit(metadata_segment_collision)},
        {.name = "one collision page",
         .dir = ZUQ_WRITE,
         .addr = [](const standby_cache &sc) { return collision_page(sc) + 4096; },
         .bytes = one_page,
         .error = 0,
         .warning = nullptr,
         .updated = segment_bit(metadata_segment_collision)},
        {.name = "the whole LRU segment",
         .dir = ZUQ_WRITE,
         .addr =
                 [](const standby_cache &sc) {
	                 // Start and length are both whole pages and within the size limit, so the
	                 // case shows that the kind of segment alone keeps these pages out of memory.
	                 return sc.segment_page(metadata_segment_lru) * 4096;
                 },
         .bytes =
                 [](const standby_cache &sc) {
	                 return sc.ctrl()->raw_desc[metadata_segment_lru].ssd_pages * 4096;
                 },
         .error = 0,
         .warning = nullptr,
         .updated = 0},
};

/* Each case calls the update directly, so that the returned value and the
 * completion are seen apart, and compares memory with what it held before
 * the case; the data holds a distinct byte per page, and page 0 a
 * superblock configuration like the cache's own. */
TEST(PassiveUpdate, AcceptsAndRefuses)
{
	standby_cache sc;

	for (const passive_case &c : passive_cases) {
		SCOPED_TRACE(c.name);
		const uint64_t addr = c.addr(sc), bytes = c.bytes(sc);
		// Rounded up to whole pages, because the fill loop below writes 4096 bytes at a time: 4608
		// bytes give a buffer of 8192.
		const uint32_t buffer_bytes = static_cast<uint32_t>((bytes + 4095) / 4096 * 4096);
		std::vector<uint8_t> image(buffer_bytes);
		host_buffer w(sc.ec.ctx, buffer_bytes);

		// The fill follows the device page, running from 0x40 to 0x7f and repeating after 64
		// pages, so page 65 gets 0x41. A page copied from a neighbour's place in the buffer
		// therefore shows up as a mismatch.
		for (uint64_t off = 0; off < buffer_bytes; off += 4096)
			memset(&image[off], 0x40 + int((addr + off) / 4096 % 64), 4096);
		// An accepted page 0 replaces the live configuration that the remaining cases run on, so
		// it has to hold a usable one and not the fill pattern.
		if (addr == 0) {
			auto page = sc.sb_config_page(777);
			memcpy(image.data(), page.data(), 4096);
		}
		w.fill(image.data(), buffer_bytes);

		const memory_image before = memory_image::of(sc);
		// The host's line counts add up over all the cases, so each case is judged by the
		// difference.
		const int aligns = sc.ec.host.count_lines(align_warning);
		const int sizes = sc.ec.host.count_lines(size_warning);
		host_io io(sc.front(), sc.ec.queue(), addr, static_cast<uint32_t>(bytes), c.dir);
		ASSERT_EQ(zuq_io_set_data(io.io, w.data, 0), 0);

		// The I/O is not submitted to the volume, so nothing is written to the device; a change in
		// memory comes from the update alone.
		EXPECT_EQ(zuq_metadata_passive_update(sc.ec.cache, io.io, io.io->end), c.error);
		EXPECT_EQ(io.calls(), 1) << "completed once, at once";
		EXPECT_EQ(io.error(), c.error);
		// The comparison gives 1 or 0, so the expected warning must appear exactly once and the
		// other one not at all.
		EXPECT_EQ(sc.ec.host.count_lines(align_warning) - aligns,
		          c.warning == &align_warning);
		EXPECT_EQ(sc.ec.host.count_lines(size_warning) - sizes, c.warning == &size_warning);

		const memory_image after = memory_image::of(sc);
		for (int id = 0; id < metadata_segment_max; id++) {
			const uint64_t first = sc.ctrl()->raw_desc[id].ssd_pages_offset;

			for (uint64_t p = 0; p < after.pages[id].size(); p++) {
				const uint64_t dev = (first + p) * 4096;
				const std::vector<uint8_t> &now = after.pages[id][p];

				// A page must match the data sent only if its segment is one that gets updated and
				// the page lies in the written range. The rest, including neighbours in the same
				// segment, must be as before.
				if ((c.updated & (1u << id)) && dev >= addr && dev < addr + bytes) {
					const uint8_t *sent = &image[dev - addr];
					EXPECT_TRUE(std::equal(now.begin(), now.end(), sent))
					        << "segment " << id << " page " << p
					        << " not copied";
				} else {
					EXPECT_EQ(now, before.pages[id][p])
					        << "segment " << id << " page " << p << " changed";
				}
			}
		}
		if (c.updated & segment_bit(metadata_segment_sb_config)) {
			EXPECT_EQ(sc.ec.cache->conf_meta->cachelines, 777u);
		}
	}
}

/* The completion may be the last thing a detach or stop waits for, and
 * they destroy the pool: by then the request must be back in it. */
TEST(PassiveUpdate, RequestIsBackInThePoolWhenTheIoCompletes)
{
	standby_cache sc;
	host_buffer w(sc.ec.ctx, 4096);
	auto page = sc.sb_config_page(777);
	// The callback has to be a plain function pointer, so its lambda can capture nothing and
	// reaches the cache and the result through statics. That is also why calls is reset by hand.
	static zuq_cache_t cache;
	static io_result result;

	cache = sc.ec.cache;
	result.calls = 0;
	w.fill(page.data(), 4096);
	host_io io(sc.front(), sc.ec.queue(), 0, 4096, ZUQ_WRITE);
	ASSERT_EQ(zuq_io_set_data(io.io, w.data, 0), 0);

	auto destroy_pool = [](zuq_io *, int error) {
		/* Fatal while a request is out. */
		zuq_metadata_passive_io_ctx_deinit(cache);
		result.error = error;
		result.calls++;
	};
	EXPECT_EQ(zuq_metadata_passive_update(cache, io.io, destroy_pool), 0);
	EXPECT_EQ(result.calls, 1);
	EXPECT_EQ(result.error, 0);
	// The update was applied before the completion, so it holds even though the callback has
	// destroyed the pool.
	EXPECT_EQ(cache->conf_meta->cachelines, 777u);
}

/* Updates of one page that wait behind a holder are applied in the order
 * they asked, also when the later one covers only part of the earlier. */
TEST(PassiveUpdate, SamePageUpdatesKeepTheirOrderUnderDeferredGrants)
{
	standby_cache sc;
	zuq_cache_t cache = sc.ec.cache;
	const uint64_t coll = sc.segment_page(metadata_segment_collision);
	cache_bdev::pump_queue &pump = sc.ec.pump_of(sc.ec.queue());
	static std::vector<int> order;

	order.clear();
	// A hand-made request from the updates' own pool stands in for an earlier update. Its range is
	// counted in device pages, and its __map serves as the space for alock_status.
	auto *holder = static_cast<zuq_request *>(env_allocator_new(cache->standby.allocator));
	holder->cache = cache;
	holder->core_line_first = coll;
	holder->core_line_count = 1;
	holder->alock_status = reinterpret_cast<uint8_t *>(holder->__map);
	// No grant callback is needed: the page is free, so the lock must be acquired at once.
	ASSERT_EQ(zuq_pio_async_lock(cache->standby.concurrency, holder, nullptr),
	          ZUQ_LOCK_ACQUIRED);

	/* The first waits for the holder's page and holds the next one. */
	struct update {
		uint64_t page;
		uint32_t pages;
		uint8_t fill;
	};
	// The first update waits for page coll and already holds coll + 1, so the second queues behind
	// it there and the third behind it on coll. Once the holder lets go, 0x11 lands on both pages,
	// then 0x22 on coll + 1 and 0x33 on coll.
	const update updates[] = {
	        {.page = coll, .pages = 2, .fill = 0x11},
	        {.page = coll + 1, .pages = 1, .fill = 0x22},
	        {.page = coll, .pages = 1, .fill = 0x33},
	};
	// The updates finish only in pump.run(), after the loop, so buffers and I/Os must outlive it.
	// Holding them by pointer keeps their addresses fixed while the vectors grow.
	std::vector<std::unique_ptr<host_buffer>> buffers;
	std::vector<std::unique_ptr<host_io>> ios;

	for (size_t i = 0; i < std::size(updates); i++) {
		const update &u = updates[i];
		const uint32_t bytes = u.pages * 4096;
		std::vector<uint8_t> image(bytes, u.fill);

		buffers.push_back(std::make_unique<host_buffer>(sc.ec.ctx, bytes));
		buffers.back()->fill(image.data(), bytes);
		ios.push_back(std::make_unique<host_io>(sc.front(), sc.ec.queue(), u.page * 4096,
		                                        bytes, ZUQ_WRITE));
		zuq_io *io = ios.back()->io;
		ASSERT_EQ(zuq_io_set_data(io, buffers.back()->data, 0), 0);
		// The index travels in the I/O, since the callback cannot capture it.
		io->priv2 = reinterpret_cast<void *>(i);
		// A return of 0 means only that the update was taken on; the outcome comes through the
		// callback.
		EXPECT_EQ(zuq_metadata_passive_update(
		                  cache, io,
		                  [](zuq_io *io, int error) {
			                  EXPECT_EQ(error, 0);
			                  order.push_back(
			                          int(reinterpret_cast<intptr_t>(io->priv2)));
		                  }),
		          0);
	}
	EXPECT_TRUE(order.empty()) << "every update waits behind the holder";

	// The holder is unlocked before it is freed, as the lock still refers to it until then.
	zuq_pio_async_unlock(cache->standby.concurrency, holder);
	env_allocator_del(cache->standby.allocator, holder);
	pump.run();

	ASSERT_EQ(order.size(), 3u);
	// The second and third updates touch different pages, so their order between themselves is
	// left open.
	EXPECT_EQ(order[0], 0) << "the two later ones come after the one they wait for";

	const memory_image m = memory_image::of(sc);
	// Either page would still hold 0x11 if the first update had been applied after the one that
	// waited for it.
	const uint8_t expected[] = {0x33, 0x22};
	for (int p = 0; p < 2; p++) {
		const auto &page = m.pages[metadata_segment_collision][p];
		EXPECT_TRUE(std::all_of(page.begin(), page.end(),
		                        [&](uint8_t b) { return b == expected[p]; }))
		        << "collision page " << p;
	}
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
	// Goes through the whole front volume path, unlike the direct calls above: the I/O must stay
	// open while its update waits for page 0, even if the device part is done.
	zuq_volume_submit_io(io.io);
	EXPECT_EQ(io.calls(), 0);
	EXPECT_NE(cache->conf_meta->cachelines, 321u);

	/* The grant only queues the update, with the plain kick. */
	const uint64_t sync_kicks = pump.counters.sync_kicks;
	zuq_pio_async_unlock(cache->standby.concurrency, holder);
	env_allocator_del(cache->standby.allocator, holder);
	EXPECT_EQ(io.calls(), 0);
	// The granted update sits in the queue and is not run inside the unlock, so the thread
	// releasing a lock does not do the waiter's work.
	EXPECT_EQ(zuq_queue_pending_io(sc.ec.queue()), 1u);
	EXPECT_EQ(pump.counters.sync_kicks, sync_kicks);

	pump.run();
	EXPECT_EQ(io.calls(), 1);
	EXPECT_EQ(io.error(), 0);
	EXPECT_EQ(cache->conf_meta->cachelines, 321u);
}

} // namespace
