/* Dispatch: the effective cache mode of a host request, fallback
 * pass-through, the engine table and the queue operations. */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/cache_engine.h"
#include "engine/engine_common.h"
#include "engine_cache.h"
#include "zuq_core_volume.h"

namespace
{

using test::engine_cache;
using test::engine_cache_options;
using test::host_io;

// One row of the mode table. The options hook runs before the cache is built and the setup hook
// after it; either may be null.
struct mode_case {
	const char *name;
	std::function<void(engine_cache_options &)> options;
	std::function<void(engine_cache &)> setup;
	uint64_t addr;
	uint32_t bytes;
	uint32_t dir;
	uint32_t io_class;
	zuq_req_cache_mode_t expected;
	bool dirty; /* holds a dirty reference afterwards */
};

// Changes the class's configuration in place. With valid false the mode is still stored, which
// lets a row prove that it is passed over.
void set_class(engine_cache &ec, int id, zuq_cache_mode_t mode, bool valid = true)
{
	ec.cache->user_parts[id].config->flags.valid = valid;
	ec.cache->user_parts[id].config->cache_mode = mode;
}

// Without this the metadata counter stays frozen, and requests resolve to direct to core before
// the other rules are looked at.
void cached(engine_cache_options &o)
{
	o.metadata_frozen = false;
}

void wb(engine_cache_options &o)
{
	o.metadata_frozen = false;
	o.cache_mode = zuq_cache_mode_wb;
}

// Sets the counter equal to the threshold, the lowest value at which fallback counts as on.
void fallback_on(engine_cache &ec)
{
	ec.cache->fallback_pt_error_threshold = 3;
	env_atomic_set(&ec.cache->fallback_pt_error_counter, 3);
}

// The rows pin down both the rules and their precedence. Direct to core beats fallback, and a
// frozen dirty counter turns lazy writes into write-through but leaves reads alone. Alignment is
// judged against the 4096-byte line: 6144 bytes from 4096 end at 10240, in the middle of a line,
// while 8192 bytes from 8192 end at 16384, on a boundary.
const mode_case mode_cases[] = {
        {"metadata frozen: direct to core", nullptr, nullptr, 0, 4096, ZUQ_WRITE, 0,
         zuq_req_cache_mode_d2c, false},
        {"direct to core wins over fallback", nullptr, fallback_on, 0, 4096, ZUQ_READ, 0,
         zuq_req_cache_mode_d2c, false},
        {"fallback on", cached, fallback_on, 0, 4096, ZUQ_READ, 0, zuq_req_cache_mode_pt, false},
        {"fallback threshold 0 is off", cached,
         [](engine_cache &ec) { env_atomic_set(&ec.cache->fallback_pt_error_counter, 5); }, 0, 4096,
         ZUQ_READ, 0, zuq_req_cache_mode_wt, false},
        {"unaligned with pt_unaligned_io", cached,
         [](engine_cache &ec) { ec.cache->pt_unaligned_io = true; }, 4096, 6144, ZUQ_READ, 0,
         zuq_req_cache_mode_pt, false},
        {"unaligned without pt_unaligned_io", cached, nullptr, 4096, 6144, ZUQ_READ, 0,
         zuq_req_cache_mode_wt, false},
        {"aligned with pt_unaligned_io", cached,
         [](engine_cache &ec) { ec.cache->pt_unaligned_io = true; }, 8192, 8192, ZUQ_READ, 0,
         zuq_req_cache_mode_wt, false},
        {"more lines than the cache has",
         [](engine_cache_options &o) {
	         // The row has just one options hook, so it must unfreeze the metadata itself. Five
	         // lines of 4096 bytes cannot fit in a cache of four, which forces pass-through.
	         cached(o);
	         o.cachelines = 4;
         },
         nullptr, 0, 5 * 4096, ZUQ_READ, 0, zuq_req_cache_mode_pt, false},
        {"as many lines as the cache has",
         [](engine_cache_options &o) {
	         // The boundary case: a request for four lines in a four-line cache is still cached.
	         cached(o);
	         o.cachelines = 4;
         },
         nullptr, 0, 4 * 4096, ZUQ_READ, 0, zuq_req_cache_mode_wt, false},
        {"write-back write takes a dirty reference", wb, nullptr, 0, 4096, ZUQ_WRITE, 0,
         zuq_req_cache_mode_wb, true},
        {"write-back write while dirty is frozen", wb,
         [](engine_cache &ec) { zuq_refcnt_split_freeze(&ec.cache->refcnt.dirty); }, 0, 4096,
         ZUQ_WRITE, 0, zuq_req_cache_mode_wt, false},
        {"write-back read while dirty is frozen", wb,
         [](engine_cache &ec) { zuq_refcnt_split_freeze(&ec.cache->refcnt.dirty); }, 0, 4096,
         ZUQ_READ, 0, zuq_req_cache_mode_wb, false},
        {"write-only write while dirty is frozen", cached,
         [](engine_cache &ec) {
	         // Requests in this row use class 0, so changing that class makes the write lazy
	         // without changing the cache's own mode.
	         set_class(ec, 0, zuq_cache_mode_wo);
	         zuq_refcnt_split_freeze(&ec.cache->refcnt.dirty);
         },
         0, 4096, ZUQ_WRITE, 0, zuq_req_cache_mode_wt, false},
        {"the IO class's mode", cached,
         [](engine_cache &ec) { set_class(ec, 5, zuq_cache_mode_wa); }, 0, 4096, ZUQ_WRITE, 5,
         zuq_req_cache_mode_wa, false},
        {"an IO class that is not valid goes to class 0", cached,
         [](engine_cache &ec) {
	         // The two classes get different modes, so the expected write-invalidate can come only
	         // from class 0 and not from the invalid class 5.
	         set_class(ec, 5, zuq_cache_mode_wa, false);
	         set_class(ec, 0, zuq_cache_mode_wi);
         },
         0, 4096, ZUQ_WRITE, 5, zuq_req_cache_mode_wi, false},
        {"class mode max takes the cache's", wb,
         [](engine_cache &ec) { set_class(ec, 0, zuq_cache_mode_max); }, 0, 4096, ZUQ_READ, 0,
         zuq_req_cache_mode_wb, false},
        {"class mode none takes the cache's", wb, nullptr, 0, 4096, ZUQ_READ, 0,
         zuq_req_cache_mode_wb, false},
};

/* A request set up as the front volume's submission sets it up. */
struct resolved_request {
	// Stops after the mode is resolved: the request is never submitted, so a test sees just the
	// decision and the references it took.
	resolved_request(engine_cache &ec, const mode_case &c)
	    : hio(ec.front(), ec.queue(), c.addr, c.bytes, c.dir, c.io_class)
	{
		req = zuq_io_to_req(hio.io);
		// Must be set before resolving, because the mode is looked up through the request's class.
		req->part_id = zuq_user_part_class2id(ec.cache, c.io_class);
		req->core = ec.core();
		zuq_resolve_effective_cache_mode(ec.cache, ec.core(), req);
	}
	// Returns the dirty reference that a lazy write took, since no completion will do it. The body
	// runs before hio is destroyed, so req still points to a live request.
	~resolved_request()
	{
		if (req->dirty) {
			req->dirty = 0;
			zuq_refcnt_split_dec(&req->cache->refcnt.dirty);
		}
	}

