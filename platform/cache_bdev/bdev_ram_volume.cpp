/*
 * Simulates a disk in memory and serves it as a zuq volume, with a registry that finds disks by
 * name. A request either takes the short path of submit_plain, under stripe locks alone, or goes
 * through submit under mutex_, where it is counted, checked for faults and then executed at once
 * or queued until a complete call. With a volatile cache, writes change the current image and add
 * journal entries; a flush carries those into the durable image, and power_cut rolls the current
 * image back from it. Where both locks are needed, mutex_ is taken before the stripes.
 */
#include "bdev_ram_volume.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>

#include <emmintrin.h>
#include <sched.h>
#include <sys/mman.h>

#include "bdev_data.h"
#include "zuq/zuq_cache.h"
#include "zuq/zuq_err.h"
#include "zuq/zuq_metadata.h"

namespace cache_bdev
{

namespace
{

/* A device's write does not bring its bytes into the processor's cache: a
 * large one bypasses it, so that it does not evict what the host works on. */
void copy_out(uint8_t *dst, const uint8_t *src, uint64_t n)
{
	constexpr uint64_t bypass_from = 64 * 1024;
	// Bytes up to the next 64-byte boundary of dst: 48 when dst % 64 is 16, 0 when it is aligned.
	// The streaming stores below fault on a destination that is not 16-byte aligned; the source
	// may have any alignment, hence the unaligned loads.
	const uint64_t head = (64 - (uintptr_t)dst % 64) % 64;

	if (n < bypass_from) {
		memcpy(dst, src, n);
		return;
	}
	memcpy(dst, src, head);
	dst += head;
	src += head;
	n -= head;
	for (; n >= 64; n -= 64, dst += 64, src += 64) {
		const __m128i *s = (const __m128i *)src;
		__m128i *d = (__m128i *)dst;
		__m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
		__m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
		_mm_stream_si128(d, a);
		_mm_stream_si128(d + 1, b);
		_mm_stream_si128(d + 2, c);
		_mm_stream_si128(d + 3, e);
	}
	// Streaming stores are weakly ordered. The fence makes them visible before any later store,
	// such as the one that releases the stripe to a reader.
	_mm_sfence();
	memcpy(dst, src, n);
}

// Shared by all disks, so that the logs of several disks can be merged into one order.
std::atomic<uint64_t> g_op_seq{0};

} // namespace

// The deleter carries the rounded length of the mapping, since size_ holds only the size asked
// for.
void page_store::release::operator()(uint8_t *p) const
{
	munmap(p, mapped);
}

/* Fresh anonymous pages are zero already: no memset, which a thread
 * sanitizer would take as a write of every byte and shadow them all.
 * Populated, so that a benchmark reads real pages, not the zero page. */
void page_store::reset(uint64_t size)
{
	// The old mapping goes before the new one is made, so the contents never carry over; a size of
	// 0 leaves the store empty, which is how the disk tells that it has no durable image.
	bytes_.reset();
	size_ = 0;
	if (!size)
		return;
	uint64_t rounded = (size + alignment - 1) / alignment * alignment;
	void *p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
	               MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (p == MAP_FAILED)
		abort();
	bytes_ = std::unique_ptr<uint8_t, release>((uint8_t *)p, release{rounded});
	size_ = size;
}

ram_disk::ram_disk(const ram_options &options)
    : options_(options), size_(options.size),
      current_(options.backed ? std::min(options.backed, options.size) : options.size),
      stripes_(new stripe[stripe_count]), deferred_(options.deferred)
{
	// A partly backed disk can have neither a volatile cache nor records: the journal, the durable
	// image and the raw copies index current_ over the full size. A backed value of 0 means that
	// the whole disk is held.
	if (size_ % 512 || (options.backed && options.volatile_cache) ||
	    (options.atomic && options.backed))
		abort();
	if (options.volatile_cache)
		durable_.reset(size_);
	// One 64-bit record for each 512-byte sector, zero at first; a 1 MiB disk has 2048.
	if (options.atomic)
		meta_.resize(size_ / 512);
	if (options.atomic && options.volatile_cache)
		durable_meta_.resize(size_ / 512);
	std::lock_guard<std::mutex> g(mutex_);
	update_plain_locked();
}

/* The stripes of the blocks a range touches, as a bit each. */
uint64_t ram_disk::stripe_mask(uint64_t addr, uint64_t len)
{
	uint64_t first = addr / stripe_block;
	// An empty range counts as one byte, so that it still locks the stripe of its address and len
	// - 1 does not wrap.
	uint64_t last = (addr + (len ? len - 1 : 0)) / stripe_block;

	static_assert(stripe_count < 64);
	// A range of at least stripe_count consecutive blocks meets every stripe, so the loop below is
	// bounded by the stripe count however long the range is.
	if (last - first + 1 >= stripe_count)
		return (1ull << stripe_count) - 1;
	uint64_t mask = 0;
	for (uint64_t b = first; b <= last; b++)
		mask |= 1ull << (b % stripe_count);
	return mask;
}

/* The slot of the CPU the thread runs on, so that threads running at the
 * same time use different slots whatever order they were made in. */
unsigned ram_disk::reader_slot_index()
{
	int cpu = sched_getcpu();
	return cpu < 0 ? 0 : unsigned(cpu) % reader_slots;
}

/* In index order, so that two ranges never wait on each other in a ring.
 * A reader adds itself before it looks at the writer's flag and a writer
 * raises the flag before it reads the slots: one of them sees the other. */
ram_disk::stripe_guard::stripe_guard(const ram_disk &disk, uint64_t addr, uint64_t len, bool shared)
    : stripes_(disk.stripes_.get()), mask_(stripe_mask(addr, len)), shared_(shared),
      slot_(reader_slot_index())
{
	// Visits the set bits from the lowest up, as m &= m - 1 clears the lowest one: a mask of
	// 0b1010 gives stripe 1, then stripe 3.
	for (uint64_t m = mask_; m; m &= m - 1) {
		stripe &st = stripes_[std::countr_zero(m)];

		if (shared_) {
			std::atomic<int64_t> &inside = st.slots[slot_].inside;

			// The reader counts itself in, and if a writer is there it steps back out, sleeps on
			// the mutex the writer holds, and tries again. Without stepping back, the writer would
			// wait for this reader for ever. The loop leaves with exactly one count added.
			for (inside++; st.writing.load(); inside++) {
				inside--;
				std::lock_guard<std::mutex> g(st.mutex);
			}
			continue;
		}
		// The mutex keeps other writers out and gives readers something to sleep on; the flag
		// turns new readers away while the loop waits for those already inside to leave.
		st.mutex.lock();
		st.writing.store(true);
		for (;;) {
			int64_t n = 0;

			for (auto &r : st.slots)
				n += r.inside.load();
			if (!n)
				break;
			std::this_thread::yield();
		}
	}
}

ram_disk::stripe_guard::~stripe_guard()
{
	for (uint64_t m = mask_; m; m &= m - 1) {
		stripe &st = stripes_[std::countr_zero(m)];

		if (shared_) {
			// Uses the slot remembered at construction: the thread may have moved to another CPU
			// since, and a decrement elsewhere would leave this slot above zero and block writers.
			st.slots[slot_].inside--;
		} else {
			st.writing.store(false);
			st.mutex.unlock();
		}
	}
}

// Decides whether reads and writes may bypass mutex_. Each condition names something the short
// path does not do: queue, look up faults, log, journal or keep records. Every change to
// deferred_, faults_ or logging_ must be followed by this call under mutex_. The release store
// pairs with the acquire load in submit_plain.
void ram_disk::update_plain_locked()
{
	plain_.store(!deferred_ && faults_.empty() && !logging_ && durable_.empty() &&
	                     !options_.atomic,
	             std::memory_order_release);
}

// Reads and writes are counted in two places, counts_ for the path under mutex_ and the stripe
// slots for submit_plain, so their total is the sum of both.
uint64_t ram_disk::count_locked(ram_op op) const
{
	uint64_t n = counts_[int(op)];

	if (op == ram_op::read || op == ram_op::write) {
		for (unsigned i = 0; i < stripe_count; i++) {
			for (auto &r : stripes_[i].slots)
				n += r.counts[int(op)].load(std::memory_order_relaxed);
		}
	}
	return n;
}

void ram_disk::read_raw(uint64_t addr, void *dst, uint64_t len) const
{
	std::lock_guard<std::mutex> g(mutex_);
	if (addr > size_ || len > size_ - addr)
		abort();
	stripe_guard sg(*this, addr, len);
	load_locked(addr, (uint8_t *)dst, len);
}

std::vector<uint8_t> ram_disk::raw(uint64_t addr, uint64_t len) const
{
	std::vector<uint8_t> out(len);
	read_raw(addr, out.data(), len);
	return out;
}

void ram_disk::write_raw(uint64_t addr, const void *src, uint64_t len)
{
	std::lock_guard<std::mutex> g(mutex_);
	if (addr > size_ || len > size_ - addr)
		abort();
	if (!len)
		return;
	stripe_guard sg(*this, addr, len);
	// With a durable image the bytes go into both images and no journal entry is made, so they
	// need no flush. The direct copy is in range because such a disk is held whole.
	if (!durable_.empty())
		memcpy(current_.data() + addr, src, len);
	else
		store_held(addr, (const uint8_t *)src, len);
	if (!durable_.empty())
		memcpy(durable_.data() + addr, src, len);
}

void ram_disk::set_deferred(bool deferred)
{
	std::lock_guard<std::mutex> g(mutex_);
	deferred_ = deferred;
	update_plain_locked();
}

size_t ram_disk::pending() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return pending_.size();
}

