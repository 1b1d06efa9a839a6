#pragma once
// The closed-loop steering harness: a kinematic single-track truck (optionally with a semitrailer
// hinged at its rear axle) driven along a track of lanes by a steering law called at its own rate
// and held between calls, integrated at 200 Hz. The actuator can scale, lag, rate-limit and delay
// the law's command. It records what a law is judged by: the cross-track and heading error at the
// truck's lane point, the steering, and the lateral acceleration v²κ.
//
// Conventions are the game's: the (x, z) plane, heading ψ in radians with forward (-sin ψ, -cos ψ),
// angles, yaw rates and steering positive to the left, lateral offsets positive to the right.

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/lane_record.hpp"

namespace drovara::testing {

// Builds a track lane by lane from a start pose: straights, arcs split into Bézier pieces of at
// most 45°, and marks for junction lanes.
class TrackBuilder {
 public:
  TrackBuilder(double x, double z, double heading_rad);

  TrackBuilder& straight(double length_m);
  // Positive angle turns left. The pieces' handles are (4/3)·tan(θ/4)·R long, which keeps a
  // cubic within 0.03 % of the circle over 45°.
  TrackBuilder& arc(double radius_m, double angle_rad);
  // The lanes added from here on lie in a junction (tag "junction") until junction_end().
  TrackBuilder& junction_begin();
  TrackBuilder& junction_end();
  // Moves the pen sideways without a lane: the next lane starts `offset_m` to the right.
  TrackBuilder& jump_sideways(double offset_m);

  double x() const { return x_; }
  double z() const { return z_; }
  double heading() const { return heading_; }
  const std::vector<native::LaneCurve>& lanes() const { return lanes_; }

 private:
  void add(native::LaneCurve lane);

  double x_, z_, heading_;
  bool junction_ = false;
  std::vector<native::LaneCurve> lanes_;
};

// The same lanes shifted sideways (positive right), as the neighbouring lane of a road.
std::vector<native::LaneCurve> shifted_lanes(std::span<const native::LaneCurve> lanes, double offset_m);
// The lanes mirrored in x (x -> -x): left and right change places.
std::vector<native::LaneCurve> mirrored_lanes(std::span<const native::LaneCurve> lanes);

struct TruckModel {
  double wheelbase_m = 4.0;
  double gain = 1.0;          // k: road-wheel angle = k · 0.65 · steer
  double lag_s = 0;           // first-order lag of the steering; 0: none
  double rate_limit = std::numeric_limits<double>::infinity();  // steer units per second
  bool one_tick_delay = false;  // the command acts one law tick late
  bool feed_yaw_rate = true;    // the law sees the yaw rate v·tan δ / wb
  std::optional<double> trailer_length_m;  // hinge at the rear axle to the trailer axle
};

// What the law is called with on each of its ticks.
struct LawCall {
  std::span<const native::LaneCurve> lanes;  // from the truck's lane on
  std::size_t lane_index = 0;                // of lanes[0] in the track
  double t0 = 0;
  double x = 0, z = 0;
  float heading = 0;  // turns
  double speed = 0;
  std::optional<double> yaw_rate;
  double cross = 0;  // the truck's offset from its lane line (m, positive right)
  double time = 0;
  double travelled = 0;
};

struct LawAnswer {
  std::optional<double> steer;  // none: the law failed; the last command is held
  std::string status;
  double speed_cap_ms = std::numeric_limits<double>::infinity();  // followed when the setup brakes
};

using SteerLaw = std::function<LawAnswer(const LawCall&)>;

struct LoopSetup {
  double speed = 15;                // m/s, constant
  double law_hz = 20;
  double distance_m = 200;          // the run ends here or at the track's end
  double start_t = 0;               // on lanes[0]
  double start_offset_m = 0;        // right of the lane line
  double start_heading_error = 0;   // rad, positive: the truck points left of the lane
  std::optional<double> start_steer;  // the held command at the start; none: the track's curvature
  // A longitudinal model: with brake_ms2 > 0 the speed starts at start_speed (else `speed`) and
  // follows min(speed, the law's cap), braking at up to brake_ms2 and speeding up at accel_ms2.
  double brake_ms2 = 0;
  double accel_ms2 = 1.0;
  std::optional<double> start_speed;
  double max_time_s = std::numeric_limits<double>::infinity();  // the run also ends here
};

struct LoopSample {
  double time = 0;
  double travelled = 0;  // m
  std::size_t lane = 0;
  double cross = 0;          // m, positive right of the lane line
  double heading_error = 0;  // rad, from the truck's forward to the lane tangent
  double steer = 0;          // the law's command
  double lateral_accel = 0;  // v²κ of the truck's path, m/s²
  double trailer_cross = std::numeric_limits<double>::quiet_NaN();  // trailer axle, m
  double front_cross = 0;    // the front axle's offset from the lane line there, m
  std::string status;
  double speed = 0;  // m/s at the law tick
};

struct Trajectory {
  std::vector<LoopSample> samples;  // one per law tick
  int failures = 0;                 // law ticks without a command
  std::vector<std::string> failure_words;

  // Over the samples with from ≤ travelled ≤ to.
  double max_abs_cross(double from = 0, double to = std::numeric_limits<double>::infinity()) const;
  double max_cross(double from = 0, double to = std::numeric_limits<double>::infinity()) const;
  double min_cross(double from = 0, double to = std::numeric_limits<double>::infinity()) const;
  double steer_peak_to_peak(double from, double to = std::numeric_limits<double>::infinity()) const;
  double cross_peak_to_peak(double from, double to = std::numeric_limits<double>::infinity()) const;
  double max_abs_trailer_cross(double from = 0, double to = std::numeric_limits<double>::infinity()) const;
  // The largest change of the command between two law ticks.
  double max_steer_step(double from = 0, double to = std::numeric_limits<double>::infinity()) const;
  // Where |cross - target| last rose above `tolerance` (0 when it never did).
  double settled_at(double tolerance, double target = 0) const;
};

Trajectory run_closed_loop(std::span<const native::LaneCurve> track, const TruckModel& truck, const LoopSetup& setup,
                           const SteerLaw& law);

}  // namespace drovara::testing
