/*
 * Answers small questions for the lane-change decision: how far aside a neighbouring lane lies,
 * whether a pass fits before a junction, and where the next native branch sits on the path. The
 * functions keep no state between calls. The drive memory is only read here, so the caller decides
 * what to store.
 */
#include "gps/lane_change_helpers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "gps/lane_maneuvers.hpp"
#include "gps/lane_offsets.hpp"
#include "gps/lane_walk.hpp"

namespace drovara::gps::gps_drive {

namespace {

constexpr double kSideLaneLimitM = 5.1;
constexpr double kSideProbeM = 4.0;              // one lane width towards the side
constexpr double kSideDefaultWidthM = 3.75;      // a standard lane when nothing was measured
constexpr double kPassLongStretchM = 450.0;

}  // namespace

std::string maneuver_started_reason(std::string_view kind) { return fmt::format("{} merge started", kind); }

native::TrafficSnapshot clone_traffic_snapshot(const native::TrafficSnapshot& snapshot) {
  // The snapshot owns its texts and lists by value, so its copy shares nothing.
  return snapshot;
}

std::optional<double> resolve_side_offset(double e, std::uint64_t lane_address, const native::LaneCurve& lane,
                                          const GpsDriveMemory& memory, const GameLaneAccess& game,
                                          std::uint64_t registry) {
  const std::uint64_t look_from = memory.maneuver_active ? memory.maneuver_lane : lane_address;
  const auto neighbour = [&](double offset) {
    return lane_maneuvers::find_neighbour_lane(game.reader, game.module_base, game.build, look_from, offset);
  };
  // An offset beyond 5.1 m is not taken as it stands, even if a lane record lies there. With e =
  // 7.5 the search goes on with a probe at 4.0 m, so the answer is the spacing of one lane.
  if (std::fabs(e) <= kSideLaneLimitM && neighbour(e)) return e;
  const double side = e > 0 ? 1.0 : -1.0;
  const auto beside = neighbour(kSideProbeM * side);
  if (!beside) return std::nullopt;
  const auto measured =
      measure_lane_spacing(game.reader, registry, game.module_base,
                           game.build.relative_addresses[native::build_index::kTrafficVehicleClass], beside->address,
                           lane, side);
  if (measured) return measured;
  // The side gives the sign: e = -6 with a lane beside the truck, no measurement and no remembered
  // width gives -3.75.
  return side * memory.lane_width_m.value_or(kSideDefaultWidthM);
}

bool pass_room_ok(const native::NativeRead& reader, bool junction_ahead, bool route_walked, std::size_t index,
                  std::span<const native::itinerary::RouteItem> route, std::span<const native::LaneCurve> stretch,
                  double stretch_length_m, std::uint32_t vehicle_mask, double offset_m) {
  // The route is only consulted for a stretch under 450 m that ends at a junction.
  if (!junction_ahead || stretch_length_m >= kPassLongStretchM) return true;
  return lane_change_room_ok(reader, route_walked, index, route, stretch, stretch_length_m, vehicle_mask, offset_m);
}

std::optional<std::size_t> next_native_branch(std::span<const native::LaneCurve> lanes) {
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const native::LaneCurve& l = lanes[i];
    // The index counts from the path's first lane, so 0 means the branch lane is the one the truck
    // is on and no room is left before it.
    if (l.junction_run && !l.curve_cap_exempt && (!l.run_stop || l.tag == "l" || l.tag == "r")) return i;
  }
  return std::nullopt;
}

}  // namespace drovara::gps::gps_drive
