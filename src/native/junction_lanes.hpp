#pragma once
// The lanes of one junction with the lanes that may follow each, and the source that reads them
// from the game. The traffic readers take the source as an interface, so they run against the
// map reader as well as against lanes a test hands them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/lane_record.hpp"
#include "native/native_read.hpp"

namespace drovara::native {

struct JunctionLanes {
  std::vector<LaneCurve> lanes;  // one per navigation curve, in the game's order
  // successors[i]: the indices of the lanes that may follow lane i. Same length as lanes when
  // the data is sound; users test every index before use.
  std::vector<std::vector<std::size_t>> successors;
};

class JunctionLaneSource {
 public:
  virtual ~JunctionLaneSource() = default;
  // The lanes of the junction item at `item`, read anew (no cache).
  virtual NativeResult<JunctionLanes> read_junction_lanes(const NativeRead& reader, std::uint64_t item) const = 0;
};

}  // namespace drovara::native
