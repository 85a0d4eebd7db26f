/* Cache devices crafted byte by byte: a saved device is read through its
 * on-disk layout (laid out here again from its own superblock), one of its
 * stored values is changed, and its checksums are sealed again, so that
 * only the contents can give it away. Each such device goes through a
 * clean load or a recovery: it is refused with an error and a message, or
 * the cache it brings up reads back only data that was written, keeps
 * working (host queries, writes, cleaning, stop) and loads again. Never a
 * crash or an over-read (this runs under AddressSanitizer in CI).
 * CRAFT_SEED replays a seed of the random rounds, CRAFT_ROUNDS sets their
 * count. */
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "attached_cache.h"
#include "engine_cache.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_core.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_io_class.h"
#include "zuq/zuq_stats.h"

namespace
{

using namespace test;

constexpr uint32_t page = 4096;
constexpr uint32_t line_bytes = 4096;
constexpr uint64_t core_size = 4ull << 20;
/* The first lines of each core that the writes touch. */
constexpr uint32_t span_lines = 64;
constexpr uint32_t no_core = 4096;

#if defined(__SANITIZE_ADDRESS__)
constexpr int default_rounds = 40;
#else
constexpr int default_rounds = 150;
#endif

/* Each device is a few caches and images of 40 MiB, which the race detector
 * multiplies into gigabytes per test: side by side they exhaust a machine.
 * The loads these tests make are raced elsewhere, on smaller devices. */
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "too large for the race detector"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

/* ---- the on-disk form ---- */

/* Superblock configuration, by byte offset. */
namespace sb
{
constexpr uint32_t clean_shutdown = 0, dirty_flushed = 1, curr_core_seq_no = 2, magic = 4,
                   flapping_idx = 12, cache_mode = 16, name = 20, cachelines = 52,
                   valid_parts_no = 56, line_size = 64, core_count = 72, bitmap = 80,
                   cleaner_disabled = 600, cleaning_type = 604, cleaning = 608,
                   promotion_type = 1632, promotion = 1636, checksum = 2148, crc_bytes = 2148;
} // namespace sb

enum segment_id {
	seg_sb_config,
	seg_sb_runtime,
	seg_reserved,
	seg_part_config,
	seg_part_runtime,
	seg_core_config,
	seg_core_runtime,
	seg_core_uuid,
	seg_cleaning,
	seg_lru,
	seg_collision,
	seg_list_info,
	seg_hash,
	seg_count
};

const char *const segment_names[seg_count] = {
        "sb config",   "sb runtime",   "reserved",  "part config", "part runtime",
        "core config", "core runtime", "core uuid", "cleaning",    "lru",
        "collision",   "list info",    "hash"};

struct segment {
	uint64_t first_page = 0;
	uint32_t pages = 0;   /* one copy */
	uint32_t rounded = 0; /* one copy on the device */
	uint32_t entry_size = 0;
	uint32_t entries = 0;
	uint32_t per_page = 0;
	bool flapping = false;
	bool present = false;
};

/* A saved device, its segments laid out from its own superblock. */
struct image {
	std::vector<uint8_t> bytes;
	/* Per-sector records of an atomic device, by device sector. */
	std::vector<uint64_t> meta;
	segment seg[seg_count];
	uint32_t lines = 0;
	uint64_t line_size = 0;
	bool cleaner_disabled = false;

	template <typename T> T get(uint64_t at) const
	{
		T v;
		memcpy(&v, bytes.data() + at, sizeof(T));
		return v;
	}
	template <typename T> void put(uint64_t at, T v)
	{
		memcpy(bytes.data() + at, &v, sizeof(T));
	}

	uint32_t flapping_idx() const { return get<uint32_t>(sb::flapping_idx); }

	/* Byte address of record i of a segment, in its current copy. */
	uint64_t at(int id, uint32_t i) const
	{
		return at_copy(id, i, seg[id].flapping ? flapping_idx() % 2 : 0);
	}

	uint64_t at_copy(int id, uint32_t i, uint64_t copy) const
	{
		const segment &s = seg[id];
		return (s.first_page + copy * s.rounded + i / s.per_page) * page +
		       (uint64_t)(i % s.per_page) * s.entry_size;
	}

	void layout()
	{
		struct fixed {
			uint32_t entry_size, entries, pages;
		};
		/* The fixed part: the same for every cache. */
		const fixed f[8] = {{4096, 1, 1},     {4096, 1, 1},      {4096, 32, 32},
		                    {1040, 34, 12},   {1552, 35, 18},    {128, 4096, 128},
		                    {288, 4096, 293}, {4096, 4096, 4096}};
		uint64_t p = 0;
		for (int id = 0; id < 8; id++) {
			segment &s = seg[id];
			s.entry_size = f[id].entry_size;
			s.entries = f[id].entries;
			s.per_page = page / s.entry_size;
			s.pages = f[id].pages;
			s.flapping = id == seg_part_config || id == seg_core_config ||
			             id == seg_core_uuid;
			s.rounded = (s.pages + 31) / 32 * 32;
			s.first_page = p;
			s.present = true;
			p += s.rounded * (s.flapping ? 2 : 1);
		}
		lines = get<uint32_t>(sb::cachelines);
		line_size = get<uint64_t>(sb::line_size);
		cleaner_disabled = get<uint8_t>(sb::cleaner_disabled);
		const uint32_t sizes[5] = {12, 9, (uint32_t)(10 + 2 * (line_size / 4096)), 9, 4};
		for (int id = seg_cleaning; id < seg_count; id++) {
			segment &s = seg[id];
			s = segment{};
			if (id == seg_cleaning && cleaner_disabled)
				continue;
			s.entry_size = sizes[id - seg_cleaning];
			s.entries = id == seg_hash ? (lines + 3) / 4 : lines;
			s.per_page = page / s.entry_size;
			s.pages = (s.entries + s.per_page - 1) / s.per_page;
			s.rounded = (s.pages + 31) / 32 * 32;
			s.first_page = p;
			s.present = true;
			p += s.rounded;
		}
	}

	uint64_t metadata_end() const
	{
		const segment &h = seg[seg_hash];
		return (h.first_page + h.rounded) * page;
	}

	/* What the engine's container checksums: the records packed as in
	 * memory, page after page, and the zero tail of the image. */
	uint32_t crc(int id) const
	{
		const segment &s = seg[id];
		uint64_t copy = s.flapping ? flapping_idx() % 2 : 0;
		const uint8_t *base = bytes.data() + (s.first_page + copy * s.rounded) * page;
		if (id == seg_sb_config)
			return env_crc32(0, bytes.data(), sb::crc_bytes);
		if (id == seg_core_uuid) {
			static const std::vector<uint8_t> zero(page);
			uint32_t c = 0;
			for (uint32_t pg = 0; pg < s.pages; pg++) {
				if (memcmp(base + (uint64_t)pg * page, zero.data(), page))
					c = env_crc32(c, base + (uint64_t)pg * page, page);
			}
			return c;
		}
		std::vector<uint8_t> mem((uint64_t)s.pages * page);
		for (uint32_t pg = 0; pg < s.pages; pg++)
			memcpy(mem.data() + (uint64_t)pg * s.per_page * s.entry_size,
			       base + (uint64_t)pg * page, (uint64_t)s.per_page * s.entry_size);
		return env_crc32(0, mem.data(), mem.size());
	}

	uint32_t stored_crc(int id) const { return get<uint32_t>(sb::checksum + 4 * id); }

	/* Every checksum again from the bytes as they are now. */
	void seal()
	{
		for (int id = seg_sb_runtime; id < seg_count; id++) {
			if (id != seg_reserved && seg[id].present)
				put<uint32_t>(sb::checksum + 4 * id, crc(id));
		}
		put<uint32_t>(sb::checksum, crc(seg_sb_config));
	}

