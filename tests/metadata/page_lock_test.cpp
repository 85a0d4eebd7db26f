/* Metadata page locks: the passive-update lock over the superblock
 * configuration and collision segments, and the metadata-I/O lock's page
 * numbering. */
#include "raw_fixture.h"

#include "concurrency/zuq_mio_concurrency.h"
#include "concurrency/zuq_pio_concurrency.h"
#include "metadata/metadata_internal.h"

namespace
{

using namespace mio_test;

// The lock packs both segments into one index range: device page 0 is entry 0 and collision page
// 1000 + i is entry 1 + i, 51 entries in all.
constexpr uint64_t sb_pages = 1, coll_first = 1000, coll_pages = 50;

// The counter is static because the grant callback gets nothing but the request. It outlives each
// test, so SetUp resets it.
struct grant_counter {
	static inline std::atomic<int> calls{0};
	static void granted(zuq_request *) { calls++; }
};

class PioLock : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ctrl = static_cast<zuq_metadata_ctrl *>(env_vzalloc(sizeof(*ctrl)));
		ctrl->raw_desc[metadata_segment_sb_config].ssd_pages_offset = 0;
		ctrl->raw_desc[metadata_segment_sb_config].ssd_pages = sb_pages;
		ctrl->raw_desc[metadata_segment_collision].ssd_pages_offset = coll_first;
		ctrl->raw_desc[metadata_segment_collision].ssd_pages = coll_pages;
		// The lock takes its page ranges from metadata.priv, so the hand-made block replaces the
		// cache's own before init. The old pointer is kept to be put back.
		started_ctrl = t.cache->metadata.priv;
		t.cache->metadata.priv = ctrl;
		ASSERT_EQ(zuq_pio_concurrency_init(&lock, t.cache), 0);
		grant_counter::calls = 0;
	}
	void TearDown() override
	{
		zuq_pio_concurrency_deinit(&lock);
		EXPECT_EQ(lock, nullptr);
		// The cache member is torn down after this function, so it must have its own control block
		// back before ctrl is freed.
		t.cache->metadata.priv = started_ctrl;
		env_vfree(ctrl);
	}

	/* A passive update of device pages [page, page + count). */
	std::unique_ptr<flush_request> update(uint64_t page, uint32_t count)
	{
		auto r = std::make_unique<flush_request>(t, count);
		r->req->byte_position = page * page_bytes;
		r->req->core_line_first = page;
		r->req->core_line_last = page + count - 1;
		return r;
	}

	std::vector<uint32_t> used_entries()
	{
		std::vector<uint32_t> v;
		for (uint32_t e = 0; e < sb_pages + coll_pages; e++) {
			if (zuq_cache_line_is_used(lock, e))
				v.push_back(e);
		}
		return v;
	}

	device_cache t;
	zuq_metadata_ctrl *ctrl = nullptr;
	void *started_ctrl = nullptr;
	struct zuq_alock *lock = nullptr;
};

TEST_F(PioLock, PagesOfOtherSegmentsAreNotLocked)
{
	auto u = update(500, 4);
	EXPECT_EQ(zuq_pio_async_lock(lock, u->req, grant_counter::granted), ZUQ_LOCK_ACQUIRED);
	EXPECT_TRUE(used_entries().empty());
	// Unlock is called although no entry was taken: a request outside both segments goes through
	// the same pair of calls and ends with a null alock_status.
	zuq_pio_async_unlock(lock, u->req);
	EXPECT_EQ(u->req->alock_status, nullptr);
	EXPECT_EQ(grant_counter::calls, 0);
}

struct entry_case {
	uint64_t page;
	uint32_t count;
	std::vector<uint32_t> entries;
};

std::ostream &operator<<(std::ostream &os, const entry_case &c)
{
	return os << c.count << " pages from " << c.page;
}

class PioLockEntries : public PioLock, public ::testing::WithParamInterface<entry_case>
{
};

