/*
 * Supplies two fallback joins for a lane path. continue_onto_next_road reads the game's memory
 * through lead_in_route_step and pairs the step it finds with the truck's lane;
 * join_split_road_lane is pure geometry on values already read. In both, an empty optional means
 * the join does not apply, while only the first can also return a read error.
 */
#include "native/road_continuation.hpp"

#include <cmath>

#include "native/lane_handover.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {
namespace {

constexpr double kSplitRoadStepJoin = 0.2;  // m, the route walk's own gap limit

}  // namespace

NativeResult<std::optional<RoadContinuation>> continue_onto_next_road(const NativeRead& reader, const GameBuild& build,
                                                                      std::uint64_t module_base,
                                                                      const TruckLaneRecord& truck,
                                                                      const LaneCurve& truck_lane,
                                                                      std::span<const RouteItem> route,
                                                                      RoadInfoCache* cache) {
  using Answer = std::optional<RoadContinuation>;
  if (route.empty()) return Answer{};
  const auto step = lead_in_route_step(reader, build, module_base, truck.lane_record, truck.game_lane, truck_lane,
                                       route.front(), cache);
  // A failed read and a step that was not found stay apart: the first is an error, the second an
  // empty answer.
  if (!step) return native_failure(step.error());
  if (!*step) return Answer{};
  return Answer{RoadContinuation{**step, truck_lane}};
}

std::optional<LaneCurve> join_split_road_lane(const LaneCurve& last, const RouteItem& from, const RouteItem& to) {
  // The limits here are written as negated comparisons so that a NaN distance is refused instead
  // of slipping through.
  if (!(std::hypot(to.start.x - from.end.x, to.start.z - from.end.z) <= kSplitRoadStepJoin)) return std::nullopt;
  const double cx = to.end.x - to.start.x;
  const double cz = to.end.z - to.start.z;
  const double chord = std::hypot(cx, cz);
  if (!(chord >= kSplitRoadMinLength)) return std::nullopt;
  const double ux = cx / chord;
  const double uz = cz / chord;
  const auto end = shm::lane_curve_point(last.geometry, 1.0, 0.0);
  if (!end || !(end->tx * ux + end->tz * uz >= kSplitRoadHeadingDot)) return std::nullopt;
  // The lane's end relative to the step's start: along the step and to its right, (-uz, ux).
  const double ex = end->x - to.start.x;
  const double ez = end->z - to.start.z;
  // For a step heading along +x, a lane end 0.5 m ahead and 3 m in +z of its start gives along 0.5
  // and side 3, within both limits.
  const double along = ex * ux + ez * uz;
  const double side = ex * -uz + ez * ux;
  if (!(std::abs(along) <= kSplitRoadAlongReach) || !(std::abs(side) <= kSplitRoadSideReach)) return std::nullopt;

  LaneCurve lane;
  shm::LaneCurve& g = lane.geometry;
  g.start = {end->x, end->z};
  // Moving the step's end by the same side keeps the lane parallel to the step: with side 3 and
  // heading +x, the end lies 3 m in +z of to.end.
  g.end = {to.end.x - side * uz, to.end.z + side * ux};
  g.start_handle = {cx / 3, cz / 3};
  g.end_handle = g.start_handle;
  // The rise is divided like the chord, so the handles keep the step's grade: 30 m long and 3 m up
  // gives 10 m and 1 m.
  const double rise = (to.end_y - to.start_y) / 3;
  if (std::isfinite(to.start_y) && std::isfinite(to.end_y)) g.height = shm::LaneHeight{to.start_y, to.end_y, rise, rise};
  lane.length = std::hypot(g.end.x - g.start.x, g.end.z - g.start.z);
  lane.access_mask = last.access_mask;
  return lane;
}

}  // namespace drovara::native::itinerary
