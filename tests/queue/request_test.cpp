/*
 * Exercises the life of a cache request on a real queue, from allocation through the reference
 * counts it takes to the put that releases it. The fixture builds an engine context, a metadata
 * cache and a queue in that order, and its tests compare counters and memory usage before and
 * after a request lives. Tests that freeze a counter or replace the management queue restore it
 * themselves before they end. Parameterized suites cover the line arithmetic and reused pool
 * memory, while the closing tests use several threads to look for lost objects and lost counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <thread>
#include <vector>

#include "queue_test_util.h"
#include "utils/utils_replacing.h"
#include "zuq_io_priv.h"

namespace
{

using cache_bdev::pump_queue;
using namespace test;

// Holds one running cache with one queue. Member order matters: the cache needs the engine context
// at construction, and destruction runs in reverse, so the queue wrapper goes first and the
// context last.
class Request : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		tc.set_running();
		// A fatal failure in SetUp makes gtest skip the test body, so no test runs with q still
		// null.
		ASSERT_EQ(pq.create(cache), 0);
		q = pq.queue;
	}

	// Reads how many references are held on the metadata counter. Ordinary requests hold one each
	// until their put, while requests marked d2c and those made on the management queue hold none.
	int metadata_refs() { return zuq_refcnt_split_count(&cache->refcnt.metadata); }

	engine_ctx host;
	metadata_cache tc{host.ctx};
	zuq_cache_t cache = tc.cache;
	pump_queue pq;
	zuq_queue_t q = nullptr;
};

// One row of input and expected result: addr and bytes describe the I/O in bytes, while first,
// last and count are in units of line_size, with last inclusive.
struct geometry_case {
	zuq_cache_line_size_t line_size;
	uint64_t addr;
	uint32_t bytes;
	uint64_t first;
	uint64_t last;
	uint32_t count;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const geometry_case &c, std::ostream *os)
{
	*os << c.bytes << " bytes at " << c.addr << ", lines of " << uint64_t(c.line_size);
}

// Stands apart from the Request fixture because the line size varies by case and has to be passed
// when the cache is constructed.
class RequestGeometry : public ::testing::TestWithParam<geometry_case>
{
};

// Checks that the byte range is turned into an inclusive range of lines: first is addr / line_size
// and last is (addr + bytes - 1) / line_size. The original byte position and length must survive
// unrounded.
TEST_P(RequestGeometry, LinesCoveredByTheRange)
{
	const geometry_case &c = GetParam();
	engine_ctx host;
	metadata_cache tc(host.ctx, "geometry", c.line_size);
	pump_queue p;
	ASSERT_EQ(p.create(tc.cache), 0);

	zuq_request *req = zuq_req_new(p.queue, nullptr, c.addr, c.bytes, ZUQ_WRITE);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->core_line_first, c.first);
	EXPECT_EQ(req->core_line_last, c.last);
	EXPECT_EQ(req->core_line_count, c.count);
	EXPECT_EQ(req->byte_position, c.addr);
	EXPECT_EQ(req->byte_length, c.bytes);
	EXPECT_EQ(req->rw, ZUQ_WRITE);
	// Sectors are 512 bytes and the division truncates: the case at address 4095 gives sector 7,
	// and the one-byte case gives a length of 0 sectors.
	EXPECT_EQ(req->discard.sector, c.addr / 512);
	EXPECT_EQ(req->discard.nr_sects, c.bytes / 512);
	// A new request carries exactly one reference, so the single put at the end is enough to
	// release it.
	EXPECT_EQ(req->ref_count.counter, 1);
	EXPECT_EQ(req->io_queue, p.queue);
	EXPECT_EQ(req->cache, tc.cache);
	zuq_req_put(req);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestGeometry,
                         ::testing::Values(geometry_case{.line_size = 4096,
                                                         .addr = 4095,
                                                         .bytes = 4096,
                                                         .first = 0,
                                                         .last = 1,
                                                         .count = 2},
                                           geometry_case{.line_size = 4096,
                                                         .addr = 8192,
                                                         .bytes = 0,
                                                         .first = 2,
                                                         .last = 2,
                                                         .count = 1},
                                           geometry_case{.line_size = 4096,
                                                         .addr = 0,
                                                         .bytes = 4096,
                                                         .first = 0,
                                                         .last = 0,
                                                         .count = 1},
                                           geometry_case{.line_size = 4096,
                                                         .addr = 4096,
                                                         .bytes = 1,
                                                         .first = 1,
                                                         .last = 1,
                                                         .count = 1},
                                           geometry_case{.line_size = 4096,
                                                         .addr = 0,
                                                         .bytes = 128 * 4096,
                                                         .first = 0,
                                                         .last = 127,
                                                         .count = 128},
                                           geometry_case{.line_size = 4096,
                                                         .addr = 512,
                                                         .bytes = 128 * 4096,
                                                         .first = 0,
                                                         .last = 128,
                                                         .count = 129},
                                           geometry_case{.line_size = 65536,
                                                         .addr = 65535,
                                                         .bytes = 2,
                                                         .first = 0,
                                                         .last = 1,
                                                         .count = 2},
                                           geometry_case{.line_size = 65536,
                                                         .addr = 1 << 20,
                                                         .bytes = 1 << 20,
                                                         .first = 16,
                                                         .last = 31,
                                                         .count = 16},
                                           geometry_case{.line_size = 16384,
                                                         .addr = 3ull << 40,
                                                         .bytes = 16384,
                                                         .first = 3ull << 26,
                                                         .last = 3ull << 26,
                                                         .count = 1}));

// For up to 128 lines the map and the lock status bytes live inside the request object itself, so
// creating one must not change the zone usage. The sizes 3 and 100 are not powers of two and show
// that the recorded line count is the requested one, not a rounded one.
TEST_F(Request, UpTo128LinesComeFromOnePoolObject)
{
	for (uint32_t lines : {1u, 2u, 3u, 64u, 100u, 128u}) {
		zone_usage before = zone_usage_now();
		zuq_request *req = zuq_req_new(q, nullptr, 0, lines * 4096, ZUQ_READ);

		ASSERT_NE(req, nullptr);
		EXPECT_EQ(zone_usage_now(), before) << lines << " lines";
		EXPECT_EQ(req->map, req->__map);
		// The status bytes start straight after the last map entry in use, so for 3 lines they
		// begin at __map[3] even if the object has room for more entries.
		EXPECT_EQ(req->alock_status, reinterpret_cast<uint8_t *>(&req->__map[lines]));
		EXPECT_EQ(req->alloc_core_line_count, lines);
		// Asking for a map when the inline one is already in place succeeds and leaves the pointer
		// alone, so callers need not check first.
		EXPECT_EQ(zuq_req_alloc_map(req), 0);
		EXPECT_EQ(req->map, req->__map);
		/* The whole inline area is usable. */
		memset(req->map, 0xa5, zuq_req_sizeof_map(req) + zuq_req_sizeof_alock_status(req));
		zuq_req_put(req);
	}
}

