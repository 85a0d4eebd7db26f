/* The superblock: its golden on-disk image, validation in its order, the
 * probe of bare volumes, loads that fail at every point and leave memory as
 * it was, and the write order of the alternating copies. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "alloc_fault.h"
#include "metadata_env.h"

namespace metadata_test
{
namespace
{

// The unit of the on-disk layout: offsets the tests compute in pages are multiplied by it to get
// byte addresses, and the superblock itself is expected to be written as one block of this size.
constexpr uint64_t page = 4096;

/* An independent CRC-32 (IEEE, reflected, as gzip), bit by bit. */
uint32_t crc32_ref(const uint8_t *p, size_t n)
{
	// The register starts with all bits set and is inverted at the end, as the gzip variant
	// demands. The last line of golden_image holds this function to the published check value for
	// "123456789".
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		// Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
		// polynomial is mixed in just when the bit shifted out is 1, without a branch.
		for (int b = 0; b < 8; b++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

// Copies the bytes with memcpy, so off need not be aligned for T, and the value lands in host byte
// order. There is no bounds check: off plus sizeof(T) must lie inside img. Callers name T
// explicitly because it decides the width on disk.
template <typename T> void put(std::vector<uint8_t> &img, size_t off, T v)
{
	memcpy(img.data() + off, &v, sizeof(v));
}

/* A host volume of its own on the cache's disk, as the probe sees it. */
struct bare_volume {
	// The checks are EXPECT rather than ASSERT because a fatal assertion returns from the
	// function, which gtest does not support in a constructor. After a failure the object
	// therefore still exists and its destructor still runs.
	bare_volume(zuq_ctx_t ctx, cache_bdev::ram_disk *disk) : uuid("bare")
	{
		EXPECT_EQ(zuq_ctx_volume_create(ctx, &volume, &uuid.uuid,
		                                cache_bdev::ram_volume_type_id),
		          0);
		EXPECT_EQ(zuq_volume_open(volume, disk), 0);
	}
	// Undoes the constructor in reverse: the volume is closed while it still exists and then
	// destroyed. The uuid member outlives both calls, since members are destroyed after this body.
	~bare_volume()
	{
		zuq_volume_close(volume);
		zuq_volume_destroy(volume);
	}
	test::str_uuid uuid;
	zuq_volume_t volume = nullptr;
};

// Collects what the probe callback reports. INT_MIN is no result the tests expect, so a callback
// that did not run cannot pass for success, which is 0.
struct probe_result {
	int calls = 0;
	int error = INT_MIN;
	bool has_status = false;
	zuq_metadata_probe_status status = {};

	// priv is the probe_result given to the probe call. The status pointer may be null, and
	// has_status records that. The struct is copied because the tests read it after the callback
	// has returned. The parameter named error hides nothing here, as the fields are reached
	// through r.
	static void cmpl(void *priv, int error, zuq_metadata_probe_status *status)
	{
		auto *r = static_cast<probe_result *>(priv);
		r->calls++;
		r->error = error;
		r->has_status = status != nullptr;
		if (status)
			r->status = *status;
	}
};

// Opens the disk as a plain volume, probes it and closes it again on return. The callback writes
// into a local, so it has to run before zuq_metadata_probe returns; the check for exactly one call
// covers that as well as a doubled completion.
probe_result probe(zuq_ctx_t ctx, cache_bdev::ram_disk *disk)
{
	bare_volume v(ctx, disk);
	probe_result r;
	zuq_metadata_probe(ctx, v.volume, probe_result::cmpl, &r);
	EXPECT_EQ(r.calls, 1);
	return r;
}

/* A cache that saved itself once: the reference for loads. */
struct saved_cache {
	// Builds a configuration with recognisable values and one valid core, then flushes it, so the
	// disk and the memory of mc agree. Tests load from mc's disk into a second cache and compare
	// with mc's memory.
	explicit saved_cache(zuq_ctx_t ctx, meta_options o = {})
	{
		mc = std::make_unique<meta_cache>(ctx, o);
		EXPECT_EQ(mc->attach_new(), 0);
		zuq_cache_t cache = mc->cache;
		cache->conf_meta->cache_mode = zuq_cache_mode_wb;
		cache->conf_meta->core_count = 1;
		// Bit 3 of word 0 stands for core 3, and the next assignment marks the same core in its
		// own metadata. The two must agree: a load refuses a core that is valid in one place and
		// not in the other.
		cache->conf_meta->valid_core_bitmap[0] = 1u << 3;
		cache->core[3].conf_meta->valid = 1;
		cache->core[3].conf_meta->seq_no = 9;
		strcpy(cache->core[3].conf_meta->name, "core3");
		// A fixed seed makes the records the same in each run, so a failure can be repeated.
		std::mt19937 rng(1);
		/* Records only: the image's zero tail never reaches the device. */
		for (auto id : {metadata_segment_sb_runtime, metadata_segment_part_runtime,
		                metadata_segment_part_config}) {
			size_t bytes = mc->raw(id)->entries * mc->raw(id)->entry_size;
			// Up to 64 bytes change per segment; the offsets are random and may repeat.
			for (size_t i = 0; i < 64; i++)
				mc->mem(id)[rng() % bytes] = uint8_t(rng());
		}
		EXPECT_EQ(mc->flush_all(), 0);
	}
	// Owned through a pointer because the cache is built in the constructor body. Its disk is a
	// shared pointer, which the load tests hand to a second cache while this one still exists.
	std::unique_ptr<meta_cache> mc;
};

/* ---- the record on disk ---- */

TEST(superblock, golden_image)
{
	meta_host host;
	meta_options o;
	o.name = "golden";
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	struct zuq_superblock_config *sb = mc.cache->conf_meta;
	sb->dirty_flushed = 1;
	sb->cache_mode = zuq_cache_mode_wb;
	sb->valid_parts_no = 1;
	sb->cleaning_policy_type = zuq_cleaning_alru;
	// Row 1 of a table with 256-byte rows, so these bytes are expected at 608 + 256 = 864 in the
	// image below.
	memcpy(sb->cleaning[1], "\x01\x02\x03\x04", 4);
	// The last byte of row 1 lands at 1636 + 256 + 255 = 2147, directly before the checksums at
	// 2148. It pins both the row size and the end of the range the superblock checksum covers.
	sb->promotion[1][255] = 0xAB;
	ASSERT_EQ(mc.set_shutdown_status(zuq_metadata_clean_shutdown), 0);

	// The expected page is built from literal offsets instead of the struct, so a moved or resized
	// field shows up as a difference. Bytes not set here are expected to be zero on the disk.
	std::vector<uint8_t> img(page);
	img[0] = 1;
	img[1] = 1;
	put<uint32_t>(img, 4, 0x187E1CA6);
	put<uint32_t>(img, 8, 0x140300);
	put<uint32_t>(img, 12, 1); /* flapped once */
	put<int32_t>(img, 16, 1);
	memcpy(&img[20], "golden", 6);
	put<uint32_t>(img, 52, 7264);
	put<uint32_t>(img, 56, 1);
	put<uint64_t>(img, 64, 4096);
	put<uint32_t>(img, 604, 1);
	memcpy(&img[608 + 256], "\x01\x02\x03\x04", 4);
	img[1636 + 256 + 255] = 0xAB;
	// Checksums are an array of 32-bit values indexed by segment id, starting at 2148: slot 3 is
	// at 2160, slot 5 at 2168 and slot 7 at 2176.
	put<uint32_t>(img, 2148 + 3 * 4, 0x16d13407); /* 12 zero pages */
	put<uint32_t>(img, 2148 + 5 * 4, 0x75660aac); /* 128 zero pages */
	put<uint32_t>(img, 2148 + 7 * 4, 0);          /* no UUID page present */
	// The superblock's own checksum covers bytes 0 to 2147 and sits in slot 0, right behind them.
	// The other segments' checksums lie beyond that range, so storing them does not alter this
	// value.
	EXPECT_EQ(crc32_ref(img.data(), 2148), 0x28649285u);
	put<uint32_t>(img, 2148, 0x28649285);

	EXPECT_EQ(mc.disk->raw(0, page), img);
	// The library's CRC, started from 0, has to agree with the bitwise reference on the same
	// bytes.
	EXPECT_EQ(env_crc32(0, img.data(), 2148), 0x28649285u);
	EXPECT_EQ(crc32_ref((const uint8_t *)"123456789", 9), 0xCBF43926u);
}

/* ---- validation ---- */

struct validation_case {
	// One damaged superblock and the verdict expected for it. mutate is a plain function pointer,
	// which works because the lambdas in the table capture nothing.
	const char *what;
	void (*mutate)(zuq_superblock_config &);
	// When true, the checksum is recomputed after the mutation so that validation gets past it to
	// the field checks. When false, the checksum is stale, which shows that magic and version are
	// judged before it.
	bool fix_crc;
	int result;
	zuq_logger_lvl_t level;
	// Null means the superblock is accepted and nothing is logged; level is then not looked at.
	// Otherwise it is the full line, or the tail that follows invalid_fmt.
	const char *message;
};

// Put in front of the short messages. "checksum\n" becomes "Loading Super block config: invalid
// checksum\n".
const char *const invalid_fmt = "Loading Super block config: invalid ";

// Rows with two or more faults fix the order of the checks: the one reported is the one tested
// first. The rest step on a boundary, such as 33 partitions accepted and 34 refused, or 4096 cores
// accepted and 4097 refused.
const validation_case validation_cases[] = {
        {"magic before all",
         [](zuq_superblock_config &s) {
	         s.magic_number = 0;
	         s.metadata_version = 1;
	         s.clean_shutdown = 9;
         },
         false, -ZUQ_ERR_NO_METADATA, log_info, "Cannot detect pre-existing metadata\n"},
        {"version before crc",
         [](zuq_superblock_config &s) {
	         s.metadata_version = 0x130000;
	         // A second fault, and the stale checksum is a third. The expected result names the
	         // version, so it is tested before both.
	         s.flapping_idx = 7;
         },
         false, -ZUQ_ERR_METADATA_VER, log_err, "Metadata version mismatch!\n"},
        {"crc before fields", [](zuq_superblock_config &s) { s.clean_shutdown = 5; }, false,
         -ZUQ_ERR_CRC_MISMATCH, log_err, "checksum\n"},
        {"status 3",
         [](zuq_superblock_config &s) {
	         s.clean_shutdown = zuq_metadata_detached + 1;
	         // Also invalid, but the message must speak of the shutdown status, which places that
	         // check before the promotion policy.
	         s.promotion_policy_type = (zuq_promotion_t)2;
         },
         true, -ZUQ_ERR_INVAL, log_err, "shutdown status\n"},
        {"detached status",
         [](zuq_superblock_config &s) { s.clean_shutdown = zuq_metadata_detached; }, true, 0,
         log_err, nullptr},
        {"flush status", [](zuq_superblock_config &s) { s.dirty_flushed = 2; }, true,
         -ZUQ_ERR_INVAL, log_err, "flush status\n"},
        {"flapping index", [](zuq_superblock_config &s) { s.flapping_idx = 2; }, true,
         -ZUQ_ERR_INVAL, log_err, "flapping index\n"},
        {"mode -1", [](zuq_superblock_config &s) { s.cache_mode = zuq_cache_mode_none; }, true,
         -ZUQ_ERR_INVAL, log_err, "cache mode\n"},
        {"mode 6", [](zuq_superblock_config &s) { s.cache_mode = zuq_cache_mode_max; }, true,
         -ZUQ_ERR_INVAL, log_err, "cache mode\n"},
        {"unterminated name", [](zuq_superblock_config &s) { memset(s.name, 'n', 32); }, true,
         -ZUQ_ERR_INVAL, log_err, "name\n"},
        {"31-byte name",
         [](zuq_superblock_config &s) {
	         memset(s.name, 'n', 31);
	         // 31 characters and the terminator fill the 32-byte field exactly, the longest name
	         // that is accepted.
	         s.name[31] = 0;
         },
         true, 0, log_err, nullptr},
        {"34 partitions", [](zuq_superblock_config &s) { s.valid_parts_no = 34; }, true,
         -ZUQ_ERR_INVAL, log_err, "partition count\n"},
        {"33 partitions", [](zuq_superblock_config &s) { s.valid_parts_no = 33; }, true, 0, log_err,
         nullptr},
        {"line size", [](zuq_superblock_config &s) { s.line_size = 2048; }, true, -ZUQ_ERR_INVAL,
         log_err, "cache line size\n"},
        {"4097 cores", [](zuq_superblock_config &s) { s.core_count = 4097; }, true, -ZUQ_ERR_INVAL,
         log_err, "core count\n"},
        {"4096 cores", [](zuq_superblock_config &s) { s.core_count = 4096; }, true, 0, log_err,
         nullptr},
        {"cleaning 3", [](zuq_superblock_config &s) { s.cleaning_policy_type = (zuq_cleaning_t)3; },
         true, -ZUQ_ERR_INVAL, log_err, "cleaning policy\n"},
        {"cleaning negative",
         [](zuq_superblock_config &s) { memset(&s.cleaning_policy_type, 0xFF, 4); }, true,
         -ZUQ_ERR_INVAL, log_err, "cleaning policy\n"},
        {"disabled cleaner, alru",
         [](zuq_superblock_config &s) {
	         s.cleaner_disabled = true;
	         s.cleaning_policy_type = zuq_cleaning_alru;
         },
         true, -ZUQ_ERR_INVAL, log_err,
         "Loading Super block config: cleaner is disabled, but cleaning policy is not set to "
         "nop!\n"},
        {"disabled cleaner, nop",
         [](zuq_superblock_config &s) {
	         s.cleaner_disabled = true;
	         s.cleaning_policy_type = zuq_cleaning_nop;
         },
         true, 0, log_err, nullptr},
        /* Read as a bool, 2 is neither state: refused like any other field. */
        {"cleaner state 2",
         [](zuq_superblock_config &s) {
	         // Written as a raw byte because assigning 2 to a bool would store true, and the
	         // invalid state would never reach the validator.
	         memset(&s.cleaner_disabled, 2, 1);
	         // With nop the rule that a disabled cleaner needs the nop policy cannot be what
	         // refuses this row.
	         s.cleaning_policy_type = zuq_cleaning_nop;
         },
         true, -ZUQ_ERR_INVAL, log_err, "cleaner state\n"},
        {"promotion 2",
         [](zuq_superblock_config &s) { s.promotion_policy_type = (zuq_promotion_t)2; }, true,
         -ZUQ_ERR_INVAL, log_err, "promotion policy\n"},
        {"promotion negative",
         [](zuq_superblock_config &s) { memset(&s.promotion_policy_type, 0xFF, 4); }, true,
         -ZUQ_ERR_INVAL, log_err, "promotion policy\n"},
        {"unchecked fields",
         [](zuq_superblock_config &s) {
	         // Extreme values in fields that validation lets through. With a correct checksum the
	         // load of such a superblock is not refused at this stage.
	         s.curr_core_seq_no = 65535;
	         s.cachelines = 0xFFFFFFFF;
	         s.valid_core_bitmap[64] = ~0ull;
	         memset(s.cleaning, 0xEE, sizeof(s.cleaning));
         },
         true, 0, log_err, nullptr},
};

TEST(superblock, validation_order)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	ASSERT_EQ(mc.attach_new(), 0);
	ASSERT_EQ(mc.set_shutdown_status(zuq_metadata_clean_shutdown), 0);
	// A copy of a superblock that was just written, so its checksum is right. Each row mutates a
	// fresh copy of it, which keeps the faults of one row out of the next.
	const zuq_superblock_config valid = *mc.cache->conf_meta;

	for (const auto &c : validation_cases) {
		zuq_superblock_config s = valid;
		c.mutate(s);
		// The same 2148 bytes as in the golden image. The sum must be taken after the mutation, or
		// each field row would end in a checksum mismatch.
		if (c.fix_crc)
			s.checksum[0] = crc32_ref((const uint8_t *)&s, 2148);
		host.log.clear();
		EXPECT_EQ(zuq_metadata_validate_superblock(host.ctx, &s), c.result) << c.what;
		auto lines = host.log.lines();
		if (!c.message) {
			EXPECT_TRUE(lines.empty()) << c.what;
			continue;
		}
		// Exactly one line: validation stops at the first fault and does not report a second one.
		// The fatal check also guards the use of lines[0] below.
		ASSERT_EQ(lines.size(), 1u) << c.what;
		std::string want = c.message;
		// find returns 0 just when the text begins with the word, so messages that are already
		// complete stay as they are and the others get the prefix.
		if (want.find("Load") != 0 && want.find("Cannot") != 0 &&
		    want.find("Metadata") != 0)
			want = invalid_fmt + want;
		EXPECT_EQ(lines[0].text, want) << c.what;
		EXPECT_EQ(lines[0].level, c.level) << c.what;
	}
}

/* ---- probe ---- */

TEST(superblock, probe_of_empty_valid_corrupted_and_foreign_volumes)
{
	meta_host host;
	meta_options o;
	o.name = "probed";
	o.line_size = zuq_cache_line_size_16;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	cache_bdev::ram_disk *disk = mc.disk.get();

	// Attaching a new cache has not yet put a superblock on the disk, so the probe finds no magic
	// number and hands over no status.
	probe_result r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, -ZUQ_ERR_NO_METADATA);
	EXPECT_FALSE(r.has_status);

	mc.cache->conf_meta->cache_mode = zuq_cache_mode_wo;
	// Reported inverted: dirty_flushed of 0 has to come back as cache_dirty true.
	mc.cache->conf_meta->dirty_flushed = 0;
	ASSERT_EQ(mc.set_shutdown_status(zuq_metadata_clean_shutdown), 0);
	host.log.clear();
	r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, 0);
	ASSERT_TRUE(r.has_status);
	EXPECT_TRUE(r.status.clean_shutdown);
	EXPECT_TRUE(r.status.cache_dirty);
	EXPECT_EQ(r.status.cache_mode, zuq_cache_mode_wo);
	EXPECT_EQ(r.status.cache_line_size, zuq_cache_line_size_16);
	EXPECT_STREQ(r.status.cache_name, "probed");
	EXPECT_TRUE(host.log.lines().empty()) << "the probe logs nothing";

	/* A damaged checksum: the probe still reports; validation refuses. */
	uint8_t b = disk->raw(2148, 1)[0] ^ 0xFF;
	disk->write_raw(2148, &b, 1);
	r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, 0);
	EXPECT_STREQ(r.status.cache_name, "probed");

	/* Another metadata version: only the two status flags hold. */
	ASSERT_EQ(mc.set_shutdown_status(zuq_metadata_dirty_shutdown), 0);
	uint32_t version = 0x130000;
	disk->write_raw(8, &version, 4);
	r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, -ZUQ_ERR_METADATA_VER);
	ASSERT_TRUE(r.has_status);
	EXPECT_FALSE(r.status.clean_shutdown);
	EXPECT_TRUE(r.status.cache_dirty);

	/* Detached is a status of its own; an unknown flush status is not. */
	ASSERT_EQ(mc.set_shutdown_status(zuq_metadata_detached), 0);
	r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, 0);
	ASSERT_TRUE(r.has_status);
	// Detaching counts as a clean shutdown in the probe's boolean, although the stored value
	// differs from the clean one.
	EXPECT_TRUE(r.status.clean_shutdown);
	// Byte 0 is the shutdown status and byte 1 the flush status. The first stays valid at 1, so
	// the refusal comes from the 2.
	uint8_t two[2] = {1, 2};
	disk->write_raw(0, two, 2);
	r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, -ZUQ_ERR_INVAL);

	/* Foreign bytes. */
	std::vector<uint8_t> junk(page);
	std::mt19937 rng(3);
	for (auto &x : junk)
		x = uint8_t(rng());
	disk->write_raw(0, junk.data(), page);
	r = probe(host.ctx, disk);
	EXPECT_EQ(r.error, -ZUQ_ERR_NO_METADATA);
}

