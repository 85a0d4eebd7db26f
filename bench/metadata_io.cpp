/* Metadata I/O: the per-request write of changed collision pages (1 and 32
 * changed lines, on one page or on separate pages), and whole-container
 * flush and load of a large RAM container, each beside the same device I/O
 * issued straight on the RAM volume; the whole-container transfers also
 * beside a memcpy of the same bytes ("ratio to memcpy": 1.0 is as fast). */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_data.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "cache_fixture.h"
#include "metadata/metadata_io.h"
#include "metadata/metadata_raw.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_request.h"

namespace
{

constexpr uint32_t page_bytes = 4096;

/* A started cache whose device is a RAM disk completing inline, and its
 * management queue, pumped by the benchmark's thread. */
struct mio_bench {
	explicit mio_bench(uint64_t disk_bytes)
	{
		cache_bdev::ram_options opts;
		opts.size = disk_bytes;
		disk = std::make_shared<cache_bdev::ram_disk>(opts);

		cache_bdev::ctx_config_init(cfg, "bench", &log);
		if (zuq_ctx_create(&ctx, &cfg) || cache_bdev::ctx_register_volume_types(ctx))
			abort();
		if (test::cache_fixture_start(ctx, "bench", zuq_cache_line_size_4, &cache))
			abort();

		cache->device =
		        static_cast<zuq_cache_device *>(env_vzalloc(sizeof(zuq_cache_device)));
		uuid.data = uuid_text;
		uuid.size = sizeof(uuid_text);
		if (zuq_volume_init(&cache->device->volume,
		                    zuq_ctx_get_volume_type(ctx, cache_bdev::ram_volume_type_id),
		                    &uuid, true) ||
		    zuq_volume_open(&cache->device->volume, disk.get()))
			abort();
		env_bit_set(zuq_cache_state_running, &cache->cache_state);

		if (queue.create(cache, cache_bdev::pump_queue::sync_mode::none))
			abort();
		cache->mngt_queue = queue.queue;
	}

	~mio_bench()
	{
		queue.run();
		cache->mngt_queue = nullptr;
		queue.put();
		zuq_volume_close(&cache->device->volume);
		zuq_volume_deinit(&cache->device->volume);
		env_vfree(cache->device);
		cache->device = nullptr;
		test::cache_fixture_stop(cache);
		zuq_ctx_put(ctx);
	}

	/* Runs the queue until done turns true. */
	void run_until(const bool &done)
	{
		while (!done)
			if (!queue.run())
				abort(); /* nothing left to run, yet not done */
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	std::shared_ptr<cache_bdev::ram_disk> disk;
	char uuid_text[9] = "mio-disk";
	zuq_volume_uuid uuid;
	cache_bdev::pump_queue queue;
};

zuq_metadata_raw make_raw(uint32_t entry_size, uint64_t entries, uint64_t first_page)
{
	zuq_metadata_raw raw{};

	raw.metadata_segment = metadata_segment_collision;
	raw.raw_type = metadata_raw_type_ram;
	raw.entry_size = entry_size;
	raw.entries_in_page = page_bytes / entry_size;
	raw.entries = entries;
	raw.ssd_pages_offset = first_page;
	raw.ssd_pages = (entries + raw.entries_in_page - 1) / raw.entries_in_page;
	return raw;
}

struct done_flag {
	bool done = false;
	int error = 0;

	static void metadata_end(void *priv, int error)
	{
		auto *d = static_cast<done_flag *>(priv);
		d->error = error;
		d->done = true;
	}

