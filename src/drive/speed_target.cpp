#include "drive/speed_target.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"
#include "drive/step_start.hpp"
#include "drive/vehicle_state.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive {
namespace {

constexpr double kKmh = 3.6;
constexpr double kMemoryAgeS = 15.0;
constexpr double kMemoryRangeM = 250.0;
constexpr double kCurveYawFloorRad = 0.022;

bool usable(double value) { return value > 0 && std::isfinite(value); }

struct Target {
  double value = 0;
  bool fallback = false;
};

// The road-limit base target, before the offset; none when no limit is known.
std::optional<Target> road_limit_base(const SpeedTargetInputs& in, SpeedTargetMemory& m, const config::Settings& set,
                                      bool memory_mode) {
  const shm::TelemetrySnapshot& frame = in.frame;
  bool reported_unusable = false;
  if (shm::telemetry_field_available(frame, "nav_speed_limit_ms")) {
    const double limit = frame.nav_speed_limit_ms;
    if (limit > 0.5 && std::isfinite(limit)) {
      if (memory_mode && std::isfinite(frame.pos_x) && std::isfinite(frame.pos_z)) {
        m.road_limit = RoadLimitMemory{limit, in.now, frame.pos_x, frame.pos_z};
      }
      return Target{limit, false};
    }
    reported_unusable = true;
  }
  if (memory_mode && m.road_limit && in.now - m.road_limit->at <= kMemoryAgeS &&
      std::hypot(frame.pos_x - m.road_limit->pos_x, frame.pos_z - m.road_limit->pos_z) <= kMemoryRangeM) {
    return Target{m.road_limit->limit_ms, false};
  }
  if (reported_unusable && in.features.gps_drive && usable(set.fallback_limit_kmh)) {
    m.reason = "fallback_limit";
    return Target{set.fallback_limit_kmh / kKmh, true};
  }
  return std::nullopt;
}

// The target before the adaptive speed, the curve cap and the limiter; none when no limit or set
// speed is known.
std::optional<double> base_target(const SpeedTargetInputs& in, SpeedTargetMemory& m, const config::Settings& set) {
  if (set.speed_mode == "manual") {
    m.reason = "manual_speed";
    m.road_limit.reset();
    if (!usable(set.manual_speed_kmh)) return std::nullopt;
    return set.manual_speed_kmh / kKmh;
  }
  m.reason = "road_limit";
  const bool memory_mode = set.speed_mode == "road_limit" && in.features.gps_drive && in.engaged;
  if (!memory_mode) m.road_limit.reset();
  const auto base = road_limit_base(in, m, set, memory_mode);
  if (!base) return std::nullopt;
  double target = base->value;
  if (set.road_offset_enabled) {
    const double offset = set.speed_offset_kmh / kKmh;
    // A fallback is a guess already: it is only ever lowered by the offset.
    if (!base->fallback || offset < 0) target = std::max(target + offset, 1.0 / kKmh);
  }
  return target;
}

}  // namespace

namespace sections {

SpeedTargetOutput speed_target(const SpeedTargetInputs& in, SpeedTargetMemory& m, const config::Settings& set) {
  const config::Features& live = in.features;
  SpeedTargetOutput out;
  const std::optional<double> base = base_target(in, m, set);
  if (!base) return out;
  double target = *base;

  if (live.adaptive_speed && in.lead_feed) {
    const LeadFeed& lead = *in.lead_feed;
    if (in.now - lead.reported_at > set.acc_feed_timeout_s) {
      out.lead_feed_expired = true;
      out.actions.announce("lead feed expired - resuming set speed");
    } else {
      const double gap_speed = (lead.distance_m - set.acc_min_gap_m) / set.acc_time_gap_s;
      double c = gap_speed;
      if (lead.distance_m >= set.acc_min_gap_m && lead.speed_ms) c = util::max_keeping_first(gap_speed, 0.95 * *lead.speed_ms);
      c = std::max(c, 0.0);
      if (target > c) {
        target = c;
        m.reason = "adaptive_speed";
      }
    }
  }

  // The truck's own yaw says how much it turns, but in a GPS lane change much of that turn is
  // the change's own S-curve, which is not a bend to slow down for: the road's bends are then
  // capped from the lanes ahead alone.
  if (live.curve_speed && !in.own_lane_change) {
    const double omega = std::abs(static_cast<double>(static_cast<float>(in.yaw_rate))) * 2.0 * std::numbers::pi;
    if (omega >= kCurveYawFloorRad) {
      double c = autopilot::curve_lateral_limit(in.dynamic_curve_lat, set.curve_lat_accel) / omega;
      if (!in.coach) c = util::max_keeping_first(c, set.curve_min_kmh / kKmh);
      if (target > c) {
        target = c;
        m.reason = "curve_speed";
      }
    }
  }

  if (live.speed_limiter) {
    const double c = (set.limiter_kmh - 2.0) / kKmh;
    if (target > c) {
      target = c;
      m.reason = "speed_limiter";
    }
  }
  out.target = std::max(target, 0.0);
  return out;
}

SpeedTargetCap speed_target_cap(const std::optional<double>& target, const std::string& reason,
                                const config::Features& features, double v) {
  SpeedTargetCap c;
  if (target) {
    c.cap = *target;
    c.reason = reason;
    c.speed_control_active = features.speed_control;
  } else if (features.speed_control && features.gps_drive) {
    // The truck may hold its speed but not gain until a limit is known.
    c.cap = std::max(v, 0.0);
    c.reason = "waiting_for_road_limit";
    c.speed_control_active = true;
    c.waiting_for_road_limit = true;
  }
  return c;
}

}  // namespace sections

namespace autopilot {

std::optional<double> speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now) {
  const SpeedTargetInputs in{frame,
                             now,
                             state.features,
                             state.engagement.engaged,
                             state.lead_feed,
                             state.step.outputs.yaw_rate,
                             state.step.dynamic_curve_lat,
                             state.features.gps_drive && state.gps.maneuver_active,
                             state.tick_state.last_frame && is_coach(state, *state.tick_state.last_frame)};
  SpeedTargetOutput out = sections::speed_target(in, state.step.speed_target, state.settings);
  if (out.lead_feed_expired) state.lead_feed.reset();
  actuate(state, now, out.actions);
  return out.target;
}

}  // namespace autopilot
}  // namespace drovara::drive