TEST(superblock, probe_terminates_a_full_length_name)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	ASSERT_EQ(mc.attach_new(), 0);
	// Fills the 32-byte field without a terminator. The write path does not refuse it, so the
	// probe meets it on the disk and must cut it to 31 characters to make room for the terminator.
	memset(mc.cache->conf_meta->name, 'x', 32);
	ASSERT_EQ(mc.set_shutdown_status(zuq_metadata_clean_shutdown), 0);

	probe_result r = probe(host.ctx, mc.disk.get());
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(std::string(r.status.cache_name), std::string(31, 'x'));
}

TEST(superblock, probe_reports_the_read_error)
{
	meta_host host;
	saved_cache s(host.ctx);
	// Armed after the cache has saved itself, so the first read counted is one made by the probe.
	s.mc->disk->fail_nth(cache_bdev::ram_op::read, 1, -EIO);
	probe_result r = probe(host.ctx, s.mc->disk.get());
	EXPECT_EQ(r.error, -EIO);
	EXPECT_FALSE(r.has_status);
}

struct props_result {
	int calls = 0;
	int error = INT_MIN;
	struct zuq_metadata_load_properties props = {};
	std::string name;

	static void cmpl(void *priv, int error, struct zuq_metadata_load_properties *p)
	{
		auto *r = static_cast<props_result *>(priv);
		r->calls++;
		r->error = error;
		if (p) {
			// The struct is copied, and the name separately into a string of its own, so the test
			// does not rely on p or what it refers to once the callback has returned.
			r->props = *p;
			r->name = p->cache_name;
		}
	}
};

