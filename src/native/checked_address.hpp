#pragma once
// Address arithmetic on values read from the game: a sum or an index that would wrap past 2^64
// is an error before any read, never an address somewhere else.

#include <cstdint>

#include "native/memory_error.hpp"

namespace drovara::native {

// a + b.
inline MemoryResult<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return memory_failure(ArithmeticOverflow{});
  return sum;
}

// a * b.
inline MemoryResult<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return memory_failure(ArithmeticOverflow{});
  return product;
}

// The address of element `index` of `stride` bytes each from `base`: base + index * stride.
inline MemoryResult<std::uint64_t> checked_element(std::uint64_t base, std::uint64_t index, std::uint64_t stride) {
  const auto offset = checked_mul(index, stride);
  if (!offset) return offset;
  return checked_add(base, *offset);
}

// The game leaves small values in list slots and item links that hold nothing: an address of 65536 or
// below is absent and is never read.
inline constexpr std::uint64_t kAbsentAddressLimit = 0x10000;
inline constexpr bool is_absent_address(std::uint64_t address) { return address <= kAbsentAddressLimit; }

}  // namespace drovara::native