// With 129 lines, one past the largest inline size, the request comes as a one-line object whose
// map and status pointers are null. They stay null until zuq_req_alloc_map adds one zone block
// holding both arrays, and the final put must give that block back.
TEST_F(Request, MoreThan128LinesGetASeparateMap)
{
	zone_usage before = zone_usage_now();
	zuq_request *req = zuq_req_new(q, nullptr, 0, 129 * 4096, ZUQ_READ);

	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->map, nullptr);
	EXPECT_EQ(req->alock_status, nullptr);
	// The allocated line count describes the object, not the I/O: it is 1 here while
	// core_line_count is 129.
	EXPECT_EQ(req->alloc_core_line_count, 1u);
	EXPECT_EQ(req->core_line_count, 129u);

	ASSERT_EQ(zuq_req_alloc_map(req), 0);
	ASSERT_NE(req->map, nullptr);
	EXPECT_EQ(req->alock_status, reinterpret_cast<uint8_t *>(&req->map[129]));
	EXPECT_EQ(zone_usage_now().blocks, before.blocks + 1);
	// Writes over the full map and status area, so a block sized too small for 129 lines would be
	// overrun here.
	memset(req->map, 0x5a, zuq_req_sizeof_map(req) + zuq_req_sizeof_alock_status(req));

	zuq_req_put(req);
	EXPECT_EQ(zone_usage_now(), before);
}

