#pragma once
// NativeRead: the one door to the game's memory. Every reader of game memory works against this
// interface, so it runs as well against a captured image as against the running game. An
// implementation supplies two things, a raw copy and the main module's base; every read
// operation is written once here over the raw copy. All values are little-endian.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "native/memory_error.hpp"
#include "platform/process_memory.hpp"

namespace drovara::native {

using Bytes = std::vector<std::uint8_t>;

// One record of a multi-record read: `len` bytes at `address`.
struct ByteRange {
  std::uint64_t address = 0;
  std::uint64_t len = 0;
};

// One array of a multi-array read: read_array(address, element_size, max_count).
struct ArrayRange {
  std::uint64_t address = 0;
  std::uint64_t element_size = 0;
  std::uint64_t max_count = 0;
};

class NativeRead {
 public:
  virtual ~NativeRead() = default;

  // Copies into.size() bytes from `address` (never 0, never wrapping). Implementations do no
  // checks of their own beyond what the memory gives.
  virtual platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const = 0;
  // The base address of the game's main module, looked up anew on every call.
  virtual MemoryResult<std::uint64_t> module_base() const = 0;
  // Copies several ranges (each as read_raw would, out[i] its answer); an implementation that can
  // copy them in one go does. This one copies them one by one.
  virtual void read_raw_ranges(std::span<const platform::MemoryRange> ranges,
                               std::span<platform::MemoryCopy> out) const;

  // Exactly `len` bytes. Length 0 is an empty buffer for any address; address 0 fails without a
  // read; a range that would wrap past 2^64 is ArithmeticOverflow before any read.
  MemoryResult<Bytes> read_bytes(std::uint64_t address, std::uint64_t len) const;
  // read_bytes of each range, in order, answer for answer, with the copies made together: records
  // a reader needs at once cost one copy of the process's memory, not one each.
  std::vector<MemoryResult<Bytes>> read_records(std::span<const ByteRange> ranges) const;

  MemoryResult<std::uint8_t> read_u8(std::uint64_t address) const;
  MemoryResult<std::uint16_t> read_u16(std::uint64_t address) const;
  MemoryResult<std::int16_t> read_i16(std::uint64_t address) const;
  MemoryResult<std::uint32_t> read_u32(std::uint64_t address) const;
  MemoryResult<std::uint64_t> read_u64(std::uint64_t address) const;
  MemoryResult<std::int32_t> read_i32(std::uint64_t address) const;
  MemoryResult<std::int64_t> read_i64(std::uint64_t address) const;
  MemoryResult<float> read_f32(std::uint64_t address) const;
  MemoryResult<double> read_f64(std::uint64_t address) const;
  // The stored address, 0 included.
  MemoryResult<std::uint64_t> read_address(std::uint64_t address) const;
  // None when the stored address is 0.
  MemoryResult<std::optional<std::uint64_t>> read_pointer(std::uint64_t address) const;

  // The elements of the game array object at `address` (data pointer at +8, count at +16,
  // capacity at +24): count * element_size bytes. A count above the capacity or above
  // `max_count` is InvalidArray; count 0 is an empty buffer without a look at the data pointer.
  MemoryResult<Bytes> read_array(std::uint64_t address, std::uint64_t element_size, std::uint64_t max_count) const;
  // read_array of each, answer for answer, with the headers copied together and then the data.
  std::vector<MemoryResult<Bytes>> read_arrays(std::span<const ArrayRange> arrays) const;
};

// Little-endian fields of a buffer read from the game; a field past the buffer's end is
// SliceOutOfBounds {where it starts, its width, the buffer's length}.
MemoryResult<std::uint8_t> field_u8(std::span<const std::uint8_t> bytes, std::uint64_t offset);
MemoryResult<std::uint16_t> field_u16(std::span<const std::uint8_t> bytes, std::uint64_t offset);
MemoryResult<std::uint32_t> field_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset);
MemoryResult<std::uint64_t> field_u64(std::span<const std::uint8_t> bytes, std::uint64_t offset);
MemoryResult<float> field_f32(std::span<const std::uint8_t> bytes, std::uint64_t offset);
MemoryResult<double> field_f64(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// The address stored at base + offset; the sum is checked, so an overflow is an error, not a wrap.
MemoryResult<std::uint64_t> read_u64_at(const NativeRead& reader, std::uint64_t base, std::uint64_t offset);

// `len` bytes at base + offset of a game record.
struct FieldRange {
  std::uint64_t base = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// The answers of fields read together: all their bytes in one buffer, and for each field the
// error read_bytes(base + offset, len) gives it alone (a sum that wraps: checked_add's error).
class FieldReads {
 public:
  std::size_t size() const { return fields_.size(); }
  // Field i's bytes (valid while this lives), or its error.
  MemoryResult<std::span<const std::uint8_t>> bytes(std::size_t i) const;
  // The value at the start of field i, as the typed read (read_u8, read_u32, read_address, ...)
  // of its address gives it.
  template <class T>
  MemoryResult<T> value(std::size_t i) const {
    const auto b = bytes(i);
    if (!b) return memory_failure(b.error());
    if (b->size() < sizeof(T)) return memory_failure(SliceOutOfBounds{0, sizeof(T), b->size()});
    T v;
    std::memcpy(&v, b->data(), sizeof(T));
    return v;
  }

 private:
  friend FieldReads read_fields(const NativeRead& reader, std::span<const FieldRange> fields);
  struct Field {
    std::size_t at = 0;  // in buffer_
    std::size_t len = 0;
    std::optional<MemoryError> error;
  };
  Bytes buffer_;
  std::vector<Field> fields_;
};
// The fields copied together, in one copy of the game's memory, as read_records copies: a reader
// that needs several fields at once pays one copy, not one each.
FieldReads read_fields(const NativeRead& reader, std::span<const FieldRange> fields);

// The value at the start of one answer of read_records, or that answer's error:
// what the field's own typed read (read_u8, read_u32, read_address, ...) gives.
template <class T>
MemoryResult<T> record_value(const MemoryResult<Bytes>& record) {
  if (!record) return memory_failure(record.error());
  if (record->size() < sizeof(T)) return memory_failure(SliceOutOfBounds{0, sizeof(T), record->size()});
  T value;
  std::memcpy(&value, record->data(), sizeof(T));
  return value;
}

}  // namespace drovara::native
