/* Load through the host's road: write-back writes on several cores, a clean
 * stop or a power cut of the cache device, then a load by a fresh context.
 * Every write acknowledged before the stop (or before the last completed
 * host flush) must be what a host reads back through the loaded cache. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "attached_cache.h"
#include "cleaning/cleaning.h"
#include "engine_cache.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "test_host.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_io_class.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_lru.h"

namespace
{

using namespace test;

constexpr uint64_t core_size = 4ull << 20;
constexpr uint32_t chunk = 16 * 1024;
constexpr int cores = 2;

/* The generation of each sector of each core: what was acknowledged last,
 * and what was acknowledged before the last completed flush. */
struct model {
	std::vector<std::vector<uint64_t>> acked, durable;

	model()
	    : acked(cores, std::vector<uint64_t>(core_size / sector_size, 0)),
	      durable(cores, std::vector<uint64_t>(core_size / sector_size, 0))
	{
	}
};

attached_cache_options options(const std::string &name, bool volatile_cache)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.threads = true;
	o.cores = cores;
	o.core_size = core_size;
	o.name = name;
	o.volatile_cache = volatile_cache;
	o.device_size = 48ull << 20;
	return o;
}

void stamp_cores(attached_cache &c)
{
	for (int k = 0; k < cores; k++)
		c.stamp_core(k, core_size);
}

/* Random write-back writes; a host flush now and then when flushes is set. */
void write_some(attached_cache &c, model &m, std::mt19937_64 &rng, int ops, bool flushes)
{
	host_buffer buf(c.ctx, chunk);
	std::vector<uint8_t> bytes(chunk);
	static uint64_t next_gen = 1;

	for (int i = 0; i < ops; i++) {
		if (flushes && rng() % 16 == 0) {
			int k = (int)(rng() % cores);
			ASSERT_EQ(host_io_sync(c.front(k), c.queue(), ZUQ_WRITE, 0, 0, nullptr), 0);
			/* A flush of any core makes the cache device durable. */
			m.durable = m.acked;
			continue;
		}
		int k = (int)(rng() % cores);
		uint32_t sectors = 1 + (uint32_t)(rng() % (chunk / sector_size));
		uint64_t addr = (rng() % (core_size / sector_size - sectors)) * sector_size;
		uint32_t len = sectors * sector_size;
		uint64_t g = next_gen++;

		stamp_sectors(bytes.data(), addr, len, g);
		buf.fill(bytes.data(), len);
		ASSERT_EQ(host_io_sync(c.front(k), c.queue(), ZUQ_WRITE, addr, len, buf.data), 0);
		for (uint32_t s = 0; s < sectors; s++)
			m.acked[k][addr / sector_size + s] = g;
	}
}

/* Core k as a host reads it through the loaded cache's front volume. */
std::vector<uint8_t> host_view(attached_cache &loaded, int k)
{
	host_buffer buf(loaded.ctx, chunk);
	std::vector<uint8_t> view(core_size);

	for (uint64_t a = 0; a < core_size; a += chunk) {
		EXPECT_EQ(
		        host_io_sync(loaded.front(k), loaded.queue(), ZUQ_READ, a, chunk, buf.data),
		        0)
		        << "core " << k << " read at " << a;
		std::vector<uint8_t> got = buf.contents(chunk);
		std::copy(got.begin(), got.end(), view.begin() + (long)a);
	}
	return view;
}

/* Each sector of each core holds a generation written to it, at least the
 * durable one, and exactly the acknowledged one when exact is set. */
void expect_reads(attached_cache &loaded, const model &m, bool exact)
{
	for (int k = 0; k < cores; k++) {
		std::vector<uint8_t> raw = host_view(loaded, k);
		for (uint64_t s = 0; s < core_size / sector_size; s++) {
			int64_t g =
			        sector_generation(raw.data() + s * sector_size, s * sector_size);
			if (exact) {
				ASSERT_EQ(g, (int64_t)m.acked[k][s])
				        << "core " << k << " sector " << s * sector_size;
			} else {
				ASSERT_GE(g, (int64_t)m.durable[k][s])
				        << "core " << k << " sector " << s * sector_size;
				ASSERT_LE(g, (int64_t)m.acked[k][s])
				        << "core " << k << " sector " << s * sector_size;
			}
		}
	}
}

