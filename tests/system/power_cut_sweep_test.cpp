/* Power cuts of the cache device across a table of cases: every cache mode
 * on plain and atomic devices, with room for the cores or with IO-class
 * partitions far smaller than them (every write evicts), and with the mode
 * changing under the run. Host writes, reads, discards and flushes mix
 * with core and cache flushes and purges, clean stop+load restarts and
 * recoveries that the run goes on from. Cuts fall anywhere in that: at
 * each one the device's durable bytes are loaded by a fresh cache over
 * copies of the cores and read whole, against a model of each sector:
 * every write or discard acknowledged before the last completed host flush
 * reads back (one acknowledged in a write-through-like mode at once, where
 * no dirty copy of the sector can come back), nothing reads back that was
 * never written, and once cleaned the cores hold what the cache read.
 * Some cuts are taken over: the recovered cache becomes the running one.
 * The seed is printed on a failure; LOAD_SEED replays it, LOAD_CUTS sets
 * the number of cuts of each case. */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "attached_cache.h"
#include "cut_fixture.h"
#include "engine_cache.h"
#include "test_host.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_io_class.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 2ull << 20;
constexpr uint32_t chunk = 16 * 1024;
constexpr int cores = 2;
constexpr uint64_t sectors = core_size / sector_size;
constexpr uint64_t device_size = 40ull << 20;

/* Requests between two cuts, at most, when they are not close. */
#if defined(__SANITIZE_ADDRESS__)
constexpr int default_cuts = 3;
constexpr uint64_t long_gap = 4000;
#else
constexpr int default_cuts = 10;
constexpr uint64_t long_gap = 20000;
#endif

/* Stamps carry the core in their address, so that one core's data read
 * back on another does not pass. */
uint64_t stamp_addr(int k, uint64_t addr)
{
	return k * core_size + addr;
}

bool lazy_mode(zuq_cache_mode_t m)
{
	return m == zuq_cache_mode_wb || m == zuq_cache_mode_wo;
}

struct sweep_case {
	std::string name;
	zuq_cache_mode_t mode;
	bool atomic;
	/* Two IO classes each allowed a small share of the lines. */
	bool tight;
	/* The cache mode changes now and then. */
	bool switching;
	zuq_cache_line_size_t line = zuq_cache_line_size_4;
	/* A seed that once failed, replayed with its count of cuts on the
	 * stream of the case it was found in. */
	uint64_t seed = 0;
	int cuts = 0;
	std::string of = {};
};

std::ostream &operator<<(std::ostream &os, const sweep_case &c)
{
	return os << c.name;
}

/* One management operation under the management lock, stepped the same
 * way; start(r) begins it with r's completion. */
template <typename S, typename F> int pumped_mngt(attached_cache &c, S &&start, F &&after_step)
{
	mngt_result r;
	c.lock();
	start(r);
	while (!r.calls.load()) {
		if (!c.step()) {
			ADD_FAILURE() << "nothing left to run, and no management completion";
			break;
		}
		after_step();
	}
	zuq_mngt_cache_unlock(c.cache);
	return r.calls.load() ? r.error.load() : INT_MIN;
}

void core_end(zuq_core_t, void *priv, int error)
{
	mngt_result::end(nullptr, priv, error);
}

class PowerCutSweep : public ::testing::TestWithParam<sweep_case>
{
      protected:
	/* Per core and sector, as generations (a discard has one too, and
	 * reads back as zeros): the oldest a load may return, the newest
	 * written or being written, the one a read returns now, the newest
	 * discard, and whether a dirty copy of the sector may be on the
	 * device (0 no, 1 yes, 2 cleaned since but maybe not durably, 3
	 * written over since it was cleaned). An atomic device keeps a
	 * cleaned sector's dirty record until the sector is written again:
	 * until then a recovery writes its old data back over the core. */
	struct sector_model {
		uint64_t low = 0, high = 0, acked = 0, zeroed = 0;
		uint8_t dirty = 0;
		/* Under a discard not yet acknowledged: a cut may leave any
		 * data the sector ever held (the cache drops its lines, and
		 * makes that durable, before the core discards). */
		bool discarding = false;
	};
	std::vector<std::vector<sector_model>> model;
	std::vector<bool> is_discard{false};
	uint64_t next_gen = 1;

