/* Metadata page I/O: chunking, completion, errors, pool use and page locks. */
#include "alloc_fault.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "mio_fixture.h"

#include "concurrency/zuq_mio_concurrency.h"

namespace
{

using mio_test::counted_end;
using mio_test::device_cache;
using mio_test::ram_opts;

constexpr uint32_t page_bytes = 4096;

/* One batch's pages: a fill stamps every page with the batch's generation,
 * a drain checks the stamp. */
struct page_io {
	explicit page_io(uint64_t generation = 1) : gen(generation) {}

	uint64_t gen;
	int64_t fail_page = -1;
	int fail_error = 0;
	std::mutex mutex;
	std::vector<uint32_t> pages; /* in callback order */
	std::atomic<int> bad_pages{0};
	counted_end done;

	void record(uint32_t page)
	{
		std::lock_guard<std::mutex> g(mutex);
		pages.push_back(page);
	}

	static int fill(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *context)
	{
		auto *p = static_cast<page_io *>(context);
		uint8_t buf[page_bytes];

		if (int64_t(page) == p->fail_page)
			return p->fail_error;
		p->record(page);
		test::stamp_sectors(buf, uint64_t(page) * page_bytes, page_bytes, p->gen);
		ctx_data_wr_check(zuq_cache_get_ctx(cache), data, buf, page_bytes);
		return 0;
	}

	static int drain(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *context)
	{
		auto *p = static_cast<page_io *>(context);
		uint8_t buf[page_bytes];

		if (int64_t(page) == p->fail_page)
			return p->fail_error;
		p->record(page);
		ctx_data_rd_check(zuq_cache_get_ctx(cache), buf, data, page_bytes);
		if (!test::sectors_are(buf, uint64_t(page) * page_bytes, page_bytes, p->gen))
			p->bad_pages++;
		return 0;
	}

