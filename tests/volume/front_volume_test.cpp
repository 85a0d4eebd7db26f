/* Host I/O through a core's front volume: validation and refusals, data
 * served direct-to-core, real flushes and discards, and every reference
 * given back whichever way the I/O ends. */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/cache_engine.h"
#include "engine_cache.h"
#include "zuq_core_volume.h"

namespace
{

using cache_bdev::ram_op;
using test::engine_cache;
using test::engine_cache_options;
using test::host_buffer;
using test::host_io;

/* Every counter that an I/O takes something from. */
struct ledger {
	int metadata;
	int dirty;
	std::vector<int> queues;
	// I/Os still held on the front volume. A host_io counts here for as long as it lives, so the
	// tests let it go out of scope before they compare.
	int front_in_flight;

	// A snapshot taken before an I/O and compared with one taken after it; any reference not given
	// back, or given back twice, shows as a difference.
	static ledger of(const engine_cache &ec)
	{
		ledger l;
		l.metadata = ec.metadata_refs();
		l.dirty = ec.dirty_refs();
		for (zuq_queue_t q : ec.all_queues)
			l.queues.push_back(env_atomic_read(&q->ref_count));
		l.front_in_flight = zuq_refcnt_split_count(&ec.front()->refcnt);
		return l;
	}

