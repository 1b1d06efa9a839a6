// The launch acceleration learned from full-throttle launches on level road: the crossing check's
// clear time depends on how fast this rig pulls away.

#include <algorithm>
#include <bit>
#include <cmath>

#include "gps/cross_traffic.hpp"

namespace drovara::gps::cross_traffic {
namespace {

constexpr double kFallbackAccel = 0.6;  // m/s²: what a heavy rig is assumed to manage
// Cap on the learned value. As the estimate is 0.75 of the weakest step, it takes effect once that
// step exceeds about 2.67 m/s².
constexpr double kMaxAccel = 2.0;
constexpr double kGradeTolerance = 0.025;
constexpr double kRoadCheckLength = 35.0;  // m of road ahead that must match the learned grade

// Slope as height difference over the stretch from 1 % of the lane before b to 1 % after it, cut
// off at the lane's ends. On a 100 m lane b = 0 gives 0 to 0.01, or 1 m. A lane too short for a
// usable stretch has no grade.
std::optional<double> launch_lane_grade(const native::LaneCurve& lane, double b) {
  const double hi = std::min(b + 0.01, 1.0), lo = std::max(b - 0.01, 0.0);
  const double ds = (hi - lo) * lane.length;
  if (!(ds > 0.001)) return std::nullopt;
  const auto yh = shm::lane_curve_height(lane.geometry, hi);
  const auto yl = shm::lane_curve_height(lane.geometry, lo);
  if (!yh || !yl) return std::nullopt;
  return (*yh - *yl) / ds;
}

// Slope over the last 1 % of the lane, taken against the stored end height; a lane without a
// height profile has none.
std::optional<double> launch_end_grade(const native::LaneCurve& lane) {
  const double ds = 0.01 * lane.length;
  if (!(ds > 0.001)) return std::nullopt;
  const auto y = shm::lane_curve_height(lane.geometry, 0.99);
  if (!y || !lane.geometry.height) return std::nullopt;
  return (lane.geometry.height->end_y - *y) / ds;
}

RigSignature rig_signature(const shm::TelemetrySnapshot& t) {
  RigSignature s;
  s.game_id = t.game_id;
  s.truck_id = t.truck_id;
  s.session_id = t.session_id;
  s.game_process_id = t.game_process_id;
  s.config_seq = t.config_seq;
  // Comparing the bits makes the match exact and lets a NaN mass equal itself, which would
  // otherwise force a reset on each call.
  s.cargo_mass_bits = std::bit_cast<std::uint32_t>(t.job_cargo_mass_kg);
  s.trailer_connected = shm::truck_flag(t, "trailer_connected");
  s.job_active = t.job_active != 0;
  s.job_cargo_loaded = t.job_cargo_loaded != 0;
  return s;
}

// Every lane within the next 35 m keeps the grade the estimate was learned on.
bool road_matches_grade(std::span<const native::LaneCurve> lanes, double t0, double grade) {
  double covered = 0;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const native::LaneCurve& lane = lanes[i];
    // Only the first lane is entered part-way. With t0 = 0.4 it is sampled at 0.4, at 0.7 and at
    // its end, and a 50 m lane then counts for 30 m, so the next lane is checked as well.
    const double b = i == 0 ? t0 : 0.0;
    if (!shm::lane_curve_height(lane.geometry, 0.0)) return false;
    for (const auto g : {launch_lane_grade(lane, b), launch_lane_grade(lane, (b + 1.0) / 2.0), launch_end_grade(lane)})
      if (!g || !(std::fabs(*g - grade) <= kGradeTolerance)) return false;
    covered += (1.0 - b) * lane.length;
    if (covered >= kRoadCheckLength) break;
  }
  return true;
}

// Drops the launch in progress but keeps a finished estimate.
void clear_launch(LaunchAccelEstimator& e) {
  e.samples.clear();
  e.slow_time = 0;
}

}  // namespace

