/* Layer 1 of the cache fixtures (see cache_fixtures.h): a bare cache
 * object with just what the lock tests need (a name, a device record with
 * its line and bucket counts, the metadata lock set, the cache-line lock),
 * and requests over it with a map and a lock-status map of their own. No
 * context, no metadata, no volumes. */
#ifndef TEST_CACHE_OBJECT_H
#define TEST_CACHE_OBJECT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "concurrency/zuq_cache_line_concurrency.h"
#include "concurrency/zuq_metadata_concurrency.h"
#include "metadata/metadata_collision.h"
#include "zuq_cache_priv.h"
#include "zuq_request.h"

namespace test
{

/* Zero-filled and aligned as the records' 64-byte members require. */
template <typename T> T *zalloc_aligned()
{
	size_t size = (sizeof(T) + 63) & ~size_t(63);
	void *p = std::aligned_alloc(64, size);

	std::memset(p, 0, size);
	return static_cast<T *>(p);
}

class cache_object
{
      public:
	/* lines cache lines, buckets hash buckets (0: one per four lines). */
	explicit cache_object(uint32_t lines, uint32_t buckets = 0, const char *name = "cache1")
	{
		cache_ = zalloc_aligned<struct zuq_cache>();
		dev_ = zalloc_aligned<struct zuq_cache_device>();
		memcpy(cache_->name, name, std::min(strlen(name), sizeof(cache_->name)));
		cache_->device = dev_;
		dev_->collision_table_entries = lines;
		dev_->hash_table_entries = buckets ? buckets : (lines + 3) / 4;
		EXPECT_EQ(zuq_metadata_concurrency_init(&cache_->metadata.lock), 0);
		EXPECT_EQ(zuq_metadata_concurrency_attached_init(&cache_->metadata.lock, cache_,
		                                                 dev_->hash_table_entries, 4),
		          0);
	}

	cache_object(const cache_object &) = delete;
	cache_object &operator=(const cache_object &) = delete;

	~cache_object()
	{
		zuq_cache_line_concurrency_deinit(&dev_->concurrency.cache_line);
		zuq_metadata_concurrency_attached_deinit(&cache_->metadata.lock);
		zuq_metadata_concurrency_deinit(&cache_->metadata.lock);
		std::free(dev_);
		std::free(cache_);
	}

	int init_line_lock()
	{
		return zuq_cache_line_concurrency_init(&dev_->concurrency.cache_line,
		                                       dev_->collision_table_entries, cache_);
	}

	zuq_cache_t get() const { return cache_; }
	struct zuq_metadata_lock *ml() const { return &cache_->metadata.lock; }
	struct zuq_alock *cl() const { return zuq_cache_line_concurrency(cache_); }
	uint32_t buckets() const { return dev_->hash_table_entries; }

      private:
	struct zuq_cache *cache_;
	struct zuq_cache_device *dev_;
};

/* A request of count core lines from first_line of core core_id, its map
 * hashed as the engine hashes it. */
class cache_request
{
      public:
	cache_request(const cache_object &cache, uint32_t count, uint64_t first_line = 0,
	              zuq_core_id_t core_id = 0, unsigned lock_idx = 0)
	    : map_(count), status_((count + 7) / 8)
	{
		req_ = zalloc_aligned<struct zuq_request>();
		req_->cache = cache.get();
		req_->core_line_count = count;
		req_->core_line_first = first_line;
		req_->core_line_last = first_line + count - 1;
		req_->lock_idx = lock_idx & 3;
		req_->map = map_.data();
		req_->alock_status = status_.data();
		for (uint32_t i = 0; i < count; i++) {
			map_[i].core_line = first_line + i;
			map_[i].core_id = core_id;
			map_[i].hash = zuq_metadata_hash_func(cache.get(), first_line + i, core_id);
			map_[i].status = LOOKUP_MISS;
		}
	}

	cache_request(const cache_request &) = delete;
	cache_request &operator=(const cache_request &) = delete;

	~cache_request() { std::free(req_); }

	struct zuq_request *get() const { return req_; }
	struct zuq_map_info &map(uint32_t i) { return map_[i]; }

	/* Entry i maps cache line line with the given status. */
	void set(uint32_t i, zuq_cache_line_t line, uint8_t status = LOOKUP_HIT)
	{
		map_[i].coll_idx = line;
		map_[i].status = status;
	}

	bool marked(uint32_t i) const { return (status_[i / 8] >> (i % 8)) & 1; }

	uint32_t marked_count() const
	{
		uint32_t n = 0;
		for (uint32_t i = 0; i < req_->core_line_count; i++)
			n += marked(i);
		return n;
	}

      private:
	struct zuq_request *req_;
	std::vector<struct zuq_map_info> map_;
	std::vector<uint8_t> status_;
};

} // namespace test

#endif /* TEST_CACHE_OBJECT_H */