	// The defaulted comparison covers every member, so a counter added to the struct is checked
	// without further code.
	bool operator==(const ledger &) const = default;
};

// Lets gtest print the counters when two snapshots differ, so a failure names the one that leaked.
std::ostream &operator<<(std::ostream &os, const ledger &l)
{
	os << "metadata " << l.metadata << ", dirty " << l.dirty << ", in flight "
	   << l.front_in_flight << ", queues";
	for (int r : l.queues)
		os << " " << r;
	return os;
}

enum class entry { read, write, flush, discard };

const char *entry_name(entry e)
{
	switch (e) {
	case entry::read:
		return "read";
	case entry::write:
		return "write";
	case entry::flush:
		return "flush";
	case entry::discard:
		return "discard";
	}
	return "?";
}

void PrintTo(entry e, std::ostream *os)
{
	*os << entry_name(e);
}

// Reads and writes share one entry point; the direction is already in the I/O.
void submit(entry e, zuq_io *io)
{
	switch (e) {
	case entry::read:
	case entry::write:
		zuq_volume_submit_io(io);
		break;
	case entry::flush:
		zuq_volume_submit_flush(io);
		break;
	case entry::discard:
		zuq_volume_submit_discard(io);
		break;
	}
}

// 16 MiB. The cases place their addresses relative to it, so the cache under test has to be
// created with this core size.
constexpr uint64_t core_size = 16ull << 20;

/* How one validation case shapes its I/O and its cache. */
struct validation_case {
	const char *name;
	uint64_t addr;
	uint32_t bytes;
	uint32_t io_class;
	bool on_mngt_queue;
	// Applied after the I/O is created and before it is submitted, to reach states that creation
	// does not offer, such as a direction of 2 or a missing end callback. May be empty.
	std::function<void(engine_cache &, zuq_io *)> tweak;
	int expected; /* INT_MIN: no end callback at all */
};

// The same table serves reads, writes, flushes and discards, so a flush with a bad range is
// refused too. The limits are tested from both sides: an I/O ending exactly at 16 MiB and class 32
// pass, one more sector and class 33 do not.
const validation_case validation_cases[] = {
        {"ends at the core's end", core_size - 8192, 8192, 0, false, nullptr, 0},
        {"one sector past the end", core_size - 8192, 8192 + 512, 0, false, nullptr,
         -ZUQ_ERR_INVAL},
        {"starts past the end", core_size, 4096, 0, false, nullptr, -ZUQ_ERR_INVAL},
        /* addr + bytes wraps to 4096, well inside the core. */
        {"address wraps around", UINT64_MAX - 4095, 8192, 0, false, nullptr, -ZUQ_ERR_INVAL},
        {"last IO class", 0, 4096, 32, false, nullptr, 0},
        {"IO class past the last", 0, 4096, 33, false, nullptr, -ZUQ_ERR_INVAL},
        {"bad direction", 0, 4096, 0, false, [](engine_cache &, zuq_io *io) { io->dir = 2; },
         -ZUQ_ERR_INVAL},
        {"no queue", 0, 4096, 0, false, [](engine_cache &, zuq_io *io) { io->io_queue = nullptr; },
         -ZUQ_ERR_INVAL},
        {"no end callback", 0, 4096, 0, false,
         [](engine_cache &, zuq_io *io) { io->end = nullptr; }, INT_MIN},
        {"no end callback and out of range", core_size, 4096, 0, false,
         [](engine_cache &, zuq_io *io) { io->end = nullptr; }, INT_MIN},
        /* Refused for the queue before the state is looked at. */
        {"management queue of a stopped cache", 0, 4096, 0, true,
         [](engine_cache &ec, zuq_io *) { ec.set_state(zuq_cache_state_running, false); },
         -ZUQ_ERR_INVAL},
        {"cache not running", 0, 4096, 0, false,
         [](engine_cache &ec, zuq_io *) { ec.set_state(zuq_cache_state_running, false); },
         -ZUQ_ERR_CACHE_NOT_AVAIL},
        {"cache in standby", 0, 4096, 0, false,
         [](engine_cache &ec, zuq_io *) { ec.set_state(zuq_cache_state_standby, true); },
         -ZUQ_ERR_CACHE_STANDBY},
};

class FrontVolumeValidation : public ::testing::TestWithParam<entry>
{
};

TEST_P(FrontVolumeValidation, EachCaseEndsOnceOrSilently)
{
	const entry e = GetParam();

	for (const auto &c : validation_cases) {
		SCOPED_TRACE(std::string(entry_name(e)) + ": " + c.name);
		engine_cache_options o;
		o.core_size = core_size;
		// A fresh cache for each case, because some tweaks change its state and would spoil the
		// cases that follow.
		engine_cache ec(o);
		host_buffer buf(ec.ctx, 8192 + 512);
		zuq_queue_t q = c.on_mngt_queue ? ec.mngt_queue : ec.queue();
		const ledger before = ledger::of(ec);
		uint32_t dir = e == entry::read ? ZUQ_READ : ZUQ_WRITE;

		{
			// Creation must succeed even for ranges outside the core: the front volume refuses
			// them at submit, through the end callback.
			host_io hio(ec.front(), q, c.addr, c.bytes, dir, c.io_class);
			ASSERT_NE(hio.io, nullptr);
			// Flushes and discards carry no data.
			if (e == entry::read || e == entry::write) {
				ASSERT_EQ(zuq_io_set_data(hio.io, buf.data, 0), 0);
			}
			if (c.tweak)
				c.tweak(ec, hio.io);

			submit(e, hio.io);
			// An accepted I/O may only have been queued by the submit, so the queues are run
			// before the result is looked at.
			ec.pump_all();

			// With no callback there is nobody to tell, so the I/O is dropped without a call; the
			// ledger below shows that its references are returned all the same.
			if (c.expected == INT_MIN) {
				EXPECT_EQ(hio.calls(), 0);
			} else {
				EXPECT_EQ(hio.calls(), 1);
				EXPECT_EQ(hio.error(), c.expected);
			}
			if (c.expected) {
				/* Refused: the core saw nothing. */
				EXPECT_TRUE(ec.core_disk().log().empty());
			}
		}

		EXPECT_EQ(ledger::of(ec), before);
	}
}

// Runs every test of the class once for each entry point, with the entry's name in the test name.
INSTANTIATE_TEST_SUITE_P(Entries, FrontVolumeValidation,
                         ::testing::Values(entry::read, entry::write, entry::flush, entry::discard),
                         [](const auto &info) { return std::string(entry_name(info.param)); });

/* A host may create its I/O without a queue: refused at submit, not a
 * crash at creation. */
TEST_P(FrontVolumeValidation, NoQueueAtCreationIsRefusedAtSubmit)
{
	const entry e = GetParam();
	engine_cache ec;
	host_buffer buf(ec.ctx, 4096);
	const ledger before = ledger::of(ec);

	{
		// Creation has to cope with the null queue, since there is no reference to take from it;
		// only the submit turns the I/O down.
		host_io hio(ec.front(), nullptr, 0, 4096, e == entry::read ? ZUQ_READ : ZUQ_WRITE);
		ASSERT_NE(hio.io, nullptr);
		if (e == entry::read || e == entry::write) {
			ASSERT_EQ(zuq_io_set_data(hio.io, buf.data, 0), 0);
		}
		submit(e, hio.io);
		ec.pump_all();

		EXPECT_EQ(hio.calls(), 1);
		EXPECT_EQ(hio.error(), -ZUQ_ERR_INVAL);
		EXPECT_TRUE(ec.core_disk().log().empty());
	}

	EXPECT_EQ(ledger::of(ec), before);
}

TEST(FrontVolume, DiscardOfNothingIsRefused)
{
	engine_cache ec;
	// The address is valid, so the zero length is the only ground for refusal. A flush of length
	// 0, by contrast, is the normal form.
	host_io hio(ec.front(), ec.queue(), 4096, 0, ZUQ_WRITE);

	zuq_volume_submit_discard(hio.io);
	ec.pump_all();

	EXPECT_EQ(hio.calls(), 1);
	EXPECT_EQ(hio.error(), -ZUQ_ERR_INVAL);
	EXPECT_EQ(ec.core_disk().count(ram_op::discard), 0u);
}

TEST(FrontVolume, SetDataTakesOnlyOffsetZero)
{
	engine_cache ec;
	host_buffer buf(ec.ctx, 8192);
	host_io hio(ec.front(), ec.queue(), 0, 4096, ZUQ_READ);

	// Both refusals, a nonzero offset and a null buffer, must leave the I/O usable: the last call
	// succeeds on the same I/O.
	EXPECT_EQ(zuq_io_set_data(hio.io, buf.data, 512), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_io_get_data(hio.io), nullptr);
	EXPECT_EQ(zuq_io_set_data(hio.io, nullptr, 0), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_io_set_data(hio.io, buf.data, 0), 0);
	EXPECT_EQ(zuq_io_get_data(hio.io), buf.data);
}

TEST(FrontVolume, TakesTheCoreLengthAndIoSize)
{
	engine_cache_options o;
	o.core_size = 8ull << 20;
	engine_cache ec(o);

	EXPECT_EQ(zuq_volume_get_length(ec.front()), 8ull << 20);
	EXPECT_EQ(zuq_volume_get_max_io_size(ec.front()), ec.core_disk().max_io_size());
	EXPECT_EQ(zuq_volume_to_core(ec.front()), ec.core());
}

/* ---- data served direct-to-core ---- */

struct data_case {
	uint64_t addr;
	uint32_t bytes;
};

class DirectToCore : public ::testing::TestWithParam<bool>
{
};

// The parameter is run_sync. When it is true the write must have ended by the time the submit
// returns; when it is false the I/O may wait until the queues are pumped.
TEST_P(DirectToCore, WriteThenReadReturnsTheDataFromTheCore)
{
	const data_case cases[] = {
	        {0, 512},
	        {4096, 4096},
	        {1536, 2 * 4096 + 512}, /* unaligned to the line */
	        {1 << 20, 1 << 20},     /* 256 lines: a map of its own */
	        {core_size - 4096, 4096},
	};
	engine_cache_options o;
	o.core_size = core_size;
	o.run_sync = GetParam();
	engine_cache ec(o);
	// Raised for each case because ranges overlap: the third covers 1536 to 10240 and so rewrites
	// the second's 4096 to 8192. Data left from an earlier case then fails the stamp check.
	uint64_t generation = 1;

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bytes << " bytes at " << c.addr);
		std::vector<uint8_t> data(c.bytes);
		host_buffer wbuf(ec.ctx, c.bytes), rbuf(ec.ctx, c.bytes);
		const ledger before = ledger::of(ec);

