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

#include <fmt/format.h>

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
namespace sections {
namespace {

// Turns the route follower's demand into one bounded wheel command per tick, passing it through
// separate parts that share the SteerPart helper. gps_steering_output runs the active law first
// and turns to the game's own lane when that law is inactive or ends in a reversal or excess turn;
// gps_steering_fallbacks then covers a tick that nothing steers, and gps_steering_finish slows a
// waiting truck and issues the warning. steer_inputs gathers the state for each part and
// apply_steering writes the result back, so a later part sees what an earlier one decided.
// SteerOutputMemory carries the wheel trim, the sustained gain and the hold timers between ticks.
// The finish has to come after the fallbacks, because it reads the standby flag and start time
// they set.
constexpr std::string_view kSteerLog = "drovara_drive::autopilot";

// Only under these words can the wheel axis be taken as an echo of the sent command and moved into
// the trim.
constexpr std::array<std::string_view, 10> kLaneFollowingWords = {
    "GPS STEER",  "LANE KEEP",    "CHECK LANE",   "WAIT MATCH",    "WAIT ROUTE",
    "LANE CHANGE", "FUEL PULL-IN", "REST PULL-IN", "RECENTER TURN", "COMPANY ENTRY"};
// The lane-following words without the two waits, "WAIT MATCH" and "WAIT ROUTE": while waiting,
// the sustained gain falls back to 1.
constexpr std::array<std::string_view, 8> kSustainedWords = {"GPS STEER",    "LANE KEEP",    "CHECK LANE",
                                                             "LANE CHANGE",  "FUEL PULL-IN", "REST PULL-IN",
                                                             "RECENTER TURN", "COMPANY ENTRY"};
// Inactive statuses that may be bridged by a short hold. Any other word clears both hold timers in
// steering_fallbacks, so a later gap starts with its full time again.
constexpr std::array<std::string_view, 10> kGapHoldWords = {"RECHECK",  "NO LANE",    "NO DATA",   "NO ROUTE",
                                                            "NO MATCH", "REROUTING",  "OFF ROUTE", "WAIT ROUTE",
                                                            "EXCESS TURN", "STEER REVERSAL"};

// The words of a lane path that no longer matches the route. Once the holds over the gap have run
// out, a truck moving on a road that goes on is handed back to its driver with "TAKE WHEEL" rather
// than stopped in its running lane.
constexpr std::array<std::string_view, 2> kLostMatchWords = {"NO MATCH", "WAIT MATCH"};
constexpr double kHandBackMinSpeedMs = 5.0;   // slower than this the lane-safety stop is no danger
constexpr double kRoadGoesOnM = 45.0;         // navigation left beyond this: not the route's end

template <std::size_t N>
bool gps_word_in(const std::string& word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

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

SteerFrame steer_frame(const GpsSteerInputs& in) {
  SteerFrame s;
  s.v0 = std::max(in.v, 0.0);
  const double wb = in.wheelbase_m;
  // A longer wheelbase bends the path less for the same steering: 4 m gives 0.8 / 4 = 0.2, the
  // same as the default, and 8 m gives 0.1. The 2.5 m floor keeps a tiny wheelbase from inflating
  // the value beyond 0.32.
  s.k = in.truck && wb > 0 ? 0.8 / std::max(wb, 2.5) : 0.2;
  s.limit = in.envelope_lat;
  // The factor of 2 pi takes the yaw rate from turns to radians per second, so that speed times
  // yaw rate is an acceleration that can be compared with limit.
  s.a_yaw = s.v0 * std::fabs(in.yaw_rate * 2.0 * std::numbers::pi);
  s.fast = s.v0 >= 15.0;
  s.i = static_cast<double>(in.frame.input_steering);
  s.e = static_cast<double>(in.frame.eff_steering);
  return s;
}

// One steering part at work: the tick's record and speed as the part leaves them.
struct SteerPart {
  // Both references must outlive the part; only out is handed back by value.
  const GpsSteerInputs& in;
  const config::TuningConfig& tuning;
  GpsSteerOutput out;
  TickSpeed speed;  // the tick's so far with this part's request on top
  SteerFrame s;

  SteerPart(const GpsSteerInputs& inputs, const config::TuningConfig& tu) : in(inputs), tuning(tu), speed(inputs.speed) {
    const GpsTick& t = inputs.tick;
    // The output starts as a copy of the tick, because apply_steering writes all of these fields
    // back: one left unset here would overwrite the tick with a default.
    out.status = t.status;
    out.active = t.active;
    out.cmd = t.cmd;
    out.out = t.out;
    out.non_finite = t.non_finite;
    out.reversal_or_excess = t.reversal_or_excess;
    out.standby_running = t.standby_running;
    out.turn_guard_active = inputs.speed.turn_guard_active;
    out.curve_cap_ms = inputs.curve_cap_ms;
    s = steer_frame(inputs);
  }

  // Written twice on purpose: speed is the running total that later steps of this part compare
  // against, while out.speed holds only what this part asks for.
  void lower_cap(double c, std::string_view reason) {
    if (c < speed.cap) {
      speed.cap = c;
      speed.cap_reason = std::string(reason);
    }
    out.speed.lower_cap(c, reason);
  }
  void demand_brake(double b) {
    speed.brake_demand = std::max(speed.brake_demand, b);
    out.speed.demand_brake(b);
  }
  void hold_speed() {
    speed.gps_speed_hold = true;
    out.speed.gps_speed_hold = true;
  }
  void request_stop() { out.speed.stop_requested = true; }
  void raise_grace(double until) {
    // Keeps the latest of several requests within one part, so a shorter grace cannot cut a longer
    // one.
    if (!out.recenter_grace_until || until > *out.recenter_grace_until) out.recenter_grace_until = until;
  }
  double grace_until() const {
    return out.recenter_grace_until ? std::max(in.recenter_grace_until, *out.recenter_grace_until) : in.recenter_grace_until;
  }
  // The steering the tick started from (the last completed tick's, or the driver's once handed back).
  double steer_output() const { return out.handed_back.value_or(in.steer_output); }

  // The output of a law: a value that is not a number marks the tick for the hand-back.
  bool finite_output(double value) {
    // The mark is only ever set here, never cleared, so one bad value counts for the rest of the
    // part even if a later value is finite.
    if (std::isfinite(value)) return true;
    out.non_finite = true;
    return false;
  }
  // Both from and to are values without the trim. The trim is added after the limiter, so a
  // driver's offset does not use up the permitted change, and the sum is then kept within [-1, 1].
  double slewed(double from, double to, double scale, double trim) const {
    const double v = autopilot::steer_slew_limit(from, to, s.v0, in.dt, scale, s.k, tuning);
    return std::clamp(v + trim, -1.0, 1.0);  // NaN passes through to the caller's check
  }
  void press_cruise_off() {
    // Written as a negated comparison so that a cruise speed that is not a number also counts as
    // cruise being off.
    if (!(in.frame.cruise_control_ms > 0.5f)) return;
    out.actions.press("cruiectrl", 0.15, 1.2);
  }
  void engage_cruise_later() {
    // Pushes the time to at least two seconds from now but never pulls it forward: at now = 100 a
    // stored 101 becomes 102, while a stored 103 stays.
    const double at = in.now + 2.0;
    const double before = out.cruise_engage_after.value_or(in.cruise_engage_after.value_or(at));
    out.cruise_engage_after = std::max(before, at);
  }
  void turn_load_guard(double cmd, double a_cmd, bool aligned) {
    TurnLoadRequest request;
    request.cmd = cmd;
    request.v = s.v0;
    request.k = s.k;
    request.a_cmd = a_cmd;
    request.a_yaw = s.a_yaw;
    request.limit = s.limit;
    request.aligned_straight = aligned;
    const VehicleDynamicsSample sample = autopilot::sample_vehicle_dynamics(in.frame);
    const autopilot::TurnLoadSetup setup{in.features.speed_control, in.features.curve_speed, in.coach, in.gmeter,
                                         sample.roll_risk, sample.slip_angle, tuning.curve_brake_gain};
    const autopilot::TurnLoadTick left = autopilot::turn_load_guard(
        setup, request,
        {speed.cap, speed.cap_reason, speed.brake_demand, speed.gps_speed_hold, out.turn_guard_active, out.curve_cap_ms});
    // The guard is given the totals so far and its answer is merged as a further request, so it
    // can tighten the cap or the brake but not loosen them.
    if (left.cap < speed.cap) lower_cap(left.cap, left.cap_reason.value_or(std::string()));
    demand_brake(left.brake_demand);
    if (left.gps_speed_hold) hold_speed();
    out.turn_guard_active = left.turn_guard_active;
    out.curve_cap_ms = left.curve_cap_ms;
  }
};

// True when input steering plus wheel axis reproduces a command already sent, within 0.02. With
// 0.10 sent, an input of 0.04 and an axis of 0.055 leave 0.005, an echo. The recent samples are
// tried too, so a match with an older command still counts.
bool echoes_command(const GpsSteerInputs& in, double i, double x) {
  const auto& last = in.last_steering_cmd;
  if (last && std::isfinite(*last) && std::fabs(*last - i - x) <= 0.02) return true;
  for (const auto& s : in.recent_steering) {
    if (s && std::isfinite(*s) && std::fabs(*s - i - x) <= 0.02) return true;
  }
  return false;
}

// The GPS command of the trace before this tick's record (see the trace's rule).
std::optional<double> previous_trace_command(const std::deque<SteerTraceRecord>& trace) {
  const std::size_t n = trace.size();
  // The newest record belongs to this tick, so the search starts one before it. With five records
  // it tries index 3, then 2, and takes the first with mode 1; failing that it returns index 1
  // whatever its mode. Fewer than four records without a match give no value.
  for (std::size_t back = 2; back <= 3; ++back) {
    if (n >= back && trace[n - back].mode == 1) return trace[n - back].gps_command;
  }
  if (n >= 4) return trace[n - 4].gps_command;
  return std::nullopt;
}

// How the active output ended.
enum class ActiveEnd { stands, reversal, excess };

ActiveEnd active_output(SteerPart& p, SteerOutputMemory& m, HeadingHoldMemory& heading) {
  const GpsSteerInputs& in = p.in;
  const SteerFrame& s = p.s;
  GpsSteerOutput& tick = p.out;
  const shm::TelemetrySnapshot& f = in.frame;
  const bool pij = in.path_in_junction;
  const bool lane_following = gps_word_in(tick.status, kLaneFollowingWords);
  // Kept before the trim changes below, because the previous output still contains this old trim
  // and it has to be subtracted from that output for the slew.
  const double old_trim = m.steer_trim;
  const bool axis_valid = in.tick.axis_valid;
  const double x = in.tick.axis;
  double cmd = tick.cmd;
  // Taken from the follower's demand before the sustained gain enlarges it; the load checks
  // further down use this figure.
  const double a_cmd = s.v0 * s.v0 * s.k * std::fabs(cmd);

  // Wheel echo and hand-back.
  bool handback = false;
  if (axis_valid && std::isfinite(x)) {
    const bool echoes = echoes_command(in, s.i, x);
    const bool moving = std::fabs(x) > 0.02 || s.fast;
    if (echoes && moving && lane_following) m.last_echo_at = in.now;
    const double since_echo = in.now - m.last_echo_at;
    // Once a trim above 0.01 exists, the hand-back survives 0.45 s without a fresh echo, so a
    // single missed match does not start the decay.
    handback = lane_following && moving &&
               (echoes || (std::fabs(m.steer_trim) > 0.01 && since_echo >= 0 && since_echo <= 0.45));
  }
  const double held = in.last_steering_cmd.value_or(0.0);

  enum class Route { hand_back, sustained, decay_only };
  Route route = Route::sustained;
  // At speed, the game's input already sits within 0.0025 of the last command and on the side of
  // the new one. The loop is then closed, and a sustained gain on top would push the wheel past
  // the demand.
  const bool exact_hold_base = s.fast && tick.status == "GPS STEER" && f.game_id == "eut2" && in.truck &&
                               std::fabs(held) >= 0.012 && held * cmd > 0 && std::fabs(s.i - held) <= 0.0025;
  // If the effective steering has arrived as well, the gain is reset and the trim only decays. If
  // it still lags, neither branch applies and the route stays sustained.
  if (exact_hold_base && (handback || std::fabs(s.e - held) <= 0.0025)) {
    m.sustained_gain = 1.0;
    route = handback ? Route::hand_back : Route::decay_only;
  } else if (!exact_hold_base && handback) {
    m.sustained_gain = 1.0;
    route = Route::hand_back;
  }

  double scale = 1.0;
  if (route == Route::hand_back) {
    m.steer_trim = axis_valid ? x : 0.0;
  } else {
    if (route == Route::sustained) {
      const bool conditions = gps_word_in(tick.status, kSustainedWords) && f.game_id == "eut2" && s.v0 > 3.0 && in.truck;
      // Input and demand must point the same way for a gain to build up, except in a junction,
      // where they may differ.
      if (conditions && (cmd * s.i > 0 || pij)) {
        m.sustained_gain = autopilot::sustained_steer_factor(m.sustained_gain, in.steering_history, s.i, in.dt, s.fast);
        // The extra steering is held back once measured lateral acceleration exceeds the limit,
        // unless the input opposes the demand or a coach is in a junction below 11 m/s.
        if (cmd * s.i <= 0 || s.limit >= s.a_yaw || (pij && in.coach && s.v0 < 11.0)) {
          double extra = (m.sustained_gain - 1.0) * cmd;
          // Example: gain 1.4 on a demand of 0.30 adds 0.12, cut to 0.08, giving 0.38. In a
          // junction below 15 m/s the cut is skipped and the result is 0.42.
          if (!(pij && !s.fast)) extra = std::clamp(extra, -0.08, 0.08);
          cmd = std::clamp(cmd + extra, -1.0, 1.0);
        }
        scale = m.sustained_gain;
      } else {
        m.sustained_gain = 1.0;
      }
    }
    // Fades the trim with a time constant of 0.14 s whatever the tick length: a 0.05 s tick keeps
    // about 70 percent of it.
    m.steer_trim *= std::exp(-in.dt / 0.14);
  }

  // Slew.
  const double slew_scale = (s.fast || (pij && in.coach)) ? scale : 1.0;
  const double base_output = in.steer_output - old_trim;
  tick.out = p.slewed(base_output, cmd, slew_scale, m.steer_trim);
  // The command is tested as well as the output, since an infinite command can leave the clamp as
  // a finite 1.0.
  if (!p.finite_output(tick.out) || !std::isfinite(cmd)) {
    tick.non_finite = true;
    return ActiveEnd::stands;
  }
  const auto prev_trace = previous_trace_command(in.steer_trace);
  // Lateral acceleration per unit of steering: 20 m/s with k = 0.2 gives 80, so a command of 0.05
  // stands for 4 m/s^2.
  const double v2k = s.v0 * s.v0 * s.k;

  // Reversal.
  const bool strong = std::fabs(cmd) > 0.3 || a_cmd > s.limit;
  // A strong command is judged by itself at once; a weaker one by what the slew limit actually let
  // through, so a small flicker that never reaches the wheel does not count.
  const double base = strong ? cmd : tick.out - m.steer_trim;
  const bool loaded = std::fabs(base) > 0.3 || v2k * std::fabs(base) > 0.75 * s.limit;
  const bool on_path = in.tick.lanes.has_value();
  const bool steer_or_recenter = tick.status == "GPS STEER" || tick.status == "RECENTER TURN";
  bool rs;
  // rs tells whether a swing that is not sharp may still be reported when it repeats. A small
  // steering value on a known path is exempt: up to 0.14 for a coach under "GPS STEER" or
  // "RECENTER TURN", up to 0.08 otherwise and only under "GPS STEER".
  if (in.coach) {
    rs = on_path && steer_or_recenter ? std::fabs(base) > 0.14 : true;
  } else {
    rs = !(on_path && tick.status == "GPS STEER" && std::fabs(base) <= 0.08);
  }
  const bool path_ok = in.coach && on_path && s.v0 < 10.5 && steer_or_recenter;
  // The hard bound, well above the comfort limit: a limit of 1.6 gives 5, a limit of 3 gives 7.5.
  const double limit_x = std::max(2.5 * s.limit, 5.0);
  const bool calm = path_ok && limit_x >= s.a_yaw;
  if (loaded && base * cmd > 0) {
    const int side = cmd > 0 ? 1 : -1;
    // The stored side is that of the last loaded command, not only of a reported reversal. A
    // candidate is a loaded command on the other side within 1.25 s; a slow coach on its path is
    // let through while its measured acceleration stays within max(limit, 3.4).
    if (m.last_reversal_side == -side && in.now - m.last_reversal_at < 1.25 &&
        !(path_ok && s.a_yaw <= std::max(s.limit, 3.4))) {
      // Sharp means the sign flipped against the traced command and the step is too big for the
      // tick. The permitted rate shrinks with speed: with dt = 0.05, v2k = 80 allows 0.01, while
      // v2k = 5 reaches the 1.3 ceiling and allows 0.13.
      const bool sharp = prev_trace && cmd * *prev_trace < 0 &&
                         std::fabs(cmd - *prev_trace) > 2.0 * in.dt * std::min(8.0 / std::max(v2k, 1.0), 1.3);
      bool reported;
      if (in.coach && on_path && steer_or_recenter && s.limit >= s.a_yaw) {
        // For a coach on its path and within the limit, a sharp flip counts only with a command
        // above 0.65, as tight low-speed turns swing the wheel far.
        reported = sharp && std::fabs(cmd) > 0.65;
      } else {
        reported = sharp;
      }
      if (!reported && rs) {
        // The first mild swing only arms the guard. As the new side is stored below, it takes
        // another swing back within 1.25 s to be reported.
        if (in.now - m.reversal_guard_at < 1.25) {
          reported = true;
        } else {
          m.reversal_guard_at = in.now;
        }
      }
      if (reported) {
        tick.status = "STEER REVERSAL";
        if (rs) m.reversal_guard_at = in.now;
        m.last_reversal_at = in.now;
        m.last_reversal_side = side;
        // The status may change here, but the result remains a reversal in each case;
        // active_steering treats it like an excess turn and asks for the own lane.
        if (calm) {
          if (a_cmd > s.limit) p.hold_speed();
        } else if (s.a_yaw > limit_x) {
          tick.status = "EXCESS TURN";
        }
        return ActiveEnd::reversal;
      }
    }
    m.last_reversal_at = in.now;
    m.last_reversal_side = side;
  }

  // Excess turn.
  const double prev = prev_trace ? *prev_trace : base_output / m.sustained_gain;
  const bool jump = std::fabs(cmd - prev) > 0.15;
  const bool over = a_cmd > limit_x;
  const bool grace = in.now < in.recenter_grace_until;
  enum class Verdict { stands, limited, excess, decide_later };
  Verdict verdict = Verdict::decide_later;
  // A modest command that would still exceed the hard bound at this speed is first considered for
  // limiting instead of refusal. During the recentring grace "modest" reaches 0.65 instead of 0.3.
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
      // Refused when the truck really turns too hard, or when a command beyond the bound also
      // jumped by more than 0.15. A large command approached gradually stands.
      verdict = Verdict::excess;
    } else {
      verdict = Verdict::stands;
    }
  }
  if (verdict == Verdict::excess) {
    tick.status = "EXCESS TURN";
    return ActiveEnd::excess;
  }
  if (verdict == Verdict::stands && calm && a_cmd > s.limit) p.hold_speed();
  if (verdict == Verdict::limited) {
    // The steering that yields exactly limit_x: with v2k = 80 and a bound of 5, r is 0.0625, so an
    // output of 0.10 is cut to that. The trim is taken out before the cut and put back after it.
    const double r = std::max(limit_x / std::max(v2k, 1e-6), 0.0);
    const double untrimmed = tick.out - m.steer_trim;
    tick.out = std::clamp(autopilot::clamp_f64(untrimmed, -r, r) + m.steer_trim, -1.0, 1.0);
    if (!p.finite_output(tick.out)) return ActiveEnd::stands;
    p.hold_speed();
  }

