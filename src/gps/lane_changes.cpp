#include "gps/lane_changes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gps/curve_caps.hpp"

namespace drovara::gps::gps_drive {

std::optional<native::NativeError> decide_lane_changes(LaneChangeStep& step) {
  if (!step.route_merge) return std::nullopt;
  // No neighbour lane can be found yet, so the topology of every merge fails: hold the lane and
  // wait, slowing to stop before the lanes end.
  const shm::TelemetrySnapshot& f = *step.telemetry;
  const bool company_ahead =
      std::any_of(step.path.begin(), step.path.end(), [](const native::LaneCurve& l) { return l.company_entry; });
  double room = step.path.empty() ? 0 : (1 - step.t) * step.path[0].length;
  for (std::size_t i = 1; i < step.path.size(); ++i) room += step.path[i].length;
  const config::TuningConfig defaults;
  const config::TuningConfig& tuning = step.memory ? step.memory->tuning : defaults;
  double cap = merge_wait_cap(false, false, false, false, room, static_cast<double>(f.speed_ms),
                              static_cast<double>(f.nav_speed_limit_ms), static_cast<double>(f.nav_distance_m),
                              company_ahead, step.flagged_road_ahead, tuning.open_road_wait_floor_ratio,
                              tuning.open_road_wait_floor_min_ms);
  if (std::isnan(cap)) cap = std::numeric_limits<double>::infinity();
  step.cap = std::min(step.cap, cap);
  step.check_lane = true;
  if (step.memory) {
    step.lateral_target = 0.0;
    step.memory->cap_reason = "lane topology";
  }
  return std::nullopt;
}

}  // namespace drovara::gps::gps_drive
