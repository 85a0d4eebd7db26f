/* Layout, sizing and life of a cache's metadata: thirteen segments placed in
 * 4 KiB pages from byte 0 of the cache device, the fit of the number of
 * cache lines to the device, and the error latch. */
#include "metadata/metadata.h"

#include <algorithm>
#include <cstring>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_segment.h"
#include "engine/engine_common.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_parallelize.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_request.h"

// Indexed by segment id, so the order must follow the enum; the layout log reads it that way.
const char *const zuq_metadata_segment_names[metadata_segment_max] = {
        "Super block config", "Super block runtime", "Reserved",  "Part config", "Part runtime",
        "Core config",        "Core runtime",        "Core UUID", "Cleaning",    "LRU list",
        "Collision",          "List info",           "Hash",
};

namespace
{

constexpr uint64_t ZUQ_PAGE = 4096;

/* Bytes of one record of each segment; the collision record's depends on
 * the line size. These sizes are the on-disk format. */
constexpr int64_t element_size_fixed[metadata_segment_max] = {
        ZUQ_PAGE,
        ZUQ_PAGE,
        ZUQ_PAGE,
        sizeof(struct zuq_user_part_config),
        sizeof(struct zuq_part_runtime_meta),
        sizeof(struct zuq_core_meta_config),
        sizeof(struct zuq_core_meta_runtime),
        sizeof(struct zuq_metadata_uuid),
        ZUQ_CLEANING_POLICY_META_SIZE,
        sizeof(struct zuq_lru_meta),
        sizeof(struct zuq_metadata_map),
        sizeof(struct zuq_metadata_list_info),
        sizeof(zuq_cache_line_t),
};

// A changed size would move every later record on the device. The sizes also set how many records
// share a page: 4096 / 1040 gives 3 part configs, 4096 / 1552 gives 2 part runtimes, and 4096 / 9
// gives 455 LRU records with one byte left over.
static_assert(sizeof(struct zuq_user_part_config) == 1040);
static_assert(sizeof(struct zuq_part_runtime_meta) == 1552);
static_assert(sizeof(struct zuq_core_meta_config) == 128);
static_assert(sizeof(struct zuq_core_meta_runtime) == 288);
static_assert(sizeof(struct zuq_metadata_uuid) == 4096);
static_assert(sizeof(struct zuq_lru_meta) == 9);
static_assert(sizeof(zuq_cache_line_t) == 4);

/* The superblock records fit their one page. */
static_assert(sizeof(struct zuq_superblock_config) <= ZUQ_PAGE);
static_assert(sizeof(struct zuq_superblock_runtime) <= ZUQ_PAGE);

/* Records of the fixed segments. */
constexpr zuq_cache_line_t entries_fixed[metadata_segment_fixed_size_max] = {
        (sizeof(struct zuq_superblock_config) + ZUQ_PAGE - 1) / ZUQ_PAGE,
        (sizeof(struct zuq_superblock_runtime) + ZUQ_PAGE - 1) / ZUQ_PAGE,
        32,
        ZUQ_USER_IO_CLASS_MAX + 1,
        ZUQ_USER_IO_CLASS_MAX + 2,
        ZUQ_CORE_MAX,
        ZUQ_CORE_MAX,
        ZUQ_CORE_MAX,
};

// Hash entries of 4 bytes go 1024 to a page, so 1025 of them take (1025 + 1023) / 1024 = 2 pages.
// d must not be zero.
inline uint64_t _div_round_up(uint64_t n, uint64_t d)
{
	return (n + d - 1) / d;
}

/* Lays the per-line segments out for `lines` lines from the end of the fixed
 * part; returns the page after the last one. */
uint64_t _zuq_metadata_layout_variable(struct zuq_metadata_ctrl *ctrl, uint64_t fixed_pages,
                                       zuq_cache_line_t lines)
{
	// Each call overwrites the entries, offsets and page counts of the call before, so the
	// descriptors always describe the last line count tried. A disabled segment is passed over and
	// takes no pages.
	uint64_t pages = fixed_pages;

	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];

		if (raw->disabled)
			continue;
		raw->entries = zuq_metadata_get_entries((enum zuq_metadata_segment_id)i, lines);
		raw->ssd_pages_offset = pages;
		raw->ssd_pages = _div_round_up(raw->entries, raw->entries_in_page);
		pages += zuq_metadata_raw_size_on_ssd(raw);
	}
	return pages;
}

/* The fit's fallback warns once per process, whatever cache asks. */
env_atomic _exception_warned;