  // Settling and overshoot.
  heading.captured_heading.reset();
  const double lim = in.features.curve_speed ? s.limit : std::max(s.limit, 3.6);
  const double band = in.coach && s.v0 < 10.5 && on_path && steer_or_recenter ? 0.55 : 0.15;
  const double d = base_output / m.sustained_gain;
  // The first tick without a stored time counts as unsettled. Each unsettled tick restarts the 0.4
  // s wait below, so speed is released only after a quiet spell without braking or cruise control.
  if (s.a_yaw > lim || std::fabs(cmd - d) > band || !m.unsettled_at) {
    m.unsettled_at = in.now;
    p.hold_speed();
  } else if (p.speed.brake_demand > 0 || in.now - *m.unsettled_at < 0.4 || f.cruise_control_ms > 0.5f) {
    p.hold_speed();
  }
  const bool aligned_hold = in.aligned_straight && tick.status == "GPS STEER" && std::fabs(cmd) <= 0.045;
  if (s.v0 > 3.0 && std::fabs(d) >= 0.025 && d * cmd > 0 && !aligned_hold) {
    const double sign = d > 0 ? 1.0 : -1.0;
    // The wheel lags when the game's input, measured in the demanded direction, is under 30
    // percent of the last output: for 0.10, below 0.03 or on the other side. Lasting 0.25 s, that
    // holds the speed.
    if (sign * s.i < 0.3 * std::fabs(d)) {
      if (!m.overshoot_since) m.overshoot_since = in.now;
      if (in.now - *m.overshoot_since >= 0.25) p.hold_speed();
    } else {
      m.overshoot_since.reset();
    }
  } else {
    m.overshoot_since.reset();
  }
  p.turn_load_guard(cmd, a_cmd, in.aligned_straight);
  // Steering is back, so the next gap gets fresh hold timers and positions.
  m.transient_hold.reset();
  m.standby_hold.reset();

