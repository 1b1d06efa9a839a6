// The speed the autopilot wants to hold before anything on the road asks for less: the road limit
// (remembered for a while under GPS drive, else a fallback) or the manual set speed, lowered by
// the adaptive speed, the yaw-rate curve cap and the limiter.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/event_log.hpp"
#include "drive/step_sections.hpp"
#include "drive/step_start.hpp"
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
std::optional<Target> road_limit_base(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now,
                                      bool memory_mode) {
  StepState& s = state.step;
  bool reported_unusable = false;
  if (shm::telemetry_field_available(frame, "nav_speed_limit_ms")) {
    const double limit = frame.nav_speed_limit_ms;
    if (limit > 0.5 && std::isfinite(limit)) {
      if (memory_mode && std::isfinite(frame.pos_x) && std::isfinite(frame.pos_z)) {
        s.road_limit_memory = RoadLimitMemory{limit, now, frame.pos_x, frame.pos_z};
      }
      return Target{limit, false};
    }
    reported_unusable = true;
  }
  if (memory_mode && s.road_limit_memory && now - s.road_limit_memory->at <= kMemoryAgeS &&
      std::hypot(frame.pos_x - s.road_limit_memory->pos_x, frame.pos_z - s.road_limit_memory->pos_z) <= kMemoryRangeM) {
    return Target{s.road_limit_memory->limit_ms, false};
  }
  if (reported_unusable && state.features.gps_drive && usable(state.settings.fallback_limit_kmh)) {
    s.speed_target_reason = "fallback_limit";
    return Target{state.settings.fallback_limit_kmh / kKmh, true};
  }
  return std::nullopt;
}

}  // namespace

namespace autopilot {

std::optional<double> speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now) {
  const config::Settings& set = state.settings;
  const config::Features& live = state.features;
  StepState& s = state.step;
  double target = 0;

  if (set.speed_mode == "manual") {
    s.speed_target_reason = "manual_speed";
    s.road_limit_memory.reset();
    if (!usable(set.manual_speed_kmh)) return std::nullopt;
    target = set.manual_speed_kmh / kKmh;
  } else {
    s.speed_target_reason = "road_limit";
    const bool memory_mode = set.speed_mode == "road_limit" && live.gps_drive && state.engaged;
    if (!memory_mode) s.road_limit_memory.reset();
    const auto base = road_limit_base(state, frame, now, memory_mode);
    if (!base) return std::nullopt;
    target = base->value;
    if (set.road_offset_enabled) {
      const double offset = set.speed_offset_kmh / kKmh;
      // A fallback is a guess already: it is only ever lowered by the offset.
      if (!base->fallback || offset < 0) target = std::max(target + offset, 1.0 / kKmh);
    }
  }

  if (live.adaptive_speed && state.lead_feed) {
    const LeadFeed& lead = *state.lead_feed;
    if (now - lead.reported_at > set.acc_feed_timeout_s) {
      state.lead_feed.reset();
      push_event(state.event_log, "lead feed expired - resuming set speed");
    } else {
      const double gap_speed = (lead.distance_m - set.acc_min_gap_m) / set.acc_time_gap_s;
      double c = gap_speed;
      if (lead.distance_m >= set.acc_min_gap_m && lead.speed_ms) c = util::max_keeping_first(gap_speed, 0.95 * *lead.speed_ms);
      c = std::max(c, 0.0);
      if (target > c) {
        target = c;
        s.speed_target_reason = "adaptive_speed";
      }
    }
  }

  // The truck's own yaw says how much it turns, but in a GPS lane change much of that turn is
  // the change's own S-curve, which is not a bend to slow down for: the road's bends are then
  // capped from the lanes ahead alone.
  const bool own_lane_change = live.gps_drive && state.gps.maneuver_active;
  if (live.curve_speed && !own_lane_change) {
    const double omega = std::abs(static_cast<double>(static_cast<float>(state.yaw_rate))) * 2.0 * std::numbers::pi;
    if (omega >= kCurveYawFloorRad) {
      double c = curve_lateral_limit(s.dynamic_curve_lat, set.curve_lat_accel) / omega;
      const bool coach = state.last_frame && is_coach(state, *state.last_frame);
      if (!coach) c = util::max_keeping_first(c, set.curve_min_kmh / kKmh);
      if (target > c) {
        target = c;
        s.speed_target_reason = "curve_speed";
      }
    }
  }

  if (live.speed_limiter) {
    const double c = (set.limiter_kmh - 2.0) / kKmh;
    if (target > c) {
      target = c;
      s.speed_target_reason = "speed_limiter";
    }
  }
  return std::max(target, 0.0);
}

}  // namespace autopilot

namespace sections {

void apply_speed_target(AutopilotState& state, StepContext& ctx) {
  const std::optional<double> target = autopilot::speed_target(state, ctx.frame, ctx.now);
  ctx.overspeed_margin = 0.35;
  if (target) {
    ctx.cap = *target;
    ctx.cap_reason = state.step.speed_target_reason;
    ctx.speed_control_active = ctx.features.speed_control;
  } else if (ctx.features.speed_control && ctx.features.gps_drive) {
    // The truck may hold its speed but not gain until a limit is known.
    ctx.cap = std::max(ctx.v, 0.0);
    ctx.cap_reason = "waiting_for_road_limit";
    ctx.speed_control_active = true;
    ctx.waiting_for_road_limit = true;
  } else {
    ctx.cap = 0;
    ctx.cap_reason.reset();
    ctx.speed_control_active = false;
  }
}

}  // namespace sections
}  // namespace drovara::drive