// The extended constructor allocates the map as part of creation, so even 1000 lines need no
// separate zuq_req_alloc_map call.
TEST_F(Request, ExtendedAlwaysHasAMap)
{
	zuq_request *req = zuq_req_new_extended(q, nullptr, 0, 1000 * 4096, ZUQ_READ);
	ASSERT_NE(req, nullptr);
	EXPECT_NE(req->map, nullptr);
	EXPECT_EQ(zuq_req_sizeof_map(req), 1000 * sizeof(zuq_map_info));
	zuq_req_put(req);
}

// Drains the two-line class and then the one-line class to walk through both fallbacks. An empty
// class first yields a one-line object without a map, and only when that class is empty too does
// creation return null.
TEST_F(Request, EmptyClassFallsBackToOneLineThenToNothing)
{
	std::vector<zuq_request *> two, one;

	for (;;) {
		zuq_request *req = zuq_req_new(q, nullptr, 0, 2 * 4096, ZUQ_READ);
		ASSERT_NE(req, nullptr);
		if (req->alloc_core_line_count == 1) {
			/* Class 2 is empty: a one-line object without a map. */
			EXPECT_EQ(req->map, nullptr);
			one.push_back(req);
			break;
		}
		two.push_back(req);
	}
	EXPECT_EQ(two.size(), size_t(ENV_ALLOCATOR_NBUFS));

	// The substitute taken above is already in this list and came from the one-line class, so the
	// total still has to be exactly one class's worth of buffers.
	for (zuq_request *req; (req = zuq_req_new(q, nullptr, 0, 4096, ZUQ_READ));)
		one.push_back(req);
	EXPECT_EQ(one.size(), size_t(ENV_ALLOCATOR_NBUFS));

	// Taken while both classes are empty, these counts show that a failed creation leaves no
	// reference behind on the queue or on the metadata counter.
	int queue_refs = env_atomic_read(&q->ref_count);
	int meta_refs = metadata_refs();
	EXPECT_EQ(zuq_req_new(q, nullptr, 0, 2 * 4096, ZUQ_READ), nullptr);
	EXPECT_EQ(env_atomic_read(&q->ref_count), queue_refs);
	EXPECT_EQ(metadata_refs(), meta_refs);

	for (auto *req : two)
		zuq_req_put(req);
	for (auto *req : one)
		zuq_req_put(req);
	EXPECT_EQ(metadata_refs(), 0);
}

// A request takes a metadata reference unless the counter is frozen; when it is, the request is
// marked d2c and goes uncounted. The put must follow that mark, not the counter's state at the
// time of the put.
TEST_F(Request, MetadataCounterDecidesDirectToCore)
{
	zuq_request *req = zuq_req_new(q, nullptr, 0, 4096, ZUQ_READ);
	ASSERT_NE(req, nullptr);
	EXPECT_FALSE(req->d2c);
	EXPECT_EQ(metadata_refs(), 1);
	zuq_req_put(req);
	EXPECT_EQ(metadata_refs(), 0);

	zuq_refcnt_split_freeze(&cache->refcnt.metadata);
	req = zuq_req_new(q, nullptr, 0, 4096, ZUQ_READ);
	ASSERT_NE(req, nullptr);
	EXPECT_TRUE(req->d2c);
	EXPECT_EQ(metadata_refs(), 0);

	/* A drained counter's callback must not fire from a d2c put. */
	static int fired;
	// The variable is static so that the captureless lambda can reach it, and it therefore needs a
	// reset each time the test runs.
	fired = 0;
	zuq_request *held = nullptr;
	// Thawing lets the second request take a counted reference before the counter is frozen again.
	// The count is then 1 while the earlier d2c request is still alive, so the two puts below can
	// be told apart.
	zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
	held = zuq_req_new(q, nullptr, 0, 4096, ZUQ_READ);
	zuq_refcnt_split_freeze(&cache->refcnt.metadata);
	zuq_refcnt_split_register_zero_cb(
	        &cache->refcnt.metadata, [](void *) { fired++; }, nullptr);
	// Putting the d2c request must leave the count at 1. If it wrongly dropped a reference, the
	// count would reach zero and the callback would run while held is still counted.
	zuq_req_put(req);
	EXPECT_EQ(fired, 0);
	EXPECT_EQ(metadata_refs(), 1);
	zuq_req_put(held);
	EXPECT_EQ(fired, 1);
	zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
}

