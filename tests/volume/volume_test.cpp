/*
 * Tests the volume layer by registering a fake volume type whose callbacks count their calls in
 * one global record and end I/O at once with success. Most tests follow one path: register the
 * type, create a volume, open it, take an I/O object, put it back, close, destroy. That order
 * matters, because close waits for I/O objects still held. The tests then compare the counters,
 * the returned errors and the zone usage to tell whether the volume answered by itself or asked
 * the type, and whether memory came back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"
#include "zuq_ctx_priv.h"
#include "zuq_volume_priv.h"

namespace
{

/* A volume type that records what the engine asks of it. */
struct probe_state {
	std::atomic<int> opens{0}, closes{0}, lengths{0}, inits{0}, deinits{0};
	std::atomic<int> submits{0}, flushes{0}, discards{0};
	// What p_open returns. A test sets it nonzero to make the next open fail; the volume is
	// expected to pass the value on unchanged.
	int open_result = 0;
	int init_result = 0;
	/* Set when close ran, with the I/O count seen at that moment. */
	std::atomic<bool> close_seen_ios_alive{false};
	// Kept by the test itself, not by the engine: it is set after the I/O objects are created and
	// lowered just before each final put.
	std::atomic<int> ios_alive{0};
};

// Global because the callbacks are plain functions that share it with the test body. The counters
// are atomic since close may run on another thread.
probe_state g_probe;

int p_open(zuq_volume_t, void *)
{
	g_probe.opens++;
	return g_probe.open_result;
}
// Runs on the thread that called zuq_volume_close, and samples ios_alive there to show whether
// close came too early.
void p_close(zuq_volume_t)
{
	g_probe.closes++;
	g_probe.close_seen_ios_alive = g_probe.ios_alive.load() != 0;
}
uint64_t p_length(zuq_volume_t)
{
	g_probe.lengths++;
	return 1 << 20;
}
unsigned p_max_io(zuq_volume_t)
{
	return 128 << 10;
}
int p_on_init(zuq_volume_t)
{
	g_probe.inits++;
	return g_probe.init_result;
}
void p_on_deinit(zuq_volume_t)
{
	g_probe.deinits++;
}
// Ends the I/O before returning, so a test can check the result right after the submit call
// without waiting.
void p_submit(zuq_io *io)
{
	g_probe.submits++;
	zuq_io_end(io, 0);
}
void p_flush(zuq_io *io)
{
	g_probe.flushes++;
	zuq_io_end(io, 0);
}
void p_discard(zuq_io *io)
{
	g_probe.discards++;
	zuq_io_end(io, 0);
}
// No data is moved in these tests, so the two data callbacks only need to exist.
int p_set_data(zuq_io *, ctx_data_t *, uint32_t)
{
	return 0;
}
ctx_data_t *p_get_data(zuq_io *)
{
	return nullptr;
}

// Builds a fresh, complete set of properties by value, so a test can remove or add operations
// without affecting another one.
zuq_volume_properties probe_props(uint32_t io_priv = 0)
{
	zuq_volume_properties p{};
	p.name = "probe";
	p.io_priv_size = io_priv;
	// Gives the volume a private area, whose pointer the move and failed-init tests follow.
	p.volume_priv_size = 64;
	p.io_ops = {p_set_data, p_get_data};
	p.ops.submit_io = p_submit;
	p.ops.submit_flush = p_flush;
	p.ops.submit_discard = p_discard;
	p.ops.on_init = p_on_init;
	p.ops.on_deinit = p_on_deinit;
	p.ops.open = p_open;
	p.ops.close = p_close;
	p.ops.get_length = p_length;
	p.ops.get_max_io_size = p_max_io;
	return p;
}