	/* Per-line records. */
	uint16_t core_id(uint32_t l) const { return get<uint16_t>(at(seg_collision, l) + 8); }
	uint64_t core_line(uint32_t l) const { return get<uint64_t>(at(seg_collision, l)); }
};

/* ---- the devices to craft from ---- */

/* What each written sector may read back as: the generations written to
 * it (0: the core's own contents), the last one last. */
using model = std::map<uint64_t, std::vector<uint32_t>>;

struct base_kind {
	const char *name;
	zuq_cleaning_t cleaning;
	zuq_promotion_t promotion;
	bool disable_cleaner;
	/* Per-sector records beside the data, from which a recovery reads. */
	bool atomic = false;
};

const base_kind base_kinds[] = {
        {"alru", zuq_cleaning_alru, zuq_promotion_always, false},
        {"acp_nhit", zuq_cleaning_acp, zuq_promotion_nhit, false},
        {"nop_no_cleaner", zuq_cleaning_nop, zuq_promotion_always, true},
        {"atomic", zuq_cleaning_alru, zuq_promotion_always, false, true},
};

attached_cache_options options(const base_kind &k, bool load)
{
	attached_cache_options o;
	o.cache_mode = zuq_cache_mode_wb;
	o.cores = load ? 0 : 2;
	o.attach = !load;
	o.core_size = core_size;
	o.device_size = 40ull << 20;
	o.cleaner = true;
	o.disable_cleaner = k.disable_cleaner;
	o.atomic = k.atomic;
	o.name = std::string("crafted-") + k.name;
	return o;
}

/* One host I/O of an IO class, the pumps run until it ends. */
int class_io(attached_cache &c, int k, uint32_t dir, uint64_t addr, std::vector<uint8_t> &bytes,
             uint32_t io_class)
{
	host_buffer buf(c.ctx, (uint32_t)bytes.size());
	if (dir == ZUQ_WRITE)
		buf.fill(bytes.data(), (uint32_t)bytes.size());
	io_result r;
	zuq_io *io = zuq_volume_new_io(c.front(k), c.queue(), addr, (uint32_t)bytes.size(), dir,
	                               io_class, 0);
	if (!io)
		return INT_MIN;
	if (zuq_io_set_data(io, buf.data, 0)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load() && c.step()) {
	}
	zuq_io_put(io);
	if (!r.calls.load())
		return INT_MIN;
	if (dir == ZUQ_READ)
		bytes = buf.contents((uint32_t)bytes.size());
	return r.error.load();
}

int write_gen(attached_cache &c, model &m, int k, uint64_t addr, uint32_t len, uint32_t gen,
              uint32_t io_class = 0)
{
	std::vector<uint8_t> bytes(len);
	stamp_sectors(bytes.data(), addr + k * core_size, len, gen);
	int error = class_io(c, k, ZUQ_WRITE, addr, bytes, io_class);
	if (!error) {
		for (uint64_t s = addr; s < addr + len; s += sector_size)
			m[k * core_size + s].push_back(gen);
	}
	return error;
}

struct base {
	const base_kind *kind;
	std::unique_ptr<attached_cache> cache;
	model m;
	std::vector<uint8_t> stopped, crashed;
	/* The devices' per-sector records, on an atomic one. */
	std::vector<uint64_t> meta, stopped_meta;
	std::vector<std::vector<uint8_t>> cores;
};

int set_cleaning(attached_cache &a, zuq_cleaning_t policy)
{
	mngt_result r;
	a.lock();
	zuq_mngt_cache_cleaning_set_policy(
	        a.cache, policy,
	        [](void *priv, int error) { mngt_result::end(nullptr, priv, error); }, &r);
	a.wait(r);
	zuq_mngt_cache_unlock(a.cache);
	return r.error.load();
}

int configure_classes(attached_cache &a, bool with_class_one)
{
	zuq_mngt_io_classes_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++) {
		cfg.config[i].class_id = i;
		cfg.config[i].max_size = 100;
		cfg.config[i].cache_mode = zuq_cache_mode_none;
		cfg.config[i].prio = 255;
	}
	cfg.config[0].name = "unclassified";
	if (with_class_one) {
		cfg.config[1].name = "one";
		cfg.config[1].prio = 10;
	}
	a.lock();
	int error = zuq_mngt_cache_io_classes_configure(a.cache, &cfg);
	zuq_mngt_cache_unlock(a.cache);
	return error;
}

/* Whole lines in two generations and in two classes, and lines of which one
 * sector alone was written (mapped, partly valid), on two cores; then the
 * device as a crash leaves it, and as a clean stop does. */
void make_base(base &b, const base_kind &kind)
{
	b.kind = &kind;
	b.cache = std::make_unique<attached_cache>(options(kind, false));
	attached_cache &a = *b.cache;
	ASSERT_EQ(a.cores.size(), 2u);
	for (int k = 0; k < 2; k++) {
		std::vector<uint8_t> zero(core_size);
		stamp_sectors(zero.data(), k * core_size, core_size, 0);
		a.core_disk(k).write_raw(0, zero.data(), zero.size());
		for (uint64_t s = 0; s < span_lines * line_bytes; s += sector_size)
			b.m[k * core_size + s].push_back(0);
	}
	if (!kind.disable_cleaner && kind.cleaning != zuq_cleaning_alru) {
		ASSERT_EQ(set_cleaning(a, kind.cleaning), 0);
	}
	if (kind.promotion != zuq_promotion_always) {
		ASSERT_EQ(zuq_mngt_cache_promotion_set_policy(a.cache, kind.promotion), 0);
	}
	ASSERT_EQ(configure_classes(a, true), 0);

	for (int k = 0; k < 2; k++) {
		for (uint32_t l = 0; l < span_lines; l += 2)
			ASSERT_EQ(write_gen(a, b.m, k, l * line_bytes, line_bytes, 1, l % 4 == 0),
			          0);
		for (uint32_t l = 0; l < span_lines; l += 4)
			ASSERT_EQ(write_gen(a, b.m, k, l * line_bytes, line_bytes, 2, l % 8 == 0),
			          0);
		for (uint32_t l = 1; l < span_lines; l += 4)
			ASSERT_EQ(write_gen(a, b.m, k, l * line_bytes + 3 * sector_size,
			                    sector_size, 2),
			          0);
	}
	ASSERT_EQ(a.save_as_crashed(), 0);
	b.crashed = a.cache_disk->raw(0, a.cache_disk->size());
	if (kind.atomic)
		b.meta = a.cache_disk->sector_meta(0, a.cache_disk->size() / sector_size);
	ASSERT_EQ(a.stop(), 0);
	b.stopped = a.cache_disk->raw(0, a.cache_disk->size());
	if (kind.atomic)
		b.stopped_meta = a.cache_disk->sector_meta(0, a.cache_disk->size() / sector_size);
	for (int k = 0; k < 2; k++)
		b.cores.push_back(a.core_disk(k).raw(0, core_size));
}

/* Each made once in the process, when first asked for; NULL when it could
 * not be made (the failure is reported). */
base *base_of(size_t i)
{
	static std::unique_ptr<base> all[std::size(base_kinds)];
	if (i >= std::size(base_kinds))
		return nullptr;
	if (!all[i]) {
		auto b = std::make_unique<base>();
		make_base(*b, base_kinds[i]);
		if (::testing::Test::HasFatalFailure())
			return nullptr;
		all[i] = std::move(b);
	}
	return all[i].get();
}

image image_of(const std::vector<uint8_t> &bytes, const std::vector<uint64_t> &meta = {})
{
	image im;
	im.bytes = bytes;
	im.meta = meta;
	im.layout();
	return im;
}

/* ---- one crafted device through a load ---- */

struct outcome {
	bool loaded = false;
	int error = 0;
	/* Sectors that read back a generation older than the last written. */
	uint32_t older = 0;
	/* Sectors that read back data written at another address. */
	uint32_t moved = 0;
	std::vector<std::string> log;
};

bool logged_error(attached_cache &c)
{
	for (const auto &l : c.host.log.lines()) {
		if (l.level == log_err)
			return true;
	}
	return false;
}

/* Every written sector of each core reads back as one of its generations
 * (never misplaced or mixed bytes); what each read is noted in seen. */
/* Core lines (of core k) whose sectors a device claims valid without the
 * data being there to tell: whatever the cache holds there is served. */
using untrusted_lines = std::vector<std::pair<int, uint64_t>>;

/* The one sector a crafted record may move: it serves at `to` the data
 * written at `from`. */
struct sector_move {
	uint64_t to;
	uint64_t from;
};

