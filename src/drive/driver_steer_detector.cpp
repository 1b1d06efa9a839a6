// The wheel-echo and override detector of the GPS drive: a wheel that follows the commands is
// no driver, a wheel (or input) that leaves them is.

#include <algorithm>
#include <cmath>
#include <limits>

#include "drive/gps_section.hpp"

namespace drovara::drive {
namespace {

constexpr double kDetectorEchoTolerance = 0.03;
constexpr double kDetectorEchoMemoryS = 0.45;
constexpr double kDetectorOverrideFromRest = 0.24;
constexpr double kDetectorOverrideJump = 0.12;
constexpr double kDetectorOverrideOuter = 0.75;
constexpr double kDetectorBaselineTimeConstantS = 1.25;
// How far the wheel may sit from the history of commands before the driver counts as steering.
constexpr double kDriverDeviation = 0.24;

bool detector_finite_value(const std::optional<double>& x) { return x && std::isfinite(*x); }

}  // namespace

DriverSteerDetector::Answer DriverSteerDetector::update(bool axis_valid, double axis, std::optional<double> last_steer,
                                                        double input, double now,
                                                        std::span<const std::optional<double>> recent) {
  bool echo = false;
  if (axis_valid && std::isfinite(axis) && detector_finite_value(last_steer) && std::isfinite(input)) {
    bool matched = std::fabs(*last_steer - input - axis) <= kDetectorEchoTolerance;
    for (const auto& s : recent) {
      if (detector_finite_value(s) && std::fabs(*s - input - axis) <= kDetectorEchoTolerance) matched = true;
    }
    if (matched) {
      echo_seen_at = now;
      echo = true;
    } else if (echo_seen_at) {
      const double since = now - *echo_seen_at;
      echo = since >= 0 && since <= kDetectorEchoMemoryS;
    }
  }
  if (!echo) {
    *this = DriverSteerDetector{};
    // A valid axis that is not a number counts as the driver's.
    const bool driver = axis_valid ? !(std::fabs(axis) <= kDetectorOverrideFromRest) : false;
    return {driver, false};
  }
  bool driver = false;
  if (!baseline) {
    baseline = axis;
    driver = std::fabs(axis) > kDetectorOverrideFromRest;
  } else {
    const double m = *baseline;
    const double jump = last_axis ? std::fabs(axis - *last_axis) : std::fabs(axis);
    driver = std::fabs(axis - m) > kDetectorOverrideFromRest || jump > kDetectorOverrideJump || std::fabs(axis) > kDetectorOverrideOuter;
    if (!driver) {
      double d = last_update_at ? std::clamp(now - *last_update_at, 0.0, 0.25) : 0.0;
      if (std::isnan(d)) d = 0;
      baseline = m + (axis - m) * (1.0 - std::exp(-d / kDetectorBaselineTimeConstantS));
    }
  }
  last_update_at = now;
  last_axis = axis;
  return {driver, true};
}

double steering_history_deviation(const std::deque<double>& history, double reference, double scale) {
  double best = std::numeric_limits<double>::infinity();
  for (double h : history) {
    const double d = std::fabs(reference - h / scale);
    if (d < best) best = d;
  }
  return best;
}

namespace sections {

bool driver_takes_over(const DriverTakeoverInputs& in, DriverSteerDetector& detector) {
  const double i = in.input_steering;
  const auto answer = detector.update(in.axis_valid, in.axis, in.last_steering_cmd, i, in.now, in.recent_steering);
  const double reference = answer.echo ? (in.axis_valid ? i + in.axis : i) : i;
  const double scale = answer.echo ? 1.0 : in.sustained_gain;
  const double deviation = steering_history_deviation(in.steering_history, reference, scale);
  return answer.driver_override || deviation > kDriverDeviation;
}

}  // namespace sections
}  // namespace drovara::drive
