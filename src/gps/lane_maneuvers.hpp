#pragma once
// The lane manoeuvre planner: before the GPS drive starts or continues a lateral move it asks
// whether the space the truck will sweep on the target offset is free of traffic, ahead of the
// truck and behind it. One yes or no; whatever cannot be evaluated is not clear. A third
// operation finds the game's lane record next to the truck's lane on a side.
//
// Vehicle fields use native's names: footprints (bodies), chain_complete (ready to be swept
// with its motion), speed_known (velocity valid), parked (checked through its bodies only),
// same_lane and the presence of along_speed (the two lane relations: on the truck's lane, moving
// the truck's way). The snapshot's lane_view is the player view and partial its flag.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps::lane_maneuvers {

// Work bounds of one plan.
inline constexpr std::size_t kMaxLanes = 128;
inline constexpr std::size_t kMaxForwardSamples = 512;
inline constexpr std::size_t kMaxBehindSamples = 128;
inline constexpr std::size_t kMaxVehicles = 128;

// One straight piece of a manoeuvre path.
struct ManeuverSample {
  std::optional<double> start_height;  // absent without a usable height profile
  std::optional<double> end_height;
  shm::Vec2 start;
  shm::Vec2 direction;  // unit
  double length = 0;
  double s = 0;  // path distance of the start from the truck's point; negative behind it
};

enum class NeighbourMatch : std::uint8_t {
  Side,     // lane index moved one step towards the requested side
  Reverse,  // moved one step the other way: lanes numbered from the other edge
};

struct NeighbourLane {
  std::uint64_t address = 0;
  NeighbourMatch match = NeighbourMatch::Side;
};

// Whether the truck may move (or go on moving) `offset_m` sideways from `lane` at t, with the
// lanes `ahead` following it on the route. True = clear.
bool plan(const native::TrafficSnapshot& traffic, const native::LaneCurve& lane, double t, double offset_m,
          const shm::TelemetrySnapshot& telemetry, double rig_length_m, std::span<const native::LaneCurve> ahead,
          bool in_progress, bool short_margins);

// The same test along the lane chain `lanes` at offset 0 from t on its first lane, leaving out
// the traffic that moves along with the truck.
bool route_is_clear(const native::TrafficSnapshot& traffic, std::span<const native::LaneCurve> lanes, double t,
                    const shm::TelemetrySnapshot& telemetry, double rig_length_m);

// The path `distance` metres back from t at `offset_m`, from the truck backwards; the part
// beyond the lane's start continues straight. None when an evaluation fails or the path turns.
std::optional<std::vector<ManeuverSample>> trace_behind(const native::LaneCurve& lane, double t, double offset_m,
                                                        double distance);

// The vehicle test against the samples: horizon H (s), half width W, margin ahead S, margin
// behind B, the lane point P0 and unit tangent T0 at the truck. True = clear.
bool check_vehicles(std::span<const native::TrafficVehicle> vehicles, std::span<const ManeuverSample> samples,
                    const shm::TelemetrySnapshot& telemetry, double rig_length_m, double horizon_s,
                    double half_width_m, double margin_ahead_m, double margin_behind_m, shm::Vec2 p0, shm::Vec2 t0);

// Copies of the vehicles, without those on the truck's lane moving its way at 0.45 of
// `own_speed` or more (they drive along with the truck).
std::vector<native::TrafficVehicle> vehicles_to_check(std::span<const native::TrafficVehicle> vehicles,
                                                      double own_speed);

// The game lane record beside the lane record at `lane_address` on the side of `offset_m`
// (2.7 < |offset_m| < 5.1); none on a failed read or check and when the match is ambiguous.
std::optional<NeighbourLane> find_neighbour_lane(const native::NativeRead& reader, std::uint64_t module_base,
                                                 const native::GameBuild& build, std::uint64_t lane_address,
                                                 double offset_m);

}  // namespace drovara::gps::lane_maneuvers