	static void end(zuq_cache_t, void *context, int error)
	{
		static_cast<page_io *>(context)->done.done(error);
	}
};

int write_pages(device_cache &t, page_io &io, uint32_t page, uint32_t count,
                struct zuq_alock *lock = nullptr, zuq_queue_t queue = nullptr)
{
	return metadata_io_write_i_asynch(t.cache, queue ? queue : t.mngt_queue, &io, page, count,
	                                  0, page_io::fill, page_io::end, lock);
}

int read_pages(device_cache &t, page_io &io, uint32_t page, uint32_t count)
{
	return metadata_io_read_i_asynch(t.cache, t.mngt_queue, &io, page, count, 0, page_io::drain,
	                                 page_io::end);
}

std::vector<uint32_t> sorted(std::vector<uint32_t> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

std::vector<uint32_t> range(uint32_t first, uint32_t count)
{
	std::vector<uint32_t> v(count);
	for (uint32_t i = 0; i < count; i++)
		v[i] = first + i;
	return v;
}

/* The transfers of one kind the disk completed, as (first page, pages),
 * ordered by page. */
std::vector<std::pair<uint64_t, uint32_t>> transfers(cache_bdev::ram_disk &disk,
                                                     cache_bdev::ram_op op)
{
	std::vector<std::pair<uint64_t, uint32_t>> v;
	for (const auto &r : disk.log()) {
		if (r.op == op)
			v.emplace_back(r.addr / page_bytes, r.bytes / page_bytes);
	}
	std::sort(v.begin(), v.end());
	return v;
}

struct chunking_case {
	uint32_t max_io_size;
	uint32_t first_page;
	uint32_t count;
	std::vector<uint32_t> chunks; /* pages per device I/O, in page order */
};

std::ostream &operator<<(std::ostream &os, const chunking_case &c)
{
	return os << c.max_io_size << "B max I/O, " << c.count << " pages at " << c.first_page;
}

std::vector<uint32_t> repeat(uint32_t n, uint32_t pages, std::vector<uint32_t> tail = {})
{
	std::vector<uint32_t> v(n, pages);
	v.insert(v.end(), tail.begin(), tail.end());
	return v;
}

class MetadataIoChunking : public ::testing::TestWithParam<chunking_case>
{
};

TEST_P(MetadataIoChunking, WritesAndReadsBackInBoundedChunks)
{
	const chunking_case &c = GetParam();
	device_cache t(ram_opts(64ull << 20, c.max_io_size));
	long buffers = t.buffers_in_use();
	page_io w(7), r(7);

	t.disk->set_logging(true);
	ASSERT_EQ(write_pages(t, w, c.first_page, c.count), 0);
	t.settle();

	EXPECT_EQ(w.done.calls, 1);
	EXPECT_EQ(w.done.error, 0);
	EXPECT_EQ(sorted(w.pages), range(c.first_page, c.count)) << "each page filled once";

	auto writes = transfers(*t.disk, cache_bdev::ram_op::write);
	ASSERT_EQ(writes.size(), c.chunks.size());
	uint64_t next = c.first_page;
	for (size_t i = 0; i < writes.size(); i++) {
		EXPECT_EQ(writes[i].first, next) << "chunk " << i;
		EXPECT_EQ(writes[i].second, c.chunks[i]) << "chunk " << i;
		next += writes[i].second;
	}

	ASSERT_EQ(read_pages(t, r, c.first_page, c.count), 0);
	t.settle();
	EXPECT_EQ(r.done.calls, 1);
	EXPECT_EQ(r.done.error, 0);
	EXPECT_EQ(sorted(r.pages), range(c.first_page, c.count));
	EXPECT_EQ(r.bad_pages, 0);
	EXPECT_EQ(transfers(*t.disk, cache_bdev::ram_op::read), writes);

	EXPECT_TRUE(t.mio_pool_full());
	EXPECT_EQ(t.buffers_in_use(), buffers);
}

INSTANTIATE_TEST_SUITE_P(
        Table, MetadataIoChunking,
        ::testing::Values(chunking_case{256 * 1024, 0, 1, {1}},
                          chunking_case{16 * 1024, 3, 10, {4, 4, 2}},
                          chunking_case{256 * 1024, 100, 130, {64, 64, 2}},
                          /* The largest I/O never raises a chunk above 64 pages. */
                          chunking_case{1u << 20, 0, 10000, repeat(156, 64, {16})},
                          chunking_case{4096, 5, 3, {1, 1, 1}},
                          /* A largest I/O that is not a whole number of pages. */
                          chunking_case{14 * 1024, 0, 7, {3, 3, 1}},
                          /* More chunks than page requests: requests go round. */
                          chunking_case{4096, 0, 300, repeat(300, 1)}));

/* Chunks reuse the page buffers: once warm, a large write and read make no
 * host buffer, whether the device completes inline (one buffer goes round)
 * or later (one per chunk in flight). */
TEST(MetadataIo, ChunksReuseBuffers)
{
	for (bool deferred : {false, true}) {
		device_cache t(ram_opts(64ull << 20, 64 * page_bytes, deferred));
		long in_use = t.buffers_in_use();
		long made = 0;

		for (int round = 0; round < 3; round++) {
			page_io w(round + 1), r(round + 1);
			long before = cache_bdev::data_alloc_count();

			ASSERT_EQ(write_pages(t, w, 0, 3000), 0);
			t.settle();
			ASSERT_EQ(read_pages(t, r, 0, 3000), 0);
			t.settle();
			ASSERT_EQ(w.done.error, 0);
			ASSERT_EQ(r.done.error, 0);
			EXPECT_EQ(r.bad_pages, 0);
			made = cache_bdev::data_alloc_count() - before;
			if (round == 0) {
				EXPECT_LE(made, deferred ? 47 : 1)
				        << "at most one per chunk in flight";
			}
		}
		EXPECT_EQ(made, 0) << (deferred ? "deferred" : "inline");
		EXPECT_EQ(t.buffers_in_use(), in_use);
	}
}

TEST(MetadataIo, EmptyRangeCallsNothing)
{
	device_cache t;
	page_io io;

	t.disk->set_logging(true);
	EXPECT_EQ(write_pages(t, io, 0, 0), 0);
	EXPECT_EQ(read_pages(t, io, 0, 0), 0);
	t.settle();
	EXPECT_EQ(io.done.calls, 0);
	EXPECT_TRUE(t.disk->log().empty());
}

TEST(MetadataIo, VolumeThatCannotCarryAPageIsRefused)
{
	device_cache t(ram_opts(64ull << 20, 2048));
	page_io io;

	t.disk->set_logging(true);
	EXPECT_EQ(write_pages(t, io, 0, 4), -ZUQ_ERR_INVAL_CACHE_DEV);
	EXPECT_EQ(read_pages(t, io, 0, 4), -ZUQ_ERR_INVAL_CACHE_DEV);
	t.settle();
	EXPECT_EQ(io.done.calls, 0);
	EXPECT_TRUE(t.disk->log().empty());
	EXPECT_EQ(t.host().count_lines(
	                  "cache1: Cache volume's largest I/O (2048 bytes) cannot carry a metadata "
	                  "page\n"),
	          2);
}

/* A failed transfer in the middle of a large write: what is in flight ends,
 * nothing new starts, the counted_end comes once with that error. */
TEST(MetadataIo, ErrorStopsNewChunksAndCompletesOnce)
{
	device_cache t(ram_opts(64ull << 20, 16 * 1024, true));
	long buffers = t.buffers_in_use();
	page_io io;

	t.disk->fail_nth(cache_bdev::ram_op::write, 3);
	ASSERT_EQ(write_pages(t, io, 0, 4 * 512), 0);
	EXPECT_EQ(t.disk->pending(), 128u) << "one chunk per page request";

	/* Two chunks end well: each request takes its next chunk. */
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(t.disk->complete_one());
		t.pump();
	}
	EXPECT_EQ(t.disk->count(cache_bdev::ram_op::write), 130u);

	/* The third fails: nothing more is submitted. */
	ASSERT_TRUE(t.disk->complete_one());
	t.settle();
	EXPECT_EQ(t.disk->count(cache_bdev::ram_op::write), 130u);
	EXPECT_EQ(io.done.calls, 1);
	EXPECT_EQ(io.done.error, -EIO);
	EXPECT_TRUE(t.mio_pool_full());
	EXPECT_EQ(t.buffers_in_use(), buffers);
}

/* Chunks already handed out to requests waiting in the queue are not
 * started once the batch has failed. */
TEST(MetadataIo, QueuedChunksAreDroppedAfterAnError)
{
	device_cache t(ram_opts(64ull << 20, 16 * 1024, true));
	page_io io;

	t.disk->fail_nth(cache_bdev::ram_op::write, 3);
	ASSERT_EQ(write_pages(t, io, 0, 4 * 512), 0);
	/* Two requests take their next chunk and wait in the queue; then the
	 * third transfer fails before they run. */
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(t.disk->complete_one());
	t.settle();

	EXPECT_EQ(t.disk->count(cache_bdev::ram_op::write), 128u);
	EXPECT_EQ(io.done.calls, 1);
	EXPECT_EQ(io.done.error, -EIO);
	EXPECT_TRUE(t.mio_pool_full());
}

/* Fill or drain failures: the batch fails with the callback's error, and a
 * page whose content could not be made is never written. */
TEST(MetadataIo, CallbackFailureFailsTheBatch)
{
	for (bool write : {true, false}) {
		SCOPED_TRACE(write ? "fill" : "drain");
		device_cache t(ram_opts(64ull << 20, 16 * 1024));
		page_io io;

		io.fail_page = 6;
		io.fail_error = -ZUQ_ERR_INVAL;
		t.disk->set_logging(true);
		ASSERT_EQ(write ? write_pages(t, io, 0, 12) : read_pages(t, io, 0, 12), 0);
		t.settle();

		EXPECT_EQ(io.done.calls, 1);
		EXPECT_EQ(io.done.error, -ZUQ_ERR_INVAL);
		EXPECT_TRUE(t.mio_pool_full());
		if (write) {
			for (auto [first, pages] : transfers(*t.disk, cache_bdev::ram_op::write))
				EXPECT_FALSE(first <= 6 && 6 < first + pages)
				        << "failed fill written";
		}
	}
}

/* No batch memory: -ZUQ_ERR_NO_MEM at once, nothing submitted, no
 * counted_end, whether a class pool is empty or the allocation beyond the
 * pools fails. */
TEST(MetadataIo, NoBatchMemoryReturnsNoMemWithoutCompletion)
{
	device_cache t(ram_opts(64ull << 20, 4096, true));
	std::vector<std::unique_ptr<page_io>> ios;

	for (int i = 0; i < 16; i++) {
		ios.push_back(std::make_unique<page_io>());
		ASSERT_EQ(write_pages(t, *ios.back(), i * 16, 16), 0) << "batch " << i;
	}
	uint64_t submitted = t.disk->count(cache_bdev::ram_op::write);
	page_io refused;
	EXPECT_EQ(write_pages(t, refused, 512, 16), -ZUQ_ERR_NO_MEM);
	EXPECT_EQ(t.disk->count(cache_bdev::ram_op::write), submitted);

	/* A smaller class is not taken instead. */
	page_io smaller;
	EXPECT_EQ(write_pages(t, smaller, 600, 8), 0);

	page_io large;
	test::alloc_fault_arm(1);
	EXPECT_EQ(write_pages(t, large, 1000, 100), -ZUQ_ERR_NO_MEM);
	test::alloc_fault_disarm();

	t.settle();
	EXPECT_EQ(refused.done.calls, 0);
	EXPECT_EQ(large.done.calls, 0);
	EXPECT_EQ(smaller.done.calls, 1);
	for (auto &io : ios)
		EXPECT_EQ(io->done.calls, 1);
	EXPECT_TRUE(t.mio_pool_full());
}

/* A batch shared out over the queues completes only once its page requests
 * hold nothing: the completion may let the cache and its queues go (a failed
 * load does). The host may also let go of a queue meanwhile: that queue's
 * last put comes first. Each queue's request ends last once. */
TEST(MetadataIo, ASpreadBatchCompletesOnceItsRequestsHoldNoQueue)
{
	struct probe {
		device_cache *t = nullptr;
		cache_bdev::pump_queue *extra = nullptr;
		zuq_queue_t queues[2] = {};
		int refs[2] = {-1, -1};
		bool pool_full = false;
		uint64_t extra_stops = 0;
		counted_end done;

		static int drain(zuq_cache_t, ctx_data_t *, uint32_t, void *) { return 0; }
		static void end(zuq_cache_t, void *priv, int error)
		{
			auto *p = static_cast<probe *>(priv);
			for (int i = 0; i < 2; i++) {
				if (p->queues[i])
					p->refs[i] = env_atomic_read(&p->queues[i]->ref_count);
			}
			p->pool_full = p->t->mio_pool_full();
			p->extra_stops = p->extra->counters.stops.load();
			p->done.done(error);
		}
	};

	for (bool host_lets_go : {false, true}) {
		for (int last : {0, 1}) {
			SCOPED_TRACE(std::string(host_lets_go ? "the host lets go of a queue"
			                                      : "the host keeps its queues") +
			             ", last to end: " +
			             (last ? "the host's extra queue" : "the I/O queue"));
			device_cache t(ram_opts(64ull << 20, page_bytes, true));
			cache_bdev::pump_queue extra;
			ASSERT_EQ(extra.create(t.cache, cache_bdev::pump_queue::sync_mode::none),
			          0);
			probe p;
			p.t = &t;
			p.extra = &extra;
			p.queues[0] = t.io_queue;
			p.queues[1] = host_lets_go ? nullptr : extra.queue;
			int refs[2] = {env_atomic_read(&t.io_queue->ref_count),
			               env_atomic_read(&extra.queue->ref_count)};

			/* One page each: the management queue's request, and one on
			 * each of the other two queues. */
			ASSERT_EQ(metadata_io_read_i_asynch_spread(t.cache, t.mngt_queue, &p, 0, 3,
			                                           0, probe::drain, probe::end),
			          0);
			if (last) {
				t.pump();
				extra.run();
			} else {
				extra.run();
				t.pump();
			}
			ASSERT_EQ(t.disk->pending(), 3u);
			if (host_lets_go)
				extra.put();

			t.settle();
			ASSERT_EQ(p.done.calls, 1);
			EXPECT_EQ(p.done.error, 0);
			EXPECT_TRUE(p.pool_full) << "the batch memory was still out";
			EXPECT_EQ(p.refs[0], refs[0]) << "the I/O queue was still held";
			if (host_lets_go)
				EXPECT_EQ(p.extra_stops, 1u)
				        << "the queue let go of was not yet stopped";
			else
				EXPECT_EQ(p.refs[1], refs[1]) << "the extra queue was still held";
		}
	}
}

/* The lock over a container's pages: a writer of pages that another write
 * holds waits for that write to end, and is resumed by its release. */
class PageLockFixture : public ::testing::Test
{
      protected:
	static constexpr uint32_t first_page = 100;
	static constexpr uint32_t pages = 100;

