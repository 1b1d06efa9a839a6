/*
 * Grows a lane path along the route one step at a time, and finds the truck at the start of a
 * path. The walk keeps the path's last lane as its anchor: a step is first tried as a road lane
 * fitted to that anchor, then as a junction whose plan leads towards the following step. Junction
 * lanes pass through the straight-run test, which may exempt them from the curve cap, before they
 * are joined on. A read failure goes back to the caller, while a way that merely found nothing
 * lets the next one be tried or ends the walk.
 */
#include "native/route_lanes.hpp"

#include <cmath>
#include <numbers>
#include <optional>

#include "native/checked_address.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/junction_plans.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/lane_handover.hpp"
#include "native/route_connect.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::itinerary {

namespace {

// Route steps farther apart than this leave a hole the walk cannot bridge.
constexpr double kWalkStepGap = 0.2;          // m
constexpr double kWalkPlanOffset = 0.65;      // m: a plan entered farther aside is a lane change
constexpr std::uint8_t kFlagBit15 = 0x80;     // bit 7 of the flag word's second byte

// The straight run: its span along the first lane's start tangent, the turn between its ends, the
// turn of any tangent along it and its sideways wander off the start line.
constexpr double kRunMinSpan = 20.0, kRunMaxSpan = 220.0;  // m
constexpr double kRunEndTurn = 0.9945218953682733;         // cos 6 degrees
constexpr double kRunTangentTurn = 0.984807753012208;      // cos 10 degrees
constexpr double kRunWander = 4.5;                         // m

// The truck at a lane's start.
constexpr double kStubLength = 1.5, kStubEnds = 1.0;  // m
constexpr double kStartDistance = 0.45, kStartAlong = 0.12, kStartHeading = 0.97, kStartReach = 2.0;

// A failure that ends the walk with an error rather than quietly.
std::optional<NativeError> walk_memory_failure(const NativeError& error) {
  if (is_memory_failure(error)) return error;
  return std::nullopt;
}

// Has three outcomes: a lane, a read failure, or neither. Neither means this way found nothing and
// the caller may try another.
struct WalkRoadLane {
  std::optional<LaneCurve> lane;
  std::optional<NativeError> failure;  // a read failure: the walk ends with it
};

// A lane found by one way of the road stage: none on an error that is not a read failure.
WalkRoadLane walk_lane_or_failure(NativeResult<std::optional<LaneCurve>> found) {
  if (!found) return {std::nullopt, walk_memory_failure(found.error())};
  return {std::move(*found), std::nullopt};
}

// The road lane for step S after the road step P, the ways tried in order.
WalkRoadLane walk_road_after_road(const NativeRead& reader, const GameBuild& build, std::uint64_t module_base,
                                  RoadInfoCache* cache, const LaneCurve& last, const RouteItem& p,
                                  const RouteItem& s) {
  // The planned path and the current game lane are both switched off here, so the zero addresses
  // beside them do not count.
  WalkRoadLane joined =
      walk_lane_or_failure(connect_route_items(reader, build, module_base, false, 0, false, 0, last, p, s, true, cache));
  if (joined.lane || joined.failure) return joined;
  const auto type = read_map_item_type(reader, s.item);
  if (!type) return {std::nullopt, walk_memory_failure(type.error())};
  // A step that is not a road is no failure: the empty result lets the caller try it as a
  // junction.
  if (*type != kRoadItemKind) return {};
  WalkRoadLane unlike = walk_lane_or_failure(join_unlike_roads(reader, last, p, s));
  if (unlike.lane || unlike.failure) return unlike;
  const auto p_flags_at = checked_add(p.item, kRoadFlagsHighOffset);
  if (!p_flags_at) return {std::nullopt, NativeError(p_flags_at.error())};
  const auto s_flags_at = checked_add(s.item, kRoadFlagsHighOffset);
  if (!s_flags_at) return {std::nullopt, NativeError(s_flags_at.error())};
  const auto p_flags = reader.read_u8(*p_flags_at);
  if (!p_flags) return {std::nullopt, NativeError(p_flags.error())};
  const auto s_flags = reader.read_u8(*s_flags_at);
  if (!s_flags) return {std::nullopt, NativeError(s_flags.error())};
  // The loose fit is tried only between roads whose bit 15 agrees; 0x80 against 0x00 gives no
  // lane.
  if ((*p_flags & kFlagBit15) != (*s_flags & kFlagBit15)) return {};
  WalkRoadLane loose = walk_lane_or_failure(make_road_lane_curve(reader, s, last, JunctionMode::Loose));
  if (loose.lane) {
    const LaneCurve pair[2] = {last, *loose.lane};
    // The loose fit has to prove its join here. A lane dropped at this point leaves the caller
    // with a road step and no lane, which ends the walk.
    if (!check_chain_connected(pair)) loose.lane.reset();
  }
  return loose;
}

// The last lane is put in front of the new ones, so the seam between path and plan is checked
// together with the seams inside the plan.
bool walk_joins(const LaneCurve& last, std::span<const LaneCurve> more) {
  std::vector<LaneCurve> chain;
  chain.reserve(more.size() + 1);
  chain.push_back(last);
  chain.insert(chain.end(), more.begin(), more.end());
  return check_chain_connected(chain);
}

// Measured in the plane from one step's end to the next one's start, so a difference in height
// does not count.
double walk_gap(const RouteItem& from, const RouteItem& to) {
  return util::planar_distance(to.start, from.end);
}

struct StartCandidate {
  double t = 0;
  double distance = 0;
  bool qualifies = false;
};

// Projects the truck onto the lane's centre and tests the leftover offset. Beside a smooth curve
// that offset is square to the tangent, so a large part along the tangent points to a truck off
// one of the ends.
NativeResult<StartCandidate> truck_at_lane_start(const LaneCurve& lane, double x, double z, shm::Vec2 forward) {
  const auto t = shm::lane_curve_nearest_param(lane.geometry, x, z);
  if (!t) return native_failure(NativeErrorKind::NoCurve);
  const auto q = shm::lane_curve_point(lane.geometry, *t, 0.0);
  if (!q) return native_failure(NativeErrorKind::NoCurve);
  StartCandidate c;
  c.t = *t;
  const double dx = x - q->x, dz = z - q->z;
  c.distance = std::hypot(dx, dz);
  c.qualifies = c.distance < kStartDistance && std::abs(dx * q->tx + dz * q->tz) < kStartAlong &&
                q->tx * forward.x + q->tz * forward.z > kStartHeading && *t * lane.length < kStartReach;
  return c;
}

}  // namespace