// Requests on the management queue neither take a metadata reference nor become d2c, whether or
// not the counter is frozen.
TEST_F(Request, ManagementQueueNeverTouchesTheCounter)
{
	pump_queue mngt;
	ASSERT_EQ(mngt.create(cache), 0);
	cache->mngt_queue = mngt.queue;

	for (bool frozen : {false, true}) {
		if (frozen)
			zuq_refcnt_split_freeze(&cache->refcnt.metadata);
		zuq_request *req = zuq_req_new(mngt.queue, nullptr, 0, 0, ZUQ_READ);
		ASSERT_NE(req, nullptr);
		EXPECT_FALSE(req->d2c);
		EXPECT_EQ(metadata_refs(), 0);
		zuq_req_put(req);
		EXPECT_EQ(metadata_refs(), 0);
	}
	zuq_refcnt_split_unfreeze(&cache->refcnt.metadata);
	// The local queue is destroyed when the test returns, before the fixture's cache, so the
	// pointer must not be left behind.
	cache->mngt_queue = nullptr;
}

// The queue changes role between creation and put. The reference taken at creation must still be
// dropped, so the release has to depend on what the request recorded and not on the queue's
// present role; otherwise the count would stay at 1.
TEST_F(Request, QueueMadeManagementQueueLaterKeepsCountsRight)
{
	zuq_request *req = zuq_req_new(q, nullptr, 0, 0, ZUQ_READ);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(metadata_refs(), 1);

	cache->mngt_queue = q;
	zuq_req_put(req);
	EXPECT_EQ(metadata_refs(), 0);
	cache->mngt_queue = nullptr;
}

// Mapping a discard limits the byte window to 128 lines, 128 * 4096 = 524288 bytes, but keeps the
// full length in discard.nr_sects: 1 MiB / 512 = 2048 sectors.
TEST_F(Request, DiscardCapsTheWindowNotTheDiscard)
{
	zuq_request *req = zuq_req_new(q, nullptr, 0, 1 << 20, ZUQ_WRITE);
	ASSERT_NE(req, nullptr);
	ASSERT_EQ(zuq_req_alloc_map_discard(req), 0);
	EXPECT_EQ(req->byte_length, 524288u);
	EXPECT_EQ(req->core_line_last, 127u);
	EXPECT_EQ(req->core_line_count, 128u);
	EXPECT_EQ(req->discard.nr_sects, 2048u);
	EXPECT_EQ(req->alloc_core_line_count, 1u); /* 256 lines: a one-line object */
	zuq_req_put(req);

	req = zuq_req_new_discard(q, nullptr, 8192, 3 << 20, ZUQ_WRITE);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->byte_length, 524288u);
	EXPECT_EQ(req->core_line_count, 128u);
	EXPECT_NE(req->map, nullptr);
	zuq_req_put(req);
}

// Successive requests on one queue get lock indexes 0 to 3 in turn, so the fifth and the ninth are
// back at 0. A second queue on the same cache starts its own sequence at 0.
TEST_F(Request, LockIndexRotatesPerQueue)
{
	std::vector<zuq_request *> reqs;
	std::vector<unsigned> idx;

	for (int i = 0; i < 9; i++) {
		reqs.push_back(zuq_req_new(q, nullptr, 0, 0, ZUQ_READ));
		idx.push_back(reqs.back()->lock_idx);
	}
	EXPECT_EQ(idx, (std::vector<unsigned>{0, 1, 2, 3, 0, 1, 2, 3, 0}));

	pump_queue other;
	ASSERT_EQ(other.create(cache), 0);
	zuq_request *first = zuq_req_new(other.queue, nullptr, 0, 0, ZUQ_READ);
	EXPECT_EQ(first->lock_idx, 0u);
	zuq_req_put(first);

	for (auto *req : reqs)
		zuq_req_put(req);
}

