/* Container descriptors laid out by hand, as the layout code lays them out,
 * and requests with flush-marked map entries. */
#ifndef RAW_FIXTURE_H
#define RAW_FIXTURE_H

#include "mio_fixture.h"

#include "metadata/metadata_raw.h"
#include "zuq_request.h"

namespace mio_test
{

constexpr uint32_t page_bytes = 4096;

inline zuq_metadata_raw make_raw(zuq_metadata_raw_type type, uint32_t entry_size, uint64_t entries,
                                 uint64_t first_page, bool flapping = false,
                                 zuq_metadata_segment_id id = metadata_segment_collision)
{
	zuq_metadata_raw raw{};

	raw.metadata_segment = id;
	raw.raw_type = type;
	raw.entry_size = entry_size;
	raw.entries_in_page = page_bytes / entry_size;
	raw.entries = entries;
	raw.flapping = flapping;
	raw.ssd_pages_offset = first_page;
	raw.ssd_pages = (entries + raw.entries_in_page - 1) / raw.entries_in_page;
	return raw;
}

/* Pages of one copy on the device, rounded as the containers place them. */
inline uint64_t rounded_copy_pages(const zuq_metadata_raw &raw)
{
	return (raw.ssd_pages + 31) / 32 * 32;
}

/* A container bound for the life of the object. */
struct bound_raw {
	bound_raw(zuq_cache_t c, const zuq_metadata_raw &desc,
	          zuq_flush_page_synch_t lock = nullptr, zuq_flush_page_synch_t unlock = nullptr)
	    : cache(c), raw(desc)
	{
		result = zuq_metadata_raw_init(cache, lock, unlock, &raw);
	}
	~bound_raw() { EXPECT_EQ(zuq_metadata_raw_deinit(cache, &raw), 0); }
	bound_raw(const bound_raw &) = delete;

	uint8_t *record(uint32_t i)
	{
		return static_cast<uint8_t *>(zuq_metadata_raw_wr_access(cache, &raw, i));
	}

	zuq_cache_t cache;
	zuq_metadata_raw raw;
	int result;
};

/* Fills each record with bytes derived from its index and a seed. */
inline void pattern_records(bound_raw &b, uint32_t seed)
{
	for (uint32_t i = 0; i < b.raw.entries; i++) {
		uint8_t *r = b.record(i);
		for (uint32_t k = 0; k < b.raw.entry_size; k++)
			r[k] = uint8_t(i * 131 + k * 7 + seed);
	}
}

/* A request whose completion is counted. */
struct flush_request {
	flush_request(device_cache &t, uint32_t lines)
	{
		req = zuq_req_new(t.io_queue, nullptr, 0, lines * page_bytes, ZUQ_WRITE);
		EXPECT_NE(req, nullptr);
		if (req && !req->map) {
			EXPECT_EQ(zuq_req_alloc_map(req), 0);
		}
		req->priv = &done;
	}
	~flush_request() { zuq_req_put(req); }
	flush_request(const flush_request &) = delete;

	static void complete(zuq_request *req, int error)
	{
		static_cast<counted_end *>(req->priv)->done(error);
	}

	zuq_request *req = nullptr;
	counted_end done;
};

} // namespace mio_test

#endif /* RAW_FIXTURE_H */
