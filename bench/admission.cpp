/* What admission adds to a request: the sequential-cutoff check and
 * update, and the nhit decision on a miss, each in nanoseconds per request,
 * beside a 4 KiB read hit through the front volume and the same read on the
 * RAM volume, all measured in the same run. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bdev_ctx.h"
#include "bdev_logger.h"
#include "bdev_queue.h"
#include "bdev_ram_volume.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "engine/engine_common.h"
#include "promotion/promotion.h"
#include "zuq/promotion/nhit.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_ctx.h"
#include "zuq/zuq_io.h"
#include "zuq/zuq_mngt.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_request.h"
#include "zuq_seq_cutoff.h"

namespace
{

constexpr uint32_t io_size = 4096;
constexpr uint64_t device_size = 128ull << 20;
constexpr uint64_t core_size = 256ull << 20;
/* Lines read by the hit benchmarks: all cached. */
constexpr uint64_t hit_lines = 4096;
constexpr unsigned max_threads = 1;
constexpr int baseline_ops = 200000;

void check(bool ok)
{
	if (!ok)
		abort();
}

struct mngt_done {
	int calls = 0;
	int error = 0;
	zuq_core_t core = nullptr;
	static void end(zuq_cache_t, void *priv, int error)
	{
		auto *d = static_cast<mngt_done *>(priv);
		d->calls++;
		d->error = error;
	}
	static void core_end(zuq_cache_t, zuq_core_t core, void *priv, int error)
	{
		auto *d = static_cast<mngt_done *>(priv);
		d->calls++;
		d->error = error;
		d->core = core;
	}
};

/* A write-through cache on RAM volumes brought up through the management
 * interface, with a queue whose kick_sync runs the request in the pushing
 * thread. */
struct admission_bench {
	admission_bench()
	{
		cache_bdev::ctx_config_init(cfg, "bench", &log);
		check(!zuq_ctx_create(&ctx, &cfg));
		check(!cache_bdev::ctx_register_volume_types(ctx));

		zuq_mngt_cache_config cc;
		memset(&cc, 0, sizeof(cc));
		strcpy(cc.name, "bench");
		cc.cache_mode = zuq_cache_mode_wt;
		cc.promotion_policy = zuq_promotion_always;
		cc.cache_line_size = zuq_cache_line_size_4;
		cc.metadata_volatile = false;
		cc.backfill.max_queue_size = 65536;
		cc.backfill.queue_unblock_size = 60000;
		check(!zuq_mngt_cache_start(ctx, &cache, &cc, nullptr));
		check(!mngt.create(cache, cache_bdev::pump_queue::sync_mode::inline_));
		check(!zuq_mngt_cache_set_mngt_queue(cache, mngt.queue));
		for (auto &q : queues)
			check(!q.create(cache, cache_bdev::pump_queue::sync_mode::inline_));

		cache_bdev::ram_options ro;
		ro.size = device_size;
		device_disk = std::make_unique<cache_bdev::ram_disk>(ro);
		zuq_volume_t volume = nullptr;
		check(!zuq_ctx_volume_create(ctx, &volume, &device_uuid,
		                             cache_bdev::ram_volume_type_id));
		zuq_mngt_cache_attach_config ac;
		memset(&ac, 0, sizeof(ac));
		ac.device.volume = volume;
		ac.device.volume_params = device_disk.get();
		ac.force = true;
		lock();
		mngt_done d;
		zuq_mngt_cache_attach(cache, &ac, mngt_done::end, &d);
		run(d);
		zuq_mngt_cache_unlock(cache);
		zuq_volume_destroy(volume);

		ro.size = core_size;
		core_disk = cache_bdev::ram_disk_create("bench-core", ro);
		zuq_mngt_core_config kc;
		memset(&kc, 0, sizeof(kc));
		strcpy(kc.name, "core0");
		kc.uuid = core_uuid;
		kc.volume_type = cache_bdev::ram_volume_type_id;
		kc.seq_cutoff_threshold = 1024 * 1024;
		kc.seq_cutoff_promotion_count = 8;
		lock();
		mngt_done k;
		zuq_mngt_cache_add_core(cache, &kc, mngt_done::core_end, &k);
		run(k);
		zuq_mngt_cache_unlock(cache);
		core = k.core;
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_never);

		ro.size = hit_lines * io_size;
		raw_disk = std::make_unique<cache_bdev::ram_disk>(ro);
		check(!zuq_ctx_volume_create(ctx, &raw, &raw_uuid, cache_bdev::ram_volume_type_id));
		check(!zuq_volume_open(raw, raw_disk.get()));

