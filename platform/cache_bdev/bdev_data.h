/* Host data buffers: whole 4096-byte pages on the heap with a current byte
 * position, behind the engine's data operations. */
#ifndef CACHE_BDEV_DATA_H
#define CACHE_BDEV_DATA_H

#include <cstdint>

#include "zuq/zuq_ctx.h"

namespace cache_bdev
{

constexpr uint32_t data_page_size = 4096;

/* The ten data operations over these buffers. */
const zuq_data_ops &data_ops();

/* Buffers the engine or a test allocated and has not freed yet. */
long data_live_count();

/* Buffers allocated since the process started, freed or not. */
long data_alloc_count();

/* The buffer's bytes, size and position; for volume types and tests. */
uint8_t *data_bytes(ctx_data_t *data);
uint64_t data_size(ctx_data_t *data);
uint64_t data_position(ctx_data_t *data);
bool data_is_locked(ctx_data_t *data);

/* RAII buffer for tests and benchmarks. */
class data_buffer
{
      public:
	explicit data_buffer(uint64_t bytes);
	~data_buffer();
	data_buffer(const data_buffer &) = delete;
	data_buffer &operator=(const data_buffer &) = delete;

	ctx_data_t *get() const { return data_; }
	uint8_t *bytes() const { return data_bytes(data_); }
	uint64_t size() const { return data_size(data_); }

      private:
	ctx_data_t *data_;
};

} // namespace cache_bdev

#endif /* CACHE_BDEV_DATA_H */
