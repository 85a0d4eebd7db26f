/* The valid and dirty sector maps of a cache line, the line geometry and the
 * shorthands over whole lines. Sector ranges are start..stop inclusive. No
 * operation locks: callers serialise the writers of a line. */
#ifndef ZUQ_METADATA_STATUS_H
#define ZUQ_METADATA_STATUS_H

#include "zuq/zuq_def.h"
#include "zuq/zuq_types.h"

/* Bytes of one line's two sector maps. */
static inline size_t zuq_metadata_status_sizeof(zuq_cache_line_size_t line_size)
{
	return (line_size >> 12) << 1;
}

/* Line geometry, from the cache's metadata handle. */
zuq_cache_line_size_t zuq_line_size(zuq_cache_t cache);

static inline uint64_t zuq_line_sectors(zuq_cache_t cache)
{
	return zuq_line_size(cache) >> 9;
}

static inline uint64_t zuq_line_end_sector(zuq_cache_t cache)
{
	return zuq_line_sectors(cache) - 1;
}

bool zuq_metadata_test_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop,
                             bool all);
bool zuq_metadata_test_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop,
                             bool all);
/* What a lookup asks of a mapped line, from one read of its maps. */
enum {
	ZUQ_SEC_VALID_ALL = 1, /* every sector start..stop valid */
	ZUQ_SEC_DIRTY_ANY = 2, /* some sector of the line dirty */
	ZUQ_SEC_DIRTY_ALL = 4, /* every sector start..stop dirty */
};
unsigned zuq_metadata_test_sec(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                               uint8_t stop);
bool zuq_metadata_test_out_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                 uint8_t stop);
bool zuq_metadata_test_out_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                 uint8_t stop);
/* Whether any bit remains. */
bool zuq_metadata_clear_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                              uint8_t stop);
bool zuq_metadata_clear_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                              uint8_t stop);
/* Whether any bit of the line's map was set before. */
bool zuq_metadata_set_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop);
bool zuq_metadata_set_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start, uint8_t stop);
/* The test, taken before the change. */
bool zuq_metadata_test_and_set_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                     uint8_t stop, bool all);
bool zuq_metadata_test_and_set_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                     uint8_t stop, bool all);
bool zuq_metadata_test_and_clear_dirty(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                       uint8_t stop, bool all);
bool zuq_metadata_test_and_clear_valid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                       uint8_t stop, bool all);
/* Clears the valid bits of the range's clean sectors; whether any valid bit
 * remains. */
bool zuq_metadata_clear_valid_if_clean(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                       uint8_t stop);
/* Clears the dirty bits of the range's invalid sectors. */
void zuq_metadata_clear_dirty_if_invalid(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                         uint8_t stop);
/* No sector of the line is dirty without being valid. */
bool zuq_metadata_check(zuq_cache_t cache, zuq_cache_line_t line);

/* ---- shorthands over whole lines and single sectors ---- */

static inline uint8_t _zuq_line_end(zuq_cache_t cache)
{
	return (uint8_t)zuq_line_end_sector(cache);
}

static inline bool metadata_test_dirty(zuq_cache_t cache, zuq_cache_line_t line)
{
	return zuq_metadata_test_dirty(cache, line, 0, _zuq_line_end(cache), false);
}

static inline bool metadata_test_dirty_sec(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                           uint8_t stop)
{
	return zuq_metadata_test_dirty(cache, line, start, stop, false);
}

static inline bool metadata_test_dirty_all_sec(zuq_cache_t cache, zuq_cache_line_t line,
                                               uint8_t start, uint8_t stop)
{
	return zuq_metadata_test_dirty(cache, line, start, stop, true);
}

static inline bool metadata_test_dirty_one(zuq_cache_t cache, zuq_cache_line_t line, uint8_t pos)
{
	return zuq_metadata_test_dirty(cache, line, pos, pos, false);
}

