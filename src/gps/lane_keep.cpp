/*
 * Turns one telemetry snapshot into one steering command by reading the running game's memory.
 * locate_player_lane picks and opens the process, then hands it to keep_player_lane, which checks
 * the build, reads the lane under the truck, lengthens it into a path and gives that to the
 * steering law. The order counts: the build check supplies the module base and the global words
 * that the later reads start from, and the facing test comes before any path is built.
 */
#include "gps/lane_keep.hpp"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "gps/lane_walk.hpp"
#include "gps/steering_law.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/lane_geometry.hpp"

namespace drovara::gps::gps_drive {

namespace {

constexpr double kLaneKeepReach = 6.5;        // m from the lane line
// Admits headings up to about 72 degrees off the lane's tangent.
constexpr double kLaneKeepMinFacing = 0.3;    // forward · lane tangent
constexpr double kLaneKeepHorizon = 150;      // m of path ahead
constexpr double kLaneKeepWheelbase = 4.0;    // m
constexpr std::string_view kLaneKeepFh2024Id = "vehicle.volvo.fh_2024";

bool lane_keep_game(std::string_view game_id) { return game_id == "eut2" || game_id == "ats"; }

}  // namespace

std::optional<GpsStepOutput> locate_player_lane(const shm::TelemetrySnapshot& telemetry, std::string_view vehicle_kind,
                                                std::optional<double> yaw_rate, const LaneKeepServices& services) {
  if (telemetry.game_process_id == 0 || !lane_keep_game(telemetry.game_id)) return std::nullopt;
  auto opened = services.open_process ? services.open_process(telemetry.game_process_id)
                                      : open_game_for_reading(telemetry.game_process_id);
  // Two failures are ruled out here, no result and a result holding a null pointer, because the
  // lines below move from it and dereference it.
  if (!opened || !*opened) return std::nullopt;
  // The handle goes with `process` when this scope ends, on every path.
  const std::unique_ptr<native::NativeRead> process = std::move(*opened);
  const native::GameBuilds& builds = services.builds ? *services.builds : native::installed_game_builds();
  return keep_player_lane(*process, telemetry, vehicle_kind, yaw_rate, builds);
}

std::optional<GpsStepOutput> keep_player_lane(const native::NativeRead& process,
                                              const shm::TelemetrySnapshot& telemetry, std::string_view vehicle_kind,
                                              std::optional<double> yaw_rate, const native::GameBuilds& builds) {
  namespace it = native::itinerary;
  // The f32 speed is widened before the comparison, as the GPS drive step does.
  if (static_cast<double>(telemetry.speed_ms) < -0.2 || telemetry.gear_displayed < 0) return std::nullopt;
  // The two globals this read starts from come with the build check, in its copy.
  constexpr std::size_t kGlobals[] = {native::build_index::kTrafficRegistry, native::build_index::kMapNavigation};
  // Same order as kGlobals: words[0] starts the player lane read, words[1] the route read.
  native::MemoryResult<std::uint64_t> words[] = {std::uint64_t{0}, std::uint64_t{0}};
  const auto build = native::verify_game_build(process, telemetry.game_id, builds, kGlobals, words);
  if (!build) return std::nullopt;
  const auto player = it::read_player_lane(process, build->module_base, *build->build, words[0], telemetry.pos_x,
                                           telemetry.pos_y, telemetry.pos_z);
  if (!player) return std::nullopt;
  const auto t = it::project_point_near(player->lane, telemetry.pos_x, telemetry.pos_z,
                                        static_cast<double>(player->distance_along_lane), kLaneKeepReach);
  if (!t) return std::nullopt;
  const auto at = shm::lane_curve_point(player->lane.geometry, *t, 0.0);
  if (!at) return std::nullopt;
  // The heading is a fraction of a full turn and forward is (-sin, -cos) in x and z: heading 0
  // faces -z, so a lane with tangent (0, -1) gives a facing of 1.
  const double turn = 2 * std::numbers::pi * static_cast<double>(telemetry.heading);
  const double facing = -std::sin(turn) * at->tx - std::cos(turn) * at->tz;
  // Written as a negation so that a NaN is refused too.
  if (!(facing >= kLaneKeepMinFacing)) return std::nullopt;

  std::vector<native::LaneCurve> path{player->lane};
  // A fresh route reader state: lane keeping keeps nothing between calls.
  it::RouteCache route_state;
  const auto route = it::read_gps_route(process, build->module_base, *build->build, telemetry.nav_distance_m,
                                        kLaneKeepHorizon, shm::Vec2{telemetry.pos_x, telemetry.pos_z}, &route_state,
                                        &words[1]);
  // Stays empty when the route cannot be read, which is no failure: the planned lanes can still
  // lengthen the path.
  std::span<const it::RouteItem> ahead;
  if (route) ahead = route_after_lane(path, 1, route->items);

  const LaneExtendContext context{&process, build->module_base, build->build, &*player,
                                  vehicle_kind_mask(vehicle_kind)};
  // Only the part of the lane still ahead counts: 100 m with t at 0.4 starts at 60 m, leaving 90 m
  // of the horizon.
  double walked = (1 - *t) * player->lane.length;
  bool flagged = false;
  // The result is ignored because the player's own lane is path enough to steer by.
  extend_lane_path(context, path, walked, kLaneKeepHorizon, false, 0, ahead, flagged);

  SteerContext steer_context;
  steer_context.yaw_rate = yaw_rate;
  steer_context.swing_length_m = 0;
  steer_context.wheelbase_m = kLaneKeepWheelbase;
  steer_context.car_mode = telemetry.game_id == "ats" && vehicle_kind == "car";
  steer_context.path_complete = false;
  steer_context.fh_2024_mode =
      telemetry.game_id == "eut2" && vehicle_kind == "truck" && telemetry.truck_id == kLaneKeepFh2024Id;
  steer_context.junction_hold = false;
  // t is measured on the path's first lane, so lanes may only be added after it.
  const auto command = steer_with_default_tuning(path, *t, telemetry.pos_x, telemetry.pos_z, telemetry.heading,
                                                 static_cast<double>(telemetry.speed_ms), 0.0, steer_context);
  if (!command) return std::nullopt;

  GpsStepOutput out;
  out.steer = command->steer;
  out.state = std::string(kLaneKeepWord);
  out.lane_t = *t;
  // Moved only now, since the steering law reads the path.
  out.lanes = std::move(path);
  out.junction_unresolved = false;
  out.flagged_road_ahead = flagged;
  return out;
}

}  // namespace drovara::gps::gps_drive