		for (auto &d : data) {
			d = ctx_data_alloc(ctx, io_size / 4096);
			check(d);
		}

		for (uint64_t i = 0; i < hit_lines; i++)
			one_io(front(), 0, i * io_size);
	}

	/* The management write lock, which a host holds around each call. */
	void lock()
	{
		mngt_done d;
		zuq_mngt_cache_lock(cache, mngt_done::end, &d);
		run(d);
	}

	/* Management work runs on the I/O queues too. */
	void run(const mngt_done &d)
	{
		while (!d.calls) {
			mngt.run();
			for (auto &q : queues)
				q.run();
		}
		check(d.error == 0);
	}

	zuq_volume_t front() const { return zuq_core_get_front_volume(core); }

	static void end(zuq_io *io, int error) { *static_cast<int *>(io->priv1) = error; }

	/* One read, completed before it returns. */
	void one_io(zuq_volume_t volume, unsigned t, uint64_t addr)
	{
		int error = 1;
		zuq_io *io =
		        zuq_volume_new_io(volume, queues[t].queue, addr, io_size, ZUQ_READ, 0, 0);

		check(io);
		check(!zuq_io_set_data(io, data[t], 0));
		zuq_io_set_cmpl(io, &error, nullptr, end);
		zuq_volume_submit_io(io);
		queues[t].run();
		zuq_io_put(io);
		check(error == 0);
	}

	/* Nanoseconds per read straight on the RAM volume. */
	double baseline_ns() { return reads_ns(raw); }

	/* Nanoseconds per 4 KiB read hit through the front volume, with the
	 * sequential-cutoff policy in force. */
	double hit_ns() { return reads_ns(front()); }

	/* Lines in an order that continues no stream. */
	static uint64_t scattered(uint64_t i) { return (i * 2053) % hit_lines; }

	double reads_ns(zuq_volume_t volume)
	{
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < baseline_ops; i++)
			one_io(volume, 0, scattered((uint64_t)i) * io_size);
		std::chrono::duration<double, std::nano> d =
		        std::chrono::steady_clock::now() - start;
		return d.count() / baseline_ops;
	}

	void set_cutoff(zuq_seq_cutoff_policy policy)
	{
		env_atomic_set(&core->conf_meta->seq_cutoff_policy, policy);
	}

	/* As management switches it. */
	void set_promotion(zuq_promotion_t type)
	{
		lock();
		zuq_metadata_start_exclusive_access(&cache->metadata.lock);
		check(!zuq_promotion_set_policy(cache->promotion_policy, type));
		if (type == zuq_promotion_nhit)
			check(!zuq_promotion_set_param(cache, type, zuq_nhit_trigger_threshold, 0));
		zuq_metadata_end_exclusive_access(&cache->metadata.lock);
		zuq_mngt_cache_unlock(cache);
	}

	cache_bdev::logger log{log_err};
	zuq_ctx_config cfg;
	zuq_ctx_t ctx = nullptr;
	zuq_cache_t cache = nullptr;
	cache_bdev::pump_queue mngt;
	cache_bdev::pump_queue queues[max_threads];
	std::unique_ptr<cache_bdev::ram_disk> device_disk;
	std::shared_ptr<cache_bdev::ram_disk> core_disk;
	std::unique_ptr<cache_bdev::ram_disk> raw_disk;
	char device_uuid_text[10] = "bench-dev";
	zuq_volume_uuid device_uuid{sizeof(device_uuid_text), device_uuid_text};
	char core_uuid_text[11] = "bench-core";
	zuq_volume_uuid core_uuid{sizeof(core_uuid_text), core_uuid_text};
	char raw_uuid_text[4] = "raw";
	zuq_volume_uuid raw_uuid{sizeof(raw_uuid_text), raw_uuid_text};
	zuq_volume_t raw = nullptr;
	zuq_core_t core = nullptr;
	ctx_data_t *data[max_threads] = {};
};

/* One cache for the whole run, threads included. Never torn down: the
 * process ends with it. */
admission_bench &bench()
{
	static admission_bench *b = new admission_bench;
	return *b;
}