TEST(superblock, load_properties)
{
	meta_host host;
	meta_options o;
	o.cleaner_disabled = true;
	saved_cache s(host.ctx, o);
	meta_options o2;
	// Both caches share one disk. The second has options of its own, so the mode and the disabled
	// cleaner checked below must come from what the first one wrote.
	o2.disk = s.mc->disk;
	meta_cache next(host.ctx, o2);
	// Opens the device without attaching the cache: reading the properties needs no more than an
	// open volume.
	next.open_device();

	props_result r;
	zuq_metadata_load_properties(&next.cache->device->volume, props_result::cmpl, &r);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.props.shutdown_status, zuq_metadata_clean_shutdown);
	EXPECT_EQ(r.props.cache_mode, zuq_cache_mode_wb);
	EXPECT_EQ(r.props.line_size, zuq_cache_line_size_4);
	EXPECT_TRUE(r.props.cleaner_disabled);
	EXPECT_EQ(r.name, "cache1");

	// Zeroes the magic number at byte 4, after which the properties must be refused like those of
	// an empty disk.
	uint32_t zero = 0;
	s.mc->disk->write_raw(4, &zero, 4);
	props_result r2;
	zuq_metadata_load_properties(&next.cache->device->volume, props_result::cmpl, &r2);
	EXPECT_EQ(r2.error, -ZUQ_ERR_NO_METADATA);
}