/* A registered probe type in its own context. */
class VolumeTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// The atomics make the record non-assignable, so it is destroyed and rebuilt in place.
		// This clears the counters and the forced results left by the previous test.
		g_probe.~probe_state();
		new (&g_probe) probe_state();
		// Held in the fixture rather than in a local, because the registered type keeps pointing
		// at it after SetUp returns.
		props = probe_props(16);
		// Takes id 2; tests that add another type to the same context use 4 or 5.
		ASSERT_EQ(zuq_ctx_register_volume_type(h.ctx, 2, &props), 0);
		type = zuq_ctx_get_volume_type(h.ctx, 2);
	}

	// The uuid record lives only until this function returns, so callers depend on the volume
	// having made its own copy. EXPECT is used because ASSERT cannot appear in a function that
	// returns a value; after a failure the caller gets whatever create left in v, which starts as
	// null.
	zuq_volume_t create(const char *name = "probe0")
	{
		test::str_uuid uuid(name);
		zuq_volume_t v = nullptr;
		EXPECT_EQ(zuq_volume_create(&v, type, &uuid.uuid), 0);
		return v;
	}

	test::host_ctx h{false};
	zuq_volume_properties props;
	zuq_volume_type_t type = nullptr;
};

/* ---- volume types ---- */

struct type_case {
	const char *what;
	// Changes a complete set of properties into the case under test. The table's lambdas capture
	// nothing, so they convert to this plain pointer.
	void (*spoil)(zuq_volume_properties &p);
	int expected;
	friend void PrintTo(const type_case &c, std::ostream *os) { *os << c.what; }
};

class VolumeTypeValidation : public ::testing::TestWithParam<type_case>
{
};

TEST_P(VolumeTypeValidation, RequiredOperations)
{
	zuq_volume_properties p = probe_props();
	GetParam().spoil(p);
	// Taken before init, so a refused type can be shown to have left the zones exactly as they
	// were.
	const test::zone_usage before = test::zone_usage_now();

	struct zuq_volume_type *type = nullptr;
	int ret = zuq_volume_type_init(&type, &p, nullptr);
	EXPECT_EQ(ret, GetParam().expected);
	if (ret) {
		EXPECT_EQ(type, nullptr);
		/* Nothing allocated. */
		EXPECT_EQ(test::zone_usage_now(), before);
	} else {
		ASSERT_TRUE(type);
		// The type stores the pointer, not a copy, so the properties must outlive it.
		EXPECT_EQ(type->properties, &p);
		zuq_volume_type_deinit(type);
	}
}

INSTANTIATE_TEST_SUITE_P(
        Table, VolumeTypeValidation,
        ::testing::Values(
                type_case{"complete", [](zuq_volume_properties &) {}, 0},
                type_case{"no_submit_io",
                          [](zuq_volume_properties &p) { p.ops.submit_io = nullptr; },
                          -ZUQ_ERR_INVAL},
                type_case{"no_open", [](zuq_volume_properties &p) { p.ops.open = nullptr; },
                          -ZUQ_ERR_INVAL},
                type_case{"no_close", [](zuq_volume_properties &p) { p.ops.close = nullptr; },
                          -ZUQ_ERR_INVAL},
                type_case{"no_get_max_io_size",
                          [](zuq_volume_properties &p) { p.ops.get_max_io_size = nullptr; },
                          -ZUQ_ERR_INVAL},
                type_case{"no_get_length",
                          [](zuq_volume_properties &p) { p.ops.get_length = nullptr; },
                          -ZUQ_ERR_INVAL},
                type_case{"atomic_without_submit_metadata",
                          [](zuq_volume_properties &p) { p.caps.atomic_writes = 1; },
                          -ZUQ_ERR_INVAL},
                type_case{"atomic_with_submit_metadata",
                          [](zuq_volume_properties &p) {
	                          p.caps.atomic_writes = 1;
	                          p.ops.submit_metadata = p_submit;
                          },
                          0},
                type_case{"optional_operations_absent",
                          [](zuq_volume_properties &p) {
	                          // Being optional at init does not mean the same at use: a missing
	                          // discard ends the I/O with 0, while a missing flush is fatal when a
	                          // flush is submitted.
	                          p.ops.submit_flush = nullptr;
	                          p.ops.submit_discard = nullptr;
	                          p.ops.on_init = nullptr;
	                          p.ops.on_deinit = nullptr;
                          },
                          0}),
        [](const auto &info) { return std::string(info.param.what); });

