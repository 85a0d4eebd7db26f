/* Standby through the host's road. The replay: an active cache runs
 * write-back I/O on its device, and every write it sends there also goes
 * through a standby cache's front volume to a second device; once the
 * standby is detached and activated on that device, every acknowledged
 * write reads back and a flush leaves the cores equal to the model. And a
 * standby load of a stopped cache's device, activated the same way. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "metadata/metadata_superblock.h"
#include "standby_cache.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t chunk = 16 * 1024;
constexpr int cores = 2;

/* ---- the tee: the active cache's device volume ---- */

constexpr uint8_t tee_volume_type_id = 7;

/* What the tee sends to: the active device, and the standby's front volume
 * while mirror is set. */
struct tee_target {
	zuq_volume_t primary = nullptr;
	std::atomic<zuq_volume_t> mirror{nullptr};
	zuq_queue_t mirror_queue = nullptr;
	zuq_ctx_t mirror_ctx = nullptr;
};

struct tee_volume {
	tee_target *target;
};

struct tee_io {
	ctx_data_t *data;
	uint32_t offset;
	std::atomic<int> remaining;
	std::atomic<int> error;
	/* The mirror's own copy of the written bytes. */
	ctx_data_t *copy;
	zuq_ctx_t copy_ctx;
};

tee_target *target_of(zuq_volume_t v)
{
	return static_cast<tee_volume *>(zuq_volume_get_priv(v))->target;
}

tee_io *tee_priv(zuq_io *io)
{
	return static_cast<tee_io *>(zuq_io_get_priv(io));
}

/* One of the tee's parts ended: the I/O ends with the last of them. */
void tee_done(zuq_io *io, int error)
{
	tee_io *t = tee_priv(io);

	if (error) {
		int none = 0;
		t->error.compare_exchange_strong(none, error);
	}
	if (t->remaining.fetch_sub(1) != 1)
		return;
	if (t->copy)
		ctx_data_free(t->copy_ctx, t->copy);
	t->copy = nullptr;
	zuq_io_end(io, t->error.load());
}

void tee_part_end(zuq_io *part, int error)
{
	auto *io = static_cast<zuq_io *>(part->priv1);

	zuq_io_put(part);
	tee_done(io, error);
}

enum class tee_kind { io, flush, discard };

/* One part of the tee's I/O on v; false when it could not be made. */
bool tee_submit_part(zuq_io *io, zuq_volume_t v, zuq_queue_t q, ctx_data_t *data, uint32_t offset,
                     tee_kind kind)
{
	zuq_io *part =
	        zuq_volume_new_io(v, q, io->addr, io->bytes, io->dir, io->io_class, io->flags);

	if (!part)
		return false;
	if (kind == tee_kind::io && zuq_io_set_data(part, data, offset)) {
		zuq_io_put(part);
		return false;
	}
	zuq_io_set_cmpl(part, io, nullptr, tee_part_end);
	if (kind == tee_kind::io)
		zuq_volume_submit_io(part);
	else if (kind == tee_kind::flush)
		zuq_volume_submit_flush(part);
	else
		zuq_volume_submit_discard(part);
	return true;
}

void tee_submit(zuq_io *io, tee_kind kind)
{
	tee_target *target = target_of(zuq_io_get_volume(io));
	tee_io *t = tee_priv(io);
	zuq_volume_t mirror = target->mirror.load();
	const bool both = mirror && !(kind == tee_kind::io && io->dir == ZUQ_READ);

	t->error = 0;
	t->copy = nullptr;
	t->remaining = both ? 3 : 2; /* and this submitter */
	if (both && kind == tee_kind::io) {
		t->copy_ctx = target->mirror_ctx;
		t->copy = ctx_data_alloc(t->copy_ctx, (io->bytes + 4095) / 4096);
		ASSERT_NE(t->copy, nullptr);
		ctx_data_cpy(t->copy_ctx, t->copy, t->data, 0, t->offset, io->bytes);
	}
	if (both && !tee_submit_part(io, mirror, target->mirror_queue, t->copy, 0, kind))
		tee_done(io, -ENOMEM);
	if (!tee_submit_part(io, target->primary, io->io_queue, t->data, t->offset, kind))
		tee_done(io, -ENOMEM);
	tee_done(io, 0);
}

int tee_open(zuq_volume_t v, void *params)
{
	static_cast<tee_volume *>(zuq_volume_get_priv(v))->target =
	        static_cast<tee_target *>(params);
	return params ? 0 : -EINVAL;
}

