// The GPS steering output: the demand of the route follower turned into the tick's steering,
// with the wheel hand-back, the sustained gain, the slew limit and the reversal and excess-turn
// checks; without GPS steering the own lane, short holds over gaps, the hand-back to the driver,
// the heading hold or yaw damper and the lane-safety stop.
//
// A steering value that is not a number never reaches the game: the tick sends 0 and hands the
// wheel back to the driver as a "DRIVER" tick does, with one warning line per episode.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/coach_comfort.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "drive/heading_hold.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"
#include "gps/lane_keep.hpp"
#include "gps/route_gap.hpp"

namespace drovara::drive {
namespace {

constexpr std::string_view kSteerLog = "drovara_drive::autopilot";

constexpr std::array<std::string_view, 10> kLaneFollowingWords = {
    "GPS STEER",  "LANE KEEP",    "CHECK LANE",   "WAIT MATCH",    "WAIT ROUTE",
    "LANE CHANGE", "FUEL PULL-IN", "REST PULL-IN", "RECENTER TURN", "COMPANY ENTRY"};
constexpr std::array<std::string_view, 8> kSustainedWords = {"GPS STEER",    "LANE KEEP",    "CHECK LANE",
                                                             "LANE CHANGE",  "FUEL PULL-IN", "REST PULL-IN",
                                                             "RECENTER TURN", "COMPANY ENTRY"};
constexpr std::array<std::string_view, 10> kGapHoldWords = {"RECHECK",  "NO LANE",    "NO DATA",   "NO ROUTE",
                                                            "NO MATCH", "REROUTING",  "OFF ROUTE", "WAIT ROUTE",
                                                            "EXCESS TURN", "STEER REVERSAL"};

template <std::size_t N>
bool gps_word_in(const std::string& word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool gps_truck_profile(const AutopilotState& state) { return state.identification.vehicle_profile != config::VehicleProfile::car; }

// What the steering laws of one tick share.
struct SteerFrame {
  double v0 = 0;     // max(v, 0)
  double k = 0.2;    // curvature per unit of steering
  double limit = 0;  // the envelope's lateral limit, m/s^2
  double a_yaw = 0;  // measured lateral acceleration
  bool fast = false;
  double i = 0;  // the game's input steering
  double e = 0;  // the game's effective steering
};

SteerFrame gps_steer_frame(const AutopilotState& state, const StepContext& ctx) {
  SteerFrame s;
  s.v0 = std::max(ctx.v, 0.0);
  const double wb = state.step.steer_wheelbase_m;
  s.k = gps_truck_profile(state) && wb > 0 ? 0.8 / std::max(wb, 2.5) : 0.2;
  s.limit = ctx.envelope.dynamic_curve_lat;
  s.a_yaw = s.v0 * std::fabs(state.step.outputs.yaw_rate * 2.0 * std::numbers::pi);
  s.fast = s.v0 >= 15.0;
  s.i = static_cast<double>(ctx.frame.input_steering);
  s.e = static_cast<double>(ctx.frame.eff_steering);
  return s;
}

// The output of a law: a value that is not a number marks the tick for the hand-back.
bool finite_steer_output(GpsTick& tick, double value) {
  if (std::isfinite(value)) return true;
  tick.non_finite = true;
  return false;
}

double gps_slewed_output(const AutopilotState& state, const StepContext& ctx, const SteerFrame& s, double from, double to,
                     double scale, double trim) {
  const double slewed = autopilot::steer_slew_limit(from, to, s.v0, ctx.dt, scale, s.k, state.tuning);
  return std::clamp(slewed + trim, -1.0, 1.0);  // NaN passes through to the caller's check
}

bool echoes_command(const AutopilotState& state, double i, double x) {
  const auto& last = state.step.outputs.last_steering_cmd;
  if (last && std::isfinite(*last) && std::fabs(*last - i - x) <= 0.02) return true;
  for (const auto& s : autopilot::recent_steering_samples(state)) {
    if (s && std::isfinite(*s) && std::fabs(*s - i - x) <= 0.02) return true;
  }
  return false;
}

// The GPS command of the trace before this tick's record (see the trace's rule).
std::optional<double> previous_trace_command(const std::deque<SteerTraceRecord>& trace) {
  const std::size_t n = trace.size();
  for (std::size_t back = 2; back <= 3; ++back) {
    if (n >= back && trace[n - back].mode == 1) return trace[n - back].gps_command;
  }
  if (n >= 4) return trace[n - 4].gps_command;
  return std::nullopt;
}

void run_turn_load_guard(AutopilotState& state, StepContext& ctx, const SteerFrame& s, double cmd, double a_cmd,
                         bool aligned) {
  sections::TurnLoadRequest request;
  request.cmd = cmd;
  request.v = s.v0;
  request.k = s.k;
  request.a_cmd = a_cmd;
  request.a_yaw = s.a_yaw;
  request.limit = s.limit;
  request.aligned_straight = aligned;
  const VehicleDynamicsSample sample = autopilot::sample_vehicle_dynamics(ctx.frame);
  const autopilot::TurnLoadSetup setup{ctx.features.speed_control, ctx.features.curve_speed, ctx.coach, ctx.gmeter,
                            sample.roll_risk, sample.slip_angle, state.tuning.curve_brake_gain};
  const autopilot::TurnLoadTick left =
      autopilot::turn_load_guard(setup, request,
                                 {ctx.cap, ctx.cap_reason, ctx.brake_demand, ctx.flags.gps_speed_hold,
                                  ctx.flags.turn_guard_active, state.step.curve_cap_ms});
  ctx.cap = left.cap;
  ctx.cap_reason = left.cap_reason;
  ctx.brake_demand = left.brake_demand;
  ctx.flags.gps_speed_hold = left.gps_speed_hold;
  ctx.flags.turn_guard_active = left.turn_guard_active;
  state.step.curve_cap_ms = left.curve_cap_ms;
}

// How the active output ended.
enum class ActiveEnd { stands, reversal, excess };

ActiveEnd active_output(AutopilotState& state, StepContext& ctx, GpsTick& tick, const SteerFrame& s) {
  GpsSectionMemory& m = state.gps_section;
  const shm::TelemetrySnapshot& f = ctx.frame;
  const bool pij = ctx.flags.path_in_junction;
  const bool lane_following = gps_word_in(tick.status, kLaneFollowingWords);
  const double old_trim = m.steer_trim;
  const double x = tick.axis;
  double cmd = tick.cmd;
  const double a_cmd = s.v0 * s.v0 * s.k * std::fabs(cmd);

  // Wheel echo and hand-back.
  bool handback = false;
  if (tick.axis_valid && std::isfinite(x)) {
    const bool echoes = echoes_command(state, s.i, x);
    const bool moving = std::fabs(x) > 0.02 || s.fast;
    if (echoes && moving && lane_following) m.last_echo_at = ctx.now;
    const double since_echo = ctx.now - m.last_echo_at;
    handback = lane_following && moving &&
               (echoes || (std::fabs(m.steer_trim) > 0.01 && since_echo >= 0 && since_echo <= 0.45));
  }
  const double held = state.step.outputs.last_steering_cmd.value_or(0.0);

  enum class Route { hand_back, sustained, decay_only };
  Route route = Route::sustained;
  const bool exact_hold_base = s.fast && tick.status == "GPS STEER" && f.game_id == "eut2" && gps_truck_profile(state) &&
                               std::fabs(held) >= 0.012 && held * cmd > 0 && std::fabs(s.i - held) <= 0.0025;
  if (exact_hold_base && (handback || std::fabs(s.e - held) <= 0.0025)) {
    m.sustained_gain = 1.0;
    route = handback ? Route::hand_back : Route::decay_only;
  } else if (!exact_hold_base && handback) {
    m.sustained_gain = 1.0;
    route = Route::hand_back;
  }

  double scale = 1.0;
  if (route == Route::hand_back) {
    m.steer_trim = tick.axis_valid ? x : 0.0;
  } else {
    if (route == Route::sustained) {
      const bool conditions = gps_word_in(tick.status, kSustainedWords) && f.game_id == "eut2" && s.v0 > 3.0 &&
                              gps_truck_profile(state);
      if (conditions && (cmd * s.i > 0 || pij)) {
        m.sustained_gain = autopilot::sustained_steer_factor(m.sustained_gain, state.step.outputs.steering_history, s.i, ctx.dt, s.fast);
        if (cmd * s.i <= 0 || s.limit >= s.a_yaw || (pij && ctx.coach && s.v0 < 11.0)) {
          double extra = (m.sustained_gain - 1.0) * cmd;
          if (!(pij && !s.fast)) extra = std::clamp(extra, -0.08, 0.08);
          cmd = std::clamp(cmd + extra, -1.0, 1.0);
        }
        scale = m.sustained_gain;
      } else {
        m.sustained_gain = 1.0;
      }
    }
    m.steer_trim *= std::exp(-ctx.dt / 0.14);
  }

  // Slew.
  const double slew_scale = (s.fast || (pij && ctx.coach)) ? scale : 1.0;
  const double base_output = state.step.steer_output - old_trim;
  tick.out = gps_slewed_output(state, ctx, s, base_output, cmd, slew_scale, m.steer_trim);
  if (!finite_steer_output(tick, tick.out) || !std::isfinite(cmd)) {
    tick.non_finite = true;
    return ActiveEnd::stands;
  }
  const auto prev_trace = previous_trace_command(m.steer_trace);
  const double v2k = s.v0 * s.v0 * s.k;

  // Reversal.
  const bool strong = std::fabs(cmd) > 0.3 || a_cmd > s.limit;
  const double base = strong ? cmd : tick.out - m.steer_trim;
  const bool loaded = std::fabs(base) > 0.3 || v2k * std::fabs(base) > 0.75 * s.limit;
  const bool on_path = tick.lanes.has_value();
  const bool steer_or_recenter = tick.status == "GPS STEER" || tick.status == "RECENTER TURN";
  bool rs;
  if (ctx.coach) {
    rs = on_path && steer_or_recenter ? std::fabs(base) > 0.14 : true;
  } else {
    rs = !(on_path && tick.status == "GPS STEER" && std::fabs(base) <= 0.08);
  }
  const bool path_ok = ctx.coach && on_path && s.v0 < 10.5 && steer_or_recenter;
  const double limit_x = std::max(2.5 * s.limit, 5.0);
  const bool calm = path_ok && limit_x >= s.a_yaw;
  if (loaded && base * cmd > 0) {
    const int side = cmd > 0 ? 1 : -1;
    if (m.last_reversal_side == -side && ctx.now - m.last_reversal_at < 1.25 &&
        !(path_ok && s.a_yaw <= std::max(s.limit, 3.4))) {
      const bool sharp = prev_trace && cmd * *prev_trace < 0 &&
                         std::fabs(cmd - *prev_trace) > 2.0 * ctx.dt * std::min(8.0 / std::max(v2k, 1.0), 1.3);
      bool reported;
      if (ctx.coach && on_path && steer_or_recenter && s.limit >= s.a_yaw) {
        reported = sharp && std::fabs(cmd) > 0.65;
      } else {
        reported = sharp;
      }
      if (!reported && rs) {
        if (ctx.now - m.reversal_guard_at < 1.25) {
          reported = true;
        } else {
          m.reversal_guard_at = ctx.now;
        }
      }
      if (reported) {
        tick.status = "STEER REVERSAL";
        if (rs) m.reversal_guard_at = ctx.now;
        m.last_reversal_at = ctx.now;
        m.last_reversal_side = side;
        if (calm) {
          if (a_cmd > s.limit) ctx.flags.gps_speed_hold = true;
        } else if (s.a_yaw > limit_x) {
          tick.status = "EXCESS TURN";
        }
        return ActiveEnd::reversal;
      }
    }
    m.last_reversal_at = ctx.now;
    m.last_reversal_side = side;
  }

  // Excess turn.
  const double prev = prev_trace ? *prev_trace : base_output / m.sustained_gain;
  const bool jump = std::fabs(cmd - prev) > 0.15;
  const bool over = a_cmd > limit_x;
  const bool grace = ctx.now < state.decisions.recenter_grace_until;
  enum class Verdict { stands, limited, excess, decide_later };
  Verdict verdict = Verdict::decide_later;
  if (on_path && over && std::fabs(cmd) <= (grace ? 0.65 : 0.3)) {
    if (tick.status == "GPS STEER" && s.limit > s.a_yaw) {
      verdict = calm ? Verdict::stands : Verdict::limited;
    } else if (grace && steer_or_recenter) {
      if (calm) {
        verdict = Verdict::stands;
      } else if (limit_x > s.a_yaw) {
        verdict = Verdict::limited;
      }
    }
  }
  if (verdict == Verdict::decide_later) {
    if (calm) {
      verdict = Verdict::stands;
    } else if (s.a_yaw > limit_x || (jump && over)) {
      verdict = Verdict::excess;
    } else {
      verdict = Verdict::stands;
    }
  }
  if (verdict == Verdict::excess) {
    tick.status = "EXCESS TURN";
    return ActiveEnd::excess;
  }
  if (verdict == Verdict::stands && calm && a_cmd > s.limit) ctx.flags.gps_speed_hold = true;
  if (verdict == Verdict::limited) {
    const double r = std::max(limit_x / std::max(v2k, 1e-6), 0.0);
    const double untrimmed = tick.out - m.steer_trim;
    tick.out = std::clamp(autopilot::clamp_f64(untrimmed, -r, r) + m.steer_trim, -1.0, 1.0);
    if (!finite_steer_output(tick, tick.out)) return ActiveEnd::stands;
    ctx.flags.gps_speed_hold = true;
  }

  // Settling and overshoot.
  state.step.heading_hold.captured_heading.reset();
  const double lim = ctx.features.curve_speed ? s.limit : std::max(s.limit, 3.6);
  const double band = ctx.coach && s.v0 < 10.5 && on_path && steer_or_recenter ? 0.55 : 0.15;
  const double d = base_output / m.sustained_gain;
  if (s.a_yaw > lim || std::fabs(cmd - d) > band || !m.unsettled_at) {
    m.unsettled_at = ctx.now;
    ctx.flags.gps_speed_hold = true;
  } else if (ctx.brake_demand > 0 || ctx.now - *m.unsettled_at < 0.4 || f.cruise_control_ms > 0.5f) {
    ctx.flags.gps_speed_hold = true;
  }
  const bool aligned_hold = ctx.flags.aligned_straight && tick.status == "GPS STEER" && std::fabs(cmd) <= 0.045;
  if (s.v0 > 3.0 && std::fabs(d) >= 0.025 && d * cmd > 0 && !aligned_hold) {
    const double sign = d > 0 ? 1.0 : -1.0;
    if (sign * s.i < 0.3 * std::fabs(d)) {
      if (!m.overshoot_since) m.overshoot_since = ctx.now;
      if (ctx.now - *m.overshoot_since >= 0.25) ctx.flags.gps_speed_hold = true;
    } else {
      m.overshoot_since.reset();
    }
  } else {
    m.overshoot_since.reset();
  }
  run_turn_load_guard(state, ctx, s, cmd, a_cmd, ctx.flags.aligned_straight);
  m.transient_hold.reset();
  m.standby_hold.reset();

  // Lane rejoin after a recentring turn.
  if (steer_or_recenter) {
    if (tick.status == "RECENTER TURN") {
      m.rejoin_until = ctx.now + 0.7;
      m.rejoin_cap_ms = std::sqrt(s.limit / std::max(s.k * std::fabs(cmd), 0.001));
    }
    if (ctx.now < m.rejoin_until) {
      ctx.lower_cap(m.rejoin_cap_ms, "lane_rejoin");
      if (ctx.cap < ctx.v) {
        ctx.flags.gps_speed_hold = true;
        const double term = std::clamp((ctx.v - ctx.cap) * state.tuning.recenter_brake_gain, 0.0, 0.6);
        if (term > ctx.brake_demand) ctx.brake_demand = term;
      }
    }
  }
  if (tick.status == "COMPANY ENTRY") {
    ctx.flags.stop_requested = true;
    if (ctx.features.speed_control && std::fabs(ctx.v) < 0.2) ctx.brake_demand = std::max(ctx.brake_demand, 0.4);
  }
  return ActiveEnd::stands;
}

// Keeps the truck in its own lane when the route follower cannot steer.
bool keep_own_lane(AutopilotState& state, StepContext& ctx, GpsTick& tick, const SteerFrame& s) {
  if (tick.status == "DRIVER" || ctx.frame.game_process_id == 0) return false;
  const std::string_view kind = gps_truck_profile(state) ? "truck" : "car";
  gps::gps_drive::LaneKeepServices services;
  services.open_process = state.gps_process_opener;
  services.builds = state.gps_builds;
  auto own = gps::gps_drive::locate_player_lane(ctx.frame, kind, state.gps_section.gps_yaw_rate, services);
  if (!own || !own->steer || !own->lanes) return false;
  GpsSectionMemory& m = state.gps_section;
  const double own_steer = *own->steer;
  if (!tick.caps_ran && !own->lanes->empty()) {
    autopilot::speed_caps(state, ctx, tick,
                          AdoptedPath{*own->lanes, own->lane_t, std::numeric_limits<double>::infinity(), false});
  }
  tick.out = gps_slewed_output(state, ctx, s, state.step.steer_output - m.steer_trim, own_steer, 1.0, m.steer_trim);
  if (!finite_steer_output(tick, tick.out)) return false;
  tick.status = "LANE KEEP";
  tick.cmd = own_steer;
  run_turn_load_guard(state, ctx, s, own_steer, s.v0 * s.v0 * s.k * std::fabs(own_steer), false);
  tick.active = true;
  m.transient_hold.reset();
  m.standby_hold.reset();
  return true;
}

double distance_from(const GapHoldStart& start, const shm::TelemetrySnapshot& f) {
  return std::hypot(f.pos_x - start.x, f.pos_z - start.z);
}

// The short holds over a lane gap. True when one of them steers this tick.
bool hold_over_gap(AutopilotState& state, StepContext& ctx, GpsTick& tick, const SteerFrame& s) {
  GpsSectionMemory& m = state.gps_section;
  const shm::TelemetrySnapshot& f = ctx.frame;
  const double base = state.step.steer_output - m.steer_trim;
  const double transient_s = state.tuning.transient_gap_hold_s;
  const double standby_s = state.tuning.extended_standby_hold_s;
  if (!m.transient_hold) m.transient_hold = GapHoldStart{ctx.now, f.pos_x, f.pos_z};
  double target = 0;
  bool holds = false;
  if (ctx.now - m.transient_hold->at <= transient_s &&
      distance_from(*m.transient_hold, f) <= std::max(transient_s * s.v0 + 1.5, 3.0)) {
    target = base;
    m.standby_hold.reset();
    holds = true;
  } else {
    if (!m.standby_hold) m.standby_hold = GapHoldStart{ctx.now, f.pos_x, f.pos_z};
    const double since = ctx.now - m.standby_hold->at;
    if (since >= 0 && since <= standby_s && distance_from(*m.standby_hold, f) <= std::max(standby_s * s.v0 + 3.0, 6.0)) {
      target = base * std::exp(-std::max(since - 0.45, 0.0) / 2.5);
      tick.standby_running = true;
      holds = true;
    }
  }
  if (!holds) return false;
  if (!finite_steer_output(tick, target)) return false;
  target = std::clamp(target, -0.45, 0.45);
  tick.out = gps_slewed_output(state, ctx, s, base, target, 1.0, m.steer_trim);
  if (!finite_steer_output(tick, tick.out)) return false;
  ctx.flags.gps_speed_hold = true;
  tick.status = "WAIT MATCH";
  tick.active = true;
  return true;
}

// The wheel goes back to the driver: nothing is steered this tick and the next ticks start
// from the driver's input.
void hand_back_to_driver(AutopilotState& state, const StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.gps_section;
  const double i = static_cast<double>(ctx.frame.input_steering);
  const double driver = std::isfinite(i) ? std::clamp(i, -1.0, 1.0) : 0.0;
  state.step.heading_hold.captured_heading.reset();
  state.step.steer_output = driver;
  state.step.outputs.steering_history = {driver};
  state.step.outputs.last_steering_cmd = driver;
  // Never earlier than the grace a driver intervention already set.
  const double grace = ctx.now + 1.5;
  if (grace > state.decisions.recenter_grace_until) state.decisions.recenter_grace_until = grace;
  m.last_reversal_side = 0;
  m.overshoot_since.reset();
  // A trim or gain that is not a number would never decay: the next ticks start clean.
  if (!std::isfinite(m.steer_trim)) m.steer_trim = 0;
  if (!std::isfinite(m.sustained_gain)) m.sustained_gain = 1.0;
  tick.status = "DRIVER";
  tick.active = false;
  tick.out = 0.0;
}

void press_cruise_off(AutopilotState& state, const StepContext& ctx) {
  if (!(ctx.frame.cruise_control_ms > 0.5f)) return;
  SectionActions off;
  off.press("cruiectrl", 0.15, 1.2);
  (void)actuate(state, ctx.now, off);
}

void engage_cruise_later(StepContext& ctx) {
  double& after = ctx.memory.longitudinal.cruise_engage_after;
  after = std::max(after, ctx.now + 2.0);
}

// No steering at the end of the tick: the heading hold or a yaw damper, and the lane-safety stop.
void no_steering(AutopilotState& state, StepContext& ctx, GpsTick& tick, const SteerFrame& s) {
  GpsSectionMemory& m = state.gps_section;
  const shm::TelemetrySnapshot& f = ctx.frame;
  gps::route_gap::forget_cached_route(m.route_cache);
  ctx.flags.gps_speed_hold = true;
  if (tick.status == "DRIVER") {
    hand_back_to_driver(state, ctx, tick);
    return;
  }
  const bool heading_ok = shm::telemetry_field_available(f, "heading") && shm::telemetry_field_available(f, "avel_y");
  const bool nav_ok = !shm::telemetry_field_available(f, "nav_speed_limit_ms") || f.nav_speed_limit_ms >= 0.0f;
  const bool roll_ok = !shm::telemetry_field_available(f, "roll") || std::fabs(f.roll) < 0.08f;
  double target;
  if (ctx.features.heading_hold && heading_ok && nav_ok && roll_ok) {
    target = autopilot::heading_hold_steer(state, f.heading, f.avel_y);
  } else {
    state.step.heading_hold.captured_heading.reset();
    const bool yaw_ok = shm::telemetry_field_available(f, "avel_y") && std::isfinite(f.avel_y);
    const double damp = yaw_ok ? std::clamp(-1.6 * static_cast<double>(f.avel_y), -0.12, 0.12) : 0.0;
    target = damp + (state.step.steer_output - m.steer_trim) * std::exp(-ctx.dt / 1.8);
    if (std::isfinite(target)) target = std::clamp(target, -0.25, 0.25);
  }
  if (finite_steer_output(tick, target)) {
    tick.out = gps_slewed_output(state, ctx, s, state.step.steer_output - m.steer_trim, target, 1.0, m.steer_trim);
  }
  if (tick.non_finite || !finite_steer_output(tick, tick.out)) {
    hand_back_to_driver(state, ctx, tick);
    return;
  }
  engage_cruise_later(ctx);
  press_cruise_off(state, ctx);
  if (!ctx.features.speed_control) return;
  const std::string& w = tick.status;
  const bool nav_negative = shm::telemetry_field_available(f, "nav_speed_limit_ms") && f.nav_speed_limit_ms < 0.0f;
  const bool strong_stop = w == "OFF ROUTE" || w == "TAKE WHEEL" || w == "LANE DEPARTURE";
  if (!(f.game_process_id != 0 || w == "NO LANE" || strong_stop || nav_negative)) return;
  ctx.lower_cap(0.0, "no_lane_safety");
  const double v0 = s.v0;
  double brake;
  if (strong_stop) {
    brake = std::fabs(ctx.v) > 0.5 ? std::clamp(0.025 * v0 + 0.65, 0.65, 1.0) : 0.55;
  } else {
    brake = std::fabs(ctx.v) > 1.0 ? std::clamp(0.012 * v0 + 0.18, 0.18, 0.42) : 0.35;
  }
  ctx.brake_demand = std::max(ctx.brake_demand, brake);
}

void warn_once_per_episode(AutopilotState& state, const GpsTick& tick) {
  GpsSectionMemory& m = state.gps_section;
  if (!tick.non_finite) {
    m.non_finite_episode = false;
    return;
  }
  if (m.non_finite_episode) return;
  m.non_finite_episode = true;
  config::log_warn(kSteerLog, "GPS steering value is not a number ({}); steering 0 and handing the wheel back to the driver",
                   tick.status);
}

}  // namespace

namespace autopilot {

void gps_steering_output(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  const SteerFrame s = gps_steer_frame(state, ctx);
  if (tick.active) {
    const ActiveEnd end = active_output(state, ctx, tick, s);
    if (tick.non_finite) {
      tick.status = "DRIVER";
      tick.active = false;
      tick.out = 0.0;
      return;
    }
    if (end == ActiveEnd::stands) return;
    tick.active = false;
    tick.reversal_or_excess = true;
  }
  if (!keep_own_lane(state, ctx, tick, s) && tick.non_finite) {
    tick.status = "DRIVER";
    tick.out = 0.0;
  }
}

bool gps_steering_needs_fallbacks(const GpsTick& tick) { return !tick.active; }

void gps_steering_fallbacks(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.gps_section;
  const SteerFrame s = gps_steer_frame(state, ctx);
  if (tick.status == "EXCESS TURN" || tick.status == "STEER REVERSAL") {
    m.last_reversal_side = 0;
    const double grace = ctx.now + 1.0;
    if (grace > state.decisions.recenter_grace_until) state.decisions.recenter_grace_until = grace;
  }
  if (!gps_word_in(tick.status, kGapHoldWords)) {
    m.transient_hold.reset();
    m.standby_hold.reset();
  } else if (hold_over_gap(state, ctx, tick, s)) {
    return;
  }
  if (tick.non_finite) tick.status = "DRIVER";
  no_steering(state, ctx, tick, s);
}

void gps_steering_finish(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.gps_section;
  if (tick.status == "WAIT MATCH") {
    ctx.flags.gps_speed_hold = true;
    if (ctx.features.speed_control) {
      if (std::fabs(ctx.v) < 0.3) {
        ctx.brake_demand = std::max(ctx.brake_demand, 0.25);
      } else if (tick.standby_running && m.standby_hold && ctx.v > 8.0) {
        const double h = std::max(ctx.now - m.standby_hold->at, 0.0);
        if (h > 0.2) {
          engage_cruise_later(ctx);
          press_cruise_off(state, ctx);
          const double cap_w = std::max(ctx.v - 2.0 * (h - 0.2), 8.0);
          ctx.lower_cap(cap_w, "wait_match_slowdown");
          const double term = std::clamp(0.1 * (h - 0.2) + 0.12 * std::max(ctx.v - cap_w, 0.0), 0.0, 0.35);
          ctx.brake_demand = std::max(ctx.brake_demand, term);
        }
      }
    }
  }
  press_cruise_off(state, ctx);
  warn_once_per_episode(state, tick);
}

}  // namespace autopilot
}  // namespace drovara::drive