// Carries out the oldest queued request. Its data moves only now, not at submission. The lock is
// dropped first because finish takes mutex_ itself.
bool ram_disk::complete_one()
{
	pending_op p;
	{
		std::lock_guard<std::mutex> g(mutex_);
		if (pending_.empty())
			return false;
		p = pending_.front();
		pending_.pop_front();
	}
	finish(p);
	return true;
}

// Takes from the back of the queue, which lets a caller complete requests in another order than
// they were submitted.
bool ram_disk::complete_newest()
{
	pending_op p;
	{
		std::lock_guard<std::mutex> g(mutex_);
		if (pending_.empty())
			return false;
		p = pending_.back();
		pending_.pop_back();
	}
	finish(p);
	return true;
}

// Goes on until the queue is found empty, so requests queued by the completions themselves are
// finished and counted too.
size_t ram_disk::complete_all()
{
	size_t n = 0;
	while (complete_one())
		n++;
	return n;
}

// Arms a one-shot fault counted from now: after 5 reads, n = 2 stores 7, and the second read from
// here fails. An n of 0 names a request already counted and so does not match.
void ram_disk::fail_nth(ram_op op, uint64_t n, int error)
{
	std::lock_guard<std::mutex> g(mutex_);
	faults_.push_back({op, true, count_locked(op) + n, 0, 0, error});
	update_plain_locked();
}

