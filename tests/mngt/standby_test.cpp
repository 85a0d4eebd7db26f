/* Standby caches through the management interface: what each operation
 * refuses in each state, the stop in both standby states, and activations
 * that fail and leave the detached standby as it was. */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "metadata/metadata_superblock.h"
#include "standby_cache.h"
#include "zuq/zuq_err.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

// Options for a cache that is started but has no device yet, so that each test picks its own way
// into standby. The device is 48 MiB.
attached_cache_options options(bool metadata_volatile = false)
{
	attached_cache_options o;
	o.threads = true;
	o.attach = false;
	o.metadata_volatile = metadata_volatile;
	o.device_size = 48ull << 20;
	return o;
}

// Reads whether the metadata reference counter is frozen. The tests below expect it frozen in a
// detached standby and in a cache whose standby entry was rolled back.
bool metadata_frozen(attached_cache &c)
{
	return zuq_refcnt_split_frozen(&c.cache->refcnt.metadata);
}

/* A data-area write through the cache front volume. */
int front_write(attached_cache &c)
{
	host_buffer buf(c.ctx, 4096);
	// Aims at the last 4 KiB of the device, away from the metadata at its start.
	return front_io(c, ZUQ_WRITE, c.cache_disk->size() - 4096, 4096, buf.data);
}

// The states no_mngt_queue and volatile_metadata are both a started cache without a device, the
// one with its queue pointer taken away during the call, the other created with volatile metadata.
enum class state { started, no_mngt_queue, volatile_metadata, running, standby, detached };
enum class op { attach, load, detach, activate };

// One call that must fail. A row fills in only what differs from a plain configuration; the
// defaults stand for no force, a volume that is present, no line size given and no log line to
// look for.
struct refusal {
	const char *name;
	state from;
	op call;
	int error;
	/* What the configuration gets before the call. */
	bool force = false;
	bool no_volume = false;
	zuq_cache_line_size_t line_size = zuq_cache_line_size_none;
	/* The log line it leaves, after "<cache name>: ". */
	const char *log = nullptr;
};

// Rows with the same start state run one after the other on the same cache, in the order of the
// table, so each also checks what the row before left behind. The error depends on both state and
// call: attaching to a running cache gives an invalid argument, while detaching or activating it
// says that the cache exists.
const refusal refusals[] = {
        {.name = "standby attach without a management queue",
         .from = state::no_mngt_queue,
         .call = op::attach,
         .error = -ZUQ_ERR_INVAL},
        {.name = "standby attach with volatile metadata",
         .from = state::volatile_metadata,
         .call = op::attach,
         .error = -ZUQ_ERR_INVAL},
        {.name = "standby load with volatile metadata",
         .from = state::volatile_metadata,
         .call = op::load,
         .error = -ZUQ_ERR_INVAL},
        {.name = "standby load with force",
         .from = state::started,
         .call = op::load,
         .error = -ZUQ_ERR_INVAL,
         .force = true,
         .log = "Using 'force' flag is forbidden for standby load operation."},
        {.name = "standby attach without a volume",
         .from = state::started,
         .call = op::attach,
         .error = -ZUQ_ERR_INVAL,
         .no_volume = true},
        {.name = "standby attach with a bad line size",
         .from = state::started,
         .call = op::attach,
         .error = -ZUQ_ERR_INVALID_CACHE_LINE_SIZE,
         .line_size = (zuq_cache_line_size_t)3000},
        {.name = "standby attach of a running cache",
         .from = state::running,
         .call = op::attach,
         .error = -ZUQ_ERR_INVAL},
        {.name = "standby load of a standby cache",
         .from = state::standby,
         .call = op::load,
         .error = -ZUQ_ERR_CACHE_STANDBY},
        {.name = "standby attach of a detached standby",
         .from = state::detached,
         .call = op::attach,
         .error = -ZUQ_ERR_CACHE_STANDBY},
        {.name = "standby detach without a management queue",
         .from = state::no_mngt_queue,
         .call = op::detach,
         .error = -ZUQ_ERR_INVAL},
        {.name = "standby detach of a running cache",
         .from = state::running,
         .call = op::detach,
         .error = -ZUQ_ERR_CACHE_EXIST},
        {.name = "standby detach of a detached standby",
         .from = state::detached,
         .call = op::detach,
         .error = -ZUQ_ERR_INVAL},
        {.name = "activation without a management queue",
         .from = state::no_mngt_queue,
         .call = op::activate,
         .error = -ZUQ_ERR_INVAL},
        {.name = "activation without a volume",
         .from = state::detached,
         .call = op::activate,
         .error = -ZUQ_ERR_INVAL,
         .no_volume = true},
        {.name = "activation of a running cache",
         .from = state::running,
         .call = op::activate,
         .error = -ZUQ_ERR_CACHE_EXIST},
        {.name = "activation of a started cache",
         .from = state::started,
         .call = op::activate,
         .error = -ZUQ_ERR_CACHE_EXIST},
        {.name = "activation of an attached standby",
         .from = state::standby,
         .call = op::activate,
         .error = -ZUQ_ERR_STANDBY_ATTACHED},
};

