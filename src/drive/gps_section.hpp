#pragma once
// The GPS drive section of the control step: who steers (the driver, the arrival approach, the
// route follower), the route follower's passes, the speed caps and obstacle verdicts on the lane
// path it adopts, and the steering output with its fallbacks. This header holds what the
// section remembers between ticks (StepState::gps_section), what its parts hand each other within
// one tick, the parts as functions of their own inputs and memory (namespace sections) and the
// glue that applies them (namespace autopilot).

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collision/verdict.hpp"
#include "config/features.hpp"
#include "config/settings.hpp"
#include "config/tuning.hpp"
#include "drive/heading_hold.hpp"
#include "drive/section_output.hpp"
#include "gps/cross_traffic.hpp"
#include "gps/route_gap.hpp"
#include "gps/route_preview.hpp"
#include "native/g_meter.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_cache.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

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

// What the obstacle verdicts remember between ticks.
struct ObstacleVerdictMemory {
  static constexpr double kNever = -std::numeric_limits<double>::infinity();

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
};

// What the speed caps remember between ticks: the crossing decision and how long it stays
// published.
struct SpeedCapsMemory {
  gps::cross_traffic::CrossingMemory crossing;
  double crossing_hold_until = -std::numeric_limits<double>::infinity();
  double next_crossing_log_at = 0;
};

// What the steering output remembers between ticks.
struct SteerOutputMemory {
  static constexpr double kNever = -std::numeric_limits<double>::infinity();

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

  ObstacleVerdictMemory obstacles;  // cleared per drive

  // ---- speed caps ----
  SpeedCapsMemory speed_caps;
  bool road_flag_ahead = false;  // the adopted path's; cleared per drive
  std::optional<gps::PreviewGeometry> preview_geometry;  // this tick's; the status shows it