TEST(Load, AfterACleanStopEveryAcknowledgedWriteReadsBack)
{
	std::mt19937_64 rng(7);
	model m;
	std::vector<int> cached(cores), dirty(cores);
	attached_cache a(options("load-clean", false));
	ASSERT_EQ(a.cores.size(), (size_t)cores);
	stamp_cores(a);
	write_some(a, m, rng, 400, false);
	for (int k = 0; k < cores; k++) {
		cached[k] = env_atomic_read(&a.cores[k]->runtime_meta->cached_clines);
		dirty[k] = env_atomic_read(&a.cores[k]->runtime_meta->dirty_clines);
		ASSERT_GT(dirty[k], 0);
	}
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options o = options("load-clean", false);
	o.cores = 0;
	o.attach = false;
	o.disk = a.cache_disk;
	attached_cache b(o);
	ASSERT_EQ(b.load(), 0);
	ASSERT_TRUE(zuq_cache_is_running(b.cache));
	ASSERT_EQ(b.cores.size(), (size_t)cores);
	EXPECT_EQ(zuq_cache_get_mode(b.cache), zuq_cache_mode_wb);
	for (int k = 0; k < cores; k++) {
		EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->cached_clines), cached[k]);
		EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->dirty_clines), dirty[k]);
	}

	expect_reads(b, m, true);
	ASSERT_EQ(b.stop(), 0);
}

/* ---- what a clean load brings back besides the data: the lines' places
 * on their lists and every counter, exactly as they were ---- */

/* A list as its record says and as its links walk, head to tail. */
struct list_state {
	uint32_t num_nodes, head, tail, num_hot, last_hot, track_hot;
	std::vector<uint32_t> order;
	std::vector<uint8_t> hot;
	bool operator==(const list_state &) const = default;
};

/* What a line holds besides its data. */
struct line_state {
	zuq_core_id_t core_id;
	uint64_t core_line;
	zuq_part_id_t part;
	uint32_t valid, dirty; /* one bit a sector */
	uint32_t cleaning_time;
	bool operator==(const line_state &) const = default;
};

struct cache_state {
	/* Per partition, the free one last: its size and its lists, clean then
	 * dirty, by list number. */
	std::vector<int> part_size;
	std::vector<std::vector<list_state>> lru;
	/* Per user partition: the cleaning list's record and walk. */
	std::vector<list_state> alru;
	/* Per core: cached, dirty, dirty when the mode changed, dirty since,
	 * then cached and dirty of each partition. */
	std::vector<std::vector<int64_t>> core;
	std::vector<line_state> lines;
};

template <typename Next> void walk(list_state &l, zuq_cache_line_t entries, Next next)
{
	for (uint32_t c = l.head;
	     c != ZUQ_LRU_END_MARKER && c < entries && l.order.size() <= entries; c = next(c))
		l.order.push_back(c);
}

list_state lru_state(zuq_cache_t cache, const struct zuq_lru_list &r, zuq_cache_line_t entries)
{
	list_state l{r.num_nodes, r.head, r.tail, r.num_hot, r.last_hot, r.track_hot, {}, {}};
	walk(l, entries, [&](uint32_t c) { return zuq_metadata_get_lru(cache, c)->next; });
	for (uint32_t c : l.order)
		l.hot.push_back(zuq_metadata_get_lru(cache, c)->hot);
	return l;
}