	host_io hio;
	struct zuq_request *req;
};

TEST(ModeResolution, Table)
{
	for (const auto &c : mode_cases) {
		SCOPED_TRACE(c.name);
		engine_cache_options o;
		if (c.options)
			c.options(o);
		// A fresh cache for each row keeps frozen counters, class modes and error counts from
		// leaking into the next one.
		engine_cache ec(o);
		if (c.setup)
			c.setup(ec);

		resolved_request r(ec, c);
		EXPECT_EQ(r.req->cache_mode, c.expected);
		EXPECT_EQ(bool(r.req->dirty), c.dirty);
		// Compares the cache's counter as well as the request's flag, so a flag set without a
		// reference, or a reference without a flag, is caught.
		EXPECT_EQ(ec.dirty_refs(), c.dirty ? 1 : 0);
		EXPECT_FALSE(r.req->seq_cutoff);
	}
}

TEST(ModeResolution, SequentialStreamIsCutOff)
{
	engine_cache_options o;
	cached(o);
	engine_cache ec(o);
	zuq_core_t core = ec.core();

	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_always);
	// The threshold is 12288 bytes. Writes at 0, 4096 and 8192 bring the stream to 4096, 8192 and
	// 12288, so the third is cut off, its own length included, and so is the fourth.
	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, 3 * 4096);

	/* Each request continues the one before; the third reaches 12 KiB. */
	const zuq_req_cache_mode_t expected[] = {zuq_req_cache_mode_wt, zuq_req_cache_mode_wt,
	                                         zuq_req_cache_mode_pt, zuq_req_cache_mode_pt};
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		mode_case c = {"",   nullptr,   nullptr, uint64_t(i) * 4096,
		               4096, ZUQ_WRITE, 0,       zuq_req_cache_mode_wt,
		               false};
		resolved_request r(ec, c);
		EXPECT_EQ(r.req->cache_mode, expected[i]);
		EXPECT_EQ(bool(r.req->seq_cutoff), expected[i] == zuq_req_cache_mode_pt);
		// Called after resolving, as the stream must first be judged and then extended; without it
		// the next request would find no stream to continue.
		zuq_core_seq_cutoff_update(core, r.req);
	}

	/* A read at the same place is another stream. */
	mode_case c = {"",   nullptr, nullptr, 4 * 4096, 4096, ZUQ_READ, 0, zuq_req_cache_mode_wt,
	               false};
	// Starts at 16384, exactly where the writes left off, so staying write-through shows that
	// reads and writes are tracked separately.
	resolved_request r(ec, c);
	EXPECT_EQ(r.req->cache_mode, zuq_req_cache_mode_wt);
}

