/* Dispatch, mode resolution and fallback pass-through. */
#include "engine/cache_engine.h"

#include <array>

#include "engine/engine_common.h"
#include "engine/engine_d2c.h"
#include "engine/engine_discard.h"
#include "engine/engine_fast.h"
#include "engine/engine_ops.h"
#include "engine/engine_pt.h"
#include "engine/engine_rd.h"
#include "engine/engine_wa.h"
#include "engine/engine_wb.h"
#include "engine/engine_wi.h"
#include "engine/engine_wo.h"
#include "engine/engine_wt.h"
#include "metadata/metadata_superblock.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"
#include "zuq_request.h"
#include "zuq_seq_cutoff.h"
#include "utils/utils_user_part.h"

namespace
{

/* A NULL entry names an engine that this build does not have yet: requests
 * of its mode and direction are refused, never served by another. Filled
 * by index, since C++ has no array designators. */
constexpr auto IO_IFS = [] {
	// The empty braces zero the whole table first, so a row not filled below would have neither
	// function and be refused.
	std::array<struct zuq_io_if, ZUQ_IO_PRIV_MAX_IF> t{};
	t[ZUQ_IO_WT_IF] = {
	        .read = zuq_read_generic, .write = zuq_write_wt, .name = "Write Through"};
	t[ZUQ_IO_WB_IF] = {.read = zuq_read_generic, .write = zuq_write_wb, .name = "Write Back"};
	t[ZUQ_IO_WA_IF] = {.read = zuq_read_generic, .write = zuq_write_wa, .name = "Write Around"};
	t[ZUQ_IO_WI_IF] = {
	        .read = zuq_read_generic, .write = zuq_write_wi, .name = "Write Invalidate"};
	// Pass-through writes run the write-invalidate engine; just the reads have an engine of their
	// own.
	t[ZUQ_IO_PT_IF] = {.read = zuq_read_pt, .write = zuq_write_wi, .name = "Pass Through"};
	t[ZUQ_IO_WO_IF] = {.read = zuq_read_wo, .write = zuq_write_wb, .name = "Write Only"};
	t[ZUQ_IO_MAX_IF] = {.read = NULL, .write = NULL, .name = NULL};
	t[ZUQ_IO_FAST_IF] = {.read = zuq_read_fast, .write = zuq_write_fast, .name = "Fast"};
	t[ZUQ_IO_DISCARD_IF] = {.read = zuq_discard, .write = zuq_discard, .name = "Discard"};
	t[ZUQ_IO_D2C_IF] = {.read = zuq_io_d2c, .write = zuq_io_d2c, .name = "Direct to core"};
	t[ZUQ_IO_OPS_IF] = {.read = zuq_engine_ops, .write = zuq_engine_ops, .name = "Ops engine"};
	return t;
}();

// Rows are picked by name, not by number, because the two enumerations differ in order:
// write-invalidate is row 3 and pass-through row 4, the reverse of their modes.
constexpr auto cache_mode_io_if_map = [] {
	std::array<const struct zuq_io_if *, zuq_req_cache_mode_max> t{};
	t[zuq_req_cache_mode_wt] = &IO_IFS[ZUQ_IO_WT_IF];
	t[zuq_req_cache_mode_wb] = &IO_IFS[ZUQ_IO_WB_IF];
	t[zuq_req_cache_mode_wa] = &IO_IFS[ZUQ_IO_WA_IF];
	t[zuq_req_cache_mode_pt] = &IO_IFS[ZUQ_IO_PT_IF];
	t[zuq_req_cache_mode_wi] = &IO_IFS[ZUQ_IO_WI_IF];
	t[zuq_req_cache_mode_wo] = &IO_IFS[ZUQ_IO_WO_IF];
	t[zuq_req_cache_mode_fast] = &IO_IFS[ZUQ_IO_FAST_IF];
	t[zuq_req_cache_mode_d2c] = &IO_IFS[ZUQ_IO_D2C_IF];
	return t;
}();

// One direction is enough to count as an engine; _zuq_io_if_serves checks the direction a request
// needs.
bool _zuq_io_if_has_engine(const struct zuq_io_if *io_if)
{
	return io_if->read || io_if->write;
}

// Accepts NULL, so the result of zuq_get_io_if can be passed in unchecked.
bool _zuq_io_if_serves(const struct zuq_io_if *io_if, struct zuq_request *req)
{
	return io_if && (req->rw ? io_if->write : io_if->read);
}

// Calls the function without a check: the caller must have asked _zuq_io_if_serves first, or name
// a row with both functions filled.
int _zuq_io_if_run(const struct zuq_io_if *io_if, struct zuq_request *req)
{
	return req->rw ? io_if->write(req) : io_if->read(req);
}

bool _zuq_cache_mode_is_valid(int mode)
{
	return mode >= zuq_cache_mode_wt && mode < zuq_cache_mode_max;
}

} // namespace