cache_state state_of(zuq_cache_t cache)
{
	cache_state st;
	const zuq_cache_line_t entries = zuq_metadata_collision_table_entries(cache);

	for (uint32_t p = 0; p < ZUQ_NUM_PARTITIONS; p++) {
		struct zuq_part_runtime *rt = p == PARTITION_FREELIST
		                                      ? cache->free.runtime
		                                      : cache->user_parts[p].part.runtime;
		st.part_size.push_back(env_atomic_read(&rt->curr_size));
		std::vector<list_state> lists;
		for (auto &lru : rt->lru)
			lists.push_back(lru_state(cache, lru.clean, entries));
		for (auto &lru : rt->lru)
			lists.push_back(lru_state(cache, lru.dirty, entries));
		st.lru.push_back(lists);
	}
	for (uint32_t p = 0; p < ZUQ_USER_IO_CLASS_MAX; p++) {
		const struct alru_cleaning_policy &r = cache->user_parts[p].clean_pol->policy.alru;
		list_state l{(uint32_t)env_atomic_read(&r.size),
		             r.lru_head,
		             r.lru_tail,
		             0,
		             0,
		             0,
		             {},
		             {}};
		walk(l, entries, [&](uint32_t c) {
			return zuq_metadata_get_cleaning_policy(cache, c)->meta.alru.lru_next;
		});
		st.alru.push_back(l);
	}
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (!cache->core[id].added)
			continue;
		struct zuq_core_meta_runtime *rt = cache->core[id].runtime_meta;
		std::vector<int64_t> c{env_atomic_read(&rt->cached_clines),
		                       env_atomic_read(&rt->dirty_clines),
		                       env_atomic_read(&rt->initial_dirty_clines),
		                       env_atomic64_read(&rt->dirty_since)};
		for (auto &part : rt->part_counters) {
			c.push_back(env_atomic_read(&part.cached_clines));
			c.push_back(env_atomic_read(&part.dirty_clines));
		}
		st.core.push_back(c);
	}
	for (zuq_cache_line_t l = 0; l < entries; l++) {
		line_state ls{};
		zuq_metadata_get_core_info(cache, l, &ls.core_id, &ls.core_line);
		ls.part = zuq_metadata_get_partition_id(cache, l);
		for (uint8_t s = 0; s < zuq_line_sectors(cache); s++) {
			ls.valid |= (uint32_t)metadata_test_valid_one(cache, l, s) << s;
			ls.dirty |= (uint32_t)metadata_test_dirty_one(cache, l, s) << s;
		}
		ls.cleaning_time = zuq_metadata_get_cleaning_policy(cache, l)->meta.alru.timestamp;
		st.lines.push_back(ls);
	}
	return st;
}

void expect_same_state(const cache_state &stored, const cache_state &loaded)
{
	EXPECT_EQ(loaded.part_size, stored.part_size);
	for (size_t p = 0; p < stored.lru.size(); p++) {
		for (size_t i = 0; i < stored.lru[p].size(); i++) {
			const list_state &a = stored.lru[p][i], &b = loaded.lru[p][i];
			EXPECT_TRUE(a == b)
			        << "partition " << p
			        << (i < ZUQ_NUM_LRU_LISTS ? " clean" : " dirty") << " list "
			        << i % ZUQ_NUM_LRU_LISTS << ": " << a.order.size()
			        << " lines, head " << a.head << " tail " << a.tail << " hot "
			        << a.num_hot << "; loaded " << b.order.size() << ", head " << b.head
			        << " tail " << b.tail << " hot " << b.num_hot;
		}
	}
	for (size_t p = 0; p < stored.alru.size(); p++) {
		EXPECT_TRUE(stored.alru[p] == loaded.alru[p])
		        << "cleaning list of partition " << p << ": head " << stored.alru[p].head
		        << " tail " << stored.alru[p].tail << "; loaded head "
		        << loaded.alru[p].head << " tail " << loaded.alru[p].tail;
	}
	EXPECT_EQ(loaded.core, stored.core);
	ASSERT_EQ(loaded.lines.size(), stored.lines.size());
	for (size_t l = 0; l < stored.lines.size(); l++)
		ASSERT_TRUE(stored.lines[l] == loaded.lines[l]) << "line " << l;
}

/* Classes 0, 2 and 5, each with the whole cache to fill. */
int configure_classes(zuq_cache_t cache)
{
	zuq_mngt_io_classes_config cfg;
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {.class_id = i,
		                 .max_size = 100,
		                 .name = nullptr,
		                 .cache_mode = zuq_cache_mode_max,
		                 .prio = 255};
	cfg.config[0].name = "unclassified";
	cfg.config[2].name = "two";
	cfg.config[2].prio = 20;
	cfg.config[5].name = "five";
	cfg.config[5].prio = 50;
	return zuq_mngt_cache_io_classes_configure(cache, &cfg);
}

/* One host I/O of an IO class through queue q, waited for. */
int class_io(attached_cache &c, int k, int q, uint32_t dir, uint64_t addr, uint32_t len,
             uint32_t io_class, ctx_data_t *data)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(c.front(k), c.queue(q), addr, len, dir, io_class, 0);
	if (!io || zuq_io_set_data(io, data, 0))
		return INT_MIN;
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