// Stays armed for every request of this kind that touches [begin, end) until clear_faults is
// called.
void ram_disk::fail_range(ram_op op, uint64_t begin, uint64_t end, int error)
{
	std::lock_guard<std::mutex> g(mutex_);
	faults_.push_back({op, false, 0, begin, end, error});
	update_plain_locked();
}

void ram_disk::clear_faults()
{
	std::lock_guard<std::mutex> g(mutex_);
	faults_.clear();
	update_plain_locked();
}

// Each journal entry marks a range where the current image is ahead of the durable one, so copying
// just those ranges back undoes all unflushed writes. The order of entries does not matter, since
// the durable image is the source for all. Queued requests then end with -EIO, outside the lock
// that finish needs; their data is never moved. Without a volatile cache the journal is empty and
// only the queued requests are lost.
void ram_disk::power_cut()
{
	std::deque<pending_op> lost;
	{
		std::lock_guard<std::mutex> g(mutex_);
		stripe_guard sg(*this, 0, size_);
		for (const journal_entry &e : journal_) {
			memcpy(current_.data() + e.addr, durable_.data() + e.addr, e.bytes.size());
			for (size_t i = 0; i < e.meta.size(); i++)
				meta_[e.meta_first + i] = durable_meta_[e.meta_first + i];
		}
		journal_.clear();
		lost.swap(pending_);
	}
	for (pending_op &p : lost) {
		p.result = -EIO;
		finish(p);
	}
}

std::vector<uint8_t> ram_disk::durable_raw(uint64_t addr, uint64_t len) const
{
	std::lock_guard<std::mutex> g(mutex_);
	if (addr > size_ || len > size_ - addr)
		abort();
	// Without a volatile cache the current image is itself what survives. The durable image
	// changes only under mutex_, so reading it below needs no stripes.
	if (durable_.empty()) {
		std::vector<uint8_t> out(len);
		stripe_guard sg(*this, addr, len);
		load_locked(addr, out.data(), len);
		return out;
	}
	return std::vector<uint8_t>(durable_.data() + addr, durable_.data() + addr + len);
}

