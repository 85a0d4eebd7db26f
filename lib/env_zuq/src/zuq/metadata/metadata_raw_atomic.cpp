#include "metadata/metadata_raw_atomic.h"

#include "engine/engine_common.h"
#include "metadata/metadata.h"
#include "utils/utils_io.h"
#include "zuq_cache_priv.h"
#include "zuq_def_priv.h"
#include "zuq_request.h"

struct _raw_atomic_flush_ctx {
	struct zuq_request *req;
	zuq_req_end_t complete;
	env_atomic flush_req_cnt; /* the submitter, plus one per device I/O in flight */
	/* The last failure of this flush's own I/O. Not the request's error:
	 * a data error the request already carries is no metadata error. */
	env_atomic error;
};

namespace
{

void _raw_atomic_io_discard_cmpl(struct _raw_atomic_flush_ctx *ctx, int error)
{
	struct zuq_request *req = ctx->req;

	if (error)
		env_atomic_set(&ctx->error, error);

	if (env_atomic_dec_return(&ctx->flush_req_cnt))
		return;

	error = env_atomic_read(&ctx->error);
	if (error)
		zuq_metadata_error(req->cache);

	ctx->complete(req, error);
	env_free(ctx);
}

void _raw_atomic_io_discard_end(struct zuq_io *io, int error)
{
	struct _raw_atomic_flush_ctx *ctx = (struct _raw_atomic_flush_ctx *)io->priv1;

	zuq_io_put(io);
	_raw_atomic_io_discard_cmpl(ctx, error);
}

/* Leaves no data on the device for the range: a discard where it zeroes,
 * else a write of zeroes. */
int _raw_atomic_io_discard_do(zuq_cache_t cache, struct _raw_atomic_flush_ctx *ctx,
                              uint64_t start_addr, uint32_t len)
{
	struct zuq_io *io;

	io = zuq_new_cache_io(cache, NULL, start_addr, len, ZUQ_WRITE, 0, 0);
	if (!io) {
		env_atomic_set(&ctx->error, -ZUQ_ERR_NO_MEM);
		return -ZUQ_ERR_NO_MEM;
	}

	env_atomic_inc(&ctx->flush_req_cnt);
	zuq_io_set_cmpl(io, ctx, NULL, _raw_atomic_io_discard_end);

	if (cache->device->volume.features.discard_zeroes)
		zuq_volume_submit_discard(io);
	else
		zuq_volume_submit_write_zeroes(io);

	/* The submitter's count keeps ctx alive through an inline end. */
	return env_atomic_read(&ctx->error);
}

uint64_t _raw_atomic_line_addr(zuq_cache_t cache, zuq_cache_line_t line)
{
	return (uint64_t)line * zuq_line_size(cache) + cache->device->metadata_offset;
}

int _raw_atomic_flush_do_asynch_sec(zuq_cache_t cache, struct _raw_atomic_flush_ctx *ctx,
                                    uint32_t map_idx)
{
	struct zuq_map_info *map = &ctx->req->map[map_idx];
	uint64_t line_addr = _raw_atomic_line_addr(cache, map->coll_idx);
	int result = 0;

	if (!map->flush_gaps)
		return _raw_atomic_io_discard_do(
		        cache, ctx, line_addr + SECTORS_TO_BYTES((uint64_t)map->start_flush),
		        SECTORS_TO_BYTES(map->stop_flush - map->start_flush + 1));

	/* The sectors between the marked runs are valid (the request holds
	 * the line): their records are what a crash must find. */
	for (unsigned sec = map->start_flush; sec <= map->stop_flush;) {
		unsigned end = sec;

		if (metadata_test_valid_one(cache, map->coll_idx, (uint8_t)sec)) {
			sec++;
			continue;
		}
		while (end < map->stop_flush &&
		       !metadata_test_valid_one(cache, map->coll_idx, (uint8_t)(end + 1)))
			end++;
		result |= _raw_atomic_io_discard_do(cache, ctx,
		                                    line_addr + SECTORS_TO_BYTES((uint64_t)sec),
		                                    SECTORS_TO_BYTES(end - sec + 1));
		sec = end + 1;
	}
	return result;
}

void _raw_atomic_add_page(uint32_t *clines_tab, uint32_t *idx, zuq_cache_line_t line)
{
	clines_tab[(*idx)++] = line;
}

int _raw_atomic_cline_cmp(const void *item1, const void *item2)
{
	uint32_t line1 = *(const uint32_t *)item1;
	uint32_t line2 = *(const uint32_t *)item2;

	if (line1 > line2)
		return 1;
	if (line1 < line2)
		return -1;
	return 0;
}

bool _raw_atomic_entry_to_flush(struct zuq_map_info *map)
{
	return map->flush && map->status != LOOKUP_MISS;
}

} // namespace