/* ---- loads that fail ---- */

struct fixed_images {
	// Indexed by segment id. A slot that snapshot does not fill stays empty on both sides of a
	// comparison and compares equal.
	std::vector<uint8_t> seg[metadata_segment_fixed_size_max];
};

// Copies whole images, the tail behind the records included, so a failed load that leaves
// something in the tail is noticed too.
fixed_images snapshot(const meta_cache &mc)
{
	fixed_images f;
	for (auto id :
	     {metadata_segment_sb_config, metadata_segment_sb_runtime, metadata_segment_part_config,
	      metadata_segment_part_runtime, metadata_segment_core_config})
		f.seg[id].assign(mc.mem(id), mc.mem(id) + mc.mem_size(id));
	return f;
}

// Gives the memory contents that match neither the disk nor a zeroed image. Without it, a load
// that failed halfway, or did nothing, could leave bytes that happen to look right.
void scribble(meta_cache &mc)
{
	std::mt19937 rng(11);
	/* Records only: the zero tail of an image is covered by its checksum
	 * but never loaded. */
	for (auto id :
	     {metadata_segment_sb_config, metadata_segment_sb_runtime, metadata_segment_part_config,
	      metadata_segment_part_runtime, metadata_segment_core_config}) {
		size_t bytes = mc.raw(id)->entries * mc.raw(id)->entry_size;
		for (int i = 0; i < 100; i++)
			mc.mem(id)[rng() % bytes] = uint8_t(rng());
	}
}

