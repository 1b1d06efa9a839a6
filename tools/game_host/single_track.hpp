#pragma once
// The kinematic single-track truck shared by the stand-in game and the steering-law harness: a
// rear-axle reference point, road-wheel angle = max_wheel_angle * steer, a first-order lag and a
// rate limit between the command and the wheel, and an optional semitrailer hinged at the rear
// axle. Heading in radians with forward (-sin h, -cos h); steer, angles and yaw positive left.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace drovara::tools {

struct SingleTrackTruck {
  double wheelbase_m = 4.0;
  double max_wheel_angle = 0.65;  // rad of road-wheel angle at steer 1
  double lag_s = 0;               // first-order lag of the wheel; 0: none
  double rate_limit = std::numeric_limits<double>::infinity();  // steer units per second
  std::optional<double> trailer_length_m{};  // hinge at the rear axle to the trailer axle
};

struct SingleTrackState {
  double x = 0, z = 0;  // rear axle, world m
  double heading = 0;   // rad
  double trailer_heading = 0;
  double steer = 0;     // where the wheel is, after lag and rate limit
};

inline double single_track_yaw_rate(const SingleTrackTruck& t, double speed, double steer) {
  return speed * std::tan(t.max_wheel_angle * steer) / t.wheelbase_m;
}

// The wheel follows `command` (lag, then the rate limit), then the truck moves `dt` s at `speed`
// along the heading of the step's middle; the trailer turns towards the truck's heading.
inline void single_track_step(const SingleTrackTruck& t, SingleTrackState& s, double command, double speed,
                              double dt) {
  double desired = command;
  if (t.lag_s > 0) desired = s.steer + (command - s.steer) * (1.0 - std::exp(-dt / t.lag_s));
  const double max_step = t.rate_limit * dt;
  s.steer += std::clamp(desired - s.steer, -max_step, max_step);

  const double yaw = single_track_yaw_rate(t, speed, s.steer);
  const double mid = s.heading + yaw * dt / 2.0;
  s.x += speed * -std::sin(mid) * dt;
  s.z += speed * -std::cos(mid) * dt;
  if (t.trailer_length_m) s.trailer_heading += speed * std::sin(s.heading - s.trailer_heading) / *t.trailer_length_m * dt;
  s.heading += yaw * dt;
}

}  // namespace drovara::tools