/* The extended record chooses the allocator. */
int g_ext_inits, g_ext_news;
// Counts the call and hands it to the default allocator, so I/O objects behave as usual while the
// counter proves which allocator was chosen.
int ext_init(zuq_io_allocator_t a, uint32_t s, const char *n)
{
	g_ext_inits++;
	return zuq_io_allocator_default_init(a, s, n);
}
void *ext_new(zuq_io_allocator_t a, zuq_volume_t v, zuq_queue_t q, uint64_t addr, uint32_t b,
              uint32_t d)
{
	g_ext_news++;
	return zuq_io_allocator_default_new(a, v, q, addr, b, d);
}
constexpr zuq_io_allocator_type ext_allocator = {
        {ext_init, zuq_io_allocator_default_deinit, ext_new, zuq_io_allocator_default_del}};

TEST_F(VolumeTest, ExtendedPropertiesChooseTheAllocator)
{
	zuq_volume_properties p = probe_props();
	zuq_volume_extended ext{&ext_allocator};
	g_ext_inits = g_ext_news = 0;
	ASSERT_EQ(zuq_ctx_register_volume_type_internal(h.ctx, 4, &p, &ext), 0);
	// The allocator is set up during registration, before any volume of the type exists.
	EXPECT_EQ(g_ext_inits, 1);

	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_volume_create(&v, zuq_ctx_get_volume_type(h.ctx, 4), nullptr), 0);
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	zuq_io *io = zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0);
	ASSERT_TRUE(io);
	EXPECT_EQ(g_ext_news, 1);
	// Must come before the close below, which would otherwise block this thread for good on its
	// own I/O object.
	zuq_io_put(io);
	zuq_volume_close(v);
	zuq_volume_destroy(v);
	/* The registry keeps a pointer to p. */
	zuq_ctx_unregister_volume_type(h.ctx, 4);
}

/* ---- I/O creation ---- */

TEST_F(VolumeTest, IoCreationFollowsTheVolumeState)
{
	zuq_volume_t v = create();

	/* Initialised but never opened. */
	EXPECT_EQ(zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0), nullptr);

	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	// Address and length must both be multiples of 512. Zero length passes at 4096 but not at 511,
	// so the address is checked even when there is nothing to transfer; 0+1000 fails because 1000
	// is 512 + 488.
	struct {
		uint64_t addr;
		uint32_t bytes;
		bool created;
	} table[] = {{4096, 0, true},   {0, 512, true},   {512, 4096, true},
	             {100, 512, false}, {0, 1000, false}, {511, 0, false}};
	for (const auto &c : table) {
		SCOPED_TRACE(std::to_string(c.addr) + "+" + std::to_string(c.bytes));
		zuq_io *io = zuq_volume_new_io(v, nullptr, c.addr, c.bytes, ZUQ_WRITE, 3, 0x55);
		EXPECT_EQ(io != nullptr, c.created);
		if (io) {
			EXPECT_EQ(io->addr, c.addr);
			EXPECT_EQ(io->bytes, c.bytes);
			EXPECT_EQ(io->dir, uint32_t(ZUQ_WRITE));
			EXPECT_EQ(io->io_class, 3u);
			EXPECT_EQ(io->flags, 0x55u);
			EXPECT_EQ(io->end, nullptr);
			EXPECT_EQ(zuq_io_get_volume(io), v);
			/* The type's private area sits right behind the I/O. */
			EXPECT_EQ(zuq_io_get_priv(io), (void *)(io + 1));
			EXPECT_EQ(zuq_io_get_internal(io)->meta.volume, v);
			zuq_io_put(io);
		}
	}

	zuq_volume_close(v);
	EXPECT_EQ(zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0), nullptr);
	zuq_volume_destroy(v);
}