void expect_restored(const meta_cache &mc, const fixed_images &before)
{
	fixed_images now = snapshot(mc);
	// Compares with == inside EXPECT_TRUE so that a failure prints the segment number instead of
	// the full contents of both vectors.
	for (int id = 0; id < metadata_segment_fixed_size_max; id++)
		EXPECT_TRUE(now.seg[id] == before.seg[id]) << "segment " << id;
}

enum class load_kind { normal, recovery };

// gtest finds this through argument-dependent lookup when it prints the parameter, so it has to
// stay in the namespace of load_kind.
void PrintTo(load_kind k, std::ostream *os)
{
	*os << (k == load_kind::normal ? "normal" : "recovery");
}

class superblock_load : public ::testing::TestWithParam<load_kind>
{
      protected:
	// Runs the variant the test was instantiated with and returns its result, so each test body
	// below is written once for both.
	int load(meta_cache &mc)
	{
		return GetParam() == load_kind::normal ? mc.load_superblock()
		                                       : mc.load_superblock_recovery();
	}
};

/* Every read of the load fails in turn, then every allocation: each
 * failure leaves the fixed segments as they were and latches the error. */
TEST_P(superblock_load, every_failure_point_restores_memory)
{
	meta_host host;
	saved_cache s(host.ctx);
	int failures = 0;

	// Kind 0 makes the n-th read fail, kind 1 the n-th allocation.
	for (int kind = 0; kind < 2; kind++) {
		// There is no fixed number of failure points. n grows until the load succeeds, which means
		// it finished before reaching its n-th read or allocation; if a load makes 5 reads, n from
		// 1 to 5 fail and n = 6 ends the loop.
		for (long n = 1;; n++) {
			meta_options o;
			o.disk = s.mc->disk;
			// A new cache for each n, attached before the fault is armed, so that the count starts
			// with the load and no state of an earlier failure remains.
			meta_cache next(host.ctx, o);
			ASSERT_EQ(next.attach(), 0);
			// Set by hand so that the check below can see a failed load clear it.
			env_bit_set(zuq_cache_state_running, &next.cache->cache_state);
			scribble(next);
			fixed_images before = snapshot(next);
			host.log.clear();

			if (kind == 0)
				s.mc->disk->fail_nth(cache_bdev::ram_op::read, uint64_t(n), -EIO);
			else
				test::alloc_fault_arm(n);
			int result = load(next);
			// Disarmed before anything else happens: the checks allocate memory themselves and
			// would otherwise hit the armed fault.
			test::alloc_fault_disarm();
			s.mc->disk->clear_faults();
			if (result == 0)
				break;
			failures++;
			EXPECT_TRUE(result == -EIO || result == -ZUQ_ERR_NO_MEM)
			        << result << " kind " << kind << " n " << n;
			expect_restored(next, before);
			/* Only a load that got to run latches and logs. */
			if (host.count_lines("cache1: Metadata read FAILURE\n")) {
				EXPECT_EQ(next.cache->device->metadata_error, -1);
				EXPECT_FALSE(
				        zuq_cache_is_state(next.cache, zuq_cache_state_running));
			}
			// Stops the search if the load keeps failing however large n gets.
			ASSERT_LT(n, 10000);
		}
	}
	// If the faults did not fire, both loops would end at n = 1 without checking anything. This
	// makes such a run fail.
	EXPECT_GT(failures, 5);
}

struct tamper_case {
	const char *what;
	int result;
	const char *message;
};

TEST_P(superblock_load, refusals_restore_memory)
{
	meta_host host;
	const bool recovery = GetParam() == load_kind::recovery;
	enum { bad_magic, bad_crc_4, bad_crc_5, bitmap_only, config_only, count };

	for (int t = 0; t < count; t++) {
		// A fresh disk for each case, since the damage done below stays on it.
		saved_cache s(host.ctx);
		meta_cache &a = *s.mc;
		struct zuq_metadata_raw *r4 = a.raw(metadata_segment_part_runtime);
		struct zuq_metadata_raw *r5 = a.raw(metadata_segment_core_config);
		// The copy of the alternating segments that the superblock on the disk names, and so the
		// one a load reads. Damage to the other copy would go unnoticed.
		unsigned cur = a.cache->conf_meta->flapping_idx;
		uint8_t x = 0x5A;
		int want = -ZUQ_ERR_INVAL;
		const char *msg = nullptr;

		switch (t) {
		case bad_magic:
			a.disk->write_raw(4, &x, 1);
			want = -ZUQ_ERR_NO_METADATA;
			break;
		case bad_crc_4:
			if (recovery)
				continue; /* not loaded by the recovery variant */
			a.disk->write_raw(r4->ssd_pages_offset * page + 7, &x, 1);
			want = -ZUQ_ERR_CRC_MISMATCH;
			msg = "cache1: Loading Part runtime ERROR, invalid checksum\n";
			break;
		case bad_crc_5:
			// The core config takes 128 pages per copy, so copy 1 begins 128 pages after copy 0.
			// The byte is changed on the disk alone, and the stored checksum no longer fits.
			a.disk->write_raw((r5->ssd_pages_offset + cur * 128) * page + 200, &x, 1);
			want = -ZUQ_ERR_CRC_MISMATCH;
			msg = "cache1: Loading Core config ERROR, invalid checksum\n";
			break;
		case bitmap_only:
			// Bit 0 of word 1 is core 64, whose own metadata is not valid. The change is made in
			// memory and flushed, so the checksums are right and the load gets as far as comparing
			// bitmap and cores.
			a.cache->conf_meta->valid_core_bitmap[1] = 1;
			ASSERT_EQ(a.flush_superblock(), 0);
			msg = "Core is marked as valid in bitmap but not in core metadata!\n";
			break;
		case config_only:
			// The opposite mismatch: core 70 would be bit 6 of word 1 (70 = 64 + 6), and that bit
			// stays clear.
			a.cache->core[70].conf_meta->valid = 1;
			ASSERT_EQ(a.flush_superblock(), 0);
			msg = "Core is marked as valid in core metadata but not in bitmap!\n";
			break;
		}

		meta_options o;
		o.disk = a.disk;
		o.name = "cache1";
		meta_cache next(host.ctx, o);
		ASSERT_EQ(next.attach(), 0);
		scribble(next);
		fixed_images before = snapshot(next);
		host.log.clear();
		EXPECT_EQ(load(next), want) << t;
		expect_restored(next, before);
		if (msg) {
			EXPECT_EQ(host.count_lines(msg), 1) << t;
		}
		EXPECT_EQ(host.count_lines("cache1: Metadata read FAILURE\n"), 1) << t;
		EXPECT_EQ(next.cache->device->metadata_error, -1);
	}
}

