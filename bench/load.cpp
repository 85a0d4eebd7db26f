/* Load of a 16 GiB cache with 4 KiB lines (4 M lines) on RAM volumes: after
 * a clean stop (every segment read, checked and used as stored) and after
 * a crash (the collision segment read and the mapping rebuilt), beside a
 * plain read of the same metadata bytes through the RAM volume in 1 MiB
 * I/Os, in the same run. Every line maps a dirty core line. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"
#include "metadata/metadata_internal.h"

namespace
{

using namespace test;

constexpr uint64_t device_bytes = 16ull << 30;
constexpr uint32_t io_bytes = 128 * 1024;
/* Held in memory: more than the metadata of 4 M lines. */
constexpr uint64_t backed = 640ull << 20;

void check(bool ok)
{
	if (!ok)
		abort();
}

int host_io(attached_cache &c, uint32_t dir, uint64_t addr, uint32_t len, ctx_data_t *data)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(c.front(0), c.queue(), addr, len, dir, 0, 0);
	check(io && !zuq_io_set_data(io, data, 0));
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

attached_cache_options options(bool load, int queues = 1)
{
	attached_cache_options o;
	o.io_queues = queues;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.attach = !load;
	o.device_size = device_bytes;
	o.name = "bench-load";
	return o;
}

/* The metadata of a full cache, saved cleanly and as a crash leaves it. */
struct images {
	std::vector<uint8_t> stopped, crashed;
	uint64_t metadata_bytes = 0;
	std::string core_uuid;
	std::shared_ptr<cache_bdev::ram_disk> core;
};

images &saved()
{
	static images im;
	if (!im.stopped.empty())
		return im;

	cache_bdev::ram_options ro;
	ro.size = device_bytes;
	ro.backed = backed;
	attached_cache_options o = options(false);
	o.disk = std::make_shared<cache_bdev::ram_disk>(ro);
	attached_cache a(o);
	check(zuq_cache_is_running(a.cache));

	im.core_uuid = unique_name("bench-core");
	cache_bdev::ram_options co;
	co.size = 2 * device_bytes;
	co.backed = 1 << 20;
	im.core = cache_bdev::ram_disk_create(im.core_uuid, co);
	zuq_mngt_core_config cfg = a.core_config("core1", im.core_uuid);
	check(a.add_core(&cfg) == 0);

	auto *ctrl = static_cast<zuq_metadata_ctrl *>(a.cache->metadata.priv);
	for (const zuq_metadata_raw &raw : ctrl->raw_desc) {
		uint64_t end =
		        (raw.ssd_pages_offset + raw.ssd_pages * (raw.flapping ? 2 : 1)) * 4096;
		im.metadata_bytes = std::max(im.metadata_bytes, end);
	}
	check(im.metadata_bytes <= backed);

	host_buffer buf(a.ctx, io_bytes);
	uint64_t lines = zuq_metadata_collision_table_entries(a.cache);
	for (uint64_t addr = 0; addr < lines * 4096; addr += io_bytes)
		check(host_io(a, ZUQ_WRITE, addr, io_bytes, buf.data) == 0);

	check(a.save_as_crashed() == 0);
	im.crashed = a.cache_disk->raw(0, im.metadata_bytes);
	check(a.stop() == 0);
	im.stopped = a.cache_disk->raw(0, im.metadata_bytes);
	return im;
}

/* Nanoseconds to read the metadata bytes through the RAM volume. */
double plain_read_ns(attached_cache &b)
{
	const uint32_t chunk = 1 << 20;
	host_buffer buf(b.ctx, chunk);
	zuq_volume_t volume = nullptr;
	str_uuid uuid(unique_name("bench-plain"));
	check(zuq_ctx_volume_create(b.ctx, &volume, &uuid.uuid, cache_bdev::ram_volume_type_id) ==
	      0);
	check(zuq_volume_open(volume, b.cache_disk.get()) == 0);

	auto start = std::chrono::steady_clock::now();
	for (uint64_t addr = 0; addr < saved().metadata_bytes; addr += chunk) {
		io_result r;
		zuq_io *io = zuq_volume_new_io(volume, nullptr, addr, chunk, ZUQ_READ, 0, 0);
		check(io && !zuq_io_set_data(io, buf.data, 0));
		zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
		zuq_volume_submit_io(io);
		while (!r.calls.load())
			std::this_thread::yield();
		zuq_io_put(io);
		check(r.error.load() == 0);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	zuq_volume_close(volume);
	zuq_volume_destroy(volume);
	return d.count();
}

void BM_load(benchmark::State &state)
{
	const bool crashed = state.range(0);
	const int queues = (int)state.range(1);
	images &im = saved();
	double load_ns = 0, read_ns = 0;

	for (auto _ : state) {
		state.PauseTiming();
		cache_bdev::ram_options ro;
		ro.size = device_bytes;
		ro.backed = im.metadata_bytes;
		auto disk = std::make_shared<cache_bdev::ram_disk>(ro);
		const std::vector<uint8_t> &image = crashed ? im.crashed : im.stopped;
		disk->write_raw(0, image.data(), image.size());
		attached_cache_options o = options(true, queues);
		o.disk = disk;
		attached_cache b(o);
		read_ns += plain_read_ns(b);
		state.ResumeTiming();

		auto start = std::chrono::steady_clock::now();
		check(b.load() == 0);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		load_ns += d.count();

		state.PauseTiming();
		check(b.stop() == 0);
		state.ResumeTiming();
	}

	const double n = double(state.iterations());
	const double gib = 1024.0 * 1024.0 * 1024.0;
	double bytes = double(im.metadata_bytes) * n;
	state.counters["metadata MiB"] = double(im.metadata_bytes) / (1024.0 * 1024.0);
	state.counters["load ms"] = load_ns / n / 1e6;
	state.counters["load GiB/s"] = bytes / gib / (load_ns / 1e9);
	state.counters["plain read ms"] = read_ns / n / 1e6;
	state.counters["plain read GiB/s"] = bytes / gib / (read_ns / 1e9);
	state.counters["ratio"] = read_ns / load_ns;
}

/* The recovery's rebuild and the cleaning recovery are shared out over the
 * I/O queues: with one queue and with four, as a host runs one a core. */
BENCHMARK(BM_load)
        ->ArgNames({"crashed", "queues"})
        ->Args({0, 1})
        ->Args({1, 1})
        ->Args({0, 4})
        ->Args({1, 4})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);

} // namespace
