/* The main road's figures: 4 KiB host I/O through an attached cache (read
 * hit, read miss, write-back write, write-through write) at 1 and 8
 * threads, each beside the same I/O straight on the RAM volume in the same
 * run; and the attach of a 16 GiB cache device with 4 KiB lines. A table
 * with the ratios is printed at the end. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "engine/cache_engine.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_queue_priv.h"

namespace
{

// Equal to the 4 KiB cache line size the cache is started with. Addresses are multiples of it too,
// so one I/O covers exactly one line.
constexpr uint32_t io_size = 4096;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t core_size = 256 * MiB;
/* Reads that hit stay within a range the cache holds whole. */
constexpr uint64_t hot_range = 16 * MiB;
// A constant count per thread, so the total grows with the threads: 20000 I/Os for one, 160000 for
// eight.
constexpr int ops_per_thread = 20000;

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "bench_mainroad: %s\n", what);
		abort();
	}
}

// Turns a completion callback into something a thread can wait for. It lives on the waiter's
// stack, and the waiter may leave as soon as calls is nonzero, so a callback has to store its
// results first and touch nothing after fetch_add.
struct done_flag {
	std::atomic<int> calls{0};
	std::atomic<int> error{0};

	static void io_end(zuq_io *io, int error)
	{
		auto *d = static_cast<done_flag *>(io->priv1);
		d->error.store(error);
		d->calls.fetch_add(1);
	}

	static void mngt_end(zuq_cache_t, void *priv, int error)
	{
		auto *d = static_cast<done_flag *>(priv);
		d->error.store(error);
		d->calls.fetch_add(1);
	}

	static void core_end(zuq_cache_t, zuq_core_t core, void *priv, int error)
	{
		auto *d = static_cast<done_flag *>(priv);
		// A plain pointer, published by the fetch_add below; read it only after wait() has
		// returned.
		d->core = core;
		d->error.store(error);
		d->calls.fetch_add(1);
	}

	// Yields instead of sleeping, so that measured completions carry no wakeup through a condition
	// variable.
	int wait()
	{
		while (!calls.load())
			std::this_thread::yield();
		return error.load();
	}

	zuq_core_t core = nullptr;
};

/* A started cache with a RAM device attached and one core, its queues run
 * by runner threads; each bench thread submits on its own queue. */
struct road_bench {
	road_bench(zuq_cache_mode_t mode, int threads, uint64_t device_size,
	           uint64_t device_backed = 0)
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		check(!zuq_ctx_create(&ctx, &cfg), "context");
		check(!cache_bdev::ctx_register_volume_types(ctx), "volume types");

		zuq_mngt_cache_config cc{};
		snprintf(cc.name, sizeof(cc.name), "bench");
		cc.cache_mode = mode;
		cc.promotion_policy = zuq_promotion_always;
		cc.cache_line_size = zuq_cache_line_size_4;
		cc.metadata_volatile = true;
		cc.backfill.max_queue_size = 65536;
		cc.backfill.queue_unblock_size = 60000;
		check(!zuq_mngt_cache_start(ctx, &cache, &cc, nullptr), "start");

		mngt = std::make_unique<cache_bdev::thread_queue>();
		check(!mngt->create(cache, 1), "management queue");
		check(!zuq_mngt_cache_set_mngt_queue(cache, mngt->queue), "set management queue");
		for (int t = 0; t < threads; t++) {
			queues.push_back(std::make_unique<cache_bdev::thread_queue>());
			check(!queues.back()->create(cache, 1, true), "queue");
			zuq_queue_get(queues.back()->queue);
		}

		cache_bdev::ram_options ro;
		ro.size = device_size;
		ro.backed = device_backed;
		device = std::make_unique<cache_bdev::ram_disk>(ro);

