/*
 * Chooses a chain of connected junction lanes that leads from the truck towards a target point.
 * Lanes near the truck and pointing its way start the chains, a bounded depth-first search extends
 * them through the successor lists, and the chain whose last lane comes nearest the target is
 * kept. One entry point matches a single given junction; the other walks the junctions on the GPS
 * route and carries one best result across them. Failed reads of the route or of a junction's
 * lanes give no match instead of an error.
 */
#include "native/junction_lane_match.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_set>

#include "native/checked_address.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kMatchRouteHorizon = 150;  // m of route read ahead
constexpr double kMatchMinTarget = 12, kMatchMaxTarget = 180;
constexpr double kMatchRouteReach = 65;  // m: a path ending farther is not accepted
constexpr double kMatchRouteGain = 12;   // m the path must bring the truck nearer

struct MatchEntry {
  double distance = 0;
  std::size_t lane = 0;
};

// For lanes of 20, 30 and 10 m, `accumulated` is 50: the last lane's share depends on where the
// target falls along it, so it is added when the path is scored.
struct MatchPath {
  std::vector<std::size_t> lanes;
  double accumulated = 0;  // m: the lengths of all its lanes but the last
};

struct MatchBest {
  std::vector<LaneCurve> lanes;
  double distance = 0;  // u, m from the target
  double along = 0;
};

// The lanes the truck can enter: near it and pointing its way, nearest first, within the margin of
// the nearest, at most the limit's count.
std::vector<MatchEntry> match_entry_lanes(const JunctionLanes& junction, shm::Vec2 truck, shm::Vec2 forward,
                                          const JunctionMatchLimits& limits) {
  std::vector<MatchEntry> entries;
  for (std::size_t i = 0; i < junction.lanes.size(); ++i) {
    const shm::LaneCurve& g = junction.lanes[i].geometry;
    const auto t = shm::lane_curve_nearest_param(g, truck.x, truck.z);
    if (!t) continue;
    const auto p = shm::lane_curve_point(g, *t, 0.0);
    if (!p) continue;
    const double d = std::hypot(p->x - truck.x, p->z - truck.z);
    // Written as a negated comparison so that a NaN distance is rejected too.
    if (!(d <= limits.entry_distance)) continue;
    const double len = std::hypot(p->tx, p->tz);
    // The tangent is divided by its length next, so a vanishing or non-finite one must be dropped
    // first.
    if (!std::isfinite(len) || !(len > 1e-5)) continue;
    // With `forward` of unit length this compares the cosine of the angle between lane and truck;
    // a limit of 0.5 would admit up to 60 degrees.
    if (!((p->tx / len) * forward.x + (p->tz / len) * forward.z >= limits.entry_dot)) continue;
    entries.push_back({d, i});
  }
  // Equal distances keep the junction's lane order, so the same input gives the same entries.
  std::stable_sort(entries.begin(), entries.end(), [](const MatchEntry& a, const MatchEntry& b) {
    return std::strong_order(a.distance, b.distance) < 0;
  });
  if (!entries.empty()) {
    // The cut is relative to the nearest entry: with a margin of 1 m, distances 2.0, 2.8 and 3.5
    // keep the first two. The list must already be sorted, as everything from the first entry
    // beyond the cut is erased.
    const double cut = entries.front().distance + limits.entry_margin;
    const auto beyond =
        std::find_if(entries.begin(), entries.end(), [&](const MatchEntry& e) { return !(e.distance <= cut); });
    entries.erase(beyond, entries.end());
    if (entries.size() > limits.entry_lanes) entries.resize(limits.entry_lanes);
  }
  return entries;
}

