/* The standby operations on an attached_cache (layer 5, see
 * cache_fixtures.h), each waited for under the management lock, and I/O on
 * the cache front volume. */
#ifndef STANDBY_CACHE_H
#define STANDBY_CACHE_H

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "attached_cache.h"
#include "engine_cache.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_mngt.h"

namespace test
{

/* The completion of a standby detach, which has no cache argument. */
inline void standby_detach_end(void *priv, int error)
{
	mngt_result::end(nullptr, priv, error);
}

enum class standby_entry { attach, load };

/* Standby attach (or load) of c's disk; cfg_edit may change the
 * configuration before the call. */
template <typename Edit> int standby_enter(attached_cache &c, standby_entry entry, Edit cfg_edit)
{
	zuq_volume_t volume = c.new_device_volume();
	zuq_mngt_cache_attach_config cfg = c.attach_config(volume);
	mngt_result r;

	cfg.force = false;
	cfg_edit(cfg);
	c.lock();
	if (entry == standby_entry::attach)
		zuq_mngt_cache_standby_attach(c.cache, &cfg, mngt_result::end, &r);
	else
		zuq_mngt_cache_standby_load(c.cache, &cfg, mngt_result::end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	zuq_volume_destroy(volume);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

inline int standby_enter(attached_cache &c, standby_entry entry)
{
	return standby_enter(c, entry, [](zuq_mngt_cache_attach_config &) {});
}

inline int standby_detach(attached_cache &c)
{
	mngt_result r;

	c.lock();
	zuq_mngt_cache_standby_detach(c.cache, standby_detach_end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	EXPECT_EQ(r.calls.load(), 1);
	return r.error.load();
}

/* Activation on c's disk; the cores it opens become c.cores. */
template <typename Edit> int standby_activate(attached_cache &c, Edit cfg_edit)
{
	zuq_volume_t volume = c.new_device_volume();
	zuq_mngt_cache_standby_activate_config cfg;
	mngt_result r;

	memset(&cfg, 0, sizeof(cfg));
	cfg.device.volume = volume;
	cfg.device.volume_params = c.cache_disk.get();
	cfg.open_cores = true;
	cfg_edit(cfg);
	c.lock();
	zuq_mngt_cache_standby_activate(c.cache, &cfg, mngt_result::end, &r);
	c.wait(r);
	zuq_mngt_cache_unlock(c.cache);
	zuq_volume_destroy(volume);
	EXPECT_EQ(r.calls.load(), 1);
	c.cores.clear();
	if (!r.error.load()) {
		zuq_core_visit(
		        c.cache,
		        [](zuq_core_t core, void *priv) {
			        static_cast<std::vector<zuq_core_t> *>(priv)->push_back(core);
			        return 0;
		        },
		        &c.cores, false);
	}
	return r.error.load();
}

inline int standby_activate(attached_cache &c)
{
	return standby_activate(c, [](zuq_mngt_cache_standby_activate_config &) {});
}

/* One I/O on the cache front volume, waited for (runner threads only); its
 * error. */
inline int front_io(attached_cache &c, uint32_t dir, uint64_t addr, uint32_t bytes,
                    ctx_data_t *data)
{
	zuq_volume_t front = zuq_cache_get_front_volume(c.cache);
	io_result r;
	zuq_io *io;

	if (!front)
		return INT_MIN;
	io = zuq_volume_new_io(front, c.queue(), addr, bytes, dir, 0, 0);
	if (!io)
		return INT_MIN;
	if (zuq_io_set_data(io, data, 0)) {
		zuq_io_put(io);
		return INT_MIN;
	}
	zuq_io_set_cmpl(io, &r, nullptr, io_result::end);
	zuq_volume_submit_io(io);
	while (!r.calls.load())
		std::this_thread::yield();
	zuq_io_put(io);
	return r.error.load();
}

} // namespace test

#endif /* STANDBY_CACHE_H */