// Marking a request dirty takes a reference on the dirty counter and sets the flag together. On a
// frozen counter the call returns -ZUQ_ERR_AGAIN and changes neither.
TEST_F(Request, DirtyReferenceOnlyWhileNotFrozen)
{
	zuq_request *req = zuq_req_new(q, nullptr, 0, 4096, ZUQ_WRITE);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(zuq_req_set_dirty(req), 0);
	EXPECT_TRUE(req->dirty);
	EXPECT_EQ(zuq_refcnt_split_count(&cache->refcnt.dirty), 1);
	// Undoes the reference and the flag by hand, so the frozen half starts from a count of 0 and
	// an unmarked request.
	zuq_refcnt_split_dec(&cache->refcnt.dirty);
	req->dirty = 0;

	zuq_refcnt_split_freeze(&cache->refcnt.dirty);
	EXPECT_EQ(zuq_req_set_dirty(req), -ZUQ_ERR_AGAIN);
	EXPECT_FALSE(req->dirty);
	EXPECT_EQ(zuq_refcnt_split_count(&cache->refcnt.dirty), 0);
	zuq_refcnt_split_unfreeze(&cache->refcnt.dirty);
	zuq_req_put(req);
}

TEST_F(Request, ActorStopsAtFirstNonZero)
{
	zuq_request *req = zuq_req_new(q, nullptr, 0, 8 * 4096, ZUQ_READ);
	// Static storage lets the lambdas record indexes without a capture.
	static std::vector<uint32_t> seen;
	seen.clear();

	int r = zuq_req_actor(req, [](zuq_request *, uint32_t i) {
		seen.push_back(i);
		return i == 2 ? 5 : 0;
	});
	EXPECT_EQ(r, 5);
	EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));

	seen.clear();
	EXPECT_EQ(zuq_req_actor(req,
	                        [](zuq_request *, uint32_t i) {
		                        seen.push_back(i);
		                        return 0;
	                        }),
	          0);
	EXPECT_EQ(seen.size(), 8u);
	zuq_req_put(req);
}

// Clearing zeroes the lookup info, the map and both remaining counters, but leaves the lock status
// bytes as they were. Each area is filled with a nonzero pattern first, so an untouched one is
// noticeable.
TEST_F(Request, ClearingDropsLookupStateOnly)
{
	zuq_request *req = zuq_req_new(q, nullptr, 0, 4 * 4096, ZUQ_READ);
	memset(&req->info, 0xff, sizeof(req->info));
	memset(req->map, 0xff, zuq_req_sizeof_map(req));
	memset(req->alock_status, 0x77, zuq_req_sizeof_alock_status(req));
	env_atomic_set(&req->lock_remaining, 3);
	env_atomic_set(&req->req_remaining, 4);

	zuq_req_clear(req);
	EXPECT_TRUE(all_zero(reinterpret_cast<uint8_t *>(&req->info), sizeof(req->info)));
	EXPECT_TRUE(all_zero(reinterpret_cast<uint8_t *>(req->map), zuq_req_sizeof_map(req)));
	EXPECT_EQ(req->alock_status[3], 0x77);
	EXPECT_EQ(env_atomic_read(&req->lock_remaining), 0);
	EXPECT_EQ(env_atomic_read(&req->req_remaining), 0);
	zuq_req_put(req);
}

/* Every pool object of the class is left dirty by its last user, so the
 * request made next starts from garbage wherever allocation does not put
 * it right. Only what the last put reads is kept. */
