/*
 * Finds a chain of lanes through one junction by a search inside a search. route_through_junction
 * reads the lanes and the travel direction of the next step; find_junction_path then picks entry
 * lanes near the incoming lane's end and starts a breadth-first search from each one that fits.
 * Exits that lie near the target and head the right way go to a test the caller supplies, here
 * whether the lane carries on onto the next item. The junction mode sets the limits throughout. A
 * read or curve failure ends the call, while a lane that does not fit is just skipped.
 */
#include "native/junction_paths.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "native/checked_address.hpp"
#include "native/junction_reader.hpp"

namespace drovara::native::itinerary {

namespace {

// One search expands at most this many lanes, whatever the graph.
constexpr std::size_t kJunctionSearchLimit = 512;

// Of exits at nearly the best distance, those ending beside the best one.
constexpr double kAlignedDistanceSlack = 0.01;  // m
constexpr double kAlignedHeading = 0.999;
constexpr double kAlignedAlong = 0.1;           // m
constexpr double kAlignedReach = 5.0;           // m

// One row per mode value, columns in the field order of JunctionTolerances. Each row is looser
// than the one above: the distances grow and the least dot products fall.
constexpr JunctionTolerances kJunctionModeTable[3] = {
    {3.0, 6.0, 0.85, 22, 0.65, 0.65, 0.97},
    {5.5, 11.0, 0.75, 36, 0.45, 1.35, 0.92},
    {8.5, 16.5, 0.6, 55, 0.25, 2.5, 0.84},
};

NativeResult<shm::CurveSample> junction_lane_sample(const LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  return *p;
}

double junction_dot(double ax, double az, double bx, double bz) { return ax * bx + az * bz; }

bool junction_path_less(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The lanes that some lane of the junction leads into: they are no entry lanes.
std::vector<bool> junction_followed_lanes(const JunctionLanes& junction) {
  std::vector<bool> followed(junction.lanes.size(), false);
  for (const auto& next : junction.successors)
    for (const std::size_t k : next)
      if (k < followed.size()) followed[k] = true;
  return followed;
}

// Never null: a lane without a list gets a shared empty one, so the result can be dereferenced at
// once.
const std::vector<std::size_t>* junction_successors(const JunctionLanes& junction, std::size_t lane) {
  static const std::vector<std::size_t> kNone;
  return lane < junction.successors.size() ? &junction.successors[lane] : &kNone;
}

struct AcceptedJunctionExit {
  double distance = 0;
  std::vector<std::size_t> path;
  shm::CurveSample end;
};

}  // namespace

const JunctionTolerances& junction_tolerances(JunctionMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  // A mode value outside the table takes the last, loosest row.
  return kJunctionModeTable[index < 3 ? index : 2];
}

NativeResult<std::vector<std::size_t>> find_exit_path_from_lane(const JunctionLanes& junction, std::size_t entry,
                                                               shm::Vec2 target, shm::Vec2 direction,
                                                               std::uint32_t access_mask, JunctionMode mode,
                                                               const JunctionExitTest& exit_test) {
  using Path = std::vector<std::size_t>;
  const JunctionTolerances& limits = junction_tolerances(mode);
  const std::size_t n = junction.lanes.size();
  if (entry >= n) return Path{};

  struct QueueEntry {
    std::size_t lane;
    Path path;
  };
  std::vector<QueueEntry> queue{{entry, {}}};
  std::vector<bool> visited(n, false);
  std::size_t visited_count = 0;
  std::vector<AcceptedJunctionExit> accepted;

  // Breadth first, so a lane is first reached by a path of fewest lanes. The queue grows while it
  // is walked by index, and push_back may move its entries, so lane and path are copied out before
  // pushing.
  for (std::size_t at = 0; at < queue.size() && visited_count < kJunctionSearchLimit; ++at) {
    const std::size_t j = queue[at].lane;
    if (visited[j]) continue;
    const LaneCurve& lane = junction.lanes[j];
    if (!lane_passes_access(lane, access_mask)) continue;
    visited[j] = true;
    ++visited_count;
    Path here = queue[at].path;
    here.push_back(j);
    const Path& next = *junction_successors(junction, j);
    if (!next.empty()) {
      for (const std::size_t k : next)
        if (k < n && !visited[k]) queue.push_back({k, here});
      continue;
    }
    const auto end = junction_lane_sample(lane, 1.0);
    if (!end) return native_failure(end.error());
    const double distance = std::hypot(end->x - target.x, end->z - target.z);
    if (!(distance <= limits.exit_distance)) continue;
    if (!(junction_dot(end->tx, end->tz, direction.x, direction.z) > limits.exit_heading)) continue;
    // The exit test comes last because it may read game memory; it runs just for exits that pass
    // the distance and heading limits.
    const auto leads_on = exit_test(j, lane);
    if (!leads_on) return native_failure(leads_on.error());
    if (*leads_on) accepted.push_back({distance, std::move(here), *end});
  }
  // No accepted exit gives an empty path, not an error, so the caller can try another entry lane.
  if (accepted.empty()) return Path{};

  std::size_t best = 0;
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    // Equal distances fall back to the smaller index sequence, so the result does not depend on
    // the order of acceptance.
    const auto order = std::strong_order(accepted[i].distance, accepted[best].distance);
    if (order < 0 || (order == 0 && junction_path_less(accepted[i].path, accepted[best].path))) best = i;
  }

