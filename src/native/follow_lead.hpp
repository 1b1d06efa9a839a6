#pragma once
// Speed decisions from the traffic snapshot: the follow speed and brake behind the lead vehicle,
// the stop cap before the destination, stopped vehicles and a red light, and the test of vehicle
// footprints against the truck's lane path. Pure functions: no game memory, no state. Speeds are
// m/s, distances metres.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"

namespace drovara::native::awareness {

// The follow distances of the tick, from the settings.
struct FollowGaps {
  double queue_gap_m = 0;
  double acc_time_gap_s = 0;
  double acc_min_gap_m = 0;
  double red_brake_distance_m = 0;
};

struct FollowResult {
  double target_speed = 0;  // m/s; +infinity with nothing to follow
  double brake = 0;         // 0 to 1
  bool slow_lead = false;   // the lead moves at 1.2 m/s or less
  std::optional<double> lead_speed{};  // m/s, when there is a lead
  bool inside_time_gap = false;        // the lead is nearer than the time gap at its speed
};

struct PathHit {
  bool hit = false;
  double distance = 0;  // along the path to the nearest hit; meaningful only with a hit
};

// (30 mph)^2 in m^2/s^2: the red-light braking start distance is stated for a truck at 30 mph.
inline constexpr double kThirtyMphSquared = 179.86028544;
// Braking for a stop line or a standing vehicle aims to halt this far short of it, metres.
inline constexpr double kStopMarginM = 8.0;

// A heavy truck's service brake as a stop for a standing vehicle is planned: the air brake takes
// this long to build, then holds this deceleration (a loaded rig, not an empty one on dry road).
inline constexpr double kTruckBrakeDelayS = 0.5;
inline constexpr double kTruckBrakeDecel = 2.5;  // m/s²
// A lane change at speed takes about this long, from the blinker to the next lane's centre.
inline constexpr double kLaneChangeS = 6.0;
// Beyond the stop itself: the gap kept behind the vehicle and the truck's own front.
inline constexpr double kStandingMarginM = 20.0;
// Vehicles are read at least this far around the truck.
inline constexpr double kTrafficRangeM = 150.0;

// Metres a truck at `speed` (m/s) needs to stand still with that brake.
double truck_stop_distance(double speed);
// How far ahead a vehicle standing in the truck's lane must be seen at `speed` (m/s): the stop
// from that speed with a truck's brake, the margin, and the length of a lane change at that
// speed, so that the truck can still pass it where the next lane is free. Never below the
// traffic range.
double standing_lookahead_m(double speed);

// The deceleration that stops from 30 mph within the braking start distance (m) less the margin:
// the reference every red-light and stop brake is measured against.
double stop_deceleration(double red_brake_distance_m);

// How a lead that stands or crawls is approached: stopped for along a gentle deceleration, or,
// while the truck changes lanes to pass it, braked for only as late as a truck's brake still
// stops it, so that the pass keeps its speed and the stop stays possible.
enum class StandingLeadPlan { Stop, Pass };

FollowResult follow_lead_vehicle(const TrafficSnapshot& snapshot, const FollowGaps& gaps, double own_speed,
                                 StandingLeadPlan plan = StandingLeadPlan::Stop);

// +infinity when nothing applies. `follow_computed`: follow_lead_vehicle ran this tick, so the
// vehicles it placed on the path are its business.
double compute_stop_speed_cap(const TrafficSnapshot& snapshot, const TrafficRequest& request, const FollowGaps& gaps,
                              bool follow_computed);

// Samples the truck's path along `lanes` (the truck's lane first, from parameter t0) and tests
// every footprint of every vehicle against the strip of `half_width` around it.
PathHit check_path_against_traffic(std::span<const TrafficVehicle> vehicles, std::span<const LaneCurve> lanes,
                                   double t0, double extra_offset, double half_width, double max_distance);

// A separating test of a convex footprint against the strip of half width `half_width` around
// each sample's piece; the height filter applies when `has_height`.
PathHit footprint_path_hit(const std::array<shm::Vec2, 4>& corners, double half_width,
                           std::span<const PathSample> samples, bool has_height, double footprint_height,
                           double height_tolerance);

}  // namespace drovara::native::awareness
