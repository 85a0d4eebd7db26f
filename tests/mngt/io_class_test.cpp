/* IO-class configuration as a whole, and the description and walk of the
 * classes, on a cache with a device attached through management. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "attached_cache.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_user_part.h"
#include "zuq/zuq_io_class.h"
#include "zuq_cache_priv.h"

namespace
{

using namespace test;

// Each test alters entries of cfg, applies it with configure() and then compares logs, class
// records and the order of the walk. An entry whose name is null leaves an absent class alone, so
// a test names only the classes it wants to add.
class IoClass : public ::testing::Test
{
      protected:
	IoClass()
	{
		/* Every entry leaves its class as start made it. */
		for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
			cfg.config[i] = {.class_id = i,
			                 .max_size = 100,
			                 .name = nullptr,
			                 .cache_mode = zuq_cache_mode_max,
			                 .prio = 255};
		// Class 0 needs its name here: with a null name its entry counts as a request to remove
		// it, which is refused with an error line in the log.
		cfg.config[0].name = "unclassified";
	}

	/* Every class record and the valid count, to show that nothing
	 * changed. */
	struct records {
		// The raw bytes of each config struct laid end to end, so the defaulted comparison notices
		// a change in any field without naming the fields.
		std::vector<uint8_t> bytes;
		uint32_t valid_parts_no;
		bool operator==(const records &) const = default;
	};

	// Reads the records straight from the cache and not through the info call, so classes that are
	// not valid are covered too. Two snapshots can be compared because the order and size of the
	// records are fixed.
	records snapshot()
	{
		records r;
		for (int i = 0; i < ZUQ_USER_IO_CLASS_MAX; i++) {
			auto *p = reinterpret_cast<const uint8_t *>(c.cache->user_parts[i].config);
			r.bytes.insert(r.bytes.end(), p, p + sizeof(struct zuq_user_part_config));
		}
		r.valid_parts_no = c.cache->conf_meta->valid_parts_no;
		return r;
	}

	int configure() { return zuq_mngt_cache_io_classes_configure(c.cache, &cfg); }

	// The cache's name is put in front, so callers pass the text that follows it, from the colon
	// to the newline.
	int count(const std::string &text)
	{
		return c.host.count_lines(std::string(c.cache->name) + text);
	}

	// Collects the class ids in the order of the walk. The callback returns 0 each time, so the
	// walk runs to its end and must itself return 0.
	std::vector<uint32_t> visited()
	{
		std::vector<uint32_t> ids;
		EXPECT_EQ(zuq_io_class_visit(
		                  c.cache,
		                  [](zuq_cache_t, uint32_t id, void *v) {
			                  // A lambda without captures is needed to convert to a plain function
			                  // pointer, so the vector travels through the void pointer.
			                  static_cast<std::vector<uint32_t> *>(v)->push_back(id);
			                  return 0;
		                  },
		                  &ids),
		          0);
		return ids;
	}

	attached_cache c;
	zuq_mngt_io_classes_config cfg;
};

TEST_F(IoClass, AConfigurationAddsUpdatesAndDescribesClasses)
{
	cfg.config[3] = {.class_id = 3,
	                 .max_size = 40,
	                 .name = "three",
	                 .cache_mode = zuq_cache_mode_wb,
	                 .prio = 10};
	cfg.config[7] = {.class_id = 7,
	                 .max_size = 20,
	                 .name = "seven",
	                 .cache_mode = zuq_cache_mode_max,
	                 .prio = -1};
	// A class with a maximum size of 0 and no caching is still a valid class: it is counted and
	// visited like the others.
	cfg.config[9] = {.class_id = 9,
	                 .max_size = 0,
	                 .name = "off",
	                 .cache_mode = zuq_cache_mode_none,
	                 .prio = 200};
	ASSERT_EQ(configure(), 0);
	// Class 0, which exists from the start, plus the new classes 3, 7 and 9.
	EXPECT_EQ(c.cache->conf_meta->valid_parts_no, 4u);
	EXPECT_EQ(count(": Adding new IO class, id: 3, name: 'three', max size 40% [ OK ]\n"), 1);
	// Class 0 is logged as an update, although its entry asks for the values it already has.
	EXPECT_EQ(count(": Updating unclassified IO class, id: 0, name :'unclassified',max size: "
	                "100% [ OK ]\n"),
	          1);

	zuq_io_class_info info;
	ASSERT_EQ(zuq_cache_io_class_get_info(c.cache, 3, &info), 0);
	EXPECT_STREQ(info.name, "three");
	EXPECT_EQ(info.priority, 10);
	EXPECT_EQ(info.max_size, 40u);
	EXPECT_EQ(info.min_size, 0u);
	// No I/O has run, so the class holds nothing yet.
	EXPECT_EQ(info.curr_size, 0u);
	EXPECT_EQ(info.cache_mode, zuq_cache_mode_wb);
	EXPECT_EQ(info.cleaning_policy_type, c.cache->cleaner.policy);
	ASSERT_EQ(zuq_cache_io_class_get_info(c.cache, 7, &info), 0);
	EXPECT_EQ(info.priority, -1) << "pinned";
	EXPECT_EQ(info.cache_mode, zuq_cache_mode_max) << "follows the cache's mode";

	/* Lowest priority value last, pinned after every other class. */
	EXPECT_EQ(visited(), (std::vector<uint32_t>{0, 9, 3, 7}));

	/* Again, class 3 updated. */
	cfg.config[3].max_size = 60;
	// The whole table is applied again. Class 3 now exists, so it takes the update path with its
	// own message, and the valid count stays at 4.
	ASSERT_EQ(configure(), 0);
	EXPECT_EQ(
	        count(": Updating existing IO class, id: 3, name: 'three', max size 60% [ OK ]\n"),
	        1);
	ASSERT_EQ(zuq_cache_io_class_get_info(c.cache, 3, &info), 0);
	EXPECT_EQ(info.max_size, 60u);
	EXPECT_EQ(c.cache->conf_meta->valid_parts_no, 4u);
}