// Brings a new cache into the state a row starts from. An assertion that fails here ends only this
// helper, not the test that called it.
void reach(attached_cache &c, state s)
{
	switch (s) {
	case state::running:
		ASSERT_EQ(c.attach(), 0);
		break;
	case state::detached:
		// A detached standby can only be reached through an attached one.
		ASSERT_EQ(standby_enter(c, standby_entry::attach), 0);
		ASSERT_EQ(standby_detach(c), 0);
		break;
	case state::standby:
		ASSERT_EQ(standby_enter(c, standby_entry::attach), 0);
		break;
	// The other states need no step: the options make the metadata volatile, and the test takes
	// the queue away around each call.
	default:
		break;
	}
}

// Makes the call of a row and returns its error. The row's settings go in through callbacks that
// edit the configuration just before use; a detach has no configuration to edit.
int call(attached_cache &c, const refusal &r)
{
	auto edit_attach = [&](zuq_mngt_cache_attach_config &cfg) {
		cfg.force = r.force;
		cfg.cache_line_size = r.line_size;
		// The volume is cleared here and not left out by the helper, so the rest of the
		// configuration stays valid and the missing volume alone causes the refusal.
		if (r.no_volume)
			cfg.device.volume = nullptr;
	};
	auto edit_activate = [&](zuq_mngt_cache_standby_activate_config &cfg) {
		if (r.no_volume)
			cfg.device.volume = nullptr;
	};

	switch (r.call) {
	case op::attach:
		return standby_enter(c, standby_entry::attach, edit_attach);
	case op::load:
		return standby_enter(c, standby_entry::load, edit_attach);
	case op::detach:
		return standby_detach(c);
	case op::activate:
		return standby_activate(c, edit_activate);
	}
	// Matches no error in the table, so an operation without a case above would fail its test.
	return INT_MIN;
}

/* Each refusal calls its completion once and changes nothing: the cache
 * stays in its state, takes the next refusal the same way, and stops as it
 * would have. One cache per state. */
TEST(Standby, RefusalsLeaveTheCacheAsItWas)
{
	for (state from : {state::started, state::no_mngt_queue, state::volatile_metadata,
	                   state::running, state::standby, state::detached}) {
		attached_cache c(options(from == state::volatile_metadata));
		ASSERT_NE(c.cache, nullptr);
		reach(c, from);

		// Taken once before the rows, so that each refusal is compared with the state the cache
		// was brought to, not with what an earlier refusal left.
		const bool standby = zuq_cache_is_standby(c.cache);
		const bool running = zuq_cache_is_running(c.cache);
		zuq_cache_device *device = c.cache->device;
		const bool frozen = metadata_frozen(c);
		zuq_queue_t mngt_queue = c.cache->mngt_queue;

		for (const refusal &r : refusals) {
			if (r.from != from)
				continue;
			SCOPED_TRACE(r.name);
			// The queue is missing only while the call runs. It is put back right after, since the
			// rows that follow and the stop at the end work on the same cache.
			if (r.from == state::no_mngt_queue)
				c.cache->mngt_queue = nullptr;
			EXPECT_EQ(call(c, r), r.error);
			c.cache->mngt_queue = mngt_queue;

			EXPECT_EQ(zuq_cache_is_standby(c.cache), standby);
			EXPECT_EQ(zuq_cache_is_running(c.cache), running);
			EXPECT_EQ(c.cache->device, device);
			EXPECT_EQ(metadata_frozen(c), frozen);
			// Counted over the whole log of this cache, so the line may appear only once among all
			// its rows.
			if (r.log) {
				EXPECT_EQ(c.host.count_lines(
				                  std::string(zuq_cache_get_name(c.cache)) + ": " +
				                  r.log),
				          1);
			}
		}
		// The stop must work from each of the six states after all its refusals.
		EXPECT_EQ(c.stop(), 0);
	}
}