	void SetUp() override
	{
		t = std::make_unique<device_cache>(ram_opts(64ull << 20, 256 * 1024, true));
		ASSERT_EQ(zuq_mio_concurrency_init(&lock, first_page, pages, t->cache), 0);
	}
	void TearDown() override
	{
		t->settle();
		zuq_mio_concurrency_deinit(&lock);
		EXPECT_EQ(lock, nullptr);
		t.reset();
	}

	std::unique_ptr<device_cache> t;
	struct zuq_alock *lock = nullptr;
};

TEST_F(PageLockFixture, OverlappingWritesAreSerialised)
{
	page_io a(1), b(2), unlocked(3);

	ASSERT_EQ(write_pages(*t, a, 100, 8, lock), 0);
	ASSERT_EQ(write_pages(*t, b, 104, 8, lock), 0);
	/* No page lock: not held back. */
	ASSERT_EQ(write_pages(*t, unlocked, 104, 2), 0);
	t->pump();

	EXPECT_EQ(a.pages, range(100, 8));
	EXPECT_TRUE(b.pages.empty()) << "filled while the pages were held";
	EXPECT_EQ(unlocked.pages, range(104, 2));
	EXPECT_EQ(t->disk->pending(), 2u);

	/* a's write ends and releases the pages: b is queued, then runs. */
	ASSERT_TRUE(t->disk->complete_one());
	EXPECT_TRUE(b.pages.empty()) << "the grant only queues the request";
	t->pump();
	EXPECT_EQ(b.pages, range(104, 8));

	t->settle();
	EXPECT_EQ(a.done.calls, 1);
	EXPECT_EQ(b.done.calls, 1);
	EXPECT_EQ(b.done.error, 0);

	/* The second writer's pages are on the device. */
	auto bytes = t->disk->raw(104ull * page_bytes, 8 * page_bytes);
	EXPECT_TRUE(test::sectors_are(bytes.data(), 104ull * page_bytes, 8 * page_bytes, 2));
}

TEST_F(PageLockFixture, FreePagesAreTakenAtOnce)
{
	page_io a(1), b(2);

	ASSERT_EQ(write_pages(*t, a, 100, 4, lock), 0);
	ASSERT_EQ(write_pages(*t, b, 104, 4, lock), 0);
	EXPECT_EQ(a.pages, range(100, 4)) << "filled in the starting thread";
	EXPECT_EQ(b.pages, range(104, 4));
	EXPECT_EQ(t->disk->pending(), 2u);
	t->settle();
	EXPECT_EQ(a.done.error, 0);
	EXPECT_EQ(b.done.error, 0);
}

using PageLockDeathTest = PageLockFixture;

TEST_F(PageLockDeathTest, PageOutsideTheLockIsFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	page_io ok(1), outside(2);

	ASSERT_EQ(write_pages(*t, ok, 199, 1, lock), 0);
	EXPECT_DEATH(write_pages(*t, outside, 199, 2, lock), "BUG");
	t->settle();
}

/* Real threads: four runners, several submitters, writes of overlapping
 * ranges under one page lock mixed with unlocked reads. A watch on the
 * device checks that no page is filled while a write of it is still in
 * flight. */
class page_watch
{
      public:
	static constexpr uint8_t type_id = 5;