  SteerOutputMemory steering;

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

namespace sections {

// What the driver take-over check reads of the tick: the wheel reader's axis, the frame's
// steering input and the published steering.
struct DriverTakeoverInputs {
  const std::deque<double>& steering_history;  // the published steering, oldest first
  std::vector<std::optional<double>> recent_steering{};  // the last min(n, 4) commands, oldest first
  std::optional<double> last_steering_cmd{};
  bool axis_valid = false;  // the wheel reader read a fresh axis this tick
  double axis = 0;
  double input_steering = 0;  // the frame's
  double now = 0;
  double sustained_gain = 1.0;  // the steering output's, which scales the history without an echo
};
// Whether the driver steers: the wheel left the commands, or the input left the history (by more
// than 0.24; an empty history always has).
bool driver_takes_over(const DriverTakeoverInputs& in, DriverSteerDetector& detector);

// What the obstacle verdicts read of the tick: the guard's verdict on the adopted path and what
// the tick knows around it.
struct ObstacleCapsInputs {
  const shm::TelemetrySnapshot& frame;
  double now = 0;
  double v = 0;  // m/s, the tick's speed
  bool coach = false;
  bool maneuver_active = false;  // the route follower drives a lane change
  bool signal_side = false;      // the route follower signals a side
  bool arrived = false;          // the destination arrival's report of the tick
  bool finishing = false;
  bool road_flag_ahead = false;  // the adopted path flags the road ahead
  double brake_demand = 0;       // the tick's so far: any demand holds the speed
  double decel_demand = 0;       // m/s^2, likewise
  collision::CollisionVerdict verdict{};  // the guard's scan of the path this tick
  // The outcome of the verdict the tick before kept; none when it kept none.
  std::optional<collision::ScanOutcome> previous_outcome{};
};
struct ObstacleCapsOutput {
  SpeedRequest speed;
  std::optional<std::string> word_override;  // "OBSTACLE STOP" or "CHECK OBSTACLE"
  std::vector<std::string> log_lines;        // for the log, in order
};
// The collision guard's verdict on the path turned into a speed request, holds and words.
// `tuning`: the coach's block confirmation and the horizon seam.
ObstacleCapsOutput obstacle_caps(const ObstacleCapsInputs& in, ObstacleVerdictMemory& memory,
                                 const config::TuningConfig& tuning);
// What the speed caps read of the tick and of the lane path it adopted.
struct SpeedCapsInputs {
  const shm::TelemetrySnapshot& frame;
  const native::TrafficSnapshot& traffic;
  std::span<const native::LaneCurve> lanes{};  // the adopted path
  double t = 0;                               // the truck's place on its first lane
  double path_cap = std::numeric_limits<double>::infinity();  // m/s, the path's junction approach
  bool road_flag = false;                                     // the path flags the road ahead
  double now = 0;
  double v = 0;  // m/s, the tick's speed
  config::Features features{};  // the tick's gated switches
  bool coach = false;
  bool car = false;              // the car profile drives
  double incoming_cap = 0;       // m/s, the tick's cap before the path's obstacle verdict
  bool word_override = false;    // the tick already has an override word
  bool maneuver_active = false;  // the route follower drives a lane change
  bool passing = false;          // ... to pass a vehicle in the truck's lane
  double maneuver_offset_m = 0;
  double steer_output = 0;      // the steering of the last completed tick
  double wheelbase_m = 4.0;     // the rig's steering wheelbase
  double stability_factor = 1;  // the vehicle state's
  double curve_cap_ms = std::numeric_limits<double>::infinity();  // the tick's lowest curve cap so far
  std::optional<double> last_throttle_cmd{};
  std::optional<double> last_brake_cmd{};
  std::optional<gps::CrossingResult> last_crossing{};  // the crossing verdict published so far
};
struct SpeedCapsOutput {
  SpeedRequest speed;
  bool path_in_junction = false;
  std::optional<bool> aligned_straight;  // measured only for a near-straight steering
  bool indicator_asked = false;          // the turn ahead decides the indicator request
  std::optional<std::string> indicator;  // "l", "r" or none
  std::optional<std::string> word_override;  // replaces the tick's
  std::optional<gps::PreviewGeometry> preview_geometry;
  std::optional<double> dynamic_curve_lat;  // the envelope's limit, when speed control ran
  double curve_cap_ms = std::numeric_limits<double>::infinity();
  std::optional<gps::CrossingResult> last_crossing;  // to publish
  std::optional<std::string> log_line;
};
// The speed caps of an adopted lane path: curves and junctions, the cross-traffic decision,
// vehicles met inside junctions or lane changes and stationary vehicles on the path. Only ever
// lowers the tick's cap. `settings`: the curve limits and the follow gaps.
SpeedCapsOutput speed_caps(const SpeedCapsInputs& in, SpeedCapsMemory& memory, const config::Settings& settings);

// Whether the last clear sweep still reaches past the stopping distance at `speed_ms`, aged by
// the way driven since its scene was observed, with the speed no higher than it was then: the
// truck may keep its throttle while the guard looks again.
bool clear_sweep_covers_stop(const ObstacleVerdictMemory& m, double now, double speed_ms);

// The tick's speed so far, as the steering parts read it.
struct TickSpeed {
  double cap = 0;  // m/s
  std::optional<std::string> cap_reason{};
  double brake_demand = 0;  // 0..1
  bool gps_speed_hold = false;
  bool turn_guard_active = false;
};
// What the steering parts read of the tick: the section's record so far, the published controls
// and the rig.
struct GpsSteerInputs {
  const shm::TelemetrySnapshot& frame;
  const GpsTick& tick;
  const std::deque<double>& steering_history;  // the published steering, oldest first
  const std::deque<SteerTraceRecord>& steer_trace;
  double now = 0;
  double dt = 0.05;  // s
  double v = 0;      // m/s
  config::Features features{};  // the tick's gated switches
  bool coach = false;
  bool truck = true;          // not the car profile
  double wheelbase_m = 4.0;   // the rig's steering wheelbase
  double envelope_lat = 3.0;  // m/s^2, the envelope's dynamic lateral limit
  double yaw_rate = 0;        // filtered, turns per second
  double steer_output = 0;    // the steering of the last completed tick
  std::optional<double> last_steering_cmd{};
  std::vector<std::optional<double>> recent_steering{};  // the last min(n, 4) commands, oldest first
  double recenter_grace_until = 0;
  bool path_in_junction = false;
  bool aligned_straight = false;
  TickSpeed speed{};
  double curve_cap_ms = std::numeric_limits<double>::infinity();  // the tick's lowest curve cap so far
  std::optional<native::GMeterReading> gmeter{};                  // the tick's coach G-meter
  std::optional<double> cruise_engage_after{};  // the longitudinal memory's, for the slowdown's raise
};
struct GpsSteerOutput {
  // The section's steering record after the part.
  std::string status;
  bool active = false;
  double cmd = 0;
  double out = 0;
  bool non_finite = false;
  bool reversal_or_excess = false;
  bool standby_running = false;
  bool own_lane_wanted = false;  // the route follower's steering did not stand: look for the own lane