const zuq_volume_properties tee_properties = {
        .name = "standby test tee",
        .io_priv_size = sizeof(tee_io),
        .volume_priv_size = sizeof(tee_volume),
        .caps = {.atomic_writes = 0},
        .io_ops = {.set_data =
                           [](zuq_io *io, ctx_data_t *data, uint32_t offset) {
	                           tee_priv(io)->data = data;
	                           tee_priv(io)->offset = offset;
	                           return 0;
                           },
                   .get_data = [](zuq_io *io) { return tee_priv(io)->data; }},
        .deinit = nullptr,
        .ops = {
                .submit_io = [](zuq_io *io) { tee_submit(io, tee_kind::io); },
                .submit_flush = [](zuq_io *io) { tee_submit(io, tee_kind::flush); },
                .submit_metadata = nullptr,
                .submit_discard = [](zuq_io *io) { tee_submit(io, tee_kind::discard); },
                .submit_write_zeroes = nullptr,
                .on_init = nullptr,
                .on_deinit = nullptr,
                .open = tee_open,
                .close = [](zuq_volume_t) {},
                .get_length =
                        [](zuq_volume_t v) { return zuq_volume_get_length(target_of(v)->primary); },
                .get_max_io_size =
                        [](zuq_volume_t v) {
	                        return zuq_volume_get_max_io_size(target_of(v)->primary);
                        },
        },
};

/* ---- host I/O and the model ---- */

/* The generation acknowledged last for each sector of each core. */
using model = std::vector<std::vector<uint64_t>>;

attached_cache_options options(const std::string &name)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.io_queues = cores;
	o.core_size = core_size;
	o.name = name;
	o.device_size = 48ull << 20;
	return o;
}

void stamp_cores(attached_cache &c)
{
	for (int k = 0; k < cores; k++)
		c.stamp_core(k, core_size);
}

/* Random write-back writes, one thread per core, each on its own queue. */
model write_some(attached_cache &c, uint64_t seed, int ops)
{
	model m(cores, std::vector<uint64_t>(core_size / sector_size, 0));
	std::vector<std::thread> writers;

	for (int k = 0; k < cores; k++) {
		writers.emplace_back([&, k] {
			std::mt19937_64 rng(seed + k);
			host_buffer buf(c.ctx, chunk);
			std::vector<uint8_t> bytes(chunk);

			for (int i = 0; i < ops; i++) {
				uint32_t sectors = 1 + (uint32_t)(rng() % (chunk / sector_size));
				uint64_t addr =
				        (rng() % (core_size / sector_size - sectors)) * sector_size;
				uint32_t len = sectors * sector_size;
				uint64_t g = 1 + i * cores + k;

				stamp_sectors(bytes.data(), addr, len, g);
				buf.fill(bytes.data(), len);
				ASSERT_EQ(host_io_sync(c.front(k), c.queue(k), ZUQ_WRITE, addr, len,
				                       buf.data),
				          0);
				for (uint32_t s = 0; s < sectors; s++)
					m[k][addr / sector_size + s] = g;
			}
		});
	}
	for (auto &w : writers)
		w.join();
	return m;
}

/* Every sector read through c's cores holds the model's generation. */
void expect_reads(attached_cache &c, const model &m)
{
	host_buffer buf(c.ctx, 1 << 20);
	for (int k = 0; k < cores; k++) {
		for (uint64_t off = 0; off < core_size; off += 1 << 20) {
			ASSERT_EQ(host_io_sync(c.front(k), c.queue(), ZUQ_READ, off, 1 << 20,
			                       buf.data),
			          0);
			std::vector<uint8_t> got = buf.contents(1 << 20);
			for (uint64_t s = 0; s < (1 << 20) / sector_size; s++) {
				uint64_t addr = off + s * sector_size;
				ASSERT_EQ(sector_generation(got.data() + s * sector_size, addr),
				          (int64_t)m[k][addr / sector_size])
				        << "core " << k << " sector " << addr;
			}
		}
	}
}

/* The cores' own bytes hold the model. */
void expect_cores(attached_cache &c, const model &m)
{
	for (int k = 0; k < cores; k++) {
		std::vector<uint8_t> raw = c.core_disk(k).raw(0, core_size);
		for (uint64_t s = 0; s < core_size / sector_size; s++) {
			ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
			          (int64_t)m[k][s])
			        << "core " << k << " sector " << s * sector_size;
		}
	}
}