  // Lane rejoin after a recentring turn.
  if (steer_or_recenter) {
    if (tick.status == "RECENTER TURN") {
      // Renewed on each recentring tick, so the cap outlasts the turn by 0.7 s and still applies
      // once the status is "GPS STEER".
      m.rejoin_until = in.now + 0.7;
      // The speed at which this command reaches the lateral limit: limit 2, k = 0.2 and command
      // 0.5 give sqrt(20), about 4.5 m/s. The 0.001 floor avoids dividing by zero on a straight
      // command.
      m.rejoin_cap_ms = std::sqrt(s.limit / std::max(s.k * std::fabs(cmd), 0.001));
    }
    if (in.now < m.rejoin_until) {
      p.lower_cap(m.rejoin_cap_ms, "lane_rejoin");
      if (p.speed.cap < in.v) {
        p.hold_speed();
        const double term = std::clamp((in.v - p.speed.cap) * p.tuning.recenter_brake_gain, 0.0, 0.6);
        p.demand_brake(term);
      }
    }
  }
  if (tick.status == "COMPANY ENTRY") {
    p.request_stop();
    // Holds the vehicle once it is practically standing; while it still rolls, only the stop
    // request acts.
    if (in.features.speed_control && std::fabs(in.v) < 0.2) p.demand_brake(0.4);
  }
  return ActiveEnd::stands;
}

double distance_from(const GapHoldStart& start, const shm::TelemetrySnapshot& f) {
  return std::hypot(f.pos_x - start.x, f.pos_z - start.z);
}

// The short holds over a lane gap. True when one of them steers this tick.
bool hold_over_gap(SteerPart& p, SteerOutputMemory& m) {
  const GpsSteerInputs& in = p.in;
  const SteerFrame& s = p.s;
  GpsSteerOutput& tick = p.out;
  const shm::TelemetrySnapshot& f = in.frame;
  // The last output without its trim, since slewed adds the trim again.
  const double base = in.steer_output - m.steer_trim;
  const double transient_s = p.tuning.transient_gap_hold_s;
  const double standby_s = p.tuning.extended_standby_hold_s;
  // Set on the first tick of a gap and kept after the hold expires. Together with standby_hold
  // this stops one gap from earning hold after hold; both are cleared once steering resumes or the
  // status is no gap word.
  if (!m.transient_hold) m.transient_hold = GapHoldStart{in.now, f.pos_x, f.pos_z};
  double target = 0;
  bool holds = false;
  if (in.now - m.transient_hold->at <= transient_s &&
      distance_from(*m.transient_hold, f) <= std::max(transient_s * s.v0 + 1.5, 3.0)) {
    target = base;
    m.standby_hold.reset();
    holds = true;
  } else {
    if (!m.standby_hold) m.standby_hold = GapHoldStart{in.now, f.pos_x, f.pos_z};
    const double since = in.now - m.standby_hold->at;
    if (since >= 0 && since <= standby_s && distance_from(*m.standby_hold, f) <= std::max(standby_s * s.v0 + 3.0, 6.0)) {
      // Keeps the last output for 0.45 s, then fades it with a time constant of 2.5 s: at 2.95 s
      // the factor is exp(-1), about 0.37.
      target = base * std::exp(-std::max(since - 0.45, 0.0) / 2.5);
      tick.standby_running = true;
      holds = true;
    }
  }
  if (!holds) return false;
  // Tested before the clamp, which would turn an infinity into a plausible 0.45. Returning false
  // with the mark set makes steering_fallbacks choose the hand-back.
  if (!p.finite_output(target)) return false;
  target = std::clamp(target, -0.45, 0.45);
  tick.out = p.slewed(base, target, 1.0, m.steer_trim);
  if (!p.finite_output(tick.out)) return false;
  p.hold_speed();
  // Replaces the gap word after the decision, so that steering_finish recognises the hold and
  // slows the truck.
  tick.status = "WAIT MATCH";
  tick.active = true;
  return true;
}

// The wheel goes back to the driver: nothing is steered this tick and the next ticks start
// from the driver's input.
void hand_back_to_driver(SteerPart& p, SteerOutputMemory& m, HeadingHoldMemory& heading) {
  const double i = static_cast<double>(p.in.frame.input_steering);
  // Only this value passes to the next ticks; the output of this tick is 0. apply_steering also
  // makes it the sole entry of the steering history, so old commands cannot pass for echoes.
  const double driver = std::isfinite(i) ? std::clamp(i, -1.0, 1.0) : 0.0;
  heading.captured_heading.reset();
  p.out.handed_back = driver;
  // Never earlier than the grace a driver intervention already set.
  p.raise_grace(p.in.now + 1.5);
  // With no stored side, the first loaded command after the driver's turn cannot be taken for a
  // reversal.
  m.last_reversal_side = 0;
  m.overshoot_since.reset();
  // A trim or gain that is not a number would never decay: the next ticks start clean.
  if (!std::isfinite(m.steer_trim)) m.steer_trim = 0;
  if (!std::isfinite(m.sustained_gain)) m.sustained_gain = 1.0;
  p.out.status = "DRIVER";
  p.out.active = false;
  p.out.out = 0.0;
}

// No steering at the end of the tick: the heading hold or a yaw damper, and the lane-safety stop.
void no_steering(SteerPart& p, SteerOutputMemory& m, HeadingHoldMemory& heading) {
  const GpsSteerInputs& in = p.in;
  GpsSteerOutput& tick = p.out;
  const shm::TelemetrySnapshot& f = in.frame;
  tick.forget_route = true;
  p.hold_speed();
  if (tick.status == "DRIVER") {
    hand_back_to_driver(p, m, heading);
    return;
  }
  // All conditions must hold, including a distance the game really supplies; otherwise the path
  // below runs and may brake to a stop.
  if (gps_word_in(tick.status, kLostMatchWords) && in.v > kHandBackMinSpeedMs &&
      shm::telemetry_field_available(f, "nav_distance_m") && f.nav_distance_m > kRoadGoesOnM) {
    hand_back_to_driver(p, m, heading);
    // Must follow the hand-back, which sets the status to "DRIVER". Returning here also skips the
    // braking below.
    tick.status = "TAKE WHEEL";
    return;
  }
  const bool heading_ok = shm::telemetry_field_available(f, "heading") && shm::telemetry_field_available(f, "avel_y");
  // An absent speed limit or roll does not rule out the heading hold, but a negative limit or a
  // roll of 0.08 or more does. Heading and yaw rate must be present.
  const bool nav_ok = !shm::telemetry_field_available(f, "nav_speed_limit_ms") || f.nav_speed_limit_ms >= 0.0f;
  const bool roll_ok = !shm::telemetry_field_available(f, "roll") || std::fabs(f.roll) < 0.08f;
  double target;
  if (in.features.heading_hold && heading_ok && nav_ok && roll_ok) {
    const HeadingHoldOutput hold = heading_hold({true, f.heading, f.avel_y}, heading);
    tick.actions.append(hold.actions);
    if (hold.released) tick.heading_hold_released = true;
    target = hold.steer.value_or(0.0);
  } else {
    heading.captured_heading.reset();
    const bool yaw_ok = shm::telemetry_field_available(f, "avel_y") && std::isfinite(f.avel_y);
    // Steers against the rotation: a yaw rate of 0.05 gives -0.08, bounded at 0.12 either way. The
    // rest of the last output fades out on top of it.
    const double damp = yaw_ok ? std::clamp(-1.6 * static_cast<double>(f.avel_y), -0.12, 0.12) : 0.0;
    target = damp + (in.steer_output - m.steer_trim) * std::exp(-in.dt / 1.8);
    // A value that is not finite skips the clamp on purpose, so the check below still sees an
    // infinity and hands the wheel back.
    if (std::isfinite(target)) target = std::clamp(target, -0.25, 0.25);
  }
  if (p.finite_output(target)) {
    tick.out = p.slewed(in.steer_output - m.steer_trim, target, 1.0, m.steer_trim);
  }
  if (tick.non_finite || !p.finite_output(tick.out)) {
    hand_back_to_driver(p, m, heading);
    return;
  }
  p.engage_cruise_later();
  p.press_cruise_off();
  if (!in.features.speed_control) return;
  const std::string& w = tick.status;
  const bool nav_negative = shm::telemetry_field_available(f, "nav_speed_limit_ms") && f.nav_speed_limit_ms < 0.0f;
  const bool strong_stop = w == "OFF ROUTE" || w == "TAKE WHEEL" || w == "LANE DEPARTURE";
  // The stop needs a reason: a running game process, a status that speaks of a lost lane or route,
  // or a negative navigation limit. Otherwise the truck only gets the steering above, with cruise
  // off.
  if (!(f.game_process_id != 0 || w == "NO LANE" || strong_stop || nav_negative)) return;
  p.lower_cap(0.0, "no_lane_safety");
  const double v0 = p.s.v0;
  double brake;
  if (strong_stop) {
    // Firm braking that grows with speed: 10 m/s gives 0.90, and from 14 m/s it is full. Near
    // standstill 0.55 keeps the vehicle in place.
    brake = std::fabs(in.v) > 0.5 ? std::clamp(0.025 * v0 + 0.65, 0.65, 1.0) : 0.55;
  } else {
    // The gentle version: 10 m/s gives 0.30 and 20 m/s reaches the ceiling of 0.42.
    brake = std::fabs(in.v) > 1.0 ? std::clamp(0.012 * v0 + 0.18, 0.18, 0.42) : 0.35;
  }
  p.demand_brake(brake);
}

}  // namespace