void _zuq_init_collision_entry(zuq_cache_t cache, zuq_cache_line_t line)
{
	// The number of lines serves as the null index, being one past the last real line: with 1000
	// lines, 0 to 999 are real and 1000 means no neighbour. The entry starts unlinked and owned by
	// no core.
	zuq_cache_line_t invalid = zuq_metadata_collision_table_entries(cache);

	zuq_metadata_set_collision_info(cache, line, invalid, invalid);
	zuq_metadata_set_core_info(cache, line, ZUQ_CORE_ID_INVALID, UINT64_MAX);
	metadata_init_status_bits(cache, line);
}

void _zuq_metadata_log_layout(zuq_cache_t cache, struct zuq_metadata_ctrl *ctrl)
{
	for (int i = 0; i < metadata_segment_max; i++) {
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];

		// Offsets and sizes are kept in 4 KiB pages, so times 4 gives kiB: page 5 is logged as 20
		// kiB. The two superblock records are logged with their real size in bytes instead of
		// their page.
		zuq_cache_log(cache, log_info, "%s offset : %llu kiB\n",
		              zuq_metadata_segment_names[i],
		              (unsigned long long)raw->ssd_pages_offset * 4);
		if (i == metadata_segment_sb_config) {
			zuq_cache_log(cache, log_info, "%s size : %lu B\n",
			              zuq_metadata_segment_names[i],
			              (unsigned long)sizeof(struct zuq_superblock_config));
		} else if (i == metadata_segment_sb_runtime) {
			zuq_cache_log(cache, log_info, "%s size : %lu B\n",
			              zuq_metadata_segment_names[i],
			              (unsigned long)sizeof(struct zuq_superblock_runtime));
		} else {
			zuq_cache_log(cache, log_info, "%s size : %llu kiB\n",
			              zuq_metadata_segment_names[i],
			              (unsigned long long)raw->ssd_pages * 4);
		}
	}
}

} // namespace

/* ---- the segment table ---- */

zuq_cache_line_t zuq_metadata_get_entries(enum zuq_metadata_segment_id type,
                                          zuq_cache_line_t cache_lines)
{
	ENV_BUG_ON(type >= metadata_segment_max);
	// The line count is ignored for fixed segments, which lets the fixed stage pass 0 before any
	// device is known.
	if (type < metadata_segment_fixed_size_max)
		return entries_fixed[type];

	ENV_BUG_ON(cache_lines == 0);
	// One bucket for every four lines, rounded up: 10 lines get (10 + 3) / 4 = 3 buckets.
	if (type == metadata_segment_hash)
		return (zuq_cache_line_t)(cache_lines + 3) / 4;
	return cache_lines;
}

int64_t zuq_metadata_get_element_size(enum zuq_metadata_segment_id type,
                                      zuq_cache_line_size_t line_size)
{
	int64_t size;

	ENV_BUG_ON(type >= metadata_segment_max);
	// Only the per-line segments insist on a line size; the fixed stage asks with
	// zuq_cache_line_size_none.
	ENV_BUG_ON(type >= metadata_segment_variable_size_start &&
	           line_size == zuq_cache_line_size_none);

	size = element_size_fixed[type];
	if (type == metadata_segment_collision)
		size += zuq_metadata_status_sizeof(line_size);

	// A record larger than a page would make entries_in_page zero, and the layout divides by it.
	ENV_BUG_ON(size > (int64_t)ZUQ_PAGE);
	return size;
}

// All three are segments of the fixed stage, so no per-line segment gets the flapping flag. Both
// stages copy the answer into the descriptor.
bool zuq_metadata_is_flapped(enum zuq_metadata_segment_id type)
{
	return type == metadata_segment_part_config || type == metadata_segment_core_config ||
	       type == metadata_segment_core_uuid;
}

/* ---- fixed stage ---- */

void zuq_metadata_config_init(zuq_cache_t cache, zuq_cache_line_size_t line_size)
{
	ENV_BUG_ON(!zuq_cache_line_size_is_valid(line_size));
	cache->metadata.line_size = line_size;
}

struct zuq_metadata_ctrl *zuq_metadata_ctrl_init(bool metadata_volatile)
{
	// Zeroed, so segments not yet set up are NULL and per-line descriptors are empty. The caller
	// owns the result; zuq_metadata_deinit_fixed_size frees it.
	struct zuq_metadata_ctrl *ctrl = (struct zuq_metadata_ctrl *)env_vzalloc(sizeof(*ctrl));
	uint64_t page = 0;