TEST_P(PioLockEntries, LocksOnlyPagesInsideTheSections)
{
	const entry_case &c = GetParam();
	auto u = update(c.page, c.count);

	EXPECT_EQ(zuq_pio_async_lock(lock, u->req, grant_counter::granted), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(used_entries(), c.entries);
	zuq_pio_async_unlock(lock, u->req);
	EXPECT_TRUE(used_entries().empty());
}

// Pages 998 to 1001 touch entries 1 and 2 through pages 1000 and 1001. The last case starts on
// page 1049, entry 50, and its other two pages lie past the segment.
INSTANTIATE_TEST_SUITE_P(
        Table, PioLockEntries,
        ::testing::Values(
                /* Across the end of the superblock configuration segment. */
                entry_case{0, 4, {0}},
                /* The first collision page follows the superblock's pages. */
                entry_case{coll_first, 1, {sb_pages}}, entry_case{coll_first - 2, 4, {1, 2}},
                entry_case{coll_first + coll_pages - 1, 3, {sb_pages + coll_pages - 1}}));

TEST_F(PioLock, OverlappingUpdateWaitsForTheRelease)
{
	// a takes entries 1 to 4 and b wants 3 to 6, so they collide on 3 and 4.
	auto a = update(coll_first, 4);
	auto b = update(coll_first + 2, 4);

	EXPECT_EQ(zuq_pio_async_lock(lock, a->req, grant_counter::granted), ZUQ_LOCK_ACQUIRED);
	EXPECT_EQ(zuq_pio_async_lock(lock, b->req, grant_counter::granted), ZUQ_LOCK_NOT_ACQUIRED);
	EXPECT_EQ(grant_counter::calls, 0);

	zuq_pio_async_unlock(lock, a->req);
	EXPECT_EQ(grant_counter::calls, 1) << "granted by the release";
	// The request that had to wait ends up holding all of its entries, not just the two it waited
	// for.
	EXPECT_EQ(used_entries(), (std::vector<uint32_t>{3, 4, 5, 6}));
	zuq_pio_async_unlock(lock, b->req);
	EXPECT_TRUE(used_entries().empty());
}

/* The metadata-I/O lock numbers pages from the container's first page. */
TEST(MioLock, PagesMapFromTheFirstPage)
{
	device_cache t;
	struct zuq_alock *lock = nullptr;
	ASSERT_EQ(zuq_mio_concurrency_init(&lock, 100, 100, t.cache), 0);

	auto *m = static_cast<metadata_io_request *>(env_vzalloc(sizeof(metadata_io_request)));
	zuq_request *req = metadata_io_req(m);
	// The lock records its per-page state here, so the pointer has to be set before locking.
	req->alock_status = reinterpret_cast<uint8_t *>(&m->alock_status);
	m->page = 100;
	m->count = req->core_line_count = 3;

	EXPECT_EQ(zuq_mio_async_lock(lock, m, grant_counter::granted), ZUQ_LOCK_ACQUIRED);
	// One bit per page: three locked pages give 0x7, and unlocking clears them.
	EXPECT_EQ(m->alock_status, 0x7u);
	EXPECT_TRUE(zuq_cache_line_is_used(lock, 0));
	EXPECT_TRUE(zuq_cache_line_is_used(lock, 2));
	EXPECT_FALSE(zuq_cache_line_is_used(lock, 3));
	zuq_mio_async_unlock(lock, m);
	EXPECT_EQ(m->alock_status, 0u);
	EXPECT_FALSE(zuq_cache_line_is_used(lock, 0));

	/* The last page of the range is still inside. */
	m->page = 199;
	// Page 199 is entry 199 - 100 = 99, the last of the 100 entries.
	m->count = req->core_line_count = 1;
	EXPECT_EQ(zuq_mio_async_lock(lock, m, grant_counter::granted), ZUQ_LOCK_ACQUIRED);
	EXPECT_TRUE(zuq_cache_line_is_used(lock, 99));
	zuq_mio_async_unlock(lock, m);

	env_vfree(m);
	zuq_mio_concurrency_deinit(&lock);
}

} // namespace
