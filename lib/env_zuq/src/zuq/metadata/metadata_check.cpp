/* The consistency check of per-line metadata loaded after a clean stop.
 * Each pass is bounded by the line count: a chain or list that loops or
 * runs off the table is refused, never followed. */
#include "metadata/metadata_check.h"

#include <algorithm>
#include <new>

#include "cleaning/alru.h"
#include "metadata/metadata_collision.h"
#include "metadata/metadata_core.h"
#include "metadata/metadata_internal.h"
#include "metadata/metadata_lines.h"
#include "metadata/metadata_misc.h"
#include "metadata/metadata_partition.h"
#include "metadata/metadata_status.h"
#include "metadata/metadata_superblock.h"
#include "utils/utils_cache_line.h"
#include "utils/utils_line_lists.h"
#include "utils/utils_parallelize.h"
#include "utils/utils_user_part.h"
#include "zuq_cache_priv.h"
#include "zuq_core_priv.h"
#include "zuq_ctx_priv.h"
#include "zuq_logger_priv.h"
#include "zuq_lru.h"
#include "zuq_request.h"
#include "engine/engine_common.h"

namespace
{

/* A container's records in memory, or NULL when they are not kept in one
 * piece. */
const uint8_t *_records(zuq_cache_t cache, enum zuq_metadata_segment_id segment,
                        uint32_t *entry_size)
{
	struct zuq_metadata_raw *raw = _zuq_metadata_raw(cache, segment);

	*entry_size = raw->entry_size;
	return raw->raw_type == metadata_raw_type_dynamic ? NULL : (const uint8_t *)raw->mem_pool;
}

struct zuq_chain_key {
	uint64_t core_line;
	zuq_cache_line_t line;
	zuq_core_id_t core_id;
};

/* The mappings met on one hash chain. Chains are a few lines long, so a
 * pairwise look on the stack is cheapest; only a crafted device makes one
 * long, which is then sorted in a buffer that grows. */
struct zuq_chain_keys {
	struct zuq_chain_key small[16];
	struct zuq_chain_key *big;
	uint32_t capacity;
	uint32_t count;
};

int _chain_keys_add(struct zuq_chain_keys *k, zuq_cache_line_t line, zuq_core_id_t core_id,
                    uint64_t core_line)
{
	struct zuq_chain_key key = {.core_line = core_line, .line = line, .core_id = core_id};

	if (k->count < ARRAY_SIZE(k->small)) {
		k->small[k->count++] = key;
		return 0;
	}
	if (!k->big || k->count == k->capacity) {
		uint32_t capacity = k->capacity ? k->capacity * 2 : 4 * ARRAY_SIZE(k->small);
		auto *big = (struct zuq_chain_key *)env_vmalloc(sizeof(struct zuq_chain_key) *
		                                                capacity);

		if (!big)
			return -ZUQ_ERR_NO_MEM;
		if (k->big) {
			ENV_BUG_ON(env_memcpy(big, sizeof(*big) * capacity, k->big,
			                      sizeof(*big) * k->count));
			env_vfree(k->big);
		}
		k->big = big;
		k->capacity = capacity;
	}
	if (k->count == ARRAY_SIZE(k->small)) {
		ENV_BUG_ON(env_memcpy(k->big, sizeof(*k->big) * k->capacity, k->small,
		                      sizeof(k->small)));
	}
	k->big[k->count++] = key;
	return 0;
}

/* A read of a core line mapped twice could hit either line. */
/* Two keys alike among those collected (then in *a and *b); the
 * collection is emptied. */
bool _chain_keys_find(struct zuq_chain_keys *k, const struct zuq_chain_key **pa = NULL,
                      const struct zuq_chain_key **pb = NULL)
{
	const struct zuq_chain_key *a = NULL, *b = NULL;
	uint32_t n = k->count;

	k->count = 0;
	if (n <= ARRAY_SIZE(k->small)) {
		for (uint32_t i = 0; i < n && !a; i++) {
			for (uint32_t j = i + 1; j < n; j++) {
				if (k->small[i].core_line == k->small[j].core_line &&
				    k->small[i].core_id == k->small[j].core_id) {
					a = &k->small[i];
					b = &k->small[j];
					break;
				}
			}
		}
	} else {
		std::sort(k->big, k->big + n, [](const zuq_chain_key &x, const zuq_chain_key &y) {
			return x.core_id != y.core_id ? x.core_id < y.core_id
			                              : x.core_line < y.core_line;
		});
		for (uint32_t i = 1; i < n; i++) {
			if (k->big[i].core_line == k->big[i - 1].core_line &&
			    k->big[i].core_id == k->big[i - 1].core_id) {
				a = &k->big[i - 1];
				b = &k->big[i];
				break;
			}
		}
	}
	if (pa) {
		*pa = a;
		*pb = b;
	}
	return a;
}

int _chain_keys_check(zuq_cache_t cache, struct zuq_chain_keys *k)
{
	const struct zuq_chain_key *a, *b;

	if (!_chain_keys_find(k, &a, &b))
		return 0;

	zuq_cache_log(cache, log_err,
	              "ERROR: Cache lines %u and %u both map line %llu of core %u\n", a->line,
	              b->line, (unsigned long long)a->core_line, a->core_id);
	return -ZUQ_ERR_INVAL;
}

/* Every line of a core line that more than one line maps goes to drop();
 * the collection is emptied. */
uint32_t _chain_keys_drop_copies(zuq_cache_t cache, struct zuq_chain_keys *k,
                                 void (*drop)(zuq_cache_t cache, zuq_cache_line_t line, void *priv),
                                 void *priv)
{
	uint32_t n = k->count, dropped = 0;
	struct zuq_chain_key *key = n <= ARRAY_SIZE(k->small) ? k->small : k->big;
	auto same = [](const zuq_chain_key &x, const zuq_chain_key &y) {
		return x.core_id == y.core_id && x.core_line == y.core_line;
	};

	k->count = 0;
	std::sort(key, key + n, [](const zuq_chain_key &x, const zuq_chain_key &y) {
		return x.core_id != y.core_id ? x.core_id < y.core_id : x.core_line < y.core_line;
	});
	for (uint32_t i = 0; i < n; i++) {
		if ((i && same(key[i], key[i - 1])) || (i + 1 < n && same(key[i], key[i + 1]))) {
			drop(cache, key[i].line, priv);
			dropped++;
		}
	}
	return dropped;
}

void _chain_keys_release(struct zuq_chain_keys *k)
{
	env_vfree(k->big);
	k->big = NULL;
	k->capacity = k->count = 0;
}

struct zuq_metadata_check_context {
	zuq_cache_t cache;
	zuq_cache_line_t entries;
	/* One bit per line: seen on a chain or list of the pass. */
	uint64_t *seen;
	uint32_t cached[ZUQ_CORE_MAX];
	uint32_t dirty[ZUQ_CORE_MAX];
	uint64_t core_lines[ZUQ_CORE_MAX];
	uint32_t part_lines[ZUQ_NUM_PARTITIONS];
};

bool _seen_before(struct zuq_metadata_check_context *c, zuq_cache_line_t line)
{
	uint64_t bit = 1ull << (line % 64);
	bool was = c->seen[line / 64] & bit;

	c->seen[line / 64] |= bit;
	return was;
}

bool _seen(const struct zuq_metadata_check_context *c, zuq_cache_line_t line)
{
	return c->seen[line / 64] & (1ull << (line % 64));
}

void _clear_seen(struct zuq_metadata_check_context *c)
{
	ENV_BUG_ON(env_memset(c->seen, ((uint64_t)c->entries + 63) / 64 * 8, 0));
}

bool _core_in_cache(zuq_cache_t cache, zuq_core_id_t id)
{
	return id < ZUQ_CORE_MAX && cache->core[id].conf_meta->valid;
}

/* What each line claims on its own, and the counts the lists and counters
 * must agree with. */
int _check_lines(struct zuq_metadata_check_context *c)
{
	zuq_cache_t cache = c->cache;

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (_core_in_cache(cache, id))
			c->core_lines[id] = zuq_bytes_2_lines_round_up(
			        cache, cache->core[id].conf_meta->length);
	}