const struct zuq_io_if *zuq_get_io_if(zuq_req_cache_mode_t mode)
{
	// The cast turns a negative mode into a huge one, so a single comparison catches both ends.
	ENV_BUG_ON(static_cast<unsigned>(mode) > zuq_req_cache_mode_max);

	// The map has exactly zuq_req_cache_mode_max entries, so this value must leave before it is
	// used as an index.
	if (mode == zuq_req_cache_mode_max)
		return NULL;

	if (!_zuq_io_if_has_engine(cache_mode_io_if_map[mode]))
		return NULL;

	return cache_mode_io_if_map[mode];
}

const char *zuq_get_io_iface_name(zuq_cache_mode_t mode)
{
	if (!_zuq_cache_mode_is_valid(mode))
		return "Unknown";

	return cache_mode_io_if_map[mode]->name;
}

// Write-only counts as lazy because its writes run the write-back engine.
bool zuq_req_cache_mode_has_lazy_write(zuq_req_cache_mode_t mode)
{
	return mode == zuq_req_cache_mode_wb || mode == zuq_req_cache_mode_wo;
}

bool zuq_fallback_pt_is_on(zuq_cache_t cache)
{
	ENV_BUG_ON(env_atomic_read(&cache->fallback_pt_error_counter) < 0);

	// A threshold of 0 turns the fallback off. With a threshold of 3, counts 0 to 2 leave it off
	// and 3 or more turn it on.
	return cache->fallback_pt_error_threshold &&
	       static_cast<uint32_t>(env_atomic_read(&cache->fallback_pt_error_counter)) >=
	               cache->fallback_pt_error_threshold;
}

void inc_fallback_pt_error_counter(zuq_cache_t cache)
{
	int counter;

	ENV_BUG_ON(env_atomic_read(&cache->fallback_pt_error_counter) < 0);

	if (cache->fallback_pt_error_threshold == 0)
		return;

	counter = env_atomic_inc_return(&cache->fallback_pt_error_counter);
	// Tested for equality so that passing the threshold is logged once: with a threshold of 3, the
	// increments returning 1, 2, 3 and 4 log at 3 alone, and each concurrent caller gets a value
	// of its own.
	if (static_cast<uint32_t>(counter) == cache->fallback_pt_error_threshold) {
		zuq_cache_log(cache, log_info,
		              "Error threshold reached. Fallback Pass Through activated\n");
	}
}