	explicit page_watch(zuq_ctx_t ctx)
	{
		props_ = cache_bdev::ram_volume_properties();
		inner_submit_ = props_.ops.submit_io;
		props_.name = "ram_watch";
		props_.ops.submit_io = submit;
		EXPECT_EQ(zuq_ctx_register_volume_type(ctx, type_id, &props_), 0);
		instance_ = this;
	}

	void fill(uint32_t page)
	{
		if (busy_[page].exchange(1))
			violations++;
	}

	std::atomic<int> violations{0};

      private:
	static void submit(zuq_io *io)
	{
		if (io->dir == ZUQ_WRITE) {
			/* Ours to wrap: page I/O leaves the second context unused. */
			EXPECT_EQ(io->priv2, nullptr);
			io->priv2 = reinterpret_cast<void *>(io->end);
			io->end = end;
		}
		instance_->inner_submit_(io);
	}

	static void end(zuq_io *io, int error)
	{
		for (uint64_t p = io->addr / page_bytes; p < (io->addr + io->bytes) / page_bytes;
		     p++)
			instance_->busy_[p].store(0);
		io->end = reinterpret_cast<zuq_end_io_t>(io->priv2);
		io->priv2 = nullptr;
		io->end(io, error);
	}

	zuq_volume_properties props_;
	void (*inner_submit_)(zuq_io *);
	std::atomic<uint8_t> busy_[4096] = {};
	static inline page_watch *instance_ = nullptr;
};

TEST(MetadataIoThreads, PageLockExcludesConcurrentWritesOfAPage)
{
	constexpr uint32_t area_first = 64, area_pages = 256;
	constexpr int submitters = 3, batches = 60;
	/* The type's properties outlive the context that registers them. */
	std::unique_ptr<page_watch> watch_type;
	device_cache t(ram_opts(64ull << 20, 16 * 1024, false, 4));
	watch_type = std::make_unique<page_watch>(t.host().ctx);
	page_watch &watch = *watch_type;

	/* Move the cache device onto the watched type. */
	zuq_volume_close(&t.cache->device->volume);
	zuq_volume_deinit(&t.cache->device->volume);
	ASSERT_EQ(zuq_volume_init(&t.cache->device->volume,
	                          zuq_ctx_get_volume_type(t.host().ctx, page_watch::type_id),
	                          &t.device.uuid.uuid, true),
	          0);
	ASSERT_EQ(zuq_volume_open(&t.cache->device->volume, t.disk.get()), 0);

	struct zuq_alock *lock = nullptr;
	ASSERT_EQ(zuq_mio_concurrency_init(&lock, area_first, area_pages, t.cache), 0);

	struct watched_io : page_io {
		page_watch *watch;
		static int fill(zuq_cache_t cache, ctx_data_t *data, uint32_t page, void *context)
		{
			static_cast<watched_io *>(context)->watch->fill(page);
			return page_io::fill(cache, data, page, context);
		}
	};

	std::atomic<int> started{0}, failed_starts{0};
	std::vector<std::thread> threads;
	std::vector<std::unique_ptr<watched_io>> ios(submitters * batches);
	std::vector<std::unique_ptr<page_io>> reads(submitters * batches);

	for (int s = 0; s < submitters; s++) {
		threads.emplace_back([&, s] {
			std::mt19937 rng(s + 1);
			for (int b = 0; b < batches; b++) {
				int i = s * batches + b;
				uint32_t count = 1 + rng() % 24;
				uint32_t first = area_first + rng() % (area_pages - count + 1);

				ios[i] = std::make_unique<watched_io>();
				ios[i]->watch = &watch;
				ios[i]->gen = uint64_t(i) + 1;
				int r = metadata_io_write_i_asynch(
				        t.cache, t.io_queue, ios[i].get(), first, count, 0,
				        watched_io::fill, page_io::end, lock);
				r ? failed_starts++ : started++;

				reads[i] = std::make_unique<page_io>();
				r = metadata_io_read_i_asynch(
				        t.cache, t.mngt_queue, reads[i].get(), first, count, 0,
				        [](zuq_cache_t c, ctx_data_t *d, uint32_t, void *) {
					        return int(ctx_data_seek(zuq_cache_get_ctx(c), d,
					                                 ctx_data_seek_current,
					                                 page_bytes) != page_bytes);
				        },
				        page_io::end);
				r ? failed_starts++ : started++;
			}
		});
	}
	for (auto &th : threads)
		th.join();

	auto all_done = [&] {
		for (size_t i = 0; i < ios.size(); i++) {
			if (ios[i]->done.calls + reads[i]->done.calls != 2)
				return false;
		}
		return true;
	};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!all_done() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	ASSERT_TRUE(all_done());

	EXPECT_EQ(failed_starts, 0);
	EXPECT_EQ(started, 2 * submitters * batches);
	EXPECT_EQ(watch.violations, 0);
	for (size_t i = 0; i < ios.size(); i++) {
		EXPECT_EQ(ios[i]->done.error, 0);
		EXPECT_EQ(reads[i]->done.error, 0);
	}
	/* Each batch is given back before its completion. */
	EXPECT_TRUE(t.mio_pool_full());
	zuq_mio_concurrency_deinit(&lock);
}

/* The per-sector metadata of an atomic cache volume, read in steps of 512
 * sectors. The volume type answers a metadata read with one 8-byte word per
 * sector: the sector's number counted from the start of the volume. */
struct sector_meta_volume {
	static constexpr uint8_t type_id = 6;