	for (zuq_cache_line_t line = 0; line < c->entries; line++) {
		zuq_part_id_t part = zuq_metadata_get_partition_id(cache, line);
		zuq_core_id_t core_id;
		uint64_t core_line;

		zuq_metadata_get_core_info(cache, line, &core_id, &core_line);

		if (part > PARTITION_FREELIST) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u is in partition %u, above %u\n", line,
			              part, PARTITION_FREELIST);
			return -ZUQ_ERR_INVAL;
		}
		if (!zuq_metadata_check(cache, line)) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u has dirty sectors that are not valid\n",
			              line);
			return -ZUQ_ERR_INVAL;
		}

		if (core_id == ZUQ_CORE_ID_INVALID) {
			if (part != PARTITION_FREELIST || metadata_test_valid_any(cache, line)) {
				zuq_cache_log(cache, log_err,
				              "ERROR: Cache line %u maps nothing but is not free\n",
				              line);
				return -ZUQ_ERR_INVAL;
			}
			c->part_lines[part]++;
			continue;
		}

		if (!_core_in_cache(cache, core_id)) {
			zuq_cache_log(
			        cache, log_err,
			        "ERROR: Cache line %u maps core %u, which is not in the cache\n",
			        line, core_id);
			return -ZUQ_ERR_INVAL;
		}
		if (part >= ZUQ_USER_IO_CLASS_MAX) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u is mapped but in partition %u\n", line,
			              part);
			return -ZUQ_ERR_INVAL;
		}
		if (core_line >= c->core_lines[core_id]) {
			zuq_cache_log(
			        cache, log_err,
			        "ERROR: Cache line %u maps line %llu beyond the end of core %u\n",
			        line, (unsigned long long)core_line, core_id);
			return -ZUQ_ERR_INVAL;
		}

		c->cached[core_id]++;
		if (metadata_test_dirty(cache, line))
			c->dirty[core_id]++;
		c->part_lines[part]++;
	}

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		struct zuq_core_meta_runtime *rt = cache->core[id].runtime_meta;

		if (!_core_in_cache(cache, id))
			continue;
		if ((uint32_t)env_atomic_read(&rt->cached_clines) != c->cached[id] ||
		    (uint32_t)env_atomic_read(&rt->dirty_clines) != c->dirty[id]) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Core %u counts %d cached and %d dirty lines, "
			              "its lines are %u and %u\n",
			              id, env_atomic_read(&rt->cached_clines),
			              env_atomic_read(&rt->dirty_clines), c->cached[id],
			              c->dirty[id]);
			return -ZUQ_ERR_INVAL;
		}
	}
	return 0;
}

/* What _check_lines asks of lines [first, last), without a word: counts
 * go to the caller's arrays, to be summed and compared by the caller. */