	static void req_end(zuq_request *req, int error) { metadata_end(req->priv, error); }
};

/* Collision records of 12 bytes, 341 a page, as with 4 KiB lines. */
constexpr uint32_t coll_entry = 12;
constexpr uint32_t coll_per_page = page_bytes / coll_entry;
constexpr uint32_t coll_pages = 1024;

/* Args: changed lines, and whether each lies on a page of its own (with a
 * gap, so that no two make one run) or all share one page. */
void BM_request_flush(benchmark::State &state)
{
	const uint32_t lines = uint32_t(state.range(0));
	const bool spread = state.range(1);
	mio_bench b(64ull << 20);
	zuq_metadata_raw raw = make_raw(coll_entry, uint64_t(coll_per_page) * coll_pages, 256);
	if (zuq_metadata_raw_init(b.cache, nullptr, nullptr, &raw))
		abort();

	zuq_request *req = zuq_req_new(b.queue.queue, nullptr, 0, lines * page_bytes, ZUQ_WRITE);
	if (!req || !req->map)
		abort();
	for (uint32_t i = 0; i < lines; i++)
		req->map[i].coll_idx = spread ? 2 * i * coll_per_page : i;

	done_flag d;
	req->priv = &d;
	for (auto _ : state) {
		for (uint32_t i = 0; i < lines; i++)
			zuq_metadata_raw_flush_mark(b.cache, &raw, req, i, DIRTY, 0, 7);
		d.done = false;
		zuq_metadata_raw_flush_do_asynch(b.cache, req, &raw, done_flag::req_end);
		b.run_until(d.done);
		if (d.error)
			abort();
		for (uint32_t i = 0; i < lines; i++)
			req->map[i].flush = false;
		req->info.flush_metadata = false;
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["pages_written"] = spread ? lines : 1;

	zuq_req_put(req);
	zuq_metadata_raw_deinit(b.cache, &raw);
}
BENCHMARK(BM_request_flush)
        ->ArgNames({"lines", "spread"})
        ->Args({1, 0})
        ->Args({32, 0})
        ->Args({32, 1});

/* The baseline: the same page writes, straight on the RAM volume. */
void BM_request_flush_baseline(benchmark::State &state)
{
	const uint32_t writes = uint32_t(state.range(0));
	mio_bench b(64ull << 20);
	cache_bdev::data_buffer buf(page_bytes);
	zuq_volume_t volume = &b.cache->device->volume;
	int result;

	for (auto _ : state) {
		for (uint32_t i = 0; i < writes; i++) {
			zuq_io *io = zuq_volume_new_io(volume, nullptr, (256 + 2 * i) * page_bytes,
			                               page_bytes, ZUQ_WRITE, 0, 0);
			zuq_io_set_data(io, buf.get(), 0);
			zuq_io_set_cmpl(io, &result, nullptr,
			                [](zuq_io *io, int error) { *(int *)io->priv1 = error; });
			zuq_volume_submit_io(io);
			zuq_io_put(io);
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_flush_baseline)->ArgNames({"page_writes"})->Arg(1)->Arg(32);

/* A 64 MiB container (16384 pages) written and read as a whole. */
constexpr uint64_t big_pages = 16384;

void BM_container_transfer(benchmark::State &state)
{
	const bool load = state.range(0);
	mio_bench b((big_pages + 1024) * page_bytes);
	zuq_metadata_raw raw = make_raw(page_bytes, big_pages, 64);
	if (zuq_metadata_raw_init(b.cache, nullptr, nullptr, &raw))
		abort();
	memset(zuq_metadata_raw_get_mem(&raw), 0x5C, big_pages * page_bytes);

	/* The same bytes copied between the container and a buffer of their
	 * size, in the direction of the transfer. */
	const size_t bytes = big_pages * page_bytes;
	std::vector<uint8_t> other(bytes, 0x3A);
	uint8_t *mem = static_cast<uint8_t *>(zuq_metadata_raw_get_mem(&raw));
	double memcpy_ns = 0;
	for (int i = 0; i < 8; i++) {
		auto start = std::chrono::steady_clock::now();
		if (load)
			memcpy(mem, other.data(), bytes);
		else
			memcpy(other.data(), mem, bytes);
		benchmark::ClobberMemory();
		std::chrono::duration<double, std::nano> t =
		        std::chrono::steady_clock::now() - start;
		memcpy_ns = i ? std::min(memcpy_ns, t.count()) : t.count();
	}

	done_flag d;
	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		d.done = false;
		if (load)
			zuq_metadata_raw_load_all(b.cache, &raw, done_flag::metadata_end, &d, 0);
		else
			zuq_metadata_raw_flush_all(b.cache, &raw, done_flag::metadata_end, &d, 0);
		b.run_until(d.done);
		if (d.error)
			abort();
	}
	std::chrono::duration<double, std::nano> t = std::chrono::steady_clock::now() - start;
	const double per_transfer = t.count() / double(state.iterations());
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
	state.counters["memcpy ms"] = memcpy_ns / 1e6;
	state.counters["ratio to memcpy"] = memcpy_ns / per_transfer;
	zuq_metadata_raw_deinit(b.cache, &raw);
}
BENCHMARK(BM_container_transfer)->ArgNames({"load"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/* The baseline: the same bytes in 256 KiB I/Os straight on the RAM volume. */
void BM_container_transfer_baseline(benchmark::State &state)
{
	const uint32_t dir = state.range(0) ? ZUQ_READ : ZUQ_WRITE;
	constexpr uint32_t chunk = 64 * page_bytes;
	mio_bench b((big_pages + 1024) * page_bytes);
	cache_bdev::data_buffer buf(chunk);
	zuq_volume_t volume = &b.cache->device->volume;
	int result;

	for (auto _ : state) {
		for (uint64_t off = 0; off < big_pages * page_bytes; off += chunk) {
			zuq_io *io = zuq_volume_new_io(volume, nullptr, 64 * page_bytes + off,
			                               chunk, dir, 0, 0);
			zuq_io_set_data(io, buf.get(), 0);
			zuq_io_set_cmpl(io, &result, nullptr,
			                [](zuq_io *io, int error) { *(int *)io->priv1 = error; });
			zuq_volume_submit_io(io);
			zuq_io_put(io);
		}
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_pages * page_bytes));
}
BENCHMARK(BM_container_transfer_baseline)
        ->ArgNames({"load"})
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond);

} // namespace