void read_back(attached_cache &c, const model &m, std::map<uint64_t, uint32_t> &seen,
               uint32_t *older, uint32_t *moved = nullptr,
               const untrusted_lines *untrusted = nullptr, const sector_move *one = nullptr)
{
	for (int k = 0; k < 2; k++) {
		/* A stored core that did not open has its cached lines only. */
		if (k >= (int)c.cores.size() ||
		    zuq_core_get_state(c.cores[k]) != zuq_core_state_active)
			continue;
		std::vector<uint8_t> bytes(span_lines * line_bytes);
		ASSERT_EQ(class_io(c, k, ZUQ_READ, 0, bytes, 0), 0) << "core " << k;
		for (uint64_t s = 0; s < bytes.size(); s += sector_size) {
			uint64_t addr = k * core_size + s;
			int64_t g = sector_generation(bytes.data() + s, addr);
			const std::vector<uint32_t> &gens = m.at(addr);
			if (g < 0 && untrusted &&
			    std::find(untrusted->begin(), untrusted->end(),
			              std::make_pair(k, (uint64_t)(s / line_bytes))) !=
			            untrusted->end()) {
				(*moved)++;
				continue;
			}
			if (g < 0 && one && addr == one->to) {
				int64_t h = sector_generation(bytes.data() + s, one->from);
				auto was = m.find(one->from);
				ASSERT_TRUE(h == 0 ||
				            (h > 0 && was != m.end() &&
				             std::find(was->second.begin(), was->second.end(),
				                       (uint32_t)h) != was->second.end()))
				        << "core " << k << " byte " << s
				        << " reads neither its data nor that of " << one->from;
				(*moved)++;
				continue;
			}
			if (g < 0 && moved) {
				/* Whole, and written where it says it was. */
				uint64_t from;
				memcpy(&from, bytes.data() + s, sizeof(from));
				int64_t h = sector_generation(bytes.data() + s, from);
				auto it = m.find(from);
				ASSERT_TRUE(h == 0 ||
				            (h > 0 && it != m.end() &&
				             std::find(it->second.begin(), it->second.end(),
				                       (uint32_t)h) != it->second.end()))
				        << "core " << k << " byte " << s
				        << " reads bytes never written";
				(*moved)++;
				continue;
			}
			ASSERT_TRUE(g >= 0 &&
			            std::find(gens.begin(), gens.end(), (uint32_t)g) != gens.end())
			        << "core " << k << " byte " << s << " reads generation " << g
			        << ", never written there";
			if (older && (uint32_t)g != gens.back())
				(*older)++;
			seen[addr] = (uint32_t)g;
		}
	}
}

/* What a host may ask of a running cache, on every core and IO class. */
void query_all(attached_cache &c)
{
	zuq_cache_info info;
	EXPECT_EQ(zuq_cache_get_info(c.cache, &info), 0);
	for (zuq_core_t core : c.cores) {
		zuq_core_info ci;
		EXPECT_EQ(zuq_core_get_info(core, &ci), 0);
		zuq_stats_usage u;
		zuq_stats_requests r;
		zuq_stats_blocks bl;
		zuq_stats_errors e;
		EXPECT_EQ(zuq_stats_collect_core(core, &u, &r, &bl, &e), 0);
		for (zuq_part_id_t p = 0; p < ZUQ_CONFIG_MAX_IO_CLASSES; p++)
			zuq_stats_collect_part_core(core, p, &u, &r, &bl);
	}
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++) {
		zuq_io_class_info ic;
		if (zuq_cache_io_class_get_info(c.cache, i, &ic) == 0) {
			EXPECT_LT(strnlen(ic.name, sizeof(ic.name)), sizeof(ic.name));
		}
	}
}

/* A loaded crafted cache works on: new writes (some in class 1) over what
 * it served, the cleaner to the cores, a clean stop, and a load of what
 * the stop wrote, which reads back the same. */
void carry_on(attached_cache &b, const base &from, model m,
              const std::map<uint64_t, uint32_t> &seen)
{
	query_all(b);
	for (auto &[addr, gens] : m)
		gens = {seen.at(addr)};
	for (int k = 0; k < 2; k++) {
		for (uint32_t l = 0; l < span_lines; l += 3)
			ASSERT_EQ(write_gen(b, m, k, l * line_bytes, line_bytes, 3, l % 2), 0);
	}
	zuq_cleaning_t policy = zuq_cleaning_max;
	EXPECT_EQ(zuq_mngt_cache_cleaning_get_policy(b.cache, &policy), 0);
	/* A stored nop is sound, and cleans nothing: flushed instead. */
	if (policy == zuq_cleaning_nop) {
		mngt_result r;
		b.lock();
		zuq_mngt_cache_flush(b.cache, mngt_result::end, &r);
		b.wait(r);
		zuq_mngt_cache_unlock(b.cache);
		ASSERT_EQ(r.error.load(), 0) << "the flush failed";
	} else {
		ASSERT_TRUE(b.drain_dirty()) << "the cleaner left dirty lines";
	}
	for (int k = 0; k < 2; k++) {
		std::vector<uint8_t> core =
		        from.cache->core_disk(k).raw(0, span_lines * line_bytes);
		for (uint32_t l = 0; l < span_lines; l += 3)
			ASSERT_EQ(sector_generation(core.data() + l * line_bytes,
			                            k * core_size + l * line_bytes),
			          3)
			        << "core " << k << " line " << l << " not cleaned";
	}
	ASSERT_EQ(b.stop(), 0);

	attached_cache_options o = options(*from.kind, true);
	o.disk = b.cache_disk;
	attached_cache again(o);
	ASSERT_EQ(again.load(), 0) << "a device the engine itself wrote does not load";
	std::map<uint64_t, uint32_t> seen_again;
	for (auto &[addr, gens] : m)
		gens = {gens.back()};
	read_back(again, m, seen_again, nullptr);
}

bool active(attached_cache &c)
{
	for (zuq_core_t core : c.cores) {
		if (zuq_core_get_state(core) != zuq_core_state_active)
			return false;
	}
	return true;
}

/* Loads a crafted image and judges what came of it. */
outcome try_load(base &from, std::vector<uint8_t> bytes, const std::vector<uint64_t> &meta = {},
                 bool open_cores = true,
                 const std::function<void(attached_cache &)> &after = nullptr,
                 bool anywhere = false, const untrusted_lines *untrusted = nullptr,
                 const sector_move *one = nullptr)
{
	outcome out;
	cache_bdev::ram_options ro;
	ro.size = bytes.size();
	ro.atomic = from.kind->atomic;
	auto disk = std::make_shared<cache_bdev::ram_disk>(ro);
	disk->write_raw(0, bytes.data(), bytes.size());
	for (uint64_t sec = 0; sec < meta.size() && sec < bytes.size() / sector_size; sec++) {
		if (meta[sec])
			disk->set_sector_meta(sec, meta[sec]);
	}
	bytes = {};

	{
		attached_cache_options o = options(*from.kind, true);
		o.disk = disk;
		attached_cache b(o);
		out.error = b.load(open_cores);
		for (const auto &l : b.host.log.lines())
			out.log.push_back(l.text);
		if (out.error) {
			EXPECT_LT(out.error, 0);
			EXPECT_TRUE(logged_error(b))
			        << "refused with " << out.error << " but no message";
			EXPECT_FALSE(zuq_cache_is_running(b.cache));
			EXPECT_EQ(disk->opened(), 0u);
		} else {
			out.loaded = true;
			std::map<uint64_t, uint32_t> seen;
			/* An inactive core has only its cached lines to serve. */
			if (open_cores)
				read_back(b, from.m, seen, &out.older,
				          anywhere || untrusted || one ? &out.moved : nullptr,
				          untrusted, one);
			if (!::testing::Test::HasFailure()) {
				if (after)
					after(b);
				if (open_cores && b.cores.size() == 2 && active(b) && !out.moved &&
				    !::testing::Test::HasFailure())
					carry_on(b, from, from.m, seen);
			}
			/* Stopped with its cores inactive, it loads again with them
			 * open, and serves what it did. */
			if (!open_cores && !::testing::Test::HasFailure()) {
				EXPECT_EQ(b.stop(), 0);
				attached_cache_options again_o = options(*from.kind, true);
				again_o.disk = disk;
				attached_cache again(again_o);
				int error = again.load();
				/* A stored length no core volume has is found out now. */
				EXPECT_TRUE(error == 0 || error == -ZUQ_ERR_CORE_SIZE_MISMATCH)
				        << "a device the engine itself wrote does not load: "
				        << error;
				if (!error && again.cores.size() == 2 && active(again))
					read_back(again, from.m, seen, &out.older,
					          anywhere || untrusted || one ? &out.moved
					                                       : nullptr,
					          untrusted, one);
			}
		}
	}
	for (int k = 0; k < 2; k++)
		from.cache->core_disk(k).write_raw(0, from.cores[k].data(), core_size);
	return out;
}