struct _line_counts {
	uint32_t cached[ZUQ_CORE_MAX];
	uint32_t dirty[ZUQ_CORE_MAX];
	uint32_t part_lines[ZUQ_NUM_PARTITIONS];
};

bool _lines_sound(zuq_cache_t cache, const struct zuq_metadata_lines &lines,
                  const uint64_t *core_lines, zuq_cache_line_t first, zuq_cache_line_t last,
                  struct _line_counts *n)
{
	for (zuq_cache_line_t line = first; line < last; line++) {
		zuq_part_id_t part = lines.partition(line);
		zuq_core_id_t core_id = lines.core_id(line);
		struct zuq_metadata_lines::status st = lines.status_of(line);

		if (part > PARTITION_FREELIST || st.dirty_not_valid)
			return false;
		if (core_id == ZUQ_CORE_ID_INVALID) {
			if (part != PARTITION_FREELIST || st.any_valid)
				return false;
			n->part_lines[part]++;
			continue;
		}
		if (!_core_in_cache(cache, core_id) || part >= ZUQ_USER_IO_CLASS_MAX ||
		    lines.map_of(line)->core_line >= core_lines[core_id])
			return false;
		n->cached[core_id]++;
		n->dirty[core_id] += st.any_dirty;
		n->part_lines[part]++;
	}
	return true;
}

/* The hash chains, many walked at once so that their cache misses overlap
 * (a chain is a few lines long, each a miss): every chain holds lines of
 * its own bucket with links that agree and no core line twice. visited
 * gets the lines on them. False when anything is amiss, or when memory for
 * the odd long chain is short. */
struct _chain_walker {
	uint32_t bucket;
	uint32_t line; /* the last checked, the end marker before the head */
	uint32_t next;
	uint32_t keys; /* held in key[]; above the room, a long chain */
	struct {
		uint64_t core_line;
		zuq_core_id_t core_id;
	} key[8];
};

bool _chains_sound(zuq_cache_t cache, uint32_t first_bucket, uint32_t buckets, uint64_t *visited)
{
	const zuq_cache_line_t end = zuq_metadata_collision_table_entries(cache);
	uint32_t map_size, info_size, hash_size;
	const uint8_t *map = _records(cache, metadata_segment_collision, &map_size);
	const uint8_t *info = _records(cache, metadata_segment_list_info, &info_size);
	const uint8_t *hash = _records(cache, metadata_segment_hash, &hash_size);
	struct _chain_walker w[16];
	unsigned active = 0;
	uint32_t next_bucket = first_bucket, *longs = NULL, long_count = 0, long_room = 0;
	uint64_t lines = 0;
	bool sound = map && info && hash && hash_size == sizeof(zuq_cache_line_t);

	auto map_of = [&](uint32_t line) {
		return (const struct zuq_metadata_map *)(map + (size_t)line * map_size);
	};
	auto info_of = [&](uint32_t line) {
		return (const struct zuq_metadata_list_info *)(info + (size_t)line * info_size);
	};
	/* Records straddle cache lines: both ends are asked for. */
	auto ahead = [&](struct _chain_walker &x, uint32_t next) {
		x.next = next;
		if (next < end) {
			__builtin_prefetch(map_of(next));
			__builtin_prefetch((const uint8_t *)map_of(next) + map_size - 1);
			__builtin_prefetch(info_of(next));
			__builtin_prefetch((const uint8_t *)info_of(next) + info_size - 1);
		}
	};
	auto start = [&](struct _chain_walker &x) -> bool {
		while (next_bucket < buckets) {
			uint32_t bucket = next_bucket++;
			zuq_cache_line_t head;

			memcpy(&head, hash + (size_t)bucket * hash_size, sizeof(head));
			if (head == end)
				continue;
			x.bucket = bucket;
			x.line = end;
			x.keys = 0;
			ahead(x, head);
			return true;
		}
		return false;
	};

	while (sound && active < ARRAY_SIZE(w) && start(w[active]))
		active++;

	while (sound && active) {
		for (unsigned i = 0; i < active && sound;) {
			struct _chain_walker &x = w[i];
			uint32_t line = x.next;

			if (line == end) {
				if (x.keys > ARRAY_SIZE(x.key)) {
					if (long_count == long_room) {
						uint32_t room = long_room ? 2 * long_room : 64;
						auto *more = (uint32_t *)env_vmalloc(
						        sizeof(uint32_t) * room);

						if (!more) {
							sound = false;
							break;
						}
						if (longs) {
							memcpy(more, longs,
							       sizeof(*more) * long_count);
							env_vfree(longs);
						}
						longs = more;
						long_room = room;
					}
					longs[long_count++] = x.bucket;
				}
				if (!start(x))
					x = w[--active];
				else
					i++;
				continue;
			}

			const struct zuq_metadata_map *m;
			const struct zuq_metadata_list_info *li;

			/* Another range's lines count in its own budget. */
			if (line > end || ++lines > end) {
				sound = false;
				break;
			}
			m = map_of(line);
			li = info_of(line);
			if (m->core_id >= ZUQ_CORE_ID_INVALID || li->prev_col != x.line ||
			    zuq_metadata_hash_func(cache, m->core_line, m->core_id) != x.bucket) {
				sound = false;
				break;
			}
			if (x.keys < ARRAY_SIZE(x.key)) {
				for (uint32_t k = 0; k < x.keys && sound; k++)
					sound = x.key[k].core_line != m->core_line ||
					        x.key[k].core_id != m->core_id;
				x.key[x.keys].core_line = m->core_line;
				x.key[x.keys].core_id = m->core_id;
			}
			x.keys += x.keys <= ARRAY_SIZE(x.key);
			x.line = line;
			ahead(x, li->next_col);
			i++;
		}
	}

	/* The few long chains: their keys sorted, as the plain walk does. */
	if (sound && long_count) {
		struct zuq_chain_keys keys = {};

		for (uint32_t i = 0; i < long_count && sound; i++) {
			zuq_cache_line_t line;

			memcpy(&line, hash + (size_t)longs[i] * hash_size, sizeof(line));
			for (; line < end && sound; line = info_of(line)->next_col)
				sound = !_chain_keys_add(&keys, line, map_of(line)->core_id,
				                         map_of(line)->core_line);
			/* Only counts here: the message is the plain walk's. */
			sound = sound && !_chain_keys_find(&keys);
		}
		_chain_keys_release(&keys);
	}

	env_vfree(longs);
	*visited = lines;
	return sound;
}