	/* Before the cache, which may still have them open when a failure
	 * ends the run. */
	std::vector<disk_ptr> core_disk;
	std::vector<std::string> core_name;
	std::unique_ptr<attached_cache> a;
	std::unique_ptr<host_buffer> buf;
	zuq_cache_mode_t mode = zuq_cache_mode_wt;

	/* A cut the run goes on from once the I/O under way ends: the image
	 * of the device, with a volatile cache again, the copies of the cores
	 * and the model at the cut. */
	disk_ptr next_image;
	std::vector<disk_ptr> next_cores;
	std::vector<std::vector<sector_model>> next_model;

	std::mt19937_64 rng;
	uint64_t steps = 0, next_cut = 0;
	int cuts_left = 0, cuts_done = 0, takeovers = 0;
	/* The device a cut copies now: the running cache's, or the one being
	 * loaded. */
	const cache_bdev::ram_disk *device = nullptr;

	const sweep_case &k() const { return GetParam(); }

	attached_cache_options options(bool load) const
	{
		attached_cache_options o;
		o.cache_mode = k().mode;
		o.atomic = k().atomic;
		o.cores = load ? 0 : cores;
		o.attach = !load;
		o.core_size = core_size;
		o.device_size = device_size;
		o.volatile_cache = true;
		o.cleaner = true;
		o.io_queues = 2;
		o.name = "power-cut-sweep";
		o.line_size = k().line;
		return o;
	}

	void schedule_cut()
	{
		/* Half of them within the next few requests, the others after
		 * a stretch of I/O. */
		next_cut = steps + 1 + (rng() % 2 ? rng() % 12 : rng() % long_gap);
	}

	/* A lazy mode was in force at some point of the host I/O under way. */
	bool lazy_seen = false;

	void set_mode(zuq_cache_mode_t m)
	{
		mode = m;
		lazy_seen |= lazy_mode(m);
		ASSERT_EQ(zuq_mngt_cache_set_mode(a->cache, m), 0);
	}

	void after_step()
	{
		/* Now and then the mode changes under a request; not while a
		 * management operation holds the lock. */
		if (k().switching && rng() % 64 == 0 && !zuq_mngt_cache_trylock(a->cache)) {
			set_mode((zuq_cache_mode_t)(rng() % zuq_cache_mode_max));
			zuq_mngt_cache_unlock(a->cache);
		}
		if (++steps != next_cut || cuts_left <= 1 || HasFatalFailure())
			return;
		cut(!next_image && rng() % 4 == 0);
		cuts_left--;
		schedule_cut();
	}

	/* Reads every sector of a cache's cores. */
	void read_all(attached_cache &c, std::vector<std::vector<uint8_t>> &view)
	{
		view.assign(cores, {});
		host_buffer b(c.ctx, chunk);
		for (int i = 0; i < cores; i++) {
			for (uint64_t addr = 0; addr < core_size; addr += chunk) {
				ASSERT_EQ(pumped_io(c, i, host_op::read, addr, chunk, 0, b.data,
				                    [] {}),
				          0);
				std::vector<uint8_t> got = b.contents(chunk);
				view[i].insert(view[i].end(), got.begin(), got.end());
			}
		}
	}

	/* The generation that sector s of core i holds in bytes, or -1. */
	int64_t content(int i, uint64_t s, const uint8_t *bytes) const
	{
		if (all_zero(bytes, sector_size)) {
			uint64_t z = model[i][s].zeroed;
			return z ? (int64_t)z : -1;
		}
		int64_t g = sector_generation(bytes, stamp_addr(i, s * sector_size));
		return g >= 0 && !is_discard[g] ? g : -1;
	}

	/* Every sector a loaded cache read is one the model allows. */
	void check(const std::vector<std::vector<uint8_t>> &view)
	{
		for (int i = 0; i < cores; i++) {
			for (uint64_t s = 0; s < sectors; s++) {
				const sector_model &m = model[i][s];
				const uint8_t *bytes = view[i].data() + s * sector_size;
				int64_t g = content(i, s, bytes);
				if (m.discarding && g >= 0 && g <= (int64_t)m.high)
					continue;
				ASSERT_GE(g, (int64_t)m.low)
				        << "core " << i << " sector " << s * sector_size
				        << " reads "
				        << (all_zero(bytes, sector_size)
				                    ? std::string("zeros")
				                    : std::to_string(sector_generation(
				                              bytes,
				                              stamp_addr(i, s * sector_size))))
				        << ", loadable " << m.low << "-" << m.high
				        << " (newest discard " << m.zeroed << ")";
				ASSERT_LE(g, (int64_t)m.high)
				        << "core " << i << " sector " << s * sector_size;
			}
		}
	}