NativeResult<bool> build_route_lanes(const NativeRead& reader, std::vector<LaneCurve>& lanes, const GpsRoute& route,
                                     std::size_t start_step, double travelled, double budget, const GameBuild& build,
                                     std::uint64_t module_base, RoadInfoCache* cache, std::uint32_t access_mask) {
  const std::size_t on_entry = lanes.size();
  const std::vector<RouteItem>& steps = route.items;
  bool after_road = false;
  const auto mark_company_entry = [&] { lanes.back().company_entry = true; };
  // The budget is compared before a step, not inside it, so the path may overshoot: with 90 m
  // travelled, a budget of 100 m and a 50 m lane, it ends at 140 m.
  for (std::size_t i = start_step; budget > travelled && i < steps.size() && !lanes.empty();) {
    const RouteItem& s = steps[i];
    if (i > 0 && walk_gap(steps[i - 1], s) > kWalkStepGap) break;
    const LaneCurve last = lanes.back();

    WalkRoadLane road;
    // Joining road to road needs the previous step, which is a road only when after_road is set.
    // The first step and a step after a junction are fitted to the last lane alone.
    if (after_road) road = walk_road_after_road(reader, build, module_base, cache, last, steps[i - 1], s);
    else road = walk_lane_or_failure(make_road_lane_curve(reader, s, last, JunctionMode::Tight));
    if (road.failure) return native_failure(std::move(*road.failure));
    if (road.lane) {
      const LaneCurve pair[2] = {last, *road.lane};
      if (!check_chain_connected(pair)) break;
      travelled += road.lane->length;
      lanes.push_back(std::move(*road.lane));
      ++i;
      after_road = true;
      continue;
    }

    const auto type = read_map_item_type(reader, s.item);
    if (!type) return native_failure(type.error());
    if (*type != kPrefabItemKind) break;
    // The last step has no following step to plan towards, so it adds no lanes; it is only asked
    // whether it is a company.
    if (i + 1 >= steps.size()) {
      const auto company = is_company_item(reader, s.item);
      if (!company) {
        if (is_memory_failure(company.error())) return native_failure(company.error());
      } else if (*company) {
        mark_company_entry();
      }
      break;
    }
    const RouteItem& next = steps[i + 1];
    if (walk_gap(s, next) > kWalkStepGap) break;
    const auto plan = plan_lanes_through_next_junction(reader, s.item, last, s.end.x, s.end.z, next, route, i + 1,
                                                       kRouteLanesHorizon, access_mask, JunctionMode::Tight);
    if (!plan) {
      if (plan.error().kind() == NativeErrorKind::CompanyEntry) mark_company_entry();
      if (is_memory_failure(plan.error())) return native_failure(plan.error());
      break;
    }
    // One company lane rejects the whole plan. The mark then goes on the lane already at the end
    // of the path, as none of the plan has been appended.
    bool company_lane = false;
    for (const LaneCurve& lane : plan->lanes) company_lane = company_lane || lane.company_lane;
    if (company_lane) {
      mark_company_entry();
      break;
    }
    if (std::abs(plan->entry_offset) > kWalkPlanOffset) break;
    std::vector<LaneCurve> run = find_straight_run(plan->lanes);
    // The complete run is checked before its first lane is appended, so a bad seam cannot leave
    // half a junction on the path.
    if (!walk_joins(last, run)) break;
    for (LaneCurve& lane : run) {
      travelled += lane.length;
      lanes.push_back(std::move(lane));
    }
    ++i;
    after_road = false;
  }
  return lanes.size() > on_entry;
}