TEST_P(superblock_load, success_brings_the_saved_configuration)
{
	meta_host host;
	saved_cache s(host.ctx);
	meta_options o;
	o.disk = s.mc->disk;
	meta_cache next(host.ctx, o);
	ASSERT_EQ(next.attach(), 0);
	// The memory differs from the disk before the load, so the equality below can only come from
	// the load itself.
	scribble(next);
	std::vector<uint8_t> runtime_before(next.mem(metadata_segment_sb_runtime),
	                                    next.mem(metadata_segment_sb_runtime) + page);

	ASSERT_EQ(load(next), 0);
	for (auto id : {metadata_segment_sb_config, metadata_segment_part_config,
	                metadata_segment_core_config})
		EXPECT_EQ(memcmp(next.mem(id), s.mc->mem(id), next.mem_size(id)), 0) << id;
	/* The recovery variant leaves both runtime segments alone. */
	for (auto id : {metadata_segment_sb_runtime, metadata_segment_part_runtime}) {
		// After a normal load the segments equal the saved ones. After a recovery load they must
		// still differ, because the scribbled bytes were left in place.
		bool same = memcmp(next.mem(id), s.mc->mem(id), next.mem_size(id)) == 0;
		EXPECT_EQ(same, GetParam() == load_kind::normal) << id;
	}
	EXPECT_EQ(next.cache->conf_meta->flapping_idx, s.mc->cache->conf_meta->flapping_idx);
	EXPECT_STREQ(next.cache->core[3].conf_meta->name, "core3");
	EXPECT_EQ(next.cache->device->metadata_error, 0);
}

// The lambda supplies the suffix of the test names, which gtest requires to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(kinds, superblock_load,
                         ::testing::Values(load_kind::normal, load_kind::recovery),
                         [](const auto &info) {
	                         return info.param == load_kind::normal ? "normal" : "recovery";
                         });

/* ---- superblock write ---- */

struct area {
	// A half-open range: end is the first page behind the area.
	uint64_t begin, end; /* pages */
};

area copy_area(const meta_cache &mc, enum zuq_metadata_segment_id id, unsigned copy)
{
	const struct zuq_metadata_raw *raw = mc.raw(id);
	// Copies are laid out in multiples of 32 pages. A segment of 12 pages gives (12 + 31) / 32 *
	// 32 = 32, so its copy 1 starts 32 pages after copy 0; 128 pages stay 128.
	uint64_t rounded = (raw->ssd_pages + 31) / 32 * 32;
	uint64_t first = raw->ssd_pages_offset + copy * rounded;
	return {first, first + rounded};
}

TEST(superblock, write_order_on_the_device)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	ASSERT_EQ(mc.attach_new(), 0);
	// A superblock write goes to the copy that is not in use; the index is read before the flush
	// because the flush flips it.
	unsigned next_copy = (mc.cache->conf_meta->flapping_idx + 1) % 2;
	mc.disk->set_logging(true);
	mc.disk->clear_log();
	ASSERT_EQ(mc.flush_superblock(), 0);

	auto log = mc.disk->log();
	const area copies[] = {copy_area(mc, metadata_segment_part_config, next_copy),
	                       copy_area(mc, metadata_segment_core_config, next_copy),
	                       copy_area(mc, metadata_segment_core_uuid, next_copy)};
	size_t i = 0;
	bool seen[3] = {};
	for (; i < log.size() && log[i].op == cache_bdev::ram_op::write; i++) {
		// Both are inclusive page numbers, hence the - 1: 8192 bytes at address 4096 cover pages 1
		// and 2, not 3.
		uint64_t first = log[i].addr / page, last = (log[i].addr + log[i].bytes - 1) / page;
		bool inside = false;
		for (int k = 0; k < 3; k++) {
			if (first >= copies[k].begin && last < copies[k].end) {
				inside = true;
				seen[k] = true;
			}
		}
		EXPECT_TRUE(inside) << "write at page " << first;
	}
	EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
	// i now stands at the first entry that is not a write. Exactly three entries must follow,
	// which also keeps the indexing below in range.
	ASSERT_EQ(log.size(), i + 3);
	// This flush makes the copies durable before page 0 names them. Were page 0 written first, a
	// power cut could leave a superblock that points to a copy not fully on the medium. The last
	// flush makes page 0 itself durable.
	EXPECT_EQ(log[i].op, cache_bdev::ram_op::flush);
	EXPECT_EQ(log[i + 1].op, cache_bdev::ram_op::write);
	EXPECT_EQ(log[i + 1].addr, 0u);
	EXPECT_EQ(log[i + 1].bytes, page);
	EXPECT_EQ(log[i + 2].op, cache_bdev::ram_op::flush);
	EXPECT_EQ(mc.cache->conf_meta->flapping_idx, next_copy);
}

