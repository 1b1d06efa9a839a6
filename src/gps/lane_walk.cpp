/*
 * Carries a lane path onward from the end of its last lane, using lane geometry and map items read
 * from the game. The end point and tangent of that lane are the starting data: they pick the route
 * item that follows, the junction lane to enter and the successor to take at each fork. The
 * junction walk gathers its lanes apart and extends the caller's path and distance once its checks
 * have passed. The room check for a lane change follows the route on a shifted copy of the last
 * lane and leaves the path as it was.
 */
#include "gps/lane_walk.hpp"

#include <algorithm>
#include <cmath>

#include "native/checked_address.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/junction_plans.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/lane_handover.hpp"
#include "native/road_items.hpp"
#include "native/route_lanes.hpp"

namespace drovara::gps::gps_drive {

using native::LaneCurve;
using native::itinerary::RouteItem;

std::uint32_t vehicle_kind_mask(std::string_view kind) { return kind == "car" ? 32u : 64u; }

bool lane_open_to(const LaneCurve& lane, std::uint32_t vehicle_mask) {
  return lane.access_mask == 0 || (lane.access_mask & vehicle_mask) != 0;
}

std::span<const RouteItem> route_after_lane(std::span<const LaneCurve> path, std::size_t k,
                                            std::span<const RouteItem> route) {
  // k counts lanes, so the lane that ends the stretch is path[k - 1]; a k beyond the path would
  // index outside it.
  if (k == 0 || k > path.size()) return {};
  const auto end = shm::lane_curve_point(path[k - 1].geometry, 1.0, 0.0);
  if (!end) return {};
  // Without a finite, non-zero tangent the heading test is skipped and distance alone decides.
  const double u_norm = std::hypot(end->tx, end->tz);
  const bool usable_direction = std::isfinite(u_norm) && u_norm > 1e-9;
  std::optional<std::size_t> chosen;
  double chosen_gap = 0;
  for (std::size_t i = 0; i < route.size(); ++i) {
    const RouteItem& item = route[i];
    const double gap = std::hypot(item.start.x - end->x, item.start.z - end->z);
    // Written as a negated comparison so that a NaN distance is rejected too.
    if (!(gap <= 16)) continue;
    if (usable_direction) {
      const double dx = item.end.x - item.start.x, dz = item.end.z - item.start.z;
      const double len = std::hypot(dx, dz);
      // An item without length has no direction to compare and always qualifies.
      if (len > 1e-9 && (dx * end->tx + dz * end->tz) / (len * u_norm) < 0.25) continue;
    }
    // The strict comparison keeps the earlier item when two start equally far away, as when a
    // route passes the same spot twice.
    if (!chosen || gap < chosen_gap) {
      chosen = i;
      chosen_gap = gap;
    }
  }
  if (!chosen) return {};
  return route.subspan(*chosen);
}

std::optional<std::size_t> straightest_successor(std::span<const LaneCurve> junction_lanes,
                                                 std::span<const std::size_t> candidates, double ex, double ez,
                                                 std::uint32_t vehicle_mask) {
  std::optional<std::size_t> chosen;
  double chosen_score = 0;
  for (const std::size_t c : candidates) {
    // Candidates are indices from the junction's successor lists, so one beyond the lane array is
    // passed over instead of read.
    if (c >= junction_lanes.size()) continue;
    const LaneCurve& lane = junction_lanes[c];
    if (lane.company_lane || !lane_open_to(lane, vehicle_mask)) continue;
    const auto end = shm::lane_curve_point(lane.geometry, 1.0, 0.0);
    // A lane whose end does not evaluate scores -1 but stays in the running, so it is still taken
    // when it is the only open one.
    const double score = end ? end->tx * ex + end->tz * ez : -1.0;
    if (!chosen || chosen_score <= score) {
      chosen = c;
      chosen_score = score;
    }
  }
  return chosen;
}

namespace {

bool walk_lane_usable(const LaneCurve& lane, std::uint32_t vehicle_mask) {
  return !lane.company_lane && lane_open_to(lane, vehicle_mask);
}

// The entry lane (no lane's successor) that starts where the path ends, nearest by half the
// distance along plus the distance aside; the earlier of equals.
std::optional<std::size_t> walk_entry_lane(const native::JunctionLanes& junction, const shm::CurveSample& end,
                                           std::uint32_t vehicle_mask) {
  // Marks the lanes that another lane leads into; what stays unmarked can be an entry. A junction
  // whose lanes all follow one another therefore has none.
  std::vector<bool> is_successor(junction.lanes.size(), false);
  for (const auto& next : junction.successors) {
    for (const std::size_t i : next) {
      if (i < is_successor.size()) is_successor[i] = true;
    }
  }
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::size_t i = 0; i < junction.lanes.size(); ++i) {
    if (is_successor[i] || !walk_lane_usable(junction.lanes[i], vehicle_mask)) continue;
    const auto start = shm::lane_curve_point(junction.lanes[i].geometry, 0.0, 0.0);
    if (!start) continue;
    const double dx = start->x - end.x, dz = start->z - end.z;
    // Cross and dot product with the end tangent split the gap into sideways and lengthwise parts.
    // With tangent (0, 1) and a gap of (0.5, 2), aside is 0.5, along is 2 and the score is 1.5; a
    // lane 1.2 m aside with no lengthwise gap scores 1.2 and wins.
    const double aside = std::fabs(dx * end.tz - dz * end.tx);
    const double along = std::fabs(dx * end.tx + dz * end.tz);
    if (!(aside <= 1.4 && along <= 3 && start->tx * end.tx + start->tz * end.tz >= 0.9)) continue;
    const double score = 0.5 * along + aside;
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

// On a false return path and walked_m are unchanged, because the lanes are collected separately
// and appended last. The flag is only ever set here, so the caller has to clear it beforehand.
bool continue_through_junction(const native::NativeRead& reader, std::uint64_t item, std::vector<LaneCurve>& path,
                               double& walked_m, std::uint32_t vehicle_mask, bool& flagged_road_ahead) {
  namespace it = native::itinerary;
  const auto kind = it::read_map_item_type(reader, item);
  if (!kind || *kind != it::kPrefabItemKind || path.empty()) return false;
  const auto junction = it::read_junction_lanes(reader, item, nullptr);
  if (!junction) return false;
  const auto end = shm::lane_curve_point(path.back().geometry, 1.0, 0.0);
  if (!end) return false;
  std::optional<std::size_t> at = walk_entry_lane(*junction, *end, vehicle_mask);
  if (!at) return false;

  std::vector<LaneCurve> collected;
  std::vector<bool> visited(junction->lanes.size(), false);
  // The visited marks stop the walk when successors lead back in a circle, and the count bounds it
  // otherwise.
  while (at && collected.size() < 16 && !visited[*at]) {
    visited[*at] = true;
    const LaneCurve& lane = junction->lanes[*at];
    if (!walk_lane_usable(lane, vehicle_mask)) break;
    collected.push_back(lane);
    const auto exit = shm::lane_curve_point(lane.geometry, 1.0, 0.0);
    // A lane without an end point stays collected, but the evaluation of the last lane's end below
    // then rejects the whole walk.
    if (!exit || *at >= junction->successors.size()) break;
    at = straightest_successor(junction->lanes, junction->successors[*at], exit->tx, exit->tz, vehicle_mask);
  }
  if (collected.empty()) return false;
  const auto last_end = shm::lane_curve_point(collected.back().geometry, 1.0, 0.0);
  if (!last_end) return false;
  if (it::read_neighbour_road_flag(reader, item, last_end->x, last_end->z)) {
    flagged_road_ahead = true;
    return false;
  }
  // The path's last lane goes in front so that the connection check also covers the joint between
  // path and junction; it is not appended again.
  std::vector<LaneCurve> joined{path.back()};
  joined.insert(joined.end(), collected.begin(), collected.end());
  if (!it::check_chain_connected(joined)) return false;
  for (LaneCurve& lane : it::find_straight_run(collected)) {
    walked_m += lane.length;
    path.push_back(std::move(lane));
  }
  return true;
}

std::optional<shm::Vec2> read_node_position(const native::NativeRead& reader, std::uint64_t item,
                                            std::uint64_t offset) {
  const auto field = native::checked_add(item, offset);
  // The item address is an integer from game memory, so the sum is checked for overflow before
  // anything is read through it.
  if (!field || native::is_absent_address(item)) return std::nullopt;
  const auto node = reader.read_address(*field);
  if (!node || native::is_absent_address(*node)) return std::nullopt;
  const auto p = native::itinerary::read_node_position(reader, *node);
  if (!p) return std::nullopt;
  return shm::Vec2{p->x, p->z};
}

bool lane_change_room_ok(const native::NativeRead& reader, bool enabled, std::size_t index,
                         std::span<const RouteItem> route, std::span<const LaneCurve> path, double distance_m,
                         std::uint32_t vehicle_mask, double shift_m) {
  namespace it = native::itinerary;
  if (!enabled || path.empty()) return true;
  LaneCurve base = path.back();
  // Only this copy is shifted. Each road or junction lane found then becomes the base for the next
  // item, so the shift carries along the route.
  base.geometry.lateral_offset += shift_m;
  // The junction planner takes a whole route object rather than a span, hence the copy.
  it::GpsRoute whole;
  whole.items.assign(route.begin(), route.end());
  double walked = 0;
  // Items index + 1 to index + 16 are looked at: 4 to 19 for index 3 on a long route. When index
  // is the last item the loop does not run and the answer is yes.
  const std::size_t stop = std::min(index + 17, route.size());
  // Only a route that was followed to its end or for 600 m shows room: anything that could not be
  // examined answers no, so a pass never starts into a lane that may leave the route.
  for (std::size_t j = index + 1; j < stop; ++j) {
    const RouteItem& item = route[j];
    const RouteItem& before = route[j - 1];
    if (std::hypot(item.start.x - before.end.x, item.start.z - before.end.z) > 0.2) return false;
    if (native::is_absent_address(item.item)) return false;
    const auto kind = it::read_map_item_type(reader, item.item);
    if (!kind) return false;
    if (*kind == it::kRoadItemKind) {
      const auto lane = it::make_road_lane_curve(reader, item, base, it::JunctionMode::Loose);
      // The outer value is missing when the read failed, the inner one when the road has no
      // matching lane; both mean no room.
      if (!lane || !*lane) return false;
      base = std::move(**lane);
      walked += base.length;
    } else if (*kind == it::kPrefabItemKind) {
      // The route ends in this junction, so there is no following item to plan an exit towards.
      if (j + 1 >= route.size()) return true;
      const auto plan = it::plan_lanes_through_next_junction(reader, item.item, base, item.end.x, item.end.z,
                                                             route[j + 1], whole, j + 1, it::kRouteLanesHorizon,
                                                             vehicle_mask, it::JunctionMode::Tight);
      if (!plan || std::fabs(plan->entry_offset) > 1.4) return false;
      if (plan->lanes.empty()) return true;
      for (const LaneCurve& lane : plan->lanes) walked += lane.length;
      base = plan->lanes.back();
    } else {
      return false;
    }
    // Distance already covered counts: 450 m before the call and 160 m walked make 610 m, which is
    // enough.
    if (distance_m + walked >= 600) return true;
  }
  return true;
}

}  // namespace drovara::gps::gps_drive