		test::stamp_sectors(data.data(), c.addr, c.bytes, generation);
		wbuf.fill(data.data(), c.bytes);
		ec.core_disk().clear_log();

		{
			host_io w(ec.front(), ec.queue(), c.addr, c.bytes, ZUQ_WRITE);
			ASSERT_EQ(zuq_io_set_data(w.io, wbuf.data, 0), 0);
			zuq_volume_submit_io(w.io);
			if (o.run_sync) {
				EXPECT_EQ(w.calls(), 1)
				        << "kick_sync ran it in the submitter's thread";
			}
			ec.pump_all();
			ASSERT_EQ(w.calls(), 1);
			ASSERT_EQ(w.error(), 0);
		}

		// Looks at the disk itself before reading back, so that a write and a read which go wrong
		// in the same way cannot cancel out.
		EXPECT_TRUE(test::sectors_are(ec.core_disk().raw(c.addr, c.bytes).data(), c.addr,
		                              c.bytes, generation));

		{
			host_io r(ec.front(), ec.queue(), c.addr, c.bytes, ZUQ_READ);
			ASSERT_EQ(zuq_io_set_data(r.io, rbuf.data, 0), 0);
			zuq_volume_submit_io(r.io);
			ec.pump_all();
			ASSERT_EQ(r.calls(), 1);
			ASSERT_EQ(r.error(), 0);
		}