void raw_atomic_flush_mark(zuq_cache_t cache, struct zuq_request *req, uint32_t map_idx,
                           int to_state, uint8_t start, uint8_t stop)
{
	(void)cache;

	struct zuq_map_info *map = &req->map[map_idx];

	if (to_state != INVALID)
		return;

	/* A line may be invalidated in several runs (around dirty sectors
	 * that must stay): one range spans them all, and the clear then skips
	 * what is still valid. */
	if (map->flush) {
		if (start > map->stop_flush + 1 || stop + 1 < map->start_flush)
			map->flush_gaps = true;
		map->start_flush = std::min(map->start_flush, start);
		map->stop_flush = std::max(map->stop_flush, stop);
	} else {
		map->flush = true;
		map->start_flush = start;
		map->stop_flush = stop;
	}
	req->info.flush_metadata = true;
}

int raw_atomic_flush_do_asynch(zuq_cache_t cache, struct zuq_request *req,
                               struct zuq_metadata_raw *raw, zuq_req_end_t complete)
{
	uint32_t stack_tab[MAX_STACK_TAB_SIZE];
	uint32_t *clines_tab;
	struct _raw_atomic_flush_ctx *ctx;
	uint32_t line_no = req->core_line_count;
	uint32_t line_size = (uint32_t)zuq_line_size(cache);
	uint32_t i, count = 0;
	int result = 0;

	(void)raw;
	ENV_BUG_ON(!complete);

	if (!req->info.flush_metadata) {
		complete(req, 0);
		return 0;
	}

	ctx = (struct _raw_atomic_flush_ctx *)env_zalloc(sizeof(*ctx), ENV_MEM_NOIO);
	if (!ctx) {
		complete(req, -ZUQ_ERR_NO_MEM);
		return -ZUQ_ERR_NO_MEM;
	}

	ctx->req = req;
	ctx->complete = complete;
	env_atomic_set(&ctx->flush_req_cnt, 1);

	if (line_no == 1) {
		if (_raw_atomic_entry_to_flush(&req->map[0]))
			result = _raw_atomic_flush_do_asynch_sec(cache, ctx, 0);
		_raw_atomic_io_discard_cmpl(ctx, result);
		return result;
	}

	if (line_no <= MAX_STACK_TAB_SIZE) {
		clines_tab = stack_tab;
	} else {
		clines_tab = (uint32_t *)env_zalloc(sizeof(*clines_tab) * line_no, ENV_MEM_NOIO);
		if (!clines_tab) {
			complete(req, -ZUQ_ERR_NO_MEM);
			env_free(ctx);
			return -ZUQ_ERR_NO_MEM;
		}
	}

	for (i = 0; i < line_no; i++) {
		struct zuq_map_info *map = &req->map[i];

		if (!_raw_atomic_entry_to_flush(map))
			continue;

		/* Whole lines go out merged; a part of one (the request's ends,
		 * or runs around sectors that stay) on its own. */
		if (!map->flush_gaps && !map->start_flush &&
		    map->stop_flush == zuq_line_end_sector(cache))
			_raw_atomic_add_page(clines_tab, &count, map->coll_idx);
		else
			_raw_atomic_flush_do_asynch_sec(cache, ctx, i);
	}

	env_sort(clines_tab, count, sizeof(*clines_tab), _raw_atomic_cline_cmp, NULL);

	/* Runs of consecutive lines go out as one I/O each. */
	for (i = 0; i < count && !result;) {
		uint64_t start_addr = _raw_atomic_line_addr(cache, clines_tab[i]);
		uint32_t len = line_size;

		while (i + 1 < count && clines_tab[i + 1] == clines_tab[i] + 1 &&
		       len <= UINT32_MAX - line_size) {
			len += line_size;
			i++;
		}
		i++;

		result |= _raw_atomic_io_discard_do(cache, ctx, start_addr, len);
	}

	_raw_atomic_io_discard_cmpl(ctx, result);

	if (line_no > MAX_STACK_TAB_SIZE)
		env_free(clines_tab);

	return result;
}