// Builds an independent disk holding what a power cut now would leave. The copy is held whole,
// with the unbacked part of the source filled in as zeros, and it starts with no faults, log,
// journal or queued requests.
std::shared_ptr<ram_disk> ram_disk::durable_copy(bool volatile_cache) const
{
	ram_options o = options_;
	o.volatile_cache = volatile_cache;
	o.deferred = false;
	o.backed = 0;
	auto copy = std::make_shared<ram_disk>(o);

	std::lock_guard<std::mutex> g(mutex_);
	stripe_guard sg(*this, 0, size_);
	if (durable_.empty())
		load_locked(0, copy->current_.data(), size_);
	else
		memcpy(copy->current_.data(), durable_.data(), size_);
	/* An atomic disk's records are part of what a cut leaves. */
	copy->meta_ = durable_meta_.empty() ? meta_ : durable_meta_;
	// A copy with its own volatile cache starts with both images equal, which is what an empty
	// journal means.
	if (volatile_cache) {
		memcpy(copy->durable_.data(), copy->current_.data(), size_);
		copy->durable_meta_ = copy->meta_;
	}
	return copy;
}

size_t ram_disk::unflushed_writes() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return journal_.size();
}

void ram_disk::set_logging(bool logging)
{
	std::lock_guard<std::mutex> g(mutex_);
	logging_ = logging;
	update_plain_locked();
}

std::vector<ram_op_record> ram_disk::log() const
{
	std::lock_guard<std::mutex> g(mutex_);
	return log_;
}

void ram_disk::clear_log()
{
	std::lock_guard<std::mutex> g(mutex_);
	log_.clear();
}

std::vector<uint64_t> ram_disk::sector_meta(uint64_t first, uint64_t count) const
{
	std::lock_guard<std::mutex> g(mutex_);
	// Without the atomic option there are no records, so anything but an empty range at 0 aborts.
	if (first > meta_.size() || count > meta_.size() - first)
		abort();
	return std::vector<uint64_t>(meta_.begin() + first, meta_.begin() + first + count);
}

// Sets the record in both images, so that a power cut does not take it back. A sector out of range
// throws std::out_of_range.
void ram_disk::set_sector_meta(uint64_t sector, uint64_t record)
{
	std::lock_guard<std::mutex> g(mutex_);
	meta_.at(sector) = record;
	if (!durable_meta_.empty())
		durable_meta_.at(sector) = record;
}

uint64_t ram_disk::count(ram_op op) const
{
	std::lock_guard<std::mutex> g(mutex_);
	return count_locked(op);
}

namespace
{

struct ram_io {
	ctx_data_t *data;
	uint32_t offset;
};

ram_io *io_priv(zuq_io *io)
{
	return static_cast<ram_io *>(zuq_io_get_priv(io));
}

// Tells whether a request meets [begin, end). For 4096 to 8192, a request of 4096 bytes at 0 ends
// exactly at begin and does not touch it, while 1024 bytes at 3584 reach 4608 and do. An empty
// request counts by its address alone.
bool touches(uint64_t addr, uint32_t bytes, uint64_t begin, uint64_t end)
{
	if (!bytes)
		return addr >= begin && addr < end;
	return addr < end && addr + bytes > begin;
}

} // namespace

int ram_disk::check_locked(zuq_io *io, ram_op op, uint64_t nth)
{
	// Faults come before the ordinary checks and are tried in the order they were added; the first
	// match decides the result.
	for (auto it = faults_.begin(); it != faults_.end(); ++it) {
		if (it->op != op)
			continue;
		if (it->one_shot ? it->nth == nth
		                 : touches(io->addr, io->bytes, it->begin, it->end)) {
			// Copied out first, because the erase invalidates the iterator. When the last fault
			// goes, the disk may become plain again.
			int error = it->error;
			if (it->one_shot) {
				faults_.erase(it);
				update_plain_locked();
			}
			return error;
		}
	}
	return check_io(io, op);
}

// Checks that the request fits the disk and, where bytes move, its buffer. Returns 0 or -EINVAL
// and touches no data. The comparisons subtract after testing the start, so that a huge address
// cannot wrap round.
int ram_disk::check_io(zuq_io *io, ram_op op) const
{
	if (op == ram_op::flush)
		return 0;
	if (io->addr > size_ || io->bytes > size_ - io->addr)
		return -EINVAL;
	if (options_.refuse_oversize && io->bytes > options_.max_io_size)
		return -EINVAL;
	if (op == ram_op::read || op == ram_op::write) {
		ram_io *rio = io_priv(io);
		if (io->bytes && (!rio->data || rio->offset > data_size(rio->data) ||
		                  io->bytes > data_size(rio->data) - rio->offset))
			return -EINVAL;
	}
	if (op == ram_op::metadata) {
		/* 8 bytes of the buffer for each 512-byte sector. */
		ram_io *rio = io_priv(io);
		// A request over 4096 bytes covers 8 sectors and so needs 64 bytes of buffer.
		uint64_t need = io->bytes / 512 * 8;
		if (!options_.atomic || io->addr % 512 || io->bytes % 512 || !rio->data ||
		    rio->offset > data_size(rio->data) || need > data_size(rio->data) - rio->offset)
			return -EINVAL;
	}
	return 0;
}