class RecycledRequest : public Request, public ::testing::WithParamInterface<uint32_t>
{
      protected:
	// Takes every object of the class before returning any, since an object put back early could
	// be handed out again and others would be missed. Each is then overwritten and put, so
	// whichever object the next request gets has been dirtied.
	void dirty_whole_class(uint32_t lines)
	{
		std::vector<zuq_request *> all;
		for (;;) {
			zuq_request *req = zuq_req_new(q, nullptr, 0, lines * 4096, ZUQ_WRITE);
			/* Past the class's last object: the one-line substitute,
			 * or for one line nothing at all. */
			if (!req)
				break;
			if (req->alloc_core_line_count != lines) {
				// The substitute belongs to the one-line class, not the one being dirtied, so it
				// goes straight back.
				zuq_req_put(req);
				break;
			}
			all.push_back(req);
		}
		ASSERT_EQ(all.size(), size_t(ENV_ALLOCATOR_NBUFS));

		// Covers the inline area too: one map entry and one status byte per line, with the line
		// count rounded up to a power of two. For 3 lines that is room for 4.
		const size_t object =
		        sizeof(zuq_request) + std::bit_ceil(lines) * (sizeof(zuq_map_info) + 1);
		// The range runs from part_id up to, but not including, cache_mode and is copied back in
		// one piece.
		const size_t kept =
		        offsetof(zuq_request, cache_mode) - offsetof(zuq_request, part_id);
		for (zuq_request *req : all) {
			zuq_request saved;
			memcpy(&saved, req, sizeof(saved));
			memset(static_cast<void *>(req), 0xa5, object);
			// Restores a single reference, so the put below is the last one and returns the object
			// to its pool.
			env_atomic_set(&req->ref_count, 1);
			req->cache = saved.cache;
			req->io_queue = saved.io_queue;
			req->map = saved.map;
			req->alloc_core_line_count = saved.alloc_core_line_count;
			/* part_id and the flags, which say what the put drops. */
			memcpy(&req->part_id, &saved.part_id, kept);
			zuq_req_put(req);
		}
	}
};

// Makes a request from a dirtied object and checks both halves of allocation: fields it does not
// set must read zero, and those it does set must hold the new request's values.
TEST_P(RecycledRequest, StartsWithEveryFieldNotSetByAllocationZero)
{
	const uint32_t lines = GetParam();
	dirty_whole_class(lines);

	zuq_request *req = zuq_req_new(q, nullptr, 8192, lines * 4096, ZUQ_READ);
	ASSERT_NE(req, nullptr);
	// Confirms the object came from the dirtied class; a one-line substitute would prove nothing
	// about it.
	ASSERT_EQ(req->alloc_core_line_count, lines);

	struct field {
		const char *name;
		size_t offset;
		size_t size;
	};
// Builds a table row from a member name, keeping the name as text so that a failure says which
// field held garbage.
#define ZERO_FIELD(f)                                                                              \
	field                                                                                      \
	{                                                                                          \
#f, offsetof(zuq_request, f), sizeof(zuq_request::f)                               \
	}
	const field zero_fields[] = {
	        ZERO_FIELD(ioi),
	        ZERO_FIELD(lock_remaining),
	        ZERO_FIELD(req_remaining),
	        ZERO_FIELD(master_remaining),
	        ZERO_FIELD(engine_cbs),
	        ZERO_FIELD(core),
	        ZERO_FIELD(io_if),
	        ZERO_FIELD(priv),
	        ZERO_FIELD(master_io_req),
	        ZERO_FIELD(data),
	        ZERO_FIELD(cp_data),
	        ZERO_FIELD(cp_pages),
	        ZERO_FIELD(error),
	        ZERO_FIELD(part_id),
	        ZERO_FIELD(cache_mode),
	        ZERO_FIELD(replace_gen),
	        ZERO_FIELD(timestamp),
	        field{"list.next", offsetof(zuq_request, list.next), sizeof(void *)},
	        field{"list.prev", offsetof(zuq_request, list.prev), sizeof(void *)},
	        ZERO_FIELD(info),
	        ZERO_FIELD(complete),
	        ZERO_FIELD(discard.handled),
	        ZERO_FIELD(alock_rw),
	};
#undef ZERO_FIELD
	const auto *bytes = reinterpret_cast<const uint8_t *>(req);
	for (const field &f : zero_fields)
		EXPECT_TRUE(all_zero(bytes + f.offset, f.size)) << f.name;

	EXPECT_EQ(req->dirty, 0);
	EXPECT_EQ(req->master_io_req_type, 0);
	EXPECT_EQ(req->seq_cutoff_core, 0);
	EXPECT_EQ(req->seq_cutoff, 0);
	EXPECT_EQ(req->force_pt, 0);
	EXPECT_EQ(req->wi_second_pass, 0);
	EXPECT_EQ(req->discard_second_pass, 0);
	EXPECT_EQ(req->part_evict, 0);
	EXPECT_EQ(req->replacing, 0);
	EXPECT_EQ(req->replace_waiting, 0);

	EXPECT_TRUE(all_zero(reinterpret_cast<uint8_t *>(req->map), zuq_req_sizeof_map(req)));
	EXPECT_TRUE(all_zero(req->alock_status, zuq_req_sizeof_alock_status(req)));

	/* And what allocation sets, over the garbage. */
	EXPECT_EQ(req->rw, ZUQ_READ);
	EXPECT_EQ(req->d2c, 0);
	EXPECT_EQ(req->metadata_ref, 1);
	EXPECT_EQ(req->byte_position, 8192u);
	// 8192 / 512 = 16, and each 4096-byte line adds 8 sectors to the length checked next.
	EXPECT_EQ(req->discard.sector, 16u);
	EXPECT_EQ(req->discard.nr_sects, lines * 8u);
	zuq_req_put(req);
	EXPECT_EQ(metadata_refs(), 0);
}

