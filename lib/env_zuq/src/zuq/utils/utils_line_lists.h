/* Lists linked through per-line records (the LRU lists, the cleaning lists):
 * a quick proof that every line a list claims is on it once, in link order,
 * with links that agree. Following one list a link at a time waits for a
 * cache miss at every step; here the links are followed from sample lines,
 * many walks at once so that their misses overlap, each walk ending at the
 * next sample, and then each list is followed over the samples only (few,
 * and cache resident). It answers yes or no: a caller that hears no walks
 * its lists the plain way to say what is wrong. */
#ifndef UTILS_LINE_LISTS_H
#define UTILS_LINE_LISTS_H

#include "zuq_env.h"

/* A list as the walk found it: its lines and the last of them (the end
 * marker when it is empty). */
struct zuq_line_list_span {
	uint32_t nodes;
	uint32_t tail;
};

namespace zuq_line_lists
{

/* One line in 64 of each residue modulo 32 is a sample, so that lists that
 * keep to one residue (the LRU lists) get samples as well. */
inline bool is_sample(uint32_t line)
{
	return ((line >> 5) & 63) == 0;
}

inline uint32_t sample_slot(uint32_t line)
{
	return (line >> 11) * 32 + (line & 31);
}

struct segment {
	uint32_t next_sample; /* or the end marker */
	uint32_t nodes;
	uint32_t last;
	uint32_t state; /* 0 not walked, 1 walked, 2 followed from a head */
};

struct walker {
	uint32_t slot;
	uint32_t line;
	uint32_t next;
	uint32_t nodes;
	uint32_t list;
};

/* Walks at once: a round of steps outlasts a miss. */
constexpr unsigned WALKERS = 16;

} // namespace zuq_line_lists

/* Lists supplies: `entries` (lines), `end` (the link value that ends a
 * list, not a line), `count` (lists, below 65535), `list(line)` (the list
 * the line's own state puts it on; count for none, above count for one that
 * no list can hold), `next(line)`,
 * `prev(line)`, `prefetch(line)` (of the records next and prev read) and
 * `head(list)`. True when the lists are sound; then spans
 * (count of them) say what each holds, and every line that names a list is
 * on it. */
template <class Lists>
bool zuq_line_lists_sound(const Lists &lists, struct zuq_line_list_span *spans)
{
	using namespace zuq_line_lists;
	const uint32_t entries = lists.entries, end = lists.end, count = lists.count;
	const uint32_t sample_slots = ((entries + 2047) >> 11) * 32;
	uint64_t members = 0, visited = 0, followed = 0;
	bool sound = true;

	ENV_BUG_ON(count >= 0xFFFF || end < entries);

	auto *of = (uint16_t *)env_vmalloc(sizeof(uint16_t) * (entries ? entries : 1));
	auto *segs = (struct segment *)env_vzalloc(sizeof(struct segment) *
	                                           ((size_t)sample_slots + count));
	if (!of || !segs) {
		env_vfree(of);
		env_vfree(segs);
		return false;
	}

	for (uint32_t line = 0; line < entries; line++) {
		uint32_t list = lists.list(line);

		of[line] = (uint16_t)(list < count ? list : count);
		members += list < count;
		sound &= list <= count;
	}

	for (uint32_t list = 0; list < count && sound; list++) {
		uint32_t head = lists.head(list);

		if (head != end)
			sound = head < entries && of[head] == list && lists.prev(head) == end;
	}

	/* Walks start at every head that is no sample, then at every sample
	 * that belongs to a list. A walker holds its line, checked, and the
	 * next one, whose records are on their way into the cache while the
	 * other walkers take their steps. */
	uint32_t next_head = 0, next_base = 0, next_off = 0;
	auto ahead = [&](struct walker &w) {
		w.next = lists.next(w.line);
		if (w.next < entries) {
			__builtin_prefetch(&of[w.next]);
			lists.prefetch(w.next);
		}
	};
	auto start = [&](struct walker &w) -> bool {
		while (next_head < count) {
			uint32_t list = next_head++, head = lists.head(list);

			if (head != end && !is_sample(head)) {
				w = {sample_slots + list, head, 0, 1, list};
				ahead(w);
				return true;
			}
		}
		while (next_base < entries) {
			uint32_t line = next_base + next_off;

			if (++next_off == 32) {
				next_off = 0;
				next_base += 2048;
			}
			if (line < entries && of[line] < count) {
				w = {sample_slot(line), line, 0, 1, of[line]};
				ahead(w);
				return true;
			}
		}
		return false;
	};

	struct walker w[WALKERS];
	unsigned active = 0;

	while (sound && active < WALKERS && start(w[active]))
		active++;

	while (sound && active) {
		for (unsigned i = 0; i < active && sound;) {
			struct walker &x = w[i];
			uint32_t next = x.next;

			/* A sample is entered only from its predecessor: its
			 * links agree as any other line's. */
			if (next != end &&
			    (next >= entries || of[next] != x.list || lists.prev(next) != x.line)) {
				sound = false;
				break;
			}
			if (next == end || is_sample(next)) {
				segs[x.slot] = {next, x.nodes, x.line, 1};
				visited += x.nodes;
				if (!start(x))
					x = w[--active];
				else
					i++;
				continue;
			}
			x.line = next;
			x.nodes++;
			ahead(x);
			/* Links that agree cannot loop, but a budget costs
			 * nothing. */
			sound = visited + x.nodes <= members;
			i++;
		}
	}

	/* Each list over its samples, from its head: every segment is taken
	 * once, and the lists hold every line that names one. */
	for (uint32_t list = 0; list < count && sound; list++) {
		uint32_t head = lists.head(list);
		uint32_t nodes = 0, tail = end;

		if (head != end) {
			uint32_t slot = is_sample(head) ? sample_slot(head) : sample_slots + list;

			while (true) {
				struct segment *s = &segs[slot];

				if (s->state != 1) {
					sound = false;
					break;
				}
				s->state = 2;
				nodes += s->nodes;
				if (s->next_sample == end) {
					tail = s->last;
					break;
				}
				slot = sample_slot(s->next_sample);
			}
		}
		spans[list] = {nodes, tail};
		followed += nodes;
	}
	sound = sound && visited == members && followed == members;

	env_vfree(of);
	env_vfree(segs);
	return sound;
}

#endif /* UTILS_LINE_LISTS_H */