	if (!ctrl)
		return NULL;

	for (int i = 0; i < metadata_segment_fixed_size_max; i++) {
		auto id = (enum zuq_metadata_segment_id)i;
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];

		raw->metadata_segment = id;
		// Volatile wins over the other choices. Otherwise the core UUIDs, at a full page for each
		// possible core, are the one fixed segment of the dynamic type.
		if (metadata_volatile)
			raw->raw_type = metadata_raw_type_volatile;
		else if (id == metadata_segment_core_uuid)
			raw->raw_type = metadata_raw_type_dynamic;
		else
			raw->raw_type = metadata_raw_type_ram;
		raw->entry_size =
		        (uint32_t)zuq_metadata_get_element_size(id, zuq_cache_line_size_none);
		raw->entries_in_page = ZUQ_PAGE / raw->entry_size;
		raw->flapping = zuq_metadata_is_flapped(id);
		raw->entries = zuq_metadata_get_entries(id, 0);
		// Segments follow each other in enum order from page 0. The step is the size on the device
		// as zuq_metadata_raw_size_on_ssd reports it, taken after flapping and ssd_pages are set.
		raw->ssd_pages_offset = page;
		raw->ssd_pages = _div_round_up(raw->entries, raw->entries_in_page);
		page += zuq_metadata_raw_size_on_ssd(raw);
	}
	// For now the end of the fixed part; attaching a device replaces it with the end of the whole
	// layout.
	ctrl->count_pages = (zuq_cache_line_t)page;
	return ctrl;
}

int zuq_metadata_init_fixed_size(zuq_cache_t cache, zuq_cache_line_size_t line_size)
{
	struct zuq_metadata *metadata = &cache->metadata;
	struct zuq_metadata_ctrl *ctrl;
	int result;

	ENV_WARN_ON(metadata->priv);

	zuq_metadata_config_init(cache, line_size);

	ctrl = zuq_metadata_ctrl_init(metadata->is_volatile);
	if (!ctrl)
		return -ZUQ_ERR_NO_MEM;
	// Stored before any segment is set up, because the failure paths below reach the control
	// through the cache when they undo the work.
	metadata->priv = ctrl;

	// The superblock config comes first: every other segment, fixed or per-line, is handed it at
	// its own set-up.
	result = zuq_metadata_superblock_init(&ctrl->segment[metadata_segment_sb_config], cache,
	                                      &ctrl->raw_desc[metadata_segment_sb_config]);
	if (result) {
		zuq_metadata_deinit_fixed_size(cache);
		return result;
	}

	for (int i = metadata_segment_sb_runtime; i < metadata_segment_fixed_size_max; i++) {
		result = zuq_metadata_segment_init(&ctrl->segment[i], cache, &ctrl->raw_desc[i],
		                                   NULL, NULL,
		                                   ctrl->segment[metadata_segment_sb_config]);
		if (result) {
			zuq_metadata_deinit_fixed_size(cache);
			return result;
		}
	}

	cache->conf_meta = (struct zuq_superblock_config *)zuq_metadata_raw_get_mem(
	        &ctrl->raw_desc[metadata_segment_sb_config]);

	struct zuq_metadata_raw *part_config = &ctrl->raw_desc[metadata_segment_part_config];
	struct zuq_metadata_raw *part_runtime = &ctrl->raw_desc[metadata_segment_part_runtime];

	// The partitions get pointers straight into the segments' memory, so writing through them
	// changes the metadata itself, and they must not be used once the fixed stage is torn down.
	// The runtime segment has one record more than the config segment, and the free list below
	// takes its record from there too, without a config.
	for (uint32_t i = 0; i < ZUQ_USER_IO_CLASS_MAX + 1; i++) {
		auto *rt = (struct zuq_part_runtime_meta *)zuq_metadata_raw_wr_access(
		        cache, part_runtime, i);

		cache->user_parts[i].config =
		        (struct zuq_user_part_config *)zuq_metadata_raw_wr_access(cache,
		                                                                  part_config, i);
		cache->user_parts[i].clean_pol = (struct cleaning_policy *)rt->clean_pol;
		cache->user_parts[i].part.runtime = &rt->runtime;
	}
	cache->free.runtime = &((struct zuq_part_runtime_meta *)zuq_metadata_raw_wr_access(
	                                cache, part_runtime, PARTITION_FREELIST))
	                               ->runtime;

	struct zuq_metadata_raw *core_config = &ctrl->raw_desc[metadata_segment_core_config];
	struct zuq_metadata_raw *core_runtime = &ctrl->raw_desc[metadata_segment_core_runtime];

	// Every possible core gets its pointers here, whether or not one is added later. As with the
	// partitions, they live only as long as the fixed segments.
	for (uint32_t i = 0; i < ZUQ_CORE_MAX; i++) {
		cache->core[i].conf_meta =
		        (struct zuq_core_meta_config *)zuq_metadata_raw_wr_access(cache,
		                                                                  core_config, i);
		cache->core[i].runtime_meta =
		        (struct zuq_core_meta_runtime *)zuq_metadata_raw_wr_access(cache,
		                                                                   core_runtime, i);
	}

	return 0;
}

