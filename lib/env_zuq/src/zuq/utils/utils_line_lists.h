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
 * marker when it is empty); for lists that mark lines (hot ones), how many
 * are marked and the last of them, and whether the marked lines come
 * first. */
struct zuq_line_list_span {
	uint32_t nodes;
	uint32_t tail;
	uint32_t marked;
	uint32_t last_marked;
	bool marked_first;
};

namespace zuq_line_lists
{

/* One line in 64 of each residue modulo 32 is a sample, so that lists that
 * keep to one residue (the LRU lists) get samples as well: in each block of
 * 2048 lines, the 32 lines of one row. The row is scattered from block to
 * block: lists in row order (every block's row 0, then row 1, ...), as the
 * bisect order of a fresh cache's free lines leaves them, would otherwise
 * meet all their samples at once and then none, leaving a walk or two to
 * follow the rest a miss at a time. */
inline uint32_t sample_row(uint32_t block)
{
	return (block * 2654435761u) >> 26;
}

inline bool is_sample(uint32_t line)
{
	return ((line >> 5) & 63) == sample_row(line >> 11);
}

inline uint32_t sample_slot(uint32_t line)
{
	return (line >> 11) * 32 + (line & 31);
}

/* Marks along a stretch of a list: how many, the last marked line, and
 * whether the stretch ends unmarked and has a marked line after an
 * unmarked one. */
struct marks {
	uint32_t count;
	uint32_t last;
	bool unmarked_seen;
	bool out_of_order;

	void add(uint32_t line, bool marked)
	{
		out_of_order |= marked && unmarked_seen;
		unmarked_seen |= !marked;
		if (marked) {
			count++;
			last = line;
		}
	}
};

struct segment {
	uint32_t next_sample; /* or the end marker */
	uint32_t nodes;
	uint32_t last;
	uint32_t state; /* 0 not walked, 1 walked, 2 followed from a head */
	struct marks marks;
};

struct walker {
	uint32_t slot;
	uint32_t line;
	uint32_t next;
	uint32_t nodes;
	uint32_t list;
	struct marks marks;
};

/* Walks at once: a round of steps outlasts a miss. */
constexpr unsigned WALKERS = 16;

} // namespace zuq_line_lists

/* Lists supplies: `entries` (lines), `end` (the link value that ends a
 * list, not a line), `count` (lists, below 65535), `list(line)` (the list
 * the line's own state puts it on; count for none, above count for one that
 * no list can hold), `next(line)`, `prev(line)`, `prefetch(line)` (of the
 * records next and prev read) and `head(list)`; and may supply
 * `marked(line)` (read from the records prefetch asks for).
 *
 * The proof runs in three stages, each of which may be split over threads:
 * mark() every line (disjoint ranges, in any order), then walk() every part
 * of a split (after every mark), then finish() once. */
