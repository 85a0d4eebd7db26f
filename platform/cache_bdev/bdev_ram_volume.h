/* RAM volumes: a volume type over in-memory disks, with what storage tests
 * need: inline or deferred completion, fault injection, an optional volatile
 * write cache that a power cut empties, an operation log and raw access to
 * the bytes. */
#ifndef CACHE_BDEV_RAM_VOLUME_H
#define CACHE_BDEV_RAM_VOLUME_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "zuq/zuq_volume.h"

namespace cache_bdev
{

/* metadata: a read of the per-sector records of an atomic disk. */
enum class ram_op { read, write, flush, discard, write_zeroes, metadata };

struct ram_options {
	uint64_t size = 64ull << 20; /* bytes, a multiple of 512 */
	/* Completions wait for complete_one() / complete_all(). */
	bool deferred = false;
	/* Completed writes stay volatile until a flush submitted after them
	 * completes; power_cut() forgets the rest. */
	bool volatile_cache = false;
	uint32_t max_io_size = 1u << 20;
	/* Fail I/O larger than max_io_size instead of only reporting it. */
	bool refuse_oversize = false;
	/* Bytes held in memory from address 0 (0: all); beyond them reads
	 * return zeros and writes are dropped, so that a large device can
	 * hold just its metadata. Not with a volatile cache. */
	uint64_t backed = 0;
	/* Beside every 512-byte sector an 8-byte metadata record, written
	 * together with the sector (the atomic RAM volume type); a power cut
	 * forgets the unflushed ones with their sectors. Not with a partly
	 * backed disk. */
	bool atomic = false;
	/* A discard reads back as zeros (records included); else it leaves
	 * the sectors as they were. */
	bool discard_zeroes = true;
};

struct ram_op_record {
	ram_op op;
	uint64_t addr;
	uint32_t bytes;
	uint32_t io_class;
	uint64_t flags;
	int result;
	/* Order of completion across every disk of the process. */
	uint64_t seq;
};

/* Zeroed bytes on a page boundary, as a device's DMA buffers would be: a
 * misaligned store makes every copy into it several times slower and so
 * distorts every benchmark baseline. */
class page_store
{
      public:
	static constexpr size_t alignment = 4096;

	page_store() = default;
	explicit page_store(uint64_t size) { reset(size); }
	page_store(const page_store &) = delete;
	page_store &operator=(const page_store &) = delete;

	void reset(uint64_t size);
	uint8_t *data() { return bytes_.get(); }
	const uint8_t *data() const { return bytes_.get(); }
	uint64_t size() const { return size_; }
	bool empty() const { return !size_; }

      private:
	struct release {
		uint64_t mapped;
		void operator()(uint8_t *p) const;
	};
	std::unique_ptr<uint8_t, release> bytes_;
	uint64_t size_ = 0;
};

/* The device: it outlives the volumes opened on it, so its bytes survive a
 * close and a reopen. Thread-safe; completions run without its lock held. */
class ram_disk
{
      public:
	explicit ram_disk(const ram_options &options);
	ram_disk(const ram_disk &) = delete;
	ram_disk &operator=(const ram_disk &) = delete;

	uint64_t size() const { return size_; }
	uint32_t max_io_size() const { return options_.max_io_size; }

	/* What a read sees now, and a way to set bytes (durably) for tests. */
	void read_raw(uint64_t addr, void *dst, uint64_t len) const;
	std::vector<uint8_t> raw(uint64_t addr, uint64_t len) const;
	void write_raw(uint64_t addr, const void *src, uint64_t len);

	void set_deferred(bool deferred);
	size_t pending() const;
	/* Completes the oldest pending operation; false when none. */
	bool complete_one();
	/* The newest instead: completions out of submission order. */
	bool complete_newest();
	size_t complete_all();

	/* The n-th (1 = next) operation of that kind from now fails once. */
	void fail_nth(ram_op op, uint64_t n, int error = -EIO);
	/* Every operation of that kind touching [begin, end) fails. */
	void fail_range(ram_op op, uint64_t begin, uint64_t end, int error = -EIO);
	void clear_faults();

	/* Forgets every write not covered by a completed flush; pending
	 * operations fail with -EIO without touching the bytes. */
	void power_cut();
	size_t unflushed_writes() const;
	/* What a power cut now would leave, without cutting. */
	std::vector<uint8_t> durable_raw(uint64_t addr, uint64_t len) const;
	/* A new disk of the same size holding what a power cut now would
	 * leave, records included; all of it durable. */
	std::shared_ptr<ram_disk> durable_copy(bool volatile_cache = false) const;

	void set_logging(bool logging);
	std::vector<ram_op_record> log() const;
	void clear_log();
	/* Operations of that kind submitted so far. */
	uint64_t count(ram_op op) const;

	/* Volumes open on the disk now. */
	unsigned opened() const { return opened_.load(); }

	bool atomic() const { return options_.atomic; }
	/* The metadata records of sectors [first, first + count) of an atomic
	 * disk, and a way to set one. */
	std::vector<uint64_t> sector_meta(uint64_t first, uint64_t count) const;
	void set_sector_meta(uint64_t sector, uint64_t record);