static inline bool metadata_test_valid_any(zuq_cache_t cache, zuq_cache_line_t line)
{
	return zuq_metadata_test_valid(cache, line, 0, _zuq_line_end(cache), false);
}

static inline bool metadata_test_valid(zuq_cache_t cache, zuq_cache_line_t line)
{
	return zuq_metadata_test_valid(cache, line, 0, _zuq_line_end(cache), true);
}

static inline bool metadata_test_valid_sec(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                           uint8_t stop)
{
	return zuq_metadata_test_valid(cache, line, start, stop, true);
}

static inline bool metadata_test_valid_one(zuq_cache_t cache, zuq_cache_line_t line, uint8_t pos)
{
	return zuq_metadata_test_valid(cache, line, pos, pos, true);
}

static inline void metadata_set_valid_sec_one(zuq_cache_t cache, zuq_cache_line_t line, uint8_t pos)
{
	zuq_metadata_set_valid(cache, line, pos, pos);
}

static inline void metadata_set_dirty_sec_one(zuq_cache_t cache, zuq_cache_line_t line, uint8_t pos)
{
	zuq_metadata_set_dirty(cache, line, pos, pos);
}

static inline void metadata_clear_dirty_sec_one(zuq_cache_t cache, zuq_cache_line_t line,
                                                uint8_t pos)
{
	zuq_metadata_clear_dirty(cache, line, pos, pos);
}

static inline void metadata_clear_valid_sec(zuq_cache_t cache, zuq_cache_line_t line, uint8_t start,
                                            uint8_t stop)
{
	zuq_metadata_clear_valid(cache, line, start, stop);
}

static inline void metadata_clear_dirty(zuq_cache_t cache, zuq_cache_line_t line)
{
	zuq_metadata_clear_dirty(cache, line, 0, _zuq_line_end(cache));
}

static inline void metadata_init_status_bits(zuq_cache_t cache, zuq_cache_line_t line)
{
	zuq_metadata_clear_dirty(cache, line, 0, _zuq_line_end(cache));
	zuq_metadata_clear_valid(cache, line, 0, _zuq_line_end(cache));
}

static inline bool metadata_clear_valid_if_clean(zuq_cache_t cache, zuq_cache_line_t line)
{
	return zuq_metadata_clear_valid_if_clean(cache, line, 0, _zuq_line_end(cache));
}

/* True when the line had no valid sector before. */
static inline bool metadata_set_valid_sec_changed(zuq_cache_t cache, zuq_cache_line_t line,
                                                  uint8_t start, uint8_t stop)
{
	return !zuq_metadata_set_valid(cache, line, start, stop);
}

/* True when the line had a valid sector before and has none now. */
static inline bool metadata_clear_valid_sec_changed(zuq_cache_t cache, zuq_cache_line_t line,
                                                    uint8_t start, uint8_t stop, bool *is_valid)
{
	bool was_any_valid = metadata_test_valid_any(cache, line);

	*is_valid = zuq_metadata_clear_valid(cache, line, start, stop);
	return was_any_valid && !*is_valid;
}

/* True unless every sector of the range was already dirty. */
static inline bool metadata_set_dirty_sec_changed(zuq_cache_t cache, zuq_cache_line_t line,
                                                  uint8_t start, uint8_t stop, bool *line_was_dirty)
{
	bool sec_was_dirty = zuq_metadata_test_dirty(cache, line, start, stop, true);

	*line_was_dirty = zuq_metadata_set_dirty(cache, line, start, stop);
	return !sec_was_dirty;
}

/* True when any sector of the range was dirty. */
static inline bool metadata_clear_dirty_sec_changed(zuq_cache_t cache, zuq_cache_line_t line,
                                                    uint8_t start, uint8_t stop,
                                                    bool *line_is_clean)
{
	bool sec_was_dirty = zuq_metadata_test_dirty(cache, line, start, stop, false);

	*line_is_clean = !zuq_metadata_clear_dirty(cache, line, start, stop);
	return sec_was_dirty;
}

#endif /* ZUQ_METADATA_STATUS_H */