/* Attached, the stop closes the cache volume; detached, the detach did.
 * Either way the device part and the front volume go (ASan sees leaks). */
TEST(Standby, StopInEitherStandbyStateReleasesTheDevice)
{
	// The same sequence twice, once stopping while attached and once with a detach before the
	// stop.
	for (bool detach : {false, true}) {
		SCOPED_TRACE(detach ? "detached" : "attached");
		attached_cache c(options());
		ASSERT_EQ(standby_enter(c, standby_entry::attach), 0);
		EXPECT_TRUE(zuq_cache_is_standby(c.cache));
		EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
		                             ": Successfully attached standby cache\n"),
		          1);
		// The open count of the disk shows who holds the device: 1 while attached, 0 after the
		// detach or the stop.
		EXPECT_EQ(c.cache_disk->opened(), 1u);
		if (detach) {
			ASSERT_EQ(standby_detach(c), 0);
			EXPECT_EQ(c.cache_disk->opened(), 0u);
			// A standby detach gives back the device but keeps the front volume, which goes only
			// with the stop.
			EXPECT_NE(zuq_cache_get_front_volume(c.cache), nullptr);
		}
		// Taken after the attach and a possible detach, so writes made by those do not count
		// against the stop.
		const uint64_t writes = c.cache_disk->count(cache_bdev::ram_op::write);
		EXPECT_EQ(c.stop(), 0);
		EXPECT_EQ(c.cache_disk->opened(), 0u);
		EXPECT_EQ(c.cache_disk->count(cache_bdev::ram_op::write), writes)
		        << "a standby stop writes nothing";
	}
}

/* The front volume takes writes while attached, refuses them once
 * detached, and refuses them as not in standby once activated. */
TEST(Standby, FrontVolumeFollowsTheState)
{
	attached_cache c(options());
	ASSERT_EQ(standby_enter(c, standby_entry::attach), 0);
	EXPECT_EQ(front_write(c), 0);

	ASSERT_EQ(standby_detach(c), 0);
	// The front volume still exists after the detach, so the write gets an error from it instead
	// of finding no volume.
	EXPECT_EQ(front_write(c), -ZUQ_ERR_IO);

	ASSERT_EQ(standby_activate(c), 0);
	EXPECT_FALSE(zuq_cache_is_standby(c.cache));
	EXPECT_TRUE(zuq_cache_is_running(c.cache));
	EXPECT_EQ(c.host.count_lines(std::string(zuq_cache_get_name(c.cache)) +
	                             ": Successfully activated\n"),
	          1);
	// This error differs from the one after the detach: the device is back, but the cache is
	// active now and the volume serves only a standby.
	EXPECT_EQ(front_write(c), -ZUQ_ERR_CACHE_NOT_STANDBY);
	EXPECT_EQ(c.stop(), 0);
}

/* An activated standby's detach releases the front volume with the device
 * (ASan), and the cache takes a device again. */
