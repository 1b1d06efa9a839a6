/*
 * Decides from game memory and lane geometry when one road's lane may be followed by the next. The
 * hand-over and the lead-in both end in connect_route_items, after narrowing the candidates by
 * position and by the items the game lists or links; the join of unlike roads builds its own curve
 * instead. In all three a failed read is returned as an error, while a check that does not hold
 * gives the unchanged lane or no answer. Nothing is kept between calls except what the caller's
 * cache holds.
 */
#include "native/lane_handover.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <variant>

#include "native/checked_address.hpp"
#include "native/lane_geometry.hpp"
#include "native/route_connect.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kStepOnLane = 0.01;        // m between a step's ends and the lane's
constexpr double kHandOverBeside = 0.85;    // m from the new lane's line
constexpr double kHandOverHeading = 0.9659258262890683;  // cos 15 degrees
constexpr double kHandOverHeight = 1.5;     // m
constexpr double kLeadInReach = 0.2;        // m, strictly less
constexpr double kLeadInHeight = 0.5;       // m, strictly less
constexpr double kHandOverNodeUnit = 1.0 / 256.0;

// The group's road items; none when the group holds more than any group can, which the game
// shows while it rebuilds one and which is no reason to stop driving.
NativeResult<std::optional<Bytes>> hand_over_group_items(const NativeRead& reader, std::uint64_t group) {
  auto items = read_lane_group_items(reader, group);
  if (items) return std::optional<Bytes>{std::move(*items)};
  if (const auto* bad = std::get_if<InvalidArray>(&items.error()); bad && bad->count > bad->max)
    return std::optional<Bytes>{};
  // Any other failure stays an error, including an InvalidArray whose count is within its maximum.
  return native_failure(items.error());
}

MemoryResult<std::uint8_t> hand_over_kind(const NativeRead& reader, std::uint64_t item) {
  const auto at = checked_add(item, kItemKindOffset);
  if (!at) return memory_failure(at.error());
  return reader.read_u8(*at);
}

}  // namespace

// At 8 m/s the margin is 2 m; below 4 m/s it stays at 1 m and above 12 m/s at 3 m. A reversing
// truck counts as standing still.
double hand_over_margin(double speed_ms) { return std::clamp(0.25 * std::max(speed_ms, 0.0), 1.0, 3.0); }

