/* The partition of a line, in 8 bits of its list-info record. */
#include "metadata/metadata_partition.h"

#include <type_traits>

#include "metadata/metadata.h"
#include "metadata/metadata_internal.h"
#include "zuq_cache_priv.h"

namespace
{

inline struct zuq_metadata_raw *_list_info(zuq_cache_t cache)
{
	return _zuq_metadata_raw(cache, metadata_segment_list_info);
}

/* The cleaner reads a line's partition under the line's read lock while a
 * hit holding the same read lock may move the line: the id is the record's
 * last byte, read and written whole. */
static_assert(sizeof(struct zuq_metadata_list_info) == 9);

template <typename T> inline auto *_partition_byte(T *info)
{
	using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
	return reinterpret_cast<byte *>(info) + 8;
}

} // namespace

zuq_part_id_t zuq_metadata_get_partition_id(zuq_cache_t cache, zuq_cache_line_t line)
{
	auto *info = (const struct zuq_metadata_list_info *)zuq_metadata_raw_rd_access(
	        cache, _list_info(cache), line);

	ENV_BUG_ON(!info);
	return __atomic_load_n(_partition_byte(info), __ATOMIC_RELAXED);
}

void zuq_metadata_set_partition_id(zuq_cache_t cache, zuq_cache_line_t line, zuq_part_id_t part_id)
{
	auto *info = (struct zuq_metadata_list_info *)zuq_metadata_raw_wr_access(
	        cache, _list_info(cache), line);

	if (!info) {
		zuq_metadata_error(cache);
		return;
	}
	__atomic_store_n(_partition_byte(info), (uint8_t)part_id, __ATOMIC_RELAXED);
}