/* The tool reads the engine's devices as the engine wrote them: its
 * layout and its checksums agree with every one stored. */
TEST(CraftedDevice, TheLayoutAndChecksumsAreThoseOfTheDevice)
{
	SKIP_UNDER_TSAN();
	for (size_t i = 0; i < std::size(base_kinds); i++) {
		base *b = base_of(i);
		ASSERT_TRUE(b);
		for (const std::vector<uint8_t> *bytes : {&b->stopped, &b->crashed}) {
			image im = image_of(*bytes);
			SCOPED_TRACE(b->kind->name);
			ASSERT_EQ(im.get<uint32_t>(sb::magic), 0x187E1CA6u);
			EXPECT_EQ(im.cleaner_disabled, b->kind->disable_cleaner);
			EXPECT_LE(im.metadata_end() + (uint64_t)im.lines * im.line_size,
			          bytes->size());
			EXPECT_GT(im.metadata_end() + (uint64_t)(im.lines + 1) * im.line_size,
			          bytes->size());
			for (int id = 0; id < seg_count; id++) {
				if (id != seg_reserved && im.seg[id].present) {
					EXPECT_EQ(im.crc(id), im.stored_crc(id))
					        << segment_names[id];
				}
			}
			uint32_t mapped = 0;
			for (uint32_t l = 0; l < im.lines; l++)
				mapped += im.core_id(l) < no_core;
			EXPECT_EQ(mapped, 2 * 48u) << "32 whole lines and 16 partial a core";
		}
	}
}

/* ---- devices crafted one by one ---- */

/* The lines a core id and its ids in the cache, read from the image. */
uint32_t first_mapped(const image &im, uint32_t from = 0)
{
	for (uint32_t l = from; l < im.lines; l++) {
		if (im.core_id(l) < no_core)
			return l;
	}
	return im.lines;
}

std::vector<uint32_t> core_ids(const image &im)
{
	std::vector<uint32_t> ids;
	for (uint32_t id = 0; id < no_core; id++) {
		if (im.get<uint8_t>(sb::bitmap + id / 8) & (1u << (id % 8)))
			ids.push_back(id);
	}
	return ids;
}

enum class expect { refused, loads, latest, either };

enum images { stopped = 1, crashed = 2, both = 3 };

struct crafted {
	const char *name;
	int base;
	/* Through a clean load, a recovery, or each. */
	int images;
	std::function<void(image &)> craft;
	expect result;
	/* A part of the message a refusal logs. */
	const char *message = nullptr;
	bool open_cores = true;
	/* Run on the loaded cache before it carries on. */
	std::function<void(attached_cache &)> after = nullptr;
};

uint64_t alru_param(uint32_t i)
{
	return sb::cleaning + 256 * zuq_cleaning_alru + 4 * i;
}
uint64_t acp_param(uint32_t i)
{
	return sb::cleaning + 256 * zuq_cleaning_acp + 4 * i;
}
uint64_t nhit_param(uint32_t i)
{
	return sb::promotion + 256 * zuq_promotion_nhit + 4 * i;
}

namespace part
{
constexpr uint32_t name = 0, min_size = 1024, max_size = 1028, flags = 1032, priority = 1034,
                   cache_mode = 1036;
}
namespace core
{
constexpr uint32_t name = 0, type = 32, valid = 33, seq_no = 34, cutoff_threshold = 36,
                   cutoff_policy = 40, cutoff_promo_count = 44, cutoff_on_threshold = 48,
                   length = 56;
}

/* The cache line that holds a core line, by the collision segment. */
uint32_t line_of(const image &im, uint32_t core_id, uint64_t core_line)
{
	for (uint32_t l = 0; l < im.lines; l++) {
		if (im.core_id(l) == core_id && im.core_line(l) == core_line)
			return l;
	}
	return im.lines;
}

/* Per-sector records of an atomic device. */
uint64_t sector_of(const image &im, uint32_t line, uint32_t pos)
{
	return im.metadata_end() / sector_size + (uint64_t)line * (im.line_size / sector_size) +
	       pos;
}

uint64_t sector_record(uint64_t core_line, uint64_t seq_no, bool valid, bool dirty)
{
	return (core_line & ((1ull << 46) - 1)) | (seq_no & 0xFFFF) << 46 | (uint64_t)valid << 62 |
	       (uint64_t)dirty << 63;
}

uint16_t seq_no_of(const image &im, uint32_t core_id)
{
	return im.get<uint16_t>(im.at(seg_core_config, core_id) + core::seq_no);
}

void fill(image &im, int id, uint8_t byte)
{
	const segment &s = im.seg[id];
	for (uint32_t i = 0; i < s.entries; i++)
		memset(im.bytes.data() + im.at(id, i), byte, s.entry_size);
}

void remove_class_one(attached_cache &c)
{
	ASSERT_EQ(configure_classes(c, false), 0);
}

/* The copy of the alternating segments the superblock does not name made
 * the current one; prepare shapes that copy first. */
void flip_to_other(image &im, const std::function<void(image &, uint64_t)> &prepare)
{
	uint64_t other = (im.flapping_idx() + 1) % 2;
	prepare(im, other);
	im.put<uint32_t>(sb::flapping_idx, (uint32_t)other);
}

void copy_current_to(image &im, uint64_t other)
{
	for (int id : {seg_part_config, seg_core_config, seg_core_uuid}) {
		const segment &s = im.seg[id];
		memcpy(&im.bytes[im.at_copy(id, 0, other)], &im.bytes[im.at(id, 0)],
		       (uint64_t)s.pages * page);
	}
}

/* The line count the engine fits on the same device with 8 KiB lines. */
uint32_t lines_with_8k()
{
	static uint32_t lines = [] {
		attached_cache_options o = options(base_kinds[0], false);
		o.cores = 0;
		o.name = "crafted-8k";
		o.line_size = zuq_cache_line_size_8;
		attached_cache a(o);
		image im = image_of(a.cache_disk->raw(0, page));
		return im.get<uint32_t>(sb::cachelines);
	}();
	return lines;
}

std::function<void(image &)> in_mode(zuq_cache_mode_t mode)
{
	return [mode](image &im) { im.put<int32_t>(sb::cache_mode, mode); };
}

