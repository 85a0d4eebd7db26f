/* Sector maps of a line: one instance of every operation per map width, and
 * the dispatch on the cache's line size. */
#include "metadata/metadata_status.h"

#include <type_traits>

#include "metadata/metadata_collision.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"

namespace
{

/* Exactly the bits start..stop; fatal checks before anything is touched. */
inline u64 _get_mask(uint8_t start, uint8_t stop)
{
	ENV_BUG_ON(start > 63);
	ENV_BUG_ON(stop > 63);
	ENV_BUG_ON(stop < start);
	// Shifts all ones right until stop - start + 1 bits are left, then moves them up to start. For
	// 8..15 the right shift is 63 - 7 = 56, leaving 0xFF, and the result is 0xFF00. The full range
	// 0..63 shifts by 0, so no shift ever reaches the width of the type, which would be undefined.
	return (~(u64)0 >> (63 - (stop - start))) << start;
}

inline u128 _get_mask_u128(uint8_t start, uint8_t stop)
{
	ENV_BUG_ON(start > 127);
	ENV_BUG_ON(stop > 127);
	ENV_BUG_ON(stop < start);
	// Same construction on 128 bits: 64..127 shifts right by 127 - 63 = 64 and then left by 64,
	// which fills the upper half.
	return (~(u128)0 >> (127 - (stop - start))) << start;
}

// Ties a map width to the record type of that width. The primary template has no definition, so an
// operation instantiated for another width does not compile.
template <typename T> struct map_of;
template <> struct map_of<u8> {
	using type = zuq_metadata_map_u8;
};
template <> struct map_of<u16> {
	using type = zuq_metadata_map_u16;
};
template <> struct map_of<u32> {
	using type = zuq_metadata_map_u32;
};
template <> struct map_of<u64> {
	using type = zuq_metadata_map_u64;
};
template <> struct map_of<u128> {
	using type = zuq_metadata_map_u128;
};

template <typename T> inline T mask_of(uint8_t start, uint8_t stop)
{
	// The 64-bit helper stops at sector 63, so the widest map needs its own. For narrower maps the
	// cast truncates: with u8, 4..11 gives 0xFF0 and becomes 0xF0.
	if constexpr (std::is_same_v<T, u128>)
		return _get_mask_u128(start, stop);
	else
		return (T)_get_mask(start, stop); /* sectors past the width drop out */
}

/* The line's record in the collision container's memory; the maps sit
 * unaligned, so they are moved with memcpy. */
template <typename T> struct line_maps {
	// Both pointers lead into the container's own memory and are valid only as long as it stands.
	// The store methods are const because they change the record and not the pointers.
	uint8_t *valid;
	uint8_t *dirty;

	T load_valid() const
	{
		T v;
		memcpy(&v, valid, sizeof(v));
		return v;
	}
	T load_dirty() const
	{
		T v;
		memcpy(&v, dirty, sizeof(v));
		return v;
	}
	void store_valid(T v) const { memcpy(valid, &v, sizeof(v)); }
	void store_dirty(T v) const { memcpy(dirty, &v, sizeof(v)); }
};

template <typename T> inline line_maps<T> _lookup(zuq_cache_t cache, zuq_cache_line_t line)
{
	using map_t = typename map_of<T>::type;
	auto *ctrl = (struct zuq_metadata_ctrl *)cache->metadata.priv;
	struct zuq_metadata_raw *raw = &ctrl->raw_desc[metadata_segment_collision];

	// The line is checked against the container before its address is formed.
	_raw_bug_on(raw, line);
	// The line number is the record index and the record type gives the stride, so T must match
	// the cache's line size; otherwise the bits of other lines would be read or written. Indexing
	// mem_pool directly also needs the collision container to keep its records contiguous in
	// memory.
	auto *rec = (uint8_t *)raw->mem_pool + (size_t)line * sizeof(map_t);
	return {rec + offsetof(map_t, valid), rec + offsetof(map_t, dirty)};
}

// Passed as a template argument, so the choice of map is fixed for each instance.
enum class map_sel { valid, dirty };

template <typename T, map_sel S> inline T _load(const line_maps<T> &m)
{
	return S == map_sel::valid ? m.load_valid() : m.load_dirty();
}

template <typename T, map_sel S> inline void _store(const line_maps<T> &m, T v)
{
	if (S == map_sel::valid)
		m.store_valid(v);
	else
		m.store_dirty(v);
}

template <typename T> inline bool _test(T x, T m, bool all)
{
	// With x = 0b0110 and m = 0b0011 the "any" test is true, as bit 1 matches, and the "all" test
	// is false, as bit 0 is missing. An empty mask gives true for "all" and false for "any".
	return all ? (x & m) == m : (x & m) != 0;
}

template <typename T, map_sel S>
bool _zuq_metadata_test(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop,
                        bool all)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);

	return _test<T>(_load<T, S>(maps), m, all);
}

