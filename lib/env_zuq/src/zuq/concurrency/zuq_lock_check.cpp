/*
 * Keeps a record of held metadata locks for each thread and stops the program when a wait or a
 * release breaks the order. A wait is compared with the thread's holds before it blocks, an
 * acquisition is added afterwards, and a release cuts its range out again. Records are created on
 * first use and linked in a global list, so that exclusive access begun on one thread can be ended
 * on another.
 */
#include "concurrency/zuq_lock_check.h"

#ifdef ZUQ_LOCK_CHECK

#include <stdarg.h>

namespace
{

/* Indexes first..last of one class of one lock set, held in one mode. Runs
 * taken one after the other are merged, so a request's buckets cost one or
 * two holds whatever its length. */
struct lock_hold {
	const void *set;
	uint32_t first;
	uint32_t last;
	uint8_t cls;
	uint8_t rw;
};

struct lock_record {
	struct list_head link;
	/* Taken by the owner for every change and by another thread that ends
	 * exclusive access begun here. */
	env_mutex lock;
	// Grows by doubling from 16 entries; a cut may move the entries or the whole array, so
	// pointers into it are short-lived.
	struct lock_hold *holds;
	uint32_t count;
	uint32_t capacity;
	/* The owning thread ended with holds left: kept for a later end of
	 * exclusive access on another thread. */
	bool orphan;
};

constexpr const char *lock_class_names[zuq_lock_class_max] = {
        "shard", "bucket", "collision page", "LRU list", "policy lock",
};

// Guards the list of records. Where both are needed it is taken before a record's own lock.
env_mutex records_lock = {PTHREAD_MUTEX_INITIALIZER};
struct list_head records = LIST_HEAD_INIT(records);

void _lock_record_retire(struct lock_record *rec);

struct lock_record_owner {
	struct lock_record *rec = nullptr;