// Depth-first over the junction's lane graph from the entry lanes; `best` carries over between
// junctions of one call.
void search_match_paths(const NativeRead& reader, std::uint64_t junction_item, const JunctionLanes& junction,
                        const std::vector<MatchEntry>& entries, shm::Vec2 target, double truck_to_target,
                        const JunctionMatchLimits& limits, std::optional<MatchBest>& best) {
  std::vector<MatchPath> stack;
  for (const MatchEntry& e : entries) stack.push_back({{e.lane}, 0});
  // Each path taken off the stack counts towards the limit, even one dropped at once, which bounds
  // the work on a densely branching junction. The last entry pushed, the farthest from the truck,
  // is explored first.
  for (std::size_t taken = 0; !stack.empty() && taken < limits.paths; ++taken) {
    MatchPath path = std::move(stack.back());
    stack.pop_back();
    const std::size_t k = path.lanes.back();
    const LaneCurve& lane = junction.lanes[k];
    // A flagged exit drops the whole path: it is neither scored nor extended.
    if (limits.drop_flagged_exit &&
        read_neighbour_road_flag(reader, junction_item, lane.geometry.end.x, lane.geometry.end.z))
      continue;

    const auto t = shm::lane_curve_nearest_param(lane.geometry, target.x, target.z);
    const auto p = t ? shm::lane_curve_point(lane.geometry, *t, 0.0) : std::nullopt;
    if (p) {
      double u = std::hypot(p->x - target.x, p->z - target.z);
      bool accept = false;
      if (limits.route_acceptance) {
        const double to_end = std::hypot(lane.geometry.end.x - target.x, lane.geometry.end.z - target.z);
        if (to_end < u) u = to_end;  // a NaN keeps the nearest point's distance
        // The path must end within reach and also gain on the truck. With the truck 50 m from the
        // target, `u` has to be below 38; at 100 m the 65 m reach decides.
        accept = u <= kMatchRouteReach && truck_to_target > u + kMatchRouteGain &&
                 (!best || best->distance > u + limits.better_by);
      } else {
        // A new path must win by more than `better_by`: with 2 m, a best of 10 m stays against 9 m
        // and yields to 7.9 m.
        accept = !best || best->distance > u + limits.better_by;
      }
      if (accept) {
        // The nearest parameter scales the last lane's length: 50 m accumulated plus 0.5 of a 30 m
        // lane gives 65 m.
        MatchBest next{{}, u, path.accumulated + *t * lane.length};
        next.lanes.reserve(path.lanes.size());
        // Lanes are copied because the best result outlives the junction it came from when several
        // are searched.
        for (const std::size_t i : path.lanes) next.lanes.push_back(junction.lanes[i]);
        best = std::move(next);
      }
    }

    if (path.lanes.size() >= limits.path_lanes || k >= junction.successors.size()) continue;
    for (const std::size_t s : junction.successors[k]) {
      // A lane already on the path is not entered again, so loops in the lane graph end. Successor
      // indices outside the lane list are skipped.
      if (s >= junction.lanes.size() || std::find(path.lanes.begin(), path.lanes.end(), s) != path.lanes.end())
        continue;
      // The current lane stops being the last one, so its full length joins the sum now. Each
      // successor gets its own copy of the path.
      MatchPath longer{path.lanes, path.accumulated + lane.length};
      longer.lanes.push_back(s);
      stack.push_back(std::move(longer));
    }
  }
}

std::optional<JunctionLaneMatch> match_from_best(std::optional<MatchBest> best) {
  if (!best) return std::nullopt;
  return JunctionLaneMatch{std::move(best->lanes), best->along};
}

}  // namespace

std::optional<JunctionLaneMatch> match_junction_lanes(const NativeRead& reader, std::uint64_t junction_item,
                                                      double truck_x, double truck_z, shm::Vec2 forward,
                                                      double target_x, double target_z,
                                                      JunctionLaneCache* junction_cache) {
  const auto junction = read_junction_lanes(reader, junction_item, junction_cache);
  if (!junction || junction->lanes.empty()) return std::nullopt;
  const shm::Vec2 truck{truck_x, truck_z}, target{target_x, target_z};
  const auto entries = match_entry_lanes(*junction, truck, forward, kItemMatchLimits);
  if (entries.empty()) return std::nullopt;
  std::optional<MatchBest> best;
  search_match_paths(reader, junction_item, *junction, entries, target,
                     std::hypot(truck_x - target_x, truck_z - target_z), kItemMatchLimits, best);
  // The distance limit applies to the finished search, so the closest path found may still be
  // refused.
  if (best && best->distance > kItemMatchLimits.final_limit) return std::nullopt;
  return match_from_best(std::move(best));
}

std::optional<JunctionLaneMatch> match_route_junction_lanes(const NativeRead& reader, std::uint64_t module_base,
                                                            const GameBuild& build, double navigation_distance,
                                                            double truck_x, double truck_z, shm::Vec2 forward,
                                                            double target_x, double target_z, RouteCache* route_cache,
                                                            JunctionLaneCache* junction_cache) {
  const double d0 = std::hypot(truck_x - target_x, truck_z - target_z);
  // Rejects a NaN distance as well as one out of range, before anything is read from the game.
  if (!(d0 >= kMatchMinTarget && d0 <= kMatchMaxTarget)) return std::nullopt;
  const shm::Vec2 truck{truck_x, truck_z}, target{target_x, target_z};
  const auto route =
      read_gps_route(reader, module_base, build, navigation_distance, kMatchRouteHorizon, truck, route_cache);
  if (!route) return std::nullopt;
  std::optional<MatchBest> best;
  std::unordered_set<std::uint64_t> handled;
  for (const RouteItem& step : route->items) {
    // A junction can occur in several route steps; searching it once is enough.
    if (step.item == 0 || !handled.insert(step.item).second) continue;
    const auto kind_at = checked_add(step.item, kItemKindOffset);
    if (!kind_at) continue;
    const auto kind = reader.read_bytes(*kind_at, 1);
    // The kind byte is checked first so that only prefab items are read as junctions.
    if (!kind || (*kind)[0] != kPrefabItemKind) continue;
    const auto junction = read_junction_lanes(reader, step.item, junction_cache);
    if (!junction) continue;
    const auto entries = match_entry_lanes(*junction, truck, forward, kRouteMatchLimits);
    // Without entries the search leaves `best` as it was. Otherwise this junction has to beat the
    // best of the earlier ones by the same margin.
    search_match_paths(reader, step.item, *junction, entries, target, d0, kRouteMatchLimits, best);
  }
  return match_from_best(std::move(best));
}

}  // namespace drovara::native::itinerary