	/* What a cut now would leave, loaded and checked by a fresh cache;
	 * with take_over, kept for the run to go on from after the I/O under
	 * way. */
	void cut(bool take_over)
	{
		SCOPED_TRACE("cut " + std::to_string(cuts_done) + " at step " +
		             std::to_string(steps));
		cuts_done++;
		std::vector<disk_ptr> copies;
		for (int i = 0; i < cores; i++)
			copies.push_back(copy_of(*core_disk[i]));
		if (take_over) {
			/* With a volatile cache again, for the run that goes on. */
			next_image = device->durable_copy(true);
			next_cores = copies;
			next_model = model;
			return;
		}

		disk_ptr disk = device->durable_copy();
		/* A cache loading meanwhile finds its own cores again. */
		struct restore {
			decltype(core_copies) saved;
			~restore() { core_copies = saved; }
		} restore{core_copies};
		core_copies.clear();
		for (int i = 0; i < cores; i++)
			core_copies[core_name[i]] = copies[i];
		attached_cache_options bo = options(true);
		bo.disk = disk;
		attached_cache b(bo);
		use_core_copies(b.ctx);
		ASSERT_EQ(b.load(), 0);
		ASSERT_EQ(b.cores.size(), (size_t)cores);

		std::vector<std::vector<uint8_t>> view;
		read_all(b, view);
		if (HasFatalFailure())
			return;
		check(view);
		if (HasFatalFailure())
			return;

		/* Cleaned, its cores hold what it read. */
		ASSERT_TRUE(b.drain_dirty());
		for (int i = 0; i < cores; i++) {
			ASSERT_TRUE(copies[i]->raw(0, core_size) == view[i])
			        << "core " << i << " differs from what the loaded cache read";
		}
	}

	/* The settings a loaded cache does not bring back for sure. */
	void configure()
	{
		if (k().tight) {
			zuq_mngt_io_classes_config cfg;
			for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
				cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
			/* About 220 and 55 lines of a cache of 1100, beside 1024
			 * lines of cores. */
			cfg.config[0] = {0, 20, "unclassified", zuq_cache_mode_max, 255};
			cfg.config[1] = {1, 5, "small", zuq_cache_mode_max, 1};
			a->lock();
			ASSERT_EQ(zuq_mngt_cache_io_classes_configure(a->cache, &cfg), 0);
			zuq_mngt_cache_unlock(a->cache);
		}
		a->lock();
		EXPECT_EQ(zuq_mngt_cache_set_mode(a->cache, mode), 0);
		/* Streams of a few requests go past the cache. */
		EXPECT_EQ(zuq_mngt_core_set_seq_cutoff_policy_all(a->cache,
		                                                  zuq_seq_cutoff_policy_always),
		          0);
		EXPECT_EQ(zuq_mngt_core_set_seq_cutoff_threshold_all(a->cache, 2 * chunk), 0);
		zuq_mngt_cache_unlock(a->cache);
		buf = std::make_unique<host_buffer>(a->ctx, chunk);
	}

	/* The running cache: disk loaded over core_disk, cut anywhere. */
	void load(const disk_ptr &disk)
	{
		core_copies.clear();
		for (int i = 0; i < cores; i++)
			core_copies[core_name[i]] = core_disk[i];
		attached_cache_options o = options(true);
		o.disk = disk;
		a = std::make_unique<attached_cache>(o);
		device = disk.get();
		use_core_copies(a->ctx);
		zuq_volume_t volume = a->new_device_volume();
		zuq_mngt_cache_attach_config cfg = a->attach_config(volume);
		cfg.open_cores = true;
		int e = pumped_mngt(
		        *a,
		        [&](mngt_result &r) {
			        zuq_mngt_cache_load(a->cache, &cfg, mngt_result::end, &r);
		        },
		        [&] { after_step(); });
		zuq_volume_destroy(volume);
		ASSERT_EQ(e, 0);
		zuq_core_visit(
		        a->cache,
		        [](zuq_core_t core, void *priv) {
			        static_cast<std::vector<zuq_core_t> *>(priv)->push_back(core);
			        return 0;
		        },
		        &a->cores, false);
		ASSERT_EQ(a->cores.size(), (size_t)cores);
		configure();
	}