TEST_F(IoClass, ARemovedClassIsGoneButClassZeroStays)
{
	cfg.config[5] = {.class_id = 5,
	                 .max_size = 50,
	                 .name = "five",
	                 .cache_mode = zuq_cache_mode_wt,
	                 .prio = 1};
	ASSERT_EQ(configure(), 0);

	// A null name on an existing class asks for its removal. Both removals go into one call, to
	// show that the refusal for class 0 does not stop class 5 from being removed.
	cfg.config[5].name = nullptr;
	cfg.config[0].name = nullptr;
	ASSERT_EQ(configure(), 0) << "removing class 0 is only logged";
	EXPECT_EQ(count(": Cannot remove unclassified IO class, id: 0 [ ERROR ]\n"), 1);
	EXPECT_EQ(count(": Removing IO class, id: 5 [ OK ]\n"), 1);

	zuq_io_class_info info;
	EXPECT_EQ(zuq_cache_io_class_get_info(c.cache, 5, &info), -ZUQ_ERR_IO_CLASS_NOT_EXIST);
	// A removed record is not left as it was: it gets a placeholder name and priority 255.
	EXPECT_STREQ(c.cache->user_parts[5].config->name, "Inactive");
	EXPECT_EQ(c.cache->user_parts[5].config->priority, 255);
	EXPECT_EQ(visited(), (std::vector<uint32_t>{0}));
	ASSERT_EQ(zuq_cache_io_class_get_info(c.cache, 0, &info), 0);
	EXPECT_STREQ(info.name, "unclassified");
	// Down from 2, as class 5 is gone and class 0 was kept.
	EXPECT_EQ(c.cache->conf_meta->valid_parts_no, 1u);
}

/* Entries that fail when applied, after others were: everything is put
 * back, valid count included. */