int _check_hash_chains(struct zuq_metadata_check_context *c, struct zuq_chain_keys *keys)
{
	zuq_cache_t cache = c->cache;
	zuq_cache_line_t end = c->entries;
	int result;

	for (zuq_cache_line_t bucket = 0; bucket < cache->device->hash_table_entries; bucket++) {
		zuq_cache_line_t prev = end;

		for (zuq_cache_line_t line = zuq_metadata_get_hash(cache, bucket); line != end;) {
			zuq_cache_line_t next, back;
			zuq_core_id_t core_id;
			uint64_t core_line;

			if (line > end) {
				zuq_cache_log(cache, log_err,
				              "ERROR: Hash bucket %u links to line %u, "
				              "beyond the %u lines\n",
				              bucket, line, end);
				return -ZUQ_ERR_INVAL;
			}
			if (_seen_before(c, line)) {
				zuq_cache_log(cache, log_err,
				              "ERROR: Cache line %u is linked twice in the hash "
				              "chains\n",
				              line);
				return -ZUQ_ERR_INVAL;
			}
			zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
			if (core_id >= ZUQ_CORE_ID_INVALID ||
			    zuq_metadata_hash_func(cache, core_line, core_id) != bucket) {
				zuq_cache_log(cache, log_err,
				              "ERROR: Cache line %u is on the chain of hash bucket "
				              "%u, which is not its own\n",
				              line, bucket);
				return -ZUQ_ERR_INVAL;
			}
			zuq_metadata_get_collision_info(cache, line, &next, &back);
			if (back != prev) {
				zuq_cache_log(
				        cache, log_err,
				        "ERROR: Cache line %u: its hash chain links disagree\n",
				        line);
				return -ZUQ_ERR_INVAL;
			}
			result = _chain_keys_add(keys, line, core_id, core_line);
			if (result)
				return result;
			prev = line;
			line = next;
		}
		result = _chain_keys_check(cache, keys);
		if (result)
			return result;
	}
	return 0;
}

/* Every chain holds only lines of its bucket, once, with links that agree,
 * and no core line twice; every mapped line is on its bucket's chain. */
int _check_hash(struct zuq_metadata_check_context *c)
{
	zuq_cache_t cache = c->cache;
	zuq_cache_line_t end = c->entries;
	struct zuq_chain_keys keys = {};
	int result = _check_hash_chains(c, &keys);

	_chain_keys_release(&keys);
	if (result)
		return result;

	for (zuq_cache_line_t line = 0; line < end; line++) {
		zuq_core_id_t core_id;

		zuq_metadata_get_core_info(cache, line, &core_id, NULL);
		if (core_id != ZUQ_CORE_ID_INVALID && !_seen(c, line)) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u is mapped but not reachable from its "
			              "hash bucket\n",
			              line);
			return -ZUQ_ERR_INVAL;
		}
	}
	return 0;
}

/* The hot lines of a list as the LRU keeps them: on a list that tracks
 * them (every list but the free ones) the first half of its lines, the
 * last of them last_hot; none elsewhere. Eviction and balancing trust it. */
bool _lru_hot_sound(const struct zuq_lru_list *l, bool tracks, uint32_t hot, uint32_t last_hot,
                    bool hot_first)
{
	uint32_t share = tracks ? l->num_nodes / ZUQ_LRU_HOT_RATIO : 0;

	return l->track_hot == tracks && hot_first && l->num_hot == share && hot == share &&
	       l->last_hot == (hot ? last_hot : ZUQ_LRU_END_MARKER);
}