	/* Goes on from the kept cut: its recovery is cut anywhere too, and
	 * what the recovered cache reads is then the state of every sector,
	 * on the device for good. */
	void take_over()
	{
		takeovers++;
		model = next_model;
		for (auto &core : model) {
			for (auto &m : core) {
				/* What the old cache cleaned after the cut, this one
				 * has still to clean. */
				if (m.dirty)
					m.dirty = 1;
			}
		}
		buf.reset();
		a.reset();
		core_disk = next_cores;
		disk_ptr disk = next_image;
		next_image.reset();
		load(disk);
		if (HasFatalFailure())
			return;
		std::vector<std::vector<uint8_t>> view;
		read_all(*a, view);
		if (HasFatalFailure())
			return;
		check(view);
		if (HasFatalFailure())
			return;
		for (int i = 0; i < cores; i++) {
			for (uint64_t s = 0; s < sectors; s++) {
				sector_model &m = model[i][s];
				m.low = m.high = m.acked =
				        content(i, s, view[i].data() + s * sector_size);
				m.discarding = false;
			}
		}
	}

	uint32_t io_class() { return k().tight ? (uint32_t)(rng() % 2) : 0; }

	/* A write (bytes set) or a discard of [addr, addr + len) of core i. */
	void change(int i, uint64_t addr, uint32_t len, std::vector<uint8_t> *bytes)
	{
		uint64_t g = next_gen++;
		is_discard.push_back(!bytes);
		lazy_seen = lazy_mode(mode);
		uint64_t first = addr / sector_size, end = (addr + len) / sector_size;
		for (uint64_t s = first; s < end; s++) {
			model[i][s].high = g;
			if (!bytes) {
				model[i][s].zeroed = g;
				model[i][s].discarding = true;
			}
			if (bytes && lazy_seen)
				model[i][s].dirty = 1;
		}
		if (bytes) {
			stamp_sectors(bytes->data(), stamp_addr(i, addr), len, g);
			buf->fill(bytes->data(), len);
		}
		ASSERT_EQ(pumped_io(*a, i, bytes ? host_op::write : host_op::discard, addr, len,
		                    io_class(), bytes ? buf->data : nullptr, [&] { after_step(); }),
		          0)
		        << (bytes ? "write" : "discard") << " of core " << i << " at " << addr;
		bool lazy = bytes && lazy_seen;
		for (uint64_t s = first; s < end; s++) {
			sector_model &m = model[i][s];
			m.acked = g;
			m.discarding = false;
			/* On the core once acknowledged, and no dirty copy can
			 * come back over it. */
			if (!lazy && !m.dirty)
				m.low = g;
			if (!lazy && m.dirty == 2)
				m.dirty = 3;
			if (lazy)
				m.dirty = 1;
		}
	}

	void read(int i, uint64_t addr, uint32_t len)
	{
		ASSERT_EQ(pumped_io(*a, i, host_op::read, addr, len, io_class(), buf->data,
		                    [&] { after_step(); }),
		          0);
		std::vector<uint8_t> got = buf->contents(len);
		for (uint32_t off = 0; off < len; off += sector_size) {
			uint64_t s = (addr + off) / sector_size;
			uint64_t want = model[i][s].acked;
			if (is_discard[want]) {
				ASSERT_TRUE(all_zero(got.data() + off, sector_size))
				        << "running cache, core " << i << " sector " << addr + off
				        << " is not discarded";
			} else {
				ASSERT_EQ(sector_generation(got.data() + off,
				                            stamp_addr(i, addr + off)),
				          (int64_t)want)
				        << "running cache, core " << i << " sector " << addr + off;
			}
		}
	}