TEST(ModeResolution, SequentialCutoffIsNotAskedOnceDecided)
{
	engine_cache_options o;
	cached(o);
	engine_cache ec(o);
	zuq_core_t core = ec.core();

	env_atomic_set(&core->conf_meta->seq_cutoff_policy, zuq_seq_cutoff_policy_always);
	// A single 4096-byte request already reaches this threshold, so a request continuing the
	// stream would be cut off if the check were made.
	env_atomic_set(&core->conf_meta->seq_cutoff_threshold, 4096);
	ec.cache->pt_unaligned_io = true;

	mode_case first = {"",   nullptr, nullptr, 0, 4096, ZUQ_WRITE, 0, zuq_req_cache_mode_wt,
	                   false};
	{
		// Records a stream that ends at 4096, where the next request begins. The inner scope ends
		// this request before the second is created.
		resolved_request r(ec, first);
		zuq_core_seq_cutoff_update(core, r.req);
	}

	/* Continues the stream, but unaligned decides first. */
	mode_case c = {"",   nullptr, nullptr, 4096, 6144, ZUQ_WRITE, 0, zuq_req_cache_mode_pt,
	               false};
	resolved_request r(ec, c);
	EXPECT_EQ(r.req->cache_mode, zuq_req_cache_mode_pt);
	// Both flags stay clear although the stream qualifies, which tells an early decision on
	// alignment apart from a cutoff that gives the same pass-through mode.
	EXPECT_FALSE(r.req->seq_cutoff);
	EXPECT_FALSE(r.req->seq_cutoff_core);
}

/* ---- fallback pass-through ---- */

TEST(FallbackPassThrough, ThresholdReachedIsAnnouncedOnce)
{
	engine_cache ec;
	const std::string msg =
	        "cache1: Error threshold reached. Fallback Pass Through activated\n";

	ec.cache->fallback_pt_error_threshold = 3;
	// Goes past the threshold of 3 on purpose: the counter keeps rising to 5, but the message
	// appears at the third error and is not repeated at the fourth or fifth.
	for (int i = 1; i <= 5; i++) {
		SCOPED_TRACE(i);
		inc_fallback_pt_error_counter(ec.cache);
		EXPECT_EQ(env_atomic_read(&ec.cache->fallback_pt_error_counter), i);
		EXPECT_EQ(zuq_fallback_pt_is_on(ec.cache), i >= 3);
		EXPECT_EQ(ec.host.count_lines(msg), i >= 3 ? 1 : 0);
	}
}

// The threshold keeps its default here; ten errors must leave the counter at 0, so enabling
// fallback later would not start from old errors.
TEST(FallbackPassThrough, ThresholdZeroCountsNothing)
{
	engine_cache ec;

	for (int i = 0; i < 10; i++)
		inc_fallback_pt_error_counter(ec.cache);

	EXPECT_EQ(env_atomic_read(&ec.cache->fallback_pt_error_counter), 0);
	EXPECT_FALSE(zuq_fallback_pt_is_on(ec.cache));
}

TEST(FallbackPassThroughDeathTest, NegativeCounterIsABrokenInvariant)
{
	// This style runs the death test in a freshly started copy of the program instead of a bare
	// fork, which is more reliable if threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	engine_cache ec;

	env_atomic_set(&ec.cache->fallback_pt_error_counter, -1);
	// The statement runs in a child process, which must die with BUG in its error output; the
	// parent's cache carries on.
	EXPECT_DEATH(zuq_fallback_pt_is_on(ec.cache), "BUG");
}

/* ---- the engine table ---- */