TEST_F(VolumeTest, OpenTwiceAndFailedOpen)
{
	zuq_volume_t v = create();

	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	// The second open is refused by the volume before the type is asked, so opens stays at 1 and
	// the first open remains usable.
	EXPECT_EQ(zuq_volume_open(v, nullptr), -ZUQ_ERR_NOT_OPEN_EXC);
	EXPECT_EQ(g_probe.opens, 1);
	zuq_io *io = zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0);
	EXPECT_TRUE(io);
	zuq_io_put(io);
	zuq_volume_close(v);

	// A failed open leaves the volume closed: it creates no I/O, reports length 0 and can be
	// destroyed without a close.
	g_probe.open_result = -5;
	EXPECT_EQ(zuq_volume_open(v, nullptr), -5);
	EXPECT_EQ(zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0), nullptr);
	EXPECT_EQ(zuq_volume_get_length(v), 0u);
	zuq_volume_destroy(v);
}

TEST_F(VolumeTest, ClosedVolumeAsksTheTypeNothing)
{
	zuq_volume_t v = create();

	// Closing a volume that was never opened is allowed and does not reach the type.
	zuq_volume_close(v);
	EXPECT_EQ(g_probe.closes, 0);
	EXPECT_EQ(zuq_volume_get_length(v), 0u);
	EXPECT_EQ(zuq_volume_get_max_io_size(v), 0u);
	// The two zeros above came from the volume itself, as p_length was not called; once open, the
	// same query returns the probe's 1 << 20.
	EXPECT_EQ(g_probe.lengths, 0);

	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	EXPECT_EQ(zuq_volume_get_length(v), 1u << 20);
	EXPECT_EQ(zuq_volume_get_max_io_size(v), 128u << 10);
	zuq_volume_close(v);
	EXPECT_EQ(g_probe.closes, 1);
	zuq_volume_destroy(v);
}

/* Close blocks its thread until the last I/O object is put, then closes. */
TEST_F(VolumeTest, CloseWaitsForTheLastIoOnAnotherThread)
{
	zuq_volume_t v = create();
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);

	std::vector<zuq_io *> ios;
	for (int i = 0; i < 3; i++) {
		ios.push_back(zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0));
		ASSERT_TRUE(ios.back());
	}
	g_probe.ios_alive = 3;

	std::atomic<bool> closed{false};
	// Close needs its own thread, because this one holds the I/O objects it waits for.
	std::thread closer([&] {
		zuq_volume_close(v);
		closed = true;
	});

	/* Closing has begun once the counter is frozen: no new I/O from here. */
	while (!zuq_refcnt_split_frozen(&v->refcnt))
		std::this_thread::yield();
	EXPECT_EQ(zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0), nullptr);

	for (int i = 0; i < 2; i++) {
		// Lowered before the put, not after: the last put lets the closer run p_close at once, and
		// a late decrement would make it see an I/O still alive.
		g_probe.ios_alive--;
		zuq_io_put(ios[i]);
	}
	// Two of three objects are gone, so one reference still holds the close back.
	EXPECT_FALSE(closed.load());
	EXPECT_EQ(g_probe.closes, 0);

	/* An extra reference holds the object as well. */
	zuq_io_get(ios[2]);
	// Undoes only the extra get, leaving the original reference in place.
	zuq_io_put(ios[2]);
	EXPECT_FALSE(closed.load());

	g_probe.ios_alive--;
	zuq_io_put(ios[2]);
	closer.join();
	EXPECT_TRUE(closed.load());
	EXPECT_EQ(g_probe.closes, 1);
	EXPECT_FALSE(g_probe.close_seen_ios_alive.load());

	/* Reopened, it accepts I/O again. */
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	zuq_io *io = zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0);
	EXPECT_TRUE(io);
	zuq_io_put(io);
	zuq_volume_close(v);
	zuq_volume_destroy(v);
}

/* ---- submission ---- */

struct submit_case {
	const char *what;
	test::submit_kind kind;
	bool open;
	// Only affects discard, the one operation the test removes.
	bool type_has_op;
	int expected;
	// Expected number of submit callbacks: 0 means the volume ended the I/O on its own.
	int reaches_type;
	friend void PrintTo(const submit_case &c, std::ostream *os) { *os << c.what; }
};

// Combines the fixture's context and probe reset with a parameter, which VolumeTest itself does
// not carry.
class VolumeSubmit : public VolumeTest, public ::testing::WithParamInterface<submit_case>
{
};