// Covers the smallest size, a size that is rounded up to 4 lines, and the largest size that still
// has an inline map.
INSTANTIATE_TEST_SUITE_P(Lines, RecycledRequest, ::testing::Values(1u, 3u, 128u),
                         [](const auto &info) { return std::to_string(info.param) + "_lines"; });

// Both address and length must be multiples of 4096 to count as 4k, and zero qualifies. 4608 is
// 4096 + 512, so it fails even with an aligned address.
TEST(RequestAccessors, Is4kAndFlags)
{
	EXPECT_TRUE(zuq_req_is_4k(4096, 8192));
	EXPECT_TRUE(zuq_req_is_4k(0, 0));
	EXPECT_FALSE(zuq_req_is_4k(512, 4096));
	EXPECT_FALSE(zuq_req_is_4k(4096, 4608));

	// The flag helpers work on the request's own fields, so a zeroed one on the stack is enough
	// and must not be put.
	zuq_request req = {};
	zuq_req_set_part_evict(&req);
	EXPECT_TRUE(zuq_req_part_evict(&req));
	zuq_req_clear_part_evict(&req);
	EXPECT_FALSE(zuq_req_part_evict(&req));
	zuq_req_set_mapping_error(&req);
	EXPECT_TRUE(zuq_req_test_mapping_error(&req));
	zuq_req_set_cleaning_required(&req);
	EXPECT_TRUE(zuq_req_is_cleaning_required(&req));
}

// The size helpers treat a line count of zero as a fatal bug instead of returning 0.
TEST_F(Request, ZeroLineCountIsFatal)
{
	// This style re-executes the test in a fresh child process, which avoids running the fatal
	// statement in a plain fork of a process that may have threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zuq_request *req = zuq_req_new(q, nullptr, 0, 0, ZUQ_READ);
	uint32_t count = req->core_line_count;
	req->core_line_count = 0;
	EXPECT_DEATH(zuq_req_sizeof_map(req), "BUG");
	EXPECT_DEATH(zuq_req_sizeof_alock_status(req), "BUG");
	// Only the child processes die; this process still owns the request, so the real count goes
	// back before the put.
	req->core_line_count = count;
	zuq_req_put(req);
}

/* Allocation and release from several threads leave every class of the
 * pool full again. */