GpsSteerOutput active_steering(const GpsSteerInputs& in, SteerOutputMemory& m, HeadingHoldMemory& heading,
                               const config::TuningConfig& tuning) {
  SteerPart p(in, tuning);
  if (!p.out.active) {
    p.out.own_lane_wanted = true;
    return p.out;
  }
  const ActiveEnd end = active_output(p, m, heading);
  // Checked before the end result, since a broken value also returns stands. The status "DRIVER"
  // keeps the own lane from being tried and lets no_steering carry out the actual hand-back.
  if (p.out.non_finite) {
    p.out.status = "DRIVER";
    p.out.active = false;
    p.out.out = 0.0;
    return p.out;
  }
  if (end == ActiveEnd::stands) return p.out;
  p.out.active = false;
  p.out.reversal_or_excess = true;
  p.out.own_lane_wanted = true;
  return p.out;
}

GpsSteerOutput own_lane_steering(const GpsSteerInputs& in, double own_steer, SteerOutputMemory& m,
                                 const config::TuningConfig& tuning) {
  SteerPart p(in, tuning);
  GpsSteerOutput& tick = p.out;
  // The trim is carried over unchanged here; only the active law renews or decays it.
  tick.out = p.slewed(in.steer_output - m.steer_trim, own_steer, 1.0, m.steer_trim);
  if (!p.finite_output(tick.out)) {
    tick.status = "DRIVER";
    tick.out = 0.0;
    return p.out;
  }
  tick.status = "LANE KEEP";
  tick.cmd = own_steer;
  p.turn_load_guard(own_steer, p.s.v0 * p.s.v0 * p.s.k * std::fabs(own_steer), false);
  tick.active = true;
  m.transient_hold.reset();
  m.standby_hold.reset();
  return p.out;
}