/* The bytes held in memory; the rest of a partly backed disk reads as
 * zeros and keeps nothing. */
uint64_t ram_disk::held(uint64_t addr, uint64_t len) const
{
	return addr >= current_.size() ? 0 : std::min<uint64_t>(len, current_.size() - addr);
}

void ram_disk::load_locked(uint64_t addr, uint8_t *dst, uint64_t len) const
{
	uint64_t n = held(addr, len);

	if (n)
		memcpy(dst, current_.data() + addr, n);
	if (len > n)
		memset(dst + n, 0, len - n);
}

// A null src stores zeros. Bytes beyond the held part are dropped, to match load_locked, which
// reads them back as zeros.
void ram_disk::store_held(uint64_t addr, const uint8_t *src, uint64_t len)
{
	uint64_t n = held(addr, len);

	if (!n)
		return;
	if (src)
		copy_out(current_.data() + addr, src, n);
	else
		memset(current_.data() + addr, 0, n);
}

void ram_disk::store_locked(uint64_t addr, const uint8_t *src, uint64_t len)
{
	if (len)
		store_held(addr, src, len);
	// Counts even an empty write. Journal entries take this number, and a flush compares it with
	// its own to decide what it covers.
	write_seq_++;
	if (!durable_.empty() && len)
		journal_.push_back(
		        {write_seq_,
		         addr,
		         std::vector<uint8_t>(current_.data() + addr, current_.data() + addr + len),
		         0,
		         {}});
}

/* The records of the sectors a write or a clear covers, whole sectors
 * only; zeros without records. */
void ram_disk::store_meta_locked(uint64_t addr, uint32_t bytes, const std::vector<uint64_t> &meta)
{
	if (!options_.atomic)
		return;
	// Rounds the start up and the end down. For 1024 bytes at address 256, first is 1 and end is
	// 2, so only sector 1 gets a record.
	uint64_t first = (addr + 511) / 512, end = (addr + bytes) / 512;
	for (uint64_t s = first; s < end; s++) {
		uint64_t i = s - addr / 512;
		meta_[s] = i < meta.size() ? meta[i] : 0;
	}
	/* Volatile until flushed, like the bytes stored just before. */
	if (!durable_meta_.empty() && !journal_.empty() && first < end) {
		// The newest entry belongs to the same write, as store_locked has just pushed it under the
		// same hold of mutex_. The two calls must stay in that order with nothing between them.
		journal_entry &e = journal_.back();
		e.meta_first = first;
		e.meta.assign(meta_.begin() + first, meta_.begin() + end);
	}
}

/* One store, so that a power cut keeps the write and its padding or
 * neither. */
void ram_disk::store_padded_locked(const pending_op &p)
{
	zuq_io *io = p.io;
	ram_io *rio = io_priv(io);
	// With 1024 bytes at 4608, 512 bytes of padding before and 1024 after, the store covers 2560
	// bytes from 4096. It has five records: the write's own two go to positions 1 and 2, and the
	// padding's stay zero.
	const uint64_t addr = io->addr - p.pad_before;
	const uint64_t len = uint64_t(p.pad_before) + io->bytes + p.pad_after;
	std::vector<uint8_t> bytes(len, 0);
	std::vector<uint64_t> meta(len / 512, 0);

	if (io->bytes)
		memcpy(bytes.data() + p.pad_before, data_bytes(rio->data) + rio->offset, io->bytes);
	for (size_t i = 0; i < p.meta.size() && i < io->bytes / 512; i++)
		meta[p.pad_before / 512 + i] = p.meta[i];
	store_locked(addr, bytes.data(), len);
	store_meta_locked(addr, uint32_t(len), meta);
}