std::vector<LaneCurve> find_straight_run(std::span<const LaneCurve> lanes) {
  std::vector<LaneCurve> copy(lanes.begin(), lanes.end());
  // Each refusal returns this untouched copy; the exemption is set at the very end, on all lanes
  // or none.
  if (copy.empty() || !check_chain_connected(lanes)) return copy;
  for (const LaneCurve& lane : lanes)
    if (lane.tag == "l" || lane.tag == "r" || lane.junction || lane.company_lane) return copy;
  const auto p0 = shm::lane_curve_point(lanes.front().geometry, 0.0, 0.0);
  const auto p1 = shm::lane_curve_point(lanes.back().geometry, 1.0, 0.0);
  if (!p0 || !p1) return copy;
  const double span = (p1->x - p0->x) * p0->tx + (p1->z - p0->z) * p0->tz;
  // The comparisons are written as negated passes so that a NaN from the geometry also refuses the
  // run.
  if (!(span >= kRunMinSpan && span <= kRunMaxSpan)) return copy;
  if (!(p1->tx * p0->tx + p1->tz * p0->tz >= kRunEndTurn)) return copy;
  for (const LaneCurve& lane : lanes) {
    // Nine points per lane, from t = 0 to 1 in eighths, catch an S-bend whose two ends are
    // parallel.
    for (int k = 0; k <= 8; ++k) {
      const auto p = shm::lane_curve_point(lane.geometry, k / 8.0, 0.0);
      if (!p) return copy;
      if (!(p->tx * p0->tx + p->tz * p0->tz >= kRunTangentTurn)) return copy;
      // Cross product with the start tangent gives the sideways distance: for tangent (0, -1) and
      // a point 3 m aside and 40 m ahead it is 3, within the limit.
      const double wander = std::abs((p->z - p0->z) * p0->tx - (p->x - p0->x) * p0->tz);
      if (!(wander <= kRunWander)) return copy;
    }
  }
  for (LaneCurve& lane : copy) lane.curve_cap_exempt = true;
  return copy;
}

NativeResult<LaneStartPlace> locate_on_lane_start(std::span<const LaneCurve> lanes, bool after_stub_lane, double x,
                                                  double z, float heading) {
  if (lanes.empty()) return native_failure(NativeErrorKind::Recheck);
  const LaneCurve& first = lanes.front();
  const shm::Vec2 ends{first.geometry.end.x - first.geometry.start.x, first.geometry.end.z - first.geometry.start.z};
  const bool stub = first.length < kStubLength && std::hypot(ends.x, ends.z) < kStubEnds;
  if (!after_stub_lane && !stub) return native_failure(NativeErrorKind::Recheck);
  // A heading of 0 gives forward (0, -1), and 0.25 gives (-1, 0).
  const double turn = 2.0 * std::numbers::pi * static_cast<double>(heading);
  const shm::Vec2 forward{-std::sin(turn), -std::cos(turn)};
  const auto f = truck_at_lane_start(first, x, z, forward);
  if (!f) return native_failure(f.error());
  const auto on_first = [&]() -> NativeResult<LaneStartPlace> {
    if (f->qualifies) return LaneStartPlace{0, f->t};
    return native_failure(NativeErrorKind::Recheck);
  };
  // The second lane is considered only behind a stub; otherwise the first lane has to qualify by
  // itself.
  if (!stub || lanes.size() < 2) return on_first();
  const auto g = truck_at_lane_start(lanes[1], x, z, forward);
  if (!g) return native_failure(g.error());
  if (!g->qualifies) return on_first();
  // When both lanes qualify the nearer one wins, and equal distances keep the first.
  if (!f->qualifies || f->distance > g->distance) return LaneStartPlace{1, g->t};
  return LaneStartPlace{0, f->t};
}

}  // namespace drovara::native::itinerary