	/* The volume type's entries; meta: the records of a write's sectors
	 * on an atomic disk (none: zeros); pad_before / pad_after: bytes
	 * around a write that are zeroed, with their records, in the same
	 * store. */
	void submit(struct zuq_io *io, ram_op op, std::vector<uint64_t> meta = {},
	            uint32_t pad_before = 0, uint32_t pad_after = 0);
	void attach() { opened_++; }
	void detach() { opened_--; }

      private:
	struct pending_op {
		struct zuq_io *io;
		ram_op op;
		int result;
		uint64_t flush_seq;
		std::vector<uint64_t> meta;
		uint32_t pad_before;
		uint32_t pad_after;
	};
	struct journal_entry {
		uint64_t seq;
		uint64_t addr;
		std::vector<uint8_t> bytes;
		/* Atomic disks: the records stored with the bytes. */
		uint64_t meta_first = 0;
		std::vector<uint64_t> meta;
	};
	struct fault {
		ram_op op;
		bool one_shot;
		uint64_t nth;
		uint64_t begin;
		uint64_t end;
		int error;
	};

	/* The bytes are guarded by stripes of blocks rather than by the
	 * disk's lock, so that I/O of several threads on one disk runs in
	 * parallel; a plain disk (no faults, log, deferral, volatile cache or
	 * records) does reads and writes under its stripes alone. */
	static constexpr uint64_t stripe_block = 4096;
	/* Few enough that a thread holding all of them with the disk lock stays
	 * within what ThreadSanitizer tracks (64 locks). */
	static constexpr unsigned stripe_count = 32;
	/* Plain reads count themselves in a slot of the stripe that only the
	 * threads of that slot write, so that reads of one disk on several
	 * threads (a cache device under many queues) share no line, as on a
	 * device; a writer raises its flag and waits for the slots to empty. */
	static constexpr unsigned reader_slots = 16;
	struct alignas(64) reader_slot {
		/* Reads in minus reads out. */
		std::atomic<int64_t> inside{0};
		/* Reads and writes done on the plain road. */
		std::atomic<uint64_t> counts[2] = {};
	};
	struct alignas(64) stripe {
		/* Held by a writer; readers wait out a writer on it. */
		std::mutex mutex;
		std::atomic<bool> writing{false};
		reader_slot slots[reader_slots];
	};
	class stripe_guard
	{
	      public:
		stripe_guard(const ram_disk &disk, uint64_t addr, uint64_t len,
		             bool shared = false);
		~stripe_guard();
		stripe_guard(const stripe_guard &) = delete;
		stripe_guard &operator=(const stripe_guard &) = delete;

	      private:
		stripe *stripes_;
		uint64_t mask_;
		bool shared_;
		unsigned slot_;
	};
	static unsigned reader_slot_index();
	static uint64_t stripe_mask(uint64_t addr, uint64_t len);
	void update_plain_locked();
	uint64_t count_locked(ram_op op) const;
	int check_io(struct zuq_io *io, ram_op op) const;
	bool submit_plain(struct zuq_io *io, ram_op op);

	int check_locked(struct zuq_io *io, ram_op op, uint64_t nth);
	void execute_locked(pending_op &p);
	void store_locked(uint64_t addr, const uint8_t *src, uint64_t len);
	uint64_t held(uint64_t addr, uint64_t len) const;
	void load_locked(uint64_t addr, uint8_t *dst, uint64_t len) const;
	void store_held(uint64_t addr, const uint8_t *src, uint64_t len);
	void store_meta_locked(uint64_t addr, uint32_t bytes, const std::vector<uint64_t> &meta);
	void store_padded_locked(const pending_op &p);
	void complete_locked(pending_op &p);
	void finish(pending_op p);

	const ram_options options_;
	const uint64_t size_;
	/* Everything but the bytes; taken before any stripe. */
	mutable std::mutex mutex_;
	page_store current_;
	std::unique_ptr<stripe[]> stripes_;
	std::atomic<bool> plain_{false};
	page_store durable_; /* with a volatile cache only */
	std::deque<journal_entry> journal_;
	uint64_t write_seq_ = 0; /* completed writes and discards */
	bool deferred_;
	std::deque<pending_op> pending_;
	std::vector<fault> faults_;
	std::vector<uint64_t> meta_;         /* atomic disks: one record per sector */
	std::vector<uint64_t> durable_meta_; /* atomic with a volatile cache */
	uint64_t counts_[6] = {};
	bool logging_ = false;
	std::vector<ram_op_record> log_;
	std::atomic<unsigned> opened_{0};
};

/* Disks by name: a RAM volume whose open parameters are NULL opens the disk
 * named by its uuid (a string). */
std::shared_ptr<ram_disk> ram_disk_create(const std::string &name, const ram_options &options);
std::shared_ptr<ram_disk> ram_disk_find(const std::string &name);
void ram_disk_remove(const std::string &name);

/* The volume type. Open parameters: a ram_disk *, or NULL to look the disk
 * up by the volume's uuid. */
const zuq_volume_properties &ram_volume_properties();

/* The disk behind an open RAM volume (of either type). */
ram_disk *ram_volume_disk(zuq_volume_t volume);

/* The atomic RAM volume type, over disks made with ram_options::atomic:
 * every write of the cache device it serves stores with each sector the
 * record the cache gives for it, and the records are read back through
 * submit_metadata. */
const zuq_volume_properties &atomic_ram_volume_properties();

} // namespace cache_bdev

#endif /* CACHE_BDEV_RAM_VOLUME_H */