// Undoes a finished or a half-done fixed stage; after a failure, segments never reached are passed
// on as NULL. The superblock goes last since the others were built with it. Clearing priv is what
// tells zuq_metadata_deinit there is nothing left to do.
void zuq_metadata_deinit_fixed_size(zuq_cache_t cache)
{
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);

	for (int i = metadata_segment_sb_runtime; i < metadata_segment_fixed_size_max; i++) {
		zuq_metadata_segment_destroy(cache, ctrl->segment[i]);
		ctrl->segment[i] = NULL;
	}
	zuq_metadata_superblock_destroy(cache, ctrl->segment[metadata_segment_sb_config]);
	ctrl->segment[metadata_segment_sb_config] = NULL;

	env_vfree(ctrl);
	cache->metadata.priv = NULL;
}

// On failure of either step nothing stays set up: the fixed stage cleans up after itself, and a
// failed lock set-up takes the fixed stage down again.
int zuq_metadata_init(zuq_cache_t cache, zuq_cache_line_size_t line_size)
{
	int ret = zuq_metadata_init_fixed_size(cache, line_size);

	if (ret)
		return ret;

	ret = zuq_metadata_concurrency_init(&cache->metadata.lock);
	if (ret)
		zuq_metadata_deinit_fixed_size(cache);
	return ret;
}

void zuq_metadata_deinit(zuq_cache_t cache)
{
	/* Also reached when the start failed before or during the init, which
	 * then left nothing behind: nothing to undo. */
	if (!cache->metadata.priv)
		return;

	zuq_metadata_deinit_fixed_size(cache);
	zuq_metadata_concurrency_deinit(&cache->metadata.lock);
}

/* ---- variable stage ---- */

bool zuq_metadata_calculate_exception_hndl(zuq_cache_t cache, int64_t unused_lines,
                                           int64_t device_lines)
{
	// Decides whether a fit that will not settle is good enough. A negative correction never is;
	// otherwise at least 90 percent of the device's lines must remain. Of 1000 lines, 50 unused
	// gives 95 and is accepted, 150 gives 85 and is refused.
	if (env_atomic_cmpxchg(&_exception_warned, 0, 1) == 0)
		zuq_cache_log(cache, log_warn, "Metadata size calculation problem\n");

	if (unused_lines < 0)
		return false;
	return 100 * (device_lines - unused_lines) / device_lines >= 90;
}