/* A write that fails before its page 0 reached the device keeps (or puts
 * back) the index the device names; one whose last flush fails keeps the new
 * index, which page 0 on the device may name, and the next write flushes
 * before it writes a copy. */
TEST(superblock, failed_write_keeps_the_flapping_index)
{
	meta_host host;
	for (int point = 0; point < 4; point++) {
		meta_cache mc(host.ctx, meta_options{});
		ASSERT_EQ(mc.attach_new(), 0);
		// A complete write first, so that page 0 on the device names idx before a fault is set.
		ASSERT_EQ(mc.flush_superblock(), 0);
		const unsigned idx = mc.cache->conf_meta->flapping_idx;
		// The copy the failing write will aim at, which is the one idx does not name.
		area c5 = copy_area(mc, metadata_segment_core_config, (idx + 1) % 2);

		switch (point) {
		case 0: /* writing segment 5 */
			mc.disk->fail_range(cache_bdev::ram_op::write, c5.begin * page,
			                    c5.end * page);
			break;
		case 1: /* the first device flush */
			mc.disk->fail_nth(cache_bdev::ram_op::flush, 1);
			break;
		case 2: /* page 0, after the flip */
			mc.disk->fail_range(cache_bdev::ram_op::write, 0, page);
			break;
		case 3: /* the last flush */
			mc.disk->fail_nth(cache_bdev::ram_op::flush, 2);
			break;
		}
		// With idx 1, points 0 to 2 must leave 1 in memory, while point 3 leaves 0, as page 0 was
		// already written with the new index.
		const unsigned named = point == 3 ? (idx + 1) % 2 : idx;
		host.log.clear();
		EXPECT_NE(mc.flush_superblock(), 0) << point;
		EXPECT_EQ(mc.cache->conf_meta->flapping_idx, named) << point;
		EXPECT_EQ(mc.cache->device->metadata_error, -1);
		EXPECT_EQ(host.count_lines("cache1: Metadata Error\n"), 1);

		/* The next write goes to the copy memory does not name. */
		mc.disk->clear_faults();
		mc.disk->set_logging(true);
		mc.disk->clear_log();
		ASSERT_EQ(mc.flush_superblock(), 0);
		EXPECT_EQ(mc.cache->conf_meta->flapping_idx, (named + 1) % 2);
		auto log = mc.disk->log();
		ASSERT_FALSE(log.empty());
		// After point 3 the medium may still hold the old page 0, which names the very copy the
		// next write overwrites. Flushing first settles the new page 0; otherwise a power cut in
		// the middle of the copy could leave a superblock naming a half-written one.
		EXPECT_EQ(log[0].op == cache_bdev::ram_op::flush, point == 3) << point;
		mc.disk->set_logging(false);
	}
}

/* Two superblock writes, the first with its last flush failing, on a disk
 * with a volatile write cache: a power cut at any completion point leaves a
 * loadable superblock of the state before the first write, after it or
 * after the second. What a cut would leave changes only when a flush
 * completes, so the image is loaded (from a second disk) at the start and
 * after each flush, which covers every completion point between. */
TEST(superblock, power_cut_after_a_failed_last_flush_leaves_a_loadable_superblock)
{
	struct result {
		int calls = 0;
		int error = INT_MIN;
		static void end(void *priv, int error)
		{
			auto *r = static_cast<result *>(priv);
			r->calls++;
			r->error = error;
		}
	};
	meta_host host;
	meta_options o;
	o.volatile_cache = true;
	meta_cache mc(host.ctx, o);
	ASSERT_EQ(mc.attach_new(), 0);
	auto &disk = *mc.disk;
	// A reference into the live configuration, so each assignment below changes what the next
	// write stores. The values 10, 20 and 30 tell which of the three states a load brought back.
	uint32_t &max_size = mc.cache->user_parts[0].config->max_size;
	max_size = 10;
	ASSERT_EQ(mc.flush_all(), 0);
	const uint64_t metadata_bytes = uint64_t(mc.ctrl()->count_pages) * page;

	cache_bdev::ram_options plain;
	plain.size = disk.size();
	meta_options after_o = o;
	// A separate disk of the same size, so loading a cut image disturbs neither the writes in
	// progress nor the faults and log of the disk under test.
	after_o.disk = std::make_shared<cache_bdev::ram_disk>(plain);
	meta_cache after(host.ctx, after_o);
	ASSERT_EQ(after.attach(), 0);
	int points = 0;
	// Takes what would survive a power cut now, puts it on the second disk and loads it there.
	// want_at_least is the oldest state still acceptable at this moment.
	auto cut_and_load = [&](uint32_t want_at_least) {
		std::vector<uint8_t> kept = disk.durable_raw(0, metadata_bytes);
		after.disk->write_raw(0, kept.data(), kept.size());
		EXPECT_EQ(after.load_superblock(), 0)
		        << "power cut after " << points << " completions";
		uint32_t loaded = after.cache->user_parts[0].config->max_size;
		EXPECT_TRUE(loaded == 10 || loaded == 20 || loaded == 30) << loaded;
		EXPECT_GE(loaded, want_at_least) << "power cut after " << points;
		return loaded;
	};

	// From here on requests wait until complete_one is called, which lets the test look at the
	// disk between two completions.
	disk.set_deferred(true);
	disk.set_logging(true);
	// The first superblock write flushes once after the copies and once after page 0, so the
	// second flush is its last.
	disk.fail_nth(cache_bdev::ram_op::flush, 2);
	auto run = [&](result &r) {
		for (;;) {
			// Queued work may submit further requests, so the queue is drained before the next
			// completion. The loop ends when the queue is empty and the disk has nothing left to
			// complete.
			while (zuq_queue_pending_io(mc.cache->mngt_queue))
				zuq_queue_run_single(mc.cache->mngt_queue);
			// Emptied right before the completion, so that entry 0 is the operation just
			// completed.
			disk.clear_log();
			if (!disk.complete_one())
				break;
			points++;
			if (disk.log().at(0).op == cache_bdev::ram_op::flush)
				cut_and_load(10);
		}
		EXPECT_EQ(r.calls, 1);
	};

	cut_and_load(10);
	result first, second;
	max_size = 20;
	// Called directly with a callback of its own, because the completions are stepped by hand in
	// run.
	zuq_metadata_flush_superblock(mc.cache, result::end, &first);
	run(first);
	EXPECT_NE(first.error, 0);
	max_size = 30;
	zuq_metadata_flush_superblock(mc.cache, result::end, &second);
	run(second);
	EXPECT_EQ(second.error, 0);
	// The second write has succeeded, flush included, so neither of the older states is acceptable
	// any more.
	EXPECT_EQ(cut_and_load(30), 30u);
	RecordProperty("completion_points", points);
}

