#pragma once
// Paths of AI vehicles through a junction on the program's own lane data: the lane graph search,
// matching a vehicle's lane to the junction's lanes, chaining the curves and sampling them over
// time. Pure functions: no game memory, no state. Every doubt gives no path rather than a guess.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "native/junction_lanes.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"

namespace drovara::native::npc_path {

struct NpcLanePath {
  std::vector<LaneCurve> curves;  // owned copies, at least one
  double start_param = 0;         // the vehicle's place on the first curve, in [0, 1]
};

// (first_curve, last_curve) of a junction lane, as lane indices of its junction.
using CurveRange = std::pair<std::size_t, std::size_t>;

// The one simple path from start to target in the successor graph (both included); none when
// there is none, more than one, or the search needs 512 expansions.
std::optional<std::vector<std::size_t>> find_lane_path(std::span<const std::vector<std::size_t>> successors,
                                                       std::size_t start, std::size_t target);

// A search for the lanes matching `curve` (ends and midpoints each within 0.6 m in the ground
// plane), stepped one match at a time.
struct LaneMatchSearch {
  std::span<const LaneCurve> lanes;
  const LaneCurve* curve = nullptr;
  std::size_t next = 0;  // the next position in `lanes` to try
};
// The index of the next matching lane, or none when the slice is used up.
std::optional<std::size_t> next_matching_lane(LaneMatchSearch& search);
std::vector<std::size_t> matching_lanes(std::span<const LaneCurve> lanes, const LaneCurve& curve);

// The chain of curves the vehicle will drive: from its current lane through the junction lanes
// of `refs` (current lane first) while they join.
std::optional<NpcLanePath> predict_npc_path(const JunctionLanes& junction, std::span<const CurveRange> refs,
                                            const LaneCurve& current, double x, double z);

// Up to 33 points 0.25 s apart at `speed` m/s along the curves from start_param.
std::vector<PredictedPoint> sample_npc_path(std::span<const LaneCurve> curves, double start_param, double speed);

}  // namespace drovara::native::npc_path