double launch_accel_estimate(LaunchAccelEstimator& e, const shm::TelemetrySnapshot& telemetry,
                             std::span<const native::LaneCurve> lanes, double t0, double now,
                             std::optional<double> last_throttle, std::optional<double> last_brake) {
  const std::optional<double> g = lanes.empty() ? std::nullopt : launch_lane_grade(lanes.front(), t0);
  const double w = telemetry.wear_engine;
  const double v = telemetry.speed_ms;
  const bool eligible = g && std::fabs(*g) < 0.1 && std::isfinite(w) && w >= 0 && w < 0.35 &&
                        shm::truck_flag(telemetry, "engine_enabled") && telemetry.paused == 0;

  RigSignature signature = rig_signature(telemetry);
  // A changed rig, cargo or session makes earlier launches meaningless, so learning starts over.
  bool reset = !e.signature || !(*e.signature == signature) || !eligible;
  if (e.estimate && (now - e.estimate->time > 60.0 || !g || std::fabs(*g - e.estimate->grade) > kGradeTolerance ||
                     std::fabs(w - e.estimate->wear) > 0.02))
    reset = true;
  if (reset) {
    e.estimate.reset();
    e.previous.reset();
    clear_launch(e);
  }
  e.signature = std::move(signature);

  const bool full_throttle = last_throttle && std::isfinite(*last_throttle) && *last_throttle >= 0.8 && last_brake &&
                             std::isfinite(*last_brake) && *last_brake <= 0.02;
  if (!eligible || !full_throttle) {
    // Stored with low = false, so the first full-throttle call after this only sets a starting
    // point and no step spans the pedal change.
    e.previous = LaunchSample{g.has_value(), g.value_or(0.0), now, v, false};
    clear_launch(e);
  } else {
    const bool low = v >= 0 && v < 8;
    // Copied before previous is overwritten, since the step is measured between the two.
    const std::optional<LaunchSample> old = e.previous;
    e.previous = LaunchSample{g.has_value(), g.value_or(0.0), now, v, low};
    // A lambda, so that its early returns leave only the learning and the answer below is still
    // given.
    [&] {
      if (!low || !old || !old->low) return clear_launch(e);
      const double dt = now - old->time;
      const double dv = v - old->speed;
      const double accel = dt > 0 ? dv / dt : 0.0;
      if (!(dt >= 0.02 && dt <= 0.6)) return clear_launch(e);
      // Time spent pulling weakly adds up: three 0.25 s steps below 0.5 m/s² reach 0.75 s and
      // discard the estimate.
      e.slow_time = accel < 0.5 ? e.slow_time + dt : 0.0;
      if (e.slow_time > 0.6) e.estimate.reset();
      if (!(accel >= 0.8 && accel <= 4.0) || !g || !old->grade_valid || !(std::fabs(*g - old->grade) <= 0.01)) {
        // Only the samples go. Clearing slow_time too would keep it from ever adding up, because
        // weak steps end here.
        e.samples.clear();
        return;
      }
      e.samples.push_back({dt, dv, accel});
      if (e.samples.size() > LaunchAccelEstimator::kMaxSteps)
        e.samples.erase(e.samples.begin(), e.samples.end() - LaunchAccelEstimator::kMaxSteps);
      double sum_dt = 0, sum_dv = 0, min_accel = e.samples.front().accel;
      for (const LaunchStep& s : e.samples) {
        sum_dt += s.dt;
        sum_dv += s.dv;
        min_accel = std::min(min_accel, s.accel);
      }
      // The weakest step sets the estimate. Four 0.25 s steps gaining 0.7, 0.6, 0.55 and 0.65 m/s
      // pass both limits with 1 s and 2.5 m/s; the lowest rate is 2.2, giving 1.65 m/s². After
      // three steps the gain was still 1.85.
      if (sum_dt >= 0.75 && sum_dv >= 2.0) e.estimate = LaunchEstimate{now, std::min(0.75 * min_accel, kMaxAccel), *g, w};
    }();
  }

  if (!e.estimate) return kFallbackAccel;
  // An estimate from another grade does not carry over, so it is dropped and has to be learned
  // again.
  if (!road_matches_grade(lanes, t0, e.estimate->grade)) {
    e.estimate.reset();
    e.samples.clear();
    return kFallbackAccel;
  }
  return std::max(e.estimate->accel, kFallbackAccel);
}

}  // namespace drovara::gps::cross_traffic