int _check_lru_list(struct zuq_metadata_check_context *c, zuq_part_id_t part, uint32_t idx,
                    bool dirty, const struct zuq_lru_list *list)
{
	zuq_cache_t cache = c->cache;
	zuq_cache_line_t prev = ZUQ_LRU_END_MARKER, last_hot = ZUQ_LRU_END_MARKER;
	uint32_t nodes = 0, hot = 0;
	bool cold_seen = false, hot_first = true;

	for (zuq_cache_line_t line = list->head; line != ZUQ_LRU_END_MARKER;) {
		const struct zuq_lru_meta *node;

		if (line >= c->entries) {
			zuq_cache_log(cache, log_err,
			              "ERROR: LRU list %u of partition %u links to line %u, "
			              "beyond the %u lines\n",
			              idx, part, line, c->entries);
			return -ZUQ_ERR_INVAL;
		}
		if (_seen_before(c, line)) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u is linked twice in the LRU lists\n",
			              line);
			return -ZUQ_ERR_INVAL;
		}
		if (line % ZUQ_NUM_LRU_LISTS != idx ||
		    zuq_metadata_get_partition_id(cache, line) != part ||
		    (part != PARTITION_FREELIST && metadata_test_dirty(cache, line) != dirty)) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u is on LRU list %u of partition %u, "
			              "which is not its own\n",
			              line, idx, part);
			return -ZUQ_ERR_INVAL;
		}
		node = zuq_metadata_get_lru(cache, line);
		if (node->prev != prev) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Cache line %u: its LRU links disagree\n", line);
			return -ZUQ_ERR_INVAL;
		}
		hot_first &= !(node->hot && cold_seen);
		cold_seen |= !node->hot;
		if (node->hot) {
			hot++;
			last_hot = line;
		}
		nodes++;
		prev = line;
		line = node->next;
	}

	if (list->tail != prev || list->num_nodes != nodes ||
	    !_lru_hot_sound(list, part != PARTITION_FREELIST, hot, last_hot, hot_first)) {
		zuq_cache_log(cache, log_err,
		              "ERROR: LRU list %u of partition %u does not match its lines\n", idx,
		              part);
		return -ZUQ_ERR_INVAL;
	}
	return 0;
}

/* The LRU lists as zuq_line_lists_sound sees them: list (partition, index,
 * dirty) is number (partition * lists + index) * 2 + dirty. */
struct _lru_lists {
	zuq_cache_t cache;
	uint32_t entries;
	const uint8_t *lru = NULL;
	uint32_t lru_size = 0;
	struct zuq_metadata_lines lines;
	static constexpr uint32_t end = ZUQ_LRU_END_MARKER;
	static constexpr uint32_t count = ZUQ_NUM_PARTITIONS * ZUQ_NUM_LRU_LISTS * 2;

	const struct zuq_lru_meta *node(uint32_t line) const
	{
		return (const struct zuq_lru_meta *)(lru + (size_t)line * lru_size);
	}
	uint32_t next(uint32_t line) const { return node(line)->next; }
	uint32_t prev(uint32_t line) const { return node(line)->prev; }
	bool marked(uint32_t line) const { return node(line)->hot; }
	/* A record may straddle two cache lines. */
	void prefetch(uint32_t line) const
	{
		__builtin_prefetch(node(line));
		__builtin_prefetch((const uint8_t *)node(line) + lru_size - 1);
	}

	uint32_t list(uint32_t line) const
	{
		uint32_t part = lines.partition(line);
		bool dirty;

		if (part > PARTITION_FREELIST || part == ZUQ_IO_CLASS_INVALID)
			return count;
		dirty = part != PARTITION_FREELIST && lines.status_of(line).any_dirty;
		return (part * ZUQ_NUM_LRU_LISTS + line % ZUQ_NUM_LRU_LISTS) * 2 + dirty;
	}

	const struct zuq_lru_list *stored(uint32_t list) const
	{
		zuq_part_id_t part = (zuq_part_id_t)(list / (ZUQ_NUM_LRU_LISTS * 2));
		uint32_t idx = list / 2 % ZUQ_NUM_LRU_LISTS;
		bool dirty = list & 1;
		struct zuq_part_runtime *rt;

		/* Never used, nor initialised. */
		if (part == ZUQ_IO_CLASS_INVALID || (part == PARTITION_FREELIST && dirty))
			return NULL;
		rt = part == PARTITION_FREELIST ? cache->free.runtime
		                                : cache->user_parts[part].part.runtime;
		return dirty ? &rt->lru[idx].dirty : &rt->lru[idx].clean;
	}
	uint32_t head(uint32_t list) const
	{
		const struct zuq_lru_list *l = stored(list);

		return l ? l->head : end;
	}
};

/* What _check_lru asks, answered without following each list a link at a
 * time; false when anything is amiss. */
bool _lru_lists_of(zuq_cache_t cache, zuq_cache_line_t entries, struct _lru_lists *lists)
{
	lists->cache = cache;
	lists->entries = entries;
	lists->lru = _records(cache, metadata_segment_lru, &lists->lru_size);
	return lists->lru && lists->lines.init(cache);
}

/* The stored lists and partition sizes against what the proof found. */
bool _lru_spans_sound(zuq_cache_t cache, const struct _lru_lists &lists,
                      const struct zuq_line_list_span *spans, const uint32_t *part_lines)
{
	bool sound = true;

	for (uint32_t list = 0; list < lists.count && sound; list++) {
		const struct zuq_lru_list *l = lists.stored(list);
		uint32_t nodes = spans[list].nodes;

		if (!l)
			continue;
		sound = l->tail == spans[list].tail && l->num_nodes == nodes &&
		        _lru_hot_sound(l, list / (ZUQ_NUM_LRU_LISTS * 2) != PARTITION_FREELIST,
		                       spans[list].marked, spans[list].last_marked,
		                       spans[list].marked_first);
	}
	for (zuq_part_id_t part = 0; part <= PARTITION_FREELIST && sound; part++) {
		struct zuq_part_runtime *rt;

		if (part == ZUQ_IO_CLASS_INVALID)
			continue;
		rt = part == PARTITION_FREELIST ? cache->free.runtime
		                                : cache->user_parts[part].part.runtime;
		sound = (uint32_t)env_atomic_read(&rt->curr_size) == part_lines[part];
	}
	return sound;
}