int zuq_metadata_calculate_metadata_size(zuq_cache_t cache, struct zuq_metadata_ctrl *ctrl,
                                         zuq_cache_line_size_t line_size)
{
	// The line count and the metadata size depend on each other, so the fit repeats until they
	// agree. Say the device holds 1000 lines of 4 KiB. A layout for 1000 takes 60 pages, leaving
	// 940; one for 940 takes 57, leaving 943; one for 943 takes 57 again, the correction is 0, and
	// 943 lines stand.
	const int64_t D = ctrl->device_lines;
	const int64_t L = (int64_t)line_size;
	/* Where the fixed part ends; count_pages holds the whole last layout
	 * once a device has been attached, and a later attach starts afresh. */
	struct zuq_metadata_raw *last_fixed = &ctrl->raw_desc[metadata_segment_fixed_size_max - 1];
	const uint64_t fixed_pages =
	        last_fixed->ssd_pages_offset + zuq_metadata_raw_size_on_ssd(last_fixed);
	int64_t lines = D, lowest = D, rounds = 0, correction = 0;
	uint64_t pages;

	do {
		pages = _zuq_metadata_layout_variable(ctrl, fixed_pages, (zuq_cache_line_t)lines);

		// Past this many rounds, each further round first asks whether the last correction is
		// small enough to settle for; past twice as many, the fit fails.
		if (rounds >= ZUQ_METADATA_HASH_DIFF_MAX) {
			if (zuq_metadata_calculate_exception_hndl(cache, correction, D))
				break;
			if (rounds > 2 * ZUQ_METADATA_HASH_DIFF_MAX) {
				zuq_cache_log(cache, log_err, "Metadata size calculation ERROR\n");
				return -1;
			}
		}

		/* Less than one line of the device would be left for data; the
		 * per-line segments of a smaller count take no fewer pages. */
		if ((int64_t)pages * (int64_t)ZUQ_PAGE + L > D * L)
			return -1;

		// Rounded down to whole lines. With 100 lines of 8 KiB and 5 pages of metadata, 97.5 lines
		// are left and 97 count.
		int64_t fitting = (D * L - (int64_t)pages * (int64_t)ZUQ_PAGE) / L;

		correction = fitting - lines;
		if (correction > 0) {
			// The same smallest growth seen twice means the fit is swinging between two counts. If
			// 942 lines leave room for 943 but 943 only for 942, the second +1 stops the loop
			// before it is applied, so the smaller count stays, with the layout just made for it.
			if (correction < lowest)
				lowest = correction;
			else if (correction == lowest)
				break;
		}

		// This makes lines equal to fitting, which is at least 1 after the check above, so the
		// next layout never asks for the entries of zero lines.
		lines += correction;
		rounds++;
	} while (correction != 0);

	ctrl->count_pages = (zuq_cache_line_t)pages;
	ctrl->cachelines = (zuq_cache_line_t)lines;
	if ((int64_t)ctrl->cachelines > D)
		return -1;
	return 0;
}

int zuq_metadata_init_variable_size(zuq_cache_t cache, uint64_t device_size,
                                    zuq_cache_line_size_t line_size, bool cleaner_disabled,
                                    bool uncleared)
{
	struct zuq_metadata *metadata = &cache->metadata;
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);
	uint64_t device_lines;
	int result;

	ENV_WARN_ON(!ctrl);
	if (!ctrl)
		return -ZUQ_ERR_INVAL;

	device_lines = device_size / line_size;
	// Line numbers are 32 bits wide and the count itself doubles as the null index, so both must
	// fit. With 4 KiB lines the limit is just under 16 TiB.
	if (device_lines > 0xFFFFFFFEULL) {
		zuq_cache_log(cache, log_err,
		              "Device exceeds maximum suported size with this cache line size. "
		              "Try bigger cache line size.\n");
		return -ZUQ_ERR_INVAL_CACHE_DEV;
	}

	// Must be set before the fit, which reads it from the control.
	ctrl->device_lines = (uint32_t)device_lines;
	if (line_size != metadata->line_size)
		zuq_metadata_config_init(cache, line_size);

	ctrl->mapping_size =
	        zuq_metadata_status_sizeof(line_size) + sizeof(struct zuq_metadata_map);

	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		auto id = (enum zuq_metadata_segment_id)i;
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];

		raw->metadata_segment = id;
		// Volatile is tested first, so an atomic device makes a difference only to metadata that
		// is kept, and then only to the collision segment.
		if (metadata->is_volatile)
			raw->raw_type = metadata_raw_type_volatile;
		else if (id == metadata_segment_collision &&
		         zuq_volume_is_atomic(&cache->device->volume))
			raw->raw_type = metadata_raw_type_atomic;
		else
			raw->raw_type = metadata_raw_type_ram;

		// A disabled cleaning segment gets no record size, no pages and no container, and each
		// later loop of this function skips it.
		raw->disabled = id == metadata_segment_cleaning && cleaner_disabled;
		/* Only memory that a container holds in one piece. */
		raw->clear_pending = uncleared && !raw->disabled &&
		                     (raw->raw_type == metadata_raw_type_ram ||
		                      raw->raw_type == metadata_raw_type_atomic);
		if (raw->disabled)
			continue;
		raw->entry_size = (uint32_t)zuq_metadata_get_element_size(id, line_size);
		raw->entries_in_page = ZUQ_PAGE / raw->entry_size;
		raw->flapping = zuq_metadata_is_flapped(id);
	}

	if (zuq_metadata_calculate_metadata_size(cache, ctrl, line_size)) {
		zuq_cache_log(cache, log_err,
		              "Couldn't fit metadata structure on device. "
		              "Please try bigger cache device.\n");
		return -ZUQ_ERR_INVAL_CACHE_DEV;
	}

	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];
		bool collision = i == metadata_segment_collision;

		if (raw->disabled)
			continue;
		// Only the collision segment gets page hooks: its entries are also guarded by per-page
		// locks, which the hooks take and release.
		result = zuq_metadata_segment_init(
		        &ctrl->segment[i], cache, raw,
		        collision ? zuq_metadata_flush_lock_collision_page : NULL,
		        collision ? zuq_metadata_flush_unlock_collision_page : NULL,
		        ctrl->segment[metadata_segment_sb_config]);
		// Only the per-line stage is undone here; the fixed segments stay with the caller, which
		// can still tear them down with zuq_metadata_deinit.
		if (result) {
			zuq_metadata_deinit_variable_size(cache);
			return result;
		}
	}

	_zuq_metadata_log_layout(cache, ctrl);

	// The runtime superblock lies in the fixed stage's memory; the device record only points to
	// it. The counts below come from the finished fit and must be set before the locks, which are
	// sized by the number of buckets.
	cache->device->runtime_meta = (struct zuq_superblock_runtime *)zuq_metadata_raw_get_mem(
	        &ctrl->raw_desc[metadata_segment_sb_runtime]);
	cache->device->collision_table_entries = ctrl->cachelines;
	cache->device->hash_table_entries = (uint32_t)ctrl->raw_desc[metadata_segment_hash].entries;
	// The first byte after the metadata: 57 pages give 57 * 4096 = 233472.
	cache->device->metadata_offset = (uint64_t)ctrl->count_pages * ZUQ_PAGE;

	cache->conf_meta->cachelines = ctrl->cachelines;
	cache->conf_meta->line_size = line_size;
	cache->conf_meta->cleaner_disabled = cleaner_disabled;

	zuq_cache_log(cache, log_info, "Cache line size: %llu kiB\n",
	              (unsigned long long)line_size / 1024);
	zuq_cache_log(cache, log_info, "Metadata capacity: %llu MiB\n",
	              (unsigned long long)zuq_metadata_size_of(cache) / (1024 * 1024));

	result = zuq_metadata_concurrency_attached_init(
	        &metadata->lock, cache, cache->device->hash_table_entries,
	        (uint32_t)ctrl->raw_desc[metadata_segment_collision].ssd_pages, uncleared);
	if (result) {
		zuq_cache_log(cache, log_err,
		              "Failed to initialize attached metadata concurrency\n");
		zuq_metadata_deinit_variable_size(cache);
		return result;
	}

	return 0;
}