  SpeedRequest speed;
  bool turn_guard_active = false;
  double curve_cap_ms = std::numeric_limits<double>::infinity();
  std::optional<double> recenter_grace_until;  // raised to this
  std::optional<double> handed_back;           // the driver's steering the next ticks start from
  std::optional<double> cruise_engage_after;   // the cruise control engages no earlier than this
  bool forget_route = false;                   // the remembered route spans no gap now
  bool heading_hold_released = false;          // the road curved away: the feature goes off
  SectionActions actions;                      // the cruise control off, the heading hold's lines
  std::optional<std::string> warning;          // for the log
};
// The steering output while the route follower steers: the wheel hand-back, the sustained gain,
// the slew limit, the reversal and excess-turn checks, the settling holds, the turn-load guard
// and the rejoin cap. Asks for the own lane when the follower's steering does not stand.
GpsSteerOutput active_steering(const GpsSteerInputs& in, SteerOutputMemory& memory, HeadingHoldMemory& heading,
                               const config::TuningConfig& tuning);
// The own lane's steering `own_steer` when the route follower cannot steer.
GpsSteerOutput own_lane_steering(const GpsSteerInputs& in, double own_steer, SteerOutputMemory& memory,
                                 const config::TuningConfig& tuning);
// Whether the fallbacks decide this tick's steering (else the GPS turn indicators run).
bool steering_needs_fallbacks(const GpsTick& tick);
// The holds over short gaps and the no-steering fallbacks: the heading hold or a yaw damper, the
// hand-back to the driver, the cruise control kept off and the lane-safety stop.
GpsSteerOutput steering_fallbacks(const GpsSteerInputs& in, SteerOutputMemory& memory, HeadingHoldMemory& heading,
                                  const config::TuningConfig& tuning);
// The "WAIT MATCH" slowdown, the game's cruise control kept off and the warning of a steering
// value that was not a number, on every GPS tick.
GpsSteerOutput steering_finish(const GpsSteerInputs& in, SteerOutputMemory& memory);

}  // namespace sections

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

// The speed caps on an adopted lane path (sections::speed_caps) with the arrival's path capture
// and the obstacle verdicts, applied to the tick.
void speed_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick, const AdoptedPath& path);
// The guard's scan of the path, its verdict kept for the status and the route follower, and
// sections::obstacle_caps applied to the tick.
void physical_obstacle_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick,
                            std::span<const native::LaneCurve> lanes, double t);
// The steering parts applied to the tick: the active steering, the own-lane search (a game read)
// with the caps on the lane it finds, the fallbacks and the finish.
void gps_steering_output(AutopilotState& state, StepContext& ctx, GpsTick& tick);
void gps_steering_fallbacks(AutopilotState& state, StepContext& ctx, GpsTick& tick);
void gps_steering_finish(AutopilotState& state, StepContext& ctx, GpsTick& tick);

// "OFF": every GPS drive memory back to its start, the wheel reader stopped.
void switch_gps_drive_off(AutopilotState& state);

}  // namespace autopilot
}  // namespace drovara::drive
