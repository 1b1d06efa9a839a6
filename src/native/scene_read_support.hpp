#pragma once
// Small pieces every scene reader shares: memory errors as their text, checked field addresses
// and class tests. Values read from the game form addresses only through these.

#include <cstdint>
#include <string>
#include <utility>

#include "native/checked_address.hpp"
#include "native/native_read.hpp"
#include "native/recorded_read.hpp"
#include "util/result.hpp"

namespace drovara::native::scene::detail {

// The shape record every scene reader reads: its size, the storage byte, the external block
// pointer (the u64 at +64), the flag byte and the geometry type.
inline constexpr std::uint64_t kShapeRecordBytes = 256;
inline constexpr std::uint64_t kShapeStorage = 56;
inline constexpr std::uint64_t kShapeExternal = 64;
inline constexpr std::uint64_t kShapeFlagByte = 144;
inline constexpr std::uint64_t kShapeGeometry = 152;

template <class T>
util::Result<T> memory_text(MemoryResult<T> r) {
  if (!r) return util::fail(describe_memory_error(r.error()));
  return std::move(*r);
}

template <class T>
util::Unexpected<util::Error> pass_failure(util::Result<T>&& r) {
  return util::unexpected(std::move(r).error());
}

// base + offset, an overflow being the arithmetic error's text.
inline util::Result<std::uint64_t> field_address(std::uint64_t base, std::uint64_t offset) {
  return memory_text(checked_add(base, offset));
}

// A recorded u64 at base + offset.
inline util::Result<std::uint64_t> recorded_u64_at(const NativeRead& reader, std::uint64_t base, std::uint64_t offset,
                                                   DependencyList* recorder) {
  auto at = field_address(base, offset);
  if (!at) return at;
  return read_u64_recorded(reader, *at, recorder);
}

// A raw u64 at base + offset.
inline util::Result<std::uint64_t> raw_u64_at(const NativeRead& reader, std::uint64_t base, std::uint64_t offset) {
  return memory_text(read_u64_at(reader, base, offset));
}

// The class word an object starts with, as an offset from module base (none below it).
inline std::uint64_t class_offset(std::uint64_t class_word, std::uint64_t module_base) {
  return class_word >= module_base ? class_word - module_base : ~std::uint64_t{0};
}

}  // namespace drovara::native::scene::detail