	explicit sector_meta_volume(zuq_ctx_t ctx)
	{
		props = cache_bdev::ram_volume_properties();
		props.name = "ram_sector_meta";
		props.caps.atomic_writes = 1;
		props.ops.submit_metadata = submit_metadata;
		EXPECT_EQ(zuq_ctx_register_volume_type(ctx, type_id, &props), 0);
	}

	static void submit_metadata(zuq_io *io)
	{
		uint8_t *bytes = cache_bdev::data_bytes(zuq_io_get_data(io));
		for (uint32_t s = 0; s < io->bytes / 512; s++) {
			uint64_t word = io->addr / 512 + s;
			memcpy(bytes + 8 * s, &word, 8);
		}
		fail_at.fetch_sub(1) == 1 ? zuq_io_end(io, -EIO) : zuq_io_end(io, 0);
	}

	zuq_volume_properties props;
	static inline std::atomic<int> fail_at{0};
};

struct atomic_read {
	std::vector<std::pair<uint64_t, uint32_t>> steps;
	int bad_words = 0;
	int fail_step = -1;
	counted_end done;
	zuq_cache_t cache;

	static int drain(void *priv, uint64_t sector, uint32_t count, ctx_data_t *data)
	{
		auto *r = static_cast<atomic_read *>(priv);
		uint64_t base = r->cache->device->metadata_offset / 512;

		if (int(r->steps.size()) == r->fail_step)
			return -ZUQ_ERR_INVAL;
		r->steps.emplace_back(sector, count);
		for (uint32_t i = 0; i < count; i++) {
			uint64_t word;
			ctx_data_rd_check(zuq_cache_get_ctx(r->cache), &word, data, 8);
			r->bad_words += word != base + sector + i;
		}
		return 0;
	}

