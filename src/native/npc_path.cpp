/*
 * Predicts the lane curves a vehicle will follow through a junction and samples points along them
 * at a fixed time step. predict_npc_path ties the vehicle's current curve to exactly one junction
 * lane, then chains the unique lane paths of the given ranges from that lane on. Its curves and
 * start parameter are what sample_npc_path takes, together with a speed. Doubt about the first
 * range gives no path at all, while doubt about a later one only shortens the chain.
 */
#include "native/npc_path.hpp"

#include <algorithm>
#include <cmath>

#include "native/lane_geometry.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::npc_path {

namespace {

// Counts paths taken off the stack, not lanes, so a lane reached by several routes counts several
// times.
constexpr std::size_t kMaxSearchExpansions = 512;
constexpr double kLaneMatchDistance = 0.6;  // m, at both ends and the midpoint
constexpr double kStartDistance = 1.0;  // m from the vehicle to its place on the first curve
constexpr double kSampleStepS = 0.25;
// With the point at step 0 this gives at most 33 points, the last at 32 * 0.25 = 8.0.
constexpr int kMaxSampleSteps = 32;

// The midpoint tells apart lanes that share both ends but bend differently. The negated
// comparisons also refuse a NaN distance.
bool lane_matches(const LaneCurve& lane, const LaneCurve& curve) {
  if (!(util::planar_distance(lane.geometry.start, curve.geometry.start) < kLaneMatchDistance)) return false;
  if (!(util::planar_distance(lane.geometry.end, curve.geometry.end) < kLaneMatchDistance)) return false;
  const auto a = shm::lane_curve_point(lane.geometry, 0.5, 0.0);
  const auto b = shm::lane_curve_point(curve.geometry, 0.5, 0.0);
  return a && b && std::hypot(a->x - b->x, a->z - b->z) < kLaneMatchDistance;
}

bool holds(const std::vector<std::size_t>& path, std::size_t index) {
  return std::find(path.begin(), path.end(), index) != path.end();
}

}  // namespace

// Depth-first search whose stack holds whole paths. It goes on after the first hit, since only an
// emptied stack proves the path unique: with 0 -> {1, 2}, 1 -> {3} and 2 -> {3}, going from 0 to 3
// gives none. When start equals target the path is that one lane.
std::optional<std::vector<std::size_t>> find_lane_path(std::span<const std::vector<std::size_t>> successors,
                                                       std::size_t start, std::size_t target) {
  std::vector<std::vector<std::size_t>> stack{{start}};
  std::optional<std::vector<std::size_t>> found;
  std::size_t expansions = 0;
  for (;;) {
    // The limit comes first: a search this large is not trusted even when it found a path.
    if (expansions >= kMaxSearchExpansions) return std::nullopt;
    if (stack.empty()) return found;
    std::vector<std::size_t> path = std::move(stack.back());
    stack.pop_back();
    ++expansions;
    const std::size_t last = path.back();
    if (last == target) {
      if (found) return std::nullopt;  // two ways: ambiguous
      found = std::move(path);
      continue;
    }
    if (last >= successors.size()) continue;
    for (const std::size_t e : successors[last]) {
      // Skipping lanes already on this path keeps a loop in the graph from growing it forever.
      if (e >= successors.size() || holds(path, e)) continue;
      std::vector<std::size_t> longer = path;
      longer.push_back(e);
      stack.push_back(std::move(longer));
    }
  }
}

std::optional<std::size_t> next_matching_lane(LaneMatchSearch& search) {
  if (!search.curve) return std::nullopt;
  while (search.next < search.lanes.size()) {
    // Moves past the lane before testing it, so the next call resumes after a match.
    const std::size_t i = search.next++;
    if (lane_matches(search.lanes[i], *search.curve)) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> matching_lanes(std::span<const LaneCurve> lanes, const LaneCurve& curve) {
  std::vector<std::size_t> out;
  LaneMatchSearch search{lanes, &curve, 0};
  while (const auto i = next_matching_lane(search)) out.push_back(*i);
  return out;
}

std::optional<NpcLanePath> predict_npc_path(const JunctionLanes& junction, std::span<const CurveRange> refs,
                                            const LaneCurve& current, double x, double z) {
  const std::size_t n = junction.lanes.size();
  if (junction.successors.size() != n || refs.empty()) return std::nullopt;
  const auto matches = matching_lanes(junction.lanes, current);
  if (matches.size() != 1) return std::nullopt;
  const std::size_t v = matches.front();
  // Every range is checked up front because the indices are later used on lanes and successors
  // unchecked.
  for (const auto& [a, b] : refs) {
    if (a >= n || b >= n) return std::nullopt;
  }
  const auto first = find_lane_path(junction.successors, refs.front().first, refs.front().second);
  if (!first) return std::nullopt;
  const auto at = std::find(first->begin(), first->end(), v);
  if (at == first->end()) return std::nullopt;
  // Drops the lanes before the vehicle's own: a path {2, 5, 7} with v = 5 leaves {5, 7}.
  std::vector<std::size_t> chain(at, first->end());
  for (std::size_t r = 1; r < refs.size(); ++r) {
    const auto [a, b] = refs[r];
    const auto& next = junction.successors[chain.back()];
    // A later range joins only if it starts at a direct successor of the chain's last lane and
    // repeats no lane; otherwise the chain so far stands.
    if (std::find(next.begin(), next.end(), a) == next.end() || holds(chain, a)) break;
    const auto more = find_lane_path(junction.successors, a, b);
    if (!more || std::any_of(more->begin(), more->end(), [&](std::size_t i) { return holds(chain, i); })) break;
    chain.insert(chain.end(), more->begin(), more->end());
  }

  NpcLanePath path;
  path.curves.reserve(chain.size());
  for (const std::size_t i : chain) path.curves.push_back(junction.lanes[i]);
  if (!itinerary::check_chain_connected(path.curves)) return std::nullopt;
  const auto t = shm::lane_curve_nearest_param(path.curves.front().geometry, x, z);
  if (!t) return std::nullopt;
  const auto p = shm::lane_curve_point(path.curves.front().geometry, *t, 0.0);
  if (!p || !(std::hypot(p->x - x, p->z - z) <= kStartDistance)) return std::nullopt;
  path.start_param = *t;
  return path;
}

std::vector<PredictedPoint> sample_npc_path(std::span<const LaneCurve> curves, double start_param, double speed) {
  std::vector<PredictedPoint> points;
  if (curves.empty()) return points;
  std::size_t c = 0;
  double t = start_param;
  // Reads c and t by reference, so both must be up to date before each call.
  const auto point_at = [&](int j) {
    const auto p = shm::lane_curve_point(curves[c].geometry, t, 0.0);
    if (!p) return false;
    points.push_back({p->x, p->z, p->tx, p->tz, j * kSampleStepS});
    return true;
  };
  if (!point_at(0)) return points;
  const double step = speed * kSampleStepS;
  for (int j = 1; j <= kMaxSampleSteps; ++j) {
    auto advanced = itinerary::advance_along_curve(curves[c], t, step);
    if (!advanced) return points;
    // One step may cross several short curves: with a step of 2.5 and 1.0 left on this curve, 1.5
    // carries over to the start of the next. Running out of curves ends the samples without a
    // point at the end.
    while (advanced->leftover > 1e-5) {
      if (++c >= curves.size()) return points;
      advanced = itinerary::advance_along_curve(curves[c], 0.0, advanced->leftover);
      if (!advanced) return points;
    }
    t = advanced->t;
    if (!point_at(j)) return points;
  }
  return points;
}

}  // namespace drovara::native::npc_path