bool _lru_sound(struct zuq_metadata_check_context *c)
{
	struct _lru_lists lists;
	struct zuq_line_list_span *spans;
	bool sound;

	if (!_lru_lists_of(c->cache, c->entries, &lists))
		return false;
	spans = (struct zuq_line_list_span *)env_vmalloc(sizeof(*spans) * lists.count);
	if (!spans)
		return false;

	sound = zuq_line_lists_sound(lists, spans) &&
	        _lru_spans_sound(c->cache, lists, spans, c->part_lines);
	env_vfree(spans);
	return sound;
}

/* Every line on exactly the list its partition, index and state name; each
 * partition's size is what its lists hold. */
int _check_lru(struct zuq_metadata_check_context *c)
{
	zuq_cache_t cache = c->cache;
	int result;

	/* The lists of the invalid class and the free partition's dirty lists
	 * are never used, nor initialised. */
	for (zuq_part_id_t part = 0; part <= PARTITION_FREELIST; part++) {
		bool free = part == PARTITION_FREELIST;
		struct zuq_part_runtime *rt;
		uint32_t size;

		if (part == ZUQ_IO_CLASS_INVALID)
			continue;
		rt = free ? cache->free.runtime : cache->user_parts[part].part.runtime;
		size = (uint32_t)env_atomic_read(&rt->curr_size);

		for (uint32_t idx = 0; idx < ZUQ_NUM_LRU_LISTS; idx++) {
			result = _check_lru_list(c, part, idx, false, &rt->lru[idx].clean);
			if (!result && !free)
				result = _check_lru_list(c, part, idx, true, &rt->lru[idx].dirty);
			if (result)
				return result;
		}
		if (size != c->part_lines[part]) {
			zuq_cache_log(cache, log_err,
			              "ERROR: Partition %u counts %u lines, it holds %u\n", part,
			              size, c->part_lines[part]);
			return -ZUQ_ERR_INVAL;
		}
	}

	for (zuq_cache_line_t line = 0; line < c->entries; line++) {
		if (!_seen(c, line)) {
			zuq_cache_log(cache, log_err, "ERROR: Cache line %u is on no LRU list\n",
			              line);
			return -ZUQ_ERR_INVAL;
		}
	}
	return 0;
}

/* The whole check on the calling thread, each pass in line order: the
 * first fault is named. */
int _check_loaded_in_order(zuq_cache_t cache)
{
	struct zuq_metadata_check_context *c;
	int result;

	c = (struct zuq_metadata_check_context *)env_vzalloc(sizeof(*c));
	if (!c)
		return -ZUQ_ERR_NO_MEM;
	c->cache = cache;
	c->entries = zuq_metadata_collision_table_entries(cache);
	c->seen = (uint64_t *)env_vzalloc(((uint64_t)c->entries + 63) / 64 * 8);
	if (!c->seen) {
		env_vfree(c);
		return -ZUQ_ERR_NO_MEM;
	}

	result = _check_lines(c);
	if (!result) {
		uint64_t mapped = 0, chained;

		for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++)
			mapped += c->cached[id];
		if (!_chains_sound(cache, 0, cache->device->hash_table_entries, &chained) ||
		    chained != mapped)
			result = _check_hash(c);
	}
	/* Sound lists need no walk of their own; any doubt and the walk says
	 * what is wrong. */
	if (!result && !_lru_sound(c)) {
		_clear_seen(c);
		result = _check_lru(c);
	}

	env_vfree(c->seen);
	env_vfree(c);
	return result;
}

int _chains_unique_in_order(zuq_cache_t cache)
{
	zuq_cache_line_t end = zuq_metadata_collision_table_entries(cache);
	struct zuq_chain_keys keys = {};
	uint64_t chained;
	int result = 0;

	if (_chains_sound(cache, 0, cache->device->hash_table_entries, &chained))
		return 0;

	for (zuq_cache_line_t bucket = 0; !result && bucket < cache->device->hash_table_entries;
	     bucket++) {
		zuq_cache_line_t line = zuq_metadata_get_hash(cache, bucket);

		for (zuq_cache_line_t n = 0; !result && line < end && n < end; n++) {
			zuq_core_id_t core_id;
			uint64_t core_line;

			zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
			result = _chain_keys_add(&keys, line, core_id, core_line);
			line = zuq_metadata_get_collision_next(cache, line);
		}
		if (!result)
			result = _chain_keys_check(cache, &keys);
	}

	_chain_keys_release(&keys);
	return result;
}

/* ---- the same checks shared out over the I/O queues ---- */

/* Shards as many as the rebuild's: spread over the queues as it is. */
constexpr unsigned CHECK_SHARDS = ZUQ_NUM_LRU_LISTS;

struct _check_stage;

struct zuq_metadata_check_job {
	zuq_cache_t cache;
	zuq_metadata_end_t cmpl;
	void *priv;
	zuq_cache_line_t entries;
	uint32_t buckets;
	bool lines_and_lists; /* else the chains alone */
	env_atomic unsound;
	env_atomic64 chained;
	uint64_t mapped;
	struct _lru_lists lists;
	zuq_line_lists_proof<_lru_lists> *lru;
	/* The cleaning lists, when they are ALRU's. */
	struct zuq_alru_loaded_check *alru;
	uint64_t core_lines[ZUQ_CORE_MAX];
	struct _line_counts counts[CHECK_SHARDS];
	/* Of the stage that runs. */
	const struct _check_stage *stage;
	env_atomic next_shard;
	env_atomic runners;
};

uint64_t _share(uint64_t total, unsigned shard, unsigned shards)
{
	return total * shard / shards;
}