bool steering_needs_fallbacks(const GpsTick& tick) { return !tick.active; }

GpsSteerOutput steering_fallbacks(const GpsSteerInputs& in, SteerOutputMemory& m, HeadingHoldMemory& heading,
                                  const config::TuningConfig& tuning) {
  SteerPart p(in, tuning);
  if (p.out.status == "EXCESS TURN" || p.out.status == "STEER REVERSAL") {
    // Clears the side that led to the refusal and grants one second of grace, in which
    // active_output tolerates commands up to 0.65, so the next attempt is not turned down for the
    // same swing.
    m.last_reversal_side = 0;
    p.raise_grace(in.now + 1.0);
  }
  if (!gps_word_in(p.out.status, kGapHoldWords)) {
    m.transient_hold.reset();
    m.standby_hold.reset();
  } else if (hold_over_gap(p, m)) {
    return p.out;
  }
  if (p.out.non_finite) p.out.status = "DRIVER";
  no_steering(p, m, heading);
  return p.out;
}

GpsSteerOutput steering_finish(const GpsSteerInputs& in, SteerOutputMemory& m) {
  static const config::TuningConfig kUnused;  // the finish slews nothing and runs no guard
  SteerPart p(in, kUnused);
  GpsSteerOutput& tick = p.out;
  if (tick.status == "WAIT MATCH") {
    p.hold_speed();
    if (in.features.speed_control) {
      if (std::fabs(in.v) < 0.3) {
        p.demand_brake(0.25);
      } else if (tick.standby_running && m.standby_hold && in.v > 8.0) {
        const double h = std::max(in.now - m.standby_hold->at, 0.0);
        if (h > 0.2) {
          p.engage_cruise_later();
          p.press_cruise_off();
          // The cap drops below the current speed by 2 m/s per second of hold after the first 0.2
          // s. At 20 m/s and h = 1.2 it is 18, and the brake is 0.1 + 0.24 = 0.34, just under its
          // ceiling of 0.35.
          const double cap_w = std::max(in.v - 2.0 * (h - 0.2), 8.0);
          p.lower_cap(cap_w, "wait_match_slowdown");
          const double term = std::clamp(0.1 * (h - 0.2) + 0.12 * std::max(in.v - cap_w, 0.0), 0.0, 0.35);
          p.demand_brake(term);
        }
      }
    }
  }
  p.press_cruise_off();
  if (!tick.non_finite) {
    // One finite tick ends the episode, so a later bad value warns again.
    m.non_finite_episode = false;
  } else if (!m.non_finite_episode) {
    m.non_finite_episode = true;
    tick.warning = fmt::format(
        "GPS steering value is not a number ({}); steering 0 and handing the wheel back to the driver", tick.status);
  }
  return p.out;
}

}  // namespace sections

