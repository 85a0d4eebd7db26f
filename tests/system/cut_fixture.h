/* What the power-cut tests share: copies of the cores that a cache loading
 * a cut device opens by their uuids, and host I/O on a pumped cache, run
 * request by request so that a cut can fall between any two. */
#ifndef CUT_FIXTURE_H
#define CUT_FIXTURE_H

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attached_cache.h"
#include "engine_cache.h"

namespace test
{

using disk_ptr = std::shared_ptr<cache_bdev::ram_disk>;

/* By uuid, the disks a RAM volume opened without parameters finds: a
 * loading cache's cores. */
inline std::map<std::string, disk_ptr> core_copies;
inline zuq_volume_properties copy_properties;

inline int copy_open(zuq_volume_t volume, void *params)
{
	if (!params) {
		const zuq_volume_uuid *uuid = zuq_volume_get_uuid(volume);
		std::string name(static_cast<const char *>(uuid->data),
		                 strnlen(static_cast<const char *>(uuid->data), uuid->size));
		auto it = core_copies.find(name);
		if (it == core_copies.end())
			return -ZUQ_ERR_INVAL;
		params = it->second.get();
	}
	return cache_bdev::ram_volume_properties().ops.open(volume, params);
}

inline void use_core_copies(zuq_ctx_t ctx)
{
	copy_properties = cache_bdev::ram_volume_properties();
	copy_properties.ops.open = copy_open;
	zuq_ctx_unregister_volume_type(ctx, cache_bdev::ram_volume_type_id);
	ASSERT_EQ(
	        zuq_ctx_register_volume_type(ctx, cache_bdev::ram_volume_type_id, &copy_properties),
	        0);
}

inline disk_ptr copy_of(const cache_bdev::ram_disk &disk)
{
	cache_bdev::ram_options co;
	co.size = disk.size();
	auto copy = std::make_shared<cache_bdev::ram_disk>(co);
	std::vector<uint8_t> bytes = disk.raw(0, disk.size());
	copy->write_raw(0, bytes.data(), bytes.size());
	return copy;
}

enum class host_op { read, write, flush, discard };

/* One host I/O (a flush without data) on a pumped cache, each request run
 * by step(); after_step runs between requests. */
template <typename F>
int pumped_io(attached_cache &c, int k, host_op op, uint64_t addr, uint32_t len, uint32_t io_class,
              ctx_data_t *data, F &&after_step)
{
	io_result r;
	zuq_io *io = zuq_volume_new_io(c.front(k), c.queue(), addr, len,
	                               op == host_op::read ? ZUQ_READ : ZUQ_WRITE, io_class, 0);
	if (!io)
		return INT_MIN;
	if (data && zuq_io_set_data(io, data, 0)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	switch (op) {
	case host_op::read:
	case host_op::write:
		zuq_volume_submit_io(io);
		break;
	case host_op::flush:
		zuq_volume_submit_flush(io);
		break;
	case host_op::discard:
		zuq_volume_submit_discard(io);
		break;
	}
	while (!r.calls.load()) {
		if (!c.step()) {
			ADD_FAILURE() << "nothing left to run, and no completion";
			break;
		}
		after_step();
	}
	zuq_io_put(io);
	return r.calls.load() ? r.error.load() : INT_MIN;
}

} // namespace test

#endif /* CUT_FIXTURE_H */