TEST_F(IoClass, AFailureHalfWayPutsEverythingBack)
{
	// Class 2 exists before the failing calls, so they also remove a class and the way back has to
	// restore it, not just drop additions.
	cfg.config[2] = {.class_id = 2,
	                 .max_size = 30,
	                 .name = "two",
	                 .cache_mode = zuq_cache_mode_wb,
	                 .prio = 3};
	ASSERT_EQ(configure(), 0);
	// Taken after the first configuration, so the state to return to holds classes 0 and 2.
	const records before = snapshot();

	struct row {
		const char *name;
		void (*change)(zuq_mngt_io_classes_config &);
		// Null when the row expects no message of its own; the general failure line is checked for
		// every row.
		const char *message;
	} rows[] = {
	        {"class 5 with an empty name", [](auto &k) { k.config[5].name = ""; }, nullptr},
	        {"class 0 renamed in the last entry",
	         [](auto &k) {
		         // The class id moves with its entry, so the last slot now describes class 0 and
		         // slot 0 describes the nameless class 32. The forbidden rename is thus reached
		         // after the other entries.
		         std::swap(k.config[0], k.config[32]);
		         k.config[32].name = "renamed";
	         },
	         ": Can't change classification rule of the default IO class [ ERROR ]\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		zuq_mngt_io_classes_config k = cfg;
		/* The entries before the failing one all change something. */
		k.config[0].max_size = 50;
		// Asks for classes 1 to 4 with maximum sizes of 10, 20, 30 and 40; class 2 then loses its
		// name below and becomes a removal.
		for (uint32_t i = 1; i < 5; i++)
			k.config[i] = {.class_id = i,
			               .max_size = 10 * i,
			               .name = "new",
			               .cache_mode = zuq_cache_mode_wa,
			               .prio = (int16_t)i};
		k.config[2].name = nullptr;
		// Applied last, so that the swap carries the finished entry of class 0, with its size of
		// 50, into the last slot.
		r.change(k);
		// The rows share one cache and one log, so each row measures growth from its own starting
		// count.
		int failed = count(": Failed to set new io class config\n");
		int msg = r.message ? count(r.message) : 0;

		EXPECT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &k), -ZUQ_ERR_INVAL);
		EXPECT_EQ(count(": Failed to set new io class config\n"), failed + 1);
		if (r.message) {
			EXPECT_EQ(count(r.message), msg + 1);
		}
		EXPECT_TRUE(snapshot() == before);
		// Equal records alone would not show that the order of the walk was restored as well:
		// class 0 at priority 255, then class 2 at 3.
		EXPECT_EQ(visited(), (std::vector<uint32_t>{0, 2}));
	}

	/* No room for the save area: refused before anything changes. */
	zuq_mngt_io_classes_config k = cfg;
	k.config[6] = {.class_id = 6,
	               .max_size = 10,
	               .name = "six",
	               .cache_mode = zuq_cache_mode_wt,
	               .prio = 1};
	// The same table is accepted once the fault is disarmed, which shows that the failed
	// allocation was the only reason for the refusal.
	alloc_fault_arm(1);
	EXPECT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &k), -ZUQ_ERR_NO_MEM);
	alloc_fault_disarm();
	EXPECT_TRUE(snapshot() == before);
	EXPECT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &k), 0);
	EXPECT_EQ(visited(), (std::vector<uint32_t>{0, 2, 6}));
}

TEST_F(IoClass, EntriesAreValidatedBeforeAnythingChanges)
{
	const records before = snapshot();
	// One character too many, since the limit includes the terminator. The string has to outlive
	// the rows, which keep only its pointer.
	const std::string long_name(ZUQ_IO_CLASS_NAME_MAX, 'a');
	struct row {
		const char *name;
		zuq_mngt_io_class_config entry;
		// Null means that the entry must be refused without adding a line to the log.
		const char *message;
	} rows[] = {
	        {"priority 256",
	         {5, 50, "x", zuq_cache_mode_wt, 256},
	         ": Invalid value of the partition priority\n"},
	        {"priority -2",
	         {5, 50, "x", zuq_cache_mode_wt, -2},
	         ": Invalid value of the partition priority\n"},
	        {"max size 101",
	         {5, 101, "x", zuq_cache_mode_wt, 1},
	         ": Invalid value of the partition max size\n"},
	        {"cache mode 7", {5, 50, "x", (zuq_cache_mode_t)7, 1}, nullptr},
	        {"cache mode -2", {5, 50, "x", (zuq_cache_mode_t)-2, 1}, nullptr},
	        {"class 33", {33, 50, "x", zuq_cache_mode_wt, 1}, nullptr},
	        {"class 33 without a name", {33, 50, nullptr, zuq_cache_mode_wt, 1}, nullptr},
	        {"a comma in the name",
	         {5, 50, "a,b", zuq_cache_mode_wt, 1},
	         ": The name of the partition is not valid\n"},
	        {"a name of 1024 characters",
	         {5, 50, long_name.c_str(), zuq_cache_mode_wt, 1},
	         ": The name of the partition is not valid\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		zuq_mngt_io_classes_config k = cfg;
		/* A good entry ahead of it is not applied either. */
		k.config[1] = {.class_id = 1,
		               .max_size = 10,
		               .name = "one",
		               .cache_mode = zuq_cache_mode_wt,
		               .prio = 1};
		// The entry sits in slot 20 but names class 5 or 33: what is checked is the class id, not
		// the position.
		k.config[20] = r.entry;
		int msg = r.message ? count(r.message) : 0;
		// The total number of lines, so that a silent refusal is caught if it logs anything at
		// all.
		size_t lines = c.host.log.lines().size();

		EXPECT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &k), -ZUQ_ERR_INVAL);
		if (r.message) {
			EXPECT_EQ(count(r.message), msg + 1);
		} else {
			EXPECT_EQ(c.host.log.lines().size(), lines) << "refused without a message";
		}
		EXPECT_TRUE(snapshot() == before);
	}

	/* The ends of the ranges pass. */
	const std::string longest(ZUQ_IO_CLASS_NAME_MAX - 1, 'b');
	// Classes 20 and 21 together use both ends of each range: maximum sizes 100 and 0, priorities
	// 255 and -1, and the longest name, one character below the limit.
	cfg.config[20] = {20, 100, longest.c_str(), zuq_cache_mode_none, 255};
	cfg.config[21] = {21, 0, "z", zuq_cache_mode_max, -1};
	EXPECT_EQ(configure(), 0);
	zuq_io_class_info info;
	// Filled with a nonzero byte, so that a missing terminator would show up as extra characters
	// and not be hidden by a zero that happened to be there.
	memset(&info, 0x55, sizeof(info));
	ASSERT_EQ(zuq_cache_io_class_get_info(c.cache, 20, &info), 0);
	EXPECT_EQ(std::string(info.name), longest) << "whole and terminated";
}