		EXPECT_TRUE(test::sectors_are(rbuf.contents(c.bytes).data(), c.addr, c.bytes,
		                              generation));

		/* One core I/O each way, over exactly the request's range. */
		auto log = ec.core_disk().log();
		// Even the 1 MiB case, 256 lines long, must arrive at the core as one write and one read,
		// not split by line.
		ASSERT_EQ(log.size(), 2u);
		EXPECT_EQ(log[0].op, ram_op::write);
		EXPECT_EQ(log[1].op, ram_op::read);
		for (const auto &rec : log) {
			EXPECT_EQ(rec.addr, c.addr);
			EXPECT_EQ(rec.bytes, c.bytes);
		}

		// Both host I/Os have gone out of scope, so the front volume's count is back to its start
		// as well.
		EXPECT_EQ(ledger::of(ec), before);
		generation++;
	}
}

INSTANTIATE_TEST_SUITE_P(Kick, DirectToCore, ::testing::Values(false, true), [](const auto &info) {
	return std::string(info.param ? "SyncRun" : "Pumped");
});

TEST(DirectToCoreStats, CountsAPassThroughRequestAndItsBytes)
{
	engine_cache ec;
	host_buffer buf(ec.ctx, 8192);
	int starts = 0;

	{
		host_io w(ec.front(), ec.queue(), 8192, 8192, ZUQ_WRITE, 3);
		ASSERT_EQ(zuq_io_set_data(w.io, buf.data, 0), 0);
		// The start hook is a plain function pointer, so the counter travels in priv2.
		w.io->priv2 = &starts;
		w.io->start = [](zuq_io *io) { ++*static_cast<int *>(io->priv2); };
		zuq_volume_submit_io(w.io);
		ec.pump_all();
		ASSERT_EQ(w.error(), 0);
	}

	EXPECT_EQ(starts, 1);
	/* Class 3 is not configured, so the request counts in partition 0;
	 * the core I/O keeps the class of the host's I/O. */
	const auto totals = ec.counters();
	const auto &part = totals.part_counters[0];
	EXPECT_EQ(env_atomic64_read(&part.blocks.write_bytes), 8192);
	EXPECT_EQ(env_atomic64_read(&part.write_reqs.pass_through), 1);
	// Pass-through requests are counted apart and are not part of the total.
	EXPECT_EQ(env_atomic64_read(&part.write_reqs.total), 0);
	// The bytes are accounted in two places: blocks under partition 0, where the request was
	// counted, and core_blocks under class 3, which the core I/O still carries.
	EXPECT_EQ(env_atomic64_read(&ec.counters().part_counters[3].core_blocks.write_bytes), 8192);
	EXPECT_EQ(env_atomic64_read(&part.cache_blocks.write_bytes), 0);
}

/* A core that completes inline ends the host's I/O inside the submit;
 * after that the host may close the front volume and remove the core, so
 * the request must be counted by then. */
