#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "utils/utils_line_lists.h"

namespace
{

/* A family of lists over n lines, as zuq_line_lists_sound reads it. */
struct family {
	uint32_t entries = 0, end = 0, count = 0;
	std::vector<uint32_t> of, nx, pv, heads;

	uint32_t list(uint32_t line) const { return of[line]; }
	uint32_t next(uint32_t line) const { return nx[line]; }
	uint32_t prev(uint32_t line) const { return pv[line]; }
	void prefetch(uint32_t) const {}
	uint32_t head(uint32_t list) const { return heads[list]; }
};

/* The plain walk from each head: what a quick answer must agree with. */
bool walked_sound(const family &f, std::vector<zuq_line_list_span> &spans)
{
	std::vector<bool> seen(f.entries);

	for (uint32_t k = 0; k < f.count; k++) {
		uint32_t prev = f.end, nodes = 0;

		for (uint32_t line = f.heads[k]; line != f.end; line = f.nx[line]) {
			if (line >= f.entries || seen[line] || f.of[line] != k ||
			    f.pv[line] != prev)
				return false;
			seen[line] = true;
			nodes++;
			prev = line;
		}
		spans[k] = {nodes, prev, 0, f.end, true};
	}
	for (uint32_t line = 0; line < f.entries; line++) {
		if (f.of[line] > f.count || (f.of[line] < f.count && !seen[line]))
			return false;
	}
	return true;
}

struct shape {
	const char *name;
	uint32_t entries, count;
	bool by_residue; /* lines keep to their residue modulo 32, as LRU lists do */
	bool end_is_entries;
	unsigned members_in_8;
	/* Each list in row order: every 2048-line block's first 32 lines,
	 * then every block's next 32, ... */
	bool by_row = false;
};

/* Sound lists in a random order; about members_in_8 lines in 8 on one. */
family make(const shape &s, std::mt19937 &rng)
{
	family f;
	f.entries = s.entries;
	f.count = s.count;
	f.end = s.end_is_entries ? s.entries : UINT32_MAX;
	f.of.assign(s.entries, s.count);
	f.nx.assign(s.entries, f.end);
	f.pv.assign(s.entries, f.end);
	f.heads.assign(s.count, f.end);

	std::vector<std::vector<uint32_t>> lines(s.count);
	for (uint32_t line = 0; line < s.entries; line++) {
		if (rng() % 8 >= s.members_in_8)
			continue;
		uint32_t k = s.by_residue ? line % 32 % s.count : rng() % s.count;
		f.of[line] = k;
		lines[k].push_back(line);
	}
	for (uint32_t k = 0; k < s.count; k++) {
		auto &l = lines[k];
		std::shuffle(l.begin(), l.end(), rng);
		if (s.by_row)
			std::stable_sort(l.begin(), l.end(), [](uint32_t a, uint32_t b) {
				return ((a >> 5) & 63) < ((b >> 5) & 63);
			});
		for (size_t i = 0; i < l.size(); i++) {
			f.nx[l[i]] = i + 1 < l.size() ? l[i + 1] : f.end;
			f.pv[l[i]] = i ? l[i - 1] : f.end;
		}
		if (!l.empty())
			f.heads[k] = l[0];
	}
	return f;
}

/* Lines of list k, head first. */
std::vector<uint32_t> members(const family &f, uint32_t k)
{
	std::vector<uint32_t> l;
	for (uint32_t line = f.heads[k]; line < f.entries && l.size() < f.entries;
	     line = f.nx[line])
		l.push_back(line);
	return l;
}

uint32_t any_line(const family &f, std::mt19937 &rng)
{
	switch (rng() % 4) {
	case 0:
		return f.end;
	case 1:
		return f.entries + rng() % 3; /* past the table (or the end marker) */
	default:
		return rng() % f.entries;
	}
}

/* One fault of the kinds a device can hold. */
void corrupt(family &f, std::mt19937 &rng)
{
	uint32_t line = rng() % f.entries, k = rng() % f.count;

	switch (rng() % 6) {
	case 0:
		f.nx[line] = any_line(f, rng);
		break;
	case 1:
		f.pv[line] = any_line(f, rng);
		break;
	case 2:
		f.heads[k] = any_line(f, rng);
		break;
	case 3:
		f.of[line] = rng() % (f.count + 2);
		break;
	case 4: {
		/* A stretch cut out of its list into a ring whose links all
		 * agree: only the walk from the head can tell. */
		auto l = members(f, k);
		if (l.size() < 3)
			break;
		size_t a = 1 + rng() % (l.size() - 2), b = a + rng() % (l.size() - a - 1);
		f.nx[l[a - 1]] = l[b + 1];
		f.pv[l[b + 1]] = l[a - 1];
		f.nx[l[b]] = l[a];
		f.pv[l[a]] = l[b];
		break;
	}
	case 5: {
		uint32_t other = rng() % f.entries;
		std::swap(f.nx[line], f.nx[other]);
		break;
	}
	}
}

constexpr shape shapes[] = {
        {.name = "one_line",
         .entries = 1,
         .count = 1,
         .by_residue = false,
         .end_is_entries = true,
         .members_in_8 = 8},
        {.name = "below_one_sample_block",
         .entries = 700,
         .count = 3,
         .by_residue = false,
         .end_is_entries = true,
         .members_in_8 = 5},
        {.name = "cleaning_lists",
         .entries = 20000,
         .count = 33,
         .by_residue = false,
         .end_is_entries = true,
         .members_in_8 = 4},
        {.name = "one_long_list",
         .entries = 50000,
         .count = 1,
         .by_residue = false,
         .end_is_entries = true,
         .members_in_8 = 8},
        {.name = "lru_lists",
         .entries = 30000,
         .count = 64,
         .by_residue = true,
         .end_is_entries = false,
         .members_in_8 = 8},
        {.name = "lru_lists_by_row",
         .entries = 40000,
         .count = 32,
         .by_residue = true,
         .end_is_entries = false,
         .members_in_8 = 7,
         .by_row = true},
        {.name = "empty",
         .entries = 3000,
         .count = 5,
         .by_residue = false,
         .end_is_entries = false,
         .members_in_8 = 0},
};

/* The proof split as a job over queues splits it: marks over ranges taken
 * out of order, then walks in parts, also out of order. */
bool split_sound(const family &f, std::vector<zuq_line_list_span> &spans, unsigned parts)
{
	zuq_line_lists_proof<family> proof(f);

	for (unsigned r = parts; r--;)
		proof.mark((uint32_t)((uint64_t)f.entries * r / parts),
		           (uint32_t)((uint64_t)f.entries * (r + 1) / parts));
	for (unsigned p = parts; p--;)
		proof.walk(p, parts);
	return proof.finish(spans.data());
}

class LineLists : public ::testing::TestWithParam<shape>
{
};

TEST_P(LineLists, SoundListsAreSeenAsTheyAre)
{
	std::mt19937 rng(7);

	for (int round = 0; round < 5; round++) {
		family f = make(GetParam(), rng);
		std::vector<zuq_line_list_span> quick(f.count), walked(f.count);

		std::vector<zuq_line_list_span> split(f.count);

		ASSERT_TRUE(walked_sound(f, walked));
		ASSERT_TRUE(zuq_line_lists_sound(f, quick.data()));
		ASSERT_TRUE(split_sound(f, split, 3 + round * 7));
		for (uint32_t k = 0; k < f.count; k++) {
			EXPECT_EQ(quick[k].nodes, walked[k].nodes) << "list " << k;
			EXPECT_EQ(quick[k].tail, walked[k].tail) << "list " << k;
			EXPECT_EQ(split[k].nodes, walked[k].nodes) << "list " << k;
			EXPECT_EQ(split[k].tail, walked[k].tail) << "list " << k;
		}
	}
}

/* Whatever the fault, the quick answer is the walk's: never yes for lists
 * the walk refuses. */
TEST_P(LineLists, AgreesWithTheWalkOnDamagedLists)
{
	std::mt19937 rng(11);
	int refused = 0;

	for (int round = 0; round < 150; round++) {
		family f = make(GetParam(), rng);
		for (unsigned faults = 1 + rng() % 2; faults; faults--)
			corrupt(f, rng);
		std::vector<zuq_line_list_span> quick(f.count), walked(f.count);

		std::vector<zuq_line_list_span> split(f.count);
		bool expected = walked_sound(f, walked);
		ASSERT_EQ(zuq_line_lists_sound(f, quick.data()), expected) << "round " << round;
		ASSERT_EQ(split_sound(f, split, 2 + round % 40), expected) << "round " << round;
		refused += !expected;
		for (uint32_t k = 0; expected && k < f.count; k++) {
			EXPECT_EQ(quick[k].nodes, walked[k].nodes);
			EXPECT_EQ(quick[k].tail, walked[k].tail);
		}
	}
	if (GetParam().members_in_8 && GetParam().entries > 1) {
		EXPECT_GT(refused, 50);
	}
}

INSTANTIATE_TEST_SUITE_P(Shapes, LineLists, ::testing::ValuesIn(shapes),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