/* Any doubt and the checks run again in order, to name the first fault;
 * they also decide when the quick ones could not run. */
void _check_job_end(struct zuq_metadata_check_job *job, bool sound)
{
	zuq_metadata_end_t cmpl = job->cmpl;
	void *priv = job->priv;
	zuq_cache_t cache = job->cache;
	bool lines_and_lists = job->lines_and_lists;
	int result = 0;

	if (job->lru) {
		job->lru->~zuq_line_lists_proof<_lru_lists>();
		env_vfree(job->lru);
	}
	if (job->alru)
		cleaning_policy_alru_loaded_check_end(job->alru);
	env_vfree(job);
	if (!sound)
		result = lines_and_lists ? _check_loaded_in_order(cache)
		                         : _chains_unique_in_order(cache);
	cmpl(priv, result);
}

/* A stage of the check: its shards are taken one at a time by the
 * requests of a parallel job on the I/O queues and by one request on the
 * management queue, whose load waits for the check meanwhile; end() runs
 * once, after the last shard. */
struct _check_stage {
	void (*shard)(struct zuq_metadata_check_job *job, unsigned shard);
	void (*end)(struct zuq_metadata_check_job *job);
};

void _stage_take(struct zuq_metadata_check_job *job)
{
	int shard;

	while ((shard = env_atomic_inc_return(&job->next_shard) - 1) < (int)CHECK_SHARDS)
		job->stage->shard(job, (unsigned)shard);
}

void _stage_left(struct zuq_metadata_check_job *job)
{
	if (env_atomic_dec_and_test(&job->runners))
		job->stage->end(job);
}

int _stage_handle(zuq_parallelize_t parallelize, void *priv, unsigned shard, unsigned shards)
{
	(void)parallelize;
	(void)shard;
	(void)shards;
	_stage_take((struct zuq_metadata_check_job *)priv);
	return 0;
}

void _stage_finish(zuq_parallelize_t parallelize, void *priv, int error)
{
	auto *job = (struct zuq_metadata_check_job *)priv;

	(void)error;
	zuq_parallelize_destroy(parallelize);
	_stage_left(job);
}

int _stage_mngt_handle(struct zuq_request *req)
{
	auto *job = (struct zuq_metadata_check_job *)req->priv;

	_stage_take(job);
	zuq_req_put(req);
	_stage_left(job);
	return 0;
}

constexpr struct zuq_io_if _stage_mngt_io_if = {
        .read = _stage_mngt_handle,
        .write = _stage_mngt_handle,
        .name = NULL,
};

/* False when the stage could not start: then nothing of it ran. */
bool _stage_run(struct zuq_metadata_check_job *job, const struct _check_stage *stage)
{
	zuq_parallelize_t parallelize;
	struct zuq_request *req;

	if (zuq_parallelize_create(&parallelize, job->cache, CHECK_SHARDS, 0, _stage_handle,
	                           _stage_finish))
		return false;
	zuq_parallelize_set_priv(parallelize, job);
	job->stage = stage;
	env_atomic_set(&job->next_shard, 0);
	/* Without it the I/O queues take every shard. */
	req = zuq_req_new(job->cache->mngt_queue, NULL, 0, 0, ZUQ_READ);
	env_atomic_set(&job->runners, req ? 2 : 1);
	if (req) {
		req->info.internal = true;
		req->io_if = &_stage_mngt_io_if;
		req->priv = job;
		zuq_engine_push_req_front(req, false);
	}
	/* The stage may end on another queue before this returns: nothing of
	 * the job is read after this. */
	zuq_parallelize_run(parallelize);
	return true;
}

void _check_chains_shard(struct zuq_metadata_check_job *job, unsigned shard)
{
	uint32_t first = (uint32_t)_share(job->buckets, shard, CHECK_SHARDS);
	uint32_t last = (uint32_t)_share(job->buckets, shard + 1, CHECK_SHARDS);
	uint64_t visited = 0;

	if (!_chains_sound(job->cache, first, last, &visited))
		env_atomic_set(&job->unsound, 1);
	env_atomic64_add((long)visited, &job->chained);
	if (job->lru)
		job->lru->walk(shard, CHECK_SHARDS);
	if (job->alru)
		cleaning_policy_alru_loaded_check_walk(job->alru, shard, CHECK_SHARDS);
}

void _check_chains_end(struct zuq_metadata_check_job *job)
{
	bool sound = !env_atomic_read(&job->unsound);

	if (sound && job->lines_and_lists) {
		auto *spans = (struct zuq_line_list_span *)env_vmalloc(
		        sizeof(struct zuq_line_list_span) * _lru_lists::count);
		uint32_t part_lines[ZUQ_NUM_PARTITIONS] = {};

		for (const struct _line_counts &n : job->counts) {
			for (uint32_t part = 0; part < ZUQ_NUM_PARTITIONS; part++)
				part_lines[part] += n.part_lines[part];
		}
		sound = spans && job->lru->finish(spans) &&
		        _lru_spans_sound(job->cache, job->lists, spans, part_lines) &&
		        (uint64_t)env_atomic64_read(&job->chained) == job->mapped;
		env_vfree(spans);
		/* Unsound cleaning lists fail the load only when the cleaning
		 * policy starts, in its own words. */
		if (sound && job->alru)
			job->cache->cleaner.loaded_lists_proven =
			        cleaning_policy_alru_loaded_check_finish(job->alru);
	}
	_check_job_end(job, sound);
}