	// Runs at thread exit, when the record is either freed or left on the list as an orphan.
	~lock_record_owner()
	{
		if (rec)
			_lock_record_retire(rec);
	}
};

thread_local lock_record_owner this_thread;

[[noreturn]] __attribute__((format(printf, 1, 2))) void _lock_check_fail(const char *fmt, ...)
{
	char msg[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	vrex_log(VREX_LOG_ERROR, __FILE__, __LINE__, __func__, "Lock order violation: %s\n", msg);
	ENV_BUG();
}

struct lock_record *_lock_record_get(void)
{
	struct lock_record *rec = this_thread.rec;

	if (likely(rec))
		return rec;

	rec = (struct lock_record *)env_zalloc(sizeof(*rec), ENV_MEM_NORMAL);
	ENV_BUG_ON(!rec);
	ENV_BUG_ON(env_mutex_init(&rec->lock));
	env_mutex_lock(&records_lock);
	// The record is linked only after its mutex is ready, because other threads may walk the list
	// as soon as records_lock is free.
	list_add_tail(&rec->link, &records);
	env_mutex_unlock(&records_lock);
	this_thread.rec = rec;
	return rec;
}

// The caller holds records_lock and has released rec->lock, which is destroyed here.
void _lock_record_free(struct lock_record *rec)
{
	list_del(&rec->link);
	env_mutex_destroy(&rec->lock);
	env_free(rec->holds);
	env_free(rec);
}

void _lock_record_retire(struct lock_record *rec)
{
	env_mutex_lock(&records_lock);
	env_mutex_lock(&rec->lock);
	// Read under the record's lock, since another thread may be cutting an exclusive hold out of
	// it. records_lock stays held until the end, so nobody can find the record between the unlock
	// and the free.
	bool empty = rec->count == 0;
	rec->orphan = true;
	env_mutex_unlock(&rec->lock);
	if (empty)
		_lock_record_free(rec);
	env_mutex_unlock(&records_lock);
}

void _lock_record_add(struct lock_record *rec, const struct lock_hold *hold)
{
	if (rec->count) {
		struct lock_hold *prev = &rec->holds[rec->count - 1];

		// Buckets 4, 5 and 6 taken in turn for reading become one hold 4..6. A different mode, set
		// or class, or a jump in the indexes, starts a new hold.
		if (prev->cls == hold->cls && prev->set == hold->set && prev->rw == hold->rw &&
		    prev->last + 1 == hold->first) {
			prev->last = hold->last;
			return;
		}
	}
	if (rec->count == rec->capacity) {
		uint32_t capacity = rec->capacity ? 2 * rec->capacity : 16;
		struct lock_hold *holds = (struct lock_hold *)env_malloc(
		        capacity * sizeof(struct lock_hold), ENV_MEM_NORMAL);

		ENV_BUG_ON(!holds);
		if (rec->count)
			memcpy(holds, rec->holds, rec->count * sizeof(*holds));
		env_free(rec->holds);
		rec->holds = holds;
		rec->capacity = capacity;
	}
	rec->holds[rec->count++] = *hold;
}

void _lock_record_remove_at(struct lock_record *rec, uint32_t i)
{
	// For the last hold the length is zero and only the count changes.
	memmove(&rec->holds[i], &rec->holds[i + 1], (rec->count - i - 1) * sizeof(*rec->holds));
	rec->count--;
}

/* Takes first..last out of the hold that contains them, splitting it when
 * they lie inside. */
void _lock_record_cut(struct lock_record *rec, uint32_t i, uint32_t first, uint32_t last)
{
	struct lock_hold *h = &rec->holds[i];

	if (h->first == first && h->last == last) {
		_lock_record_remove_at(rec, i);
	} else if (h->first == first) {
		h->first = last + 1;
	} else if (h->last == last) {
		h->last = first - 1;
	} else {
		// Cutting 5..6 out of 3..9 leaves 3..4 in place and adds 7..9. The upper part is copied
		// before h shrinks, and h is not used after the add, which may replace the array.
		struct lock_hold upper = *h;

		upper.first = last + 1;
		h->last = first - 1;
		_lock_record_add(rec, &upper);
	}
}

/* Index of the hold of this class and set that covers first..last, or -1;
 * *mode_mismatch tells that one exists in the other mode only. */
int _lock_record_find(struct lock_record *rec, enum zuq_lock_class cls, const void *set,
                      uint32_t first, uint32_t last, int rw, bool *mode_mismatch)
{
	*mode_mismatch = false;
	// Searches from the newest hold down; the test comes before the decrement, so index 0 is
	// visited and an empty record ends at once.
	for (uint32_t i = rec->count; i-- > 0;) {
		const struct lock_hold *h = &rec->holds[i];

		if (h->cls != cls || h->set != set || h->first > first || h->last < last)
			continue;
		if (h->rw == rw)
			return (int)i;
		*mode_mismatch = true;
	}
	return -1;
}

bool _is_exclusive(enum zuq_lock_class cls, uint32_t first, uint32_t last, int rw)
{
	// Matches the one hold that may be released by a foreign thread: shards 0..3 for writing.
	return cls == zuq_lock_class_shard && first == 0 && last == 3 && rw == 1;
}

/* Exclusive access begun on another thread: take it out of that thread's
 * record. */
bool _lock_record_release_elsewhere(struct lock_record *self, const void *set)
{
	struct lock_record *rec, *tmp;
	bool found = false;

	env_mutex_lock(&records_lock);
	list_for_each_entry_safe(rec, tmp, &records, link)
	{
		bool mismatch;
		int i;

		// The caller has already searched its own record without success.
		if (rec == self)
			continue;
		env_mutex_lock(&rec->lock);
		i = _lock_record_find(rec, zuq_lock_class_shard, set, 0, 3, 1, &mismatch);
		if (i >= 0)
			_lock_record_cut(rec, (uint32_t)i, 0, 3);
		// An orphan has no owner left to free it, so whoever removes its last hold must. The
		// decision is taken under the record's lock and the free follows the unlock.
		bool drop = i >= 0 && rec->orphan && rec->count == 0;
		env_mutex_unlock(&rec->lock);
		if (drop)
			_lock_record_free(rec);
		if (i >= 0) {
			found = true;
			break;
		}
	}
	env_mutex_unlock(&records_lock);
	return found;
}

} // namespace

void zuq_lock_check_wait(enum zuq_lock_class cls, const void *set, uint32_t first, uint32_t last)
{
	struct lock_record *rec = _lock_record_get();

	ENV_BUG_ON(cls >= zuq_lock_class_max || first > last);
	env_mutex_lock(&rec->lock);
	// Compares the wanted range with each hold of this thread. Holds of an outer class, with a
	// lower enum value, pass without further tests.
	for (uint32_t i = 0; i < rec->count; i++) {
		const struct lock_hold *h = &rec->holds[i];
		const char *why = NULL;

		if (h->cls > cls) {
			why = "an inner lock is held";
		} else if (h->cls == cls) {
			switch (cls) {
			case zuq_lock_class_shard:
				why = "a thread holds at most one shard";
				break;
			case zuq_lock_class_bucket:
			case zuq_lock_class_lru:
				// With buckets 4..7 held, waiting for 8 in the same set passes, while 7 fails
				// because the held range does not end before it.
				if (h->set != set)
					why = "held in another lock set";
				else if (h->last >= first)
					why = "not ascending";
				break;
			case zuq_lock_class_collision:
				why = "one collision page at a time";
				break;
			case zuq_lock_class_policy:
				// Each policy lock is its own set, so a second, different policy lock is allowed.
				if (h->set == set)
					why = "already held";
				break;
			default:
				break;
			}
		}
		if (why) {
			_lock_check_fail(
			        "waiting for %s %u-%u of %p while holding %s %u-%u of %p (%s)",
			        lock_class_names[cls], first, last, set, lock_class_names[h->cls],
			        h->first, h->last, h->set, why);
		}
	}
	env_mutex_unlock(&rec->lock);
}

void zuq_lock_check_acquired(enum zuq_lock_class cls, const void *set, uint32_t first,
                             uint32_t last, int rw)
{
	struct lock_record *rec = _lock_record_get();
	struct lock_hold hold = {set, first, last, (uint8_t)cls, (uint8_t)rw};

	ENV_BUG_ON(cls >= zuq_lock_class_max || first > last);
	env_mutex_lock(&rec->lock);
	// Records without checking the order, which lets try-locks be reported here too.
	_lock_record_add(rec, &hold);
	env_mutex_unlock(&rec->lock);
}

void zuq_lock_check_released(enum zuq_lock_class cls, const void *set, uint32_t first,
                             uint32_t last, int rw)
{
	struct lock_record *rec = _lock_record_get();
	bool mismatch;
	int i;

	env_mutex_lock(&rec->lock);
	// The released range may be part of a merged hold, but must lie inside a single one.
	i = _lock_record_find(rec, cls, set, first, last, rw, &mismatch);
	if (i >= 0)
		_lock_record_cut(rec, (uint32_t)i, first, last);
	env_mutex_unlock(&rec->lock);
	if (i >= 0)
		return;

	if (mismatch) {
		_lock_check_fail("releasing %s %u-%u of %p for %s, held for %s",
		                 lock_class_names[cls], first, last, set, rw ? "write" : "read",
		                 rw ? "read" : "write");
	}
	// The own record's lock is already dropped here, because the search takes records_lock first
	// and then the locks of other records.
	if (_is_exclusive(cls, first, last, rw) && _lock_record_release_elsewhere(rec, set))
		return;
	_lock_check_fail("releasing %s %u-%u of %p, which this thread does not hold",
	                 lock_class_names[cls], first, last, set);
}

void zuq_lock_check_none_held(const char *what)
{
	struct lock_record *rec = _lock_record_get();

	env_mutex_lock(&rec->lock);
	if (rec->count) {
		// One hold is enough for the message; the first in the array is named.
		const struct lock_hold *h = &rec->holds[0];

		_lock_check_fail("%s while holding %s %u-%u of %p", what, lock_class_names[h->cls],
		                 h->first, h->last, h->set);
	}
	env_mutex_unlock(&rec->lock);
}

uint32_t zuq_lock_check_held(enum zuq_lock_class cls, const void *set, uint32_t idx)
{
	struct lock_record *rec = _lock_record_get();
	uint32_t n = 0;

	env_mutex_lock(&rec->lock);
	for (uint32_t i = 0; i < rec->count; i++) {
		const struct lock_hold *h = &rec->holds[i];

		// Overlapping holds are counted separately: two read holds on the same index give 2.
		if (h->cls == cls && h->set == set && h->first <= idx && idx <= h->last)
			n++;
	}
	env_mutex_unlock(&rec->lock);
	return n;
}

#endif /* ZUQ_LOCK_CHECK */