  const auto start = junction_lane_sample(junction.lanes[entry], 0.0);
  if (!start) return native_failure(start.error());
  const shm::CurveSample& xb = accepted[best].end;
  std::size_t chosen = best;
  double chosen_lateral = 0;
  bool have = false;
  // Among exits ending side by side, the one least off the entry lane's line wins. Take an entry
  // at (0, 0), all tangents (0, 1) and a target at (1.85, 30): exits at (3.5, 40) and (0.2, 40)
  // are both 10.14 m away, their laterals are 3.5 and 0.2, and the second is chosen.
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const AcceptedJunctionExit& a = accepted[i];
    const double dx = a.end.x - xb.x, dz = a.end.z - xb.z;
    // The best exit is let in by its index, so there is at least one candidate.
    const bool aligned = i == best || (a.distance - accepted[best].distance <= kAlignedDistanceSlack &&
                                       junction_dot(a.end.tx, a.end.tz, xb.tx, xb.tz) > kAlignedHeading &&
                                       std::abs(junction_dot(xb.tx, xb.tz, dx, dz)) < kAlignedAlong &&
                                       std::hypot(dx, dz) <= kAlignedReach);
    if (!aligned) continue;
    const double lateral = std::abs(start->tx * (a.end.z - start->z) - start->tz * (a.end.x - start->x));
    if (have) {
      auto order = std::strong_order(lateral, chosen_lateral);
      if (order == 0) order = std::strong_order(a.distance, accepted[chosen].distance);
      if (order > 0 || (order == 0 && !junction_path_less(a.path, accepted[chosen].path))) continue;
    }
    chosen = i;
    chosen_lateral = lateral;
    have = true;
  }
  return std::move(accepted[chosen].path);
}

NativeResult<JunctionPath> find_junction_path(const JunctionLanes& junction, const LaneCurve& incoming,
                                              shm::Vec2 target, shm::Vec2 direction, std::uint32_t access_mask,
                                              JunctionMode mode, const JunctionExitTest& exit_test) {
  const JunctionTolerances& limits = junction_tolerances(mode);
  const std::vector<bool> followed = junction_followed_lanes(junction);
  const auto e = junction_lane_sample(incoming, 1.0);
  if (!e) return native_failure(e.error());

  std::optional<JunctionPath> kept;
  for (std::size_t i = 0; i < junction.lanes.size(); ++i) {
    const LaneCurve& lane = junction.lanes[i];
    if (followed[i] || !lane_passes_access(lane, access_mask)) continue;
    const auto s = junction_lane_sample(lane, 0.0);
    if (!s) return native_failure(s.error());
    const double dx = s->x - e->x, dz = s->z - e->z;
    // The distance along counts both ways: an entry may start before or beyond the incoming lane's
    // end.
    if (!(std::abs(junction_dot(e->tx, e->tz, dx, dz)) <= limits.entry_along)) continue;
    // Cross product of the incoming tangent and the gap. With tangent (0, -1) and a start 2 m
    // further in x it is 0 * 0 - (-1) * 2 = 2, to the right.
    const double offset = e->tx * dz - e->tz * dx;
    if (!(std::abs(offset) <= limits.entry_lateral)) continue;
    if (!(junction_dot(s->tx, s->tz, e->tx, e->tz) >= limits.entry_heading)) continue;
    // Every lane within the tolerances is searched: its errors stop the call even when it cannot win.
    auto path = find_exit_path_from_lane(junction, i, target, direction, access_mask, mode, exit_test);
    if (!path) return native_failure(path.error());
    // The entry offset alone decides between entry lanes; how near their exits come to the target
    // does not count here.
    if (path->empty() || (kept && !(std::abs(offset) < std::abs(kept->entry_offset)))) continue;
    kept = JunctionPath{offset, std::move(*path)};
  }
  if (!kept) return native_failure(NativeErrorKind::TakeWheel);
  return std::move(*kept);
}