int flush(attached_cache &c)
{
	mngt_result r;
	c.lock();
	zuq_mngt_cache_flush(c.cache, mngt_result::end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	return r.error.load();
}

int dirty_lines(attached_cache &c)
{
	int n = 0;
	for (zuq_core_t core : c.cores)
		n += env_atomic_read(&core->runtime_meta->dirty_clines);
	return n;
}

TEST(StandbyReplay, ActivatedCopyHoldsEveryAcknowledgedWrite)
{
	const std::string name = "replay";
	attached_cache_options so = options(name);
	so.attach = false;
	attached_cache standby(so);
	ASSERT_EQ(standby_enter(standby, standby_entry::attach), 0);

	attached_cache_options ao = options(name);
	ao.attach = false;
	attached_cache active(ao);
	ASSERT_EQ(zuq_ctx_register_volume_type(active.ctx, tee_volume_type_id, &tee_properties), 0);

	/* The active device, and the tee over it and the standby. */
	str_uuid primary_uuid(unique_name("replay-primary")), tee_uuid(unique_name("replay-tee"));
	tee_target target;
	ASSERT_EQ(zuq_ctx_volume_create(active.ctx, &target.primary, &primary_uuid.uuid,
	                                cache_bdev::ram_volume_type_id),
	          0);
	ASSERT_EQ(zuq_volume_open(target.primary, active.cache_disk.get()), 0);
	target.mirror = zuq_cache_get_front_volume(standby.cache);
	target.mirror_queue = standby.queue();
	target.mirror_ctx = standby.ctx;

	zuq_volume_t tee = nullptr;
	ASSERT_EQ(zuq_ctx_volume_create(active.ctx, &tee, &tee_uuid.uuid, tee_volume_type_id), 0);
	zuq_mngt_cache_attach_config cfg = active.attach_config(tee);
	cfg.device.volume_params = &target;
	ASSERT_EQ(active.attach(&cfg), 0);
	zuq_volume_destroy(tee);
	for (int k = 0; k < cores; k++)
		ASSERT_EQ(active.add_core(), 0);
	stamp_cores(active);

	const model m = write_some(active, 11, 300);
	ASSERT_GT(dirty_lines(active), 0);

	/* The active side is gone: what it wrote reaches only its own device. */
	target.mirror = nullptr;
	ASSERT_EQ(standby_detach(standby), 0);
	ASSERT_EQ(standby_activate(standby), 0);
	ASSERT_EQ(standby.cores.size(), (size_t)cores);
	EXPECT_EQ(dirty_lines(standby), dirty_lines(active));

	/* Read through the activated copy, which opened the same core disks. */
	standby.core_disks = active.core_disks;
	expect_reads(standby, m);
	ASSERT_EQ(flush(standby), 0);
	EXPECT_EQ(dirty_lines(standby), 0);
	expect_cores(standby, m);

	/* The normal stop: metadata flushed with a clean shutdown. */
	EXPECT_EQ(standby.stop(), 0);
	EXPECT_EQ(standby.cache_disk->raw(0, 1)[0], zuq_metadata_clean_shutdown);
	EXPECT_EQ(active.stop(), 0);
	zuq_volume_close(target.primary);
	zuq_volume_destroy(target.primary);
}

/* A stopped cache's device taken up by standby load; activated on it, the
 * copy serves what the cache had acknowledged. */
TEST(StandbyReplay, StandbyLoadOfAStoppedCacheActivates)
{
	attached_cache_options ao = options("sb-load");
	ao.cores = cores;
	attached_cache active(ao);
	stamp_cores(active);
	const model m = write_some(active, 5, 200);
	ASSERT_EQ(active.stop(), 0);

	attached_cache_options so = options("sb-load");
	so.attach = false;
	so.disk = active.cache_disk;
	attached_cache standby(so);
	ASSERT_EQ(standby_enter(standby, standby_entry::load), 0);
	EXPECT_TRUE(zuq_cache_is_standby(standby.cache));
	EXPECT_EQ(standby.host.count_lines("sb-load: Successfully loaded standby cache\n"), 1);
	/* A standby load always rebuilds; a clean stop is no dirty shutdown. */
	EXPECT_EQ(standby.host.count_lines(
	                  "sb-load: ERROR: Cache device did not shut down properly!\n"),
	          0);
	ASSERT_EQ(standby_detach(standby), 0);
	ASSERT_EQ(standby_activate(standby), 0);
	ASSERT_EQ(standby.cores.size(), (size_t)cores);

	standby.core_disks = active.core_disks;
	expect_reads(standby, m);
	ASSERT_EQ(flush(standby), 0);
	expect_cores(standby, m);
	EXPECT_EQ(standby.stop(), 0);
}

/* The device holds another cache's metadata: the standby loads it, and the
 * activation refuses it by name and leaves the standby detached. */
TEST(StandbyReplay, ActivationRefusesAnotherCachesDevice)
{
	attached_cache_options ao = options("sb-other");
	ao.cores = 1;
	attached_cache active(ao);
	ASSERT_EQ(active.stop(), 0);

	attached_cache_options so = options("sb-mine");
	so.attach = false;
	so.disk = active.cache_disk;
	attached_cache standby(so);
	ASSERT_EQ(standby_enter(standby, standby_entry::load), 0);
	ASSERT_EQ(standby_detach(standby), 0);
	EXPECT_EQ(standby_activate(standby), -ZUQ_ERR_CACHE_NAME_MISMATCH);
	EXPECT_EQ(standby.host.count_lines(
	                  "sb-mine: Failed to activate standby instance: cache name mismtach\n"),
	          1);
	EXPECT_TRUE(zuq_cache_is_standby(standby.cache));
	EXPECT_TRUE(zuq_refcnt_split_frozen(&standby.cache->refcnt.metadata));
	EXPECT_EQ(standby.cache_disk->opened(), 0u);
	EXPECT_EQ(standby.stop(), 0);
}

} // namespace