/* ns/op with the hit and the raw read beside it. */
void report(benchmark::State &state, double elapsed_ns, double hit, double raw)
{
	double per_op = elapsed_ns / double(state.iterations());

	state.counters["ns/op"] = per_op;
	state.counters["hit ns/op"] = hit;
	state.counters["raw ns/op"] = raw;
	state.counters["ratio to hit"] = per_op / hit;
	state.counters["ratio to raw"] = per_op / raw;
	state.counters["ops/s"] =
	        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_raw_ram_read(benchmark::State &state)
{
	admission_bench &b = bench();
	uint64_t i = 0;

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(b.raw, 0, admission_bench::scattered(i++) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	double per_op = d.count() / double(state.iterations());
	report(state, d.count(), per_op, per_op);
}

/* 4 KiB hits with the cutoff off ("never") and checked on every request
 * ("always"; no request continues a stream, so every one is still a hit). */
void BM_read_hit(benchmark::State &state)
{
	admission_bench &b = bench();
	const zuq_seq_cutoff_policy policy = (zuq_seq_cutoff_policy)state.range(0);
	uint64_t i = 0;

	b.set_cutoff(zuq_seq_cutoff_policy_never);
	const double hit = b.hit_ns();
	const double raw = b.baseline_ns();
	b.set_cutoff(policy);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		b.one_io(b.front(), 0, admission_bench::scattered(i++) * io_size);
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	b.set_cutoff(zuq_seq_cutoff_policy_never);
	report(state, d.count(), hit, raw);
}

/* The check and the update of a 4 KiB request alone, as the submit path
 * calls them: a new stream each (recycling the oldest), or one long stream
 * that is cut off and lives in the core's table. */
void BM_seq_cutoff_check_update(benchmark::State &state)
{
	admission_bench &b = bench();
	const bool stream = state.range(0);
	uint64_t i = 0;

	b.set_cutoff(zuq_seq_cutoff_policy_never);
	const double hit = b.hit_ns();
	const double raw = b.baseline_ns();
	b.set_cutoff(zuq_seq_cutoff_policy_always);
	struct zuq_request *req = zuq_req_new(b.queues[0].queue, b.core, 0, io_size, ZUQ_READ);
	check(req);

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		req->byte_position = (stream ? i : admission_bench::scattered(i)) * io_size;
		req->seq_cutoff_core = 0;
		i++;
		benchmark::DoNotOptimize(zuq_core_seq_cutoff_check(b.core, req));
		zuq_core_seq_cutoff_update(b.core, req);
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	zuq_req_put(req);
	b.set_cutoff(zuq_seq_cutoff_policy_never);
	report(state, d.count(), hit, raw);
}

/* The promotion decision for a missed 4 KiB request: "always", and nhit
 * counting from the first request (a sighting of a recorded line: one
 * bucket read lock and an increment) or seeing new lines only (each an
 * insertion into the ring). */
void BM_promotion_decision(benchmark::State &state)
{
	admission_bench &b = bench();
	const zuq_promotion_t type = (zuq_promotion_t)state.range(0);
	const bool new_lines = state.range(1);
	constexpr uint64_t nreqs = 4096;
	std::vector<struct zuq_request *> reqs;
	uint64_t i = 0;

	b.set_cutoff(zuq_seq_cutoff_policy_never);
	const double hit = b.hit_ns();
	const double raw = b.baseline_ns();
	b.set_promotion(type);
	for (uint64_t r = 0; r < nreqs; r++) {
		struct zuq_request *req = zuq_req_new(b.queues[0].queue, b.core,
		                                      (hit_lines + r) * io_size, io_size, ZUQ_READ);
		check(req && req->map);
		zuq_req_hash(req);
		zuq_engine_traverse(req);
		reqs.push_back(req);
	}

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		struct zuq_request *req = reqs[i % nreqs];
		if (new_lines)
			req->map[0].core_line = hit_lines + nreqs + i;
		i++;
		benchmark::DoNotOptimize(
		        zuq_promotion_req_should_promote(b.cache->promotion_policy, req));
	}
	std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
	for (auto *req : reqs)
		zuq_req_put(req);
	b.set_promotion(zuq_promotion_always);
	report(state, d.count(), hit, raw);
}

BENCHMARK(BM_raw_ram_read);
BENCHMARK(BM_read_hit)
        ->ArgName("cutoff")
        ->Arg(zuq_seq_cutoff_policy_never)
        ->Arg(zuq_seq_cutoff_policy_always);
BENCHMARK(BM_seq_cutoff_check_update)->ArgName("stream")->Arg(0)->Arg(1);
BENCHMARK(BM_promotion_decision)
        ->ArgNames({"nhit", "new_lines"})
        ->Args({zuq_promotion_always, 0})
        ->Args({zuq_promotion_nhit, 0})
        ->Args({zuq_promotion_nhit, 1});

} // namespace