NativeResult<bool> lane_continues_onto_item(const NativeRead& reader, const RouteItem& next, const LaneCurve& lane,
                                            std::uint32_t access_mask, JunctionMode mode) {
  const auto kind_at = checked_add(next.item, kItemKindOffset);
  if (!kind_at) return native_failure(kind_at.error());
  const auto kind = reader.read_u8(*kind_at);
  if (!kind) return native_failure(kind.error());
  if (*kind == kRoadItemKind) {
    const auto made = make_road_lane_curve(reader, next, lane, mode);
    if (!made) return native_failure(made.error());
    // An empty result without an error means that no curve was made for this lane, so the answer
    // is no.
    return made->has_value();
  }
  // Every kind other than a road is read as a junction.
  const auto junction = read_junction_lanes(reader, next.item, nullptr);
  if (!junction) return native_failure(junction.error());
  const std::vector<bool> followed = junction_followed_lanes(*junction);
  const auto e = junction_lane_sample(lane, 1.0);
  if (!e) return native_failure(e.error());
  const JunctionTolerances& limits = junction_tolerances(mode);
  for (std::size_t i = 0; i < junction->lanes.size(); ++i) {
    const LaneCurve& entry = junction->lanes[i];
    if (followed[i] || !lane_passes_access(entry, access_mask)) continue;
    const auto s = junction_lane_sample(entry, 0.0);
    if (!s) return native_failure(s.error());
    // One entry lane close to the end and in line with it is enough; its own successors are not
    // followed.
    if (std::hypot(s->x - e->x, s->z - e->z) < limits.continue_distance &&
        junction_dot(s->tx, s->tz, e->tx, e->tz) > limits.continue_heading)
      return true;
  }
  return false;
}

NativeResult<JunctionRoute> route_through_junction(const NativeRead& reader, std::uint64_t junction,
                                                   const LaneCurve& incoming, shm::Vec2 target,
                                                   const RouteItem& next, std::uint32_t access_mask,
                                                   JunctionMode mode) {
  const auto lanes = read_junction_lanes(reader, junction, nullptr);
  if (!lanes) return native_failure(lanes.error());
  const auto direction = get_travel_direction(reader, next);
  if (!direction) return native_failure(direction.error());
  // Captures by reference, which holds because the test is used only during this call. It may run
  // for several exits and entry lanes, reading the next item again each time.
  const JunctionExitTest onto_next = [&](std::size_t, const LaneCurve& exit) {
    return lane_continues_onto_item(reader, next, exit, access_mask, mode);
  };
  const auto path = find_junction_path(*lanes, incoming, target, *direction, access_mask, mode, onto_next);
  if (!path) return native_failure(path.error());
  JunctionRoute route;
  route.entry_offset = path->entry_offset;
  route.lanes.reserve(path->path.size());
  for (const std::size_t i : path->path) route.lanes.push_back(lanes->lanes[i]);
  return route;
}

void order_by_magnitude(std::vector<double>& values) {
  // Plain less-than on a NaN would break the strict weak ordering that stable_sort requires. The
  // values 3, -1, NaN, 1 become -1, 1, 3, NaN: equal magnitudes keep their order.
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return std::strong_order(std::abs(a), std::abs(b)) < 0; });
}

}  // namespace drovara::native::itinerary