template <typename T>
unsigned _zuq_metadata_test_sec(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                uint8_t stop)
{
	const T m = mask_of<T>(start, stop);
	const auto maps = _lookup<T>(cache, line);
	// The dirty map is loaded once and serves both dirty flags. Example with u8, valid 0x0F and
	// dirty 0x03: range 0..1 gives 1 | 2 | 4 = 7, range 0..3 gives 1 | 2 = 3, and range 4..5 gives
	// 2, because ZUQ_SEC_DIRTY_ANY looks at the whole line and not at the range.
	const T dirty = maps.load_dirty();
	unsigned r = 0;

	if (_test<T>(maps.load_valid(), m, true))
		r |= ZUQ_SEC_VALID_ALL;
	/* A line's sectors fill its map's width. */
	if (dirty != 0)
		r |= ZUQ_SEC_DIRTY_ANY;
	if (_test<T>(dirty, m, true))
		r |= ZUQ_SEC_DIRTY_ALL;
	return r;
}

template <typename T, map_sel S>
bool _zuq_metadata_test_out(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);

	// Looks only at the sectors outside start..stop; for a range that covers the whole line
	// nothing is left and the result is false. The cast brings the complement back to the map's
	// width, since u8 and u16 are promoted to int.
	return (_load<T, S>(maps) & (T)~m) != 0;
}

template <typename T, map_sel S>
bool _zuq_metadata_clear(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);
	// The result comes from the new map and covers the whole line: 0x0F with 0..1 cleared leaves
	// 0x0C and returns true, with 0..3 cleared it leaves 0 and returns false.
	T x = _load<T, S>(maps) & (T)~m;

	_store<T, S>(maps, x);
	return x != 0;
}

template <typename T, map_sel S>
bool _zuq_metadata_set(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);
	// Unlike the clear, this reports the old map: setting 0..3 in an empty map returns false, and
	// a second call returns true.
	T x = _load<T, S>(maps);

	_store<T, S>(maps, (T)(x | m));
	return x != 0;
}

template <typename T, map_sel S>
bool _zuq_metadata_test_and_set(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                uint8_t stop, bool all)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);
	// The old value is kept because the answer describes the state before the change. With 0x03,
	// range 0..3 and all set, the map becomes 0x0F and the result is false; the same call again
	// returns true.
	T x = _load<T, S>(maps);

	_store<T, S>(maps, (T)(x | m));
	return _test<T>(x, m, all);
}

template <typename T, map_sel S>
bool _zuq_metadata_test_and_clear(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                  uint8_t stop, bool all)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);
	T x = _load<T, S>(maps);

	// The bits are cleared whatever the test says: 0x03 with range 0..3 and all set ends as 0,
	// although the result is false.
	_store<T, S>(maps, (T)(x & (T)~m));
	return _test<T>(x, m, all);
}

template <typename T>
bool _zuq_metadata_clear_valid_if_clean(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                        uint8_t stop)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);
	// The inner term picks the range's clean sectors, and only those lose their valid bit. With
	// valid 0x0F, dirty 0x05 and range 0..3 it is 0x0A, so valid becomes 0x05 and the result is
	// true. Dirty sectors stay valid, which keeps the rule that _zuq_metadata_check tests.
	T v = maps.load_valid() & (T) ~(m & (T)~maps.load_dirty());

	maps.store_valid(v);
	return v != 0;
}

template <typename T>
void _zuq_metadata_clear_dirty_if_invalid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                          uint8_t stop)
{
	T m = mask_of<T>(start, stop);
	auto maps = _lookup<T>(cache, line);

	// Dirty bits go only where the range has no valid bit. With dirty 0x0F, valid 0x03 and range
	// 0..2 the term is 0x04 and dirty becomes 0x0B; sector 3 lies outside the range and keeps its
	// bit. Over the whole line this makes _zuq_metadata_check hold.
	maps.store_dirty((T)(maps.load_dirty() & (T) ~(m & (T)~maps.load_valid())));
}

template <typename T> bool _zuq_metadata_check(zuq_cache_t cache, zuq_cache_line_t line)
{
	auto maps = _lookup<T>(cache, line);

	// Dirty 0x06 with valid 0x02 leaves 0x04, a sector that is dirty but not valid, so the check
	// fails.
	return (maps.load_dirty() & (T)~maps.load_valid()) == 0;
}

/* Calls the instance F of the width of the cache's line size. */
#define _ZUQ_STATUS_DISPATCH(cache, call)                                                          \
	do {                                                                                       \
		switch ((cache)->metadata.line_size) {                                             \
		case zuq_cache_line_size_4: {                                                      \
			using T = u8;                                                              \
			return call;                                                               \
		}                                                                                  \
		case zuq_cache_line_size_8: {                                                      \
			using T = u16;                                                             \
			return call;                                                               \
		}                                                                                  \
		case zuq_cache_line_size_16: {                                                     \
			using T = u32;                                                             \
			return call;                                                               \
		}                                                                                  \
		case zuq_cache_line_size_32: {                                                     \
			using T = u64;                                                             \
			return call;                                                               \
		}                                                                                  \
		case zuq_cache_line_size_64: {                                                     \
			using T = u128;                                                            \
			return call;                                                               \
		}                                                                                  \
		default:                                                                           \
			ENV_BUG();                                                                 \
		}                                                                                  \
	} while (0)

} // namespace

