/* Passive update: which writes of a standby cache concern its metadata. */
#include "metadata/metadata_passive_update.h"

#include "metadata/metadata_internal.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_env.h"

namespace {

constexpr uint64_t PASSIVE_PAGE_SIZE = 4096;

uint32_t _zuq_metadata_pages(zuq_cache_t cache)
{
	auto *ctrl = static_cast<struct zuq_metadata_ctrl *>(cache->metadata.priv);

	return ctrl ? ctrl->count_pages : 0;
}

} // namespace

int zuq_metadata_passive_update(zuq_cache_t cache, struct zuq_io *io, zuq_end_io_t io_cmpl)
{
	uint64_t first_page = (io->addr + PASSIVE_PAGE_SIZE - 1) / PASSIVE_PAGE_SIZE;

	if (io->dir == ZUQ_READ) {
		io_cmpl(io, 0);
		return 0;
	}

	/* Cache data: nothing of the metadata to follow. */
	if (first_page >= _zuq_metadata_pages(cache)) {
		io_cmpl(io, 0);
		return 0;
	}

	if ((io->addr % PASSIVE_PAGE_SIZE) || (io->bytes % PASSIVE_PAGE_SIZE)) {
		zuq_cache_log(cache, log_warn, "Metadata update not aligned to page size!\n");
		io_cmpl(io, -ZUQ_ERR_INVAL);
		return -ZUQ_ERR_INVAL;
	}

	if (io->bytes > MAX_PASSIVE_IO_SIZE) {
		zuq_cache_log(cache, log_warn, "IO size exceedes max supported size!\n");
		io_cmpl(io, -ZUQ_ERR_INVAL);
		return -ZUQ_ERR_INVAL;
	}

	/* Copying the pages into the standby's segments needs the page lock
	 * and the containers' update, which this build lacks: the write
	 * reaches the device, and the caller learns that the copy in memory
	 * did not follow. */
	io_cmpl(io, -ZUQ_ERR_NOT_SUPP);
	return -ZUQ_ERR_NOT_SUPP;
}