TEST(DirectToCoreStats, CountedBeforeTheHostHearsOfTheEnd)
{
	struct seen {
		zuq_core_t core;
		// A value of -1 left over means that the end callback never ran, which is distinct from a
		// count of 0.
		long write_bytes = -1;
		long pass_through = -1;
	};
	engine_cache ec;
	host_buffer buf(ec.ctx, 4096);
	seen s{ec.core()};

	zuq_io *io = zuq_volume_new_io(ec.front(), ec.queue(), 0, 4096, ZUQ_WRITE, 0, 0);
	ASSERT_NE(io, nullptr);
	ASSERT_EQ(zuq_io_set_data(io, buf.data, 0), 0);
	// The counters are summed inside the callback, not after the pump, because only there can a
	// count that comes too late be seen.
	zuq_io_set_cmpl(io, &s, nullptr, [](zuq_io *io, int) {
		auto *s = static_cast<seen *>(io->priv1);
		zuq_counters_slot totals;
		zuq_core_stats_sum(s->core->counters, &totals);
		const auto &part = totals.part_counters[0];
		s->write_bytes = env_atomic64_read(&part.blocks.write_bytes);
		s->pass_through = env_atomic64_read(&part.write_reqs.pass_through);
	});
	zuq_volume_submit_io(io);
	ec.pump_all();
	zuq_io_put(io);

	EXPECT_EQ(s.write_bytes, 4096);
	EXPECT_EQ(s.pass_through, 1);
}

TEST(DirectToCoreFailure, CoreErrorEndsTheIoAndIsCounted)
{
	engine_cache ec;
	host_buffer buf(ec.ctx, 4096);
	const ledger before = ledger::of(ec);

	ec.core_disk().fail_nth(ram_op::write, 1, -EIO);
	{
		host_io w(ec.front(), ec.queue(), 0, 4096, ZUQ_WRITE);
		ASSERT_EQ(zuq_io_set_data(w.io, buf.data, 0), 0);
		zuq_volume_submit_io(w.io);
		ec.pump_all();
		EXPECT_EQ(w.calls(), 1);
		EXPECT_EQ(w.error(), -EIO);
	}

	// Only the counter of the failed direction moves.
	EXPECT_EQ(env_atomic_read(&ec.counters().core_errors.write), 1);
	EXPECT_EQ(env_atomic_read(&ec.counters().core_errors.read), 0);
	EXPECT_EQ(ledger::of(ec), before);
}

/* ---- flush and discard ---- */

TEST(HostFlush, DirectToCoreFlushesTheCoreAlone)
{
	engine_cache_options o;
	// A cache device is attached only so that the test can show it is left alone; OpsEngineFlush
	// adds metadata_frozen = false and expects both devices to be flushed.
	o.device = true;
	engine_cache ec(o);
	const ledger before = ledger::of(ec);

	{
		host_io f(ec.front(), ec.queue(), 0, 0, ZUQ_WRITE);
		zuq_volume_submit_flush(f.io);
		EXPECT_EQ(f.calls(), 0) << "queued, not run in the submitter's thread";
		ec.pump_all();
		EXPECT_EQ(f.calls(), 1);
		EXPECT_EQ(f.error(), 0);
	}

	EXPECT_EQ(ec.core_disk().count(ram_op::flush), 1u);
	EXPECT_EQ(ec.core_disk().count(ram_op::write), 0u);
	EXPECT_EQ(ec.cache_disk().count(ram_op::flush), 0u);
	EXPECT_EQ(ledger::of(ec), before);
}

TEST(HostFlush, DirectToCoreFlushMakesWritesDurable)
{
	engine_cache ec;
	host_buffer buf(ec.ctx, 4096);
	std::vector<uint8_t> data(4096);

	test::stamp_sectors(data.data(), 0, 4096, 7);
	buf.fill(data.data(), 4096);
	{
		host_io w(ec.front(), ec.queue(), 0, 4096, ZUQ_WRITE);
		ASSERT_EQ(zuq_io_set_data(w.io, buf.data, 0), 0);
		zuq_volume_submit_io(w.io);
		// The flush is submitted before the queues are pumped, so the write may still be waiting.
		// It counts as durable only if the flush reaches the core after it.
		host_io f(ec.front(), ec.queue(), 0, 0, ZUQ_WRITE);
		zuq_volume_submit_flush(f.io);
		ec.pump_all();
		ASSERT_EQ(w.error(), 0);
		ASSERT_EQ(f.error(), 0);
	}

	EXPECT_EQ(ec.core_disk().unflushed_writes(), 0u);
}

struct ops_case {
	const char *name;
	int core_error;
	int cache_error;
};