/* ---- clearing the containers, shared out ---- */

namespace
{

/* Pieces of the containers' memory and of the per-line locks, taken by the
 * runners one at a time. */
constexpr unsigned CLEAR_SHARDS = 64;

// One shard number picks both a piece of the containers and a part of the line locks, so the two
// counts must match or some locks would go without set-up.
static_assert(CLEAR_SHARDS == ZUQ_CONCURRENCY_PARTS);

// Shared by all runners and freed by the last to leave. next_shard hands out the pieces and may
// run past the end, runners counts who still has to leave, and error keeps the first failure.
struct zuq_metadata_clear_job {
	zuq_cache_t cache;
	zuq_metadata_end_t cmpl;
	void *priv;
	uint64_t total; /* bytes of every container left uncleared */
	env_atomic next_shard;
	env_atomic runners;
	env_atomic error;
};

// The containers are visited in segment order, as one string of bytes. Every runner must see the
// same set, or their offsets would disagree, so clear_pending may be dropped only once all pieces
// are done.
template <typename Fn> void _for_each_uncleared(zuq_cache_t cache, Fn fn)
{
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);

	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		struct zuq_metadata_raw *raw = &ctrl->raw_desc[i];

		if (raw->clear_pending && raw->mem_pool)
			fn(raw);
	}
}

/* Bytes [first, last) of the uncleared containers, end to end. */
void _clear_range(zuq_cache_t cache, uint64_t first, uint64_t last)
{
	uint64_t at = 0;

	_for_each_uncleared(cache, [&](struct zuq_metadata_raw *raw) {
		// The overlap of the wanted range with this container. With containers of 100 and 50
		// bytes, the range 90 to 120 clears the last 10 bytes of the first and the first 20 of the
		// second.
		uint64_t a = std::max(first, at), b = std::min(last, at + raw->mem_pool_limit);

		if (a < b)
			memset((uint8_t *)raw->mem_pool + (a - at), 0, b - a);
		at += raw->mem_pool_limit;
	});
}