TEST_P(VolumeSubmit, EndsAsTheStateSays)
{
	const submit_case &c = GetParam();
	zuq_volume_properties p = probe_props();
	if (!c.type_has_op)
		p.ops.submit_discard = nullptr;
	ASSERT_EQ(zuq_ctx_register_volume_type(h.ctx, 5, &p), 0);

	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_volume_create(&v, zuq_ctx_get_volume_type(h.ctx, 5), nullptr), 0);
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	zuq_io *io = zuq_volume_new_io(v, nullptr, 0, 4096, ZUQ_WRITE, 0, 0);
	ASSERT_TRUE(io);
	// A real close would wait for the I/O held here, so the flag is cleared by hand to reach the
	// submit path of a closed volume.
	if (!c.open)
		v->opened = false; /* closed under a live I/O object */

	test::io_result r;
	zuq_io_set_cmpl(io, &r, nullptr, test::io_result::end);
	switch (c.kind) {
	case test::submit_kind::io:
		zuq_volume_submit_io(io);
		break;
	case test::submit_kind::flush:
		zuq_volume_submit_flush(io);
		break;
	case test::submit_kind::discard:
		zuq_volume_submit_discard(io);
		break;
	}
	// A refused I/O still ends through its callback, exactly once, with the error as its result.
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.error, c.expected);
	// Adds up all three counters. For discard_without_op both the error and this sum are 0: the
	// volume reports success without the type. With the volume closed as well, the closed state
	// wins and gives -ZUQ_ERR_IO.
	EXPECT_EQ(g_probe.submits + g_probe.flushes + g_probe.discards, c.reaches_type);

	// Restored so that the close below starts from the open state the volume was really in.
	v->opened = true;
	zuq_io_put(io);
	zuq_volume_close(v);
	zuq_volume_destroy(v);
	zuq_ctx_unregister_volume_type(h.ctx, 5);
}

INSTANTIATE_TEST_SUITE_P(
        Table, VolumeSubmit,
        ::testing::Values(
                submit_case{"io_open", test::submit_kind::io, true, true, 0, 1},
                submit_case{"io_closed", test::submit_kind::io, false, true, -ZUQ_ERR_IO, 0},
                submit_case{"flush_open", test::submit_kind::flush, true, true, 0, 1},
                submit_case{"flush_closed", test::submit_kind::flush, false, true, -ZUQ_ERR_IO, 0},
                submit_case{"discard_open", test::submit_kind::discard, true, true, 0, 1},
                submit_case{"discard_closed", test::submit_kind::discard, false, true, -ZUQ_ERR_IO,
                            0},
                submit_case{"discard_without_op", test::submit_kind::discard, true, false, 0, 0},
                submit_case{"discard_without_op_closed", test::submit_kind::discard, false, false,
                            -ZUQ_ERR_IO, 0}),
        [](const auto &info) { return std::string(info.param.what); });

TEST_F(VolumeTest, IoStartRunsOnce)
{
	zuq_volume_t v = create();
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	zuq_io *io = zuq_volume_new_io(v, nullptr, 0, 512, ZUQ_READ, 0, 0);
	ASSERT_TRUE(io);

	// Static because a lambda with captures could not become the plain function pointer that start
	// needs. It is reset separately, as the initial value applies only once per process.
	static int starts;
	starts = 0;
	io->start = [](zuq_io *) { starts++; };
	zuq_io_start(io);
	zuq_io_start(io);
	EXPECT_EQ(starts, 1);

	/* Without an end callback, ending does nothing. */
	zuq_io_end(io, -1);

	zuq_io_put(io);
	zuq_volume_close(v);
	zuq_volume_destroy(v);
}

