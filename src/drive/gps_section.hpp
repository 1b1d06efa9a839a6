#pragma once
// The GPS drive section of the control step: who steers (the driver, the arrival approach, the
// route follower), the route follower's passes, the speed caps and obstacle verdicts on the lane
// path it adopts, and the steering output with its fallbacks. This header holds what the
// section remembers between ticks and what its parts hand each other within one tick.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gps/route_gap.hpp"
#include "gps/route_preview.hpp"
#include "native/gps_route.hpp"
#include "native/junction_reader.hpp"
#include "native/itinerary_cache.hpp"
#include "native/lane_record.hpp"

namespace drovara::drive {

struct AutopilotState;
struct StepContext;

// Tells the driver's own steering from a wheel that merely follows the commands.
struct DriverSteerDetector {
  std::optional<double> baseline;  // wheel position treated as "at rest" while it echoes
  std::optional<double> last_update_at;
  std::optional<double> last_axis;
  std::optional<double> echo_seen_at;

  struct Answer {
    bool driver_override = false;
    bool echo = false;
  };
  // `recent` are the last steering commands (oldest first, at most four count).
  Answer update(bool axis_valid, double axis, std::optional<double> last_steer, double input, double now,
                std::span<const std::optional<double>> recent);
};

// The smallest |reference - h / scale| over the history; +infinity when empty, NaN terms skipped.
double steering_history_deviation(const std::deque<double>& history, double reference, double scale);

struct SteerTraceRecord {
  std::uint64_t mode = 0;  // 1 when GPS steering was active
  double gps_command = 0;
  std::optional<double> output;
  std::uint64_t wheel_valid = 0;
  double wheel_axis = 0;
  double time = 0;   // 0.01 s
  double speed = 0;  // 0.01 m/s
  double input_steering = 0;  // 0.0001
  double eff_steering = 0;
  double yaw_rate_filtered = 0;  // turns/s, 0.0001
  double last_throttle = 0;
};
inline constexpr std::size_t kSteerTraceLength = 20;

// Where and when a steering hold over a lane gap began.
struct GapHoldStart {
  double at = 0;
  double x = 0;
  double z = 0;
};

struct GpsSectionMemory {
  static constexpr double kNever = -std::numeric_limits<double>::infinity();

  // ---- route follower ----
  std::optional<double> gps_yaw_rate;  // rad/s, low-pass filtered for the steering law
  DriverSteerDetector driver_detector;
  std::deque<SteerTraceRecord> steer_trace;
  double next_route_hold_log_at = 0;
  std::optional<std::pair<std::string, std::string>> last_lane_decision;
  std::string gps_word = "OFF";  // the published GPS DRIVE word
  native::ItineraryCache lane_memory;
  gps::RouteGapCache route_cache;  // the remembered live route that spans short lane gaps
  // What the pull-in's junction searches read from the game, kept between ticks.
  native::itinerary::JunctionLaneCache pull_in_junctions;
  native::itinerary::RouteCache pull_in_route;
  std::optional<std::string> indicator_request;  // this tick's, "l" or "r"

  // ---- obstacle verdicts (cleared per drive) ----
  std::optional<double> block_first_observed;
  std::optional<double> block_first_seen_at;
  bool block_confirmed = false;
  std::optional<double> check_since;
  double last_clear_at = kNever;
  // The last clear verdict's sweep along the lane path itself (no lane change running): the loop
  // time of the scene it rests on and the truck's speed then. None once a verdict of another kind
  // or a lane change intervenes.
  struct ClearSweep {
    double observed_at = 0;
    double speed_ms = 0;
  };
  std::optional<ClearSweep> clear_sweep;
  bool obstacle_stopped = false;  // standing still for a block that still stands
  double next_obstacle_log_at = 0;

  // ---- speed caps ----
  bool road_flag_ahead = false;  // cleared per drive
  std::optional<gps::PreviewGeometry> preview_geometry;
  double crossing_hold_until = kNever;
  double next_crossing_log_at = 0;

  // ---- steering output ----
  double sustained_gain = 1.0;
  double steer_trim = 0;
  double last_echo_at = kNever;
  double reversal_guard_at = kNever;
  double last_reversal_at = kNever;
  int last_reversal_side = 0;
  std::optional<double> unsettled_at;
  std::optional<double> overshoot_since;
  std::optional<GapHoldStart> transient_hold;
  std::optional<GapHoldStart> standby_hold;
  double rejoin_until = kNever;
  double rejoin_cap_ms = std::numeric_limits<double>::infinity();
  // A steering value that was not a number is being handed back to the driver; one warning
  // line per episode.
  bool non_finite_episode = false;

  // Back to the start of a drive (the controller was created, engaged or released).
  void reset_drive();
};

// A lane path the section adopted this tick.
struct AdoptedPath {
  std::span<const native::LaneCurve> lanes;
  double t = 0;
  double cap = std::numeric_limits<double>::infinity();  // m/s, +inf: none
  bool road_flag = false;
};

// What the parts of the section hand each other within one tick.
struct GpsTick {
  double cmd = 0;  // steering demand
  bool active = false;
  std::string status;
  std::optional<std::vector<native::LaneCurve>> lanes;
  double t = 0;
  bool axis_valid = false;
  double axis = 0;
  std::optional<std::string> word_override;
  std::optional<std::string> indicator;  // "l" or "r"
  bool caps_ran = false;                 // the speed caps ran on a lane path this tick
  bool arrived = false;
  bool finishing = false;
  double out = 0;  // the steering output
  bool reversal_or_excess = false;
  bool standby_running = false;  // the longer gap hold steers this tick
  bool non_finite = false;       // a steering value was not a number: the wheel goes to the driver
};

namespace autopilot {

// The lane of `lanes` whose nearest point lies closest to (x, z).
struct NearestLane {
  double distance = 0;
  double t = 0;
  std::size_t index = 0;
};
// None when no lane can be evaluated; lanes that fail to evaluate are skipped, and of equal
// distances the earlier lane wins.
std::optional<NearestLane> nearest_lane(std::span<const native::LaneCurve> lanes, double x, double z);

// The speed caps on an adopted lane path; also runs the obstacle verdicts.
void speed_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick, const AdoptedPath& path);
// The collision guard's verdict on the path turned into caps, brake demand, holds and words.
// Whether the last clear sweep still reaches past the stopping distance at `speed_ms`, aged by
// the way driven since its scene was observed, with the speed no higher than it was then: the
// truck may keep its throttle while the guard looks again.
bool clear_sweep_covers_stop(const GpsSectionMemory& m, double now, double speed_ms);

void physical_obstacle_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick,
                            std::span<const native::LaneCurve> lanes, double t);
// The steering output while GPS steering is active, and the own-lane search (first piece).
void gps_steering_output(AutopilotState& state, StepContext& ctx, GpsTick& tick);
// The holds over short gaps and the no-steering fallbacks (second piece); then the cruise-control
// press of every GPS tick.
void gps_steering_fallbacks(AutopilotState& state, StepContext& ctx, GpsTick& tick);
// The "WAIT MATCH" slowdown and the game's cruise control kept off, on every GPS tick.
void gps_steering_finish(AutopilotState& state, StepContext& ctx, GpsTick& tick);
// Whether the fallbacks of the second piece decide this tick's steering (else the GPS turn
// indicators run).
bool gps_steering_needs_fallbacks(const GpsTick& tick);

// "OFF": every GPS drive memory back to its start, the wheel reader stopped.
void switch_gps_drive_off(AutopilotState& state);

}  // namespace autopilot
}  // namespace drovara::drive