	/* One I/O of a batch. */
	struct pending {
		int i;
		host_op op;
		uint64_t addr;
		uint32_t len;
		uint64_t g = 0;
		std::unique_ptr<host_buffer> b;
		io_result r;
		zuq_io *io = nullptr;
		bool done = false;
		/* A flush: the model at its submission; a read: the generation
		 * each sector had then. */
		std::vector<std::vector<sector_model>> covered;
		std::vector<uint64_t> before;
	};

	/* A few host I/Os at once, on both queues, whose requests the pumps
	 * interleave: writes and discards of sectors no other I/O of the batch
	 * writes (lines may be shared), reads of anything, flushes. */
	void batch(std::vector<uint8_t> &bytes)
	{
		int n = 2 + (int)(rng() % 3);
		std::vector<std::unique_ptr<pending>> ps;
		/* Per core, the generation a write or discard of the batch
		 * gives each sector; 0 for none. */
		std::vector<std::vector<uint64_t>> in_batch(cores, std::vector<uint64_t>(sectors));
		lazy_seen = lazy_mode(mode);
		for (int j = 0; j < n && !HasFatalFailure(); j++) {
			auto p = std::make_unique<pending>();
			p->i = (int)(rng() % cores);
			uint32_t r = rng() % 100;
			p->op = r < 45   ? host_op::write
			        : r < 75 ? host_op::read
			        : r < 85 ? host_op::discard
			                 : host_op::flush;
			uint32_t len =
			        (1 + (uint32_t)(rng() % (chunk / sector_size))) * sector_size;
			if (rng() % 2)
				len = std::max(4096u, len & ~4095u);
			uint64_t addr =
			        (rng() % ((core_size - len) / sector_size + 1)) * sector_size;
			if (rng() % 2)
				addr &= ~4095ull;
			uint64_t s0 = addr / sector_size, s1 = (addr + len) / sector_size;
			bool changes = p->op == host_op::write || p->op == host_op::discard;
			if (changes) {
				bool taken = false;
				for (uint64_t s = s0; s < s1; s++)
					taken |= in_batch[p->i][s] != 0;
				if (taken)
					p->op = host_op::read;
			}
			changes = p->op == host_op::write || p->op == host_op::discard;
			p->addr = p->op == host_op::flush ? 0 : addr;
			p->len = p->op == host_op::flush ? 0 : len;
			p->b = std::make_unique<host_buffer>(a->ctx, chunk);
			if (changes) {
				p->g = next_gen++;
				is_discard.push_back(p->op == host_op::discard);
				for (uint64_t s = s0; s < s1; s++) {
					sector_model &m = model[p->i][s];
					in_batch[p->i][s] = p->g;
					m.high = p->g;
					if (p->op == host_op::discard) {
						m.zeroed = p->g;
						m.discarding = true;
					} else if (lazy_mode(mode)) {
						m.dirty = 1;
					}
				}
				if (p->op == host_op::write) {
					stamp_sectors(bytes.data(), stamp_addr(p->i, addr), len,
					              p->g);
					p->b->fill(bytes.data(), len);
				}
			} else if (p->op == host_op::read) {
				for (uint64_t s = s0; s < s1; s++)
					p->before.push_back(model[p->i][s].acked);
			} else {
				p->covered = model;
			}
			p->io = zuq_volume_new_io(
			        a->front(p->i), a->queue((int)(rng() % 2)), p->addr, p->len,
			        p->op == host_op::read ? ZUQ_READ : ZUQ_WRITE, io_class(), 0);
			ASSERT_NE(p->io, nullptr);
			if (p->op == host_op::read || p->op == host_op::write) {
				ASSERT_EQ(zuq_io_set_data(p->io, p->b->data, 0), 0);
			}
			zuq_io_set_cmpl(p->io, &p->r, nullptr, io_result::end);
			switch (p->op) {
			case host_op::flush:
				zuq_volume_submit_flush(p->io);
				break;
			case host_op::discard:
				zuq_volume_submit_discard(p->io);
				break;
			default:
				zuq_volume_submit_io(p->io);
				break;
			}
			ps.push_back(std::move(p));
		}

		for (;;) {
			for (auto &p : ps) {
				if (!p->done && p->r.calls.load()) {
					p->done = true;
					/* Put at once, as a host does. */
					zuq_io_put(p->io);
					ended(*p, in_batch);
				}
			}
			bool all = true;
			for (auto &p : ps)
				all &= p->done;
			if (all || HasFatalFailure())
				break;
			bool ran = rng() % 2 ? a->step() : a->pump_once() > 0;
			if (!ran) {
				std::string left;
				for (auto &p : ps) {
					if (!p->done) {
						left += " " + std::to_string((int)p->op) + "@" +
						        std::to_string(p->i) + ":" +
						        std::to_string(p->addr) + "+" +
						        std::to_string(p->len);
						/* Still the engine's: keep its buffer. */
						p->b.release();
					}
				}
				FAIL() << "nothing left to run, and the batch's I/O not ended:"
				       << left;
			}
			after_step();
		}
	}