// Moves the data of a request that has passed its checks. The caller holds mutex_, and the stripes
// taken here cover the padding as well, which keeps submit_plain out of the whole range.
void ram_disk::execute_locked(pending_op &p)
{
	zuq_io *io = p.io;
	ram_io *rio = io_priv(io);
	/* Flushes and record reads touch no bytes, but take no time either. */
	stripe_guard sg(*this, io->addr - p.pad_before,
	                uint64_t(io->bytes) + p.pad_before + p.pad_after);

	switch (p.op) {
	case ram_op::read:
		if (io->bytes)
			load_locked(io->addr, data_bytes(rio->data) + rio->offset, io->bytes);
		break;
	case ram_op::write:
		if (p.pad_before || p.pad_after) {
			store_padded_locked(p);
			break;
		}
		store_locked(io->addr, io->bytes ? data_bytes(rio->data) + rio->offset : nullptr,
		             io->bytes);
		store_meta_locked(io->addr, io->bytes, p.meta);
		break;
	case ram_op::discard:
		// Without discard_zeroes a discard succeeds and leaves bytes and records as they were.
		if (!options_.discard_zeroes)
			break;
		store_locked(io->addr, nullptr, io->bytes);
		store_meta_locked(io->addr, io->bytes, {});
		break;
	case ram_op::write_zeroes:
		store_locked(io->addr, nullptr, io->bytes);
		store_meta_locked(io->addr, io->bytes, {});
		break;
	case ram_op::metadata:
		memcpy(data_bytes(rio->data) + rio->offset, &meta_[io->addr / 512],
		       io->bytes / 512 * 8);
		break;
	case ram_op::flush:
		/* Durable now: what had completed when the flush was submitted. */
		while (!journal_.empty() && journal_.front().seq <= p.flush_seq) {
			journal_entry &e = journal_.front();
			memcpy(durable_.data() + e.addr, e.bytes.data(), e.bytes.size());
			for (size_t i = 0; i < e.meta.size(); i++)
				durable_meta_[e.meta_first + i] = e.meta[i];
			journal_.pop_front();
		}
		break;
	}
}

// A request whose result is already an error moves no data but is still logged. The log entry is
// written here because the I/O must not be read once it has ended.
void ram_disk::complete_locked(pending_op &p)
{
	zuq_io *io = p.io;

	if (!p.result)
		execute_locked(p);
	if (logging_)
		log_.push_back({p.op, io->addr, io->bytes, io->io_class, io->flags, p.result,
		                g_op_seq.fetch_add(1, std::memory_order_relaxed)});
}

void ram_disk::finish(pending_op p)
{
	{
		std::lock_guard<std::mutex> g(mutex_);
		complete_locked(p);
	}
	/* The last touch of the I/O: its end may free it. */
	zuq_io_end(p.io, p.result);
}

/* A read or a write of a plain disk, done at once under its stripes;
 * false when the disk is not plain. */
bool ram_disk::submit_plain(zuq_io *io, ram_op op)
{
	int result;

	if ((op != ram_op::read && op != ram_op::write) || !plain_.load(std::memory_order_acquire))
		return false;
	{
		stripe_guard sg(*this, io->addr, io->bytes, op == ram_op::read);
		// Counted before the check, so that refused requests count too, as they do in submit. A
		// request is counted once, in the stripe of its first byte.
		stripes_[io->addr / stripe_block % stripe_count]
		        .slots[reader_slot_index()]
		        .counts[int(op)]
		        .fetch_add(1, std::memory_order_relaxed);
		result = check_io(io, op);
		if (!result && io->bytes) {
			uint8_t *bytes = data_bytes(io_priv(io)->data) + io_priv(io)->offset;
			if (op == ram_op::read)
				load_locked(io->addr, bytes, io->bytes);
			else
				store_held(io->addr, bytes, io->bytes);
		}
	}
	// Ended after the stripes are released: a completion that submits to the same stripe in this
	// thread would otherwise wait for itself.
	zuq_io_end(io, result);
	return true;
}

void ram_disk::submit(zuq_io *io, ram_op op, std::vector<uint64_t> meta, uint32_t pad_before,
                      uint32_t pad_after)
{
	if (submit_plain(io, op))
		return;

	pending_op p{io, op, 0, 0, std::move(meta), pad_before, pad_after};
	{
		std::lock_guard<std::mutex> g(mutex_);
		uint64_t nth = ++counts_[int(op)];
		// Replaces the number with the total that includes the requests submit_plain has served,
		// which is the count fail_nth works from.
		nth = count_locked(op);
		// The result is settled at submission, even for a queued request, so clearing the faults
		// later does not change it.
		p.result = check_locked(io, op, nth);
		// A flush covers only writes stored before it was submitted. If a write is queued, a flush
		// is submitted with flush_seq 0, and the write is then completed as number 1, the flush
		// leaves it in the journal because 1 is above 0.
		p.flush_seq = write_seq_;
		if (deferred_) {
			pending_.push_back(std::move(p));
			return;
		}
		/* Checked and done in one hold of the lock: an inline completion
		 * is the common case and the lock is most of a RAM I/O's cost. */
		complete_locked(p);
	}
	zuq_io_end(io, p.result);
}

/* ---- the registry of disks ---- */

namespace
{
std::mutex g_disks_mutex;
std::map<std::string, std::shared_ptr<ram_disk>> g_disks;
} // namespace