constexpr struct _check_stage _check_chains_stage = {
        .shard = _check_chains_shard,
        .end = _check_chains_end,
};

/* The chains; the LRU lists' walks with them. */
void _check_chains(struct zuq_metadata_check_job *job)
{
	if (!_stage_run(job, &_check_chains_stage))
		_check_job_end(job, false);
}

void _check_lines_shard(struct zuq_metadata_check_job *job, unsigned shard)
{
	auto first = (zuq_cache_line_t)_share(job->entries, shard, CHECK_SHARDS);
	auto last = (zuq_cache_line_t)_share(job->entries, shard + 1, CHECK_SHARDS);

	if (!_lines_sound(job->cache, job->lists.lines, job->core_lines, first, last,
	                  &job->counts[shard]))
		env_atomic_set(&job->unsound, 1);
	job->lru->mark(first, last);
	if (job->alru)
		cleaning_policy_alru_loaded_check_mark(job->alru, first, last);
}

void _check_lines_end(struct zuq_metadata_check_job *job)
{
	zuq_cache_t cache = job->cache;
	bool sound = !env_atomic_read(&job->unsound);

	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX && sound; id++) {
		struct zuq_core_meta_runtime *rt = cache->core[id].runtime_meta;
		uint32_t cached = 0, dirty = 0;

		for (const struct _line_counts &n : job->counts) {
			cached += n.cached[id];
			dirty += n.dirty[id];
		}
		job->mapped += cached;
		if (_core_in_cache(cache, id))
			sound = (uint32_t)env_atomic_read(&rt->cached_clines) == cached &&
			        (uint32_t)env_atomic_read(&rt->dirty_clines) == dirty;
	}
	if (!sound) {
		_check_job_end(job, false);
		return;
	}
	_check_chains(job);
}

constexpr struct _check_stage _check_lines_stage = {
        .shard = _check_lines_shard,
        .end = _check_lines_end,
};

struct zuq_metadata_check_job *_check_job_new(zuq_cache_t cache, zuq_metadata_end_t cmpl,
                                              void *priv, bool lines_and_lists)
{
	auto *job =
	        (struct zuq_metadata_check_job *)env_vzalloc(sizeof(struct zuq_metadata_check_job));

	if (!job)
		return NULL;
	job->cache = cache;
	job->cmpl = cmpl;
	job->priv = priv;
	job->entries = zuq_metadata_collision_table_entries(cache);
	job->buckets = cache->device->hash_table_entries;
	job->lines_and_lists = lines_and_lists;
	return job;
}

} // namespace

void zuq_metadata_check_loaded(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	struct zuq_metadata_check_job *job;
	void *room;

	cache->cleaner.loaded_lists_proven = false;
	job = _check_job_new(cache, cmpl, priv, true);
	if (!job) {
		cmpl(priv, _check_loaded_in_order(cache));
		return;
	}
	room = env_vmalloc(sizeof(*job->lru));
	if (!room || !_lru_lists_of(cache, job->entries, &job->lists)) {
		env_vfree(room);
		_check_job_end(job, false);
		return;
	}
	job->lru = new (room) zuq_line_lists_proof<_lru_lists>(job->lists);
	/* Without one the policy's start checks them on its own. */
	if (cache->cleaner.policy == zuq_cleaning_alru && !cache->conf_meta->cleaner_disabled)
		job->alru = cleaning_policy_alru_loaded_check_new(cache);
	for (zuq_core_id_t id = 0; id < ZUQ_CORE_MAX; id++) {
		if (_core_in_cache(cache, id))
			job->core_lines[id] = zuq_bytes_2_lines_round_up(
			        cache, cache->core[id].conf_meta->length);
	}

	if (!_stage_run(job, &_check_lines_stage))
		_check_job_end(job, false);
}

uint32_t zuq_metadata_drop_copies(zuq_cache_t cache,
                                  void (*drop)(zuq_cache_t cache, zuq_cache_line_t line,
                                               void *priv),
                                  void *priv)
{
	const zuq_cache_line_t end = zuq_metadata_collision_table_entries(cache);
	struct zuq_chain_keys keys = {};
	uint64_t chained;
	uint32_t dropped = 0;

	if (_chains_sound(cache, 0, cache->device->hash_table_entries, &chained))
		return 0;

	for (zuq_cache_line_t bucket = 0; bucket < cache->device->hash_table_entries; bucket++) {
		zuq_cache_line_t line = zuq_metadata_get_hash(cache, bucket);
		bool kept = true;

		for (zuq_cache_line_t n = 0; kept && line < end && n < end; n++) {
			zuq_core_id_t core_id;
			uint64_t core_line;

			zuq_metadata_get_core_info(cache, line, &core_id, &core_line);
			kept = !_chain_keys_add(&keys, line, core_id, core_line);
			line = zuq_metadata_get_collision_next(cache, line);
		}
		/* Out of memory: the check that follows refuses the chain. */
		if (!kept) {
			keys.count = 0;
			continue;
		}
		dropped += _chain_keys_drop_copies(cache, &keys, drop, priv);
	}
	_chain_keys_release(&keys);
	return dropped;
}

void zuq_metadata_check_chains_unique(zuq_cache_t cache, zuq_metadata_end_t cmpl, void *priv)
{
	struct zuq_metadata_check_job *job = _check_job_new(cache, cmpl, priv, false);

	if (!job) {
		cmpl(priv, _chains_unique_in_order(cache));
		return;
	}
	_check_chains(job);
}