/* Printed by gtest, and in the ctest names, instead of its raw bytes. */
void PrintTo(const ops_case &c, std::ostream *os)
{
	*os << c.name;
}

class OpsEngineFlush : public ::testing::TestWithParam<ops_case>
{
};

TEST_P(OpsEngineFlush, FlushesCoreAndCacheAndJoinsTheirErrors)
{
	const ops_case &c = GetParam();
	engine_cache_options o;
	o.device = true;
	o.metadata_frozen = false;
	engine_cache ec(o);
	const ledger before = ledger::of(ec);
	// A flush has no range, so the message reports sector 0 and 0 bytes.
	const std::string msg = "cache1.core0: Core operation failure sector: 0, bytes: 0\n";

	if (c.core_error)
		ec.core_disk().fail_nth(ram_op::flush, 1, c.core_error);
	if (c.cache_error)
		ec.cache_disk().fail_nth(ram_op::flush, 1, c.cache_error);

	{
		host_io f(ec.front(), ec.queue(), 0, 0, ZUQ_WRITE);
		zuq_volume_submit_flush(f.io);
		ec.pump_all();
		EXPECT_EQ(f.calls(), 1);
		// The two errors are joined bit by bit. With one failure the OR with 0 leaves that error
		// as it is; with both, on Linux, -5 | -28 gives -1, which is neither of them. The host can
		// therefore rely only on the result being nonzero.
		EXPECT_EQ(f.error(), c.core_error | c.cache_error);
	}

	// Both devices are flushed whichever one fails, and the failure is reported in one line even
	// when both do.
	EXPECT_EQ(ec.core_disk().count(ram_op::flush), 1u);
	EXPECT_EQ(ec.cache_disk().count(ram_op::flush), 1u);
	EXPECT_EQ(ec.host.count_lines(msg), (c.core_error || c.cache_error) ? 1 : 0);
	EXPECT_TRUE(zuq_cache_is_running(ec.cache)) << "a failed flush does not stop the cache";
	EXPECT_EQ(ledger::of(ec), before);
}

INSTANTIATE_TEST_SUITE_P(
        Errors, OpsEngineFlush,
        ::testing::Values(ops_case{.name = "Success", .core_error = 0, .cache_error = 0},
                          ops_case{.name = "CoreFails", .core_error = -EIO, .cache_error = 0},
                          ops_case{.name = "CacheFails", .core_error = 0, .cache_error = -ENOSPC},
                          ops_case{.name = "BothFail", .core_error = -EIO, .cache_error = -ENOSPC}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(HostDiscard, DirectToCoreDiscardsTheWholeRangeOnce)
{
	engine_cache ec;
	const uint64_t addr = 1 << 20;
	const uint32_t bytes = 4 << 20;
	const ledger before = ledger::of(ec);

	{
		host_io d(ec.front(), ec.queue(), addr, bytes, ZUQ_WRITE);
		zuq_volume_submit_discard(d.io);
		/* The discard entry runs in the submitter's thread. */
		EXPECT_EQ(d.calls(), 1);
		EXPECT_EQ(d.error(), 0);
		// The request hangs on the host's I/O, so it is read while d is still alive.
		EXPECT_EQ(zuq_io_to_req(d.io)->byte_length, 512u * 1024) << "the window is capped";
	}

	// The cap applies to the request's window only. The core gets a single discard of the full 4
	// MiB, not eight of 512 KiB.
	auto log = ec.core_disk().log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].op, ram_op::discard);
	EXPECT_EQ(log[0].addr, addr);
	EXPECT_EQ(log[0].bytes, bytes);
	EXPECT_EQ(ledger::of(ec), before);
}

TEST(HostDiscard, FailedCoreDiscardReachesTheHost)
{
	engine_cache ec;

	ec.core_disk().fail_nth(ram_op::discard, 1, -EIO);
	host_io d(ec.front(), ec.queue(), 0, 8192, ZUQ_WRITE);
	zuq_volume_submit_discard(d.io);

	EXPECT_EQ(d.calls(), 1);
	EXPECT_EQ(d.error(), -EIO);
	// There is no counter for discards here: a failed one counts as a write error of the core.
	EXPECT_EQ(env_atomic_read(&ec.counters().core_errors.write), 1);
}

} // namespace