/* Device page p of a copy holds its records packed, then zeros. */
std::vector<uint8_t> device_image(const meta_cache &mc, enum zuq_metadata_segment_id id)
{
	const struct zuq_metadata_raw *raw = mc.raw(id);
	std::vector<uint8_t> img(raw->ssd_pages * page);
	// Records are packed without gaps in memory but do not cross a page on the device. If per_page
	// were 4032, page 1 would be taken from memory offset 4032 and placed at image offset 4096,
	// leaving 64 zero bytes at the end of page 0.
	size_t per_page = size_t(raw->entries_in_page) * raw->entry_size;
	for (uint64_t p = 0; p < raw->ssd_pages; p++)
		memcpy(&img[p * page], mc.mem(id) + p * per_page, per_page);
	return img;
}

TEST(superblock, two_writes_return_the_index_and_fill_both_copies)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	ASSERT_EQ(mc.attach_new(), 0);
	const unsigned idx = mc.cache->conf_meta->flapping_idx;
	mc.cache->user_parts[0].config->max_size = 100;
	// The last of the 4096 cores, so its record lies at the far end of the segment and a write
	// that stops short is noticed.
	mc.cache->core[4095].conf_meta->length = 12345;
	zuq_metadata_get_core_uuid(mc.cache, 17)->size = 3;

	// Nothing changes between the two writes, so one fills each copy with the same contents and
	// the index returns to its start, for example 0, 1, 0.
	ASSERT_EQ(mc.flush_superblock(), 0);
	ASSERT_EQ(mc.flush_superblock(), 0);
	EXPECT_EQ(mc.cache->conf_meta->flapping_idx, idx);

	for (auto id : {metadata_segment_part_config, metadata_segment_core_config}) {
		std::vector<uint8_t> want = device_image(mc, id);
		for (unsigned copy = 0; copy < 2; copy++) {
			area a = copy_area(mc, id, copy);
			EXPECT_EQ(mc.disk->raw(a.begin * page, want.size()), want)
			        << id << " " << copy;
		}
	}
	area u0 = copy_area(mc, metadata_segment_core_uuid, 0);
	area u1 = copy_area(mc, metadata_segment_core_uuid, 1);
	EXPECT_EQ(mc.disk->raw(u0.begin * page, (u0.end - u0.begin) * page),
	          mc.disk->raw(u1.begin * page, (u1.end - u1.begin) * page));
	// Each core's UUID has a page of its own, so core 17 is found 17 pages into the copy, with the
	// low byte of its size first.
	EXPECT_EQ(mc.disk->raw(u0.begin * page + 17 * page, 4)[0], 3);
}

TEST(superblock, zero_clears_the_area_not_memory)
{
	meta_host host;
	saved_cache s(host.ctx);
	meta_cache &mc = *s.mc;
	std::vector<uint8_t> mem(mc.mem(metadata_segment_sb_config),
	                         mc.mem(metadata_segment_sb_config) + page);
	// run provides the completion callback and its argument and returns the result the callback
	// got, so the asynchronous call can be checked like a plain one.
	ASSERT_EQ(mc.run([&](zuq_metadata_end_t c, void *p) {
		zuq_metadata_zero_superblock(mc.cache, c, p);
	}),
	          0);
	EXPECT_EQ(mc.disk->raw(0, 32 * page), std::vector<uint8_t>(32 * page));
	// The configuration in memory stays usable after zeroing; it is the disk that no longer passes
	// for a cache, as the probe confirms.
	EXPECT_EQ(memcmp(mem.data(), mc.mem(metadata_segment_sb_config), page), 0);
	EXPECT_EQ(probe(host.ctx, mc.disk.get()).error, -ZUQ_ERR_NO_METADATA);
}

TEST(superblock, accessors)
{
	meta_host host;
	meta_cache mc(host.ctx, meta_options{});
	struct zuq_metadata_segment *sb = mc.ctrl()->segment[metadata_segment_sb_config];

	// The superblock's segment refers to itself, so code that goes through the superblock pointer
	// works the same for it as for the other segments.
	EXPECT_EQ(sb->superblock, sb);
	EXPECT_EQ(mc.ctrl()->segment[metadata_segment_core_config]->superblock, sb);
	// The setter and getter work on the configuration in memory; the cache is not even attached
	// here.
	zuq_metadata_superblock_set_checksum(sb, metadata_segment_lru, 0xABCD);
	EXPECT_EQ(mc.cache->conf_meta->checksum[metadata_segment_lru], 0xABCDu);
	EXPECT_EQ(zuq_metadata_superblock_get_checksum(sb, metadata_segment_lru), 0xABCDu);
	EXPECT_EQ(zuq_metadata_superblock_get_flapping_idx(sb), 0u);
	// The next index is the other of 0 and 1, so it wraps from 1 back to 0.
	EXPECT_EQ(zuq_metadata_superblock_get_next_flapping_idx(sb), 1u);
	mc.cache->conf_meta->flapping_idx = 1;
	EXPECT_EQ(zuq_metadata_superblock_get_next_flapping_idx(sb), 0u);
	EXPECT_FALSE(zuq_metadata_superblock_get_clean_shutdown(sb));
	mc.cache->conf_meta->clean_shutdown = zuq_metadata_clean_shutdown;
	EXPECT_TRUE(zuq_metadata_superblock_get_clean_shutdown(sb));
}

} // namespace
} // namespace metadata_test
