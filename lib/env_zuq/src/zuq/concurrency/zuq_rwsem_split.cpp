#include "concurrency/zuq_rwsem_split.h"

#include <atomic>

#include <sched.h>

namespace
{

/* The slot of the CPU the thread runs on: threads running at the same time
 * use different slots (with up to as many CPUs as slots), whatever order
 * they were made in. A hold the writer has seen may be released on another
 * slot, which the sum allows. */
unsigned _zuq_rwsem_split_slot()
{
	int cpu = sched_getcpu();

	return cpu < 0 ? 0 : (unsigned)cpu % ZUQ_RWSEM_SPLIT_SLOTS;
}

std::atomic_ref<uint64_t> _readers(struct zuq_rwsem_split *s)
{
	return std::atomic_ref<uint64_t>(s->slot[_zuq_rwsem_split_slot()].readers);
}

std::atomic_ref<uint32_t> _writer(struct zuq_rwsem_split *s)
{
	return std::atomic_ref<uint32_t>(s->writer);
}

/* Every take adds to a slot before it looks at the writer flag, and a
 * writer raises the flag before it reads the slots (all in one total
 * order): each take the writer does not see has seen the flag and backs
 * out. Takes it sees may be released on other slots, so the sum it reads
 * is never below the holds left: 0 means none. */
uint64_t _zuq_rwsem_split_sum(struct zuq_rwsem_split *s)
{
	uint64_t sum = 0;

	for (auto &slot : s->slot)
		sum += std::atomic_ref<uint64_t>(slot.readers).load();
	return sum;
}

void _zuq_rwsem_split_wake_writer(struct zuq_rwsem_split *s)
{
	std::atomic_ref<uint32_t>(s->drain_seq).fetch_add(1);
	if (std::atomic_ref<uint32_t>(s->drain_sleepers).load())
		syscall(SYS_futex, &s->drain_seq, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

/* The writer holds the flag up; the readers inside leave. A short spin,
 * then sleeps that every reader leaving under the flag ends. */
void _zuq_rwsem_split_drain(struct zuq_rwsem_split *s)
{
	std::atomic_ref<uint32_t> seq(s->drain_seq), sleepers(s->drain_sleepers);

	for (;;) {
		for (int i = 0; i < 128; i++) {
			if (!_zuq_rwsem_split_sum(s))
				return;
			__builtin_ia32_pause();
		}
		sleepers.fetch_add(1);
		uint32_t seen = seq.load();
		if (_zuq_rwsem_split_sum(s))
			syscall(SYS_futex, &s->drain_seq, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
		sleepers.fetch_sub(1);
	}
}

void _zuq_rwsem_split_release(struct zuq_rwsem_split *s)
{
	_readers(s).fetch_sub(1);
	if (_writer(s).load())
		_zuq_rwsem_split_wake_writer(s);
}

bool _zuq_rwsem_split_read_once(struct zuq_rwsem_split *s)
{
	/* A take the writer may not have seen backs out on the slot it added
	 * to: on another one, a writer that read this slot before the add and
	 * that one after the undo would sum one hold short. */
	std::atomic_ref<uint64_t> readers(s->slot[_zuq_rwsem_split_slot()].readers);

	readers.fetch_add(1);
	if (!_writer(s).load())
		return true;
	readers.fetch_sub(1);
	_zuq_rwsem_split_wake_writer(s);
	return false;
}

} // namespace

void zuq_rwsem_split_init(struct zuq_rwsem_split *s)
{
	for (auto &slot : s->slot)
		slot.readers = 0;
	s->writer = 0;
	s->drain_seq = 0;
	s->drain_sleepers = 0;
	env_rwsem_init(&s->writers);
}

int zuq_rwsem_split_destroy(struct zuq_rwsem_split *s)
{
	if (_zuq_rwsem_split_sum(s) || _writer(s).load() ||
	    std::atomic_ref<uint32_t>(s->drain_sleepers).load())
		return -EBUSY;
	return env_rwsem_destroy(&s->writers);
}

void zuq_rwsem_split_down_read(struct zuq_rwsem_split *s)
{
	while (!_zuq_rwsem_split_read_once(s)) {
		/* The writer holds its semaphore for as long as its flag is up. */
		env_rwsem_down_read(&s->writers);
		env_rwsem_up_read(&s->writers);
	}
}

int zuq_rwsem_split_down_read_trylock(struct zuq_rwsem_split *s)
{
	return _zuq_rwsem_split_read_once(s) ? 0 : -ZUQ_ERR_NO_LOCK;
}

void zuq_rwsem_split_up_read(struct zuq_rwsem_split *s)
{
	_zuq_rwsem_split_release(s);
}

void zuq_rwsem_split_down_write(struct zuq_rwsem_split *s)
{
	env_rwsem_down_write(&s->writers);
	_writer(s).store(1);
	_zuq_rwsem_split_drain(s);
}

int zuq_rwsem_split_down_write_trylock(struct zuq_rwsem_split *s)
{
	if (env_rwsem_down_write_trylock(&s->writers))
		return -ZUQ_ERR_NO_LOCK;
	_writer(s).store(1);
	if (!_zuq_rwsem_split_sum(s))
		return 0;
	_writer(s).store(0);
	env_rwsem_up_write(&s->writers);
	return -ZUQ_ERR_NO_LOCK;
}

void zuq_rwsem_split_up_write(struct zuq_rwsem_split *s)
{
	ENV_BUG_ON(!_writer(s).load());
	_writer(s).store(0);
	env_rwsem_up_write(&s->writers);
}

int zuq_rwsem_split_readers(struct zuq_rwsem_split *s)
{
	return (int)_zuq_rwsem_split_sum(s);
}