		// Cleared so that the device's backed size does not carry over to the core disk.
		ro = {};
		ro.size = core_size;
		// Created under core_name, the same bytes that add_core() passes as the uuid and the
		// destructor uses for the removal. The device disk has no such name and is handed over by
		// pointer in attach().
		core_disk = cache_bdev::ram_disk_create(core_name, ro);
	}

	/* Nanoseconds of the attach. */
	double attach()
	{
		zuq_volume_t v;
		check(!zuq_ctx_volume_create(ctx, &v, &device_uuid, cache_bdev::ram_volume_type_id),
		      "device volume");
		zuq_mngt_cache_attach_config ac{};
		ac.device.volume = v;
		ac.device.volume_params = device.get();
		ac.force = true;

		done_flag d;
		// The clock covers the attach from the call until its completion is seen; creating and
		// destroying the volume stay outside.
		auto start = std::chrono::steady_clock::now();
		zuq_mngt_cache_attach(cache, &ac, done_flag::mngt_end, &d);
		check(!d.wait(), "attach");
		std::chrono::duration<double, std::nano> ns =
		        std::chrono::steady_clock::now() - start;
		zuq_volume_destroy(v);
		return ns.count();
	}

	void add_core()
	{
		zuq_mngt_core_config cc{};
		snprintf(cc.name, sizeof(cc.name), "core1");
		cc.uuid.data = core_name;
		cc.uuid.size = sizeof(core_name);
		cc.volume_type = cache_bdev::ram_volume_type_id;
		done_flag d;
		zuq_mngt_cache_add_core(cache, &cc, done_flag::core_end, &d);
		check(!d.wait(), "add core");
		core = d.core;
		/* Every read may enter the cache. */
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
	}

	~road_bench()
	{
		// The stop is asynchronous, so its completion is awaited before the queues and their
		// runners go. The context reference is dropped last, after the core disk's name is
		// removed.
		done_flag d;
		zuq_mngt_cache_stop(cache, done_flag::mngt_end, &d);
		d.wait();
		queues.clear();
		mngt.reset();
		cache_bdev::ram_disk_remove(core_name);
		zuq_ctx_put(ctx);
	}

	/* One I/O on volume through queue q (NULL: straight on the volume). */
	static void one_io(zuq_volume_t volume, zuq_queue_t q, ctx_data_t *data, uint32_t dir,
	                   uint64_t addr)
	{
		// A new zuq_io each time, on the cached path and on the baseline alike, so its setup
		// counts in both. The wait keeps one I/O in flight per thread and keeps d alive until the
		// callback has run.
		done_flag d;
		zuq_io *io = zuq_volume_new_io(volume, q, addr, io_size, dir, 0, 0);

		check(io, "new io");
		check(!zuq_io_set_data(io, data, 0), "set data");
		zuq_io_set_cmpl(io, &d, nullptr, done_flag::io_end);
		zuq_volume_submit_io(io);
		check(!d.wait(), "io");
		zuq_io_put(io);
	}

	// Declared first so that it outlives the other members; the configuration is given its
	// address.
	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	std::unique_ptr<cache_bdev::thread_queue> mngt;
	std::vector<std::unique_ptr<cache_bdev::thread_queue>> queues;
	std::unique_ptr<cache_bdev::ram_disk> device;
	std::shared_ptr<cache_bdev::ram_disk> core_disk;
	// Has to come before device_uuid, which stores its address. The uuid size counts the
	// terminating zero, as it does for core_name.
	char device_text[4] = "dev";
	zuq_volume_uuid device_uuid{sizeof(device_text), device_text};
	char core_name[12] = "bench-core1";
	zuq_core_t core = nullptr;
};

enum class op { read_hit, read_miss, wb_write, wt_write };

const char *op_name(op o)
{
	switch (o) {
	case op::read_hit:
		return "read hit";
	case op::read_miss:
		return "read miss";
	case op::wb_write:
		return "wb write";
	case op::wt_write:
		return "wt write";
	}
	return "?";
}

struct row {
	std::string name;
	double ns;
	double baseline_ns;
};

std::vector<row> &table()
{
	static std::vector<row> rows;
	return rows;
}

/* ns per I/O over all threads' I/O, each thread on its own queue (or on
 * none, straight on the volume). */
double run_threads(road_bench &b, zuq_volume_t volume, bool queued, int threads, uint32_t dir, op o)
{
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	std::vector<std::thread> ts;

	auto work = [&](int t) {
		ctx_data_t *data = ctx_data_alloc(b.ctx, 1);
		// Seeded by thread number only, so the baseline and the cached run draw the same
		// addresses.
		std::mt19937_64 rng(t + 1);
		// A queued run needs at least as many queues in b as it has threads.
		zuq_queue_t q = queued ? b.queues[t]->queue : nullptr;
		/* Misses walk a range each thread has to itself, once. */
		uint64_t slice = core_size / threads;
		ready++;
		while (!go.load())
			std::this_thread::yield();
		for (int i = 0; i < ops_per_thread; i++) {
			// Hits and both kinds of write draw one of 4096 lines in the hot range, shared by all
			// threads, so two threads may pick the same line.
			uint64_t addr = o == op::read_miss
			                        ? t * slice + (uint64_t(i) * io_size) % slice
			                        : (rng() % (hot_range / io_size)) * io_size;
			road_bench::one_io(volume, q, data, dir, addr);
		}
		ctx_data_free(b.ctx, data);
	};

	for (int t = 0; t < threads; t++)
		ts.emplace_back(work, t);
	// The clock starts once every thread has its buffer and spins on go, which leaves thread
	// creation out of the figure.
	while (ready.load() < threads)
		std::this_thread::yield();
	auto start = std::chrono::steady_clock::now();
	go = true;
	for (auto &t : ts)
		t.join();
	std::chrono::duration<double, std::nano> ns = std::chrono::steady_clock::now() - start;
	// Wall time over all I/Os, so the inverse of throughput and not the latency of one I/O: 160000
	// I/Os by 8 threads in 0.8 s give 5000 ns.
	return ns.count() / (double(ops_per_thread) * threads);
}

