/*
 * Builds a plan of lanes through one junction and decides whether to keep it. A first path comes
 * from the ordinary junction search; its last lane is then probed along the route with a lenient
 * test, and only if that proves a dead end does a second search run with the strict test applied
 * to the exits. Around this sits a loop over modes that moves on after a retry error and stops at
 * a plan or at any other error. The junction in which the route ends goes through the same loop,
 * but with an exit test that accepts everything.
 */
#include "native/junction_plans.hpp"

#include <cmath>

#include "native/junction_paths.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/junction_reader.hpp"

namespace drovara::native::itinerary {

namespace {

// A path entered farther beside the incoming lane's end than this is taken as it is: the drive
// changes lanes before the junction anyway.
constexpr double kPlanCheckedOffset = 0.65;  // m

}  // namespace

NativeResult<bool> lane_continues_along_route(const NativeRead& reader, const GpsRoute& route, std::size_t step,
                                              const LaneCurve& lane, double horizon, std::uint32_t access_mask,
                                              bool strict, JunctionMode mode) {
  const auto onto = lane_continues_onto_item(reader, route.items[step], lane, access_mask, mode);
  if (!onto || !*onto) return onto;
  // With the switch off or no step left after this one, leading onto the item is all that is
  // asked, and no probe is run.
  if (!route.continuation_switch || step + 1 >= route.items.size()) return true;
  // Budget and memo are new for each call, so when this serves as an exit test one exit cannot use
  // up the budget of the next.
  std::uint32_t budget = kContinuationBudget;
  ContinuationMemo memo;
  const auto probe = probe_route_continuation(reader, route.items, lane, step, 0, horizon, access_mask, budget, memo);
  if (!probe) return native_failure(probe.error());
  // The two readings differ only for Undecided: strict turns it into false, lenient into true.
  return strict ? *probe == RouteContinuation::Yes : *probe != RouteContinuation::No;
}

NativeResult<JunctionPlan> plan_lanes_through_next_junction(const NativeRead& reader, std::uint64_t junction,
                                                            const LaneCurve& incoming, double target_x,
                                                            double target_z, const RouteItem& next,
                                                            const GpsRoute& route, std::size_t next_step,
                                                            double horizon, std::uint32_t access_mask,
                                                            JunctionMode mode) {
  const shm::Vec2 target{target_x, target_z};
  auto first = route_through_junction(reader, junction, incoming, target, next, access_mask, mode);
  if (!first) return native_failure(first.error());
  JunctionPlan plan{std::move(first->lanes), first->entry_offset, mode, true};
  // These cases skip the check and return the plan with verified still true, so that flag does not
  // prove that the route beyond was probed. An offset of 0.9 m, for example, is returned without a
  // probe.
  if (!route.continuation_switch || plan.lanes.empty() || std::abs(plan.entry_offset) > kPlanCheckedOffset ||
      next_step + 1 >= route.items.size())
    return plan;
  // Lenient on purpose: an undecided probe keeps the first path, and only a proven No leads to the
  // second search.
  const auto goes_on = lane_continues_along_route(reader, route, next_step, plan.lanes.back(), horizon,
                                                  access_mask, false, mode);
  if (!goes_on) return native_failure(goes_on.error());
  if (*goes_on) return plan;

  const auto lanes = read_junction_lanes(reader, junction, nullptr);
  if (!lanes) return native_failure(lanes.error());
  const auto direction = get_travel_direction(reader, next);
  if (!direction) return native_failure(direction.error());
  // The search calls this for exits it considers, so a path comes back only when its exit has a
  // proven continuation. Target and mode are those of the first search.
  const JunctionExitTest strictly = [&](std::size_t, const LaneCurve& exit) {
    return lane_continues_along_route(reader, route, next_step, exit, horizon, access_mask, true, mode);
  };
  const auto better = find_junction_path(*lanes, incoming, target, *direction, access_mask, mode, strictly);
  if (better) return JunctionPlan{collect_path_lanes(*lanes, better->path), better->entry_offset, mode, true};
  // Only a search that found nothing leaves the first path standing; a failure of reading or
  // evaluating the junction is the caller's to see.
  if (!is_junction_retry_error(better.error())) return native_failure(better.error());
  // The first path is still in the plan at this point; only the flag changes.
  plan.verified = false;
  return plan;
}

// Used in two places: to move on to the next mode, and to let the first path stand after a failed
// second search. Adding a kind here changes both.
bool is_junction_retry_error(const NativeError& error) {
  const NativeErrorKind kind = error.kind();
  return kind == NativeErrorKind::NoMatch || kind == NativeErrorKind::OffRoute || kind == NativeErrorKind::TakeWheel;
}

NativeResult<JunctionPlan> plan_over_modes(std::uint8_t loosest_mode, const JunctionModePlanner& plan) {
  // Larger values are cut to 2, so 7 tries the modes 0, 1 and 2.
  const std::uint8_t last = loosest_mode < 2 ? loosest_mode : 2;
  std::optional<NativeError> stored;
  for (std::uint8_t m = 0; m <= last; ++m) {
    auto answer = plan(static_cast<JunctionMode>(m));
    if (answer) return answer;
    if (!is_junction_retry_error(answer.error())) return answer;
    // Each retry error replaces the one before. With a loosest mode of 1 and both modes failing,
    // the caller gets the error of mode 1.
    stored = std::move(answer).error();
  }
  // The loop runs at least for mode 0, and reaching this line means each pass stored an error, so
  // the optional holds a value.
  return native_failure(std::move(*stored));
}

NativeResult<JunctionPlan> plan_lanes_through_junction_any_mode(const NativeRead& reader, std::uint64_t junction,
                                                                const LaneCurve& incoming, double target_x,
                                                                double target_z, const RouteItem& next,
                                                                const GpsRoute& route, std::size_t next_step,
                                                                double horizon, std::uint32_t access_mask,
                                                                std::uint8_t loosest_mode) {
  return plan_over_modes(loosest_mode, [&](JunctionMode mode) {
    return plan_lanes_through_next_junction(reader, junction, incoming, target_x, target_z, next, route, next_step,
                                            horizon, access_mask, mode);
  });
}

bool route_ends_in_item(const GpsRoute& route, std::uint64_t item) {
  return route.reaches_end && !route.items.empty() && route.items.back().item == item;
}

NativeResult<bool> exit_at_route_end(std::size_t, const LaneCurve&) { return true; }

NativeResult<JunctionPlan> plan_lanes_to_route_end(const NativeRead& reader, const LaneCurve& incoming,
                                                   const GpsRoute& route, std::uint32_t access_mask,
                                                   std::uint8_t loosest_mode) {
  // Has to precede the call to back(), which is undefined on an empty list.
  if (route.items.empty()) return native_failure(NativeErrorKind::OffRoute);
  const RouteItem& last = route.items.back();
  // Lanes and direction do not depend on the mode, so they are read once before the loop; a
  // failure here ends the call without trying another mode.
  const auto lanes = read_junction_lanes(reader, last.item, nullptr);
  if (!lanes) return native_failure(lanes.error());
  // The step's own direction, entry to end: the way the route's lane leaves toward the end.
  const auto direction = get_travel_direction(reader, last);
  if (!direction) return native_failure(direction.error());
  return plan_over_modes(loosest_mode, [&](JunctionMode mode) -> NativeResult<JunctionPlan> {
    // The target is the end point of the last step, and no probe beyond it follows, so the
    // resulting plan is marked verified.
    const auto path = find_junction_path(*lanes, incoming, last.end, *direction, access_mask, mode, exit_at_route_end);
    if (!path) return native_failure(path.error());
    return JunctionPlan{collect_path_lanes(*lanes, path->path), path->entry_offset, mode, true};
  });
}

// Each index must lie within the junction's lanes, as those of a path found in the same junction
// do. The lanes are copied, so the plan does not depend on the junction data staying alive.
std::vector<LaneCurve> collect_path_lanes(const JunctionLanes& junction, std::span<const std::size_t> indices) {
  std::vector<LaneCurve> lanes;
  lanes.reserve(indices.size());
  for (const std::size_t i : indices) lanes.push_back(junction.lanes[i]);
  return lanes;
}

}  // namespace drovara::native::itinerary
