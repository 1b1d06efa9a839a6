// The collision guard's verdict on the adopted lane path, turned into the tick's cap, brake
// demand, holds and GPS word. Sceptical in three places: a coach does not stop at speed for an
// unconfirmed block, a scan that ran out of time or waits for a fresh observation only holds
// the speed briefly, and a prediction that ends short of the stopping distance is softened.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "collision/path/rig_sweep.hpp"
#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/brake_response.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "drive/step_start.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive {
namespace sections {
namespace {

constexpr std::string_view kObstacleLog = "drovara_drive::autopilot";
constexpr std::string_view kPendingReason = "fresh physical observation pending";
constexpr std::string_view kTimeBudgetReason = "collision scan reached its time budget";
constexpr std::string_view kHorizonReason = "physical prediction ends before the required stopping horizon";
// 5 km/h: below this a rejoin cap is an obstacle cap.
constexpr double kRejoinMinCapMs = 1.3888888888888888;
// A cap at or below this stops the truck for the obstacle.
constexpr double kStopCapMs = 0.5;
// A coach slows by this for a block not yet confirmed.
constexpr double kUnconfirmedBlockDecel = 1.44;  // m/s²
// A truck stops this far short of a block, and brakes for it once the stop needs this much.
constexpr double kObstacleStopShortM = 1.2;
constexpr double kObstacleStopFromDecel = 1.0;  // m/s²
// How much further than the braking cap's own standoff (1 m) a block must lie before a truck that
// stopped for it drives on.
constexpr double kRestartRoomM = 2.0;
// A speed no more than this above the clear sweep's own counts as unchanged, m/s.
constexpr double kUnchangedSpeedMs = 0.3;

// Rejections that only mean "look again": the pending observation is a short pause then.
constexpr std::array<std::string_view, 13> kTransientRejections = {
    "scan unavailable",
    "completed scan expired",
    "scene changed during read",
    "unknown rigid actor vtable",
    "rig geometry changed during read",
    "road support edge budget exceeded",
    "selected path changed during scan",
    "own simulation shapes unavailable",
    "dynamic obstacle moved during scan",
    "vehicle moved outside scan tolerance",
    "native dependency changed during read",
    "road support classification budget exceeded",
    "collision scan timed out before checking the route",
};

bool transient_rejection(const std::optional<std::string>& rejection) {
  if (!rejection) return true;
  return std::find(kTransientRejections.begin(), kTransientRejections.end(), *rejection) != kTransientRejections.end();
}

std::string_view obstacle_category_name(ObstacleCategory c) {
  switch (c) {
    case ObstacleCategory::RoadSupport: return "RoadSupport";
    case ObstacleCategory::Cone: return "Cone";
    case ObstacleCategory::Barrier: return "Barrier";
    case ObstacleCategory::WorkZoneSign: return "WorkZoneSign";
    case ObstacleCategory::ParkedOrDynamicVehicle: return "ParkedOrDynamicVehicle";
    case ObstacleCategory::DynamicObstacle: return "DynamicObstacle";
    case ObstacleCategory::StaticObstacle: return "StaticObstacle";
  }
  return "StaticObstacle";
}

std::string obstacle_debug_number(const std::optional<double>& x) { return x ? fmt::format("Some({})", *x) : "None"; }
std::string obstacle_debug_text(const std::optional<std::string>& x) { return x ? fmt::format("Some(\"{}\")", *x) : "None"; }

bool low_contact_of(const CollisionVerdict& v) {
  if (!v.contact || !v.contact->triangle_above_box_floor_m || !v.category) return false;
  const auto& h3 = *v.contact->triangle_above_box_floor_m;
  const double h = std::max({h3[0], h3[1], h3[2]});
  if (!std::isfinite(h)) return false;
  return (*v.category == ObstacleCategory::RoadSupport && h <= 0.18) ||
         (*v.category == ObstacleCategory::StaticObstacle && h <= 0.1);
}

struct VerdictApplication {
  std::optional<double> cap;  // replaces the verdict's own (the horizon seam's raised cap)
  bool hard_block = false;
  std::optional<double> brake_limit;
};

void apply_obstacle_verdict(const ObstacleCapsInputs& in, ObstacleCapsOutput& out, const CollisionVerdict& v,
                            const VerdictApplication& how) {
  const std::optional<double> cap = how.cap ? how.cap : v.cap_ms;
  if (!cap) return;
  const double o = *cap;
  const double s = static_cast<double>(in.frame.speed_ms);
  std::string_view word = "physical_obstacle";
  if (v.rejoin && o >= kRejoinMinCapMs) {
    word = "lane_rejoin";
  } else if (v.outcome == ScanOutcome::Limited || v.outcome == ScanOutcome::Unavailable) {
    word = "obstacle_scan";
  }
  out.speed.lower_cap(o, word);
  double n = 0.6;
  if (how.brake_limit) {
    n = *how.brake_limit;
  } else if (how.hard_block && s > 2.0 && v.distance_m && *v.distance_m <= 1.5) {
    n = 0.95;
  }
  double decel = braking::overspeed_decel(in.v, o, n);
  // A block at a known distance is a stop there: the deceleration that ends it short of the block
  // once the brakes have built up, asked for as soon as the cap says slow down or the stop needs
  // a real brake, and kept while the stop lasts, so it is one steady application.
  if (how.hard_block && !how.brake_limit && v.distance_m) {
    const double stop = braking::stop_decel(in.v, *v.distance_m, kObstacleStopShortM, braking::kPriorDelayS);
    if (in.v > o || stop >= kObstacleStopFromDecel) decel = std::max(decel, std::min(stop, braking::kLawFullDecel));
  }
  out.speed.demand_decel(decel);
  // Any brake demand of the tick, this one or an earlier section's, holds the speed.
  if (std::max({in.brake_demand, in.decel_demand, out.speed.brake_demand, out.speed.decel_demand}) > 0) {
    out.speed.gps_speed_hold = true;
  }
  if (o <= kStopCapMs) {
    out.speed.stop_requested = true;
    if (s < 0.5) out.speed.demand_brake(0.4);
    out.word_override = how.hard_block ? "OBSTACLE STOP" : "CHECK OBSTACLE";
  }
}

// A truck stopped for an obstacle stays stopped while the obstacle stands. Each new scan of a
// standing truck measures the block a little differently (1.03 m, then 1.10 m), and the braking
// cap of a block 1.1 m away is 0.7 m/s: the truck crept closer on every such observation, further
// on a loaded machine where observations lag. It drives on once a scan sees the path clear (any
// verdict other than a block ends the stop) or the block has drawn back by the restart room.
CollisionVerdict held_at_obstacle_stop(ObstacleVerdictMemory& m, CollisionVerdict v, double speed) {
  const bool still_close = !v.distance_m || *v.distance_m < 1.0 + kRestartRoomM;
  m.obstacle_stopped = m.obstacle_stopped && still_close;
  if (m.obstacle_stopped) v.cap_ms = 0.0;
  if (v.cap_ms && *v.cap_ms <= kStopCapMs && speed < kStopCapMs) m.obstacle_stopped = true;
  return v;
}

void hold_for_obstacle_check(ObstacleCapsOutput& out) {
  out.speed.gps_speed_hold = true;
  out.word_override = "CHECK OBSTACLE";
}

void coach_obstacle_block(const ObstacleCapsInputs& in, ObstacleVerdictMemory& m, ObstacleCapsOutput& out,
                          const config::TuningConfig& tuning, const CollisionVerdict& v) {
  const double s = static_cast<double>(in.frame.speed_ms);
  const bool low = low_contact_of(v);
  if (!m.block_first_seen_at) {
    m.block_first_observed = v.observed_at;
    m.block_first_seen_at = in.now;
  }
  const double q = s > 2.5 ? tuning.coach_block_confirm_fast_s : 0.25;
  const double e = in.now - *m.block_first_seen_at;
  const bool fresh = std::isfinite(v.observed_at) && m.block_first_observed && std::isfinite(*m.block_first_observed) &&
                     v.observed_at > *m.block_first_observed + 1e-6;
  if (!m.block_confirmed) {
    if (low) {
      const double settle = v.category == ObstacleCategory::RoadSupport ? 0.4 : 0.3;
      m.block_confirmed = (fresh && e >= settle) || e >= q;
    } else {
      m.block_confirmed = fresh || e >= q;
    }
  }
  m.check_since.reset();
  if (!m.block_confirmed && (s > 4.0 || (low && s > 2.0))) {
    out.speed.lower_cap(std::max(in.v - 1.5, 3.5), "physical_obstacle");
    out.speed.demand_decel(kUnconfirmedBlockDecel);
    hold_for_obstacle_check(out);
    return;
  }
  apply_obstacle_verdict(in, out, held_at_obstacle_stop(m, v, s), {std::nullopt, true, std::nullopt});
}

void limited_obstacle_verdict(const ObstacleCapsInputs& in, ObstacleVerdictMemory& m, ObstacleCapsOutput& out,
                              const config::TuningConfig& tu, const CollisionVerdict& v) {
  const shm::TelemetrySnapshot& f = in.frame;
  const double s = static_cast<double>(f.speed_ms);
  if (v.reason == kTimeBudgetReason && v.cap_ms && std::max(in.v, 0.5) >= *v.cap_ms) {
    if (!m.check_since) m.check_since = in.now;
    if (in.now - *m.check_since <= 0.85) hold_for_obstacle_check(out);
    return;
  }
  m.check_since.reset();
  m.clear_sweep.reset();
  const bool near_destination = shm::telemetry_field_available(f, "nav_distance_m") && f.nav_distance_m <= 45.0f;
  const bool seam = v.reason == kHorizonReason && !in.arrived && !in.finishing && !in.road_flag_ahead &&
                    !near_destination;
  if (!seam) {
    apply_obstacle_verdict(in, out, v, {});
    return;
  }
  if (in.maneuver_active || in.signal_side) {
    if (s >= 14.0) return;
    if (shm::telemetry_field_available(f, "nav_speed_limit_ms") && f.nav_speed_limit_ms >= 19.0f) return;
  }
  if (!v.cap_ms) return;
  const double floor =
      s > 4.0 ? std::max(tu.horizon_seam_speed_floor_ratio * in.v, tu.horizon_seam_min_cap_ms) : tu.horizon_seam_min_cap_ms;
  apply_obstacle_verdict(in, out, v, {std::max(*v.cap_ms, floor), false, tu.horizon_seam_max_brake});
}

void log_obstacle_verdict(const ObstacleCapsInputs& in, ObstacleVerdictMemory& m, ObstacleCapsOutput& out,
                          const CollisionVerdict& v, bool due) {
  const bool repeats = v.outcome == ScanOutcome::Blocked || v.outcome == ScanOutcome::Limited ||
                       v.outcome == ScanOutcome::Unavailable;
  if (!due && !(repeats && in.now >= m.next_obstacle_log_at)) return;
  std::string geom = "None", contact = "None";
  if (v.contact) {
    geom = fmt::format("Some(\"{}\")", v.contact->geometry);
    contact = v.contact->triangle_above_box_floor_m
                  ? fmt::format("Some([{}, {}, {}])", (*v.contact->triangle_above_box_floor_m)[0],
                                (*v.contact->triangle_above_box_floor_m)[1], (*v.contact->triangle_above_box_floor_m)[2])
                  : "None";
  }
  const std::string cat = v.category ? fmt::format("Some({})", obstacle_category_name(*v.category)) : "None";
  const std::optional<std::string> reason = v.reason.empty() ? std::nullopt : std::optional<std::string>(v.reason);
  std::string outcome(autopilot::scan_outcome_name(v.outcome));
  if (!outcome.empty()) outcome[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(outcome[0])));
  out.log_lines.push_back(fmt::format(
      "GPS physical obstacle: status={} confirmed={} cap={} dist={} obj={} cat={} geom={} contact={} "
      "reason={}; speed {:.2f} m/s",
      outcome, m.block_confirmed, obstacle_debug_number(v.cap_ms), obstacle_debug_number(v.distance_m),
      obstacle_debug_text(v.object_id), cat, geom, contact, obstacle_debug_text(reason),
      static_cast<double>(in.frame.speed_ms)));
  m.next_obstacle_log_at = in.now + 2.0;
}

}  // namespace