void BM_host_io(benchmark::State &state)
{
	const op o = op(state.range(0));
	const int threads = int(state.range(1));
	const zuq_cache_mode_t mode = o == op::wb_write ? zuq_cache_mode_wb : zuq_cache_mode_wt;
	const uint32_t dir = o == op::wb_write || o == op::wt_write ? ZUQ_WRITE : ZUQ_READ;

	// Checked before the cache is built; a skipped mode adds no row to the table.
	const zuq_io_if *engines = zuq_get_io_if((zuq_req_cache_mode_t)mode);
	if (!engines || !engines->read || !engines->write) {
		state.SkipWithError("the engines of this mode are not built yet");
		for (auto _ : state) {
		}
		return;
	}

	road_bench b(mode, threads, 1024 * MiB);
	b.attach();
	b.add_core();
	// Fills the hot range: one thread reads 20000 lines in order from address 0, about 78 MiB,
	// which includes the first 16 MiB.
	if (o == op::read_hit)
		run_threads(b, zuq_core_get_front_volume(b.core), true, 1, ZUQ_READ, op::read_miss);

	double baseline = 0, ns = 0;
	for (auto _ : state) {
		// Goes to the core volume without a queue, past the cache, so it brings no lines in and
		// the misses measured next remain misses.
		baseline = run_threads(b, zuq_core_get_volume(b.core), false, threads, dir, o);
		ns = run_threads(b, zuq_core_get_front_volume(b.core), true, threads, dir, o);
		// Turns ns per I/O back into the seconds of the cached run alone; the baseline is not in
		// the reported time.
		state.SetIterationTime(ns * ops_per_thread * threads / 1e9);
	}
	state.counters["ns/op"] = ns;
	state.counters["baseline ns/op"] = baseline;
	state.counters["ratio"] = ns / baseline;
	table().push_back({std::string(op_name(o)) + ", " + std::to_string(threads) + " thread" +
	                           (threads > 1 ? "s" : ""),
	                   ns, baseline});
}

/* 16 GiB with 4 KiB lines; the device holds only its metadata area in
 * memory, and the metadata is kept in memory only. */
void BM_attach_16GiB(benchmark::State &state)
{
	double ns = 0;

	for (auto _ : state) {
		// No I/O queues and no core, as only the attach is measured. Setup and teardown happen
		// inside the loop but stay out of the manual time.
		road_bench b(zuq_cache_mode_wt, 0, 16384 * MiB, 64 * MiB);
		ns = b.attach();
		state.SetIterationTime(ns / 1e9);
	}
	state.counters["ms"] = ns / 1e6;
	// A baseline of 0 marks a row without one; print_table() then prints milliseconds and no
	// ratio.
	table().push_back({"attach of 16 GiB, 4 KiB lines", ns, 0});
}

void print_table()
{
	printf("\n%-32s %14s %16s %8s\n", "main road", "ns/op", "RAM volume ns/op", "ratio");
	for (const row &r : table()) {
		if (r.baseline_ns > 0)
			printf("%-32s %14.0f %16.0f %8.2f\n", r.name.c_str(), r.ns, r.baseline_ns,
			       r.ns / r.baseline_ns);
		else
			printf("%-32s %11.1f ms %16s %8s\n", r.name.c_str(), r.ns / 1e6, "-", "-");
	}
}

} // namespace

// Threads are an argument, not ->Threads(), because run_threads() starts its own. One iteration
// only: a second would read the same addresses again, which the first has already brought into the
// cache.
BENCHMARK(BM_host_io)
        ->ArgNames({"op", "threads"})
        ->ArgsProduct({{int(op::read_hit), int(op::read_miss), int(op::wb_write),
                        int(op::wt_write)},
                       {1, 8}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_attach_16GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// Rows are added as benchmarks finish, so this has to follow the run; those filtered out on
	// the command line have no row.
	print_table();
	return 0;
}