	/* The model after one I/O of a batch ended. */
	void ended(pending &p, const std::vector<std::vector<uint64_t>> &in_batch)
	{
		ASSERT_EQ(p.r.error.load(), 0)
		        << "batch I/O " << (int)p.op << " of core " << p.i << " at " << p.addr;
		uint64_t s0 = p.addr / sector_size, s1 = (p.addr + p.len) / sector_size;
		switch (p.op) {
		case host_op::write:
		case host_op::discard: {
			bool lazy = p.op == host_op::write && lazy_seen;
			for (uint64_t s = s0; s < s1; s++) {
				sector_model &m = model[p.i][s];
				m.acked = p.g;
				m.discarding = false;
				if (!lazy && !m.dirty)
					m.low = p.g;
				if (!lazy && m.dirty == 2)
					m.dirty = 3;
				if (lazy)
					m.dirty = 1;
			}
			break;
		}
		case host_op::read: {
			std::vector<uint8_t> got = p.b->contents(p.len);
			for (uint64_t s = s0; s < s1; s++) {
				const uint8_t *sector = got.data() + (s - s0) * sector_size;
				uint64_t was = p.before[s - s0], now = in_batch[p.i][s];
				/* Under a discard of the batch, no defined data. */
				if (now && is_discard[now])
					continue;
				int64_t g =
				        all_zero(sector, sector_size)
				                ? (is_discard[was] ? (int64_t)was : -1)
				                : sector_generation(
				                          sector, stamp_addr(p.i, s * sector_size));
				ASSERT_TRUE(g >= 0 && ((uint64_t)g == was || (uint64_t)g == now))
				        << "running cache, batch read of core " << p.i << " sector "
				        << s * sector_size << " reads " << g << ", was " << was
				        << ", written in the batch " << now;
			}
			break;
		}
		case host_op::flush:
			for (int j = 0; j < cores; j++) {
				for (uint64_t s = 0; s < sectors; s++) {
					sector_model &m = model[j][s];
					m.low = std::max(m.low, p.covered[j][s].acked);
					if (p.covered[j][s].dirty == m.dirty &&
					    (m.dirty == 3 || (m.dirty == 2 && !k().atomic)))
						m.dirty = 0;
				}
			}
			break;
		}
	}

	void host_flush(int i)
	{
		std::vector<std::vector<sector_model>> covered = model;
		ASSERT_EQ(pumped_io(*a, i, host_op::flush, 0, 0, 0, nullptr, [&] { after_step(); }),
		          0);
		/* The device's volatile cache is shared by every core. */
		for (int j = 0; j < cores; j++) {
			for (uint64_t s = 0; s < sectors; s++) {
				sector_model &m = model[j][s];
				m.low = std::max(m.low, covered[j][s].acked);
				if (covered[j][s].dirty == m.dirty &&
				    (m.dirty == 3 || (m.dirty == 2 && !k().atomic)))
					m.dirty = 0;
			}
		}
	}

	/* A flush or purge of core i, or of every core (i < 0), has written
	 * the dirty lines back. */
	void cleaned(int i)
	{
		for (int j = 0; j < cores; j++) {
			if (i >= 0 && j != i)
				continue;
			for (auto &m : model[j]) {
				if (m.dirty == 1)
					m.dirty = 2;
			}
		}
	}

	enum class mngt_op { core_flush, cache_flush, core_purge, cache_purge };