zuq_cache_line_size_t zuq_line_size(zuq_cache_t cache)
{
	// The size is in bytes: 4096 bytes make 8 sectors of 512, which is why the smallest line uses
	// u8 maps.
	return cache->metadata.line_size;
}

bool zuq_metadata_test_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop,
                             bool all)
{
	// The macro declares T in each case and returns from this function, so the call must be
	// written in terms of T; a line size without a case is fatal. The extra parentheses keep the
	// commas of the template arguments from splitting the macro argument.
	_ZUQ_STATUS_DISPATCH(
	        cache, (_zuq_metadata_test<T, map_sel::dirty>(cache, line, start, stop, all)));
}

bool zuq_metadata_test_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop,
                             bool all)
{
	_ZUQ_STATUS_DISPATCH(
	        cache, (_zuq_metadata_test<T, map_sel::valid>(cache, line, start, stop, all)));
}

unsigned zuq_metadata_test_sec(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                               uint8_t stop)
{
	// One dispatch and one lookup answer what would otherwise take three separate tests.
	_ZUQ_STATUS_DISPATCH(cache, (_zuq_metadata_test_sec<T>(cache, line, start, stop)));
}

bool zuq_metadata_test_out_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                 uint8_t stop)
{
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_test_out<T, map_sel::dirty>(cache, line, start, stop)));
}

bool zuq_metadata_test_out_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                 uint8_t stop)
{
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_test_out<T, map_sel::valid>(cache, line, start, stop)));
}

bool zuq_metadata_clear_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	// False means that the whole line is now clean, not just the range;
	// metadata_clear_dirty_sec_changed negates it for line_is_clean.
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_clear<T, map_sel::dirty>(cache, line, start, stop)));
}

bool zuq_metadata_clear_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	// The dirty map is left alone, so dirty bits of the range have to be cleared as well or
	// zuq_metadata_check fails. metadata_init_status_bits clears dirty first for that reason of
	// order, so no sector is dirty without being valid in between.
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_clear<T, map_sel::valid>(cache, line, start, stop)));
}

bool zuq_metadata_set_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	// The valid map is neither checked nor changed; the caller sees to it that the sectors are
	// valid too.
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_set<T, map_sel::dirty>(cache, line, start, stop)));
}

bool zuq_metadata_set_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop)
{
	// False marks the line's first valid sectors, which metadata_set_valid_sec_changed turns into
	// true.
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_set<T, map_sel::valid>(cache, line, start, stop)));
}

bool zuq_metadata_test_and_set_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                     uint8_t stop, bool all)
{
	// With all false, true means that at least one sector of the range was already dirty; sectors
	// outside the range do not count, unlike in zuq_metadata_set_dirty.
	_ZUQ_STATUS_DISPATCH(cache, (_zuq_metadata_test_and_set<T, map_sel::dirty>(
	                                    cache, line, start, stop, all)));
}

bool zuq_metadata_test_and_set_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                     uint8_t stop, bool all)
{
	_ZUQ_STATUS_DISPATCH(cache, (_zuq_metadata_test_and_set<T, map_sel::valid>(
	                                    cache, line, start, stop, all)));
}

bool zuq_metadata_test_and_clear_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                       uint8_t stop, bool all)
{
	// The result speaks of the range before the clear and does not tell whether the line still has
	// dirty sectors elsewhere; zuq_metadata_clear_dirty reports that.
	_ZUQ_STATUS_DISPATCH(cache, (_zuq_metadata_test_and_clear<T, map_sel::dirty>(
	                                    cache, line, start, stop, all)));
}

bool zuq_metadata_test_and_clear_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                       uint8_t stop, bool all)
{
	// Dirty bits are not touched here either, so the pair of maps can stop satisfying
	// zuq_metadata_check.
	_ZUQ_STATUS_DISPATCH(cache, (_zuq_metadata_test_and_clear<T, map_sel::valid>(
	                                    cache, line, start, stop, all)));
}

bool zuq_metadata_clear_valid_if_clean(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                       uint8_t stop)
{
	// False means that no valid sector remains in the line, inside or outside the range.
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_clear_valid_if_clean<T>(cache, line, start, stop)));
}

void zuq_metadata_clear_dirty_if_invalid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                         uint8_t stop)
{
	_ZUQ_STATUS_DISPATCH(cache,
	                     (_zuq_metadata_clear_dirty_if_invalid<T>(cache, line, start, stop)));
}

bool zuq_metadata_check(zuq_cache_t cache, zuq_cache_line_t line)
{
	// Covers both full maps and changes nothing, so it can be called at any point where the line's
	// writers are held off.
	_ZUQ_STATUS_DISPATCH(cache, (_zuq_metadata_check<T>(cache, line)));
}