/* Thread k works on core k through queue k: lines of each class left
 * clean (a read miss), dirty, dirty in one sector of a valid line, and
 * valid and dirty in one sector only; then some are read again (hot) and
 * some written in another class (moved to its partition). */
void fill_lines(attached_cache &c, int k, uint32_t lines)
{
	static constexpr uint32_t classes[] = {0, 2, 5};
	std::mt19937_64 rng(100 + (uint64_t)k);
	host_buffer buf(c.ctx, 4096);
	std::vector<uint32_t> order(lines);
	for (uint32_t j = 0; j < lines; j++)
		order[j] = j;
	/* Out of order, so that no stream is cut off as sequential. */
	std::shuffle(order.begin(), order.end(), rng);

	for (uint32_t j : order) {
		uint64_t addr = (uint64_t)j * 4096;
		uint32_t cls = classes[j % 3];
		switch (j % 4) {
		case 0:
			ASSERT_EQ(class_io(c, k, k, ZUQ_WRITE, addr, 4096, cls, buf.data), 0);
			break;
		case 1:
			ASSERT_EQ(class_io(c, k, k, ZUQ_READ, addr, 4096, cls, buf.data), 0);
			break;
		case 2:
			ASSERT_EQ(class_io(c, k, k, ZUQ_READ, addr, 4096, cls, buf.data), 0);
			ASSERT_EQ(class_io(c, k, k, ZUQ_WRITE, addr + 1024, 512, cls, buf.data), 0);
			break;
		default:
			ASSERT_EQ(class_io(c, k, k, ZUQ_WRITE, addr + 3584, 512, cls, buf.data), 0);
			break;
		}
	}
	std::shuffle(order.begin(), order.end(), rng);
	for (uint32_t j : order) {
		uint64_t addr = (uint64_t)j * 4096;
		if (j % 5 == 0) {
			ASSERT_EQ(class_io(c, k, k, ZUQ_READ, addr, 4096, classes[j % 3], buf.data),
			          0);
		} else if (j % 7 == 0) {
			ASSERT_EQ(class_io(c, k, k, ZUQ_WRITE, addr, 4096, classes[(j + 1) % 3],
			                   buf.data),
			          0);
		}
	}
}

TEST(Load, AfterACleanStopListsPartitionsAndCountersAreAsStored)
{
	constexpr int n = 3;
	attached_cache_options o = options("load-lists", false);
	o.cores = n;
	o.io_queues = n;
	attached_cache a(o);
	ASSERT_EQ(a.cores.size(), (size_t)n);
	ASSERT_EQ(configure_classes(a.cache), 0);
	std::vector<std::thread> threads;
	for (int k = 0; k < n; k++)
		threads.emplace_back([&, k] { fill_lines(a, k, 400); });
	for (auto &t : threads)
		t.join();
	ASSERT_FALSE(HasFatalFailure());

	cache_state stored = state_of(a.cache);
	/* The scene has what the comparison is about. */
	for (uint32_t p : {0u, 2u, 5u}) {
		EXPECT_GT(stored.part_size[p], 100) << "partition " << p;
		EXPECT_GT(stored.alru[p].order.size(), 50u) << "partition " << p;
	}
	uint32_t part_dirty = 0, part_valid = 0, clean = 0;
	for (const line_state &l : stored.lines) {
		part_dirty += l.dirty && l.dirty != 0xff && l.valid == 0xff;
		part_valid += l.valid && l.valid != 0xff;
		clean += l.valid && !l.dirty;
	}
	EXPECT_GT(part_dirty, 100u);
	EXPECT_GT(part_valid, 100u);
	EXPECT_GT(clean, 100u);
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options lo = o;
	lo.cores = 0;
	lo.attach = false;
	lo.disk = a.cache_disk;
	attached_cache b(lo);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), (size_t)n);
	expect_same_state(stored, state_of(b.cache));
	ASSERT_EQ(b.stop(), 0);
}

/* ---- several I/O queues: the load's checks and the rebuild are shared
 * out over them ---- */

constexpr int writers = 4;

/* Writer t writes through queue t on core t % cores, in the chunks of that
 * core that are its own, so that no two threads write one sector. */