bool clear_sweep_covers_stop(const ObstacleVerdictMemory& m, double now, double speed_ms) {
  if (!m.clear_sweep) return false;
  const ObstacleVerdictMemory::ClearSweep& c = *m.clear_sweep;
  const double v = std::max(speed_ms, 0.0);
  const double age = now - c.observed_at;
  if (!(v <= c.speed_ms + kUnchangedSpeedMs) || !(age >= 0)) return false;
  const double driven = std::max(v, c.speed_ms) * age;
  return collision::path::sweep_horizon_m(c.speed_ms) - driven >= collision::path::stopping_reach_m(v);
}

ObstacleCapsOutput obstacle_caps(const ObstacleCapsInputs& in, ObstacleVerdictMemory& m,
                                 const config::TuningConfig& tuning) {
  ObstacleCapsOutput out;
  const CollisionVerdict& v = in.verdict;
  const double s = static_cast<double>(in.frame.speed_ms);
  // A sweep along the lane path says nothing of a lane change's path.
  if (in.maneuver_active) m.clear_sweep.reset();
  const bool none_before = !in.previous_outcome;
  const bool changed = !none_before && *in.previous_outcome != v.outcome;

  if (in.coach && v.outcome == ScanOutcome::Blocked) {
    coach_obstacle_block(in, m, out, tuning, v);
  } else {
    if (m.block_first_seen_at && !m.block_confirmed) {
      out.log_lines.push_back(fmt::format("Cleared transient unconfirmed Blocked after {:.0f} ms",
                                          std::max(in.now - *m.block_first_seen_at, 0.0) * 1000.0));
    }
    m.block_first_seen_at.reset();
    m.block_first_observed.reset();
    m.block_confirmed = false;
    if (v.outcome != ScanOutcome::Blocked) m.obstacle_stopped = false;
    switch (v.outcome) {
      case ScanOutcome::Clear:
        m.check_since.reset();
        m.last_clear_at = in.now;
        if (std::isfinite(v.observed_at) && !in.maneuver_active) {
          m.clear_sweep = ObstacleVerdictMemory::ClearSweep{v.observed_at, s};
        } else {
          m.clear_sweep.reset();
        }
        apply_obstacle_verdict(in, out, v, {});
        break;
      case ScanOutcome::Blocked:
        m.check_since.reset();
        m.clear_sweep.reset();
        apply_obstacle_verdict(in, out, held_at_obstacle_stop(m, v, s), {std::nullopt, true, std::nullopt});
        break;
      case ScanOutcome::Unsupported:
        m.check_since.reset();
        m.clear_sweep.reset();
        apply_obstacle_verdict(in, out, v, {});
        break;
      case ScanOutcome::Limited:
        limited_obstacle_verdict(in, m, out, tuning, v);
        break;
      case ScanOutcome::Unavailable: {
        // Never a cap: at most a short hold while the guard looks again.
        const bool pending = v.reason == kPendingReason && transient_rejection(v.last_rejection);
        if (!m.check_since) m.check_since = in.now;
        if (pending && in.now - *m.check_since <= 0.55) hold_for_obstacle_check(out);
        break;
      }
    }
  }
  log_obstacle_verdict(in, m, out, v, none_before || changed);
  return out;
}

}  // namespace sections