// The first test that matches decides the mode, so the forced modes come before the configured
// one. The result in req->cache_mode is what the zuq_engine_hndl functions for reads and writes
// dispatch on.
void zuq_resolve_effective_cache_mode(zuq_cache_t cache, zuq_core_t core, struct zuq_request *req)
{
	int mode;

	if (req->d2c) {
		req->cache_mode = zuq_req_cache_mode_d2c;
		return;
	}

	if (zuq_fallback_pt_is_on(cache)) {
		req->cache_mode = zuq_req_cache_mode_pt;
		return;
	}

	if (cache->pt_unaligned_io && !zuq_req_is_4k(req->byte_position, req->byte_length)) {
		req->cache_mode = zuq_req_cache_mode_pt;
		return;
	}

	// Such a request could not have all its lines in the cache at once. With 1000 cache lines,
	// 1001 core lines pass through while 1000 go on to the next test.
	if (req->core_line_count > cache->conf_meta->cachelines) {
		req->cache_mode = zuq_req_cache_mode_pt;
		return;
	}

	if (zuq_core_seq_cutoff_check(core, req)) {
		req->cache_mode = zuq_req_cache_mode_pt;
		// Marks why the request passes through; the other pass-through cases leave this flag
		// alone.
		req->seq_cutoff = 1;
		return;
	}

	// The partition's own mode comes first; a value outside the valid range means that the
	// cache-wide mode applies.
	mode = zuq_user_part_get_cache_mode(cache, zuq_user_part_class2id(cache, req->part_id));
	if (!_zuq_cache_mode_is_valid(mode))
		mode = __atomic_load_n(&cache->conf_meta->cache_mode, __ATOMIC_RELAXED);
	req->cache_mode = static_cast<zuq_req_cache_mode_t>(mode);

	// A lazy write has to be marked dirty before it may run. When zuq_req_set_dirty returns
	// nonzero, the write goes through to the core instead, so it leaves no dirty data behind.
	if (req->rw && zuq_req_cache_mode_has_lazy_write(req->cache_mode)) {
		if (zuq_req_set_dirty(req))
			req->cache_mode = zuq_req_cache_mode_wt;
	}
}

int zuq_engine_hndl_req(struct zuq_request *req)
{
	ENV_BUG_ON(!req->cache);
	/* The fast read takes no reference of its own: queued, it would leak
	 * the one taken here. */
	ENV_BUG_ON(req->cache_mode == zuq_req_cache_mode_fast);

	req->io_if = zuq_get_io_if(req->cache_mode);
	if (!_zuq_io_if_serves(req->io_if, req))
		return -ZUQ_ERR_INVAL;

	// Taken before the push, since the request may run and be freed before the push returns. A
	// refusal above takes no reference, so the caller has none to undo.
	zuq_req_get(req);
	zuq_engine_push_req_back(req, true);
	return 0;
}

int zuq_engine_hndl_fast_req(struct zuq_request *req)
{
	const struct zuq_io_if *io_if;
	int ret;

	/* Held by the engine's reference on the host I/O alone. */
	if (req->cache_mode == zuq_req_cache_mode_fast && req->rw == ZUQ_READ)
		return zuq_read_fast(req);

	io_if = zuq_get_io_if(req->cache_mode);
	if (!_zuq_io_if_serves(io_if, req))
		return -ZUQ_ERR_INVAL;

	// The engine consumes this reference when it takes the request. ZUQ_FAST_PATH_NO means it did
	// nothing, so the reference is given back here and the caller can try another way.
	zuq_req_get(req);
	ret = _zuq_io_if_run(io_if, req);
	if (ret == ZUQ_FAST_PATH_NO)
		zuq_req_put(req);

	return ret;
}

void zuq_engine_hndl_discard_req(struct zuq_request *req)
{
	if (req->d2c) {
		zuq_req_get(req);
		zuq_io_d2c_discard(req);
		return;
	}

	// Needs no check of the row, as the discard row fills both directions.
	zuq_req_get(req);
	_zuq_io_if_run(&IO_IFS[ZUQ_IO_DISCARD_IF], req);
}

namespace
{

/* A direct-to-core flush is a real flush of the core, not a data I/O. */
constexpr struct zuq_io_if _io_if_d2c_flush = {
        .read = zuq_io_d2c_flush,
        .write = zuq_io_d2c_flush,
        .name = NULL,
};

} // namespace

void zuq_engine_hndl_ops_req(struct zuq_request *req)
{
	zuq_req_get(req);

	// Both records hold the same function for read and write, so the direction of the request does
	// not matter when the queue runs it.
	req->io_if = req->d2c ? &_io_if_d2c_flush : &IO_IFS[ZUQ_IO_OPS_IF];

	zuq_engine_push_req_back(req, true);
}