// Tests the distance and the route steps before it reads any memory, then finds the next road's
// lane, checks the truck against it, and finally reads the group again. Any test that does not
// hold returns `keep`, so the caller can use the result without asking whether a hand-over took
// place.
NativeResult<LaneHandOver> hand_over_to_next_lane(const NativeRead& reader, std::uint64_t module_base,
                                                  const GameBuild& build, std::uint64_t current_game_lane,
                                                  const LaneCurve& current_lane, double along,
                                                  const shm::TelemetrySnapshot& telemetry,
                                                  std::span<const RouteItem> route_steps, RoadInfoCache* cache) {
  const LaneHandOver keep{current_lane, along};
  const double margin = hand_over_margin(telemetry.speed_ms);
  const double past = along - current_lane.length;
  // Both comparisons sit inside the negation, so a NaN distance or margin keeps the current lane.
  if (!current_lane.vehicle_lane || !(past > 0 && past <= margin)) return keep;

  const shm::LaneCurve& g = current_lane.geometry;
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < route_steps.size(); ++i) {
    const RouteItem& s = route_steps[i];
    if (!(std::hypot(s.start.x - g.start.x, s.start.z - g.start.z) <= kStepOnLane) ||
        !(std::hypot(s.end.x - g.end.x, s.end.z - g.end.z) <= kStepOnLane))
      continue;
    // Two steps with the same ends leave it open which road the truck is on, so no choice is made
    // between them.
    if (index) return keep;
    index = i;
  }
  // The last step has no successor to hand over to.
  if (!index || *index + 1 >= route_steps.size()) return keep;
  const RouteItem& from = route_steps[*index];
  const RouteItem& to = route_steps[*index + 1];

  const auto group = read_u64_at(reader, current_game_lane, kGameLaneGroupOffset);
  if (!group) return native_failure(group.error());
  if (is_absent_address(*group)) return keep;  // a lane in no group has nothing to hand over to
  const auto items = hand_over_group_items(reader, *group);
  if (!items) return native_failure(items.error());
  if (!*items) return keep;
  const auto listed = entry_addresses(**items, kItemTableEntryBytes);
  if (!listed) return native_failure(listed.error());
  // Both roads must be listed in the current lane's group; a next road outside it is not tried.
  if (std::find(listed->begin(), listed->end(), from.item) == listed->end() ||
      std::find(listed->begin(), listed->end(), to.item) == listed->end())
    return keep;

  const auto next = connect_route_items(reader, build, module_base, false, 0, true, current_game_lane, current_lane,
                                        from, to, true, cache);
  if (!next) return native_failure(next.error());
  if (!*next) return keep;
  const LaneCurve& x = **next;
  const std::array<LaneCurve, 2> pair{current_lane, x};
  // The found lane must also start where the current one ends, within the join limits of
  // lane_end_meets_start.
  if (!check_chain_connected(pair)) return keep;

  const auto t = shm::lane_curve_nearest_param(x.geometry, telemetry.pos_x, telemetry.pos_z);
  if (!t) return native_failure(NativeErrorKind::NoCurve);
  const auto p = shm::lane_curve_point(x.geometry, *t, 0.0);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  const auto h = shm::lane_curve_height(x.geometry, *t);
  const double theta = 2.0 * std::numbers::pi * static_cast<double>(telemetry.heading);
  // Length times parameter is an approximation, used near the lane's start: t = 0.03 on a 60 m
  // lane gives 1.8 m, which passes the 2 m margin at 8 m/s.
  const double on_lane = x.length * *t;
  // The truck must be just past the new lane's start, close beside its line, heading along it and
  // at its height. The height test matters where roads cross above each other. `!h` comes before
  // `*h` is used, so a lane without a height is refused.
  if (!(on_lane >= 0 && on_lane <= margin) ||
      !(std::hypot(p->x - telemetry.pos_x, p->z - telemetry.pos_z) <= kHandOverBeside) ||
      !(p->tx * -std::sin(theta) + p->tz * -std::cos(theta) > kHandOverHeading) || !h ||
      !(std::abs(*h - telemetry.pos_y) <= kHandOverHeight))
    return keep;

  // The game may rebuild the group while the reads above run. The new lane is returned only if the
  // group address and its whole item table are the same as before; otherwise the answer could mix
  // two states.
  const auto group_again = read_u64_at(reader, current_game_lane, kGameLaneGroupOffset);
  if (!group_again) return native_failure(group_again.error());
  if (*group_again != *group) return keep;
  const auto items_again = hand_over_group_items(reader, *group);
  if (!items_again) return native_failure(items_again.error());
  if (!*items_again || **items_again != **items) return keep;
  return LaneHandOver{x, on_lane};
}

// Takes all three coordinates in one read. The raw words are cast to signed before scaling, so
// 0xFFFFFF00 becomes -256 and then -1.0 m instead of a huge positive number.
NativeResult<WorldPosition> read_node_position(const NativeRead& reader, std::uint64_t node) {
  const auto b = reader.read_bytes(node, 12);
  if (!b) return native_failure(b.error());
  WorldPosition p;
  for (const auto& [offset, into] : {std::pair<std::uint64_t, double*>{0, &p.x}, {4, &p.y}, {8, &p.z}}) {
    const auto raw = field_u32(*b, offset);
    if (!raw) return native_failure(raw.error());
    *into = static_cast<double>(static_cast<std::int32_t>(*raw)) * kHandOverNodeUnit;
  }
  return p;
}