namespace autopilot {

void physical_obstacle_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick,
                            std::span<const native::LaneCurve> lanes, double t) {
  const double offset = state.gps.maneuver_active ? state.gps.maneuver_offset_m : 0.0;
  const RigTelemetryScope scope = guard::telemetry_scope(ctx.frame);
  sections::ObstacleCapsInputs in{ctx.frame};
  in.verdict = state.neighbours.guard ? state.neighbours.guard->physical_scan_step(scope, lanes, t, ctx.now, offset)
                                      : NoCollisionGuard{}.physical_scan_step(scope, lanes, t, ctx.now, offset);
  in.now = ctx.now;
  in.v = ctx.v;
  in.coach = ctx.coach;
  in.maneuver_active = state.gps.maneuver_active;
  in.signal_side = state.gps.signal_side.has_value();
  in.arrived = tick.arrived;
  in.finishing = tick.finishing;
  in.road_flag_ahead = state.step.gps_section.road_flag_ahead;
  in.brake_demand = ctx.brake_demand;
  in.decel_demand = ctx.decel_demand;
  if (state.decisions.route_static_obstacle) in.previous_outcome = state.decisions.route_static_obstacle->outcome;
  state.decisions.route_static_obstacle = guard::clone_scan_record(in.verdict);
  const sections::ObstacleCapsOutput out = sections::obstacle_caps(in, state.step.gps_section.obstacles, state.tuning);
  apply(out.speed, ctx);
  if (out.word_override) tick.word_override = out.word_override;
  for (const std::string& line : out.log_lines) config::log_info(sections::kObstacleLog, "{}", line);
}

}  // namespace autopilot
}  // namespace drovara::drive