TEST_F(Request, MillionCyclesOnFourThreadsLeaveThePoolsFull)
{
	constexpr int threads = 4;
	constexpr int cycles = 250000;
	std::vector<std::unique_ptr<pump_queue>> queues;
	std::vector<std::thread> workers;

	for (int t = 0; t < threads; t++) {
		queues.push_back(std::make_unique<pump_queue>());
		ASSERT_EQ(queues.back()->create(cache), 0);
	}
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			zuq_queue_t wq = queues[t]->queue;
			zuq_request *held[4] = {};
			for (int i = 0; i < cycles; i++) {
				// Cycles through 1, 2, 4 up to 256 lines. The last size exceeds the inline limit,
				// so separately allocated maps are exercised along with every pool class.
				uint32_t lines = 1u << (i % 9); /* 1 .. 256 */
				zuq_request *req = zuq_req_new_extended(
				        wq, nullptr, uint64_t(i) * 4096, lines * 4096, i & 1);
				ASSERT_NE(req, nullptr);
				/* Keep a few alive so releases interleave. */
				std::swap(held[i % 4], req);
				// After the swap req is the request made four cycles earlier, or null during the
				// first four, so each thread puts an older request while keeping up to four alive.
				if (req)
					zuq_req_put(req);
			}
			for (auto *req : held)
				if (req)
					zuq_req_put(req);
		});
	}
	for (auto &w : workers)
		w.join();

	// The count is meaningful only after the joins, when no thread holds a request. Each class
	// must again contain as many free elements as it was created with.
	struct env_mpool *pool = host.ctx->resources.req;
	for (int i = 0; i <= zuq_req_size_128; i++) {
		EXPECT_EQ(vrex_mempool_count(pool->allocator[i]->mempool),
		          pool->allocator[i]->element_count)
		        << "class " << i;
	}
	EXPECT_EQ(metadata_refs(), 0);
	// One reference is left on each queue, the one it had before any request was made.
	for (auto &wq : queues)
		EXPECT_EQ(env_atomic_read(&wq->queue->ref_count), 1);
}

/* A request that took lines is counted until the engine is done with it:
 * the put that drops the engine's last reference ends the count while the
 * host's I/O still holds the base one. Two engine references put at once
 * must not both miss that moment. */
TEST_F(Request, TheEnginesLastPutEndsTheReplacingCountWhenTwoPutsRace)
{
	constexpr int rounds = 20000;
	std::atomic<int> round{0}, done{0};
	std::atomic<zuq_request *> current{nullptr};
	auto putter = [&] {
		for (int r = 1; r <= rounds; r++) {
			// Both threads spin until the round number is published, so that their puts start as
			// close together as possible.
			while (round.load(std::memory_order_acquire) < r) {
			}
			zuq_req_put(current.load());
			done.fetch_add(1);
		}
	};
	std::thread a(putter), b(putter);
	int missed = 0;
	for (int r = 1; r <= rounds; r++) {
		zuq_request *req = zuq_req_new(q, nullptr, 0, 4096, ZUQ_WRITE);
		ASSERT_NE(req, nullptr);
		/* As a live host I/O holds it. */
		env_atomic_set(&req->ioi.meta.ref_count, 1);
		// Starts the count and then adds two references to the base one, making three. The two
		// racing puts bring it down to one, and whichever gets there last must clear replacing.
		zuq_replacing_begin(req);
		zuq_req_get(req);
		zuq_req_get(req);
		// The pointer is stored before the round number is released, so a thread that sees the new
		// round also sees this round's request.
		current.store(req);
		round.store(r, std::memory_order_release);
		// Waits for both puts of this round, two per round in total, before looking at the flag or
		// reusing anything.
		while (done.load() < 2 * r) {
		}
		missed += req->replacing != 0;
		env_atomic_set(&req->ioi.meta.ref_count, 0);
		// Ends a count that was missed, so one failing round is tallied once and does not carry
		// over into the later rounds or the final sum.
		if (req->replacing)
			zuq_replacing_end(req);
		zuq_req_put(req);
	}
	a.join();
	b.join();
	EXPECT_EQ(missed, 0) << "rounds whose count outlived the engine's references";
	// Adds both counters, because a request left counted in either one would be a leak.
	EXPECT_EQ(env_atomic_read(&cache->replacing.count[0]) +
	                  env_atomic_read(&cache->replacing.count[1]),
	          0);
}

} // namespace