/* Piece shard: its share of the containers' bytes and of the bucket and
 * line locks. 0 or the locks' set-up failure. */
int _clear_shard(zuq_cache_t cache, uint64_t total, unsigned shard)
{
	// Each piece ends where the next begins, so rounding leaves no gap or overlap. Of 1000 bytes,
	// piece 0 is 0 to 15, piece 1 is 15 to 31 and piece 63 is 984 to 1000.
	_clear_range(cache, total * shard / CLEAR_SHARDS, total * (shard + 1) / CLEAR_SHARDS);
	zuq_concurrency_init_part(cache, shard);
	return zuq_metadata_concurrency_attached_init_part(&cache->metadata.lock, shard,
	                                                   CLEAR_SHARDS);
}

void _clear_take(struct zuq_metadata_clear_job *job)
{
	int shard;

	// The atomic step gives each number to one runner only, so faster runners simply take more
	// pieces. After a failure the rest are still done and the first error is kept.
	while ((shard = env_atomic_inc_return(&job->next_shard) - 1) < (int)CLEAR_SHARDS) {
		int error = _clear_shard(job->cache, job->total, (unsigned)shard);

		if (error)
			env_atomic_cmpxchg(&job->error, 0, error);
	}
}

// Runs once, after every piece is finished. The locks' closing step is taken even after an error,
// but its result counts only when no piece failed. The callback comes last, when the set-up is
// closed.
void _clear_end(zuq_cache_t cache, int error, zuq_metadata_end_t cmpl, void *priv)
{
	int locks = zuq_concurrency_init_end(cache);

	_for_each_uncleared(cache,
	                    [](struct zuq_metadata_raw *raw) { raw->clear_pending = false; });
	zuq_metadata_concurrency_attached_init_end(&cache->metadata.lock);
	cmpl(priv, error ? error : locks);
}

void _clear_left(struct zuq_metadata_clear_job *job)
{
	zuq_cache_t cache = job->cache;
	zuq_metadata_end_t cmpl = job->cmpl;
	void *priv = job->priv;
	int error;

	// Only the last runner goes on. What the callback needs is copied out first, since the job is
	// freed before it is called.
	if (!env_atomic_dec_and_test(&job->runners))
		return;
	error = env_atomic_read(&job->error);
	env_vfree(job);
	_clear_end(cache, error, cmpl, priv);
}

// The shard number does not matter: whichever queue runs this draws from the common counter until
// it is empty. Failures go to job->error, which is why this returns 0 and the finish ignores its
// own error argument.
int _clear_handle(zuq_parallelize_t parallelize, void *priv, unsigned shard, unsigned shards)
{
	(void)parallelize;
	(void)shard;
	(void)shards;
	_clear_take((struct zuq_metadata_clear_job *)priv);
	return 0;
}

void _clear_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	(void)error;
	zuq_parallelize_destroy(parallelize);
	_clear_left((struct zuq_metadata_clear_job *)priv);
}

int _clear_mngt_handle(struct zuq_request *req)
{
	auto *job = (struct zuq_metadata_clear_job *)req->priv;

	_clear_take(job);
	// The request is let go before leaving, because the last to leave runs the caller's callback.
	zuq_req_put(req);
	_clear_left(job);
	return 0;
}

constexpr struct zuq_io_if _clear_mngt_io_if = {
        .read = _clear_mngt_handle,
        .write = _clear_mngt_handle,
        .name = NULL,
};

} // namespace

/* Fresh memory is cleared by the kernel as it is first touched, a page
 * fault at a time: the touches are shared out so that the faults are. */
void zuq_metadata_clear_variable_size(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	struct zuq_metadata_clear_job *job;
	zuq_parallelize_t parallelize;
	struct zuq_request *req;
	uint64_t total = 0;

	_for_each_uncleared(cache,
	                    [&](struct zuq_metadata_raw *raw) { total += raw->mem_pool_limit; });
	job = (struct zuq_metadata_clear_job *)env_vzalloc(sizeof(*job));
	// Without memory for a job or a parallel run, the caller clears all pieces itself, and the
	// callback runs before this function returns.
	if (!job ||
	    zuq_parallelize_create(&parallelize, cache, 0, 0, _clear_handle, _clear_finish)) {
		int error = 0;

		env_vfree(job);
		for (unsigned shard = 0; shard < CLEAR_SHARDS; shard++) {
			int e = _clear_shard(cache, total, shard);

			error = error ? error : e;
		}
		_clear_end(cache, error, cmpl, priv);
		return;
	}
	job->cache = cache;
	job->cmpl = cmpl;
	job->priv = priv;
	job->total = total;
	env_atomic_set(&job->next_shard, 0);
	zuq_parallelize_set_priv(parallelize, job);
	/* Without it the I/O queues take every piece. */
	req = zuq_req_new(cache->mngt_queue, NULL, 0, 0, ZUQ_READ);
	// Counted before either runner starts. Were the request added to the count later, the parallel
	// run could finish first and free the job under it.
	env_atomic_set(&job->runners, req ? 2 : 1);
	if (req) {
		req->info.internal = true;
		req->io_if = &_clear_mngt_io_if;
		req->priv = job;
		zuq_engine_push_req_front(req, false);
	}
	/* The job may end on another queue before this returns. */
	zuq_parallelize_run(parallelize);
}