TEST(EngineTable, NamesAndEntries)
{
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_wt), "Write Through");
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_wb), "Write Back");
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_wa), "Write Around");
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_pt), "Pass Through");
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_wi), "Write Invalidate");
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_wo), "Write Only");
	// The none and max values are not real modes, yet asking for their name must give a printable
	// string and not a null pointer.
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_none), "Unknown");
	EXPECT_STREQ(zuq_get_io_iface_name(zuq_cache_mode_max), "Unknown");

	// Unlike the name lookup, the table lookup answers null for max, so a caller has to check
	// before using the entry.
	EXPECT_EQ(zuq_get_io_if(zuq_req_cache_mode_max), nullptr);
	const zuq_io_if *d2c = zuq_get_io_if(zuq_req_cache_mode_d2c);
	ASSERT_NE(d2c, nullptr);
	EXPECT_STREQ(d2c->name, "Direct to core");
	// Both directions share one handler, as this mode does not treat reads and writes differently.
	EXPECT_EQ(d2c->read, d2c->write);
}

TEST(EngineTable, LazyWriteModes)
{
	// Walks the request modes from 0 up to max, so a newly added mode is tested too and must be
	// added to the expectation if it writes lazily.
	for (int m = 0; m < zuq_req_cache_mode_max; m++) {
		auto mode = static_cast<zuq_req_cache_mode_t>(m);
		EXPECT_EQ(zuq_req_cache_mode_has_lazy_write(mode),
		          mode == zuq_req_cache_mode_wb || mode == zuq_req_cache_mode_wo)
		        << m;
	}
}

/* ---- queueing ---- */

struct queued {
	// Creates a request with no core and no length, enough for queue tests that never run it. It
	// is marked internal by default so that pushing it leaves the cache's last access time alone.
	explicit queued(engine_cache &ec, bool internal = true)
	{
		req = zuq_req_new(ec.queue(), nullptr, 0, 0, ZUQ_READ);
		req->info.internal = internal;
	}
	// Drops the reference from zuq_req_new. Popping does not drop it, so a test may still use the
	// request after taking it off the queue.
	~queued() { zuq_req_put(req); }
	// A copy would put the same request twice.
	queued(const queued &) = delete;

	struct zuq_request *req;
};

TEST(Queueing, BackIsInOrderFrontGoesFirst)
{
	engine_cache ec;
	zuq_queue_t q = ec.queue();
	queued a(ec), b(ec), c(ec), d(ec);

	// The last argument chooses how the queue is kicked: false asks for a later run, true allows a
	// synchronous one. Two pushes of each kind give the counts of 2 and 2 checked below.
	zuq_engine_push_req_back(a.req, false);
	zuq_engine_push_req_back(b.req, true);
	zuq_engine_push_req_back(c.req, false);
	zuq_engine_push_req_front(d.req, true);

	EXPECT_EQ(zuq_queue_pending_io(q), 4u);
	EXPECT_EQ(ec.pump_of(q).counters.kicks, 2u);
	EXPECT_EQ(ec.pump_of(q).counters.sync_kicks, 2u);

	// Pushed last but popped first, because it went to the front; the others keep their order of
	// arrival whichever kick they asked for.
	EXPECT_EQ(zuq_engine_pop_req(q), d.req);
	EXPECT_EQ(zuq_engine_pop_req(q), a.req);
	EXPECT_EQ(zuq_engine_pop_req(q), b.req);
	EXPECT_EQ(zuq_engine_pop_req(q), c.req);
	// An empty queue yields null, and the pending count is back to zero.
	EXPECT_EQ(zuq_engine_pop_req(q), nullptr);
	EXPECT_EQ(zuq_queue_pending_io(q), 0u);
}

TEST(Queueing, PushFrontIfSetsTheStepAndClearsTheError)
{
	engine_cache ec;
	queued a(ec);
	// Static because the request keeps a pointer to the step rather than a copy, as the pointer
	// comparison below shows.
	static const zuq_io_if step = {nullptr, nullptr, nullptr};

	// A leftover error from an earlier step; the push must clear it so the next step does not
	// start out as failed.
	a.req->error = -5;
	zuq_engine_push_req_front_if(a.req, &step, false);

	EXPECT_EQ(a.req->error, 0);
	EXPECT_EQ(a.req->io_if, &step);
	EXPECT_EQ(zuq_engine_pop_req(ec.queue()), a.req);
}

TEST(Queueing, OnlyHostRequestsMarkTheCacheActive)
{
	engine_cache ec;
	queued internal(ec, true), host(ec, false);

	// A marker value: if it is unchanged after a push, the access time was not written.
	env_atomic_set(&ec.cache->last_access_ms, 12345);
	zuq_engine_push_req_back(internal.req, false);
	EXPECT_EQ(env_atomic_read(&ec.cache->last_access_ms), 12345);

	zuq_engine_push_req_back(host.req, false);
	EXPECT_NE(env_atomic_read(&ec.cache->last_access_ms), 12345);

	// Empties the queue before the destructors put the requests, so none is released while still
	// linked in it.
	while (zuq_engine_pop_req(ec.queue()))
		;
}

} // namespace