	/* Its request's reference on the management queue, gone by then. */
	int queue_refs = -1;

	static void end(zuq_cache_t cache, void *priv, int error)
	{
		auto *r = static_cast<atomic_read *>(priv);
		r->queue_refs = env_atomic_read(&cache->mngt_queue->ref_count);
		r->done.done(error);
	}
};

TEST(MetadataIoAtomicRead, StepsOfAtMost512Sectors)
{
	/* The type's properties outlive the context that registers them. */
	std::unique_ptr<sector_meta_volume> type;
	device_cache t;
	type = std::make_unique<sector_meta_volume>(t.host().ctx);

	zuq_volume_close(&t.cache->device->volume);
	zuq_volume_deinit(&t.cache->device->volume);
	ASSERT_EQ(zuq_volume_init(&t.cache->device->volume,
	                          zuq_ctx_get_volume_type(t.host().ctx, type->type_id),
	                          &t.device.uuid.uuid, true),
	          0);
	ASSERT_EQ(zuq_volume_open(&t.cache->device->volume, t.disk.get()), 0);
	/* 125 lines of 8 sectors. */
	t.cache->device->collision_table_entries = 125;
	t.cache->device->metadata_offset = 64 * page_bytes;

	struct {
		int fail_step;
		int fail_io;
		int error;
		std::vector<std::pair<uint64_t, uint32_t>> steps;
	} cases[] = {
	        {-1, 0, 0, {{0, 512}, {512, 488}}},
	        {1, 0, -ZUQ_ERR_INVAL, {{0, 512}}},
	        {-1, 1, -EIO, {}},
	};
	for (auto &c : cases) {
		atomic_read r;
		r.cache = t.cache;
		r.fail_step = c.fail_step;
		sector_meta_volume::fail_at = c.fail_io;
		long buffers = t.buffers_in_use();
		int refs = env_atomic_read(&t.mngt_queue->ref_count);

		ASSERT_EQ(metadata_io_read_i_atomic(t.cache, t.mngt_queue, &r, atomic_read::drain,
		                                    atomic_read::end),
		          0);
		t.settle();
		EXPECT_EQ(r.done.calls, 1);
		EXPECT_EQ(r.done.error, c.error);
		EXPECT_EQ(r.queue_refs, refs) << "completed while still holding the queue";
		EXPECT_EQ(r.steps, c.steps);
		EXPECT_EQ(r.bad_words, 0);
		EXPECT_EQ(t.buffers_in_use(), buffers);
	}
}

/* Runs fn on a thread with a small stack, so that a chain that grows the
 * stack with each of its steps overflows it quickly. */
void on_small_stack(std::function<void()> fn)
{
	pthread_attr_t attr;
	pthread_t thread;

	ASSERT_EQ(pthread_attr_init(&attr), 0);
	ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
	ASSERT_EQ(pthread_create(
	                  &thread, &attr,
	                  [](void *p) -> void * {
		                  (*static_cast<std::function<void()> *>(p))();
		                  return nullptr;
	                  },
	                  &fn),
	          0);
	pthread_join(thread, nullptr);
	pthread_attr_destroy(&attr);
}

/* A volume that completes inline and a host that runs the queue in the
 * pushing thread: each chunk's completion pushes the next, and the chain
 * must still run in bounded stack, however long. */
TEST(MetadataIoChain, LongBatchOnInlineVolumeAndHostRunsInBoundedStack)
{
	constexpr uint32_t pages = 8000;
	device_cache t(ram_opts((pages + 16ull) * page_bytes, page_bytes));
	cache_bdev::pump_queue inline_queue;
	ASSERT_EQ(inline_queue.create(t.cache, cache_bdev::pump_queue::sync_mode::inline_), 0);
	page_io w(3), r(3);

	on_small_stack([&] {
		EXPECT_EQ(write_pages(t, w, 0, pages, nullptr, inline_queue.queue), 0);
		inline_queue.run();
		EXPECT_EQ(metadata_io_read_i_asynch(t.cache, inline_queue.queue, &r, 0, pages, 0,
		                                    page_io::drain, page_io::end),
		          0);
		inline_queue.run();
	});

	EXPECT_EQ(w.done.calls, 1);
	EXPECT_EQ(w.done.error, 0);
	EXPECT_EQ(w.pages.size(), pages);
	EXPECT_EQ(r.done.calls, 1);
	EXPECT_EQ(r.done.error, 0);
	EXPECT_EQ(r.pages.size(), pages);
	EXPECT_EQ(r.bad_pages, 0);
	EXPECT_GT(inline_queue.counters.sync_kicks.load(), 0u);
}

TEST(MetadataIoChain, LongAtomicReadOnInlineVolumeAndHostRunsInBoundedStack)
{
	std::unique_ptr<sector_meta_volume> type;
	device_cache t;
	type = std::make_unique<sector_meta_volume>(t.host().ctx);
	cache_bdev::pump_queue inline_queue;
	ASSERT_EQ(inline_queue.create(t.cache, cache_bdev::pump_queue::sync_mode::inline_), 0);

	zuq_volume_close(&t.cache->device->volume);
	zuq_volume_deinit(&t.cache->device->volume);
	ASSERT_EQ(zuq_volume_init(&t.cache->device->volume,
	                          zuq_ctx_get_volume_type(t.host().ctx, type->type_id),
	                          &t.device.uuid.uuid, true),
	          0);
	ASSERT_EQ(zuq_volume_open(&t.cache->device->volume, t.disk.get()), 0);
	/* 8000 steps of 512 sectors: 64 lines of 8 sectors each. */
	t.cache->device->collision_table_entries = 8000 * 64;
	t.cache->device->metadata_offset = 64 * page_bytes;
	sector_meta_volume::fail_at = 0;

	atomic_read r;
	r.cache = t.cache;
	on_small_stack([&] {
		EXPECT_EQ(metadata_io_read_i_atomic(t.cache, inline_queue.queue, &r,
		                                    atomic_read::drain, atomic_read::end),
		          0);
		inline_queue.run();
	});

	EXPECT_EQ(r.done.calls, 1);
	EXPECT_EQ(r.done.error, 0);
	EXPECT_EQ(r.steps.size(), 8000u);
	EXPECT_EQ(r.bad_words, 0);
}

} // namespace
