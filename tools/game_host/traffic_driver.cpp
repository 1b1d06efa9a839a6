#include "traffic_driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace drovara::tools {
namespace {

struct Corner {
  double x, z;
};

std::array<Corner, 4> box_corners(const ContactBox& b) {
  const double fx = -std::sin(b.heading), fz = -std::cos(b.heading);  // along the box
  const double rx = -fz, rz = fx;                                       // across it
  std::array<Corner, 4> out{};
  int i = 0;
  for (const double l : {b.half_length, -b.half_length}) {
    for (const double w : {b.half_width, -b.half_width}) {
      out[static_cast<std::size_t>(i++)] = {b.x + fx * l + rx * w, b.z + fz * l + rz * w};
    }
  }
  return out;
}

// A lane's half width around a vehicle's line: a box reaching this far in is in its lane.
constexpr double kLaneBandMarginM = 0.5;

}  // namespace

std::optional<TrafficLeader> traffic_leader(const ContactBox& self, std::span<const TrafficMover> others,
                                            double look_ahead) {
  const double fx = -std::sin(self.heading), fz = -std::cos(self.heading);
  const double band = self.half_width + kLaneBandMarginM;
  std::optional<TrafficLeader> best;
  for (const TrafficMover& other : others) {
    double near = std::numeric_limits<double>::infinity(), far = -near;
    double lat_min = near, lat_max = -near;
    for (const Corner& c : box_corners(other.box)) {
      const double dx = c.x - self.x, dz = c.z - self.z;
      const double along = dx * fx + dz * fz - self.half_length;  // from the follower's front
      const double lat = dx * -fz + dz * fx;
      near = std::min(near, along);
      far = std::max(far, along);
      lat_min = std::min(lat_min, lat);
      lat_max = std::max(lat_max, lat);
    }
    // Behind the follower's front, beside its lane or out of sight: not its leader.
    if (!(far > 0) || lat_min > band || lat_max < -band || near > look_ahead) continue;
    const double gap = std::max(near, 0.0);
    const double speed = other.speed * std::cos(other.box.heading - self.heading);
    if (!best || gap < best->gap) best = TrafficLeader{gap, speed};
  }
  return best;
}

double traffic_next_speed(double speed, double free_speed, const std::optional<TrafficLeader>& leader, double dt,
                          const TrafficDriverModel& m) {
  const double v = std::max(speed, 0.0);
  const double v0 = std::max(free_speed, 0.0);
  // The free road term: towards the profile's speed, and at once down to it when the profile
  // slows (the scenario's own speeds are how its author drives the vehicle).
  double accel = v0 > 0.1 ? m.max_accel * (1.0 - std::pow(v / v0, 4)) : -m.comfortable_decel;
  if (leader) {
    const double closing = v - leader->speed;
    const double wanted = m.standstill_gap + std::max(v * m.time_gap + v * closing / (2.0 * std::sqrt(m.max_accel * m.comfortable_decel)), 0.0);
    const double gap = std::max(leader->gap, 0.1);
    accel -= m.max_accel * (wanted / gap) * (wanted / gap);
  }
  accel = std::max(accel, -m.hardest_decel);
  return std::clamp(v + accel * dt, 0.0, v0);
}

}  // namespace drovara::tools
