/* A volume type that stores nothing and records every operation, so that
 * tests can look at the I/O of ranges far larger than memory. */
#ifndef REC_VOLUME_H
#define REC_VOLUME_H

#include <cstdint>
#include <deque>
#include <vector>

#include "zuq/zuq_volume.h"

namespace test
{

enum class rec_op { io, flush, discard, write_zeroes };

// The request's fields are copied at submission, so the log stays readable after the request has
// been ended and its zuq_io is gone.
struct rec_record {
	rec_op op;
	uint64_t addr;
	uint32_t bytes;
	uint32_t dir;
	uint32_t io_class;
	uint64_t flags;
	zuq_queue_t queue;
};

/* The device behind a volume of the type; open parameters point at it. */
struct rec_disk {
	uint64_t length = 0;
	bool deferred = false;
	std::vector<rec_record> log;
	std::deque<zuq_io *> pending;

	/* Ends the oldest pending operation with error. */
	bool complete_one(int error = 0)
	{
		// False on an empty queue lets a caller drain it with a plain loop.
		if (pending.empty())
			return false;
		zuq_io *io = pending.front();
		// Taken off the queue before it is ended, so that a submission made while it ends finds
		// the queue consistent.
		pending.pop_front();
		zuq_io_end(io, error);
		return true;
	}
};

// Keeps only where the data is. No byte is ever moved, so a read leaves its buffer as it was.
struct rec_io_priv {
	ctx_data_t *data;
	uint32_t offset;
};

inline rec_disk *rec_disk_of(zuq_volume_t volume)
{
	// The volume's private area is one pointer, written by open, so this works only on an opened
	// volume.
	return *static_cast<rec_disk **>(zuq_volume_get_priv(volume));
}

inline void rec_submit(zuq_io *io, rec_op op)
{
	rec_disk *d = rec_disk_of(zuq_io_get_volume(io));

	// Logged before the request is ended or queued: the log is in submission order even when
	// completions are deferred, and io is not touched after its end.
	d->log.push_back({op, io->addr, io->bytes, io->dir, io->io_class, io->flags, io->io_queue});
	// A deferred request waits for complete_one(), while any other ends without error inside the
	// submit call.
	if (d->deferred)
		d->pending.push_back(io);
	else
		zuq_io_end(io, 0);
}

inline const zuq_volume_properties &rec_volume_properties()
{
	static const zuq_volume_properties props = {
	        .name = "rec",
	        .io_priv_size = sizeof(rec_io_priv),
	        .volume_priv_size = sizeof(rec_disk *),
	        .caps = {.atomic_writes = 0},
	        .io_ops = {
	                .set_data =
	                        [](zuq_io *io, ctx_data_t *data, uint32_t offset) {
		                        auto *p = static_cast<rec_io_priv *>(zuq_io_get_priv(io));
		                        p->data = data;
		                        // The offset is only stored; get_data hands back the data pointer
		                        // alone.
		                        p->offset = offset;
		                        return 0;
	                        },
	                .get_data =
	                        [](zuq_io *io) {
		                        return static_cast<rec_io_priv *>(zuq_io_get_priv(io))
		                                ->data;
	                        },
	        },
	        .deinit = nullptr,
	        .ops = {
	                .submit_io = [](zuq_io *io) { rec_submit(io, rec_op::io); },
	                .submit_flush = [](zuq_io *io) { rec_submit(io, rec_op::flush); },
	                .submit_metadata = nullptr,
	                .submit_discard = [](zuq_io *io) { rec_submit(io, rec_op::discard); },
	                .submit_write_zeroes =
	                        [](zuq_io *io) { rec_submit(io, rec_op::write_zeroes); },
	                .on_init = nullptr,
	                .on_deinit = nullptr,
	                .open =
	                        [](zuq_volume_t v, void *params) {
		                        *static_cast<rec_disk **>(zuq_volume_get_priv(v)) =
		                                static_cast<rec_disk *>(params);
		                        // Open keeps the caller's pointer and takes no ownership, so the
		                        // rec_disk must outlive the volume.
		                        return 0;
	                        },
	                .close = [](zuq_volume_t) {},
	                .get_length = [](zuq_volume_t v) { return rec_disk_of(v)->length; },
	                .get_max_io_size = [](zuq_volume_t) { return 1u << 20; },
	        },
	};
	return props;
}

} // namespace test

#endif /* REC_VOLUME_H */
