#pragma once
// A vehicle as the game chains it: the lead unit and up to nine trailers, each a record linked
// to the next. Reading the chain and measuring how far it reaches.

#include <cstdint>
#include <span>
#include <vector>

#include "native/native_read.hpp"

namespace drovara::native::awareness {

struct UnitChain {
  std::vector<Bytes> units;  // lead first: the bytes passed in, then 112 bytes per trailer
  bool complete = false;     // the chain ended on its own (a 0 link), not on a check or the limit
};

// Follows the trailer links (+104) from the lead record. A trailer is taken when (with the class
// check) its class word is `class_word`, its back-link (+96) names the unit in front and it lies
// within 120 m of the lead; at most 10 units. A lead record shorter than 112 bytes is
// SliceOutOfBounds; a failed trailer read is returned as is.
MemoryResult<UnitChain> read_trailer_chain(const NativeRead& reader, std::uint64_t lead_address,
                                           std::span<const std::uint8_t> lead_record, bool class_check,
                                           std::uint64_t class_word);

// The farthest reach of any unit from the lead's position: its distance plus its half-length
// (40 m for an unusable box). At least 65 m, or 0 when exact.
MemoryResult<double> measure_trailer_chain(std::span<const Bytes> units, bool exact);

}  // namespace drovara::native::awareness