	void mngt(mngt_op op, int i)
	{
		zuq_core_t core = a->cores[i];
		zuq_cache_t cache = a->cache;
		int e = pumped_mngt(
		        *a,
		        [&](mngt_result &r) {
			        switch (op) {
			        case mngt_op::core_flush:
				        zuq_mngt_core_flush(core, core_end, &r);
				        break;
			        case mngt_op::cache_flush:
				        zuq_mngt_cache_flush(cache, mngt_result::end, &r);
				        break;
			        case mngt_op::core_purge:
				        zuq_mngt_core_purge(core, core_end, &r);
				        break;
			        case mngt_op::cache_purge:
				        zuq_mngt_cache_purge(cache, mngt_result::end, &r);
				        break;
			        }
		        },
		        [&] { after_step(); });
		/* A purge keeps the lines that a backfill still holds. */
		if (e == -ZUQ_ERR_AGAIN &&
		    (op == mngt_op::core_purge || op == mngt_op::cache_purge))
			e = 0;
		ASSERT_EQ(e, 0) << "management operation " << (int)op;
		cleaned(op == mngt_op::core_flush || op == mngt_op::core_purge ? i : -1);
	}

	/* A stop whose metadata write is cut anywhere; everything acknowledged
	 * is on the device afterwards. */
	void stop()
	{
		int e = pumped_mngt(
		        *a,
		        [&](mngt_result &r) {
			        zuq_mngt_cache_stop(a->cache, mngt_result::end, &r);
		        },
		        [&] { after_step(); });
		a->stopped = true;
		ASSERT_EQ(e, 0);
		for (auto &core : model) {
			for (auto &m : core) {
				m.low = m.acked;
				if (m.dirty == 3 || (m.dirty == 2 && !k().atomic))
					m.dirty = 0;
			}
		}
	}

	/* A stop, then a load of the stopped device cut anywhere. */
	void restart()
	{
		stop();
		if (HasFatalFailure())
			return;
		disk_ptr disk = a->cache_disk;
		buf.reset();
		a.reset();
		load(disk);
	}

	void run();
};

void PowerCutSweep::run()
{
	uint64_t seed = k().seed              ? k().seed
	                : getenv("LOAD_SEED") ? strtoull(getenv("LOAD_SEED"), nullptr, 0)
	                                      : std::random_device{}();
	int total = k().cuts              ? k().cuts
	            : getenv("LOAD_CUTS") ? atoi(getenv("LOAD_CUTS"))
	                                  : default_cuts;
	SCOPED_TRACE("LOAD_SEED=" + std::to_string(seed));
	/* Each case its own stream of the one seed. */
	const std::string &stream = k().of.empty() ? k().name : k().of;
	rng.seed(seed ^ (std::hash<std::string>{}(stream)*0x9e3779b97f4a7c15ull));
	cuts_left = std::max(3, total);
	mode = k().mode;

	a = std::make_unique<attached_cache>(options(false));
	ASSERT_EQ(a->cores.size(), (size_t)cores);
	device = a->cache_disk.get();
	model.assign(cores, std::vector<sector_model>(sectors));
	std::vector<uint8_t> bytes(core_size);
	for (int i = 0; i < cores; i++) {
		core_disk.push_back(a->core_disks[i]);
		core_name.push_back(a->core_name(i));
		stamp_sectors(bytes.data(), stamp_addr(i, 0), core_size, 0);
		core_disk[i]->write_raw(0, bytes.data(), bytes.size());
	}
	configure();
	/* What attach and the cores wrote is durable. */
	ASSERT_EQ(pumped_io(*a, 0, host_op::flush, 0, 0, 0, nullptr, [] {}), 0);

	bytes.resize(chunk);
	schedule_cut();
	for (int n = 0; n < 200000 && cuts_left > 1 && !HasFatalFailure(); n++) {
		int i = (int)(rng() % cores);
		uint32_t len = 1 + (uint32_t)(rng() % (chunk / sector_size));
		if (rng() % 4)
			len = std::max(8u, len & ~7u);
		uint64_t addr = (rng() % (sectors - len + 1)) * sector_size;
		if (rng() % 4)
			addr &= ~4095ull;
		len *= sector_size;

		uint32_t r = rng() % 1000;
		if (r < 500) {
			change(i, addr, len, &bytes);
		} else if (r < 700) {
			read(i, addr, len);
		} else if (r < 760) {
			change(i, addr, len, nullptr);
		} else if (r < 830) {
			host_flush(i);
		} else if (r < 835) {
			mngt(mngt_op::core_flush, i);
		} else if (r < 840) {
			mngt(mngt_op::cache_flush, i);
		} else if (r < 843) {
			mngt(mngt_op::core_purge, i);
		} else if (r < 844) {
			mngt(mngt_op::cache_purge, i);
		} else if (r < 845) {
			restart();
		} else if (r < 847) {
			if (!next_image) {
				cut(true);
				cuts_left--;
			}
		} else if (r < 865) {
			batch(bytes);
		} else if (r < 880) {
			/* A stream of whole chunks, written or read. */
			bool write = rng() % 2;
			int pieces = 3 + (int)(rng() % 8);
			addr &= ~(uint64_t)(chunk - 1);
			for (int p = 0;
			     p < pieces && addr + chunk <= core_size && !HasFatalFailure();
			     p++, addr += chunk) {
				if (write)
					change(i, addr, chunk, &bytes);
				else
					read(i, addr, chunk);
			}
		} else if (r < 900 && k().switching) {
			a->lock();
			set_mode((zuq_cache_mode_t)(rng() % zuq_cache_mode_max));
			zuq_mngt_cache_unlock(a->cache);
		} else {
			change(i, addr, len, &bytes);
		}
		while (next_image && !HasFatalFailure())
			take_over();
	}
	if (HasFatalFailure())
		return;

	/* The last cuts fall in the stop; the very last after it: a clean
	 * load. */
	cuts_left = std::max(cuts_left, 2);
	stop();
	while (next_image && !HasFatalFailure()) {
		/* Taken over in the stop: stop that one too. */
		take_over();
		if (!HasFatalFailure())
			stop();
	}
	if (HasFatalFailure())
		return;
	cut(false);
	EXPECT_GE(cuts_done, std::max(3, total) - 1);
}