namespace autopilot {
namespace {

sections::GpsSteerInputs steer_inputs(const AutopilotState& state, const StepContext& ctx, const GpsTick& tick) {
  sections::GpsSteerInputs in{ctx.frame, tick, state.step.outputs.steering_history, state.step.gps_section.steer_trace};
  in.now = ctx.now;
  in.dt = ctx.dt;
  in.v = ctx.v;
  in.features = ctx.features;
  in.coach = ctx.coach;
  in.truck = state.identification.vehicle_profile != config::VehicleProfile::car;
  in.wheelbase_m = state.step.steer_wheelbase_m;
  in.envelope_lat = ctx.envelope.dynamic_curve_lat;
  in.yaw_rate = state.step.outputs.yaw_rate;
  in.steer_output = state.step.steer_output;
  in.last_steering_cmd = state.step.outputs.last_steering_cmd;
  in.recent_steering = recent_steering_samples(state);
  in.recenter_grace_until = state.decisions.recenter_grace_until;
  in.path_in_junction = ctx.flags.path_in_junction;
  in.aligned_straight = ctx.flags.aligned_straight;
  // The totals at the time of the call, so a part run later in the tick starts from the caps and
  // brakes already applied.
  in.speed = {ctx.cap, ctx.cap_reason, ctx.brake_demand, ctx.flags.gps_speed_hold, ctx.flags.turn_guard_active};
  in.curve_cap_ms = state.step.curve_cap_ms;
  in.gmeter = ctx.gmeter;
  in.cruise_engage_after = ctx.memory.longitudinal.cruise_engage_after;
  return in;
}

void apply_steering(const sections::GpsSteerOutput& out, AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  tick.status = out.status;
  tick.active = out.active;
  tick.cmd = out.cmd;
  tick.out = out.out;
  tick.non_finite = out.non_finite;
  tick.reversal_or_excess = out.reversal_or_excess;
  tick.standby_running = out.standby_running;
  apply(out.speed, ctx);
  ctx.flags.turn_guard_active = out.turn_guard_active;
  state.step.curve_cap_ms = out.curve_cap_ms;
  if (out.handed_back) {
    state.step.steer_output = *out.handed_back;
    state.step.outputs.steering_history = {*out.handed_back};
    state.step.outputs.last_steering_cmd = *out.handed_back;
  }
  // Compared again with the stored time, since the part only knows its own requests; a longer
  // grace already in force stays.
  if (out.recenter_grace_until && *out.recenter_grace_until > state.decisions.recenter_grace_until) {
    state.decisions.recenter_grace_until = *out.recenter_grace_until;
  }
  if (out.cruise_engage_after) ctx.memory.longitudinal.cruise_engage_after = *out.cruise_engage_after;
  if (out.forget_route) gps::route_gap::forget_cached_route(state.step.gps_section.route_cache);
  (void)actuate(state, ctx.now, out.actions);
  if (out.heading_hold_released) state.features.heading_hold = false;
  if (out.warning) config::log_warn(sections::kSteerLog, "{}", *out.warning);
}

}  // namespace

void gps_steering_output(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.step.gps_section;
  if (tick.active) {
    const sections::GpsSteerOutput out =
        sections::active_steering(steer_inputs(state, ctx, tick), m.steering, state.step.heading_hold, state.tuning);
    apply_steering(out, state, ctx, tick);
    if (!out.own_lane_wanted) return;
  }
  // The own lane, read from the game, when the route follower cannot steer.
  if (tick.status == "DRIVER" || ctx.frame.game_process_id == 0) return;
  const std::string_view kind = state.identification.vehicle_profile != config::VehicleProfile::car ? "truck" : "car";
  gps::gps_drive::LaneKeepServices services;
  services.open_process = state.gps_process_opener;
  services.builds = state.gps_builds;
  auto own = gps::gps_drive::locate_player_lane(ctx.frame, kind, m.gps_yaw_rate, services);
  // Nothing has been written yet, so a failed lookup leaves the status from the follower for the
  // fallbacks to act on.
  if (!own || !own->steer || !own->lanes) return;
  const double own_steer = *own->steer;
  // Speed caps not yet computed this tick are computed for the adopted lane, before the steering
  // inputs below are gathered, so that the turn-load guard starts from them.
  if (!tick.caps_ran && !own->lanes->empty()) {
    speed_caps(state, ctx, tick, AdoptedPath{*own->lanes, own->lane_t, std::numeric_limits<double>::infinity(), false});
  }
  apply_steering(sections::own_lane_steering(steer_inputs(state, ctx, tick), own_steer, m.steering, state.tuning), state,
                 ctx, tick);
}

void gps_steering_fallbacks(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  apply_steering(sections::steering_fallbacks(steer_inputs(state, ctx, tick), state.step.gps_section.steering,
                                              state.step.heading_hold, state.tuning),
                 state, ctx, tick);
}

void gps_steering_finish(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  apply_steering(sections::steering_finish(steer_inputs(state, ctx, tick), state.step.gps_section.steering), state, ctx,
                 tick);
}

}  // namespace autopilot
}  // namespace drovara::drive