// Works backwards from the route's first road: finds its node at the lane's end, takes the other
// road linked there, and requires that road's far node to lie at the lane's start. The step built
// from it counts only if connect_route_items joins it to the first step.
NativeResult<std::optional<RouteItem>> lead_in_route_step(const NativeRead& reader, const GameBuild& build,
                                                          std::uint64_t module_base, std::uint64_t lane_record,
                                                          std::uint64_t current_game_lane,
                                                          const LaneCurve& current_lane, const RouteItem& first_step,
                                                          RoadInfoCache* cache) {
  using Answer = std::optional<RouteItem>;
  const std::uint64_t r = first_step.item;
  const auto kind = hand_over_kind(reader, r);
  if (!kind) return native_failure(kind.error());
  // Must come before the end node is read, since kRoadEndNodeOffset is used on road items alone.
  if (*kind != kRoadItemKind) return Answer{};
  std::array<std::uint64_t, 2> ends{};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto node = read_u64_at(reader, r, i == 0 ? kItemNodesOffset : kRoadEndNodeOffset);
    if (!node) return native_failure(node.error());
    ends[i] = *node;
  }
  const shm::LaneCurve& g = current_lane.geometry;
  const bool height_usable = g.height && std::isfinite(g.height->start_y) && std::isfinite(g.height->end_y) &&
                             std::isfinite(g.height->start_handle_y) && std::isfinite(g.height->end_handle_y);
  // Without usable heights no node can be matched, yet both nodes are still read so that a failed
  // read comes back as an error and not as none.
  if (!height_usable) {
    for (const std::uint64_t n : ends) {
      const auto p = read_node_position(reader, n);
      if (!p) return native_failure(p.error());
    }
    return Answer{};
  }
  for (const std::uint64_t n : ends) {
    const auto p = read_node_position(reader, n);
    if (!p) return native_failure(p.error());
    // Node coordinates are whole multiples of 1/256 m and exact in a double, so the route's start
    // is compared without a tolerance. The lane's end comes from another record and gets one.
    if (p->x != first_step.start.x || p->z != first_step.start.z ||
        !(std::hypot(p->x - g.end.x, p->z - g.end.z) < kLeadInReach) ||
        !(std::abs(p->y - g.height->end_y) < kLeadInHeight))
      continue;
    const auto first = read_u64_at(reader, n, kNodeLinksOffset);
    if (!first) return native_failure(first.error());
    const auto second = read_u64_at(reader, n, kNodeLinksOffset + 8);
    if (!second) return native_failure(second.error());
    // Exactly one of the two links must be the first road; the other is then the road leading in.
    // A zero there means nothing is linked.
    if (*first == *second || (*first != r && *second != r)) continue;
    const std::uint64_t o = *first == r ? *second : *first;
    if (o == 0) continue;
    const auto o_kind = hand_over_kind(reader, o);
    if (!o_kind) return native_failure(o_kind.error());
    if (*o_kind != kRoadItemKind) continue;
    const auto o_start = read_u64_at(reader, o, kItemNodesOffset);
    if (!o_start) return native_failure(o_start.error());
    const auto o_end = read_u64_at(reader, o, kRoadEndNodeOffset);
    if (!o_end) return native_failure(o_end.error());
    // The neighbour must have two different end nodes, one of them this node, or its far end would
    // be ambiguous.
    if (*o_start == *o_end || (*o_start != n && *o_end != n)) continue;
    const std::uint64_t q = *o_start == n ? *o_end : *o_start;
    const auto qp = read_node_position(reader, q);
    if (!qp) return native_failure(qp.error());
    const auto h0 = shm::lane_curve_height(g, 0.0);
    if (!h0 || !(std::hypot(qp->x - g.start.x, qp->z - g.start.z) < kLeadInReach) ||
        !(std::abs(qp->y - *h0) < kLeadInHeight))
      continue;
    // The step takes the lane's own end points, the same points by which hand_over_to_next_lane
    // recognises a step, but its heights come from the nodes.
    const RouteItem step{g.start, g.end, o, qp->y, p->y};
    const auto joined = connect_route_items(reader, build, module_base, true, lane_record, true, current_game_lane,
                                            current_lane, step, first_step, false, cache);
    if (!joined) return native_failure(joined.error());
    if (*joined) return Answer{step};
  }
  return Answer{};
}

// A chain of checks, each working on the result of the one before: the roads' join, their nodes
// and sense, the links at the shared node, and the current lane's fit. The curve is synthesised
// only when all of them hold, and the first that does not gives none.
NativeResult<std::optional<LaneCurve>> join_unlike_roads(const NativeRead& reader, const LaneCurve& current_lane,
                                                         const RouteItem& from, const RouteItem& to) {
  using Answer = std::optional<LaneCurve>;
  const auto joins = check_road_join(reader, from, to);
  if (!joins) return native_failure(joins.error());
  if (!*joins || **joins) return Answer{};  // same-look roads are joined by connect_route_items
  const auto nodes = read_road_join_nodes(reader, from, to);
  if (!nodes) return native_failure(nodes.error());
  if (!*nodes || !road_join_same_sense(**nodes)) return Answer{};
  const auto links = shared_node_links_roads(reader, **nodes, from, to);
  if (!links) return native_failure(links.error());
  if (!*links) return Answer{};
  const auto fit = fit_current_lane(reader, **nodes, from, to, current_lane);
  if (!fit) return native_failure(fit.error());
  if (!*fit) return Answer{};
  return Answer{synthesise_continuation(**nodes, **fit, to, current_lane)};
}

}  // namespace drovara::native::itinerary