const crafted devices[] = {
        /* What a load must refuse whichever way it reads the device. */
        {"line count one above the layout", 0, both,
         [](image &im) { im.put<uint32_t>(sb::cachelines, im.lines + 1); }, expect::refused,
         "Cache device size mismatch"},
        {"uuid size above 4092", 0, both,
         [](image &im) { im.put<uint32_t>(im.at(seg_core_uuid, core_ids(im)[1]), 4093); },
         expect::refused, "invalid uuid size"},
        {"core name without its NUL", 0, both,
         [](image &im) { memset(&im.bytes[im.at(seg_core_config, core_ids(im)[1])], 'c', 32); },
         expect::refused, "name is not terminated"},
        /* Superblock configuration. */
        {"bitmap bit of core 4096", 0, stopped,
         [](image &im) { im.put<uint8_t>(sb::bitmap + 512, 1); }, expect::refused,
         "Core bitmap names cores above"},
        {"cleaner disabled stored as 2", 0, stopped,
         [](image &im) { im.put<uint8_t>(sb::cleaner_disabled, 2); }, expect::refused},
        {"alru wake-up time above 3600", 0, stopped,
         [](image &im) { im.put<uint32_t>(alru_param(0), UINT32_MAX); }, expect::either},
        {"alru staleness time 0", 0, stopped, [](image &im) { im.put<uint32_t>(alru_param(1), 0); },
         expect::either},
        {"alru max buffers 0", 0, stopped, [](image &im) { im.put<uint32_t>(alru_param(2), 0); },
         expect::either},
        {"alru max buffers above 10000", 0, stopped,
         [](image &im) { im.put<uint32_t>(alru_param(2), UINT32_MAX); }, expect::either},
        {"alru activity threshold above 1000000", 0, stopped,
         [](image &im) { im.put<uint32_t>(alru_param(3), UINT32_MAX); }, expect::either},
        {"acp max buffers above 10000", 1, stopped,
         [](image &im) { im.put<uint32_t>(acp_param(1), 10001); }, expect::either},
        {"acp max buffers 0", 1, stopped, [](image &im) { im.put<uint32_t>(acp_param(1), 0); },
         expect::either},
        {"acp wake-up time above 10000", 1, stopped,
         [](image &im) { im.put<uint32_t>(acp_param(0), UINT32_MAX); }, expect::either},
        {"nhit insertion threshold 0", 1, stopped,
         [](image &im) { im.put<uint32_t>(nhit_param(0), 0); }, expect::either},
        {"nhit insertion threshold above 1000", 1, stopped,
         [](image &im) { im.put<uint32_t>(nhit_param(0), UINT32_MAX); }, expect::either},
        {"nhit trigger above 100", 1, stopped,
         [](image &im) { im.put<uint32_t>(nhit_param(1), UINT32_MAX); }, expect::either},
        {"class count below the valid classes", 0, both,
         [](image &im) { im.put<uint32_t>(sb::valid_parts_no, 0); }, expect::refused,
         "does not match the 2 valid classes"},
        {"class count above the valid classes", 0, both,
         [](image &im) { im.put<uint32_t>(sb::valid_parts_no, 33); }, expect::refused,
         "does not match the 2 valid classes"},
        {"sequence counter below the cores' numbers", 0, stopped,
         [](image &im) { im.put<uint16_t>(sb::curr_core_seq_no, 0); }, expect::either},
        /* IO-class configurations. */
        {"class name without its NUL", 0, stopped,
         [](image &im) { memset(&im.bytes[im.at(seg_part_config, 1)], 'a', 1024); }, expect::either,
         nullptr, true, remove_class_one},
        {"class name of bytes a name cannot hold", 0, stopped,
         [](image &im) { memset(&im.bytes[im.at(seg_part_config, 1)], 0x01, 1023); },
         expect::either},
        {"class max size above 100", 0, stopped,
         [](image &im) {
	         im.put<uint32_t>(im.at(seg_part_config, 1) + part::max_size, UINT32_MAX);
         },
         expect::either},
        {"class min size above its max", 0, stopped,
         [](image &im) {
	         im.put<uint32_t>(im.at(seg_part_config, 1) + part::min_size, 100);
	         im.put<uint32_t>(im.at(seg_part_config, 1) + part::max_size, 10);
         },
         expect::either},
        {"class priority below -1", 0, stopped,
         [](image &im) { im.put<int16_t>(im.at(seg_part_config, 1) + part::priority, INT16_MIN); },
         expect::either},
        {"class cache mode of no mode", 0, stopped,
         [](image &im) { im.put<int32_t>(im.at(seg_part_config, 1) + part::cache_mode, 1000); },
         expect::either},
        {"class list sentinel marked valid", 0, stopped,
         [](image &im) { im.bytes[im.at(seg_part_config, 33) + part::flags] |= 1; },
         expect::either},
        {"class holding lines marked invalid", 0, stopped,
         [](image &im) {
	         im.bytes[im.at(seg_part_config, 1) + part::flags] &= ~1;
	         im.put<uint32_t>(sb::valid_parts_no, 1);
         },
         expect::either},
        {"class flags all set", 0, stopped,
         [](image &im) {
	         im.bytes[im.at(seg_part_config, 2) + part::flags] = 0xFF;
	         im.put<uint32_t>(sb::valid_parts_no, 3);
         },
         expect::either},
        /* Core configurations. */
        {"core cutoff policy of no policy", 0, both,
         [](image &im) {
	         im.put<uint32_t>(im.at(seg_core_config, core_ids(im)[0]) + core::cutoff_policy, 3);
         },
         expect::refused, "invalid sequential cutoff policy"},
        {"core cutoff threshold 0 and count above 65535", 0, stopped,
         [](image &im) {
	         uint64_t at = im.at(seg_core_config, core_ids(im)[0]);
	         im.put<uint32_t>(at + core::cutoff_threshold, 0);
	         im.put<uint32_t>(at + core::cutoff_promo_count, UINT32_MAX);
         },
         expect::either},
        {"core valid byte all ones", 0, stopped,
         [](image &im) { im.bytes[im.at(seg_core_config, core_ids(im)[0]) + core::valid] = 0xFF; },
         expect::either},
        {"two cores of one name", 0, both,
         [](image &im) {
	         auto ids = core_ids(im);
	         memcpy(&im.bytes[im.at(seg_core_config, ids[1])],
	                &im.bytes[im.at(seg_core_config, ids[0])], 32);
         },
         expect::refused, "have one name"},
        {"two cores of one volume", 0, both,
         [](image &im) {
	         auto ids = core_ids(im);
	         memcpy(&im.bytes[im.at(seg_core_uuid, ids[1])],
	                &im.bytes[im.at(seg_core_uuid, ids[0])], 4096);
         },
         expect::refused, "name one volume"},
        {"inactive core of length 0", 1, stopped,
         [](image &im) {
	         im.put<uint64_t>(im.at(seg_core_config, core_ids(im)[0]) + core::length, 0);
         },
         expect::either, nullptr, false},
        {"inactive core of the largest length", 1, stopped,
         [](image &im) {
	         im.put<uint64_t>(im.at(seg_core_config, core_ids(im)[0]) + core::length,
	                          UINT64_MAX);
         },
         expect::either, nullptr, false},
        {"inactive core of a length past 16 EiB in lines", 0, stopped,
         [](image &im) {
	         im.put<uint64_t>(im.at(seg_core_config, core_ids(im)[0]) + core::length,
	                          UINT64_MAX - 4095);
         },
         expect::either, nullptr, false},
#if !defined(__SANITIZE_ADDRESS__)
        /* Its chunk array cannot be had; AddressSanitizer aborts on such a
         * request instead of failing it. */
        {"inactive acp core of a length of 2^44 chunks", 1, both,
         [](image &im) {
	         im.put<uint64_t>(im.at(seg_core_config, core_ids(im)[0]) + core::length,
	                          UINT64_MAX - 4095);
         },
         expect::refused, "Cannot load cache state", false},
#endif
        /* Runtime records a clean load takes as stored. */
        {"core class counters beside its lines", 0, stopped,
         [](image &im) {
	         uint64_t at = im.at(seg_core_runtime, core_ids(im)[0]);
	         im.put<int32_t>(at + 24 + 8 * 1, 0);
	         im.put<int32_t>(at + 24 + 8 * 1 + 4, -5);
         },
         expect::either},
        {"core dirty since the end of time", 0, stopped,
         [](image &im) {
	         uint64_t at = im.at(seg_core_runtime, core_ids(im)[0]);
	         im.put<uint64_t>(at + 16, UINT64_MAX);
	         im.put<int32_t>(at + 8, INT32_MIN);
         },
         expect::either},
        {"cleaner access time at its end", 0, stopped,
         [](image &im) { im.put<uint32_t>(im.at(seg_sb_runtime, 0), UINT32_MAX); }, expect::either},
        /* A stop cut short, and a superblock that does not fit its device. */
        {"flapping index naming a copy never written", 0, both,
         [](image &im) {
	         flip_to_other(im, [](image &im, uint64_t other) {
		         for (int id : {seg_part_config, seg_core_config, seg_core_uuid})
			         memset(&im.bytes[im.at_copy(id, 0, other)], 0,
			                (uint64_t)im.seg[id].pages * page);
	         });
         },
         expect::refused},
        {"flapping index naming a copy without one of the cores", 1, both,
         [](image &im) {
	         flip_to_other(im, [](image &im, uint64_t other) {
		         copy_current_to(im, other);
		         im.bytes[im.at_copy(seg_core_config, core_ids(im)[1], other) + core::valid] = 0;
	         });
         },
         expect::refused, "marked as valid in bitmap but not in core metadata"},
        {"flapping index naming a copy of the same records", 0, both,
         [](image &im) { flip_to_other(im, copy_current_to); }, expect::latest},
        {"line size 8 KiB over a 4 KiB layout", 0, both,
         [](image &im) { im.put<uint64_t>(sb::line_size, 8192); }, expect::refused,
         "Cache device size mismatch"},
        {"line size 8 KiB with the line count it fits", 0, both,
         [](image &im) {
	         im.put<uint64_t>(sb::line_size, 8192);
	         im.put<uint32_t>(sb::cachelines, lines_with_8k());
	         /* Sealed as an 8 KiB device's segments. */
	         im.layout();
         },
         expect::refused},
        {"device grown by a megabyte", 0, both,
         [](image &im) { im.bytes.resize(im.bytes.size() + (1 << 20)); }, expect::refused,
         "Cache device size mismatch"},
        /* Dirty lines stored by one mode, served by another. */
        {"dirty lines loaded in write-through", 0, both, in_mode(zuq_cache_mode_wt), expect::latest},
        {"dirty lines loaded in write-around", 0, both, in_mode(zuq_cache_mode_wa), expect::latest},
        {"dirty lines loaded in pass-through", 0, both, in_mode(zuq_cache_mode_pt), expect::latest},
        {"dirty lines loaded in write-invalidate", 1, both, in_mode(zuq_cache_mode_wi),
         expect::latest},
        {"dirty lines loaded in write-only", 1, both, in_mode(zuq_cache_mode_wo), expect::latest},
        /* Recovery takes only the collision segment; the rest is rebuilt. */
        {"recovery over garbage partition runtime", 0, crashed,
         [](image &im) { fill(im, seg_part_runtime, 0xA5); }, expect::latest},
        {"recovery over garbage core runtime", 1, crashed,
         [](image &im) { fill(im, seg_core_runtime, 0xFF); }, expect::latest},
        {"recovery over garbage lists and hash", 0, crashed,
         [](image &im) {
	         for (int id : {seg_cleaning, seg_lru, seg_list_info, seg_hash})
		         fill(im, id, 0x5A);
         },
         expect::latest},
        {"recovery over garbage lists of acp", 1, crashed,
         [](image &im) {
	         for (int id : {seg_cleaning, seg_lru, seg_list_info, seg_hash})
		         fill(im, id, 0xFF);
         },
         expect::latest},
        {"recovery with records in the collision page's slack", 0, crashed,
         [](image &im) {
	         const segment &s = im.seg[seg_collision];
	         uint64_t at = im.at(seg_collision, s.entries - 1) + s.entry_size;
	         uint64_t end = (s.first_page + s.pages) * page;
	         uint32_t l = first_mapped(im);
	         for (; at + s.entry_size <= end; at += s.entry_size)
		         memcpy(&im.bytes[at], &im.bytes[im.at(seg_collision, l)], s.entry_size);
         },
         expect::latest},
        {"recovery of a clean device", 0, stopped,
         [](image &im) { im.put<uint8_t>(sb::clean_shutdown, 0); }, expect::latest},
        {"recovery of a mapped line of a core not in the cache", 0, crashed,
         [](image &im) { im.put<uint16_t>(im.at(seg_collision, first_mapped(im)) + 8, 4095); },
         expect::refused, "Stale mapping"},
        {"recovery of a dirty line of no core", 0, crashed,
         [](image &im) { im.put<uint16_t>(im.at(seg_collision, first_mapped(im)) + 8, no_core); },
         expect::either},
        /* Per-sector records of an atomic device, read by its recovery. */
        {"atomic recovery of a stale clean sector before a dirty one", 3, crashed,
         [](image &im) {
	         uint32_t id = core_ids(im)[0];
	         uint32_t l = line_of(im, id, 1);
	         /* Sector 0 still names the line's last owner: core line 2. */
	         im.meta[sector_of(im, l, 0)] = sector_record(2, seq_no_of(im, id), true, false);
         },
         expect::either},
        {"atomic recovery of a stale dirty sector before a dirty one", 3, crashed,
         [](image &im) {
	         uint32_t id = core_ids(im)[0];
	         uint32_t l = line_of(im, id, 1);
	         im.meta[sector_of(im, l, 0)] = sector_record(2, seq_no_of(im, id), true, true);
         },
         expect::either},
        {"atomic recovery of a dirty sector of another core line", 3, crashed,
         [](image &im) {
	         uint32_t id = core_ids(im)[0];
	         uint32_t l = line_of(im, id, 0);
	         im.meta[sector_of(im, l, 5)] = sector_record(7, seq_no_of(im, id), true, true);
         },
         expect::either},
        /* The record and the data of an earlier use of the line: that
         * core line's data must not be served as this one's. */
        {"atomic recovery of a sector left by another core line", 3, crashed,
         [](image &im) {
	         uint32_t id = core_ids(im)[0];
	         uint32_t l = line_of(im, id, 1);
	         im.meta[sector_of(im, l, 5)] = sector_record(7, seq_no_of(im, id), true, true);
	         stamp_sectors(&im.bytes[im.metadata_end() + (uint64_t)l * im.line_size +
	                                 5 * sector_size],
	                       7 * line_bytes + 5 * sector_size, sector_size, 1);
         },
         expect::either},
        {"atomic recovery of a sector of another core", 3, crashed,
         [](image &im) {
	         auto ids = core_ids(im);
	         uint32_t l = line_of(im, ids[0], 0);
	         im.meta[sector_of(im, l, 5)] = sector_record(0, seq_no_of(im, ids[1]), true, true);
         },
         expect::either},
        {"atomic recovery of a sequence number no core has", 3, crashed,
         [](image &im) {
	         uint32_t l = line_of(im, core_ids(im)[0], 0);
	         im.meta[sector_of(im, l, 0)] = sector_record(0, 999, true, true);
         },
         expect::either},
        {"atomic recovery of a sector beyond the core", 3, crashed,
         [](image &im) {
	         uint32_t id = core_ids(im)[0];
	         uint32_t l = line_of(im, id, 0);
	         for (uint32_t pos = 0; pos < 8; pos++)
		         im.meta[sector_of(im, l, pos)] = sector_record(
		                 core_size / line_bytes, seq_no_of(im, id), true, true);
         },
         expect::refused, "Inconsistent mapping"},
        /* A line taken from core line 0 whose new owner's write had not
         * landed, and core line 0 written again onto another line: no host
         * flush covered either, so both may go and the core serve. */
        {"atomic recovery of a core line on two lines", 3, crashed,
         [](image &im) {
	         uint32_t l = line_of(im, core_ids(im)[0], 0), f = 0;
	         const uint32_t sectors = (uint32_t)(im.line_size / sector_size);
	         for (; f < im.lines; f++) {
		         bool used = im.core_id(f) < no_core;
		         for (uint32_t pos = 0; pos < sectors; pos++)
			         used |= im.meta[sector_of(im, f, pos)] >> 62 & 1;
		         if (!used)
			         break;
	         }
	         ASSERT_LT(f, im.lines);
	         for (uint32_t pos = 0; pos < sectors; pos++)
		         im.meta[sector_of(im, f, pos)] = im.meta[sector_of(im, l, pos)];
	         memcpy(&im.bytes[im.metadata_end() + f * im.line_size],
	                &im.bytes[im.metadata_end() + l * im.line_size], im.line_size);
         },
         expect::loads},
        {"two cores of one sequence number on an atomic device", 3, both,
         [](image &im) {
	         auto ids = core_ids(im);
	         im.put<uint16_t>(im.at(seg_core_config, ids[1]) + core::seq_no,
	                          seq_no_of(im, ids[0]));
         },
         expect::refused, "is invalid or taken"},
};