TEST(VolumeDeathTest, MissingOperationsAtUseAreFatal)
{
	// This style runs each death check in a freshly executed child process, which repeats the test
	// up to that statement.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	test::host_ctx h(false);
	zuq_volume_properties p = probe_props();
	p.ops.submit_flush = nullptr;
	ASSERT_EQ(zuq_ctx_register_volume_type(h.ctx, 1, &p), 0);
	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_volume_create(&v, zuq_ctx_get_volume_type(h.ctx, 1), nullptr), 0);
	ASSERT_EQ(zuq_volume_open(v, nullptr), 0);
	// Each fatal call happens in a child, so the parent can offer this one I/O to several of them
	// and still put it normally at the end.
	zuq_io *io = zuq_volume_new_io(v, nullptr, 0, 0, ZUQ_WRITE, 0, 0);
	ASSERT_TRUE(io);

	EXPECT_DEATH(zuq_volume_submit_flush(io), "BUG");
	EXPECT_DEATH(zuq_volume_submit_metadata(io), "BUG");
	EXPECT_DEATH(zuq_volume_submit_write_zeroes(io), "BUG");
	EXPECT_DEATH(zuq_volume_destroy(nullptr), "BUG");

	zuq_io_put(io);
	zuq_volume_close(v);
	zuq_volume_destroy(v);
}

/* ---- uuids and ownership ---- */

TEST_F(VolumeTest, UuidSizeBounds)
{
	// One byte longer than the limit, so both the fitting and the oversized record can point into
	// the same buffer.
	std::string data(ZUQ_VOLUME_UUID_MAX_SIZE + 1, 'u');
	zuq_volume_t v = nullptr;

	zuq_volume_uuid fits{ZUQ_VOLUME_UUID_MAX_SIZE, data.data()};
	ASSERT_EQ(zuq_volume_create(&v, type, &fits), 0);
	EXPECT_EQ(zuq_volume_get_uuid(v)->size, 4092u);
	EXPECT_EQ(memcmp(zuq_volume_get_uuid(v)->data, data.data(), 4092), 0);
	zuq_volume_destroy(v);

	v = nullptr;
	zuq_volume_uuid too_long{ZUQ_VOLUME_UUID_MAX_SIZE + 1, data.data()};
	EXPECT_EQ(zuq_volume_create(&v, type, &too_long), -ZUQ_ERR_INVAL);
	EXPECT_EQ(v, nullptr);

	// The terminating NUL counts towards the size: 4091 characters give 4092, which just fits,
	// while 4092 give 4093 and are refused. The refused call leaves the earlier pointer in place.
	std::string s4091(4091, 's'), s4092(4092, 's');
	zuq_volume_uuid u{};
	EXPECT_EQ(zuq_uuid_set_str(&u, s4091.data()), 0);
	EXPECT_EQ(u.size, 4092u);
	EXPECT_EQ(u.data, s4091.data());
	EXPECT_EQ(zuq_uuid_set_str(&u, s4092.data()), -ZUQ_ERR_INVAL);
	EXPECT_EQ(u.data, s4091.data());
}

// Covers both ways a volume can exist without a successful on_init: created with no uuid, or
// failed in the callback.
TEST_F(VolumeTest, OnInitOnlyWithAUuidAndItsFailureReleasesAll)
{
	zuq_volume_t v = nullptr;
	ASSERT_EQ(zuq_volume_create(&v, type, nullptr), 0);
	EXPECT_EQ(g_probe.inits, 0);
	zuq_volume_destroy(v);
	// on_deinit runs even though on_init did not, so a type must cope with a deinit that has no
	// matching init.
	EXPECT_EQ(g_probe.deinits, 1);

	const test::zone_usage before = test::zone_usage_now();
	g_probe.init_result = -7;
	test::str_uuid uuid("fails");
	v = nullptr;
	EXPECT_EQ(zuq_volume_create(&v, type, &uuid.uuid), -7);
	EXPECT_EQ(v, nullptr);
	EXPECT_EQ(g_probe.inits, 1);
	EXPECT_EQ(test::zone_usage_now(), before);

	/* Embedded: the failed object is left owning nothing. */
	struct zuq_volume embedded = {};
	// The last argument asks for a copy of the uuid, so the failure path has both that copy and
	// the private area to release.
	EXPECT_EQ(zuq_volume_init(&embedded, type, &uuid.uuid, true), -7);
	EXPECT_EQ(embedded.priv, nullptr);
	EXPECT_EQ(embedded.uuid.data, nullptr);
	EXPECT_EQ(test::zone_usage_now(), before);
	// Must be harmless after a failed init: deinits stays at 1, the count left by the first
	// volume.
	zuq_volume_deinit(&embedded);
	EXPECT_EQ(g_probe.deinits, 1);
}