// Also the way out of a failed attach, so it may run before the locks were set up for the device.
// The descriptors stay in the control, and the next attach fills them anew.
void zuq_metadata_deinit_variable_size(zuq_cache_t cache)
{
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);

	zuq_metadata_concurrency_attached_deinit(&cache->metadata.lock);
	if (!ctrl)
		return;

	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		zuq_metadata_segment_destroy(cache, ctrl->segment[i]);
		ctrl->segment[i] = NULL;
	}
}

/* ---- initial per-line contents ---- */

void zuq_metadata_init_collision(zuq_cache_t cache)
{
	zuq_cache_line_t entries = cache->device->collision_table_entries;

	for (zuq_cache_line_t line = 0; line < entries; line++) {
		_zuq_init_collision_entry(cache, line);
		// Gives up the processor after every millionth line, as a large device has many to go
		// through.
		if ((line + 1) % 1000000 == 0)
			env_schedule();
	}
}

void zuq_metadata_init_hash_table(zuq_cache_t cache)
{
	zuq_cache_line_t invalid = cache->device->collision_table_entries;
	uint32_t buckets = cache->device->hash_table_entries;

	// Every bucket starts as an empty chain, marked by the line count as the null index.
	for (uint32_t i = 0; i < buckets; i++)
		zuq_metadata_set_hash(cache, i, invalid);
}

/* ---- queries ---- */

zuq_cache_line_t zuq_metadata_get_cachelines_count(zuq_cache_t cache)
{
	// Zero until a device has been fitted, since the control starts out zeroed.
	return _zuq_metadata_ctrl(cache)->cachelines;
}

zuq_cache_line_t zuq_metadata_get_pages_count(zuq_cache_t cache)
{
	return _zuq_metadata_ctrl(cache)->count_pages;
}

size_t zuq_metadata_size_of(zuq_cache_t cache)
{
	// Adds up the segments of both stages and then the line locks, which belong to no segment.
	struct zuq_metadata_ctrl *ctrl = _zuq_metadata_ctrl(cache);
	size_t size = 0;

	for (int i = 0; i < metadata_segment_max; i++)
		size += zuq_metadata_raw_size_of(cache, &ctrl->raw_desc[i]);

	return size + zuq_cache_line_concurrency_size_of(cache);
}

// A byte offset on the cache device, turned from pages: page 10 would give 40960.
uint64_t zuq_metadata_get_reserved_lba(zuq_cache_t cache)
{
	return _zuq_metadata_ctrl(cache)->raw_desc[metadata_segment_reserved].ssd_pages_offset *
	       ZUQ_PAGE;
}

/* ---- error latch and collision page hooks ---- */

void zuq_metadata_error(zuq_cache_t cache)
{
	/* The latch lives in the device record; a failing access to the fixed
	 * segments of a cache without one still stops the cache. */
	if (!cache->device || cache->device->metadata_error == 0)
		zuq_cache_log(cache, log_err, "Metadata Error\n");

	// Done at every call, while the message is logged only at the first error of a device, before
	// its latch is set.
	env_bit_clear(zuq_cache_state_running, &cache->cache_state);
	if (cache->device)
		cache->device->metadata_error = -1;
}

void zuq_metadata_flush_lock_collision_page(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                            uint32_t page)
{
	(void)raw;
	// Held from here until the matching unlock hook, which must be given the same page.
	zuq_collision_start_exclusive_access(&cache->metadata.lock, page);
}

void zuq_metadata_flush_unlock_collision_page(zuq_cache_t cache, struct zuq_metadata_raw *raw,
                                              uint32_t page)
{
	(void)raw;
	zuq_collision_end_exclusive_access(&cache->metadata.lock, page);
}