TEST_F(IoClass, TheWalkEndsAtTheFirstNonZeroResult)
{
	for (uint32_t i : {4u, 8u, 12u})
		cfg.config[i] = {.class_id = i,
		                 .max_size = 10,
		                 .name = "c",
		                 .cache_mode = zuq_cache_mode_wt,
		                 .prio = (int16_t)i};
	ASSERT_EQ(configure(), 0);
	// Each class has its own id as priority, so they come in descending order after class 0 with
	// its 255.
	EXPECT_EQ(visited(), (std::vector<uint32_t>{0, 12, 8, 4}));

	std::vector<uint32_t> ids;
	EXPECT_EQ(zuq_io_class_visit(
	                  c.cache,
	                  [](zuq_cache_t, uint32_t id, void *v) {
		                  auto *seen = static_cast<std::vector<uint32_t> *>(v);
		                  seen->push_back(id);
		                  // The second call returns 7. The walk must hand back that very value and
		                  // never reach classes 8 and 4.
		                  return seen->size() == 2 ? 7 : 0;
	                  },
	                  &ids),
	          7);
	EXPECT_EQ(ids, (std::vector<uint32_t>{0, 12}));
	EXPECT_EQ(zuq_io_class_visit(c.cache, nullptr, nullptr), -ZUQ_ERR_INVAL);
}

TEST_F(IoClass, TheHostsArgumentsAndAStandbyCacheAreRefused)
{
	zuq_io_class_info info;

	EXPECT_EQ(zuq_cache_io_class_get_info(c.cache, 0, nullptr), -ZUQ_ERR_INVAL);
	// Id 33 is out of range, while 32 is a legal id whose class was not added, hence the two
	// different errors.
	EXPECT_EQ(zuq_cache_io_class_get_info(c.cache, 33, &info), -ZUQ_ERR_INVAL);
	EXPECT_EQ(zuq_cache_io_class_get_info(c.cache, 32, &info), -ZUQ_ERR_IO_CLASS_NOT_EXIST);
	// A death test runs the call in a child process, so the cache in this process goes on
	// unharmed.
	EXPECT_DEATH(zuq_mngt_cache_io_classes_configure(c.cache, nullptr), "BUG");

	// Only the state bit is set, which is enough for the checks. It is cleared at the end so that
	// teardown finds the cache as the fixture built it.
	env_bit_set(zuq_cache_state_standby, &c.cache->cache_state);
	EXPECT_EQ(configure(), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_cache_io_class_get_info(c.cache, 0, &info), -ZUQ_ERR_CACHE_STANDBY);
	EXPECT_EQ(zuq_io_class_visit(
	                  c.cache, [](zuq_cache_t, uint32_t, void *) { return 0; }, nullptr),
	          -ZUQ_ERR_CACHE_STANDBY);
	env_bit_clear(zuq_cache_state_standby, &c.cache->cache_state);
}

// Uses no fixture, because IoClass attaches a device. Configuring needs a device, but describing a
// class does not: the name is there and the current size reads 0.
TEST(IoClassNoDevice, ConfigurationIsRefusedAndTheDescriptionHasNoSize)
{
	attached_cache_options o;
	o.attach = false;
	attached_cache c(o);
	zuq_mngt_io_classes_config cfg;
	for (uint32_t i = 0; i < ZUQ_CONFIG_MAX_IO_CLASSES; i++)
		cfg.config[i] = {i, 100, nullptr, zuq_cache_mode_max, 255};
	cfg.config[0].name = "unclassified";

	EXPECT_EQ(zuq_mngt_cache_io_classes_configure(c.cache, &cfg), -ZUQ_ERR_INVAL);
	zuq_io_class_info info;
	ASSERT_EQ(zuq_cache_io_class_get_info(c.cache, 0, &info), 0);
	EXPECT_STREQ(info.name, "unclassified");
	EXPECT_EQ(info.curr_size, 0u);
}

} // namespace
