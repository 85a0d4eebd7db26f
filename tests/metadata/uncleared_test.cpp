/* The per-line containers and locks that an attach or a load leaves
 * uncleared at their init, so that the memory is cleared over every queue:
 * the clear that follows must reach every byte of every container, every
 * hash bucket lock and every cache-line lock before anything uses them,
 * whatever the memory held. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_concurrency.h"
#include "device_cache.h"

namespace
{

using namespace test;

struct clear_case {
	const char *name;
	unsigned runners;      /* 0: the test pumps the queues */
	bool queues;           /* else the caller clears alone */
	bool cleaner_disabled; /* no cleaning container */
	zuq_cache_line_size_t line_size;
};

class UnclearedContainers : public ::testing::TestWithParam<clear_case>
{
};

TEST_P(UnclearedContainers, AreClearedWholeBeforeUse)
{
	const clear_case &c = GetParam();
	device_options o;
	o.runners = c.runners;
	o.cleaner_disabled = c.cleaner_disabled;
	o.line_size = c.line_size;
	o.device_size = 256ull << 20;
	o.disk_bytes = 64ull << 20;
	device_cache dc(o);

	dc.open_device();
	ASSERT_EQ(zuq_metadata_init_variable_size(dc.cache, o.device_size, o.line_size,
	                                          o.cleaner_disabled, true),
	          0);
	dc.attached = true;

	unsigned containers = 0;
	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		auto id = (enum zuq_metadata_segment_id)i;

		if (dc.raw(id)->disabled)
			continue;
		ASSERT_TRUE(dc.raw(id)->clear_pending) << i;
		/* What memory that came back from an earlier owner may hold. */
		memset(dc.mem(id), 0xA5, dc.mem_size(id));
		containers++;
	}
	EXPECT_EQ(containers, c.cleaner_disabled ? 4u : 5u);

	/* The locks as an earlier owner may have left them: every line held,
	 * every bucket lock's words garbage. */
	ASSERT_EQ(zuq_concurrency_init(dc.cache, true), 0);
	struct zuq_alock *lines = zuq_cache_line_concurrency(dc.cache);
	const uint32_t entries = dc.cache->device->collision_table_entries;
	struct zuq_metadata_lock *ml = &dc.cache->metadata.lock;
	ASSERT_GT(ml->num_hash_entries, 0u);
	for (uint32_t line = 0; line < entries; line++)
		zuq_cache_line_try_lock_wr(lines, line);
	memset((void *)ml->hash, 0xA5, sizeof(*ml->hash) * ml->num_hash_entries);

	struct end {
		std::atomic<int> calls{0}, error{INT_MIN};
	} e;
	zuq_queue_t mngt_queue = dc.cache->mngt_queue;
	if (!c.queues)
		dc.cache->mngt_queue = nullptr;
	zuq_metadata_clear_variable_size(
	        dc.cache,
	        [](void *priv, int error) {
		        auto *r = static_cast<end *>(priv);
		        r->error = error;
		        r->calls++;
	        },
	        &e);
	/* Without the management queue the clear ended inside the call; with
	 * it the clear's runners read the pointer as they end. */
	if (!c.queues)
		dc.cache->mngt_queue = mngt_queue;
	if (c.runners) {
		auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!e.calls && std::chrono::steady_clock::now() < give_up)
			std::this_thread::yield();
	} else {
		dc.settle();
	}
	ASSERT_EQ(e.calls.load(), 1);
	ASSERT_EQ(e.error.load(), 0);

	for (int i = metadata_segment_variable_size_start; i < metadata_segment_max; i++) {
		auto id = (enum zuq_metadata_segment_id)i;
		const uint8_t *m = dc.mem(id);

		if (dc.raw(id)->disabled)
			continue;
		EXPECT_FALSE(dc.raw(id)->clear_pending) << i;
		size_t at = 0;
		while (at < dc.mem_size(id) && !m[at])
			at++;
		EXPECT_EQ(at, dc.mem_size(id))
		        << "segment " << i << " of " << dc.mem_size(id) << " bytes";
	}

	uint32_t held = 0, waited = 0, buckets = 0;
	for (uint32_t line = 0; line < entries; line++) {
		if (zuq_cache_line_try_lock_wr(lines, line))
			zuq_cache_line_unlock_wr(lines, line);
		else
			held++;
		waited += zuq_cache_line_are_waiters(lines, line);
	}
	for (uint32_t b = 0; b < ml->num_hash_entries; b++) {
		if (env_rwsem_down_write_trylock(&ml->hash[b]) == 0)
			env_rwsem_up_write(&ml->hash[b]);
		else
			buckets++;
	}
	EXPECT_EQ(held, 0u) << "of " << entries << " lines";
	EXPECT_EQ(waited, 0u) << "of " << entries << " lines";
	EXPECT_EQ(buckets, 0u) << "of " << ml->num_hash_entries << " buckets";
	zuq_concurrency_deinit(dc.cache);
}

constexpr clear_case cases[] = {
        {"pumped", 0, true, false, zuq_cache_line_size_4},
        {"threads", 2, true, false, zuq_cache_line_size_4},
        {"no_queues", 0, false, false, zuq_cache_line_size_4},
        {"no_cleaning_64k_lines", 0, true, true, zuq_cache_line_size_64},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnclearedContainers, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