std::string case_name(const ::testing::TestParamInfo<const crafted *> &info)
{
	std::string n;
	for (const char *c = info.param->name; *c; c++)
		n += isalnum((unsigned char)*c) ? *c : '_';
	return n;
}

class CraftedDevice : public ::testing::TestWithParam<const crafted *>
{
};

TEST_P(CraftedDevice, IsRefusedOrServesOnlyWhatWasWritten)
{
	SKIP_UNDER_TSAN();
	const crafted &d = *GetParam();
	base *made = base_of(d.base);
	ASSERT_TRUE(made);
	base &b = *made;
	for (int which : {stopped, crashed}) {
		if (!(d.images & which))
			continue;
		SCOPED_TRACE(which == crashed ? "recovery" : "clean load");
		image im = which == crashed ? image_of(b.crashed, b.meta)
		                            : image_of(b.stopped, b.stopped_meta);
		d.craft(im);
		im.seal();
		outcome out = try_load(b, std::move(im.bytes), im.meta, d.open_cores, d.after);
		printf("%s (%s): %s (%d), %u sectors older than written last\n", d.name,
		       which == crashed ? "recovery" : "clean load",
		       out.loaded ? "loaded" : "refused", out.error, out.older);
		switch (d.result) {
		case expect::refused:
			EXPECT_FALSE(out.loaded);
			if (d.message && !out.loaded) {
				bool found = false;
				for (const auto &l : out.log)
					found |= l.find(d.message) != std::string::npos;
				EXPECT_TRUE(found) << "no message with: " << d.message;
			}
			break;
		case expect::loads:
			EXPECT_TRUE(out.loaded) << out.error;
			break;
		case expect::latest:
			EXPECT_TRUE(out.loaded) << out.error;
			EXPECT_EQ(out.older, 0u);
			break;
		case expect::either:
			break;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Crafted, CraftedDevice, ::testing::ValuesIn([] {
	                         std::vector<const crafted *> v;
	                         for (const crafted &d : devices)
		                         v.push_back(&d);
	                         return v;
                         }()),
                         case_name);

/* ---- random fields of random records ---- */

struct field {
	int segment;
	uint32_t offset, width;
};

/* Every stored field a device carries, by segment. */
const field fields[] = {
        {seg_sb_config, sb::clean_shutdown, 1},
        {seg_sb_config, sb::dirty_flushed, 1},
        {seg_sb_config, sb::curr_core_seq_no, 2},
        {seg_sb_config, sb::flapping_idx, 4},
        {seg_sb_config, sb::cache_mode, 4},
        {seg_sb_config, sb::name + 31, 1},
        {seg_sb_config, sb::cachelines, 4},
        {seg_sb_config, sb::valid_parts_no, 4},
        {seg_sb_config, sb::line_size, 8},
        {seg_sb_config, sb::core_count, 4},
        {seg_sb_config, sb::bitmap, 8},
        {seg_sb_config, sb::bitmap + 512, 8},
        {seg_sb_config, sb::cleaner_disabled, 1},
        {seg_sb_config, sb::cleaning_type, 4},
        {seg_sb_config, sb::cleaning + 256 * 1, 4},
        {seg_sb_config, sb::cleaning + 256 * 1 + 4, 4},
        {seg_sb_config, sb::cleaning + 256 * 1 + 8, 4},
        {seg_sb_config, sb::cleaning + 256 * 1 + 12, 4},
        {seg_sb_config, sb::cleaning + 256 * 2, 4},
        {seg_sb_config, sb::cleaning + 256 * 2 + 4, 4},
        {seg_sb_config, sb::promotion_type, 4},
        {seg_sb_config, sb::promotion + 256, 4},
        {seg_sb_config, sb::promotion + 256 + 4, 4},
        {seg_sb_runtime, 0, 4},
        {seg_part_config, part::name, 1},
        {seg_part_config, part::min_size, 4},
        {seg_part_config, part::max_size, 4},
        {seg_part_config, part::flags, 1},
        {seg_part_config, part::priority, 2},
        {seg_part_config, part::cache_mode, 4},
        {seg_part_runtime, 0, 4},    /* curr_size */
        {seg_part_runtime, 4, 4},    /* clean list 0: num_nodes */
        {seg_part_runtime, 8, 4},    /* head */
        {seg_part_runtime, 12, 4},   /* tail */
        {seg_part_runtime, 16, 4},   /* num_hot */
        {seg_part_runtime, 20, 4},   /* last_hot */
        {seg_part_runtime, 24, 1},   /* track_hot */
        {seg_part_runtime, 28, 4},   /* dirty list 0: num_nodes */
        {seg_part_runtime, 32, 4},   /* head */
        {seg_part_runtime, 36, 4},   /* tail */
        {seg_part_runtime, 1540, 4}, /* alru list: size */
        {seg_part_runtime, 1544, 4}, /* head */
        {seg_part_runtime, 1548, 4}, /* tail */
        {seg_core_config, core::name, 1},
        {seg_core_config, core::type, 1},
        {seg_core_config, core::valid, 1},
        {seg_core_config, core::seq_no, 2},
        {seg_core_config, core::cutoff_threshold, 4},
        {seg_core_config, core::cutoff_policy, 4},
        {seg_core_config, core::cutoff_promo_count, 4},
        {seg_core_config, core::cutoff_on_threshold, 4},
        {seg_core_config, core::length, 8},
        {seg_core_runtime, 0, 4},
        {seg_core_runtime, 4, 4},
        {seg_core_runtime, 8, 4},
        {seg_core_runtime, 16, 8},
        {seg_core_runtime, 24, 4},
        {seg_core_runtime, 28, 4},
        {seg_core_uuid, 0, 4},
        {seg_core_uuid, 4, 1},
        {seg_cleaning, 0, 4},
        {seg_cleaning, 4, 4},
        {seg_cleaning, 8, 4},
        {seg_lru, 0, 4},
        {seg_lru, 4, 4},
        {seg_lru, 8, 1},
        {seg_collision, 0, 8},
        {seg_collision, 8, 2},
        {seg_collision, 10, 1},
        {seg_collision, 11, 1},
        {seg_list_info, 0, 4},
        {seg_list_info, 4, 4},
        {seg_list_info, 8, 1},
        {seg_hash, 0, 4},
};

struct mutation {
	std::vector<uint8_t> bytes;
	std::vector<uint64_t> meta;
	std::string what;
	bool crashed;
	/* A recovery takes the collision segment unchecked: a mapping moved
	 * to another core line in range is a sound one, and serves its data
	 * there. */
	bool moves = false;
	untrusted_lines untrusted;
	/* A core's uuid crafted into the name of another volume that exists
	 * (another base's core) is that volume for the engine too: the
	 * round would serve, and clean onto, a disk that is not this
	 * device's core. */
	bool names_another_volume = false;
	bool moves_one = false;
	sector_move one;
};

bool names_another_volume(const image &im, const base &b)
{
	const std::vector<uint32_t> ids = core_ids(im);
	for (size_t k = 0; k < ids.size(); k++) {
		uint64_t at = im.at(seg_core_uuid, ids[k]);
		uint32_t size = im.get<uint32_t>(at);
		if (size > 4092)
			continue;
		const char *s = reinterpret_cast<const char *>(&im.bytes[at + 4]);
		std::string name(s, strnlen(s, size));
		/* Its own cores' names, swapped or shared, are the engine's to
		 * refuse. */
		if (name == b.cache->core_name(0) || name == b.cache->core_name(1))
			continue;
		if (cache_bdev::ram_disk_find(name))
			return true;
	}
	return false;
}

mutation mutate(const base &b, std::mt19937_64 &rng)
{
	mutation m;
	m.crashed = rng() % 3 == 0;
	image im = m.crashed ? image_of(b.crashed, b.meta) : image_of(b.stopped, b.stopped_meta);
	const std::vector<uint32_t> ids = core_ids(im);
	if (m.crashed && b.kind->atomic && rng() % 2) {
		uint32_t l = first_mapped(im, (uint32_t)(rng() % im.lines));
		if (l == im.lines)
			l = first_mapped(im);
		uint32_t pos = (uint32_t)(rng() % (im.line_size / sector_size));
		uint64_t &r = im.meta[sector_of(im, l, pos)];
		uint64_t old = r;
		const uint64_t lines_of_core = core_size / line_bytes;
		const uint64_t core_lines[] = {0,
		                               1,
		                               2,
		                               lines_of_core - 1,
		                               lines_of_core,
		                               (1ull << 46) - 1,
		                               (r & ((1ull << 46) - 1)) + 1};
		const uint64_t seqs[] = {0, seq_no_of(im, ids[0]), seq_no_of(im, ids[1]), 999,
		                         65535};
		uint64_t cl = r & ((1ull << 46) - 1), seq = (r >> 46) & 0xFFFF;
		bool valid = r >> 62 & 1, dirty = r >> 63;
		switch (rng() % 5) {
		case 0:
			cl = core_lines[rng() % std::size(core_lines)];
			break;
		case 1:
			seq = seqs[rng() % std::size(seqs)];
			break;
		case 2:
			valid = !valid;
			break;
		case 3:
			dirty = !dirty;
			break;
		default:
			cl = rng(), seq = rng(), valid = rng() % 2, dirty = rng() % 2;
			break;
		}
		r = sector_record(cl, seq, valid, dirty);
		/* A record naming another core line, or another core, is as
		 * sound as the real one: its sector, and only it, may serve
		 * there the data it holds. */
		auto core_of = [&](uint64_t s) {
			for (int k = 0; k < 2 && k < (int)ids.size(); k++) {
				if (s == seq_no_of(im, ids[k]))
					return k;
			}
			return -1;
		};
		const uint64_t old_cl = old & ((1ull << 46) - 1);
		const int from_k = core_of((old >> 46) & 0xFFFF), to_k = core_of(seq);
		if (valid && from_k >= 0 && to_k >= 0 && (from_k != to_k || cl != old_cl)) {
			m.moves_one = true;
			m.one = {to_k * core_size + cl * im.line_size + pos * sector_size,
			         from_k * core_size + old_cl * im.line_size + pos * sector_size};
		}
		m.what = std::string("crashed ") + b.kind->name + ", record of line " +
		         std::to_string(l) + " sector " + std::to_string(pos) + ": " +
		         std::to_string(old) + " -> " + std::to_string(r);
		m.bytes = std::move(im.bytes);
		m.meta = std::move(im.meta);
		return m;
	}
	m.what = std::string(m.crashed ? "crashed" : "stopped") + " " + b.kind->name;
	/* Now and then a few at once, to get past one check to the next. */
	int changes = rng() % 4 ? 1 : 2 + (int)(rng() % 3);
	for (int c = 0; c < changes; c++) {
		field f;
		do
			f = fields[rng() % std::size(fields)];
		while (!im.seg[f.segment].present);
		const segment &s = im.seg[f.segment];

		/* Records that hold something are where a change tells most. */
		uint32_t record = (uint32_t)(rng() % s.entries);
		if (f.segment == seg_core_config || f.segment == seg_core_runtime ||
		    f.segment == seg_core_uuid) {
			if (rng() % 4)
				record = ids[rng() % ids.size()];
		} else if (f.segment == seg_part_config || f.segment == seg_part_runtime) {
			if (rng() % 2)
				record = (uint32_t)(rng() % 3);
			else if (rng() % 2)
				record = s.entries - 1;
		} else if (f.segment >= seg_cleaning && rng() % 2) {
			uint32_t l = first_mapped(im, (uint32_t)(rng() % im.lines));
			if (l == im.lines)
				l = first_mapped(im);
			if (f.segment == seg_hash) {
				uint64_t k = s.entries / 32;
				auto p = (uint32_t)(im.core_id(l) * k);
				record = (uint32_t)((im.core_line(l) + p) % s.entries);
			} else {
				record = l;
			}
		}
		/* Lists of other indexes than 0 lie further in the record. */
		uint32_t offset = f.offset;
		if (f.segment == seg_part_runtime && f.offset >= 4 && f.offset < 1540)
			offset += 48 * (uint32_t)(rng() % 32);
		if (f.segment == seg_core_runtime && f.offset >= 24)
			offset += 8 * (uint32_t)(rng() % 33);
		if (f.segment == seg_core_uuid && f.offset == 4)
			offset += (uint32_t)(rng() % 64);
		uint64_t at =
		        f.segment == seg_sb_config ? offset : im.at(f.segment, record) + offset;

		const uint64_t n = im.lines;
		const uint64_t picks[] = {0,  1,    n - 1, n,    n + 1,      33,         34,
		                          35, 4095, 4096,  4097, UINT32_MAX, UINT64_MAX, rng()};
		uint64_t old = 0, v;
		memcpy(&old, &im.bytes[at], f.width);
		do {
			switch (rng() % 3) {
			case 0:
				v = picks[rng() % std::size(picks)];
				break;
			case 1:
				v = old + (rng() % 2 ? 1 : -1);
				break;
			default:
				v = old ^ (1ull << (rng() % (8 * f.width)));
				break;
			}
		} while (!memcmp(&v, &old, f.width));
		memcpy(&im.bytes[at], &v, f.width);
		m.moves |=
		        m.crashed && !b.kind->atomic && f.segment == seg_collision && f.offset < 10;
		/* A sector claimed valid that the cache never held. */
		if (f.segment == seg_collision && f.offset == 10) {
			auto id = std::find(ids.begin(), ids.end(), im.core_id(record));
			if (id != ids.end())
				m.untrusted.push_back(
				        {(int)(id - ids.begin()), im.core_line(record)});
		}
		m.what += std::string(", ") + segment_names[f.segment] + " record " +
		          std::to_string(record) + " byte " + std::to_string(offset) + ": " +
		          std::to_string(old) + " -> " +
		          std::to_string(v &
		                         (f.width == 8 ? UINT64_MAX : (1ull << (8 * f.width)) - 1));
	}
	m.names_another_volume = names_another_volume(im, b);
	im.seal();
	m.bytes = std::move(im.bytes);
	m.meta = std::move(im.meta);
	return m;
}

TEST(CraftedDevice, RandomFieldsOfRandomRecords)
{
	SKIP_UNDER_TSAN();
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "one thread pumps every queue: nothing for ThreadSanitizer to see";
#endif
	mallopt(M_MMAP_THRESHOLD, 256 << 20);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
	uint64_t seed = getenv("CRAFT_SEED") ? strtoull(getenv("CRAFT_SEED"), nullptr, 0)
	                                     : std::random_device{}();
	int rounds = getenv("CRAFT_ROUNDS") ? atoi(getenv("CRAFT_ROUNDS")) : default_rounds;
	if (getenv("CRAFT_SEED"))
		rounds = getenv("CRAFT_ROUNDS") ? rounds : 1;
	for (size_t k = 0; k < std::size(base_kinds); k++)
		ASSERT_TRUE(base_of(k));

	int loaded = 0, older = 0, others = 0;
	for (int i = 0; i < rounds; i++) {
		std::mt19937_64 rng(seed + i);
		base &b = *base_of(rng() % std::size(base_kinds));
		mutation m = mutate(b, rng);
		SCOPED_TRACE("CRAFT_SEED=" + std::to_string(seed + i) + ": " + m.what);
		bool open_cores = rng() % 8 != 0;
#if defined(__SANITIZE_ADDRESS__)
		/* An inactive core's stored length sizes ACP's chunk array: see
		 * the table. */
		open_cores |= b.kind->cleaning == zuq_cleaning_acp;
#endif
		SCOPED_TRACE(open_cores ? "cores opened" : "cores left closed");
		if (m.names_another_volume) {
			others++;
			continue;
		}
		outcome out = try_load(b, std::move(m.bytes), m.meta, open_cores, nullptr, m.moves,
		                       m.untrusted.empty() ? nullptr : &m.untrusted,
		                       m.moves_one ? &m.one : nullptr);
		loaded += out.loaded;
		older += out.older > 0;
		if (getenv("CRAFT_VERBOSE"))
			printf("CRAFT_SEED=%llu %s: %s (%d), %u older, %u moved\n",
			       (unsigned long long)(seed + i), m.what.c_str(),
			       out.loaded ? "loaded" : "refused", out.error, out.older, out.moved);
		if (HasFailure())
			return;
	}
	printf("seed %llu: %d rounds, %d loaded (%d serving older data), %d refused, %d naming "
	       "another volume\n",
	       (unsigned long long)seed, rounds, loaded, older, rounds - loaded - others, others);
}

} // namespace