TEST(Standby, DetachOfAnActivatedStandbyReleasesTheFrontVolume)
{
	attached_cache c(options());
	ASSERT_EQ(standby_enter(c, standby_entry::attach), 0);
	ASSERT_EQ(standby_detach(c), 0);
	ASSERT_EQ(standby_activate(c), 0);

	// This is the ordinary detach for an active cache, not the standby one. The lock is held until
	// the completion has run.
	mngt_result r;
	c.lock();
	zuq_mngt_cache_detach(c.cache, mngt_result::end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	ASSERT_EQ(r.error.load(), 0);
	// Unlike a standby detach, which keeps the front volume, this one must leave none.
	EXPECT_EQ(zuq_cache_get_front_volume(c.cache), nullptr);
	EXPECT_EQ(c.cache_disk->opened(), 0u);

	zuq_volume_t volume = c.new_device_volume();
	zuq_mngt_cache_attach_config cfg = c.attach_config(volume);
	// The device still holds metadata from its first use, so this attach is told to take it over.
	cfg.force = true;
	EXPECT_EQ(c.attach(&cfg), 0);
	// The test made this volume and has to destroy it itself, also after a successful attach.
	zuq_volume_destroy(volume);
	EXPECT_EQ(c.stop(), 0);
}

/* Activations that fail on what the device holds; after each the standby is
 * detached as before, and the last, on the device as it was, succeeds. */
TEST(Standby, FailedActivationLeavesTheDetachedStandby)
{
	attached_cache c(options());
	ASSERT_EQ(standby_enter(c, standby_entry::attach), 0);
	ASSERT_EQ(standby_detach(c), 0);
	const std::string prefix = std::string(zuq_cache_get_name(c.cache)) + ": ";
	// The first 4 KiB as the standby left them when it was detached. Writing them back undoes the
	// damage of each case.
	const std::vector<uint8_t> page = c.cache_disk->raw(0, 4096);

	struct failure {
		const char *name;
		// Damages the device or sets a fault just before the activation.
		std::function<void(attached_cache &)> spoil;
		int error;
		std::string log;
	};
	const failure failures[] = {
	        {"one byte of the superblock differs",
	         [](attached_cache &c) {
		         // Flipping one bit changes the byte whatever it held before, which a fixed value
		         // could not promise.
		         uint8_t b = c.cache_disk->raw(100, 1)[0] ^ 0x20;
		         c.cache_disk->write_raw(100, &b, 1);
	         },
	         -ZUQ_ERR_SUPERBLOCK_MISMATCH, "Superblock mismatch!\n"},
	        {"the line size on the device differs",
	         [](attached_cache &c) {
		         // Puts 64 KiB where the cache runs with 4 KiB. This makes the superblock differ
		         // as in the first case, yet the error and message must name the line size, so
		         // that check has to win over the general comparison.
		         uint64_t ls = zuq_cache_line_size_64;
		         c.cache_disk->write_raw(offsetof(zuq_superblock_config, line_size), &ls,
		                                 sizeof(ls));
	         },
	         -ZUQ_ERR_CACHE_LINE_SIZE_MISMATCH,
	         "Superblock mismatch. Cache line size in RAM: 4 KiB. Cache line size on "
	         "disk: 64 KiB.\n"},
	        {"the superblock cannot be read",
	         [](attached_cache &c) { c.cache_disk->fail_nth(cache_bdev::ram_op::read, 1); },
	         -EIO, "ERROR: Cannot read superblock\n"},
	};

	for (const failure &f : failures) {
		SCOPED_TRACE(f.name);
		// Restored before each case, so damage does not add up and each error has a single cause.
		c.cache_disk->write_raw(0, page.data(), page.size());
		f.spoil(c);
		EXPECT_EQ(standby_activate(c), f.error);
		// The log is not cleared between cases; the count of one holds because each case has its
		// own message.
		EXPECT_EQ(c.host.count_lines(prefix + f.log), 1);
		EXPECT_TRUE(zuq_cache_is_standby(c.cache));
		EXPECT_FALSE(zuq_cache_is_running(c.cache));
		EXPECT_TRUE(metadata_frozen(c));
		EXPECT_EQ(c.cache_disk->opened(), 0u) << "the device is closed again";
		// The front volume must go on refusing writes, as after the first detach.
		EXPECT_EQ(front_write(c), -ZUQ_ERR_IO);
		// Takes away a fault that is still set, so that it cannot hit the next case or the final
		// activation.
		c.cache_disk->clear_faults();
	}

	c.cache_disk->write_raw(0, page.data(), page.size());
	ASSERT_EQ(standby_activate(c), 0);
	EXPECT_TRUE(zuq_cache_is_running(c.cache));
	EXPECT_EQ(c.stop(), 0);
}

/* Every failing device operation of a standby attach (writes) or load
 * (reads) in turn: each leaves the cache initializing without a device,
 * its front volume and passive-update objects released (ASan), and the
 * next attempt on the same cache succeeds. */
TEST(Standby, FailedEntryRollsBack)
{
	// A way into standby, with the kind of disk operation that is made to fail on that way.
	struct entry {
		standby_entry how;
		cache_bdev::ram_op kind;
	};
	for (entry e : {entry{standby_entry::attach, cache_bdev::ram_op::write},
	                entry{standby_entry::load, cache_bdev::ram_op::read}}) {
		SCOPED_TRACE(e.how == standby_entry::attach ? "attach" : "load");
		attached_cache_options o = options();
		// The cache that prepares the disk and those that later enter standby on it share this
		// name.
		o.name = "sb-undo";
		std::shared_ptr<cache_bdev::ram_disk> disk;
		{
			/* A device that holds a stopped cache's metadata. */
			attached_cache_options a = o;
			a.attach = true;
			a.cores = 1;
			attached_cache active(a);
			ASSERT_EQ(active.stop(), 0);
			// The shared pointer keeps the disk alive after the cache that wrote to it is gone.
			disk = active.cache_disk;
		}
		o.disk = disk;
		/* Attach takes the device over, load keeps what it holds. */
		auto over = [&](zuq_mngt_cache_attach_config &cfg) {
			// Force is set for attach only; a standby load with force is refused before it gets to
			// the device.
			cfg.force = e.how == standby_entry::attach;
		};

		uint64_t ops;
		{
			// A run without faults that counts the operations of one entry as a difference, so
			// what the disk did earlier is left out. The count is taken before this cache is torn
			// down and so contains only the entry itself.
			attached_cache dry(o);
			const uint64_t before = disk->count(e.kind);
			ASSERT_EQ(standby_enter(dry, e.how, over), 0);
			ops = disk->count(e.kind) - before;
		}
		// The positions below are computed from this count, and for 0 the subtraction would wrap
		// around to a huge number.
		ASSERT_GT(ops, 0u);

		attached_cache c(o);
		// Samples the first two operations, the middle one and the last two; with 10 operations
		// these are 1, 2, 5, 9 and 10. All attempts use one cache, so anything an earlier rollback
		// left behind would show in a later one.
		for (uint64_t n : {uint64_t(1), uint64_t(2), ops / 2, ops - 1, ops}) {
			SCOPED_TRACE(n);
			disk->fail_nth(e.kind, n);
			// Different operations fail with different codes, so any error will do.
			EXPECT_NE(standby_enter(c, e.how, over), 0);
			// Cleared before the checks, so that a fault that is still set cannot strike outside
			// this attempt.
			disk->clear_faults();
			EXPECT_FALSE(zuq_cache_is_standby(c.cache));
			// The cache is back where it was before the attempt, ready for another; a leftover
			// device, allocator or stop pipeline would get in the way of the next entry.
			EXPECT_TRUE(zuq_cache_is_state(c.cache, zuq_cache_state_initializing));
			EXPECT_EQ(c.cache->device, nullptr);
			EXPECT_EQ(c.cache->standby.allocator, nullptr);
			EXPECT_EQ(c.cache->stop_pipeline, nullptr);
			EXPECT_TRUE(metadata_frozen(c));
			EXPECT_EQ(disk->opened(), 0u);
		}
		// The same cache now enters without a fault, after five rollbacks, and must still stop as
		// usual.
		ASSERT_EQ(standby_enter(c, e.how, over), 0);
		EXPECT_TRUE(zuq_cache_is_standby(c.cache));
		EXPECT_EQ(c.stop(), 0);
	}
}

} // namespace