// A second disk under the same name replaces the first in the registry; the first lives on for as
// long as someone still holds a reference to it.
std::shared_ptr<ram_disk> ram_disk_create(const std::string &name, const ram_options &options)
{
	auto disk = std::make_shared<ram_disk>(options);
	std::lock_guard<std::mutex> g(g_disks_mutex);
	g_disks[name] = disk;
	return disk;
}

std::shared_ptr<ram_disk> ram_disk_find(const std::string &name)
{
	std::lock_guard<std::mutex> g(g_disks_mutex);
	auto it = g_disks.find(name);
	return it == g_disks.end() ? nullptr : it->second;
}

// Drops only the registry's reference, so volumes that have the disk open keep it. An unknown name
// is ignored.
void ram_disk_remove(const std::string &name)
{
	std::lock_guard<std::mutex> g(g_disks_mutex);
	g_disks.erase(name);
}

/* ---- the volume type ---- */

namespace
{

/* The volume's private area holds a reference on its disk while open. */
struct ram_volume {
	// A pointer to a shared_ptr on the heap, since no constructor is run here for the private
	// area. Null marks a volume that is not open.
	std::shared_ptr<ram_disk> *disk;
};

ram_volume *volume_priv(zuq_volume_t volume)
{
	return static_cast<ram_volume *>(zuq_volume_get_priv(volume));
}

ram_disk *disk_of(zuq_io *io)
{
	return volume_priv(zuq_io_get_volume(io))->disk->get();
}

std::shared_ptr<ram_disk> disk_by_uuid(zuq_volume_t volume)
{
	const zuq_volume_uuid *uuid = zuq_volume_get_uuid(volume);
	if (!uuid->data || !uuid->size)
		return nullptr;
	const char *s = static_cast<const char *>(uuid->data);
	// The length stops at a terminator or at the uuid's size, so "ram0" is found whether the size
	// given is 4 or 5.
	return ram_disk_find(std::string(s, strnlen(s, uuid->size)));
}

int ram_open(zuq_volume_t volume, void *params)
{
	// The disk comes from params or, when that is null, from the registry by uuid. The reference
	// made from params has a deleter that does nothing, so the caller must keep that disk alive
	// until the volume is released.
	std::shared_ptr<ram_disk> disk;

	if (params) {
		/* The test owns a disk it passes directly. */
		disk = std::shared_ptr<ram_disk>(static_cast<ram_disk *>(params),
		                                 [](ram_disk *) {});
	} else {
		disk = disk_by_uuid(volume);
		if (!disk)
			return -ENODEV;
	}
	disk->attach();
	volume_priv(volume)->disk = new std::shared_ptr<ram_disk>(std::move(disk));
	return 0;
}

void ram_release(zuq_volume_t volume)
{
	ram_volume *v = volume_priv(volume);
	// Detaches before the delete, which may drop the last reference and destroy the disk. The null
	// set afterwards keeps ram_on_deinit from releasing a second time.
	v->disk->get()->detach();
	delete v->disk;
	v->disk = nullptr;
}

void ram_close(zuq_volume_t volume)
{
	ram_release(volume);
}

void ram_on_deinit(zuq_volume_t volume)
{
	/* Deinitialised while open: still give the disk back. */
	if (volume_priv(volume) && volume_priv(volume)->disk)
		ram_release(volume);
}

uint64_t ram_get_length(zuq_volume_t volume)
{
	return volume_priv(volume)->disk->get()->size();
}

unsigned int ram_get_max_io_size(zuq_volume_t volume)
{
	return volume_priv(volume)->disk->get()->max_io_size();
}

void ram_submit_io(zuq_io *io)
{
	disk_of(io)->submit(io, io->dir == ZUQ_WRITE ? ram_op::write : ram_op::read);
}

void ram_submit_flush(zuq_io *io)
{
	disk_of(io)->submit(io, ram_op::flush);
}

void ram_submit_discard(zuq_io *io)
{
	disk_of(io)->submit(io, ram_op::discard);
}

void ram_submit_write_zeroes(zuq_io *io)
{
	disk_of(io)->submit(io, ram_op::write_zeroes);
}

/* ---- the atomic flavour ---- */

int atomic_open(zuq_volume_t volume, void *params)
{
	int result = ram_open(volume, params);

	// ram_open has already attached the disk, so refusing one without records must release it
	// again.
	if (result || volume_priv(volume)->disk->get()->atomic())
		return result;
	ram_release(volume);
	return -EINVAL;
}

/* A write of the cache device carries, for each sector, the record the
 * cache gives for it now: the lines it writes are already mapped. */
void atomic_submit_io(zuq_io *io)
{
	zuq_volume_t volume = zuq_io_get_volume(io);
	zuq_cache_t cache = zuq_volume_get_cache(volume);
	std::vector<uint64_t> meta;
	int before = 0, after = 0;

	// Only writes to the cache's own volume get records; a write to any other volume of this type
	// stores zeros. A sector with no entry to give also keeps the zero from the resize.
	if (io->dir == ZUQ_WRITE && cache && zuq_cache_get_volume(cache) == volume) {
		meta.resize(io->bytes / 512);
		for (size_t i = 0; i < meta.size(); i++) {
			zuq_atomic_metadata entry;
			if (zuq_metadata_get_atomic_entry(cache, io->addr + i * 512, &entry))
				continue;
			memcpy(&meta[i], &entry, sizeof(entry));
		}
		/* The invalid sectors around the write within its lines lose
		 * whatever records an earlier use of the line left there. */
		if (io->bytes && io->addr % 512 == 0 && io->bytes % 512 == 0) {
			// The results count sectors, and a negative one is taken as none. A count of 3 becomes
			// 1536 bytes of padding in the submit call below.
			before = std::max(zuq_metadata_check_invalid_before(cache, io->addr), 0);
			after = std::max(
			        zuq_metadata_check_invalid_after(cache, io->addr, io->bytes), 0);
		}
	}
	disk_of(io)->submit(io, io->dir == ZUQ_WRITE ? ram_op::write : ram_op::read,
	                    std::move(meta), uint32_t(before) * 512, uint32_t(after) * 512);
}

void atomic_submit_metadata(zuq_io *io)
{
	disk_of(io)->submit(io, ram_op::metadata);
}

int ram_set_data(zuq_io *io, ctx_data_t *data, uint32_t offset)
{
	ram_io *rio = io_priv(io);
	// Only the reference is kept. On a deferred disk the buffer is read or filled at completion,
	// so it must live until then.
	rio->data = data;
	rio->offset = offset;
	return 0;
}

ctx_data_t *ram_get_data(zuq_io *io)
{
	return io_priv(io)->data;
}

constexpr zuq_volume_properties g_ram_properties = {
        .name = "cache_bdev RAM",
        .io_priv_size = sizeof(ram_io),
        .volume_priv_size = sizeof(ram_volume),
        .caps = {.atomic_writes = 0},
        .io_ops = {.set_data = ram_set_data, .get_data = ram_get_data},
        .deinit = nullptr,
        .ops =
                {
                        .submit_io = ram_submit_io,
                        .submit_flush = ram_submit_flush,
                        .submit_metadata = nullptr,
                        .submit_discard = ram_submit_discard,
                        .submit_write_zeroes = ram_submit_write_zeroes,
                        .on_init = nullptr,
                        .on_deinit = ram_on_deinit,
                        .open = ram_open,
                        .close = ram_close,
                        .get_length = ram_get_length,
                        .get_max_io_size = ram_get_max_io_size,
                },
};

// Uses the same private structures as the plain type, so the shared operations work on both; its
// own open, submit_io and submit_metadata add the records.
constexpr zuq_volume_properties g_atomic_ram_properties = {
        .name = "cache_bdev atomic RAM",
        .io_priv_size = sizeof(ram_io),
        .volume_priv_size = sizeof(ram_volume),
        .caps = {.atomic_writes = 1},
        .io_ops = {.set_data = ram_set_data, .get_data = ram_get_data},
        .deinit = nullptr,
        .ops =
                {
                        .submit_io = atomic_submit_io,
                        .submit_flush = ram_submit_flush,
                        .submit_metadata = atomic_submit_metadata,
                        .submit_discard = ram_submit_discard,
                        .submit_write_zeroes = ram_submit_write_zeroes,
                        .on_init = nullptr,
                        .on_deinit = ram_on_deinit,
                        .open = atomic_open,
                        .close = ram_close,
                        .get_length = ram_get_length,
                        .get_max_io_size = ram_get_max_io_size,
                },
};

} // namespace

const zuq_volume_properties &ram_volume_properties()
{
	return g_ram_properties;
}

const zuq_volume_properties &atomic_ram_volume_properties()
{
	return g_atomic_ram_properties;
}

// Returns a borrowed pointer, valid while the volume stays open, or null when it is not open.
ram_disk *ram_volume_disk(zuq_volume_t volume)
{
	ram_volume *v = volume_priv(volume);
	return v && v->disk ? v->disk->get() : nullptr;
}

} // namespace cache_bdev