template <class Lists> class zuq_line_lists_proof
{
	static bool marked(const Lists &lists, uint32_t line)
	{
		if constexpr (requires { lists.marked(line); })
			return lists.marked(line);
		else
			return false;
	}

      public:
	explicit zuq_line_lists_proof(const Lists &lists)
	    : lists_(lists), entries_(lists.entries), end_(lists.end), count_(lists.count),
	      sample_slots_(((lists.entries + 2047) >> 11) * 32)
	{
		ENV_BUG_ON(count_ >= 0xFFFF || end_ < entries_);
		of_ = (uint16_t *)env_vmalloc(sizeof(uint16_t) * (entries_ ? entries_ : 1));
		segs_ = (struct zuq_line_lists::segment *)env_vzalloc(
		        sizeof(struct zuq_line_lists::segment) * ((size_t)sample_slots_ + count_));
		env_atomic64_set(&members_, 0);
		env_atomic64_set(&visited_, 0);
		env_atomic_set(&unsound_, !of_ || !segs_);
	}
	~zuq_line_lists_proof()
	{
		env_vfree(of_);
		env_vfree(segs_);
	}
	zuq_line_lists_proof(const zuq_line_lists_proof &) = delete;
	zuq_line_lists_proof &operator=(const zuq_line_lists_proof &) = delete;

	/* The lists that lines [first, last) name. */
	void mark(uint32_t first, uint32_t last)
	{
		uint64_t members = 0;
		bool sound = true;

		if (env_atomic_read(&unsound_))
			return;
		for (uint32_t line = first; line < last; line++) {
			uint32_t list = lists_.list(line);

			of_[line] = (uint16_t)(list < count_ ? list : count_);
			members += list < count_;
			sound &= list <= count_;
		}
		env_atomic64_add((long)members, &members_);
		if (!sound)
			env_atomic_set(&unsound_, 1);
	}

	/* Part part of parts: the heads of every parts-th list and the
	 * samples of every parts-th block, each walked to the next sample. */
	void walk(unsigned part, unsigned parts)
	{
		using namespace zuq_line_lists;
		const uint64_t members = (uint64_t)env_atomic64_read(&members_);
		uint32_t next_head = part, next_base = part * 2048, next_off = 0;
		uint64_t visited = 0;
		bool sound = !env_atomic_read(&unsound_);

		for (uint32_t list = part; list < count_ && sound; list += parts) {
			uint32_t head = lists_.head(list);

			if (head != end_)
				sound = head < entries_ && of_[head] == list &&
				        lists_.prev(head) == end_;
		}

		/* Walks start at every head that is no sample, then at every
		 * sample that belongs to a list. A walker holds its line,
		 * checked, and the next one, whose records are on their way
		 * into the cache while the other walkers take their steps. */
		auto ahead = [&](struct walker &w) {
			w.next = lists_.next(w.line);
			if (w.next < entries_) {
				__builtin_prefetch(&of_[w.next]);
				lists_.prefetch(w.next);
			}
		};
		auto start = [&](struct walker &w) -> bool {
			while (next_head < count_) {
				uint32_t list = next_head, head = lists_.head(list);

				next_head += parts;
				if (head != end_ && !is_sample(head)) {
					w = {sample_slots_ + list,   head, 0, 1, list,
					     {0, end_, false, false}};
					w.marks.add(head, marked(lists_, head));
					ahead(w);
					return true;
				}
			}
			while (next_base < entries_) {
				uint32_t line =
				        next_base + sample_row(next_base >> 11) * 32 + next_off;

				if (++next_off == 32) {
					next_off = 0;
					next_base += 2048 * parts;
				}
				if (line < entries_ && of_[line] < count_) {
					w = {sample_slot(line),      line, 0, 1, of_[line],
					     {0, end_, false, false}};
					w.marks.add(line, marked(lists_, line));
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

				/* A sample is entered only from its predecessor:
				 * its links agree as any other line's. */
				if (next != end_ && (next >= entries_ || of_[next] != x.list ||
				                     lists_.prev(next) != x.line)) {
					sound = false;
					break;
				}
				if (next == end_ || is_sample(next)) {
					segs_[x.slot] = {next, x.nodes, x.line, 1, x.marks};
					visited += x.nodes;
					if (!start(x))
						x = w[--active];
					else
						i++;
					continue;
				}
				x.line = next;
				x.nodes++;
				x.marks.add(next, marked(lists_, next));
				ahead(x);
				/* Links that agree cannot loop, but a budget
				 * costs nothing. */
				sound = visited + x.nodes <= members;
				i++;
			}
		}

		env_atomic64_add((long)visited, &visited_);
		if (!sound)
			env_atomic_set(&unsound_, 1);
	}

	/* True when the lists are sound; then spans (count of them) say what
	 * each holds, and every line that names a list is on it. */
	bool finish(struct zuq_line_list_span *spans)
	{
		using namespace zuq_line_lists;
		const uint64_t members = (uint64_t)env_atomic64_read(&members_);
		uint64_t followed = 0;
		bool sound = !env_atomic_read(&unsound_);

		/* Each list over its samples, from its head: every segment is
		 * taken once, and the lists hold every line that names one. */
		for (uint32_t list = 0; list < count_ && sound; list++) {
			uint32_t head = lists_.head(list);
			uint32_t nodes = 0, tail = end_;
			struct marks marks = {0, end_, false, false};

			if (head != end_) {
				uint32_t slot =
				        is_sample(head) ? sample_slot(head) : sample_slots_ + list;

				while (true) {
					struct segment *s = &segs_[slot];

					if (s->state != 1) {
						sound = false;
						break;
					}
					s->state = 2;
					nodes += s->nodes;
					marks.out_of_order |=
					        s->marks.out_of_order ||
					        (marks.unmarked_seen && s->marks.count);
					marks.unmarked_seen |= s->marks.unmarked_seen;
					if (s->marks.count) {
						marks.count += s->marks.count;
						marks.last = s->marks.last;
					}
					if (s->next_sample == end_) {
						tail = s->last;
						break;
					}
					slot = sample_slot(s->next_sample);
				}
			}
			spans[list] = {nodes, tail, marks.count, marks.last, !marks.out_of_order};
			followed += nodes;
		}
		return sound && (uint64_t)env_atomic64_read(&visited_) == members &&
		       followed == members;
	}

      private:
	const Lists &lists_;
	const uint32_t entries_, end_, count_, sample_slots_;
	uint16_t *of_;
	struct zuq_line_lists::segment *segs_;
	env_atomic64 members_, visited_;
	env_atomic unsound_;
};

/* The whole proof on the calling thread. */
template <class Lists>
bool zuq_line_lists_sound(const Lists &lists, struct zuq_line_list_span *spans)
{
	zuq_line_lists_proof<Lists> proof(lists);

	proof.mark(0, lists.entries);
	proof.walk(0, 1);
	return proof.finish(spans);
}

#endif /* UTILS_LINE_LISTS_H */