TEST_P(PowerCutSweep, FlushedDataSurvivesCutsAnywhere)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "one thread pumps every queue: nothing for ThreadSanitizer to see";
#endif
#if defined(__SANITIZE_ADDRESS__)
	/* Every device a cut makes is mapped afresh: half the table. */
	if (k().atomic != k().tight)
		GTEST_SKIP() << "run without AddressSanitizer";
	/* Its pacing differs: the seed would not replay. */
	if (k().seed)
		GTEST_SKIP() << "a seed of the normal build";
#endif
	/* Each cut copies the device and brings a cache up and down: keep the
	 * heap's pages instead of mapping and faulting in fresh ones. */
	mallopt(M_MMAP_THRESHOLD, 256 << 20);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
	run();
	RecordProperty("takeovers", takeovers);
}

std::vector<sweep_case> cases()
{
	static const char *names[] = {"wt", "wb", "wa", "pt", "wi", "wo"};
	std::vector<sweep_case> v;
	for (int m = 0; m < zuq_cache_mode_max; m++) {
		for (bool atomic : {false, true}) {
			for (bool tight : {false, true})
				v.push_back({std::string(names[m]) +
				                     (atomic ? "_atomic" : "_plain") +
				                     (tight ? "_tight" : "_room"),
				             (zuq_cache_mode_t)m, atomic, tight, false});
		}
	}
	for (bool atomic : {false, true}) {
		for (bool tight : {false, true})
			v.push_back({std::string("switching") + (atomic ? "_atomic" : "_plain") +
			                     (tight ? "_tight" : "_room"),
			             zuq_cache_mode_wb, atomic, tight, true});
	}
	/* Lines of several pages: writes and discards of parts of a line. */
	v.push_back({"switching_atomic_tight_64k", zuq_cache_mode_wb, true, true, true,
	             zuq_cache_line_size_64});
	v.push_back({"switching_plain_room_16k", zuq_cache_mode_wo, false, false, true,
	             zuq_cache_line_size_16});
	/* A cut between a line taken from a core line and its new owner's write
	 * landing, after that core line was written onto another line: the
	 * recovery found it on two lines and refused the device. */
	v.push_back({"switching_atomic_tight_64k_seed_2102", zuq_cache_mode_wb, true, true, true,
	             zuq_cache_line_size_64, 2102, 200, "switching_atomic_tight_64k"});
	return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerCutSweep, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<sweep_case> &info) {
	                         return info.param.name;
                         });

} // namespace
