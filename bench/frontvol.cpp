/* The cost of the front volume's road: a 4 KiB read or write through a
 * core's front volume served direct-to-core on a RAM volume, beside the same
 * I/O straight on the RAM volume, measured in the same run. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "bdev_ctx.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "cache_fixture.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_seq_cutoff.h"
#include "zuq_stats_priv.h"

namespace
{

constexpr uint32_t io_size = 4096;
constexpr uint64_t disk_size = 64ull << 20;
constexpr int baseline_ops = 200000;

// Unlike assert, this stays active under NDEBUG, so set-up calls placed inside its argument run in
// every build.
void check(bool ok)
{
	if (!ok)
		abort();
}

/* A running cache whose metadata counter is frozen, so that its core is
 * served direct-to-core, and a queue whose kick_sync runs the request in
 * the submitter's thread. */
struct front_bench {
	// Builds by hand the state that the management interface would otherwise set up. The core's
	// volume is opened before the front volume that forwards to it, and the destructor undoes the
	// steps by hand.
	front_bench()
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		check(!zuq_ctx_create(&ctx, &cfg));
		check(!cache_bdev::ctx_register_volume_types(ctx));
		check(!test::cache_fixture_start(ctx, "bench", zuq_cache_line_size_4, &cache));
		cache->conf_meta->cachelines = 1024;
		cache->user_parts[0].config->flags.valid = 1;
		cache->user_parts[0].config->cache_mode = zuq_cache_mode_none;
		// The destructor must unfreeze this before it stops the cache.
		zuq_refcnt_split_freeze(&cache->refcnt.metadata);
		env_bit_clear(zuq_cache_state_initializing, &cache->cache_state);
		env_bit_set(zuq_cache_state_running, &cache->cache_state);
		check(!queue.create(cache, cache_bdev::pump_queue::sync_mode::inline_));

		cache_bdev::ram_options ro;
		ro.size = disk_size;
		disk = std::make_unique<cache_bdev::ram_disk>(ro);
		core = &cache->core[0];
		check(!zuq_volume_init(
		        &core->volume,
		        zuq_ctx_get_volume_type_internal(ctx, cache_bdev::ram_volume_type_id),
		        &core_uuid, true));
		check(!zuq_volume_open(&core->volume, disk.get()));
		core->volume.cache = cache;
		core->has_volume = 1;
		// Owned by the fixture, which releases it with env_free.
		core->counters =
		        static_cast<zuq_counters_core *>(env_zalloc(sizeof(zuq_counters_core), 0));
		check(!zuq_core_seq_cutoff_init(core));
		// The benchmarks step through rising 4 KiB addresses, a sequential stream, so the cutoff
		// is turned off to keep it out of the measurement.
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);
		core->conf_meta->valid = 1;
		core->added = 1;
		core->opened = 1;
		// The identifier of the front volume is the core pointer itself, hence the size of a
		// pointer and not of the structure.
		front_uuid.size = sizeof(core);
		front_uuid.data = core;
		check(!zuq_volume_init(&core->front_volume,
		                       zuq_ctx_get_volume_type_internal(ctx, ZUQ_VOLUME_TYPE_CORE),
		                       &front_uuid, false));
		check(!zuq_volume_open(&core->front_volume, NULL));

		// One page, shared by every I/O because one_io never leaves two in flight.
		data = ctx_data_alloc(ctx, io_size / 4096);
		check(data);
	}

	// Closes the front volume before the core volume beneath it, and drops the context last. The
	// RAM disk is a member, so it is freed only after this body has closed the volume opened on
	// it.
	~front_bench()
	{
		ctx_data_free(ctx, data);
		zuq_volume_close(&core->front_volume);
		zuq_volume_deinit(&core->front_volume);
		zuq_volume_close(&core->volume);
		zuq_volume_deinit(&core->volume);
		zuq_core_seq_cutoff_deinit(core);
		env_free(core->counters);
		queue.put();
		zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
		test::cache_fixture_stop(cache);
		zuq_ctx_put(ctx);
	}

	static void end(zuq_io *io, int error) { *static_cast<int *>(io->priv1) = error; }

	/* One I/O, completed before it returns. */
	void one_io(zuq_volume_t volume, zuq_queue_t q, uint32_t dir, uint64_t addr)
	{
		// Starts as a failure: if the I/O has not completed by the time submit returns, the final
		// check aborts, just as it does for a reported error. Completion must be inline, since the
		// callback writes to this stack variable.
		int error = 1;
		zuq_io *io = zuq_volume_new_io(volume, q, addr, io_size, dir, 0, 0);

		check(io);
		check(!zuq_io_set_data(io, data, 0));
		zuq_io_set_cmpl(io, &error, nullptr, end);
		zuq_volume_submit_io(io);
		zuq_io_put(io);
		check(error == 0);
	}

	/* Nanoseconds per I/O straight on the RAM volume. */
	double baseline_ns(uint32_t dir)
	{
		auto start = std::chrono::steady_clock::now();
		// Addresses wrap after 1024 I/Os, so i = 1025 gives offset 4096. The 4 MiB touched fit
		// well inside the 64 MiB disk, and the timed loops cycle through the same range.
		for (int i = 0; i < baseline_ops; i++)
			one_io(&core->volume, nullptr, dir, uint64_t(i % 1024) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		return d.count() / baseline_ops;
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	cache_bdev::pump_queue queue;
	std::unique_ptr<cache_bdev::ram_disk> disk;
	// Five characters and the terminating NUL, which the size in core_uuid counts too. It is
	// declared first because core_uuid points into it.
	char core_uuid_text[6] = "core0";
	zuq_volume_uuid core_uuid{sizeof(core_uuid_text), core_uuid_text};
	zuq_volume_uuid front_uuid;
	zuq_core_t core = nullptr;
	ctx_data_t *data = nullptr;
};

// A ratio above 1 is the added cost: 300 ns against a 200 ns baseline gives 1.5. The ops/s rate is
// divided by the library's own measured time, not by elapsed_ns.
void report(benchmark::State &state, double elapsed_ns, double baseline)
{
	double per_op = elapsed_ns / double(state.iterations());

	state.counters["ns/op"] = per_op;
	state.counters["baseline ns/op"] = baseline;
	state.counters["ratio"] = per_op / baseline;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ram_volume(benchmark::State &state)
{
	front_bench b;
	const uint32_t dir = uint32_t(state.range(0));
	uint64_t i = 0;

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(&b.core->volume, nullptr, dir, (i++ % 1024) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	// Its own time serves as the baseline, so the ratio here is 1 by construction.
	report(state, d.count(), d.count() / double(state.iterations()));
}

void BM_front_volume_d2c(benchmark::State &state)
{
	front_bench b;
	const uint32_t dir = uint32_t(state.range(0));
	// Measured on the same fixture and in the same direction, before the clock for the front
	// volume starts.
	const double baseline = b.baseline_ns(dir);
	uint64_t i = 0;

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(&b.core->front_volume, b.queue.queue, dir, (i++ % 1024) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	report(state, d.count(), baseline);
}

// The argument is passed unchanged as the I/O direction.
BENCHMARK(BM_ram_volume)->ArgName("write")->Arg(ZUQ_READ)->Arg(ZUQ_WRITE);
BENCHMARK(BM_front_volume_d2c)->ArgName("write")->Arg(ZUQ_READ)->Arg(ZUQ_WRITE);

} // namespace