TEST_F(VolumeTest, BorrowedUuidIsNotFreed)
{
	test::str_uuid uuid("borrowed");
	struct zuq_volume embedded = {};

	// With false the volume only points at the caller's bytes, so they must stay valid for as long
	// as it uses them, and deinit must leave them alone.
	ASSERT_EQ(zuq_volume_init(&embedded, type, &uuid.uuid, false), 0);
	EXPECT_EQ(embedded.uuid.data, uuid.uuid.data);
	EXPECT_FALSE(embedded.uuid_copy);
	zuq_volume_deinit(&embedded);
	EXPECT_EQ(embedded.uuid.data, uuid.uuid.data);
	EXPECT_EQ(uuid.text, "borrowed");
}

TEST_F(VolumeTest, MoveTransfersEverything)
{
	const test::zone_usage before = test::zone_usage_now();
	zuq_volume_t a = create("moved");
	ASSERT_EQ(zuq_volume_open(a, nullptr), 0);
	void *a_uuid = a->uuid.data;
	void *a_priv = a->priv;

	// Lives on the stack, so it is finished with deinit, whereas the heap object a still needs
	// destroy after its contents have moved out.
	struct zuq_volume b = {};
	zuq_volume_move(&b, a);

	EXPECT_TRUE(b.opened);
	EXPECT_EQ(b.type, type);
	EXPECT_EQ(b.uuid.data, a_uuid);
	EXPECT_TRUE(b.uuid_copy);
	EXPECT_EQ(b.priv, a_priv);
	EXPECT_EQ(a->type, nullptr);
	EXPECT_FALSE(a->opened);
	EXPECT_EQ(a->priv, nullptr);

	/* The counter came along: B serves I/O and closes properly. */
	zuq_io *io = zuq_volume_new_io(&b, nullptr, 0, 512, ZUQ_READ, 0, 0);
	EXPECT_TRUE(io);
	zuq_io_put(io);

	/* A frees nothing (no on_deinit either: it has no type). */
	zuq_volume_destroy(a);
	EXPECT_EQ(g_probe.deinits, 0);

	// Close goes to b, which now holds the open state; the type sees a single close and a single
	// deinit for the pair.
	zuq_volume_close(&b);
	EXPECT_EQ(g_probe.closes, 1);
	zuq_volume_deinit(&b);
	EXPECT_EQ(g_probe.deinits, 1);
	EXPECT_EQ(test::zone_usage_now(), before);
}

TEST_F(VolumeTest, MoveReplacesWhatTheTargetOwned)
{
	const test::zone_usage before = test::zone_usage_now();
	zuq_volume_t a = create("source");
	zuq_volume_t b = create("target");

	zuq_volume_move(b, a);
	// The one deinit is for the target's old contents, released before it takes over the source's.
	EXPECT_EQ(g_probe.deinits, 1);
	EXPECT_STREQ(static_cast<const char *>(b->uuid.data), "source");

	zuq_volume_destroy(a);
	zuq_volume_destroy(b);
	EXPECT_EQ(test::zone_usage_now(), before);
}

TEST_F(VolumeTest, SetUuidDropsTheOwnedCopy)
{
	const test::zone_usage before = test::zone_usage_now();
	zuq_volume_t v = create("own copy");
	test::str_uuid callers("caller's");

	// Frees the copy made at creation and stores the caller's pointer instead, so the caller's
	// uuid must now outlive its use by the volume.
	zuq_volume_set_uuid(v, &callers.uuid);
	EXPECT_EQ(zuq_volume_get_uuid(v)->data, callers.uuid.data);
	EXPECT_EQ(zuq_volume_get_uuid(v)->size, callers.uuid.size);
	EXPECT_FALSE(v->uuid_copy);

	zuq_volume_destroy(v);
	EXPECT_EQ(callers.text, "caller's");
	// Would differ if replacing the uuid had lost the volume's first copy.
	EXPECT_EQ(test::zone_usage_now(), before);
}

} // namespace