void write_striped(attached_cache &c, model &m, int t, int ops, uint64_t gen_base)
{
	std::mt19937_64 rng(gen_base + (uint64_t)t);
	host_buffer buf(c.ctx, chunk);
	std::vector<uint8_t> bytes(chunk);
	const int k = t % cores;
	const uint64_t owners = writers / cores, chunks = core_size / chunk / owners;

	for (int i = 0; i < ops; i++) {
		uint64_t base = ((rng() % chunks) * owners + (uint64_t)(t / cores)) * chunk;
		uint32_t first = (uint32_t)(rng() % (chunk / sector_size));
		uint32_t sectors = 1 + (uint32_t)(rng() % (chunk / sector_size - first));
		uint64_t addr = base + first * sector_size;
		uint32_t len = sectors * sector_size;
		uint64_t g = gen_base + (uint64_t)t * ops + (uint64_t)i;

		stamp_sectors(bytes.data(), addr, len, g);
		buf.fill(bytes.data(), len);
		ASSERT_EQ(c.host_io(k, t, ZUQ_WRITE, addr, len, buf.data), 0);
		for (uint32_t s = 0; s < sectors; s++)
			m.acked[k][addr / sector_size + s] = g;
	}
}

void write_on_threads(attached_cache &c, model &m, int ops, uint64_t gen_base)
{
	std::vector<std::thread> threads;
	for (int t = 0; t < writers; t++)
		threads.emplace_back([&, t] { write_striped(c, m, t, ops, gen_base); });
	for (auto &th : threads)
		th.join();
}

attached_cache_options queued_options(const std::string &name)
{
	attached_cache_options o = options(name, false);
	o.io_queues = writers;
	o.cleaner = true;
	return o;
}

class LoadQueues : public ::testing::TestWithParam<bool>
{
};

/* After a clean stop (false) or a crash (true), with the writes of four
 * threads on four queues: the load reads every acknowledged write back,
 * the loaded lists serve more writes on all queues, and cleaning them
 * leaves each core equal to the model. */
TEST_P(LoadQueues, EveryAcknowledgedWriteReadsBackAndCleansToTheCores)
{
	const bool crash = GetParam();
	const std::string name = crash ? "load-queues-crash" : "load-queues-clean";
	model m;
	std::vector<int> dirty(cores);
	attached_cache a(queued_options(name));
	ASSERT_EQ(a.cores.size(), (size_t)cores);
	stamp_cores(a);
	write_on_threads(a, m, 300, 1);
	for (int k = 0; k < cores; k++) {
		dirty[k] = env_atomic_read(&a.cores[k]->runtime_meta->dirty_clines);
		ASSERT_GT(dirty[k], 0);
	}

	std::shared_ptr<cache_bdev::ram_disk> disk = a.cache_disk;
	if (crash) {
		/* The device as it is while the cache runs. */
		std::vector<uint8_t> image = a.cache_disk->raw(0, a.opts.device_size);
		cache_bdev::ram_options ro;
		ro.size = a.opts.device_size;
		disk = std::make_shared<cache_bdev::ram_disk>(ro);
		disk->write_raw(0, image.data(), image.size());
	}
	ASSERT_EQ(a.stop(), 0);

	attached_cache_options o = queued_options(name);
	o.cores = 0;
	o.attach = false;
	o.disk = disk;
	attached_cache b(o);
	ASSERT_EQ(b.load(), 0);
	ASSERT_EQ(b.cores.size(), (size_t)cores);
	for (int k = 0; k < cores; k++)
		EXPECT_EQ(env_atomic_read(&b.cores[k]->runtime_meta->dirty_clines), dirty[k]);
	expect_reads(b, m, true);

	write_on_threads(b, m, 300, 1 + writers * 300);
	expect_reads(b, m, true);
	ASSERT_TRUE(b.drain_dirty());
	for (int k = 0; k < cores; k++) {
		std::vector<uint8_t> raw = a.core_disk(k).raw(0, core_size);
		for (uint64_t s = 0; s < core_size / sector_size; s++)
			ASSERT_EQ(sector_generation(raw.data() + s * sector_size, s * sector_size),
			          (int64_t)m.acked[k][s])
			        << "core " << k << " sector " << s * sector_size;
	}
	ASSERT_EQ(b.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, LoadQueues, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
	                         return std::string(i.param ? "crash" : "clean_stop");
                         });

} // namespace
